/*
 * Checks VCFAssetStore, VCFAssetFolder and VCFContactAsset on real temporary directories. It
 * covers opening, the scan that keeps only directories holding .vcf files, the default contacts
 * folder and setting locations before opening. Contacts are written either into one file per
 * contact name or into one merged file named after the folder, and failed, empty or non-contact
 * items must leave existing files untouched. Iteration and the normalising of byte-order marks and
 * line ends on reading are checked too, as is the NumberedFolder subclass, whose overridden hooks
 * write one numbered file per contact.
 */
#include "stores/vcf/VCFAssetStore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/TextConversion.h"
#include "stores/StoresTestDoubles.h"
#include "stores/TextAssets.h"
#include "stores/vcf/VCFAssetFolder.h"
#include "stores/vcf/VCFContactAsset.h"
#include "support/TestSupport.h"

namespace OrvaneMIMEEngineCommon {
namespace {

namespace fs = std::filesystem;
using storestest::Names;
using storestest::ReadFile;
using storestest::Render;
using storestest::TextContact;
using storestest::WriteFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Two minimal version 3.0 cards that differ only in name, so the order in which they are appended
// into one file is visible.
const char kCardA[] = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann\r\nN:;Ann;;;\r\nEND:VCARD\r\n";
const char kCardB[] = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Bob\r\nN:;Bob;;;\r\nEND:VCARD\r\n";
// A card with a UID but an empty N and FN: the folder treats it as having nothing to show and
// skips it.
const char kEmptyCard[] = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:1\r\nN;CHARSET=UTF-8:;;;;\r\nFN;CHARSET=UTF-8:\r\nEND:VCARD\r\n";

// format is passed to the constructor and becomes the folders' vCard option, which contacts
// receive as their rendering option. merge chooses one file per folder instead of one per contact
// name.
std::shared_ptr<VCFAssetStore> OpenStore(const fs::path& dir, bool merge = false, std::int32_t format = 0) {
  auto store = std::make_shared<VCFAssetStore>(dir.string(), dir.string(), L"", format, merge, ":memory:");
  EXPECT_EQ(store->Open({.writable = true}), StoreOpenResult::Loaded);
  return store;
}

// Collects the children's names in the order the folder returns them.
std::vector<std::wstring> ChildNames(const std::shared_ptr<IAssetFolderMutable>& folder) {
  std::vector<std::wstring> names;
  for (const auto& child : folder->GetSubFoldersMutable()) names.push_back(child->GetName(true));
  return names;
}

TEST(VCFAssetStore, NewDirectoryOpensAsAnEmptyRoot) {
  orvtest::TempDir tmp;
  // Opening creates the missing directory along with its missing parent, and the root takes the
  // last path component as its name.
  auto store = OpenStore(tmp.path() / "a" / "Contacts");
  EXPECT_TRUE(fs::is_directory(tmp.path() / "a" / "Contacts"));
  EXPECT_EQ(store->GetName(), L"VCF Store");
  EXPECT_EQ(store->GetStoreType(), StoreTypeVCardAndNotes);
  auto root = store->GetRootFolderMutable();
  ASSERT_TRUE(root);
  EXPECT_EQ(root->GetName(true), L"Contacts");
  EXPECT_EQ(root->GetAssetCount(), 0);
  EXPECT_EQ(root->GetFolderType(), FolderTypeSubFolder);
  EXPECT_EQ(root->GetSubFolderCount(), 0u);
  // Of the type codes tried, only FolderTypeContacts is accepted.
  for (std::int32_t type : {1, 2, 4, 5, 6, 7}) EXPECT_EQ(store->AcceptsFolderType(type), type == FolderTypeContacts);
  // A name passed to the constructor replaces the default one, even on a store that was never
  // opened.
  EXPECT_EQ(VCFAssetStore("x", "x", L"Mine", 0, false, "").GetName(), L"Mine");
  // Reopening an open store changes nothing.
  EXPECT_EQ(store->Open({.writable = true}), StoreOpenResult::Loaded);
  // The second Open keeps the same root object instead of building a new one.
  EXPECT_EQ(store->GetRootFolderMutable(), root);
}

TEST(VCFAssetStore, ScanKeepsDirectoriesThatHoldContacts) {
  orvtest::TempDir tmp;
  const fs::path dir = tmp.path() / "s";
  WriteFile(dir / "A" / "x.vcf", kCardA);
  fs::create_directories(dir / "B");
  WriteFile(dir / "C" / "D" / "y.vcf", kCardB);
  WriteFile(dir / "z.txt", "plain");
  WriteFile(dir / "top.vcf", kCardA);
  // The scan keeps A for its card and C because its child D holds one. The empty B and the
  // non-vCard z.txt are dropped, and top.vcf makes the root a contacts folder.
  auto store = OpenStore(dir);
  auto root = store->GetRootFolderMutable();
  EXPECT_EQ(root->GetAssetCount(), 1);
  EXPECT_EQ(root->GetFolderType(), FolderTypeContacts);
  EXPECT_THAT(ChildNames(root), UnorderedElementsAre(L"A", L"C"));
  auto c = root->GetSubFolderMutableByName(L"C");
  EXPECT_THAT(ChildNames(c), ElementsAre(L"D"));
  // C holds no card of its own yet stays, as the path to D.
  EXPECT_EQ(c->GetAssetCount(), 0);
  EXPECT_EQ(c->GetSubFolderMutableByName(L"D")->GetAssetCount(), 1);
}

TEST(VCFAssetStore, CancelledScanLeavesTheStoreClosed) {
  orvtest::TempDir tmp;
  WriteFile(tmp.path() / "s" / "A" / "x.vcf", kCardA);
  auto store = std::make_shared<VCFAssetStore>((tmp.path() / "s").string(), (tmp.path() / "s").string(), L"", 0,
                                               false, "");
  auto presenter = std::make_shared<storestest::RecordingPresenter>();
  presenter->canceled = true;
  // Cancelling the scan leaves no root folder behind as well as a closed store.
  EXPECT_EQ(store->Open({.presenter = presenter, .cancelable = presenter, .writable = true}),
            StoreOpenResult::Cancelled);
  EXPECT_FALSE(store->IsOpen());
  EXPECT_FALSE(store->GetRootFolderMutable());
}

TEST(VCFAssetStore, DefaultFolderMadeOnceForContacts) {
  orvtest::TempDir tmp;
  const fs::path root = tmp.path() / "Contacts";
  const fs::path other = tmp.path() / "Other";
  auto store = std::make_shared<VCFAssetStore>(root.string(), other.string(), L"", 1, false, "");
  ASSERT_EQ(store->Open({.writable = true}), StoreOpenResult::Loaded);
  // Without create the default folder is neither returned nor made on disk; a calendar-event
  // request gets nothing even with create.
  EXPECT_FALSE(store->GetDefaultFolderMutable(AssetKindContact, false));
  EXPECT_FALSE(fs::exists(other));
  EXPECT_FALSE(store->GetDefaultFolderMutable(AssetKindCalendarEvent, true));
  auto folder = store->GetDefaultFolderMutable(AssetKindContact, true);
  ASSERT_TRUE(folder);
  // Creating the default folder makes its directory. The folder is registered as a root child
  // named "Other", although that directory lies beside the root rather than inside it.
  EXPECT_TRUE(fs::is_directory(other));
  EXPECT_EQ(folder->GetLocation(), other.string());
  EXPECT_EQ(store->GetDefaultFolderMutable(AssetKindContact, true), folder);
  // Once made, the folder is returned for other kinds too, and through GetDefaultFolder as well.
  EXPECT_EQ(store->GetDefaultFolderMutable(AssetKindEmail, false), folder);
  EXPECT_EQ(store->GetDefaultFolder(AssetKindNote), folder);
  EXPECT_THAT(ChildNames(store->GetRootFolderMutable()), ElementsAre(L"Other"));
  // The constructor's format 1 becomes the folder's vCard option.
  EXPECT_EQ(std::dynamic_pointer_cast<VCFAssetFolder>(folder)->GetVCardOption(), 1);
}

TEST(VCFAssetStore, SetLocationsOnlyWhileClosed) {
  orvtest::TempDir tmp;
  auto store = std::make_shared<VCFAssetStore>("unused", "unused", L"", 0, false, "");
  // On a closed store an empty list is refused with 2, while two locations are taken with 0. The
  // first becomes the root path and the second the default folder's location.
  EXPECT_EQ(store->SetLocations({}), 2);
  EXPECT_EQ(store->SetLocations({std::make_shared<StorageLocation>((tmp.path() / "r").string()),
                                 std::make_shared<StorageLocation>((tmp.path() / "d").string())}),
            0);
  ASSERT_EQ(store->Open({.writable = true}), StoreOpenResult::Loaded);
  EXPECT_EQ(store->GetPath(), (tmp.path() / "r").string());
  // Once the store is open, new locations are refused and the path stays as it was.
  EXPECT_EQ(store->SetLocations({std::make_shared<StorageLocation>("elsewhere")}), 2);
  EXPECT_EQ(store->GetPath(), (tmp.path() / "r").string());
  EXPECT_EQ(store->GetDefaultFolderMutable(AssetKindContact, true)->GetLocation(), (tmp.path() / "d").string());
}

TEST(VCFAssetFolder, ContactsOfOneNameShareAFileAndMergingUsesTheFolderName) {
  orvtest::TempDir tmp;
  auto store = OpenStore(tmp.path() / "s");
  auto work = store->GetRootFolderMutable()->CreateAssetFolder(L"Work", FolderTypeContacts, "");
  ASSERT_TRUE(work);
  // A newly made folder is FolderTypeSubFolder until a contact is written into it.
  EXPECT_EQ(work->GetFolderType(), FolderTypeSubFolder);
  auto ann = std::make_shared<TextContact>(L"Ann", kCardA);
  EXPECT_EQ(work->AddAsset(ann, nullptr, nullptr, nullptr, L"").status, AddAssetWritten);
  EXPECT_EQ(work->AddAsset(std::make_shared<TextContact>(L"Ann", kCardB), nullptr, nullptr, nullptr, L"").status,
            AddAssetWritten);
  // Format 0 reaches the contact as its rendering option.
  EXPECT_EQ(ann->lastOption, 0);
  // Without merging the file is named after the contact, so both cards named Ann are appended to
  // one Ann.vcf in the order they were added.
  EXPECT_EQ(ReadFile(tmp.path() / "s" / "Work" / "Ann.vcf"), std::string(kCardA) + kCardB);
  EXPECT_EQ(work->GetAssetCount(), 2);
  EXPECT_EQ(work->GetFolderType(), FolderTypeContacts);

  orvtest::TempDir tmp2;
  auto merged = OpenStore(tmp2.path() / "s", true, 1);
  auto folder = merged->GetRootFolderMutable()->CreateAssetFolder(L"Friends", FolderTypeContacts, "");
  auto first = std::make_shared<TextContact>(L"Ann", kCardA);
  folder->AddAsset(first, nullptr, nullptr, nullptr, L"");
  folder->AddAsset(std::make_shared<TextContact>(L"Bob", kCardB), nullptr, nullptr, nullptr, L"");
  // With merging and format 1, both cards go to Friends.vcf, named after the folder, and contacts
  // are rendered with option 1.
  EXPECT_EQ(first->lastOption, 1);
  EXPECT_THAT(Names(tmp2.path() / "s" / "Friends"), ElementsAre("Friends.vcf"));
  // A later run leaves that file as it was: its own gets the next free name.
  auto again = OpenStore(tmp2.path() / "s", true, 1);
  auto same = again->GetRootFolderMutable()->GetSubFolderMutableByName(L"Friends");
  ASSERT_TRUE(same);
  // The count is of .vcf files, so the merged file holding two cards counts as one asset.
  EXPECT_EQ(same->GetAssetCount(), 1);
  same->AddAsset(std::make_shared<TextContact>(L"Cy", kCardA), nullptr, nullptr, nullptr, L"");
  EXPECT_EQ(ReadFile(tmp2.path() / "s" / "Friends" / "Friends.vcf"), std::string(kCardA) + kCardB);
  EXPECT_EQ(ReadFile(tmp2.path() / "s" / "Friends" / "Friends (1).vcf"), std::string(kCardA));
}

TEST(VCFAssetFolder, FailedOrForeignItemsLeaveTheFileAsItWas) {
  struct Row {
    const char* name;
    std::shared_ptr<IAsset> asset;
    std::int32_t status;
  };
  // Each kind of rendering failure gives AddAssetError; an empty card, another asset kind or a
  // null pointer gives AddAssetSkipped.
  const std::vector<Row> rows = {
      {"rendering fails", std::make_shared<TextContact>(L"Ann", "BEGIN:VCARD\r\n", Render::Fail), AddAssetError},
      {"rendering fails half-way", std::make_shared<TextContact>(L"Ann", "BEGIN:VCARD\r\nFN:X\r\n", Render::PartialFail),
       AddAssetError},
      {"rendering throws", std::make_shared<TextContact>(L"Ann", "x", Render::Throw), AddAssetError},
      {"a card with nothing to show", std::make_shared<TextContact>(L"Ann", kEmptyCard), AddAssetSkipped},
      {"a note", std::make_shared<storestest::TextNote>(L"Ann", "note"), AddAssetSkipped},
      {"an event", std::make_shared<storestest::TextEvent>(L"Ann", "BEGIN:VEVENT\r\n"), AddAssetSkipped},
      {"no asset", nullptr, AddAssetSkipped},
  };
  for (bool merge : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (merge ? " merged" : ""));
      orvtest::TempDir tmp;
      // The root directory is named Ann, so the merged file and the per-name file are both
      // Ann.vcf, and one set of expectations covers both modes.
      auto store = OpenStore(tmp.path() / "Ann", merge);
      auto root = store->GetRootFolderMutable();
      ASSERT_EQ(root->AddAsset(std::make_shared<TextContact>(L"Ann", kCardA), nullptr, nullptr, nullptr, L"").status,
                AddAssetWritten);
      EXPECT_EQ(root->AddAsset(row.asset, nullptr, nullptr, nullptr, L"").status, row.status);
      // Ann.vcf stays byte for byte as the first card left it, even when the second rendering
      // stopped half-way.
      EXPECT_EQ(ReadFile(tmp.path() / "Ann" / "Ann.vcf"), kCardA);
      EXPECT_EQ(root->GetAssetCount(), 1);
      EXPECT_THAT(Names(tmp.path() / "Ann"), ElementsAre("Ann.vcf"));
    }
  }
}

