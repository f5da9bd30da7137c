// The two renderings of a PST e-mail asset: the mbox entry (WriteMIME) and the
// EML bytes (WriteMIMEToDataStream), with the converter settings of the store,
// and failed writes reported as failures.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <streambuf>

#include "assets/pst/PSTAssetFolderIterator.h"
#include "assets/pst/PSTAssetStore.h"
#include "assets/pst/PSTEmailAsset.h"
#include "core/MainQueue.h"
#include "core/OVDataStream.h"
#include "mime/MIMETestSupport.h"
#include "mime/SyntheticStore.h"
#include "support/TestSupport.h"

namespace {

using namespace OrvaneMIMEEngineCommon;

void CollectEmails(const std::shared_ptr<IAssetFolder>& folder, std::vector<std::shared_ptr<IEmailAsset>>& out) {
  auto it = folder->CreateIterator(0, nullptr, nullptr, nullptr);
  for (it->Start(); it->HasMore(); it->Increment())
    if (auto email = std::dynamic_pointer_cast<IEmailAsset>(it->Current()->GetAsset())) out.push_back(email);
  for (const auto& child : folder->GetSubFolders()) CollectEmails(child, out);
}

// A code page of 0 keeps the store's own default. Any other value is looked up and set before
// Open, so that the store decodes the ANSI file's 8-bit text with it.
std::shared_ptr<PSTAssetStore> OpenStore(const char* name, std::int64_t codePage = 0) {
  auto store = std::make_shared<PSTAssetStore>(orvtest::Fixture(name).string(), L"", nullptr, 0, "");
  if (codePage != 0) store->SetDefaultEncoding(OrvaneStringUtilities::FindEncodingByCodePage(codePage));
  EXPECT_EQ(store->Open({}), StoreOpenResult::Loaded);
  return store;
}

// "rfind(..., 0)" matches only at position 0, so only lines that begin with "Message-ID:" are
// dropped. Every kept line is rejoined with a "\n", including a last line that had none.
std::string WithoutMessageId(const std::string& text) {
  std::string out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Message-ID:", 0) != 0) out += line + "\n";
  return out;
}

// A stream that takes `room` bytes and then fails, like a full disk.
class FullDisk : public std::streambuf {
 public:
  // No put area is ever set, so every character the ostream writes goes through overflow or xsputn
  // and is charged against room_.
  explicit FullDisk(std::size_t room) : room_(room) {}

 protected:
  // Once room_ reaches 0, returning eof makes the ostream set badbit. That badbit is what
  // WriteMIME is expected to notice.
  int overflow(int c) override {
    if (room_ == 0) return traits_type::eof();
    --room_;
    return c;
  }
  // This may be a short write. With room_ 100, a 150-byte request takes 100 and leaves room_ at 0;
  // the stream sees fewer bytes than asked for and fails.
  std::streamsize xsputn(const char*, std::streamsize n) override {
    const auto taken = std::min<std::streamsize>(n, static_cast<std::streamsize>(room_));
    room_ -= static_cast<std::size_t>(taken);
    return taken;
  }

 private:
  std::size_t room_;
};

// Takes at most `room` bytes of a Write and says so.
class ShortWriteStream : public OVDataStreamOut {
 public:
  explicit ShortWriteStream(std::uint64_t room) : room_(room) {}
  void Lock() override {}
  void Unlock() override {}
  // room_ is never lowered, so it caps each single Write, not the total. A 100-byte limit fails
  // only a Write longer than 100 bytes.
  std::uint64_t Write(const void*, std::uint64_t length) override { return std::min(length, room_); }
  bool Flush() override { return true; }

