// The PST source store over copies of real files damaged where the walk
// starts (the root folder's list of sub-folders), in a block B-tree branch
// page, in a folder's count of items, or in every B-tree page's CRC: the
// damage is told where the user reads it, every item is still delivered, and
// what it costs stays in proportion.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include "assets/pst/PSTAssetFolder.h"
#include "assets/pst/PSTAssetFolderIterator.h"
#include "assets/pst/PSTAssetStore.h"
#include "core/TextConversion.h"
#include "pstdb/ltp/message.h"
#include "pstdb/ltp/pst.h"
#include "pstdb/ndb/crypt.h"
#include "pstdb/ndb/hex.h"
#include "pstdb/ndb/open_tolerant.h"
#include "pstdb/ndb/page.h"
#include "pstwrite/PSTMessageCopy.h"
#include "support/FixtureDamage.h"
#include "support/PSTTestStore.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace OrvaneMIMEEngineCommon;
using OrvaneStringUtilities::WStringToUTF8;
using testing::HasSubstr;

using bytes = std::vector<std::uint8_t>;
using orvtest::Put32;
using orvtest::ReadImage;
using orvtest::WriteImage;

std::string Joined(const std::vector<std::wstring>& lines) {
  std::string all;
  for (const auto& line : lines) all += WStringToUTF8(line) + "\n";
  return all;
}

// What a walk of the whole tree delivers, and what each folder says of itself.
struct Walked {
  std::size_t items = 0, undelivered = 0;
  std::map<std::wstring, FolderShortfall> folders;  // by path
};

void Walk(const std::shared_ptr<IAssetFolder>& folder, Walked& out, int depth) {
  auto it = folder->CreateIterator(0, nullptr, nullptr, nullptr);
  if (it && folder->GetFolderType() != FolderTypeStoreRoot) {
    for (it->Start(); it->HasMore(); it->Increment()) ++(it->Current()->GetAsset() ? out.items : out.undelivered);
    out.folders[folder->GetPath()] = it->TakeFolderShortfall();
  }
  if (depth < 64)
    for (const auto& child : folder->GetSubFolders()) Walk(child, out, depth + 1);
}

struct Opened {
  Walked walked;
  std::string reports;        // the lines the file's block gets
  std::wstring missingReason;
  std::vector<std::wstring> openWarnings;
};

Opened OpenAndWalk(const fs::path& p) {
  Opened out;
  auto store = std::make_shared<PSTAssetStore>(p.string(), L"", nullptr, 0, "");
  EXPECT_EQ(store->Open({}), StoreOpenResult::Loaded) << p;
  if (auto root = store->GetRootFolder(0)) Walk(root, out.walked, 0);
  out.reports = Joined(store->GetSkippedFolderReports());
  out.missingReason = store->GetMissingItemsReason();
  out.openWarnings = store->GetOpenWarnings();
  store->Close(nullptr, nullptr);
  return out;
}

// ---- the root folder's list of sub-folders ----

// One byte of a row id in the root folder's hierarchy table flipped: the row
// names a node the file does not hold, and the folder it named is found
// through the message store (a file) or its parent link (an offline cache).
struct RootRow {
  const char* name;
  const char* fixture;
  std::uint64_t offset;  // in the root folder's hierarchy table's block
  std::uint8_t flip;
  std::uint64_t row;  // the row whose id the byte is part of
  bool crcRight;
};

const RootRow kRootRows[] = {
    {"Unicode CRC stale", "simple.pst", 92338, 0x01, 0, false},
    {"Unicode CRC right", "simple.pst", 92338, 0x01, 0, true},
    {"ANSI CRC stale", "contacts97-2002.pst", 54448, 0x01, 0, false},
    {"ANSI CRC right", "contacts97-2002.pst", 54448, 0x01, 0, true},
    {"4K CRC stale", "pstextractortest@outlook.com.ost", 285941, 0x01, 1, false},
    {"4K CRC right", "pstextractortest@outlook.com.ost", 285941, 0x01, 1, true},
};

void PrintTo(const RootRow& row, std::ostream* os) { *os << row.name; }

class PSTDamagedRoot : public testing::TestWithParam<RootRow> {};

INSTANTIATE_TEST_SUITE_P(Rows, PSTDamagedRoot, testing::ValuesIn(kRootRows),
                         [](const testing::TestParamInfo<RootRow>& info) { return orvtest::TestNameOf(info.param.name); });

