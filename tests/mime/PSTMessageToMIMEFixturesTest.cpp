// Every message of every real store, converted in both forms: GMime parses
// each EML without a warning, the lines are sound, and a Python checker
// compares the parsed messages with what the store holds (headers, bodies,
// attachments, embedded messages) and the mbox form with the EML form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "MIMETestSupport.h"
#include "core/TextConversion.h"
#include "mime/PSTMessageToMIMEConverter.h"
#include "mime/RTFToHTML.h"
#include "mime/CompressedRTF.h"
#include "mime/RTFPictures.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using OrvaneMIMEEngineCommon::PSTMessageToMIMEConverter;

namespace {

// Each name is opened through orvtest::Fixture; the big test converts every message of every store
// listed here, and the 500-message floor at its end counts over all of them together.
const char* const kStores[] = {
    "200 recipients.pst", "72-contacts.pst", "Hello CJK.pst", "attachAndInline.pst", "contacts.pst",
    "contacts97-2002.pst", "dist-list.pst", "enron.pst", "mixed-folders.pst", "msgInMsg.pst",
    "msgInMsgInMsg.pst", "mtnman1965@outlook.com.ost", "nonUnicodeCP932.pst", "outlook2019.pst",
    "passworded.pst", "pstextractortest@outlook.com.ost", "simple.pst", "sticky-notes.pst", "support.pst",
    "testPST_variousBodyTypes.pst", "unicode-cache.ost", "unicodeAttachmentFilename.pst",
};

// The file is written in binary mode, so CRLF line ends in EML text reach the disk unchanged.
void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Utf8(const std::wstring& w) { return OrvaneStringUtilities::WStringToUTF8(w); }

// Returns an empty string when the property is missing, so callers can write an empty fact instead
// of failing on an absent tag.
std::wstring Text(const pstdb::const_property_object& o, pstdb::prop_tag tag) {
  return o.has_property(tag) ? pstdb::read_prop_wstring(o, tag) : std::wstring();
}

std::string Bytes(const pstdb::const_property_object& o, pstdb::prop_tag tag) {
  const auto v = o.value_bytes(tag);
  return std::string(v.begin(), v.end());
}

// An OLE object's storage, read apart from the converter: the subnode that its
// data object ({node id, size}) names; or the data as stored when a writer kept
// it as binary.
std::string ObjectStorage(pstdb::property_bag& bag) {
  // A data value whose type is not prop_type_object is returned as the raw bytes of 0x37010102.
  if (bag.value_type(pstdb::tag_attach_data_obj) != pstdb::prop_type_object) return Bytes(bag, 0x37010102);
  const auto reference = bag.value_bytes(pstdb::tag_attach_data_obj);
  std::uint32_t id = 0;
  // The first four bytes of the reference are read little-endian as the subnode id: bytes 21 00 00
  // 00 give id 0x21. at() throws if the reference holds fewer than four bytes.
  for (int i = 3; i >= 0; --i) id = (id << 8) | reference.at(static_cast<std::size_t>(i));
  const auto data = bag.get_node()->subnode(id)->read_all();
  return std::string(data.begin(), data.end());
}

// What the store says about one message, for the Python checker: one file per
// fact in the message's folder; attachments (of embedded messages too) as
// att-N.bin.
void WriteExpectations(pstdb::message& m, const fs::path& dir, int& attachmentCount, unsigned depth) {
  auto& bag = m.get_property_bag();
  // Facts and bodies are written only for the top-level message; embedded messages add only their
  // attachments to the same folder.
  if (depth == 0) {
    std::ostringstream facts;
    std::wstring subject = Text(bag, pstdb::tag_subject);
    // A subject that starts with U+0001 loses its first two characters before it is written.
    if (!subject.empty() && subject[0] == L'\x01') subject.erase(0, 2);
    facts << "subject\t" << Utf8(subject) << "\n";
    facts << "from_name\t" << Utf8(Text(bag, 0x0042001F)) << "\n";
    const std::wstring type = Text(bag, 0x0064001F);
    // from_address is written only when the address type is empty or SMTP, so the checker sees no
    // line for other address types.
    if (type.empty() || type == L"SMTP") facts << "from_address\t" << Utf8(Text(bag, 0x0065001F)) << "\n";
    if (bag.has_property(0x00390040)) facts << "date\t" << pstdb::read_prop_time_t(bag, 0x00390040) << "\n";
    // Always written, as 1 or 0, so the checker can tell messages with stored headers apart.
    facts << "stored_headers\t" << (bag.has_property(0x007D001E) ? 1 : 0) << "\n";
    if (m.has_recipient_table()) {
      for (auto it = m.recipients_from_first_row(), end = m.recipients_past_last_row(); it != end; ++it) {
        auto r = *it;
        // A recipient without a type is counted as type 1.
        const std::uint32_t t = r->has_property(pstdb::tag_recipient_type) ? r->value_u32(pstdb::tag_recipient_type) : 1;
        std::wstring address = Text(*r, 0x3003001F);
        const std::wstring addrType = Text(*r, 0x3002001F);
        // For a non-SMTP address type the address comes from 0x39FE001F instead, which may be
        // empty.
        if (!(addrType.empty() || addrType == L"SMTP")) address = Text(*r, 0x39FE001F);
        facts << "recipient\t" << t << "\t" << Utf8(Text(*r, 0x3001001F)) << "\t" << Utf8(address) << "\n";
      }
    }
    WriteFile(dir / "facts.tsv", facts.str());
    if (bag.has_property(0x1000001F)) WriteFile(dir / "body.txt", Utf8(pstdb::read_prop_wstring(bag, 0x1000001F)));
    // A stored HTML body is copied as its bytes; only when it is absent is the compressed RTF
    // turned into rtf.html.
    if (bag.has_property(0x10130102)) {
      WriteFile(dir / "body.html", Bytes(bag, 0x10130102));
    } else if (bag.has_property(0x10090102)) {
      // Any std::exception while decompressing, taking out pictures or converting leaves no
      // rtf.html and no object files; the message is still checked on its other facts.
      try {
        std::vector<std::uint8_t> rtf, without, html;
        std::vector<OrvaneMIMEEngineCommon::RtfPicture> pictures;
        std::vector<OrvaneMIMEEngineCommon::RtfObject> objects;
        const auto compressed = bag.value_bytes(0x10090102);
        OrvaneMIMEEngineCommon::DecompressRTF(compressed, rtf, pictures);
        OrvaneMIMEEngineCommon::ExtractRTFPictures(rtf, pictures, without, objects);
        if (OrvaneMIMEEngineCommon::ConvertRTFToHTML(without, html)) {
          WriteFile(dir / "rtf.html", std::string(html.begin(), html.end()));
          // Objects taken out of the RTF take the first att-N numbers, before the attachment
          // table's files.
          for (const auto& o : objects)
            WriteFile(dir / ("att-" + std::to_string(attachmentCount++) + ".bin"),
                      std::string(o.data.begin(), o.data.end()));
        }
      } catch (const std::exception&) {
      }
    }
  }
  // attachmentCount is shared by reference across the recursion, so an embedded message's
  // attachments continue the numbering: two outer files att-0 and att-1, then an inner one, give
  // att-2.
  if (!m.has_attachment_table()) return;
  for (auto it = m.attachment_begin_iterator(), end = m.attachment_end_iterator(); it != end; ++it) {
    auto a = *it;
    auto& ab = a->get_property_bag();
    // Attachments with bit 2 set in 0x7FFD0003 are skipped and get no number.
    if (ab.has_property(0x7FFD0003) && (ab.value_u32(0x7FFD0003) & 2)) continue;
    // A missing attach method counts as 1, so the bytes of 0x37010102 are written as they are.
    const std::uint32_t method = ab.has_property(pstdb::tag_attach_method) ? ab.value_u32(pstdb::tag_attach_method) : 1;
    if (method == 1 && ab.has_property(0x37010102)) {
      WriteFile(dir / ("att-" + std::to_string(attachmentCount++) + ".bin"), Bytes(ab, 0x37010102));
    } else if (method == 6 && ab.has_property(0x37010102)) {
      WriteFile(dir / ("att-" + std::to_string(attachmentCount++) + ".bin"), ObjectStorage(ab));
    } else if (method == 5) {
      // Method 5 recurses into the embedded message with the same folder and counter.
      auto inner = a->open_embedded_message();
      WriteExpectations(*inner, dir, attachmentCount, depth + 1);
    }
  }
}

TEST(PSTMessageToMIMEFixtures, EveryMessageOfEveryStoreConvertsToSoundMIMEEqualToTheStore) {
  ORV_REQUIRE_FIXTURES();
  // The temporary folder is used, and removed with the test, unless ORV_MIME_DUMP names another.
  orvtest::TempDir temp;
  // ORV_MIME_DUMP names a folder that keeps the files for a look by hand.
  const char* dump = std::getenv("ORV_MIME_DUMP");
  // Gives out the same path() call as TempDir, so the code below works for either folder.
  struct {
    fs::path folder;
    const fs::path& path() const { return folder; }
  } out{dump ? fs::path(dump) : temp.path()};
  std::size_t messages = 0;
  for (const char* name : kStores) {
    SCOPED_TRACE(name);
    pstdb::pst store(orvtest::Fixture(name).wstring(), true);
    auto db = store.get_db();
    if (std::string(name) == "nonUnicodeCP932.pst")
      db->set_text_encoding(OrvaneStringUtilities::FindEncodingByCodePage(932));
    // Header versions of 20 and above are taken as Unicode stores; the flag and code page go to
    // every converter for that store.
    const bool unicode = db->get_header_version() >= 20;
    // A store without a text encoding is converted as code page 1252.
    const std::int32_t codePage = db->get_text_encoding() ? db->get_text_encoding()->GetCodePage() : 1252;
    const fs::path storeDir = out.path() / name;
    fs::create_directories(storeDir);
    std::ofstream mbox(storeDir / "store.mbox", std::ios::binary);
    // order.txt maps each numbered message folder back to its folder path and node id for reading
    // the checker's report.
    std::ofstream order(storeDir / "order.txt");
    int index = 0;
    mimetest::ForEachMessage(store, [&](const std::wstring& path, const std::shared_ptr<pstdb::message>& m) {
      const std::string where = Utf8(path) + " message " + std::to_string(m->get_id());
      SCOPED_TRACE(where);
      PSTMessageToMIMEConverter eml(false, false, unicode, codePage);
      eml.SetMessageIdToken("fixture-token");
      std::ostringstream emlText;
      // An ASSERT failure returns only from the lambda, so the remaining checks and files for this
      // message are skipped and the walk goes on.
      ASSERT_EQ(eml.Convert(emlText, m), 0);
      const std::string text = emlText.str();
      for (const auto& p : mimetest::LineProblems(text)) ADD_FAILURE() << p;
      // Stored headers are the message's own: an address list malformed as it
      // arrived is kept as it came (enron.pst: "from: Enron Global Technology@ENRON").
      const bool storedHeaders = m->get_property_bag().has_property(0x007D001E);
      for (const auto& w : mimetest::GMimeWarnings(text)) {
        // GMime warning 14 is ignored only for messages with stored headers; any other warning, or
        // warning 14 on a synthesised header, still fails.
        if (storedHeaders && w.rfind("GMime warning 14 ", 0) == 0) continue;
        ADD_FAILURE() << w;
      }
      // The mbox form, made with both flags true, is appended to store.mbox so the checker can
      // compare it with the EML form.
      PSTMessageToMIMEConverter mboxConverter(true, true, unicode, codePage);
      mboxConverter.SetMessageIdToken("fixture-token");
      std::ostringstream entry;
      ASSERT_EQ(mboxConverter.Convert(entry, m), 0);
      mbox << entry.str();

      // Message folders are numbered 0, 1, 2… in walk order within each store.
      const fs::path dir = storeDir / std::to_string(index++);
      fs::create_directories(dir);
      WriteFile(dir / "message.eml", text);
      int attachments = 0;
      // The counter starts at 0 for each message, so att-N names are per folder.
      WriteExpectations(*m, dir, attachments, 0);
      order << dir.filename().string() << "\t" << where << "\n";
      ++messages;
    });
  }
  EXPECT_GT(messages, 500u);
  // The checker's stdout and stderr both go to report.txt, which is shown when the exit status is
  // not 0.
  const std::string command = std::string("python3 \"") + ORV_TESTS_SOURCE_DIR + "/mime/check_eml.py\" \"" +
                              out.path().string() + "\" > \"" + (out.path() / "report.txt").string() + "\" 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream report(out.path() / "report.txt");
  std::stringstream text;
  text << report.rdbuf();
  EXPECT_EQ(status, 0) << text.str();
}

// unicode-cache's "RTF newsletter copy", in the Inbox and in Sent Items, holds
// six OLE pictures: they come out as six more parts whose bytes are their
// storage, named by their file names (Inbox) or their display name (Sent Items).
TEST(PSTMessageToMIMEFixtures, OlePicturesOfAnRtfMessageAreKept) {
  ORV_REQUIRE_FIXTURES();
  pstdb::pst store(orvtest::Fixture("unicode-cache.ost").wstring(), true);
  std::vector<std::string> folders;
  mimetest::ForEachMessage(store, [&](const std::wstring& path, const std::shared_ptr<pstdb::message>& m) {
    // Only messages with exactly this subject are checked; all others return at once.
    if (Text(m->get_property_bag(), pstdb::tag_subject) != L"RTF newsletter copy") return;
    SCOPED_TRACE(Utf8(path));
    folders.push_back(Utf8(path));
    std::multiset<std::pair<std::string, std::string>> stored;
    std::vector<std::size_t> sizes;
    for (auto it = m->attachment_begin_iterator(), end = m->attachment_end_iterator(); it != end; ++it) {
      const auto attachment = *it;
      auto& bag = attachment->get_property_bag();
      // Every attachment of the message must use method 6, the OLE form ObjectStorage reads.
      ASSERT_EQ(bag.value_u32(pstdb::tag_attach_method), 6u);
      std::wstring name = Text(bag, pstdb::tag_attach_long_filename);
      // A missing long file name falls back to 0x3001001F, the display name.
      if (name.empty()) name = Text(bag, 0x3001001F);
      const std::string storage = ObjectStorage(bag);
      sizes.push_back(storage.size());
      stored.emplace(Utf8(name), storage);
    }
    std::sort(sizes.begin(), sizes.end());
    // Sorting first makes the check independent of attachment order.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{21504, 21504, 21504, 21504, 21504, 260096}));
    PSTMessageToMIMEConverter eml(false, false, true, 1252);
    std::ostringstream out;
    ASSERT_EQ(eml.Convert(out, m), 0);
    EXPECT_TRUE(mimetest::GMimeWarnings(out.str()).empty());
    std::multiset<std::pair<std::string, std::string>> written;
    // GMimeNamedParts yields (name, bytes) pairs, so each stored object must match a part by both
    // name and content.
    for (auto& part : mimetest::GMimeNamedParts(out.str())) written.insert(std::move(part));
    // The pictures taken out of the RTF body are named parts too.
    EXPECT_TRUE(std::includes(written.begin(), written.end(), stored.begin(), stored.end()))
        << written.size() << " named parts, " << stored.size() << " OLE objects";
  });
  // The subject must be found in exactly two folders.
  EXPECT_EQ(folders.size(), 2u);
}

}  // namespace
