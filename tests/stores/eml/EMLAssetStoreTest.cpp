/*
 * Tests the EML store, its folders, its iterator and its e-mail asset against real temporary
 * directories. Each test opens a store over a temp path through OpenStore. It then checks how
 * directories become folders, how written messages get numbered file names, and that failed or
 * full-disk writes leave no file. It also checks that hostile folder names stay inside the store,
 * and how EMLEmailAsset summarizes a message, copies it, and renders it as an mbox entry.
 * TextEmail supplies fixed bytes so AddAsset can be driven without a real message file.
 */
#include "stores/eml/EMLAssetStore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "assets/AssetFolderBase.h"
#include "core/OVDataStream.h"
#include "core/OVFileSystem.h"
#include "core/TextConversion.h"
#include "stores/eml/EMLAssetFolder.h"
#include "stores/eml/EMLEmailAsset.h"
#include "stores/TextAssets.h"
#include "support/TestSupport.h"

namespace OrvaneMIMEEngineCommon {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

using storestest::Names;
using storestest::ReadFile;
using storestest::WriteFile;

// CRLF throughout. The slash in the subject is what CleanFileName must remove from the item name.
// The body lines starting with "From " and ">From" check mbox quoting in the WriteMIME test, where
// they become ">From here on" and ">>From there".
const char kMessage[] =
    "From: Alice Example <alice@example.com>\r\n"
    "To: bob@example.com\r\n"
    "Subject: Budget 2024/2025\r\n"
    "Date: Tue, 02 Jan 2024 10:00:00 +0000\r\n"
    "Message-ID: <m1@example.com>\r\n"
    "\r\n"
    "Hello\r\n"
    "From here on\r\n"
    ">From there\r\n";

// The open must report Loaded. keepEmpty decides whether directories without messages become
// folders. The empty name gives the default store name "EML Store".
std::shared_ptr<EMLAssetStore> OpenStore(const fs::path& dir, bool keepEmpty = true) {
  auto store = std::make_shared<EMLAssetStore>(dir.string(), L"", keepEmpty, ":memory:");
  EXPECT_EQ(store->Open({.writable = true}), StoreOpenResult::Loaded);
  return store;
}

// An e-mail asset that writes a given text, or fails.
class TextEmail : public EmailAssetBase {
 public:
  // WriteMIME writes nothing. WriteMIMEToDataStream writes every byte before returning ok, so ok
  // false models a write that fails after output has started.
  TextEmail(std::wstring name, std::string text, bool ok = true) : text_(std::move(text)), ok_(ok) {
    itemName = std::move(name);
  }
  bool WriteMIME(std::ostream&) override { return ok_; }
  bool WriteMIMEToDataStream(std::shared_ptr<OVDataStreamOut> out) override {
    out->Write(text_.data(), text_.size());
    return ok_;
  }
  bool CopyToPSTMessage(pstdb::pst&, std::shared_ptr<pstdb::message>) override { return false; }
  std::int64_t GetSize() override { return static_cast<std::int64_t>(text_.size()); }