TEST_P(PSTDamagedRoot, AFlippedRowIsToldAndEveryItemIsStillDelivered) {
  ORV_REQUIRE_FIXTURES();
  const RootRow& row = GetParam();
  orvtest::TempDir tmp;
  const fs::path copy = tmp.path() / (std::string("copy") + fs::path(row.fixture).extension().string());
  fs::copy_file(orvtest::Fixture(row.fixture), copy);
  const Opened clean = OpenAndWalk(copy);
  ASSERT_EQ(clean.reports, "");
  ASSERT_EQ(clean.missingReason, L"");
  ASSERT_GT(clean.walked.items, 0u);

  std::uint32_t before = 0, after = 0;
  {
    pstdb::pst file(copy.wstring(), true);
    before = file.make_root_folder()->hierarchy_table().row_id_at(row.row);
  }
  orvtest::FlipInNodeBlock(copy, 0x12d, row.offset, row.flip, row.crcRight);
  {
    pstdb::pst file(copy.wstring(), true);
    after = file.make_root_folder()->hierarchy_table().row_id_at(row.row);
    ASSERT_NE(after, before);
    ASSERT_FALSE(file.get_db()->node_exists(after));
  }

  const Opened damaged = OpenAndWalk(copy);
  EXPECT_EQ(damaged.walked.items, clean.walked.items);
  EXPECT_EQ(damaged.walked.undelivered, clean.walked.undelivered);
  EXPECT_THAT(damaged.reports, HasSubstr("the root folder (node 0x122): hierarchy row " + std::to_string(row.row) +
                                         " names node " + pstdb::to_hex(after) + ", which the file does not hold"));
  if (!row.crcRight)
    EXPECT_THAT(damaged.reports,
                HasSubstr("the root folder (node 0x122): its list of sub-folders may be wrong: block "));
  else
    EXPECT_THAT(damaged.reports, testing::Not(HasSubstr("stored CRC")));
  // Never read as a sound file: items may be missing.
  EXPECT_NE(damaged.missingReason, L"");
}

// ---- a block B-tree branch entry ----

// A child offset of a block B-tree branch page flipped: the folders whose
// properties were found through it cannot be named, and each folder written
// under such a name says so in its own lines.
struct BranchRow {
  const char* name;
  const char* fixture;
  std::uint64_t offset;
  std::uint8_t flip;
  bool pageCrcRight;
};

const BranchRow kBranchRows[] = {
    {"Unicode CRC right", "unicode-cache.ost", 395427, 0x02, true},
    {"ANSI CRC right", "contacts97-2002.pst", 32789, 0x02, true},
    {"4K CRC stale", "pstextractortest@outlook.com.ost", 2039993, 0x02, false},
};

void PrintTo(const BranchRow& row, std::ostream* os) { *os << row.name; }

class PSTDamagedBranch : public testing::TestWithParam<BranchRow> {};

INSTANTIATE_TEST_SUITE_P(Rows, PSTDamagedBranch, testing::ValuesIn(kBranchRows),
                         [](const testing::TestParamInfo<BranchRow>& info) { return orvtest::TestNameOf(info.param.name); });

TEST_P(PSTDamagedBranch, FoldersNamedFromDamageTellItInTheirOwnLines) {
  ORV_REQUIRE_FIXTURES();
  const BranchRow& row = GetParam();
  orvtest::TempDir tmp;
  const fs::path copy = tmp.path() / (std::string("copy") + fs::path(row.fixture).extension().string());
  fs::copy_file(orvtest::Fixture(row.fixture), copy);
  bytes image = ReadImage(copy);
  {
    pstdb::pst file(copy.wstring(), true);
    const auto& g = file.get_db()->get_geometry();
    const std::uint64_t page = row.offset - row.offset % g.page_size;
    ASSERT_EQ(image.at(page + g.page_ptype), pstdb::page_type_bbt);
    ASSERT_NE(image.at(page + g.page_clevel), 0) << "a branch page";
    image[row.offset] ^= row.flip;
    if (row.pageCrcRight) Put32(image, page + g.page_crc, pstdb::pst_header_crc(image.data() + page, g.page_ptype));
  }
  WriteImage(copy, image);

  const Opened damaged = OpenAndWalk(copy);
  std::size_t nameless = 0;
  for (const auto& [path, shortfall] : damaged.walked.folders) {
    if (path.find(L"-- No Name --") == std::wstring::npos) continue;
    ++nameless;
    SCOPED_TRACE(WStringToUTF8(path));
    const std::string lines = Joined(shortfall.warnings);
    EXPECT_THAT(lines,
                testing::AnyOf(HasSubstr("the folder's name may be wrong: its properties could not be read (node "),
                               HasSubstr("the folder's path may be wrong: the name of folder /")));
  }
  EXPECT_GT(nameless, 0u) << "the damage should leave a folder without its name";
}

// ---- a folder's count of items ----

