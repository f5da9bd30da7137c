// Personal-folder file to EML to personal-folder file: every e-mail of a real
// Outlook file is rendered as EML (as the EML output writes it), each EML is
// added through the EML asset (and, apart, each mailbox entry through the mbox
// asset) into a new file made from the template, and the
// reopened file is compared with the EML as Python's email package reads it
// (check_eml_roundtrip.py), then through python3-pypff and pffexport.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "assets/pst/PSTAssetFolder.h"
#include "assets/pst/PSTAssetStore.h"
#include "core/OVDataStream.h"
#include "core/RewindableOutput.h"
#include "core/TextConversion.h"
#include "core/TextEncoding.h"
#include "mime/MIMETestSupport.h"
#include "mime/MIMEUtils.h"
#include "mime/PSTMessageToMIMEConverter.h"
#include "pstdb/ltp/message.h"
#include "pstdb/ltp/ndb_node_view.h"
#include "pstdb/ltp/pst.h"
#include "stores/eml/EMLEmailAsset.h"
#include "stores/mbox/MBOXEmailAsset.h"
#include "support/PSTTestStore.h"
#include "support/PropertyJson.h"
#include "support/TestSupport.h"

namespace {

using namespace OrvaneMIMEEngineCommon;
using OrvaneStringUtilities::WStringToUTF8;
namespace fs = std::filesystem;

// The shared JSON object, with times as seconds since 1970.
class JsonObject : public orvtest::JsonObject {
 public:
  void Time(const std::string& key, const pstdb::const_property_object& o, pstdb::prop_tag tag) {
    if (o.has_property(tag)) Raw(key, std::to_string(pstdb::read_prop_time_t(o, tag)));
  }
};

// The message as our reader sees it: the properties the conversion writes.
std::string Describe(pstdb::message& m, int depth) {
  JsonObject j;
  const auto& bag = m.get_property_bag();
  j.Str("class", bag, 0x001A001F);
  j.Str("subject", bag, 0x0037001F);
  j.Str("sent_name", bag, 0x0042001F);
  j.Str("sent_email", bag, 0x0065001F);
  j.Str("sent_addrtype", bag, 0x0064001F);
  j.Bin("sent_entryid", bag, 0x00410102);
  j.Str("sender_name", bag, 0x0C1A001F);
  j.Str("sender_email", bag, 0x0C1F001F);
  j.Str("display_to", bag, 0x0E04001F);
  j.Str("display_cc", bag, 0x0E03001F);
  j.Str("display_bcc", bag, 0x0E02001F);
  j.Str("reply_names", bag, 0x0050001F);
  j.Str("reply_emails", bag, 0x3FFC001F);
  j.Str("message_id", bag, 0x1035001F);
  j.Time("submit_time", bag, 0x00390040);
  j.Time("delivery_time", bag, 0x0E060040);
  j.Int("importance", bag, 0x00170003);
  j.Int("priority", bag, 0x00260003);
  j.Str("body", bag, 0x1000001F);
  j.Bin("html", bag, 0x10130102);
  j.Int("cpid", bag, 0x3FDE0003);

  std::string recipients;
  if (m.has_recipient_table()) {
    auto& table = m.recipient_table();
    for (std::uint64_t r = 0; r < table.size(); ++r) {
      JsonObject row;
      row.Str("name", table[r], 0x3001001F);
      row.Int("type", table[r], 0x0C150003);
      row.Str("email", table[r], 0x3003001F);
      row.Str("smtp", table[r], 0x39FE001F);
      row.Str("addrtype", table[r], 0x3002001F);
      row.Bin("entryid", table[r], 0x0FFF0102);
      recipients += (recipients.empty() ? "" : ", ") + row.Text();
    }
  }
  j.Raw("recipients", "[" + recipients + "]");

  std::string attachments;
  if (m.has_attachment_table()) {
    for (auto it = m.attachment_begin_iterator(); it != m.attachment_end_iterator(); ++it) {
      const auto a = *it;
      const auto& ab = a->get_property_bag();
      JsonObject row;
      row.Int("method", ab, 0x37050003);
      row.Str("filename", ab, 0x3704001F);
      row.Str("long_filename", ab, 0x3707001F);
      row.Str("display_name", ab, 0x3001001F);
      row.Str("mime_tag", ab, 0x370E001F);
      row.Str("content_id", ab, 0x3712001F);
      row.Str("content_location", ab, 0x3713001F);
      row.Bin("data", ab, 0x37010102);
      if (ab.has_property(0x37050003) && ab.value_u32(0x37050003) == 5 && depth < 8) {
        auto inner = a->open_embedded_message();
        if (inner) row.Raw("message", Describe(*inner, depth + 1));
      }
      attachments += (attachments.empty() ? "" : ",\n  ") + row.Text();
    }
  }
  j.Raw("attachments", "[" + attachments + "]");
  return j.Text();
}

// Every e-mail of the tree, in walk order: rendered as the EML output renders
// it into `dir`/00001.eml, ..., and as the mailbox output renders it, its
// separator line taken off as a mailbox reader does, into `dir`/00001.entry, ...
void ExportEmails(const std::shared_ptr<IAssetFolder>& folder, const fs::path& dir, int& n, int limit) {
  auto it = folder->CreateIterator(0, nullptr, nullptr, nullptr);
  for (it->Start(); it->HasMore() && n < limit; it->Increment()) {
    auto asset = it->Current()->GetAsset();
    auto email = std::dynamic_pointer_cast<IEmailAsset>(asset);
    if (!email || asset->GetAssetType() != AssetKindEmail) continue;
    std::string text;
    std::ostringstream entry;
    if (!email->WriteMIMEToDataStream(std::make_shared<OVStringData>(&text)) || !email->WriteMIME(entry)) {
      ADD_FAILURE() << "not rendered: " << WStringToUTF8(asset->GetDisplayText());
      continue;
    }
    char name[32];
    std::snprintf(name, sizeof name, "%05d", ++n);
    std::ofstream(dir / (std::string(name) + ".eml"), std::ios::binary) << text;
    const std::string mbox = std::move(entry).str();
    const auto separatorEnd = mbox.find('\n');
    EXPECT_EQ(mbox.rfind("From ", 0), 0u) << name;
    std::ofstream(dir / (std::string(name) + ".entry"), std::ios::binary)
        << (separatorEnd == std::string::npos ? std::string() : mbox.substr(separatorEnd + 1));
  }
  for (const auto& child : folder->GetSubFolders()) ExportEmails(child, dir, n, limit);
}

// Keeps what it is given and the size of the largest single write; can take
// it back, as the converters' file outputs can, so the message is streamed.
class RecordingBuffer : public OrvaneMIMEEngineCommon::RewindableOutput {
 public:
  std::string bytes;
  std::size_t largest = 0;
  bool CanRewind() const override { return true; }
  bool Rewind() override {
    bytes.clear();
    return true;
  }