// Hidden contact folders of a mailbox hold items with no name, address or
// number; an address book would list each as a nameless entry.
TEST(VCFAssetFolder, ContactWithNothingToShowIsSkippedAndLogged) {
  orvtest::TempDir tmp;
  auto store = OpenStore(tmp.path() / "s", true);
  auto root = store->GetRootFolderMutable();
  auto logger = std::make_shared<storestest::RecordingLogger>();
  // The driver logs the reason under the item's lines.
  const AddAssetResult skipped =
      root->AddAsset(std::make_shared<TextContact>(L"Ann", kEmptyCard), nullptr, logger, nullptr, L"");
  EXPECT_EQ(skipped.status, AddAssetSkipped);
  // The reason comes back in the result, for the caller to log.
  EXPECT_EQ(skipped.reason, L"the contact has nothing to show (no name, company, e-mail address, telephone number, "
                            L"postal address, web page or note).");
  // The skip happens before any file is made, so the directory stays empty.
  EXPECT_THAT(Names(tmp.path() / "s"), IsEmpty());
  EXPECT_EQ(root->AddAsset(std::make_shared<TextContact>(L"Ann", kCardA), nullptr, logger, nullptr, L"").status,
            AddAssetWritten);
  // The logger given to AddAsset receives no lines from either call.
  EXPECT_TRUE(logger->lines.empty());
  EXPECT_EQ(root->GetAssetCount(), 1);
}