 private:
  std::string text_;
  bool ok_;
};

// Opening a path that does not exist creates the directory. Its root is an empty mail folder and
// the default for e-mail, while contacts get no default folder. A name given at construction
// replaces the default store name.
TEST(EMLAssetStore, NewDirectoryOpensAsAnEmptyMailRoot) {
  orvtest::TempDir tmp;
  auto store = OpenStore(tmp.path() / "Mails");
  EXPECT_TRUE(fs::is_directory(tmp.path() / "Mails"));
  EXPECT_EQ(store->GetName(), L"EML Store");
  EXPECT_EQ(store->GetStoreType(), StoreTypeEML);
  auto root = store->GetRootFolderMutable();
  ASSERT_TRUE(root);
  EXPECT_EQ(root->GetFolderType(), FolderTypeMail);
  EXPECT_EQ(root->GetSubFolderCount(), 0u);
  EXPECT_EQ(store->GetDefaultFolderMutable(AssetKindEmail, false), root);
  EXPECT_EQ(store->GetDefaultFolderMutable(AssetKindContact, true), nullptr);
  EXPECT_TRUE(store->AcceptsFolderType(FolderTypeMail));
  EXPECT_FALSE(store->AcceptsFolderType(FolderTypeContacts));
  EXPECT_EQ(EMLAssetStore("x", L"Mails", true, "").GetName(), L"Mails");
}

// Messages directly in the store directory force an unnamed root with no location, with the store
// directory itself listed as child "s" beside "A".
TEST(EMLAssetStore, ItemsInTheStoreDirectoryGetAWrapperRoot) {
  orvtest::TempDir tmp;
  WriteFile(tmp.path() / "s" / "one.eml", kMessage);
  WriteFile(tmp.path() / "s" / "A" / "two.eml", kMessage);
  auto store = OpenStore(tmp.path() / "s");
  auto root = store->GetRootFolderMutable();
  EXPECT_EQ(root->GetLocation(), "");
  EXPECT_EQ(root->GetName(true), L"");
  std::vector<std::wstring> names;
  for (const auto& child : root->GetSubFoldersMutable()) names.push_back(child->GetName(true));
  EXPECT_THAT(names, UnorderedElementsAre(L"s", L"A"));
  EXPECT_EQ(store->GetDefaultFolderMutable(AssetKindEmail, false), root);
}

// A chain A/B/C without files gives no subfolders when empty ones are dropped, and all three, with
// path "/A/B/", when they are kept.
TEST(EMLAssetStore, EmptyDirectoriesKeptOnlyWhenAsked) {
  orvtest::TempDir tmp;
  fs::create_directories(tmp.path() / "s" / "A" / "B" / "C");
  EXPECT_EQ(OpenStore(tmp.path() / "s", false)->GetRootFolderMutable()->GetSubFolderCount(), 0u);
  auto kept = OpenStore(tmp.path() / "s", true)->GetRootFolderMutable();
  auto a = kept->GetSubFolderMutableByName(L"A");
  ASSERT_TRUE(a);
  auto b = a->GetSubFolderMutableByName(L"B");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->GetSubFolderMutableByName(L"C"));
  EXPECT_EQ(b->GetPath(), L"/A/B/");
}

// Counting treats the ".eml" extension without regard to case and skips "._A.eml", "x.txt" and a
// bare "eml", which gives 3. The next message therefore takes number 4, as "Note_4.eml", and the
// count rises to 4.
TEST(EMLAssetFolder, CountsEmlFilesAndNumbersOnFromThere) {
  orvtest::TempDir tmp;
  for (const char* name : {"A.EML", "b.eml", "c.Eml", "._A.eml", "x.txt", "eml"}) WriteFile(tmp.path() / "s" / "In" / name, "x");
  auto store = OpenStore(tmp.path() / "s");
  auto in = store->GetRootFolderMutable()->CreateAssetFolder(L"In", FolderTypeMail, "");
  EXPECT_EQ(in->GetAssetCount(), 3);
  auto result = in->AddAsset(std::make_shared<TextEmail>(L"Note", "body"), nullptr, nullptr, nullptr, L"");
  EXPECT_EQ(result.status, AddAssetWritten);
  EXPECT_EQ(fs::path(result.id).filename(), "Note_4.eml");
  EXPECT_EQ(in->GetAssetCount(), 4);
}