 protected:
  int overflow(int c) override {
    if (c != traits_type::eof()) bytes.push_back(static_cast<char>(c));
    largest = std::max<std::size_t>(largest, 1);
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    bytes.append(s, static_cast<std::size_t>(n));
    largest = std::max(largest, static_cast<std::size_t>(n));
    return n;
  }
};

// An attachment of a few megabytes, added by our writer from a MIME message,
// comes out of the converter byte for byte in both forms, and reaches the
// output in pieces far smaller than itself: it is never held whole.
TEST(LargeAttachmentRoundTrip, ComesOutByteExactInPieces) {
  std::string data(3 * 1024 * 1024 + 1234, '\0');  // hundreds of data blocks under extended blocks
  std::uint32_t x = 12345;
  for (auto& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 23);
  }
  std::ostringstream mime;
  mime << "From: a@example.com\nTo: b@example.com\nSubject: big\nMIME-Version: 1.0\n"
          "Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\nContent-Type: text/plain\n\n"
          "From here on the text.\n>From the quoted line.\n"  // unquoted by the mbox import
          "--b\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n"
          "Content-Disposition: attachment; filename=\"big.bin\"\n\n";
  WriteBase64Lines(data.data(), data.size(), mime, "\n");
  mime << "\n--b--\n";
  const std::string text = std::move(mime).str();