TEST(VCFAssetFolder, CountsVCardFilesAndIteratesThem) {
  orvtest::TempDir tmp;
  const fs::path dir = tmp.path() / "s";
  WriteFile(dir / "a.vcf", kCardA);
  WriteFile(dir / "B.VCF", "BEGIN:VCARD\nFN:Bob\nEND:VCARD");
  WriteFile(dir / ".hidden.vcf", kCardA);
  WriteFile(dir / "notes.txt", "x");
  auto store = OpenStore(dir);
  auto root = store->GetRootFolderMutable();
  // Both a.vcf and B.VCF count, whatever the case of the extension; the dot-file and notes.txt do
  // not.
  EXPECT_EQ(root->GetAssetCount(), 2);
  EXPECT_EQ(root->GetFolderType(), FolderTypeContacts);
  // Only iterator kind 0 is served; kind 1 yields null.
  EXPECT_EQ(root->CreateIterator(1, nullptr, nullptr, nullptr), nullptr);
  auto it = root->CreateIterator(0, nullptr, nullptr, nullptr);
  ASSERT_EQ(it->Start(), 0);
  // Start may be called again and still returns 0.
  EXPECT_EQ(it->Start(), 0);
  std::int64_t count = -1;
  // GetCount returns 0 and writes the number of cards into its out-parameter.
  EXPECT_EQ(it->GetCount(count), 0);
  EXPECT_EQ(count, 2);
  std::vector<std::string> texts;
  std::vector<std::wstring> names;
  for (; it->HasMore(); it->Increment()) {
    auto item = it->Current();
    ASSERT_EQ(item->GetStatus(), QueryResultItemPresent);
    EXPECT_EQ(item->GetWeight(), 1);
    auto contact = std::dynamic_pointer_cast<IContactAsset>(item->GetAsset());
    ASSERT_TRUE(contact);
    std::ostringstream out;
    EXPECT_TRUE(contact->WriteVCard(out, 0));
    texts.push_back(out.str());
    names.push_back(contact->GetItemName());
  }
  // Item names keep the file extension.
  EXPECT_THAT(names, UnorderedElementsAre(L"a.vcf", L"B.VCF"));
  // Bob's file, with bare LF line ends and no final line end, is read back with CRLF after every
  // line.
  EXPECT_THAT(texts, UnorderedElementsAre(kCardA, "BEGIN:VCARD\r\nFN:Bob\r\nEND:VCARD\r\n"));
  // Past the end, Current reports QueryResultNoItem and carries no asset.
  EXPECT_EQ(it->Current()->GetStatus(), QueryResultNoItem);
  EXPECT_FALSE(it->Current()->GetAsset());

  // A contact read back keeps its file name: written again unmerged it goes to "a.vcf.vcf".
  auto copy = std::make_shared<VCFContactAsset>((dir / "a.vcf").string());
  EXPECT_EQ(root->AddAsset(copy, nullptr, nullptr, nullptr, L"").status, AddAssetWritten);
  EXPECT_EQ(ReadFile(dir / "a.vcf.vcf"), kCardA);
}