// A file of one folder of `count` messages, written by our writer.
fs::path WriteMessages(const fs::path& dir, int count, std::uint32_t& folderId) {
  const fs::path path = dir / "written.pst";
  auto store = orvtest::OpenPSTStore(path, true);
  auto inbox = std::dynamic_pointer_cast<PSTAssetFolder>(store->GetDefaultFolderMutable(AssetKindEmail, true));
  folderId = inbox->GetPSTFolder()->get_id();
  for (int i = 0; i < count; ++i) {
    auto m = inbox->CreatePSTMessage(inbox->GetPSTFolder(), L"IPM.Note");
    m->get_property_bag().write_wstring_prop(pstdb::tag_subject, L"message " + std::to_wstring(i));
    MessageSave(m);
  }
  inbox->EndWrite(nullptr, nullptr, nullptr);
  store->CommitWrites(nullptr);
  store->Close(nullptr, nullptr);
  return path;
}

// (The 4096-byte fixtures compress their folders' blocks: no row of them here.)
struct CountRow {
  const char* name;
  const char* fixture;  // empty: a file our writer makes
  const wchar_t* folder;  // the folder's path
};

const CountRow kCountRows[] = {
    {"Unicode written", "", L"/Inbox/"},
    {"Unicode", "support.pst", nullptr},
    {"ANSI", "nonUnicodeCP932.pst", nullptr},
};

void PrintTo(const CountRow& row, std::ostream* os) { *os << row.name; }

class PSTDamagedCount : public testing::TestWithParam<CountRow> {};

INSTANTIATE_TEST_SUITE_P(Rows, PSTDamagedCount, testing::ValuesIn(kCountRows),
                         [](const testing::TestParamInfo<CountRow>& info) { return orvtest::TestNameOf(info.param.name); });

// A count of 0x7FFFFFFF (its block's CRC right) is more than the file has
// nodes: it is told as a damaged count, and costs no item the file does not hold.
TEST_P(PSTDamagedCount, ACountBeyondTheFileIsToldNotCountedAsLost) {
  const CountRow& row = GetParam();
  if (*row.fixture) ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  std::uint32_t folder = 0;
  fs::path copy;
  if (*row.fixture) {
    copy = tmp.path() / (std::string("copy") + fs::path(row.fixture).extension().string());
    fs::copy_file(orvtest::Fixture(row.fixture), copy);
    // The first folder with items.
    auto store = std::make_shared<PSTAssetStore>(copy.string(), L"", nullptr, 0, "");
    ASSERT_EQ(store->Open({}), StoreOpenResult::Loaded);
    std::function<void(const std::shared_ptr<IAssetFolder>&)> find = [&](const std::shared_ptr<IAssetFolder>& f) {
      auto pst = std::dynamic_pointer_cast<PSTAssetFolder>(f);
      if (!folder && pst && pst->GetPSTFolder() && pst->GetStoredCount() > 0) folder = pst->GetPSTFolder()->get_id();
      for (const auto& child : f->GetSubFolders()) find(child);
    };
    find(store->GetRootFolder(0));
    store->Close(nullptr, nullptr);
    ASSERT_NE(folder, 0u);
  } else {
    copy = WriteMessages(tmp.path(), 3, folder);
  }
  const Opened clean = OpenAndWalk(copy);
  orvtest::SetStoredCount(copy, folder, 0x7FFFFFFF);

  const Opened damaged = OpenAndWalk(copy);
  EXPECT_EQ(damaged.walked.items, clean.walked.items);
  std::size_t told = 0;
  for (const auto& [path, shortfall] : damaged.walked.folders) {
    SCOPED_TRACE(WStringToUTF8(path));
    EXPECT_EQ(shortfall.itemsNotRead, 0);
    const std::string lines = Joined(shortfall.warnings);
    if (lines.find("its count of items is damaged: it counts 2147483647, more than the ") == std::string::npos)
      continue;
    ++told;
    EXPECT_TRUE(shortfall.itemsMayBeMissing);
    if (row.folder) {
      EXPECT_EQ(path, row.folder);
    }
  }
  EXPECT_EQ(told, 1u);
}

// ---- every page's CRC ----

// Every B-tree page of the file, by offset.
void AllPages(const std::shared_ptr<pstdb::nbt_page>& nbt,
              const std::shared_ptr<pstdb::bbt_page>& bbt, std::vector<std::uint64_t>& out) {
  std::function<void(const std::shared_ptr<pstdb::nbt_page>&)> nodes = [&](const std::shared_ptr<pstdb::nbt_page>& p) {
    out.push_back(p->get_page_reference().offset);
    if (auto nonleaf = std::dynamic_pointer_cast<pstdb::nbt_nonleaf_page>(p))
      for (std::size_t i = 0; i < nonleaf->entries().size(); ++i) nodes(nonleaf->child_page(i));
  };
  std::function<void(const std::shared_ptr<pstdb::bbt_page>&)> blocks = [&](const std::shared_ptr<pstdb::bbt_page>& p) {
    out.push_back(p->get_page_reference().offset);
    if (auto nonleaf = std::dynamic_pointer_cast<pstdb::bbt_nonleaf_page>(p))
      for (std::size_t i = 0; i < nonleaf->entries().size(); ++i) blocks(nonleaf->child_page(i));
  };
  nodes(nbt);
  blocks(bbt);
}

