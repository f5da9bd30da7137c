// Opening, cancelling, closing and re-opening the PST source store; its type,
// name, encodings and failure results.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "PSTSyntheticStore.h"
#include "PSTTestDoubles.h"
#include "assets/pst/PSTAssetStore.h"
#include "core/TextConversion.h"
#include "support/PSTStoreDump.h"
#include "support/TestSupport.h"

namespace {

using namespace OrvaneMIMEEngineCommon;
using ::testing::ElementsAre;

// Wraps Open for the tests with every option empty by default. The fields must stay in declaration
// order (presenter, cancelable, logger, writable), because C++20 designated initializers reject
// any other order. Reload is never set here.
StoreOpenResult OpenWith(const std::shared_ptr<PSTAssetStore>& store,
                         std::shared_ptr<IProgressPresenter> presenter = {}, std::shared_ptr<ICancelable> cancel = {},
                         std::shared_ptr<ILogger> log = {}, bool writable = false) {
  return store->Open({.presenter = std::move(presenter), .cancelable = std::move(cancel), .logger = std::move(log), .writable = writable});
}

std::shared_ptr<PSTAssetStore> MakeStore(const std::filesystem::path& path, const std::wstring& name = L"") {
  // An empty name makes the store report its default name. A null encoding leaves it to choose one
  // at open, and a limit of 0 never counts as reached.
  return std::make_shared<PSTAssetStore>(path.string(), name, nullptr, 0, "");
}

// The log line appends this right after the file path, with no separator between them.
const std::wstring kNotAPst = L"It does not seem to be a valid pst file. Please contact us if you need assistance.";

TEST(PSTAssetStore, StoreTypeFollowsTheExtensionAndTheNameHasADefault) {
  struct Row {
    const char* path;
    std::int32_t type;
  };
  // Only the last name's ending counts, in any case. A directory called ".ost", a longer suffix
  // such as ".ost2" or ".ost.bak", and no extension all give 10. A bare ".ost" name gives 40 even
  // though std::filesystem::path::extension reports it as empty, so the type cannot be taken from
  // that call.
  const Row rows[] = {{"/x/a.pst", 10},     {"/x/a.ost", 40},      {"/x/a.OST", 40},  {"/x/a.OsT", 40},
                      {"/x/a.ost2", 10},    {"/x/a.ost.bak", 10},  {"/x/a", 10},      {"/x.ost/a.pst", 10},
                      {"/x/mail.ost", 40},  {"/x/.ost", 40}};
  for (const auto& row : rows) {
    auto store = std::make_shared<PSTAssetStore>(row.path, L"", nullptr, 0, "");
    EXPECT_EQ(store->GetStoreType(), row.type) << row.path;
    EXPECT_EQ(store->GetName(), L"Outlook Data File");
    EXPECT_EQ(store->GetPath(), row.path);
    // Before Open, the Unicode flag, the encoding and the file object are all unset, whatever the
    // path.
    EXPECT_FALSE(store->IsOpen());
    EXPECT_FALSE(store->IsUnicodeStore());
    EXPECT_FALSE(store->GetDefaultEncoding());
    EXPECT_FALSE(store->GetPSTFile());
  }
  EXPECT_EQ(std::make_shared<PSTAssetStore>("/x/a.pst", L"Mine", nullptr, 0, "")->GetName(), L"Mine");
}

TEST(PSTAssetStore, MissingFileFailsWithoutALogLineOrAFile) {
  orvtest::TempDir tmp;
  const auto path = tmp.path() / "missing.pst";
  auto store = MakeStore(path);
  auto log = std::make_shared<psttest::RecordingLogger>();
  // A read-only open of a missing file fails quietly: nothing is logged and no file is created.
  EXPECT_EQ(OpenWith(store, nullptr, nullptr, log), StoreOpenResult::Failed);
  EXPECT_TRUE(log->lines.empty());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(store->IsOpen());
  // Opened writable, a missing file is made from the template (PSTAssetStoreWriteTest).
}

TEST(PSTAssetStore, FileThatIsNoPersonalFolderFileFailsWithTheLogLine) {
  orvtest::TempDir tmp;
  const auto text = tmp.path() / "text.pst";
  // Two inputs are tried, text with no personal-folder header and a zero-byte file. Both must
  // reach the same logged failure.
  std::ofstream(text) << "From someone\nnot a personal-folder file\n";
  const auto empty = tmp.path() / "empty.pst";
  std::ofstream(empty).flush();

  for (const auto& p : {text, empty}) {
    auto log = std::make_shared<psttest::RecordingLogger>();
    auto store = MakeStore(p);
    EXPECT_EQ(OpenWith(store, nullptr, nullptr, log), StoreOpenResult::Failed);
    // Exactly one line: the fixed prefix ending in CRLF, the path widened with ToWString, then
    // kNotAPst.
    EXPECT_THAT(log->lines, ElementsAre(L"Failed to open or recover data from following pst file: \r\n" +
                                        OrvaneStringUtilities::ToWString(p.string()) + kNotAPst));
    // The logger records the targets of its last write, and this failure goes to both memory and
    // the file.
    EXPECT_TRUE(log->lastToMemory);
    EXPECT_TRUE(log->lastToFile);
    EXPECT_FALSE(store->IsOpen());
    // A failed open leaves no root folder for any argument tried.
    EXPECT_FALSE(store->GetRootFolder(0));
    // Silently without a log.
    EXPECT_EQ(OpenWith(MakeStore(p)), StoreOpenResult::Failed);
  }
}

// The presenter receives the path once and a single loading message for a full open.
TEST(PSTAssetStore, OpenPostsThePathAndLoadingMessageAndIsDoneOnce) {
  orvtest::TempDir tmp;
  const auto path = psttest::WriteSyntheticStore(tmp.path());
  auto store = MakeStore(path, L"Synthetic");
  auto presenter = std::make_shared<psttest::RecordingPresenter>();
  EXPECT_EQ(OpenWith(store, presenter), StoreOpenResult::Loaded);
  EXPECT_THAT(presenter->paths, ElementsAre(OrvaneStringUtilities::ToWString(path.string())));
  EXPECT_THAT(presenter->messages, ElementsAre(L"Loading Folders ..."));
  auto root = store->GetRootFolder(0);
  auto file = store->GetPSTFile();
  EXPECT_EQ(store->GetClientVersion(), 19);

  // Open again, also with reload: nothing is read, nothing changes.
  EXPECT_EQ(store->Open({.presenter = presenter, .reload = true}), StoreOpenResult::Loaded);
  // A second Open on an open store returns Loaded at once, even with reload set. No path is posted
  // and the root and file objects stay the same pointers.
  EXPECT_EQ(presenter->paths.size(), 1u);
  EXPECT_EQ(store->GetRootFolder(0), root);
  EXPECT_EQ(store->GetPSTFile(), file);

  // Close returns 0 and posts one message. Closing again posts nothing, so the count stays at 2.
  EXPECT_EQ(store->Close(presenter, nullptr), 0);
  EXPECT_EQ(presenter->messages.back(), L"Closing PST Store.");
  EXPECT_FALSE(store->IsOpen());
  EXPECT_FALSE(store->GetPSTFile());
  EXPECT_FALSE(store->GetRootFolder(0));
  EXPECT_FALSE(store->IsUnicodeStore());
  EXPECT_EQ(store->Close(presenter, nullptr), 0);  // closing a closed store: nothing
  EXPECT_EQ(presenter->messages.size(), 2u);

  // A closed store opens again with the file read anew.
  EXPECT_EQ(OpenWith(store), StoreOpenResult::Loaded);
  // Reopening after Close reads the file into a new file object rather than reusing the old one.
  EXPECT_NE(store->GetPSTFile(), file);
  // Only the sum of the sub-folder count and the loaded list is fixed at 7, however the synthetic
  // tree splits between them.
  EXPECT_EQ(store->GetRootFolder(0)->GetSubFolderCount() + store->GetRootFolder(0)->GetSubFolders().size(), 7u);
}

TEST(PSTAssetStore, CancelRightAfterOpeningTheFileKeepsTheDatabaseForTheNextOpen) {
  orvtest::TempDir tmp;
  auto store = MakeStore(psttest::WriteSyntheticStore(tmp.path()));
  // Every question to the cancel source answers yes, so Open stops at the first poll, right after
  // the file is read.
  auto cancel = std::make_shared<psttest::ScriptedCancel>([](int) { return true; });
  EXPECT_EQ(OpenWith(store, nullptr, cancel), StoreOpenResult::Cancelled);
  EXPECT_FALSE(store->IsOpen());
  EXPECT_FALSE(store->GetRootFolder(0));
  auto file = store->GetPSTFile();
  // This early cancel drops the folder tree but keeps the file object, and the next Open reuses
  // that same object.
  ASSERT_TRUE(file);  // the database read so far stays
  EXPECT_EQ(OpenWith(store), StoreOpenResult::Loaded);
  EXPECT_EQ(store->GetPSTFile(), file);  // and is used again
  EXPECT_TRUE(store->GetRootFolder(0));
}

TEST(PSTAssetStore, CancelAfterTheTreeIsBuiltLeavesAClosedStore) {
  orvtest::TempDir tmp;
  auto store = MakeStore(psttest::WriteSyntheticStore(tmp.path()));
  // The first question comes right after the file is opened, the second after the tree is built.
  auto cancel = std::make_shared<psttest::ScriptedCancel>([](int call) { return call >= 2; });
  EXPECT_EQ(OpenWith(store, nullptr, cancel), StoreOpenResult::Cancelled);
  EXPECT_EQ(cancel->calls, 2);
  EXPECT_FALSE(store->IsOpen());
  EXPECT_FALSE(store->GetRootFolder(0));
  // Unlike the early cancel, this one discards the file object as well, yet a later Open still
  // loads.
  EXPECT_FALSE(store->GetPSTFile());
  EXPECT_EQ(OpenWith(store), StoreOpenResult::Loaded);
  EXPECT_TRUE(store->IsOpen());
}

TEST(PSTAssetStore, DefaultEncodingChangesOnlyWhileClosed) {
  orvtest::TempDir tmp;
  psttest::SyntheticOptions o;
  o.variant = pstdb::db_variant::ansi;
  auto store = MakeStore(psttest::WriteSyntheticStore(tmp.path(), o));
  EXPECT_FALSE(store->GetDefaultEncoding());
  ASSERT_EQ(OpenWith(store), StoreOpenResult::Loaded);
  EXPECT_FALSE(store->IsUnicodeStore());
  ASSERT_TRUE(store->GetDefaultEncoding());
  // With no encoding given, opening an ANSI file sets the default to code page 1252 and passes it
  // to the database.
  EXPECT_EQ(store->GetDefaultEncoding()->GetCodePage(), 1252);
  EXPECT_EQ(store->GetPSTFile()->get_db()->get_text_encoding()->GetCodePage(), 1252);

  const auto cp932 = OrvaneStringUtilities::FindEncodingByCodePage(932);
  // Changing the encoding while open returns 2 and keeps the old one. Once closed it returns 0,
  // and the next open hands the new encoding to the database.
  EXPECT_EQ(store->SetDefaultEncoding(cp932), 2);
  EXPECT_EQ(store->GetDefaultEncoding()->GetCodePage(), 1252);
  store->Close(nullptr, nullptr);
  EXPECT_EQ(store->SetDefaultEncoding(cp932), 0);
  EXPECT_EQ(store->GetDefaultEncoding(), cp932);
  ASSERT_EQ(OpenWith(store), StoreOpenResult::Loaded);
  EXPECT_EQ(store->GetPSTFile()->get_db()->get_text_encoding(), cp932);
  store->Close(nullptr, nullptr);
  // Null is accepted while closed and clears the default back to unset.
  EXPECT_EQ(store->SetDefaultEncoding(nullptr), 0);
  EXPECT_FALSE(store->GetDefaultEncoding());
}

// The ANSI file's Japanese 8-bit names read as code page 932 when it is set
// before the open, and as the same bytes in 1252 otherwise.
TEST(PSTAssetStore, AnsiFileDecodesWithTheChosenCodePage) {
  ORV_REQUIRE_FIXTURES();
  const std::wstring subject = L"日本語 Non Unicode タイトル";
  const std::wstring top = L"Outlook データ ファイルのトップ";
  const auto cp932 = OrvaneStringUtilities::FindEncodingByCodePage(932);
  const auto cp1252 = OrvaneStringUtilities::FindEncodingByCodePage(1252);
  // Encodes the text as code page 932 bytes, then decodes those bytes as 1252. This yields the
  // names an open without code page 932 shows.
  auto as1252 = [&](const std::wstring& text) {
    return OrvaneStringUtilities::MultiBytesToWString(OrvaneStringUtilities::WStringToMultiBytes(text, cp932), cp1252);
  };
  struct Row {
    std::shared_ptr<OrvaneStringUtilities::TextEncodingInfo> encoding;
    std::wstring top, subject;
  };
  // A null encoding reads this fixture exactly as 1252 does.
  const Row rows[] = {{cp932, top, subject}, {cp1252, as1252(top), as1252(subject)}, {nullptr, as1252(top), as1252(subject)}};
  for (const auto& row : rows) {
    auto store = std::make_shared<PSTAssetStore>(orvtest::Fixture("nonUnicodeCP932.pst").string(), L"", row.encoding,
                                                 0, "");
    ASSERT_EQ(OpenWith(store), StoreOpenResult::Loaded);
    EXPECT_FALSE(store->IsUnicodeStore());
    // The top folder holds the message: it sits under the wrapper root.
    auto root = store->GetRootFolder(0);
    ASSERT_EQ(root->GetSubFolders().size(), 1u);
    auto folder = root->GetSubFolders()[0];
    EXPECT_EQ(folder->GetName(true), row.top);
    auto it = folder->CreateIterator(0, nullptr, nullptr, nullptr);
    it->Start();
    ASSERT_TRUE(it->HasMore());
    auto asset = it->Current()->GetAsset();
    ASSERT_TRUE(asset);
    EXPECT_THAT(asset->GetDisplayText(), ::testing::EndsWith(L"\r\nSubject : " + row.subject));
  }
  // Guards the rows above: if the 1252 rendering equalled the original, every row would pass
  // whatever encoding the store used.
  EXPECT_NE(as1252(subject), subject);
}

TEST(PSTAssetStore, SizeLimitComparesTheFileSize) {
  orvtest::TempDir tmp;
  const auto path = psttest::WriteSyntheticStore(tmp.path());
  const auto size = std::filesystem::file_size(path);
  struct Row {
    std::uint64_t limit;
    bool reached;
  };
  // The limit counts as reached when the file size is at least the limit. With size S, limits 1
  // and S are reached, S+1 is not, and 0 is never reached.
  for (const Row& row : {Row{0, false}, Row{1, true}, Row{size, true}, Row{size + 1, false}}) {
    auto store = std::make_shared<PSTAssetStore>(path.string(), L"", nullptr, row.limit, "");
    EXPECT_EQ(store->IsSizeLimitReached(), row.reached) << row.limit;
  }
  auto gone = std::make_shared<PSTAssetStore>((tmp.path() / "gone.pst").string(), L"", nullptr, 10, "");
  // The size is read from disk on each call, so a missing file with a non-zero limit throws
  // std::filesystem::filesystem_error.
  EXPECT_THROW(gone->IsSizeLimitReached(), std::filesystem::filesystem_error);
}

TEST(PSTAssetStore, DefaultFolderNamesAreExact) {
  ORV_REQUIRE_FIXTURES();
  auto store = MakeStore(orvtest::Fixture("mixed-folders.pst"));
  ASSERT_EQ(OpenWith(store), StoreOpenResult::Loaded);
  ASSERT_TRUE(store->GetRootFolder(0)->GetSubFolderByName(L"Tasks"));
  // Default folders match names exactly: this fixture's "Tasks" folder exists but is not taken as
  // the task default.
  EXPECT_FALSE(store->GetDefaultFolderMutable(AssetKindTask, false));  // "Task", not "Tasks"
  EXPECT_FALSE(store->GetDefaultFolderMutable(AssetKindNote, false));  // "Note", not "Notes"
  const std::pair<std::int32_t, const wchar_t*> found[] = {{AssetKindEmail, L"Inbox"},
                                                           {AssetKindContact, L"Contacts"},
                                                           {AssetKindCalendarEvent, L"Calendar"},
                                                           {AssetKindJournal, L"Journal"}};
  for (const auto& [kind, name] : found) {
    auto folder = store->GetDefaultFolderMutable(kind, false);
    ASSERT_TRUE(folder) << kind;
    EXPECT_EQ(folder->GetName(true), name);
  }
}

// Every file of the damaged folder opens with what can be read, or fails with
// 2 and the log line; nothing escapes Open and a store that opened can be
// walked to its end.
TEST(PSTAssetStore, DamagedFixturesOpenOrFailCleanly) {
  ORV_REQUIRE_FIXTURES();
  for (const auto& entry : std::filesystem::directory_iterator(orvtest::FixturesDir() / "damaged")) {
    SCOPED_TRACE(entry.path().string());
    auto log = std::make_shared<psttest::RecordingLogger>();
    auto store = MakeStore(entry.path());
    const StoreOpenResult result = OpenWith(store, nullptr, nullptr, log);
    // Cancelled or any other result fails here. Only Loaded or Failed may come out of a damaged
    // file.
    ASSERT_TRUE(result == StoreOpenResult::Loaded || result == StoreOpenResult::Failed)
        << static_cast<std::int32_t>(result);
    if (result == StoreOpenResult::Failed) {
      // A failure logs exactly one line, so a second line from the same open fails the test.
      ASSERT_EQ(log->lines.size(), 1u);
      EXPECT_THAT(log->lines[0], ::testing::EndsWith(kNotAPst));
      continue;
    }
    std::string dump;
    ASSERT_NO_THROW(dump = orvtest::DumpPSTStore(entry.path().string()));
    // A store that opened must also be walked to its end by the dump, which has to begin with
    // "open 0".
    EXPECT_TRUE(dump.starts_with("open 0")) << dump;
  }
}

}  // namespace
