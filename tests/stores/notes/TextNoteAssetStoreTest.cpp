/*
 * Exercises TextNoteAssetStore and its folders against real temporary directories. It covers
 * opening and scanning, the default notes folder, and writing notes either one file each with
 * count-based names or appended into one merged file per folder. It also checks that non-note
 * assets are skipped and that existing .txt files are read back through the iterator. Each test
 * opens a store with OpenStore, reaches folders through the root or GetDefaultFolderMutable, and
 * adds notes through Add. The files are then checked byte for byte with ReadFile and Names, with
 * merged content assembled from kMark, kHeader and kTrailer.
 */
#include "stores/notes/TextNoteAssetStore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/TextConversion.h"
#include "stores/StoresTestDoubles.h"
#include "stores/TextAssets.h"
#include "stores/notes/TextNoteAsset.h"
#include "stores/notes/TextNoteAssetFolder.h"
#include "support/TestSupport.h"

namespace OrvaneMIMEEngineCommon {
namespace {

namespace fs = std::filesystem;
using storestest::Names;
using storestest::ReadFile;
using storestest::Render;
using storestest::TextNote;
using storestest::WriteFile;
using ::testing::ElementsAre;

// The UTF-8 byte-order mark: every note file written here starts with it, and a merged file holds
// only this mark right after BeginWrite.
const std::string kMark = "\xEF\xBB\xBF";
// Header written before each note in a merged file: a "Note:" line followed by a line of 46 '='
// characters, each ended by CRLF.
const std::string kHeader = "Note:\r\n" + std::string(46, '=') + "\r\n";
// Trailer of four CRLFs written after each note's text in a merged file, whether or not that text
// ends with its own line break.
const std::string kTrailer = "\r\n\r\n\r\n\r\n";

// Root and default location are both dir and the display name is empty, so the store reports its
// own name "Notes Store". EXPECT_EQ rather than ASSERT lets the helper still return the store when
// Open does not give Loaded; the failure is recorded and the caller goes on.
std::shared_ptr<TextNoteAssetStore> OpenStore(const fs::path& dir, bool merge = false) {
  auto store = std::make_shared<TextNoteAssetStore>(dir.string(), dir.string(), L"", merge, ":memory:");
  EXPECT_EQ(store->Open({.writable = true}), StoreOpenResult::Loaded);
  return store;
}

// Adds with every optional collaborator null and an empty final string; the tests look only at the
// returned status.
AddAssetResult Add(const std::shared_ptr<IAssetFolderMutable>& folder, std::shared_ptr<IAsset> asset) {
  return folder->AddAsset(std::move(asset), nullptr, nullptr, nullptr, L"");
}

TEST(TextNoteAssetStore, OpenScanAndDefaultFolder) {
  orvtest::TempDir tmp;
  const fs::path dir = tmp.path() / "Notes";
  // Opening a path that does not exist still gives Loaded, with an empty root of type
  // FolderTypeSubFolder.
  auto fresh = OpenStore(dir);
  EXPECT_EQ(fresh->GetName(), L"Notes Store");
  EXPECT_EQ(fresh->GetStoreType(), StoreTypeVCardAndNotes);
  auto root = fresh->GetRootFolderMutable();
  EXPECT_EQ(root->GetFolderType(), FolderTypeSubFolder);
  EXPECT_EQ(root->GetAssetCount(), 0);
  EXPECT_EQ(root->GetSubFolderCount(), 0u);
  // Of the type codes tried, only FolderTypeNotes is accepted.
  for (std::int32_t type : {1, 2, 4, 5, 6, 7}) EXPECT_EQ(fresh->AcceptsFolderType(type), type == FolderTypeNotes);
  // A contact request gets no default folder even with create set; once the notes folder exists, a
  // request for another kind with create false returns that same folder.
  EXPECT_FALSE(fresh->GetDefaultFolderMutable(AssetKindContact, true));
  auto notes = fresh->GetDefaultFolderMutable(AssetKindNote, true);
  ASSERT_TRUE(notes);
  // The default notes folder sits at the store's own directory, yet it is counted as one subfolder
  // of the root.
  EXPECT_EQ(notes->GetLocation(), dir.string());
  EXPECT_EQ(fresh->GetDefaultFolderMutable(AssetKindNote, true), notes);
  EXPECT_EQ(fresh->GetDefaultFolderMutable(AssetKindEmail, false), notes);
  EXPECT_EQ(root->GetSubFolderCount(), 1u);
  // The store is already open, so new locations are refused with 2.
  EXPECT_EQ(fresh->SetLocations({std::make_shared<StorageLocation>("x")}), 2);

  WriteFile(dir / "Sub" / "a.txt", "a");
  WriteFile(dir / "Sub" / "b.TXT", "b");
  fs::create_directories(dir / "Empty");
  WriteFile(dir / "top.txt", "t");
  // The reopened store scans the tree: top.txt counts in the root, b.TXT counts despite its
  // upper-case extension, and the empty directory is not kept as a subfolder.
  auto scanned = OpenStore(dir);
  EXPECT_EQ(scanned->GetRootFolderMutable()->GetAssetCount(), 1);
  auto subs = scanned->GetRootFolderMutable()->GetSubFoldersMutable();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0]->GetName(true), L"Sub");
  EXPECT_EQ(subs[0]->GetAssetCount(), 2);
  EXPECT_EQ(subs[0]->GetFolderType(), FolderTypeNotes);