TEST(EMLAssetFolder, OneNumberPerMessageAndNoFileOverwritten) {
  orvtest::TempDir tmp;
  auto store = OpenStore(tmp.path() / "s");
  auto inbox = store->GetRootFolderMutable()->CreateAssetFolder(L"Inbox", FolderTypeMail, "");
  ASSERT_TRUE(inbox);
  // Creating a folder whose name already exists returns the same folder object.
  EXPECT_EQ(store->GetRootFolderMutable()->CreateAssetFolder(L"Inbox", FolderTypeMail, ""), inbox);
  EXPECT_EQ(inbox->AddAsset(std::make_shared<TextEmail>(L"A", "1"), nullptr, nullptr, nullptr, L"").status, 0);
  // A file that appeared after the count: the message takes the next number.
  WriteFile(tmp.path() / "s" / "Inbox" / "B_2.eml", "keep me");
  auto second = inbox->AddAsset(std::make_shared<TextEmail>(L"B", "2"), nullptr, nullptr, nullptr, L"");
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(fs::path(second.id).filename(), "B_3.eml");
  EXPECT_EQ(ReadFile(tmp.path() / "s" / "Inbox" / "B_2.eml"), "keep me");
  EXPECT_THAT(Names(tmp.path() / "s" / "Inbox"), ElementsAre("A_1.eml", "B_2.eml", "B_3.eml"));
  // A message whose rendering throws keeps its own number (4), as one whose write fails does.
  class Throwing : public TextEmail {
   public:
    using TextEmail::TextEmail;
    bool WriteMIMEToDataStream(std::shared_ptr<OVDataStreamOut>) override { throw std::runtime_error("broken"); }
  };
  // The throwing message uses up number 4, so D gets 5 and no number is handed out twice.
  EXPECT_THROW(inbox->AddAsset(std::make_shared<Throwing>(L"C", "4"), nullptr, nullptr, nullptr, L""),
               std::runtime_error);
  EXPECT_EQ(fs::path(inbox->AddAsset(std::make_shared<TextEmail>(L"D", "5"), nullptr, nullptr, nullptr, L"").id)
                .filename(),
            "D_5.eml");
}

// A write that fails after output leaves no file and no counted asset. An asset that is not an
// e-mail is refused before anything is written.
TEST(EMLAssetFolder, FailedWriteLeavesNothingBehind) {
  orvtest::TempDir tmp;
  auto store = OpenStore(tmp.path() / "s");
  auto root = store->GetRootFolderMutable();
  auto result = root->AddAsset(std::make_shared<TextEmail>(L"Bad", "partial", false), nullptr, nullptr, nullptr, L"");
  EXPECT_EQ(result.status, AddAssetError);
  EXPECT_TRUE(Names(tmp.path() / "s").empty());
  EXPECT_EQ(root->GetAssetCount(), 0);
  // Not an e-mail: nothing written, an error.
  class Note : public NoteAssetBase {
   public:
    bool WriteText(std::ostream&) override { return true; }
    bool CopyToPSTMessage(pstdb::pst&, std::shared_ptr<pstdb::message>) override { return false; }
    std::int64_t GetSize() override { return 0; }
    std::int32_t ConvertToXML(std::ostream&) override { return 0; }
  };
  EXPECT_EQ(root->AddAsset(std::make_shared<Note>(), nullptr, nullptr, nullptr, L"").status, AddAssetError);
  EXPECT_TRUE(Names(tmp.path() / "s").empty());
}

TEST(EMLAssetFolder, FullDiskIsAFailureNotASuccess) {
  orvtest::TempDir tmp;
  const std::string big(256 * 1024, 'x');
  // A 256 KiB body is far over the 16 KiB limit, so the write must fail partway through.
  WriteFile(tmp.path() / "big.eml", "Subject: big\r\n\r\n" + big);
  auto asset = std::make_shared<EMLEmailAsset>((tmp.path() / "big.eml").string());
  auto store = OpenStore(tmp.path() / "s");
  auto root = store->GetRootFolderMutable();
  // A file-size limit makes writes past 16 KiB fail as a full disk would.
  AddAssetResult result;
  orvtest::WithFileSizeLimit(16 * 1024, [&] { result = root->AddAsset(asset, nullptr, nullptr, nullptr, L""); });
  EXPECT_EQ(result.status, AddAssetError);
  // The error code from the failed write reaches the result as EFBIG.
  EXPECT_EQ(result.error, EFBIG);
  EXPECT_TRUE(Names(tmp.path() / "s").empty());
}