struct EveryPageRow {
  const char* name;
  const char* fixture;  // empty: a file our writer makes
  bool field = false;  // each page's entry size made impossible, else its CRC broken
};

const EveryPageRow kEveryPageRows[] = {
    {"Unicode written", ""},
    {"ANSI", "contacts97-2002.pst"},
    {"4K", "mtnman1965@outlook.com.ost"},
    {"4K entry sizes", "mtnman1965@outlook.com.ost", true},
};

void PrintTo(const EveryPageRow& row, std::ostream* os) { *os << row.name; }

class PSTEveryPageCrc : public testing::TestWithParam<EveryPageRow> {};

INSTANTIATE_TEST_SUITE_P(Rows, PSTEveryPageCrc, testing::ValuesIn(kEveryPageRows),
                         [](const testing::TestParamInfo<EveryPageRow>& info) {
                           return orvtest::TestNameOf(info.param.name);
                         });

// Each page is used as it stands; the open's warning names the first five
// and sums up the rest, and so do the folders' lines: their length does not
// grow with the pages.
TEST_P(PSTEveryPageCrc, TheWarningNamesAFewAndSumsUpTheRest) {
  const EveryPageRow& row = GetParam();
  if (*row.fixture) ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  fs::path copy;
  if (*row.fixture) {
    copy = tmp.path() / (std::string("copy") + fs::path(row.fixture).extension().string());
    fs::copy_file(orvtest::Fixture(row.fixture), copy);
  } else {
    std::uint32_t folder = 0;
    copy = WriteMessages(tmp.path(), 1500, folder);
  }
  const Opened clean = OpenAndWalk(copy);
  ASSERT_TRUE(clean.openWarnings.empty());

  std::vector<std::uint64_t> pages;
  bytes image = ReadImage(copy);
  {
    pstdb::pst file(copy.wstring(), true);
    const auto& db = file.get_db();
    AllPages(db->read_nbt_root(), db->read_bbt_root(), pages);
    const auto& g = db->get_geometry();
    for (const std::uint64_t at : pages) image.at(at + (row.field ? g.page_cbent : g.page_crc)) ^= 0x5A;
  }
  WriteImage(copy, image);
  ASSERT_GE(pages.size(), 6u);
  if (!*row.fixture) {
    ASSERT_GT(pages.size(), 900u);
  }

  {
    pstdb::pst file(copy.wstring(), true);
    const auto checked = pstdb::check_btrees(file.get_db());
    EXPECT_EQ(checked.nbt.mismatched_pages + checked.bbt.mismatched_pages, pages.size());
    EXPECT_LE(checked.nbt.mismatched.size(), pstdb::btree_walk_report::kept_mismatched);
    EXPECT_LE(checked.bbt.mismatched.size(), pstdb::btree_walk_report::kept_mismatched);
    ASSERT_EQ(checked.damaged.size(), 6u);
    const std::size_t more = pages.size() - 5;
    const std::string many = std::to_string(more) + " more B-tree pages ";
    if (row.field) {
      // Their entries are weighed, not merely used: the summary says so.
      EXPECT_THAT(checked.damaged.back(),
                  testing::StartsWith(more == 1 ? "1 more B-tree page with a field that cannot be right, its "
                                                : many + "with a field that cannot be right, their "));
      EXPECT_THAT(checked.damaged.back(), testing::EndsWith(" tree's used as the newest copy of their keys"));
    } else {
      EXPECT_THAT(checked.damaged.back(),
                  testing::StartsWith(more == 1 ? "1 more B-tree page whose stored CRC does not match its bytes, its "
                                                : many + "whose stored CRC does not match their bytes, their "));
      EXPECT_THAT(checked.damaged.back(), testing::EndsWith(" entries used as they stand"));
    }
  }

  const Opened damaged = OpenAndWalk(copy);
  EXPECT_EQ(damaged.walked.items, clean.walked.items);
  ASSERT_EQ(damaged.openWarnings.size(), 1u);
  EXPECT_LT(damaged.openWarnings[0].size(), 2000u);
  EXPECT_LT(damaged.missingReason.size(), 2000u);
  for (const auto& [path, shortfall] : damaged.walked.folders)
    for (const auto& line : shortfall.warnings) EXPECT_LT(line.size(), 2000u) << WStringToUTF8(path);
}

}  // namespace
