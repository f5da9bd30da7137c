// The PST source store over copies of real files damaged in the structures
// the walk goes through: the root folder's own properties, and rows of a
// contents table. Each copy is compared with the clean file: every item
// still read comes out, and no item is counted that the file does not hold.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include "assets/pst/PSTAssetFolder.h"
#include "assets/pst/PSTAssetFolderIterator.h"
#include "assets/pst/PSTAssetStore.h"
#include "core/TextConversion.h"
#include "pstdb/ltp/pst.h"
#include "pstdb/ndb/crypt.h"
#include "pstdb/ndb/hex.h"
#include "support/FixtureDamage.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace OrvaneMIMEEngineCommon;
using OrvaneStringUtilities::WStringToUTF8;
using testing::HasSubstr;

using orvtest::ReadImage;
using orvtest::WriteImage;

// What a walk of the whole tree delivers and counts.
struct Walked {
  std::size_t items = 0, undelivered = 0;
  std::int64_t counted = 0;  // the folders' own item counts, together
  std::string reports;       // the lines the file's block gets
  std::string folderLines;   // the warnings of the folders' own lines
  std::wstring missingReason;
};

void Walk(const std::shared_ptr<IAssetFolder>& folder, Walked& out, int depth) {
  auto it = folder->CreateIterator(0, nullptr, nullptr, nullptr);
  if (it && folder->GetFolderType() != FolderTypeStoreRoot) {
    out.counted += folder->GetAssetCount();
    for (it->Start(); it->HasMore(); it->Increment()) ++(it->Current()->GetAsset() ? out.items : out.undelivered);
    for (const auto& line : it->TakeFolderShortfall().warnings) out.folderLines += WStringToUTF8(line) + "\n";
  }
  if (depth < 64)
    for (const auto& child : folder->GetSubFolders()) Walk(child, out, depth + 1);
}

Walked OpenAndWalk(const fs::path& p) {
  Walked out;
  auto store = std::make_shared<PSTAssetStore>(p.string(), L"", nullptr, 0, "");
  EXPECT_EQ(store->Open({}), StoreOpenResult::Loaded) << store->GetOpenFailure();
  if (auto root = store->GetRootFolder(0)) Walk(root, out, 0);
  for (const auto& line : store->GetSkippedFolderReports()) out.reports += WStringToUTF8(line) + "\n";
  out.missingReason = store->GetMissingItemsReason();
  store->Close(nullptr, nullptr);
  return out;
}

fs::path CopyOf(const orvtest::TempDir& tmp, const char* fixture) {
  const fs::path copy = tmp.path() / (std::string("copy") + fs::path(fixture).extension().string());
  fs::copy_file(orvtest::Fixture(fixture), copy);
  return copy;
}

// ---- the root folder's own properties ----

// Every byte of the root folder's property block overwritten: in a file of
// 4096-byte pages the block no longer inflates, elsewhere its heap is broken.
struct RootRow {
  const char* name;
  const char* fixture;
  bool crcRight;
};

const RootRow kRootRows[] = {
    {"4K does not inflate CRC stale", "pstextractortest@outlook.com.ost", false},
    {"4K does not inflate CRC right", "pstextractortest@outlook.com.ost", true},
    {"Unicode heap broken CRC right", "simple.pst", true},
    {"ANSI heap broken CRC stale", "contacts97-2002.pst", false},
};

void PrintTo(const RootRow& row, std::ostream* os) { *os << row.name; }

class PSTDamagedRootProperties : public testing::TestWithParam<RootRow> {};

INSTANTIATE_TEST_SUITE_P(Rows, PSTDamagedRootProperties, testing::ValuesIn(kRootRows),
                         [](const testing::TestParamInfo<RootRow>& info) { return orvtest::TestNameOf(info.param.name); });