 private:
  std::uint64_t room_;
};

// Each mail is written both ways and must agree. The mbox entry starts with a "From - " line and
// has no CR; the EML has no such line and must pass both line and GMime checks.
TEST(PSTEmailAssetRender, MboxEntryAndEMLOfEveryMailAreTheSameMessage) {
  ORV_REQUIRE_FIXTURES();
  struct Row {
    const char* file;
    std::int64_t codePage;
    const char* expected;  // a text of the first message's EML
  };
  // Only the first mail collected from each file is searched for the expected text.
  const Row rows[] = {
      {"msgInMsgInMsg.pst", 0, "Content-Type: message/rfc822"},
      // The ANSI file's body is CP932; the store's code page says so.
      {"nonUnicodeCP932.pst", 932, "Subject: =?utf-8?B?5pel5pys6KqeIE5vbiBVbmljb2RlIOOCv+OCpOODiOODqw==?="},
      {"attachAndInline.pst", 0, "Content-Disposition:inline"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    auto store = OpenStore(row.file, row.codePage);
    std::vector<std::shared_ptr<IEmailAsset>> emails;
    CollectEmails(store->GetRootFolder(0), emails);
    ASSERT_FALSE(emails.empty());
    bool first = true;
    for (const auto& email : emails) {
      std::ostringstream entry;
      ASSERT_TRUE(email->WriteMIME(entry));
      std::string eml;
      ASSERT_TRUE(email->WriteMIMEToDataStream(std::make_shared<OVStringData>(&eml)));
      EXPECT_EQ(entry.str().rfind("From - ", 0), 0u);
      EXPECT_EQ(entry.str().find('\r'), std::string::npos);
      EXPECT_NE(eml.rfind("From - ", 0), 0u);
      EXPECT_TRUE(mimetest::LineProblems(eml).empty());
      EXPECT_TRUE(mimetest::GMimeWarnings(eml).empty());
      if (first) {
        EXPECT_NE(eml.find(row.expected), std::string::npos) << eml.substr(0, 2000);
      }
      first = false;
      // The same message in both forms, apart from the random Message-ID token
      // and the blank line that ends the entry (a reader drops it).
      std::string body = entry.str().substr(entry.str().find('\n') + 1);
      ASSERT_TRUE(body.ends_with("\n\n"));
      // The entry ends in "\n\n". Dropping one newline leaves the message's own final newline,
      // which matches the EML's.
      body.pop_back();
      // This reverses the mboxrd quoting of lines that start with "From ", so both texts hold the
      // same lines.
      std::string lf = encodertest::UnquoteMboxrd(body);
      std::string crlfAsLf;
      // A CR is dropped only when an LF follows it, so a lone CR survives. For example, "a\r\nb\r"
      // becomes "a\nb\r".
      for (std::size_t i = 0; i < eml.size(); ++i)
        if (!(eml[i] == '\r' && i + 1 < eml.size() && eml[i + 1] == '\n')) crlfAsLf += eml[i];
      EXPECT_EQ(WithoutMessageId(lf), WithoutMessageId(crlfAsLf));
    }
    store->Close(nullptr, nullptr);
  }
}

TEST(PSTEmailAssetRender, FailedWritesAndAClosedStoreAreFailures) {
  ORV_REQUIRE_FIXTURES();
  auto store = OpenStore("simple.pst");
  std::vector<std::shared_ptr<IEmailAsset>> emails;
  CollectEmails(store->GetRootFolder(0), emails);
  ASSERT_EQ(emails.size(), 1u);
  auto email = emails[0];

  // 100 bytes is too little for the message, so both forms of the write must fail. A null data
  // stream must fail too.
  FullDisk full(100);
  std::ostream out(&full);
  EXPECT_FALSE(email->WriteMIME(out));
  EXPECT_FALSE(email->WriteMIMEToDataStream(std::make_shared<ShortWriteStream>(100)));
  EXPECT_FALSE(email->WriteMIMEToDataStream(nullptr));

  // 1 << 24 is 16,777,216 bytes: room enough, so both forms must succeed.
  FullDisk roomy(1 << 24);
  std::ostream fine(&roomy);
  EXPECT_TRUE(email->WriteMIME(fine));
  EXPECT_TRUE(email->WriteMIMEToDataStream(std::make_shared<ShortWriteStream>(1 << 24)));

  // The asset is still held here after its store is closed and released. Once the queue has
  // drained, a write must fail without putting a single byte out.
  store->Close(nullptr, nullptr);
  store.reset();
  // Notifications still queued for the main queue hold the store until they run.
  RunMainQueueUntilEmpty();
  std::ostringstream after;
  EXPECT_FALSE(email->WriteMIME(after));
  EXPECT_TRUE(after.str().empty());
}

// A one-message store is built in memory. Its one attachment holds the whole multipart/signed
// entity as bytes. The file is written to disk and then opened like a real PST.
TEST(PSTEmailAssetRender, SignedMessageOfAFileBuiltByTheTest) {
  const std::string body = "--sig\r\nContent-Type: text/plain\r\n\r\nSigned.\r\n--sig\r\n"
                           "Content-Type: application/pkcs7-signature\r\n\r\nMIAG\r\n--sig--\r\n";
  const std::string entity =
      "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; boundary=\"sig\"\r\n\r\n" + body;
  mimetest::SyntheticMessage m;
  m.props.Str(0x001A001F, L"IPM.Note.SMIME.MultipartSigned").Str(0x0037001F, L"signed").Str(0x0C1A001F, L"Ann");
  mimetest::SyntheticAttachment a;
  a.props.Long(0x37050003, 1).Bin(0x37010102, mimetest::Bytes(entity)).Str(0x370E001F, L"multipart/signed");
  m.attachments.push_back(a);
  mimetest::StoreWriter writer;
  writer.AddMessage(0x200024, m);
  orvtest::TempDir temp;
  const auto path = temp.path() / "signed.pst";
  const auto image = writer.Finish();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                              static_cast<std::streamsize>(image.size()));

  auto store = std::make_shared<PSTAssetStore>(path.string(), L"", nullptr, 0, "");
  ASSERT_EQ(store->Open({}), StoreOpenResult::Loaded);
  std::vector<std::shared_ptr<IEmailAsset>> emails;
  CollectEmails(store->GetRootFolder(0), emails);
  ASSERT_EQ(emails.size(), 1u);
  std::string eml;
  ASSERT_TRUE(emails[0]->WriteMIMEToDataStream(std::make_shared<OVStringData>(&eml)));
  // The EML must end with the entity exactly, CRLFs included, so the signed part reaches the
  // output unchanged.
  const std::string tail =
      "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; boundary=\"sig\"\r\n\r\n" + body;
  ASSERT_GE(eml.size(), tail.size());
  EXPECT_EQ(eml.substr(eml.size() - tail.size()), tail);
  EXPECT_TRUE(mimetest::GMimeWarnings(eml).empty());
  store->Close(nullptr, nullptr);
}

}  // namespace