  orvtest::TempDir tmp;
  const fs::path pst = tmp.path() / "big.pst";
  {
    auto store = orvtest::OpenPSTStore(pst, true);
    auto inbox = store->GetDefaultFolderMutable(AssetKindEmail, true);
    ASSERT_TRUE(inbox);
    inbox->BeginWrite(nullptr, nullptr, nullptr);
    auto entry = std::make_shared<MBOXEmailAsset>(std::vector<unsigned char>(text.begin(), text.end()));
    ASSERT_EQ(inbox->AddAsset(entry, nullptr, nullptr, nullptr, L"").status, AddAssetWritten);
    inbox->EndWrite(nullptr, nullptr, nullptr);
    store->Close(nullptr, nullptr);
  }
  auto store = orvtest::OpenPSTStore(pst, false);
  auto inbox = std::dynamic_pointer_cast<PSTAssetFolder>(store->GetDefaultFolder(AssetKindEmail));
  ASSERT_TRUE(inbox && inbox->GetPSTFolder());
  auto& contents = inbox->GetPSTFolder()->contents_table();
  ASSERT_EQ(contents.size(), 1u);
  auto message = pstdb::make_message_ptr(
      pstdb::lookup_node_view(store->GetPSTFile()->get_db(), contents.row_id_at(0)), inbox->GetPSTFolder());
  for (const bool mbox : {false, true}) {
    SCOPED_TRACE(mbox ? "mbox entry" : "EML");
    RecordingBuffer buffer;
    OrvaneMIMEEngineCommon::RewindableStream out(buffer);
    PSTMessageToMIMEConverter converter(mbox, mbox, true, 1252);
    ASSERT_EQ(converter.Convert(out, message), 0);
    EXPECT_EQ(mimetest::GMimeAttachmentBytes(mbox ? buffer.bytes.substr(buffer.bytes.find('\n') + 1) : buffer.bytes,
                                             "big.bin"),
              data);
    EXPECT_LE(buffer.largest, 256u * 1024);
    // The text around the attachment is quoted as an mbox entry is.
    EXPECT_NE(buffer.bytes.find(mbox ? "\n>From here on the text.\n>From the quoted line.\n"
                                     : "\r\nFrom here on the text.\r\nFrom the quoted line.\r\n"),
              std::string::npos);
    if (mbox) {
      // The message's own last lines, then the blank line that ends the entry.
      EXPECT_EQ(buffer.bytes.substr(buffer.bytes.size() - 6), "--\n\n\n\n");
    }
  }
  store->Close(nullptr, nullptr);
}

struct RoundTripCase {
  const char* fixture;
  int codePage;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.fixture; }