TEST_P(PSTDamagedRootProperties, CostOnlyTheRootsNameAndAreTold) {
  ORV_REQUIRE_FIXTURES();
  const RootRow& row = GetParam();
  orvtest::TempDir tmp;
  const fs::path copy = CopyOf(tmp, row.fixture);
  const Walked clean = OpenAndWalk(copy);
  ASSERT_EQ(clean.reports, "");
  ASSERT_GT(clean.items, 0u);

  auto image = ReadImage(copy);
  {
    pstdb::pst file(copy.wstring(), true);
    const auto& db = file.get_db();
    const auto info = db->lookup_block_info(db->lookup_node_info(0x122).data_bid);
    ASSERT_TRUE(pstdb::bid_is_external(info.ref.id)) << "one block of properties";
    if (db->get_variant() == pstdb::db_variant::ost2013) {
      ASSERT_NE(info.size, info.inflated_size) << "a compressed block";
    }
    std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(info.ref.offset), info.size, 0xFF);
    if (row.crcRight) orvtest::MakeBlockCrcRight(image, db->get_geometry(), info.ref.offset, info.size);
  }
  WriteImage(copy, image);
  {
    pstdb::pst file(copy.wstring(), true);
    EXPECT_ANY_THROW(file.make_root_folder()) << "the root folder's properties should be unreadable";
  }

  const Walked damaged = OpenAndWalk(copy);
  EXPECT_EQ(damaged.items, clean.items);
  EXPECT_EQ(damaged.undelivered, clean.undelivered);
  EXPECT_EQ(damaged.counted, clean.counted);
  EXPECT_THAT(damaged.reports, HasSubstr("the root folder (node 0x122): its properties cannot be read ("));
  EXPECT_THAT(damaged.reports, HasSubstr("); its name is lost"));
  // Its properties hold no item: none is said to be missing.
  EXPECT_EQ(damaged.missingReason, L"");
}

// ---- contents-table rows that name no message ----

struct RowsRow {
  const char* name;
  const char* fixture;
  std::uint32_t id;  // given to the folder's first row
};

const RowsRow kRowsRows[] = {
    // The message the row listed is still found by its parent link.
    {"Unicode id of no message", "testPST_variousBodyTypes.pst", 0x7FFFFFE1},
    {"Unicode message id the file does not hold", "testPST_variousBodyTypes.pst", 0x7FFFFFE4},
    {"ANSI id of no message", "nonUnicodeCP932.pst", 0x7FFFFFE1},
};

void PrintTo(const RowsRow& row, std::ostream* os) { *os << row.name; }

class PSTContentsRowsNamingNoMessage : public testing::TestWithParam<RowsRow> {};

INSTANTIATE_TEST_SUITE_P(Rows, PSTContentsRowsNamingNoMessage, testing::ValuesIn(kRowsRows),
                         [](const testing::TestParamInfo<RowsRow>& info) { return orvtest::TestNameOf(info.param.name); });

// A damaged row costs nothing the file holds and adds nothing it does not:
// the totals are the clean file's.
TEST_P(PSTContentsRowsNamingNoMessage, AreNotCountedAsItems) {
  ORV_REQUIRE_FIXTURES();
  const RowsRow& row = GetParam();
  orvtest::TempDir tmp;
  const fs::path copy = CopyOf(tmp, row.fixture);
  const Walked clean = OpenAndWalk(copy);
  const std::uint32_t folder = orvtest::FirstFolderWithItems(copy);
  ASSERT_NE(folder, 0u);
  {
    pstdb::pst file(copy.wstring(), true);
    ASSERT_FALSE(file.get_db()->node_exists(row.id));
  }
  orvtest::SetRowId(copy, folder, 0, row.id);

  const Walked damaged = OpenAndWalk(copy);
  EXPECT_EQ(damaged.items, clean.items);
  EXPECT_EQ(damaged.items + damaged.undelivered, clean.items + clean.undelivered);
  EXPECT_EQ(damaged.counted, clean.counted);
}

// ---- a row naming another folder's message ----

// A row of one folder's contents table given the id of a message that another
// folder's table lists and that names that folder as its parent: the message
// is written once, there, the row is told in the first folder's lines, and the
// message the row listed is found by its parent link. The totals are the
// clean file's.
struct ElsewhereRow {
  const char* name;
  const char* fixture;
  std::uint32_t folder;  // whose row 0 is given the id of row 0 of `other`
  std::uint32_t other;
};