TEST(VCFAssetFolder, IteratorOverMissingEmptyAndDanglingEntries) {
  orvtest::TempDir tmp;
  auto store = OpenStore(tmp.path() / "s");
  // An empty store's iterator starts, has no items and reports a count of 0.
  auto empty = store->GetRootFolderMutable()->CreateIterator(0, nullptr, nullptr, nullptr);
  EXPECT_EQ(empty->Start(), 0);
  EXPECT_FALSE(empty->HasMore());
  std::int64_t count = -1;
  empty->GetCount(count);
  EXPECT_EQ(count, 0);

  // A directory that cannot be listed: no items, no exception.
  auto gone = std::make_shared<VCFAssetFolder>((tmp.path() / "nowhere").string(), store,
                                               std::weak_ptr<IAssetFolderMutable>(), 0, false, false);
  // RefreshAssetCount returns the new count, here 0.
  EXPECT_EQ(gone->RefreshAssetCount(), 0);
  EXPECT_EQ(gone->GetAssetCount(), 0);
  auto none = gone->CreateIterator(0, nullptr, nullptr, nullptr);
  EXPECT_EQ(none->Start(), 0);
  EXPECT_FALSE(none->HasMore());

  // A dangling link named like a vCard is counted, and ends the walk.
  fs::create_directories(tmp.path() / "d");
  fs::create_symlink(tmp.path() / "missing", tmp.path() / "d" / "x.vcf");
  auto dangling = std::make_shared<VCFAssetFolder>((tmp.path() / "d").string(), store,
                                                   std::weak_ptr<IAssetFolderMutable>(), 0, false, false);
  dangling->RefreshAssetCount();
  EXPECT_EQ(dangling->GetAssetCount(), 1);
  auto walk = dangling->CreateIterator(0, nullptr, nullptr, nullptr);
  walk->Start();
  // The folder counts one entry, yet the iterator has no item right after Start.
  EXPECT_FALSE(walk->HasMore());
}