// Parent references, slashes, absolute paths, the empty name, 300 characters, non-ASCII and dot
// names must each map to a directory directly under the canonical store directory, with a name of
// at most 128 bytes. The message written there must land inside that directory.
TEST(EMLAssetFolder, NamesFromTheSourceStayInsideTheStore) {
  orvtest::TempDir tmp;
  auto store = OpenStore(tmp.path() / "s");
  auto root = store->GetRootFolderMutable();
  const fs::path base = fs::canonical(tmp.path() / "s");
  for (const std::wstring& name : {std::wstring(L".."), std::wstring(L"a/b"), std::wstring(L"/abs"), std::wstring(),
                                   std::wstring(300, L'n'), std::wstring(L"\u0416\u0416"), std::wstring(L".hidden"),
                                   std::wstring(L"../../escape")}) {
    SCOPED_TRACE(ToNarrowString(name));
    auto child = root->CreateAssetFolder(name, FolderTypeMail, "");
    ASSERT_TRUE(child);
    const fs::path location = fs::canonical(child->GetLocation());
    EXPECT_EQ(location.parent_path(), base);
    EXPECT_LE(location.filename().string().size(), 128u);
    auto written = child->AddAsset(std::make_shared<TextEmail>(L"m", "x"), nullptr, nullptr, nullptr, L"");
    EXPECT_EQ(written.status, 0);
    EXPECT_EQ(fs::canonical(written.id).parent_path(), location);
  }
  // Everything written lies below the store directory.
  for (const auto& entry : fs::directory_iterator(tmp.path())) EXPECT_EQ(entry.path().filename(), "s");
}

// A file inside the folder gives 0 and its asset. A sibling folder whose name starts with "Inbox",
// a missing file, and a path that climbs out through ".." each give 2 and leave the out-parameter
// null.
TEST(EMLAssetFolder, GetAssetByIdComparesWholePathElements) {
  orvtest::TempDir tmp;
  WriteFile(tmp.path() / "s" / "Inbox" / "a.eml", kMessage);
  WriteFile(tmp.path() / "s" / "Inbox2" / "b.eml", kMessage);
  auto store = OpenStore(tmp.path() / "s");
  auto inbox = store->GetRootFolderMutable()->GetSubFolderMutableByName(L"Inbox");
  ASSERT_TRUE(inbox);
  std::shared_ptr<IAsset> asset;
  EXPECT_EQ(inbox->GetAssetById((tmp.path() / "s" / "Inbox" / "a.eml").string(), 0, nullptr, asset), 0);
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->GetItemName(), CleanFileName(L"Budget 2024/2025"));
  std::shared_ptr<IAsset> none;
  EXPECT_EQ(inbox->GetAssetById((tmp.path() / "s" / "Inbox2" / "b.eml").string(), 0, nullptr, none), 2);
  EXPECT_EQ(inbox->GetAssetById((tmp.path() / "s" / "Inbox" / "missing.eml").string(), 0, nullptr, none), 2);
  EXPECT_EQ(inbox->GetAssetById((tmp.path() / "s" / "Inbox" / ".." / "Inbox2" / "b.eml").string(), 0, nullptr, none),
            2);
  EXPECT_FALSE(none);
}

