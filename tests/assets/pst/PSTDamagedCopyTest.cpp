// Damaged copies of real files, made in a temporary folder: the store opens
// with what can be read (or fails with 2), every undamaged item still comes out
// of the iterators, and each damaged one is one status-2 result.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "assets/pst/PSTAssetStore.h"
#include "pstdb/ltp/ndb_node_view.h"
#include "pstdb/ndb/crypt.h"
#include "support/PSTStoreDump.h"
#include "support/TestSupport.h"

namespace {

using namespace OrvaneMIMEEngineCommon;

std::vector<char> ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const std::filesystem::path& p, const std::vector<char>& bytes) {
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines of the copy's dump that differ from the original's: a damaged item
// changes its own line, never how many lines there are.
void ChangedLines(const std::filesystem::path& original, const std::filesystem::path& copy,
                  std::vector<std::string>& changed) {
  const auto before = Lines(orvtest::DumpPSTStore(original.string()));
  const auto after = Lines(orvtest::DumpPSTStore(copy.string()));
  ASSERT_EQ(before.size(), after.size());
  for (std::size_t i = 0; i < before.size(); ++i)
    if (before[i] != after[i]) changed.push_back(after[i]);
}

// File offset of the first block of a node's data.
std::uint64_t DataBlockOffset(const std::filesystem::path& file, std::uint32_t nid) {
  pstdb::pst pst(file.wstring(), true);
  const auto info = pst.get_db()->lookup_node_info(nid);
  return pst.get_db()->lookup_block_info(info.data_bid).ref.offset;
}

// Node id of a sub-folder of the top folder, and of the n-th message in it.
struct Ids {
  std::uint32_t folder = 0;
  std::uint32_t message = 0;
};

Ids FindIds(const std::filesystem::path& file, const std::wstring& folderName, std::uint64_t row) {
  pstdb::pst pst(file.wstring(), true);
  auto top = *pst.make_root_folder()->make_subfolder_begin();
  auto folder = top->find_sub_folder_by_name(folderName);
  return {folder->get_id(), folder->contents_table().row_id_at(row)};
}

TEST(PSTDamagedCopy, ABrokenMessageHeapCostsThatItemOnly) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  const auto original = orvtest::Fixture("mixed-folders.pst");
  const auto ids = FindIds(original, L"Inbox", 2);
  auto bytes = ReadAll(original);
  // The heap signature of the message's first data page (block data are
  // permuted byte by byte, so a changed byte stays one changed byte).
  bytes[DataBlockOffset(original, ids.message) + 2] ^= 0x5A;
  const auto copy = tmp.path() / "flipped.pst";
  WriteAll(copy, bytes);

  std::vector<std::string> changed;
  ASSERT_NO_FATAL_FAILURE(ChangedLines(original, copy, changed));
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_THAT(changed[0], ::testing::StartsWith("  item 3 status 2: item 3 of folder \"Inbox\" could not be read: "));
}

// A node B-tree leaf whose key 0x200044 was set to its neighbour's 0x200064,
// the page's CRC made right: which entry is 0x200064's own cannot be told, so
// neither is used. Both messages fail, each with the page's reason; every
// other item reads as before, and none is written with another's content.
TEST(PSTDamagedCopy, AKeyALeafGivesTwiceCostsBothItemsAndNamesThePage) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  const auto original = orvtest::Fixture("testPST_variousBodyTypes.pst");
  auto bytes = ReadAll(original);
  constexpr std::size_t kPage = 0xBA00, kKey = 0xBB40;  // entry 10 of the leaf
  ASSERT_EQ(bytes.at(kKey), 0x44);
  bytes[kKey] = 0x64;
  const std::uint32_t crc =
      pstdb::pst_header_crc(reinterpret_cast<const std::uint8_t*>(bytes.data()) + kPage, 496);
  for (int i = 0; i < 4; ++i) bytes[kPage + 500 + i] = static_cast<char>(crc >> (8 * i));
  const auto copy = tmp.path() / "repeated.pst";
  WriteAll(copy, bytes);

  std::vector<std::string> changed;
  ASSERT_NO_FATAL_FAILURE(ChangedLines(original, copy, changed));
  ASSERT_EQ(changed.size(), 2u);
  for (const auto& line : changed) {
    EXPECT_THAT(line, ::testing::StartsWith("  item "));
    EXPECT_THAT(line, ::testing::HasSubstr(" status 2: "));
    EXPECT_THAT(line, ::testing::HasSubstr(" not found: NBT page 0x170 at offset 0xba00 gives key 0x200064 twice, and "
                                           "neither entry can be told right: its entry may be one of them"));
  }
}