// A folder naming files by its count, each contact a new file, as the archive's contacts folder does.
class NumberedFolder : public VCFAssetFolder {
 public:
  using VCFAssetFolder::VCFAssetFolder;
  // Maps each contact to "C" followed by the current count, so with one file already counted the
  // first new contact maps to C1.
  std::wstring MapFileName(std::shared_ptr<IAsset>) override { return L"C" + Int64ToWString(GetAssetCount()); }
  // Accepts every file regardless of extension, which is why the lone C1 is counted.
  bool ShouldHandleThisFile(const std::string&) override { return true; }

 protected:
  // Makes each contact go to a file of its own.
  bool WritesFilePerItem() override { return true; }
};

TEST(VCFAssetFolder, HookForAFilePerItem) {
  orvtest::TempDir tmp;
  auto store = OpenStore(tmp.path() / "s");
  WriteFile(tmp.path() / "s" / "C1", "taken");
  auto folder = std::make_shared<NumberedFolder>((tmp.path() / "s").string(), store,
                                                 std::weak_ptr<IAssetFolderMutable>(), 2, false, true);
  folder->RefreshAssetCount();
  EXPECT_EQ(folder->GetAssetCount(), 1);  // every file counts, whatever its name
  auto first = std::make_shared<TextContact>(L"Ann", kCardA);
  // Count 1 maps the first contact to C1, which is taken, so it goes to C2. The count becomes 2,
  // so the second contact maps to C2, which is taken, and goes to C3.
  EXPECT_EQ(folder->AddAsset(first, nullptr, nullptr, nullptr, L"").status, AddAssetWritten);
  EXPECT_EQ(first->lastOption, 2);
  // The name the count gives is taken: the next one is used, the file kept.
  EXPECT_EQ(folder->AddAsset(std::make_shared<TextContact>(L"Ann", kCardB), nullptr, nullptr, nullptr, L"").status,
            AddAssetWritten);
  EXPECT_EQ(ReadFile(tmp.path() / "s" / "C1"), "taken");
  EXPECT_THAT(Names(tmp.path() / "s"), ElementsAre("C1", "C2", "C3"));
  EXPECT_EQ(ReadFile(tmp.path() / "s" / "C3"), kCardB);
}