TEST(EMLAssetFolderIterator, HandsOutEmlFilesOnly) {
  orvtest::TempDir tmp;
  for (const char* name : {"a.eml", "b.txt", ".hidden.eml"}) WriteFile(tmp.path() / "s" / "In" / name, kMessage);
  fs::create_directories(tmp.path() / "s" / "In" / "c");
  auto store = OpenStore(tmp.path() / "s");
  auto in = store->GetRootFolderMutable()->GetSubFolderMutableByName(L"In");
  ASSERT_TRUE(in);
  // Any non-zero flags give no iterator.
  EXPECT_EQ(in->CreateIterator(1, nullptr, nullptr, nullptr), nullptr);
  auto it = in->CreateIterator(0, nullptr, nullptr, nullptr);
  ASSERT_EQ(it->Start(), 0);
  std::int64_t count = 0;
  std::vector<std::wstring> names;
  // Only a.eml is handed out; the .txt file, the dot file and the subdirectory are skipped, and
  // each item is present with weight 1.
  for (; it->HasMore(); it->Increment()) {
    auto item = it->Current();
    EXPECT_EQ(item->GetStatus(), QueryResultItemPresent);
    EXPECT_EQ(item->GetWeight(), 1);
    names.push_back(item->GetAsset()->GetItemName());
  }
  EXPECT_THAT(names, ElementsAre(CleanFileName(L"Budget 2024/2025")));
  // Past the end, Current still answers, but with NoItem and no asset.
  auto past = it->Current();
  EXPECT_EQ(past->GetStatus(), QueryResultNoItem);
  EXPECT_FALSE(past->GetAsset());

  // A folder whose directory is gone yields nothing.
  auto gone = std::make_shared<EMLAssetFolder>((tmp.path() / "nowhere").string(), store,
                                               std::weak_ptr<IAssetFolderMutable>(), false);
  gone->RefreshAssetCount();
  auto empty = gone->CreateIterator(0, nullptr, nullptr, nullptr);
  EXPECT_EQ(empty->Start(), 0);
  EXPECT_FALSE(empty->HasMore());
  EXPECT_EQ(empty->GetCount(count), 0);
  EXPECT_EQ(count, 0);
}

// The display text joins From, Date and Subject. The Message-ID loses its angle brackets, and the
// size is the file length, where sizeof counts the trailing NUL and the subtraction drops it. The
// data-stream copy is byte-identical. WriteMIME adds a "From - " separator line, turns CRLF into
// LF, quotes From lines, and ends with the last body line followed by two more newlines.
TEST(EMLEmailAsset, SummaryAndRenderings) {
  orvtest::TempDir tmp;
  WriteFile(tmp.path() / "m.eml", kMessage);
  EMLEmailAsset asset((tmp.path() / "m.eml").string());
  EXPECT_EQ(asset.GetAssetType(), AssetKindEmail);
  EXPECT_EQ(asset.GetDisplayText(),
            L"From : Alice Example <alice@example.com>\r\nDate : Tue, 02 Jan 2024 10:00:00 +0000\r\nSubject : Budget "
            L"2024/2025");
  EXPECT_EQ(asset.GetItemName().find(L'/'), std::wstring::npos);
  EXPECT_EQ(asset.GetMessageId(), "m1@example.com");
  EXPECT_EQ(asset.GetSize(), static_cast<std::int64_t>(sizeof kMessage - 1));
  EXPECT_THROW(asset.ConvertToXML(std::cout), std::runtime_error);

  auto bytes = std::make_shared<std::vector<unsigned char>>();
  EXPECT_TRUE(asset.WriteMIMEToDataStream(std::make_shared<OVContainerData<std::vector<unsigned char>>>(bytes)));
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), kMessage);

  std::ostringstream mbox;
  EXPECT_TRUE(asset.WriteMIME(mbox));
  const std::string entry = mbox.str();
  EXPECT_EQ(entry.rfind("From - Tue Jan 02 10:00:00 2024\n", 0), 0u) << entry;
  EXPECT_NE(entry.find("\n>From here on\n>>From there\n"), std::string::npos) << entry;
  EXPECT_EQ(entry.find('\r'), std::string::npos);
  EXPECT_EQ(entry.substr(entry.size() - 8), "there\n\n\n");
}

// The synthesized Received line follows the separator only when Received-SPF comes before any
// Received header. It does not appear when a Received header comes first, or when there is
// neither.
TEST(EMLEmailAsset, SynthesizedReceivedLineOnlyBeforeReceivedSPF) {
  struct Row {
    const char* name;
    const char* headers;
    bool synthesized;
  };
  const std::string line =
      "Received: (Synthesized by Orvane MIME Converter Same as Date. Ignore in case of forensic analysis.); Tue, 02 Jan "
      "2024 10:00:00 +0000\n";
  for (const Row& row : {Row{"spf first", "Received-SPF: pass\r\nReceived: from a\r\n", true},
                         Row{"received first", "Received: from a\r\nReceived-SPF: pass\r\n", false},
                         Row{"neither", "X-Other: 1\r\n", false}}) {
    SCOPED_TRACE(row.name);
    orvtest::TempDir tmp;
    WriteFile(tmp.path() / "m.eml", std::string(row.headers) +
                                        "Date: Tue, 02 Jan 2024 10:00:00 +0000\r\nSubject: s\r\n\r\nbody\r\n");
    EMLEmailAsset asset((tmp.path() / "m.eml").string());
    std::ostringstream mbox;
    ASSERT_TRUE(asset.WriteMIME(mbox));
    const std::string entry = mbox.str();
    // Offset just past the "From - " separator line, where the synthesized line must begin.
    const std::size_t firstLineEnd = entry.find('\n') + 1;
    EXPECT_EQ(entry.compare(firstLineEnd, line.size(), line) == 0, row.synthesized) << entry;
  }
}