const ElsewhereRow kElsewhereRows[] = {
    {"Unicode", "mixed-folders.pst", 0x8122, 0x8082},
    // Journal's row names the sticky note of Notes.
    {"4K", "mtnman1965@outlook.com.ost", 0x8182, 0x81a2},
};

void PrintTo(const ElsewhereRow& row, std::ostream* os) { *os << row.name; }

class PSTContentsRowNamingAnotherFoldersMessage : public testing::TestWithParam<ElsewhereRow> {};

INSTANTIATE_TEST_SUITE_P(Rows, PSTContentsRowNamingAnotherFoldersMessage, testing::ValuesIn(kElsewhereRows),
                         [](const testing::TestParamInfo<ElsewhereRow>& info) {
                           return orvtest::TestNameOf(info.param.name);
                         });

TEST_P(PSTContentsRowNamingAnotherFoldersMessage, IsWrittenOnceWhereItsParentListsIt) {
  ORV_REQUIRE_FIXTURES();
  const ElsewhereRow& row = GetParam();
  orvtest::TempDir tmp;
  const fs::path copy = CopyOf(tmp, row.fixture);
  const Walked clean = OpenAndWalk(copy);
  ASSERT_EQ(clean.folderLines, "");
  const std::uint32_t message =
      orvtest::RowId(copy, pstdb::with_nid_type(row.other, pstdb::nid_type_contents_table), 0);
  {
    pstdb::pst file(copy.wstring(), true);
    ASSERT_EQ(file.get_db()->lookup_node_info(message).parent_nid, row.other);
  }
  orvtest::SetRowId(copy, row.folder, 0, message);

  const Walked damaged = OpenAndWalk(copy);
  EXPECT_EQ(damaged.items, clean.items);
  EXPECT_EQ(damaged.undelivered, clean.undelivered);
  EXPECT_EQ(damaged.counted, clean.counted);
  EXPECT_THAT(damaged.folderLines, HasSubstr("its contents table's row 0 lists message " + pstdb::to_hex(message) +
                                             ", which folder \""));
  EXPECT_THAT(damaged.folderLines, HasSubstr("(node " + pstdb::to_hex(row.other) +
                                             ") holds; passed over, the message is written once, there\n"));
}

// A message whose parent's table no longer lists it (its row there names no
// message) and that two other folders' rows list, its parent (Freebusy Data)
// a folder beside the tree the walk covers: the clean file's walk never
// writes it, so neither row does, and each is told. The messages the rows
// listed are found by their parent links: the totals are the clean file's.
TEST(PSTContentsRowNamingAnotherFoldersMessage, OneTwoFoldersListBesideTheTreeIsNotWritten) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  const fs::path copy = CopyOf(tmp, "mixed-folders.pst");
  const Walked clean = OpenAndWalk(copy);
  constexpr std::uint32_t parent = 0x8222, first = 0x8122, second = 0x8142;  // Freebusy Data, Calendar, Contacts
  const std::uint32_t message = orvtest::RowId(copy, pstdb::with_nid_type(parent, pstdb::nid_type_contents_table), 0);
  orvtest::SetRowId(copy, parent, 0, 0x7FFFFFE1);
  orvtest::SetRowId(copy, first, 0, message);
  orvtest::SetRowId(copy, second, 0, message);

  const Walked damaged = OpenAndWalk(copy);
  EXPECT_EQ(damaged.items, clean.items);
  EXPECT_EQ(damaged.undelivered, clean.undelivered);
  const std::string line = "its contents table's row 0 lists message " + pstdb::to_hex(message) +
                           ", which folder \"Freebusy Data\" (node " + pstdb::to_hex(parent) +
                           ") holds, outside the folder tree; passed over and not converted, as that folder is not\n";
  EXPECT_EQ(damaged.folderLines, line + line);
}

}  // namespace