TEST(VCFContactAsset, ByteOrderMarksAndLineEnds) {
  struct Row {
    const char* name;
    std::string file;
    std::string text;
    std::int64_t size;
  };
  // Two byte strings led by their marks, whose expected reading is decoded; the lengths are given
  // because the strings hold zero bytes.
  const std::string utf16le("\xFF\xFE" "B\0E\0G\0I\0N\0:\0V\0C\0A\0R\0D\0\n\0F\0N\0:\0\xE9\0\n\0", 36);
  const std::string utf16be("\xFE\xFF" "\0B\0E\0G\0I\0N\0:\0V\0C\0A\0R\0D\0\n\0F\0N\0:\0\xE9\0\n", 36);
  const std::string decoded = "BEGIN:VCARD\nFN:\xC3\xA9\n";
  // The LF row's 21-byte file reads back as 24 bytes (11 for BEGIN:VCARD, 9 for END:VCARD and 2
  // for each CRLF), and GetSize gives 24. The UTF-8 row gives 5, the length of "FN:A\n" once the
  // mark is dropped. For an odd UTF-16 length the lone last byte is dropped, and that row's -1
  // leaves the size unchecked. Binary bytes pass through unchanged, with only a final CRLF added.
  const std::vector<Row> rows = {
      {"LF, last line unended", "BEGIN:VCARD\nEND:VCARD", "BEGIN:VCARD\r\nEND:VCARD\r\n", 24},
      {"CR only", "BEGIN:VCARD\rEND:VCARD\r", "BEGIN:VCARD\r\nEND:VCARD\r\n", 24},
      {"CR LF", "BEGIN:VCARD\r\nEND:VCARD\r\n", "BEGIN:VCARD\r\nEND:VCARD\r\n", 24},
      {"UTF-8 mark", "\xEF\xBB\xBF" "FN:A\n", "FN:A\r\n", 5},
      {"UTF-16LE mark", utf16le, "BEGIN:VCARD\r\nFN:\xC3\xA9\r\n", static_cast<std::int64_t>(decoded.size())},
      {"UTF-16BE mark", utf16be, "BEGIN:VCARD\r\nFN:\xC3\xA9\r\n", static_cast<std::int64_t>(decoded.size())},
      {"UTF-16LE odd byte count", std::string("\xFF\xFE" "A\0B", 5), "A\r\n", -1},
      {"empty", "", "", 0},
      {"mark only", "\xEF\xBB\xBF", "", 0},
      {"binary", std::string("\0\x01\x02\r\n\xFF", 6), std::string("\0\x01\x02\r\n\xFF\r\n", 8), 8},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    orvtest::TempDir tmp;
    WriteFile(tmp.path() / "Contact 1.vcf", row.file);
    VCFContactAsset asset((tmp.path() / "Contact 1.vcf").string());
    std::ostringstream out;
    EXPECT_TRUE(asset.WriteVCard(out, 0));
    // Option 2 yields the same text as option 0 for a file-backed card.
    EXPECT_TRUE(asset.WriteVCard(out, 2));
    EXPECT_EQ(out.str(), row.text + row.text);
    if (row.size >= 0) {
      EXPECT_EQ(asset.GetSize(), row.size);
    }
    // The item name is the whole file name, while the display text and the item id are empty.
    EXPECT_EQ(asset.GetItemName(), L"Contact 1.vcf");
    EXPECT_EQ(asset.GetDisplayText(), L"");
    EXPECT_EQ(asset.GetItemId(), "");
    EXPECT_EQ(asset.GetAssetType(), AssetKindContact);
    // ConvertToXML returns 0 for a file-backed card.
    EXPECT_EQ(asset.ConvertToXML(out), 0);
  }
}

TEST(VCFContactAsset, UnreadableFileIsAFailedItem) {
  orvtest::TempDir tmp;
  VCFContactAsset missing((tmp.path() / "missing.vcf").string());
  std::ostringstream out;
  // A missing file and a directory named like a vCard both fail to render and write nothing; the
  // missing file's size is 0.
  EXPECT_FALSE(missing.WriteVCard(out, 0));
  EXPECT_EQ(missing.GetSize(), 0);
  fs::create_directories(tmp.path() / "dir.vcf");
  EXPECT_FALSE(VCFContactAsset((tmp.path() / "dir.vcf").string()).WriteVCard(out, 0));
  EXPECT_TRUE(out.str().empty());
  // A read-only file is read all the same.
  WriteFile(tmp.path() / "ro.vcf", kCardA);
  // Only owner read permission is left, and the card is still read.
  fs::permissions(tmp.path() / "ro.vcf", fs::perms::owner_read);
  VCFContactAsset readOnly((tmp.path() / "ro.vcf").string());
  EXPECT_TRUE(readOnly.WriteVCard(out, 0));
  EXPECT_EQ(out.str(), kCardA);
}

}  // namespace
}  // namespace OrvaneMIMEEngineCommon
