// Folders whose tables or own nodes cannot be read in full: every row that
// still reads keeps its item, a row that cannot be read is stood for by the
// message whose parent link names the folder, and a folder cut off from its
// properties still leads to its items and sub-folders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "assets/IAsset.h"
#include "assets/IAssetIterator.h"
#include "assets/pst/PSTAssetFolder.h"
#include "assets/pst/PSTAssetSource.h"
#include "assets/pst/PSTAssetStore.h"
#include "core/TextConversion.h"
#include "pstdb/ltp/message.h"
#include "pstdb/ltp/pst.h"
#include "pstdb/ndb/hex.h"
#include "support/DamagedItemsStore.h"
#include "support/MiscountedFoldersStore.h"
#include "support/PSTTestStore.h"
#include "support/TestSupport.h"

namespace {

using namespace OrvaneMIMEEngineCommon;
namespace fs = std::filesystem;

// Node ids of the messages the folder's iterator delivers, in order; damaged ones count in `failed`.
std::vector<std::uint32_t> Delivered(const std::shared_ptr<IAssetFolder>& folder, int& failed) {
  std::vector<std::uint32_t> out;
  failed = 0;
  auto it = folder->CreateIterator(0, nullptr, nullptr, nullptr);
  if (!it) return out;
  for (it->Start(); it->HasMore(); it->Increment()) {
    auto result = it->Current();
    auto source = std::dynamic_pointer_cast<PSTAssetSource>(result ? result->GetAsset() : nullptr);
    if (source)
      out.push_back(source->GetMessage()->get_id());
    else
      ++failed;
  }
  return out;
}

// Items the iterators of the whole tree deliver.
std::size_t CountItems(const std::shared_ptr<IAssetFolder>& folder, int depth = 0) {
  std::size_t n = 0;
  if (auto it = folder->CreateIterator(0, nullptr, nullptr, nullptr))
    for (it->Start(); it->HasMore(); it->Increment())
      if (auto result = it->Current(); result && result->GetAsset()) ++n;
  if (depth < 64)
    for (const auto& child : folder->GetSubFolders()) n += CountItems(child, depth + 1);
  return n;
}

struct ManyMessages {
  fs::path path;
  std::uint32_t folder = 0;
  std::vector<std::uint32_t> messages;  // in row order
};

// A mail folder of `count` messages, written by our own writer: its contents
// table's rows span several blocks.
ManyMessages WriteManyMessages(const fs::path& dir, int count) {
  ManyMessages out;
  out.path = dir / "many.pst";
  auto store = orvtest::OpenPSTStore(out.path, true);
  auto inbox = orvtest::damaged_detail::Folder(*store, AssetKindEmail);
  out.folder = inbox->GetPSTFolder()->get_id();
  for (int i = 0; i < count; ++i) {
    auto m = inbox->CreatePSTMessage(inbox->GetPSTFolder(), L"IPM.Note");
    m->get_property_bag().write_wstring_prop(pstdb::tag_subject, L"message " + std::to_wstring(i));
    MessageSave(m);
    out.messages.push_back(m->get_id());
  }
  inbox->EndWrite(nullptr, nullptr, nullptr);
  store->CommitWrites(nullptr);
  store->Close(nullptr, nullptr);
  return out;
}

// The data blocks of the folder's contents-table row matrix, in row order.
std::vector<pstdb::block_id> RowBlocks(const fs::path& path, std::uint32_t folder) {
  pstdb::pst file(path.wstring(), true);
  const auto& db = file.get_db();
  std::vector<pstdb::block_id> rows;
  for (pstdb::block_id bid : orvtest::damaged_detail::ValueSubnodeBlocks(db->lookup_node((folder & ~0x1Fu) | 0x0E)))
    if (auto tree = std::dynamic_pointer_cast<pstdb::extended_block>(db->read_data_block_by_id(db, bid)))
      rows = tree->get_child_ids();
  return rows;
}

void ZeroBlocks(const fs::path& path, const std::vector<pstdb::block_id>& blocks) {
  pstdb::pst file(path.wstring(), true);
  for (pstdb::block_id bid : blocks) orvtest::damaged_detail::ZeroBlock(path, *file.get_db(), bid);
}

std::shared_ptr<IAssetFolder> InboxOf(const std::shared_ptr<PSTAssetStore>& store) {
  return store->GetDefaultFolderMutable(AssetKindEmail, false);
}

// Rows in unreadable blocks, in the middle or at the end of the table: each
// message still comes out once, those of the lost rows in their rows' places.
TEST(PSTDamagedTables, UnreadableRowBlocksAreStoodForByTheMessagesTheyListed) {
  orvtest::TempDir tmp;
  const auto written = WriteManyMessages(tmp.path(), 300);
  const auto blocks = RowBlocks(written.path, written.folder);
  ASSERT_GE(blocks.size(), 4u) << "the rows should span several blocks";
  const struct {
    const char* name;
    std::vector<pstdb::block_id> zeroed;
  } rows[] = {
      {"a block in the middle", {blocks[1]}},
      {"the last block", {blocks.back()}},
      {"two blocks", {blocks[0], blocks[2]}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path copy = tmp.path() / "copy.pst";
    fs::copy_file(written.path, copy, fs::copy_options::overwrite_existing);
    ZeroBlocks(copy, row.zeroed);
    auto store = orvtest::OpenPSTStore(copy, false);
    int failed = 0;
    const auto delivered = Delivered(InboxOf(store), failed);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(delivered.size(), written.messages.size());
    EXPECT_EQ(InboxOf(store)->GetAssetCount(), static_cast<std::int64_t>(delivered.size()));
    EXPECT_THAT(std::set<std::uint32_t>(delivered.begin(), delivered.end()),
                ::testing::ContainerEq(std::set<std::uint32_t>(written.messages.begin(), written.messages.end())));
  }
}

struct FolderCount {
  const wchar_t* name;
  std::int64_t items, stored;
};
const FolderCount kMiscounted[] = {{L"Left mid-write", 1, 0}, {L"Moved from", 0, 0}, {L"Moved to", 1, 1},
                                   {L"Counted empty", 0, 2},  {L"Sound", 2, 2}};

// Each folder counts what its iterator delivers (the run's progress total too).
void ExpectCountsOfDeliveries(const std::shared_ptr<PSTAssetStore>& store) {
  auto top = orvtest::TopFolder(store);
  for (const auto& row : kMiscounted) {
    SCOPED_TRACE(WStringToUTF8(row.name));
    auto folder = top->GetSubFolderByName(row.name);
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->GetAssetCount(), row.items);
    int failed = 0;
    EXPECT_EQ(static_cast<std::int64_t>(Delivered(folder, failed).size()), row.items);
    EXPECT_EQ(failed, 0);
    std::int64_t count = -2;
    folder->CreateIterator(0, nullptr, nullptr, nullptr)->GetCount(count);
    EXPECT_EQ(count, row.items);
  }
}

// Whatever count a folder stores and whichever table lists a message, the
// folder counts the items its iterator delivers: a folder that counted 0 for a
// message its table does not show yet was hidden as empty and never converted.
// A file opened for writing keeps the stored counts, which its writes raise.
TEST(PSTDamagedTables, EachFolderCountsTheItemsItsIteratorDelivers) {
  orvtest::TempDir tmp;
  const auto written = orvtest::WriteMiscountedFoldersStore(tmp.path());
  auto store = orvtest::OpenPSTStore(written.path, false);
  ExpectCountsOfDeliveries(store);
  int failed = 0;
  auto top = orvtest::TopFolder(store);
  EXPECT_THAT(Delivered(top->GetSubFolderByName(L"Left mid-write"), failed), ::testing::ElementsAre(written.task));
  EXPECT_THAT(Delivered(top->GetSubFolderByName(L"Moved to"), failed), ::testing::ElementsAre(written.moved));
  store->Close(nullptr, nullptr);

  auto writable = orvtest::OpenPSTStore(written.path, true);
  for (const auto& row : kMiscounted) {
    SCOPED_TRACE(WStringToUTF8(row.name));
    EXPECT_EQ(orvtest::TopFolder(writable)->GetSubFolderByName(row.name)->GetAssetCount(), row.stored);
  }
}

// In a file opened despite damage every folder's table is looked at, so counts
// that agree with the parent links but not with the tables (a move that left
// the parent link and both counts behind) are still what is delivered.
TEST(PSTDamagedTables, InADamagedFileEveryFolderCountsWhatItsTableLists) {
  orvtest::TempDir tmp;
  const auto written = orvtest::WriteMiscountedFoldersStore(tmp.path(), true);
  {
    std::fstream file(written.path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekg(4);
    const char crc = static_cast<char>(file.get() ^ 0x01);  // the header's partial CRC
    file.seekp(4);
    file.put(crc);
  }
  auto store = orvtest::OpenPSTStore(written.path, false);
  ASSERT_TRUE(store->HasOpenWarnings());
  ExpectCountsOfDeliveries(store);
}

// A copy cut at 81.8 % of the file: the folder tree's upper folders lie past
// the cut, the folders and messages below them do not all. Older copies of
// what the cut took, left by earlier commits, stand in for it.
TEST(PSTDamagedTables, ACutOffUpperFolderStillLeadsToTheItemsBelowIt) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  const auto original = orvtest::Fixture("unicode-cache.ost");
  std::ifstream in(original, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  bytes.resize(bytes.size() * 818 / 1000);
  const fs::path copy = tmp.path() / "cut.ost";
  std::ofstream(copy, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

  auto store = std::make_shared<PSTAssetStore>(copy.string(), L"", nullptr, 0, "");
  ASSERT_EQ(store->Open({}), StoreOpenResult::Loaded);
  // readpst writes 58 items from this copy; of the file's 92 only the one
  // written last is lost.
  EXPECT_EQ(CountItems(store->GetRootFolder(0)), 91u);
  EXPECT_THAT(store->GetSkippedFolderReports(), ::testing::IsEmpty());
}

}  // namespace

namespace {

// A folder "Imported" below the top folder of a copy of `fixture`, with three
// messages and a sub-folder "Inner" of two, written by our own writer.
struct Nested {
  fs::path path;
  std::uint32_t imported = 0, inner = 0;
  std::vector<std::uint32_t> importedMessages, innerMessages;
};

Nested WriteNested(const fs::path& dir, const char* fixture) {
  Nested out;
  out.path = dir / fs::path(fixture).filename();
  fs::copy_file(orvtest::Fixture(fixture), out.path);
  fs::permissions(out.path, fs::perms::owner_read | fs::perms::owner_write);
  auto store = orvtest::OpenPSTStore(out.path, true);
  auto top = orvtest::TopFolder(store);
  auto imported = std::dynamic_pointer_cast<PSTAssetFolder>(top->CreateAssetFolder(L"Imported", FolderTypeMail, ""));
  auto inner = std::dynamic_pointer_cast<PSTAssetFolder>(imported->CreateAssetFolder(L"Inner", FolderTypeMail, ""));
  const auto add = [](const std::shared_ptr<PSTAssetFolder>& folder, int count, std::vector<std::uint32_t>& ids) {
    for (int i = 0; i < count; ++i) {
      auto m = folder->CreatePSTMessage(folder->GetPSTFolder(), L"IPM.Note");
      m->get_property_bag().write_wstring_prop(pstdb::tag_subject, L"message " + std::to_wstring(ids.size()));
      m->get_property_bag().write_wstring_prop(0x1000001F, L"The body.");
      MessageSave(m);
      ids.push_back(m->get_id());
    }
    folder->EndWrite(nullptr, nullptr, nullptr);
  };
  add(imported, 3, out.importedMessages);
  add(inner, 2, out.innerMessages);
  out.imported = imported->GetPSTFolder()->get_id();
  out.inner = inner->GetPSTFolder()->get_id();
  store->CommitWrites(nullptr);
  store->Close(nullptr, nullptr);
  return out;
}

// Sets the id a table's row gives (its first four bytes) and commits.
void SetRowId(const fs::path& path, std::uint32_t folder, std::uint32_t tableType, std::uint32_t rowOf,
              std::uint32_t id) {
  pstdb::pst file(path.wstring(), false);
  auto f = pstdb::open_folder(file.get_db(), folder, nullptr);
  pstdb::table& t = tableType == pstdb::nid_type_contents_table ? f->contents_table() : f->hierarchy_table();
  t.set_cell_value(t.find_row(rowOf), pstdb::tag_ltp_row_id, id);
  t.save();
  file.get_db()->commit(true);
}

std::shared_ptr<IAssetFolder> FindByName(const std::shared_ptr<IAssetFolder>& folder, const std::wstring& name,
                                         int depth = 0) {
  if (!folder || depth > 16) return nullptr;
  for (const auto& child : folder->GetSubFolders()) {
    if (child->GetName(true) == name) return child;
    if (auto found = FindByName(child, name, depth + 1)) return found;
  }
  return nullptr;
}

struct VariantRow {
  const char* name;
  const char* fixture;
};

const VariantRow kVariantRows[] = {{"Unicode", "simple.pst"}, {"ANSI", "nonUnicodeCP932.pst"}};

void PrintTo(const VariantRow& row, std::ostream* os) { *os << row.name; }

class PSTDamagedRows : public testing::TestWithParam<VariantRow> {};

INSTANTIATE_TEST_SUITE_P(Rows, PSTDamagedRows, testing::ValuesIn(kVariantRows),
                         [](const testing::TestParamInfo<VariantRow>& info) { return orvtest::TestNameOf(info.param.name); });

// A contents row copied over another lists its message twice: the message is
// delivered once, the row is told in the folder's lines, and the message the
// other row listed is found by its parent link. Every item once, the count
// what is delivered.
TEST_P(PSTDamagedRows, ARowListedTwiceDeliversItsMessageOnce) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  const Nested nested = WriteNested(tmp.path(), GetParam().fixture);
  SetRowId(nested.path, nested.imported, pstdb::nid_type_contents_table, nested.importedMessages[2],
           nested.importedMessages[0]);
  auto store = orvtest::OpenPSTStore(nested.path, false);
  auto imported = FindByName(store->GetRootFolder(0), L"Imported");
  ASSERT_TRUE(imported);
  int failed = 0;
  auto it = imported->CreateIterator(0, nullptr, nullptr, nullptr);
  std::vector<std::uint32_t> delivered;
  for (it->Start(); it->HasMore(); it->Increment()) {
    auto source = std::dynamic_pointer_cast<PSTAssetSource>(it->Current()->GetAsset());
    if (source)
      delivered.push_back(source->GetMessage()->get_id());
    else
      ++failed;
  }
  EXPECT_EQ(failed, 0);
  EXPECT_THAT(delivered, testing::UnorderedElementsAreArray(nested.importedMessages));
  EXPECT_EQ(imported->GetAssetCount(), 3);
  const FolderShortfall shortfall = it->TakeFolderShortfall();
  EXPECT_EQ(shortfall.itemsNotRead, 0);
  EXPECT_THAT(shortfall.warnings,
              testing::ElementsAre(L"its contents table lists message " +
                                   OrvaneStringUtilities::UTF8ToWString(pstdb::to_hex(nested.importedMessages[0])) +
                                   L" again in row 2 (first in row 0); the message is written once"));
  store->Close(nullptr, nullptr);
}

// A hierarchy row whose id names no node: the sub-folder it listed is found by
// its parent link and stands in for the row, so its items are converted and
// not also counted lost. Without a folder to stand in, the row's count is lost.
TEST_P(PSTDamagedRows, AHierarchyRowNamingNoNodeIsStoodForByTheFolderItsParentLinkFinds) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  const Nested nested = WriteNested(tmp.path(), GetParam().fixture);
  const std::uint32_t nowhere = pstdb::with_nid_type(0x7FFF0u << 5, pstdb::nid_type_folder);
  SetRowId(nested.path, nested.imported, pstdb::nid_type_hierarchy_table, nested.inner, nowhere);
  auto store = orvtest::OpenPSTStore(nested.path, false);
  auto inner = FindByName(store->GetRootFolder(0), L"Inner");
  ASSERT_TRUE(inner);
  int failed = 0;
  EXPECT_THAT(Delivered(inner, failed), testing::UnorderedElementsAreArray(nested.innerMessages));
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(store->GetItemsOfSkippedFolders(), 0);
  const auto hex = [](std::uint32_t v) { return OrvaneStringUtilities::UTF8ToWString(pstdb::to_hex(v)); };
  EXPECT_THAT(store->GetSkippedFolderReports(),
              testing::Contains(L"Hierarchy row 0 of folder \"Imported\" (node " + hex(nested.imported) +
                                L") names node " + hex(nowhere) + L", which the file does not hold; sub-folder (node " +
                                hex(nested.inner) + L"), found by its parent link, converted in its place"));
  store->Close(nullptr, nullptr);
}

}  // namespace