TEST(EMLEmailAsset, SenderDateAndUnreadableFiles) {
  orvtest::TempDir tmp;
  WriteFile(tmp.path() / "s.eml", "Sender: Bob <bob@example.com>\r\nSubject: x\r\n\r\nbody\r\n");
  EMLEmailAsset sender((tmp.path() / "s.eml").string());
  // Sender stands in for a missing From. A missing Date is shown as the epoch in the display text.
  EXPECT_EQ(sender.GetDisplayText(), L"From : Bob <bob@example.com>\r\nDate : Thu, 01 Jan 1970 00:00:00 +0000\r\nSubject : x");
  std::ostringstream mbox;
  EXPECT_TRUE(sender.WriteMIME(mbox));
  // The mbox separator uses the current time rather than the epoch, so "Thu Jan 01" must be
  // absent.
  EXPECT_EQ(mbox.str().find("From - Thu Jan 01"), std::string::npos);  // no date: the current time instead

  // A missing file gives size 0, an empty name, and failing writes, and WriteMIME leaves its
  // stream empty.
  EMLEmailAsset missing((tmp.path() / "missing.eml").string());
  EXPECT_EQ(missing.GetSize(), 0);
  EXPECT_EQ(missing.GetItemName(), L"");
  auto bytes = std::make_shared<std::vector<unsigned char>>();
  EXPECT_FALSE(missing.WriteMIMEToDataStream(std::make_shared<OVContainerData<std::vector<unsigned char>>>(bytes)));
  std::ostringstream none;
  EXPECT_FALSE(missing.WriteMIME(none));
  EXPECT_TRUE(none.str().empty());

  // Bytes GMime cannot read as a message are still copied unchanged.
  WriteFile(tmp.path() / "junk.eml", std::string("\0\1\2junk", 7));
  EMLEmailAsset junk((tmp.path() / "junk.eml").string());
  EXPECT_TRUE(junk.WriteMIMEToDataStream(std::make_shared<OVContainerData<std::vector<unsigned char>>>(bytes)));
  EXPECT_EQ(bytes->size(), 7u);
}

// A file that is not a regular one is refused before a byte is read (a pipe
// without a writer would hold the walk for ever), and says why.
TEST(EMLEmailAsset, APipeOrAFolderIsRefusedWithItsCause) {
  // A pipe, a folder and a missing file are each unreadable, their read error yields the expected
  // cause text, and WriteMIME fails. A real message reports read error 0.
  orvtest::TempDir tmp;
  auto rows = storestest::UnreadableInputs(".eml");
  rows.push_back({"missing.eml", [](const fs::path&) {}, "No such file or directory"});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path path = tmp.path() / row.name;
    row.make(path);
    EMLEmailAsset asset(path.string());
    EXPECT_FALSE(asset.IsReadable());
    EXPECT_EQ(FileErrorText(asset.ReadError()), row.cause);
    std::ostringstream none;
    EXPECT_FALSE(asset.WriteMIME(none));
  }
  WriteFile(tmp.path() / "read.eml", kMessage);
  EXPECT_EQ(EMLEmailAsset((tmp.path() / "read.eml").string()).ReadError(), 0);
}

}  // namespace
}  // namespace OrvaneMIMEEngineCommon