// The e-mails of one fixture exported, added to a new file through the EML
// assets (or the mbox entry assets), and the reopened file checked against the
// EML files; at most `limit` e-mails.
void RoundTrip(const RoundTripCase& c, bool viaMbox, int limit) {
  if (std::system("/usr/bin/python3 -c 'import email.policy' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "/usr/bin/python3 with its email package not found";
  orvtest::TempDir tmp;
  const fs::path emlDir = tmp.path() / "eml";
  fs::create_directories(emlDir);
  int exported = 0;
  {
    auto source = orvtest::OpenPSTStore(orvtest::Fixture(c.fixture), false, c.codePage);
    auto root = source->GetRootFolder(0);
    ASSERT_TRUE(root);
    ExportEmails(root, emlDir, exported, limit);
  }
  ASSERT_GT(exported, 0);

  const fs::path pst = tmp.path() / "new.pst";
  {
    auto store = orvtest::OpenPSTStore(pst, true);
    auto inbox = std::dynamic_pointer_cast<PSTAssetFolder>(store->GetDefaultFolderMutable(AssetKindEmail, true));
    ASSERT_TRUE(inbox);
    for (int i = 1; i <= exported; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "%05d", i);
      std::shared_ptr<IAsset> asset;
      if (viaMbox) {
        const std::string entry = orvtest::ReadFile(emlDir / (std::string(name) + ".entry"));
        asset = std::make_shared<MBOXEmailAsset>(std::vector<unsigned char>(entry.begin(), entry.end()));
      } else {
        asset = std::make_shared<EMLEmailAsset>((emlDir / (std::string(name) + ".eml")).string());
      }
      EXPECT_EQ(inbox->AddAsset(asset, nullptr, nullptr, nullptr, L"").status, AddAssetWritten) << name;
    }
    inbox->EndWrite(nullptr, nullptr, nullptr);
    store->Close(nullptr, nullptr);
  }

  // Our reader's view of the reopened file, one message per line in contents order.
  {
    auto store = orvtest::OpenPSTStore(pst, false);
    auto inbox = std::dynamic_pointer_cast<PSTAssetFolder>(store->GetDefaultFolder(AssetKindEmail));
    ASSERT_TRUE(inbox && inbox->GetPSTFolder());
    auto& contents = inbox->GetPSTFolder()->contents_table();
    ASSERT_EQ(contents.size(), static_cast<std::uint64_t>(exported));
    auto db = store->GetPSTFile()->get_db();
    std::ofstream json(tmp.path() / "dump.json", std::ios::binary);
    json << "[\n";
    for (std::uint64_t r = 0; r < contents.size(); ++r) {
      auto m = pstdb::make_message_ptr(pstdb::lookup_node_view(db, contents.row_id_at(r)), inbox->GetPSTFolder());
      json << (r ? ",\n" : "") << Describe(*m, 0);
    }
    json << "\n]\n";
  }

  std::string oracles = viaMbox ? " --mbox --pypff" : " --pypff";
  if (std::system("/usr/bin/python3 -c 'import pypff' >/dev/null 2>&1") != 0) {
    std::printf("python3-pypff missing: the new file is not checked through it\n");
    oracles = viaMbox ? " --mbox" : "";
  }
  if (std::system("command -v pffexport >/dev/null 2>&1") == 0) {
    const std::string target = (tmp.path() / "pff").string();
    EXPECT_EQ(std::system(("pffexport -q -t '" + target + "' '" + pst.string() + "' >/dev/null 2>&1").c_str()), 0);
    oracles += " --pffexport '" + target + ".export'";
  } else {
    std::printf("pffexport missing: the new file is not checked through it\n");
  }
  const fs::path report = tmp.path() / "report.txt";
  const std::string command = "/usr/bin/python3 '" + std::string(ORV_TESTS_SOURCE_DIR) +
                              "/pstwrite/check_eml_roundtrip.py' '" + emlDir.string() + "' '" +
                              (tmp.path() / "dump.json").string() + "' '" + pst.string() + "'" + oracles + " > '" +
                              report.string() + "' 2>&1";
  const int status = std::system(command.c_str());
  EXPECT_EQ(status, 0) << orvtest::ReadFile(report);
  if (const char* keep = std::getenv("ORV_EMLRT_KEEP_DIR")) {
    fs::copy(tmp.path(), fs::path(keep) / (std::string(c.fixture) + (viaMbox ? ".mbox" : "")),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }
}

class EMLRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(EMLRoundTrip, EveryEmailReadsBackAsItsEML) {
  ORV_REQUIRE_FIXTURES();
  RoundTrip(GetParam(), false, std::numeric_limits<int>::max());
}

// The same messages as mailbox entries: "From " quoting and LF line ends.
TEST_P(EMLRoundTrip, EveryMboxEntryReadsBackAsItsEML) {
  ORV_REQUIRE_FIXTURES();
  // The whole set is converted above; under the sanitizers, several times
  // slower, the mailbox path takes the first e-mails of each file only.
  RoundTrip(GetParam(), true, orvtest::kSanitizedBuild ? 25 : std::numeric_limits<int>::max());
}

// Every fixture with e-mails (the damaged ones aside; contacts97-2002.pst, the
// other ANSI file, holds a contact only).
const RoundTripCase kCases[] = {
    {"simple.pst", 0},
    {"attachAndInline.pst", 0},
    {"msgInMsg.pst", 0},
    {"msgInMsgInMsg.pst", 0},
    {"200 recipients.pst", 0},
    {"Hello CJK.pst", 0},
    {"unicodeAttachmentFilename.pst", 0},
    {"testPST_variousBodyTypes.pst", 0},
    {"support.pst", 0},
    {"outlook2019.pst", 0},
    {"mixed-folders.pst", 0},
    {"enron.pst", 0},
    {"unicode-cache.ost", 0},
    {"nonUnicodeCP932.pst", 932},
    {"mtnman1965@outlook.com.ost", 0},
    {"pstextractortest@outlook.com.ost", 0},
};

INSTANTIATE_TEST_SUITE_P(Fixtures, EMLRoundTrip, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return orvtest::TestNameOf(info.param.fixture); });

}  // namespace
