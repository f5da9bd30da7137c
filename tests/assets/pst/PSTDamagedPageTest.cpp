// The PST source store over a copy with one damaged B-tree page that can still
// give its entries: the store loads, shows every folder and item of the intact
// file, and warns once, naming the page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>

#include "assets/pst/PSTAssetStore.h"
#include "core/TextConversion.h"
#include "pstdb/ndb/crypt.h"
#include "pstdb/ndb/db_context.h"
#include "pstdb/ndb/hex.h"
#include "pstdb/ndb/page.h"
#include "support/PSTStoreDump.h"
#include "support/TestSupport.h"

namespace {

using namespace OrvaneMIMEEngineCommon;
using bytes_t = std::vector<std::uint8_t>;

bytes_t ReadBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return bytes_t((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The node B-tree page holding the root folder's entry at the given level (-1:
// the root), found with the file's own reader.
pstdb::page_reference RootFolderPage(const std::filesystem::path& p, int level) {
  auto db = pstdb::open_database(p.wstring(), true);
  std::shared_ptr<pstdb::nbt_page> page = db->read_nbt_root();
  while (level >= 0 && page->get_level() > level) {
    auto nonleaf = std::dynamic_pointer_cast<pstdb::nbt_nonleaf_page>(page);
    std::size_t i = 0;
    while (i + 1 < nonleaf->entries().size() && !(pstdb::nid_root_folder < nonleaf->entries()[i + 1].key)) ++i;
    page = nonleaf->child_page(i);
  }
  return page->get_page_reference();
}

void MakePageCrcRight(bytes_t& b, std::uint64_t at, const pstdb::variant_geometry& g) {
  const std::uint32_t crc = pstdb::pst_header_crc(b.data() + at, g.page_ptype);
  for (int i = 0; i < 4; ++i) b[at + g.page_crc + i] = static_cast<std::uint8_t>(crc >> (8 * i));
}

struct PageRow {
  const char* name;
  const char* fixture;
  int level;  // of the page holding the root folder's entry; -1 the root
  std::function<void(bytes_t&, std::uint64_t at, const pstdb::variant_geometry&)> patch;
  const char* warning;  // what the warning says after the page's name, or of the tree
  bool told = false;  // what the page serves says so too (the root folder's lines name it)
};

const PageRow kRows[] = {
    // One byte of the page id in the leaf's trailer, outside its CRC.
    {"page id in a leaf's trailer", "enron.pst", 0,
     [](bytes_t& b, std::uint64_t at, const pstdb::variant_geometry& g) { b[at + g.page_id + 2] = 0xC1; },
     "its trailer names page 0x"},
    // The first two entries swapped, the CRC made right.
    {"keys out of order", "contacts.pst", 0,
     [](bytes_t& b, std::uint64_t at, const pstdb::variant_geometry& g) {
       std::swap_ranges(b.begin() + static_cast<std::ptrdiff_t>(at),
                        b.begin() + static_cast<std::ptrdiff_t>(at + g.nbt_leaf_entry_size),
                        b.begin() + static_cast<std::ptrdiff_t>(at + g.nbt_leaf_entry_size));
       const std::uint32_t crc = pstdb::pst_header_crc(b.data() + at, g.page_ptype);
       for (int i = 0; i < 4; ++i) b[at + g.page_crc + i] = static_cast<std::uint8_t>(crc >> (8 * i));
     },
     "keys out of order at entry 1"},
    // The root's signature: the tree is read from the leaves found in the file.
    {"root that cannot be read", "contacts.pst", -1,
     [](bytes_t& b, std::uint64_t at, const pstdb::variant_geometry& g) { b[at + g.page_sig] ^= 0x01; },
     "NBT root page cannot be read (page sig mismatch): "},
    // The root's bytes random, claiming 3 entries of 120 bytes at level 119,
    // the CRC made right: refused before its entries are read, and read as above.
    {"root of random bytes", "contacts.pst", -1,
     [](bytes_t& b, std::uint64_t at, const pstdb::variant_geometry& g) {
       std::mt19937 random(76);
       for (std::uint32_t i = 0; i < g.page_ptype; ++i) b[at + i] = static_cast<std::uint8_t>(random());
       b[at + g.page_cent] = 3;
       b[at + g.page_cbent] = 120;
       b[at + g.page_clevel] = 119;
       const std::uint32_t crc = pstdb::pst_header_crc(b.data() + at, g.page_ptype);
       for (int i = 0; i < 4; ++i) b[at + g.page_crc + i] = static_cast<std::uint8_t>(crc >> (8 * i));
     },
     ": its level 119 is deeper than a tree of a file of 530 pages can be, read as 0; "},
    // One field of the leaf that cannot be right, the CRC made right: the leaf
    // is still the newest copy of its keys, read with its variant's geometry.
    {"leaf count past its room", "mtnman1965@outlook.com.ost", 0,
     [](bytes_t& b, std::uint64_t at, const pstdb::variant_geometry& g) {
       b[at + g.page_cent] = 127;
       b[at + g.page_cent + 1] = 0;
       MakePageCrcRight(b, at, g);
     },
     "its 127 entries of 32 bytes overrun the 4056-byte entries area, which holds 126; ", true},
    {"leaf entry size", "pstextractortest@outlook.com.ost", 0,
     [](bytes_t& b, std::uint64_t at, const pstdb::variant_geometry& g) {
       b[at + g.page_cbent] = 1;
       MakePageCrcRight(b, at, g);
     },
     "its entries are of 1 bytes where a leaf page's are 32; ", true},
    {"leaf level", "contacts.pst", 0,
     [](bytes_t& b, std::uint64_t at, const pstdb::variant_geometry& g) {
       b[at + g.page_clevel] = 1;
       MakePageCrcRight(b, at, g);
     },
     "its level is 1 below a page of level 1; ", true},
};

TEST(PSTDamagedPage, EveryItemOfTheIntactFileWithOneWarning) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    const auto source = orvtest::Fixture(row.fixture);
    const auto page = RootFolderPage(source, row.level);
    bytes_t b = ReadBytes(source);
    const auto& g = pstdb::open_database(source.wstring(), true)->get_geometry();
    row.patch(b, page.offset, g);
    // Named as the intact file, so that the dumps compare whole.
    const auto copy = tmp.path() / row.name / source.filename();
    std::filesystem::create_directories(copy.parent_path());
    {
      std::ofstream out(copy, std::ios::binary);
      out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    auto store = std::make_shared<PSTAssetStore>(copy.string(), L"", nullptr, 0, "");
    ASSERT_EQ(store->Open({}), StoreOpenResult::Loaded);
    const auto warnings = store->GetOpenWarnings();
    store->Close(nullptr, nullptr);
    ASSERT_EQ(warnings.size(), 1u);
    const std::string said = OrvaneStringUtilities::WStringToUTF8(warnings[0]);
    if (row.level >= 0)
      EXPECT_THAT(said, testing::HasSubstr("NBT page " + pstdb::to_hex(page.id) + " at offset " +
                                           pstdb::to_hex(page.offset) + ": " + row.warning));
    else
      EXPECT_THAT(said, testing::HasSubstr(row.warning));
    // The copy's dump is the intact file's, but for the lines that tell what
    // the page serves.
    const std::string told =
        "NBT page " + pstdb::to_hex(page.id) + " at offset " + pstdb::to_hex(page.offset) + ": " + row.warning;
    std::istringstream dumped(orvtest::DumpPSTStore(copy.string()));
    std::string kept;
    std::size_t tellings = 0;
    for (std::string line; std::getline(dumped, line);) {
      if (line.rfind("skipped: ", 0) == 0 && line.find(told) != std::string::npos) {
        ++tellings;
        continue;
      }
      kept += line + "\n";
    }
    EXPECT_EQ(tellings > 0, row.told);
    EXPECT_EQ(kept, orvtest::DumpPSTStore(source.string()));
  }
}

}  // namespace