  // A presenter reporting cancellation makes Open return Cancelled and leave the store closed,
  // while the name given to the constructor is still reported.
  auto presenter = std::make_shared<storestest::RecordingPresenter>();
  presenter->canceled = true;
  auto cancelled = std::make_shared<TextNoteAssetStore>(dir.string(), dir.string(), L"Mine", false, "");
  EXPECT_EQ(cancelled->Open({.presenter = presenter, .cancelable = presenter, .writable = true}),
            StoreOpenResult::Cancelled);
  EXPECT_FALSE(cancelled->IsOpen());
  EXPECT_EQ(cancelled->GetName(), L"Mine");
}

TEST(TextNoteAssetFolder, UnmergedNotesGetFilesOfTheirOwn) {
  orvtest::TempDir tmp;
  const fs::path dir = tmp.path() / "Notes";
  WriteFile(dir / "Old" / "x.txt", "1");
  WriteFile(dir / "Old" / "y.txt", "2");
  WriteFile(dir / "Old" / "Memo_3.txt", "taken");
  auto store = OpenStore(dir);
  auto folder = store->GetRootFolderMutable()->CreateAssetFolder(L"Old", FolderTypeNotes, "");
  ASSERT_TRUE(folder);
  // All three existing .txt files are counted, Memo_3.txt included.
  EXPECT_EQ(folder->GetAssetCount(), 3);
  // The count gives 4; but when the name is taken the numbered variant is used.
  WriteFile(dir / "Old" / "Memo_4.txt", "taken too");
  EXPECT_EQ(Add(folder, std::make_shared<TextNote>(L"Memo", "first")).status, AddAssetWritten);
  // An unmerged note holds the mark and its text only, with no header or trailer.
  EXPECT_EQ(ReadFile(dir / "Old" / "Memo_4 (1).txt"), kMark + "first");
  EXPECT_EQ(ReadFile(dir / "Old" / "Memo_4.txt"), "taken too");

  auto fresh = store->GetRootFolderMutable()->CreateAssetFolder(L"New", FolderTypeNotes, "");
  // Names come from the folder's count plus one, so the empty folder gives Same_1, Same_2 and
  // Other_3, and two notes with one title never share a file.
  for (const char* name : {"Same", "Same", "Other"}) Add(fresh, std::make_shared<TextNote>(ToWString(name), name));
  EXPECT_THAT(Names(dir / "New"), ElementsAre("Other_3.txt", "Same_1.txt", "Same_2.txt"));
  EXPECT_EQ(ReadFile(dir / "New" / "Same_2.txt"), kMark + "Same");
  EXPECT_EQ(fresh->GetFolderType(), FolderTypeNotes);
  // A failed note keeps its own number: the next note does not take it.
  EXPECT_EQ(Add(fresh, std::make_shared<TextNote>(L"Bad", "x", Render::Throw)).status, AddAssetError);
  EXPECT_EQ(Add(fresh, std::make_shared<TextNote>(L"Next", "next")).status, AddAssetWritten);
  // Three written notes and one failed note make the next number 5.
  EXPECT_EQ(ReadFile(dir / "New" / "Next_5.txt"), kMark + "next");
}