// Its items are reached through its own tables, under the name its row in the
// parent's hierarchy table gives.
TEST(PSTDamagedCopy, ASubFolderWithAnUnreadableBagKeepsItsItemsAndIsReported) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  const auto original = orvtest::Fixture("mixed-folders.pst");
  const auto ids = FindIds(original, L"Inbox", 0);
  auto bytes = ReadAll(original);
  bytes[DataBlockOffset(original, ids.folder) + 2] ^= 0x5A;
  const auto copy = tmp.path() / "folder.pst";
  WriteAll(copy, bytes);

  auto itemsOf = [](const std::shared_ptr<IAssetFolder>& folder) {
    std::size_t n = 0;
    auto it = folder->CreateIterator(0, nullptr, nullptr, nullptr);
    for (it->Start(); it->HasMore(); it->Increment())
      if (it->Current()->GetAsset()) ++n;
    return n;
  };
  auto intact = std::make_shared<PSTAssetStore>(original.string(), L"", nullptr, 0, "");
  ASSERT_EQ(intact->Open({}), StoreOpenResult::Loaded);
  const std::size_t inboxItems = itemsOf(intact->GetRootFolder(0)->GetSubFolderByName(L"Inbox"));
  ASSERT_GT(inboxItems, 0u);

  auto store = std::make_shared<PSTAssetStore>(copy.string(), L"", nullptr, 0, "");
  ASSERT_EQ(store->Open({}), StoreOpenResult::Loaded);
  auto root = store->GetRootFolder(0);
  auto inbox = root->GetSubFolderByName(L"Inbox");
  ASSERT_TRUE(inbox);
  EXPECT_EQ(itemsOf(inbox), inboxItems);
  EXPECT_EQ(root->GetSubFolders().size(), 14u);
  EXPECT_EQ(root->GetSubFolderByName(L"Sent Items")->GetAssetCount(), 6);
  const auto reports = store->GetSkippedFolderReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(reports[0], ::testing::StartsWith(L"Damaged sub-folder read without its own properties of folder \"Store Root\""));
  EXPECT_THAT(reports[0], ::testing::HasSubstr(L"node " + OrvaneStringUtilities::UTF8ToWString(pstdb::to_hex(ids.folder))));
}

// Truncated copies: whatever is cut, Open answers 0 or 2 and a store that
// opened can be walked to its end.
TEST(PSTDamagedCopy, TruncatedCopiesOpenOrFailCleanly) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  for (const char* name : {"mixed-folders.pst", "unicode-cache.ost", "mtnman1965@outlook.com.ost",
                           "contacts97-2002.pst"}) {
    const auto original = orvtest::Fixture(name);
    const auto bytes = ReadAll(original);
    const std::size_t size = bytes.size();
    for (std::size_t cut : {std::size_t{0}, std::size_t{40}, std::size_t{513}, std::size_t{4096},
                            std::size_t{70000}, size / 3, size / 2, size - 4096, size - 1}) {
      SCOPED_TRACE(std::string(name) + " cut at " + std::to_string(cut));
      const auto copy = tmp.path() / "cut.pst";
      WriteAll(copy, std::vector<char>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut)));
      std::string dump;
      ASSERT_NO_THROW(dump = orvtest::DumpPSTStore(copy.string()));
      const auto first = Lines(dump).at(0);
      EXPECT_TRUE(first.starts_with("open 0") || first.starts_with("open 2")) << first;
    }
  }
}

// What a dump shows of a file: its folders, and each readable item by kind,
// name and display text (folder paths and sizes left out: a longer cut may find
// the name of a folder that a shorter one showed unnamed, and a newer version
// of an item).
struct Yield {
  std::size_t folders = 0;
  std::multiset<std::string> items;
};

Yield YieldOf(const std::string& dump) {
  Yield out;
  for (const auto& line : Lines(dump)) {
    if (line.starts_with("folder ")) {
      ++out.folders;
    } else if (line.starts_with("  item ") && line.find(" status ") == std::string::npos) {
      const auto kind = line.find(" kind "), size = line.find(" size "), name = line.find(" name ");
      out.items.insert(line.substr(kind, size - kind) + line.substr(name));
    }
  }
  return out;
}

// A longer prefix of a file yields every folder and item a shorter one did: a
// cut reads what an earlier commit's pages held where the newer pages and
// blocks were cut off.
TEST(PSTDamagedCopy, ALongerCutYieldsEveryFolderAndItemAShorterOneDid) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  const auto original = orvtest::Fixture("unicode-cache.ost");
  const auto bytes = ReadAll(original);
  Yield before;
  for (int percent = 30; percent <= 100; percent += 2) {
    SCOPED_TRACE("cut at " + std::to_string(percent) + "%");
    const auto copy = tmp.path() / "cut.ost";
    const auto end = bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() * percent / 100);
    WriteAll(copy, std::vector<char>(bytes.begin(), end));
    Yield now = YieldOf(orvtest::DumpPSTStore(copy.string()));
    EXPECT_GE(now.folders, before.folders);
    std::vector<std::string> gone;
    for (auto at = before.items.begin(); at != before.items.end(); at = before.items.upper_bound(*at))
      if (now.items.count(*at) < before.items.count(*at)) gone.push_back(*at);
    EXPECT_THAT(gone, ::testing::IsEmpty());
    before = std::move(now);
  }
  EXPECT_EQ(before.items.size(), 92u);  // the whole file: every item
}

}  // namespace