TEST(TextNoteAssetFolder, MergedNotesLayout) {
  orvtest::TempDir tmp;
  const fs::path dir = tmp.path() / "Notes";
  {
    // With merging on, the default folder writes into one file named after its directory, here
    // Notes.txt.
    auto store = OpenStore(dir, true);
    auto folder = store->GetDefaultFolderMutable(AssetKindNote, true);
    ASSERT_TRUE(folder->BeginWrite(nullptr, nullptr, nullptr));
    EXPECT_EQ(ReadFile(dir / "Notes.txt"), kMark);
    EXPECT_EQ(Add(folder, std::make_shared<TextNote>(L"a", "one")).status, AddAssetWritten);
    // A failed note leaves nothing: no header, no trailer, no part of its text.
    EXPECT_EQ(Add(folder, std::make_shared<TextNote>(L"b", "half", Render::PartialFail)).status, AddAssetError);
    // A render that throws is caught and reported as AddAssetError, and the following note is
    // still written.
    EXPECT_EQ(Add(folder, std::make_shared<TextNote>(L"b", "x", Render::Throw)).status, AddAssetError);
    EXPECT_EQ(Add(folder, std::make_shared<TextNote>(L"c", "two\r\nlines")).status, AddAssetWritten);
    // EndWrite ends the run, and the end of the block drops the store before a second one opens
    // the same directory.
    folder->EndWrite(nullptr, nullptr, nullptr);
  }
  // Another run's file is left as it was: this one's gets the next free name.
  auto again = OpenStore(dir, true);
  auto folder = again->GetDefaultFolderMutable(AssetKindNote, true);
  folder->BeginWrite(nullptr, nullptr, nullptr);
  Add(folder, std::make_shared<TextNote>(L"d", "three"));
  EXPECT_THAT(Names(dir), ElementsAre("Notes (1).txt", "Notes.txt"));
  // The first run's file holds only the two notes that succeeded, each between kHeader and
  // kTrailer.
  EXPECT_EQ(ReadFile(dir / "Notes.txt"), kMark + kHeader + "one" + kTrailer + kHeader + "two\r\nlines" + kTrailer);
  EXPECT_EQ(ReadFile(dir / "Notes (1).txt"), kMark + kHeader + "three" + kTrailer);
  // Without a BeginWrite the first note makes the file, mark included.
  auto sub = again->GetRootFolderMutable()->CreateAssetFolder(L"Sub", FolderTypeNotes, "");
  Add(sub, std::make_shared<TextNote>(L"e", "four"));
  // The merged file takes the subfolder's name and lives inside the subfolder's directory.
  EXPECT_EQ(ReadFile(dir / "Sub" / "Sub.txt"), kMark + kHeader + "four" + kTrailer);
}

TEST(TextNoteAssetFolder, OtherKindsAreSkipped) {
  orvtest::TempDir tmp;
  auto store = OpenStore(tmp.path() / "Notes");
  auto root = store->GetRootFolderMutable();
  // A contact, an event and a null pointer are each skipped: no file is made, nothing is counted,
  // and the root keeps FolderTypeSubFolder.
  for (std::shared_ptr<IAsset> asset :
       {std::shared_ptr<IAsset>(std::make_shared<storestest::TextContact>(L"c", "x")),
        std::shared_ptr<IAsset>(std::make_shared<storestest::TextEvent>(L"e", "x")), std::shared_ptr<IAsset>()}) {
    EXPECT_EQ(Add(root, asset).status, AddAssetSkipped);
  }
  EXPECT_TRUE(Names(tmp.path() / "Notes").empty());
  EXPECT_EQ(root->GetAssetCount(), 0);
  EXPECT_EQ(root->GetFolderType(), FolderTypeSubFolder);
}

TEST(TextNoteAssetFolder, IteratorReadsNotesBack) {
  orvtest::TempDir tmp;
  const fs::path dir = tmp.path() / "Notes";
  WriteFile(dir / "Shopping.txt", kMark + "milk\r\n");
  WriteFile(dir / "plain.TXT", "no mark");
  WriteFile(dir / ".hidden.txt", "x");
  WriteFile(dir / "card.vcf", "x");
  auto store = OpenStore(dir);
  auto root = store->GetRootFolderMutable();
  // Only the two .txt files count, whatever the case of the extension; the dot-file and the .vcf
  // are left out, and holding notes gives the root the type FolderTypeNotes.
  EXPECT_EQ(root->GetAssetCount(), 2);
  EXPECT_EQ(root->GetFolderType(), FolderTypeNotes);
  // Only iterator kind 0 is served; kind 1 yields null.
  EXPECT_EQ(root->CreateIterator(1, nullptr, nullptr, nullptr), nullptr);
  auto it = root->CreateIterator(0, nullptr, nullptr, nullptr);
  it->Start();
  std::map<std::wstring, std::string> texts;
  for (; it->HasMore(); it->Increment()) {
    auto note = std::dynamic_pointer_cast<INoteAsset>(it->Current()->GetAsset());
    ASSERT_TRUE(note);
    EXPECT_EQ(note->GetAssetType(), AssetKindNote);
    std::ostringstream out;
    EXPECT_TRUE(note->WriteText(out));
    // The item name is the file name without its extension. WriteText drops a leading mark and
    // gives a file without one as it is.
    texts[note->GetItemName()] = out.str();
  }
  EXPECT_EQ(texts, (std::map<std::wstring, std::string>{{L"Shopping", "milk\r\n"}, {L"plain", "no mark"}}));
  // A note whose file does not exist reports failure from WriteText.
  TextNoteAsset missing((dir / "missing.txt").string());
  std::ostringstream out;
  EXPECT_FALSE(missing.WriteText(out));
}

}  // namespace
}  // namespace OrvaneMIMEEngineCommon
