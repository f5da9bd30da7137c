// Damaged B-tree pages of real files whose entries can still be given: a page
// whose CRC holds though its trailer's page id or type disagrees, a page whose
// keys are out of order, and a tree whose root cannot be read at all. Each copy
// is checked against the intact file: every node the copy can still give reads
// as it did, only the entries the damage really took are lost, and the open
// warning names the page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>

#include "ndb_test_util.h"
#include "pstdb/ndb/btree_walk.h"
#include "pstdb/ndb/crypt.h"
#include "pstdb/ndb/hex.h"
#include "pstdb/ndb/open_tolerant.h"
#include "support/TestSupport.h"

namespace {

using bytes_t = std::vector<std::uint8_t>;
using testing::HasSubstr;
using testing::IsEmpty;

// One page of a tree as the intact file's own reader finds it.
struct tree_page {
  pstdb::page_reference ref;
  std::uint16_t level = 0;
  std::uint64_t low = 0;  // its first key
  bool holds_probe = false;  // the probe key lies in its range
};

// The pages of the tree under root, depth first; the probe key marks the pages
// on its path.
template <class K, class V>
std::vector<tree_page> pages_of(const std::shared_ptr<pstdb::bt_page<K, V>>& root, K probe) {
  std::vector<tree_page> out;
  std::function<void(const std::shared_ptr<pstdb::bt_page<K, V>>&, bool)> visit =
      [&](const std::shared_ptr<pstdb::bt_page<K, V>>& p, bool on_path) {
        out.push_back({p->get_page_reference(), p->get_level(), p->key_at(0), on_path});
        auto nl = std::dynamic_pointer_cast<pstdb::bt_nonleaf_page<K, V>>(p);
        if (!nl) return;
        for (std::size_t i = 0; i < nl->entry_count(); ++i) {
          const bool next_above = i + 1 == nl->entry_count() || probe < nl->entries()[i + 1].key;
          visit(nl->child_page(i), on_path && !(probe < nl->entries()[i].key) && next_above);
        }
      };
  visit(root, true);
  return out;
}

enum class damage {
  trailer_id,       // a byte of the trailer's page id (outside the CRC)
  trailer_type,     // the trailer's type byte, its repeat intact
  keys_swapped,     // the first two entries swapped, the CRC made right
  key_damaged,      // a byte of an entry's key set high (out of order), the CRC made right
  key_repeated,     // an entry's key set to the next entry's, the CRC made right
  root_unreadable,  // the root's signature: the root fails its checks
  root_random,      // the root's bytes random, with 3 entries of 120 bytes at level 119, the CRC made right
  // One field of the page that cannot be right, the CRC made right (or left stale):
  // the page is still read, as far as its entries can be its tree's, and told.
  count_past_room,        // its entry count one past what the page holds
  count_past_room_stale,  // the same, the CRC left stale
  entry_size,             // its entry size byte 1
  level_byte,             // its level byte one above what its place gives
  root_level_deep,        // the root's level byte 64, more than the file has room for
};

bool field_damage(damage how) {
  return how == damage::count_past_room || how == damage::count_past_room_stale || how == damage::entry_size ||
         how == damage::level_byte || how == damage::root_level_deep;
}

struct repair_row {
  const char* name;
  const char* fixture;
  bool bbt;
  int level;  // of the page damaged; -1 the root
  // Which page of that level: the one on the path to the root folder's entry
  // (or its data block), else the middle one.
  bool on_root_folder_path;
  damage how;
  std::size_t entry;  // the entry damaged, or the first of the two swapped
  std::size_t nodes_lost;  // nodes the copy no longer gives
  const char* phrase;  // what the warning says of the page
};

const repair_row kRows[] = {
    // The colleague's example: one byte of the page id in the trailer of the
    // node B-tree leaf that holds the root folder.
    {"enron NBT leaf page id", "enron.pst", false, 0, true, damage::trailer_id, 0, 0, "its trailer names page "},
    {"contacts NBT leaf type byte", "contacts.pst", false, 0, true, damage::trailer_type, 0, 0,
     "its trailer's type bytes are 0xc1 and 0x81"},
    {"contacts NBT leaf keys swapped", "contacts.pst", false, 0, true, damage::keys_swapped, 0, 0,
     "keys out of order at entry 1"},
    // Like the colleague's contacts example: a key damaged; its entry cannot be
    // found under its own key, and the leaf's other entries can.
    {"contacts NBT leaf key damaged", "contacts.pst", false, 0, false, damage::key_damaged, 3, 1,
     "keys out of order at entry 4"},
    {"enron BBT leaf page id", "enron.pst", true, 0, true, damage::trailer_id, 0, 0, "its trailer names page "},
    {"enron BBT leaf keys swapped", "enron.pst", true, 0, true, damage::keys_swapped, 5, 0,
     "keys out of order at entry 6"},
    {"enron BBT intermediate type byte", "enron.pst", true, 1, true, damage::trailer_type, 0, 0,
     "its trailer's type bytes are 0xc1 and 0x80"},
    // An intermediate key damaged: the key is taken from the page it names.
    {"enron BBT intermediate key damaged", "enron.pst", true, 1, false, damage::key_damaged, 1, 0,
     "keys out of order at entry 2"},
    {"unicode-cache NBT intermediate keys swapped", "unicode-cache.ost", false, 1, true, damage::keys_swapped, 0, 0,
     "keys out of order at entry 1"},
    // Roots that cannot be read: the leaves found in the file stand in.
    {"contacts NBT root unreadable", "contacts.pst", false, -1, true, damage::root_unreadable, 0, 0,
     "NBT root page cannot be read (page sig mismatch): "},
    {"enron BBT root unreadable", "enron.pst", true, -1, true, damage::root_unreadable, 0, 0,
     "BBT root page cannot be read (page sig mismatch): "},
    // A key given twice cannot be told right: neither entry is used, and both
    // keys (the entry's own and the one its damaged key repeats) are lost.
    {"testPST NBT leaf key repeated", "testPST_variousBodyTypes.pst", false, 0, false, damage::key_repeated, 2, 2,
     "keys out of order at entry 3 ("},
    {"contacts NBT leaf key repeated", "contacts.pst", false, 0, false, damage::key_repeated, 1, 2,
     "keys out of order at entry 2 ("},
    {"pstextractortest NBT leaf key repeated", "pstextractortest@outlook.com.ost", false, 0, false,
     damage::key_repeated, 1, 2, "keys out of order at entry 2 ("},
    // A root of other bytes whose CRC was made right is refused before its
    // entries are read, and the tree is found as for any unreadable root.
    {"enron NBT root of random bytes", "enron.pst", false, -1, true, damage::root_random, 0, 0,
     ": its level 119 is deeper than a tree of a file of "},
    {"enron BBT root of random bytes", "enron.pst", true, -1, true, damage::root_random, 0, 0,
     ": its level 119 is deeper than a tree of a file of "},
    {"72-contacts BBT root of random bytes", "72-contacts.pst", true, -1, true, damage::root_random, 0, 0,
     ": its level 119 is deeper than a tree of a file of "},
    {"support NBT root of random bytes", "support.pst", false, -1, true, damage::root_random, 0, 0,
     ": its level 119 is deeper than a tree of a file of "},
    {"dist-list NBT root of random bytes", "dist-list.pst", false, -1, true, damage::root_random, 0, 0,
     ": its level 119 is deeper than a tree of a file of "},
    // A page with one field that cannot be right is still the newest copy of
    // its keys: read with its variant's geometry, up to its room, every node
    // as in the intact file.
    {"mtnman NBT leaf count past its room", "mtnman1965@outlook.com.ost", false, 0, true, damage::count_past_room, 0,
     0, "its 127 entries of 32 bytes overrun the 4056-byte entries area, which holds 126"},
    {"mtnman NBT root count past its room, CRC stale", "mtnman1965@outlook.com.ost", false, -1, true,
     damage::count_past_room_stale, 0, 0, "its 170 entries of 24 bytes overrun the 4056-byte entries area"},
    {"pstextractortest NBT leaf entry size", "pstextractortest@outlook.com.ost", false, 0, false, damage::entry_size,
     0, 0, "its entries are of 1 bytes where a leaf page's are 32"},
    {"enron BBT leaf entry size", "enron.pst", true, 0, true, damage::entry_size, 0, 0,
     "its entries are of 1 bytes where a leaf page's are 24"},
    {"contacts NBT leaf count past its room", "contacts.pst", false, 0, true, damage::count_past_room, 0, 0,
     "its 16 entries of 32 bytes overrun the 488-byte entries area, which holds 15"},
    {"enron BBT intermediate count past its room", "enron.pst", true, 1, true, damage::count_past_room, 0, 0,
     "its 21 entries of 24 bytes overrun the 488-byte entries area, which holds 20"},
    {"mtnman NBT leaf level", "mtnman1965@outlook.com.ost", false, 0, true, damage::level_byte, 0, 0,
     "its level is 1 below a page of level 1"},
    {"enron NBT root level", "enron.pst", false, -1, true, damage::root_level_deep, 0, 0,
     "its level 64 is deeper than a tree of a file of "},
    {"unicode-cache BBT root level", "unicode-cache.ost", true, -1, true, damage::root_level_deep, 0, 0,
     "its level 64 is deeper than a tree of a file of "},
};

void PrintTo(const repair_row& row, std::ostream* os) { *os << row.name; }

class BtreeRepair : public testing::TestWithParam<repair_row> {};

INSTANTIATE_TEST_SUITE_P(Rows, BtreeRepair, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<repair_row>& info) {
                           return orvtest::TestNameOf(info.param.name);
                         });

void put(bytes_t& b, std::uint64_t at, std::uint64_t v, unsigned width) {
  for (unsigned i = 0; i < width; ++i) b.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST_P(BtreeRepair, TheCopyGivesWhatTheDamageLeft) {
  ORV_REQUIRE_FIXTURES();
  const repair_row& row = GetParam();
  const auto source = orvtest::Fixture(row.fixture);
  orvtest::TempDir tmp;

  auto intact = ndbtest::open(source);
  ASSERT_TRUE(intact);
  const auto& g = intact->get_geometry();
  const auto clean = pstdb::check_btrees(intact);
  const auto clean_nodes = ndbtest::node_digests(intact);
  ASSERT_GT(clean_nodes.size(), 20u);
  const auto& clean_report = row.bbt ? clean.bbt : clean.nbt;
  ASSERT_THAT(clean_report.lost, IsEmpty());

  // The page to damage, found by walking the intact file's tree.
  const auto root_folder = intact->lookup_node_info(pstdb::nid_root_folder);
  const std::vector<tree_page> pages =
      row.bbt ? pages_of(intact->read_bbt_root(), static_cast<unsigned long long>(root_folder.data_bid & ~1ull))
              : pages_of(intact->read_nbt_root(), pstdb::nid_root_folder);
  tree_page victim;
  if (row.level < 0) {
    victim = pages.front();
  } else {
    std::vector<tree_page> at_level;
    for (const auto& p : pages)
      if (p.level == row.level && &p != &pages.front()) at_level.push_back(p);
    ASSERT_GE(at_level.size(), 2u) << "the tree has no two pages of level " << row.level;
    if (row.on_root_folder_path) {
      auto it = std::find_if(at_level.begin(), at_level.end(), [](const tree_page& p) { return p.holds_probe; });
      ASSERT_NE(it, at_level.end());
      victim = *it;
    } else {
      victim = at_level[at_level.size() / 2];
      if (victim.holds_probe) victim = at_level[at_level.size() / 2 + 1];
    }
  }
  const std::string page_name = std::string(row.bbt ? "BBT" : "NBT") + " page " + pstdb::to_hex(victim.ref.id) +
                                " at offset " + pstdb::to_hex(victim.ref.offset) + ": ";

  bytes_t b = ndbtest::read_file(source);
  const std::uint64_t at = victim.ref.offset;
  const std::uint32_t entry_size =
      victim.level ? g.nonleaf_entry_size : (row.bbt ? g.bbt_leaf_entry_size : g.nbt_leaf_entry_size);
  ASSERT_GT(b.at(at + g.page_cent), row.entry + 1);
  const auto key_at = [&](std::size_t i) {
    const std::uint64_t e = at + i * entry_size;
    return static_cast<unsigned int>(b[e] | (b[e + 1] << 8) | (b[e + 2] << 16) | (b[e + 3] << 24));
  };
  std::set<unsigned int> lost_nids;
  unsigned int repeated_key = 0;
  switch (row.how) {
    case damage::trailer_id:
      b[at + g.page_id + 2] ^= 0xC1;
      break;
    case damage::trailer_type:
      b[at + g.page_ptype] = 0xC1;
      break;
    case damage::keys_swapped:
      std::swap_ranges(b.begin() + static_cast<std::ptrdiff_t>(at + row.entry * entry_size),
                       b.begin() + static_cast<std::ptrdiff_t>(at + (row.entry + 1) * entry_size),
                       b.begin() + static_cast<std::ptrdiff_t>(at + (row.entry + 1) * entry_size));
      break;
    case damage::key_damaged:
      if (!row.bbt && victim.level == 0) lost_nids.insert(key_at(row.entry));
      b[at + row.entry * entry_size + 2] |= 0x80;
      break;
    case damage::key_repeated:
      ASSERT_FALSE(row.bbt);
      repeated_key = key_at(row.entry + 1);
      lost_nids = {key_at(row.entry), repeated_key};
      put(b, at + row.entry * entry_size, repeated_key, 4);
      break;
    case damage::root_unreadable:
      b[at + g.page_sig] ^= 0x01;
      break;
    case damage::root_random: {
      std::mt19937 random(76);
      for (std::uint32_t i = 0; i < g.page_ptype; ++i) b[at + i] = static_cast<std::uint8_t>(random());
      put(b, at + g.page_cent, 3, g.page_cent_width);
      b[at + g.page_cbent] = 120;
      b[at + g.page_clevel] = 119;
      break;
    }
    case damage::count_past_room:
    case damage::count_past_room_stale:
      put(b, at + g.page_cent,
          (victim.level ? g.nonleaf_max_entries : row.bbt ? g.bbt_leaf_max_entries : g.nbt_leaf_max_entries) + 1,
          g.page_cent_width);
      break;
    case damage::entry_size:
      b[at + g.page_cbent] = 1;
      break;
    case damage::level_byte:
      b[at + g.page_clevel] += 1;
      break;
    case damage::root_level_deep:
      b[at + g.page_clevel] = 64;
      break;
  }
  const bool root_damaged = row.how == damage::root_unreadable || row.how == damage::root_random;
  if (row.how != damage::trailer_id && row.how != damage::trailer_type && row.how != damage::root_unreadable &&
      row.how != damage::count_past_room_stale)
    put(b, at + g.page_crc, pstdb::pst_header_crc(b.data() + at, g.page_ptype), 4);
  auto copy = tmp.path() / "copy.pst";
  ndbtest::write_file(copy, b);

  // A page below the root: the strict open reads the copy, and the check of its
  // trees (what the store warns with) names the page. A root that cannot be
  // read: the strict check fails, and the tolerant open finds the tree.
  pstdb::tolerant_open_result opened;
  if (root_damaged) {
    EXPECT_ANY_THROW(pstdb::check_btrees(ndbtest::open(copy)));
    opened = pstdb::open_database_tolerant(copy.wstring());
  } else {
    opened = pstdb::check_btrees(ndbtest::open(copy));
  }
  ASSERT_TRUE(opened.db);
  const auto& report = row.bbt ? opened.bbt : opened.nbt;
  EXPECT_THAT(report.lost, IsEmpty());
  EXPECT_THAT((row.bbt ? opened.nbt : opened.bbt).lost, IsEmpty());
  ASSERT_EQ(opened.damaged.size(), 1u) << opened.describe();
  if (root_damaged) {
    EXPECT_THAT(opened.damaged[0], HasSubstr(row.phrase));
    EXPECT_THAT(opened.damaged[0], HasSubstr(" read from the leaf pages found in the file"));
  } else if (field_damage(row.how)) {
    EXPECT_THAT(opened.damaged[0], HasSubstr(page_name + row.phrase));
    EXPECT_THAT(opened.damaged[0], HasSubstr("used as the newest copy of their keys"));
    // What it serves is told on the item; but an intermediate page read past
    // its count whose every entry the pages below bear out is told in the
    // file's block only.
    pstdb::block_damage_log told;
    {
      pstdb::block_damage_scope scope(&told);
      if (row.bbt)
        opened.db->lookup_block_info(victim.low);
      else
        opened.db->lookup_node_info(static_cast<pstdb::node_id>(victim.low));
    }
    const bool borne_out =
        victim.level > 0 && (row.how == damage::count_past_room || row.how == damage::count_past_room_stale);
    if (borne_out) {
      EXPECT_THAT(told.entries(), IsEmpty());
    } else {
      ASSERT_EQ(told.entries().size(), 1u);
      EXPECT_EQ(told.entries()[0].id, victim.ref.id);
      EXPECT_THAT(told.entries()[0].describe(), HasSubstr(row.phrase));
    }
  } else {
    EXPECT_THAT(opened.damaged[0], HasSubstr(page_name + row.phrase));
    EXPECT_THAT(opened.damaged[0], HasSubstr("; its CRC holds"));
  }
  // Every entry is counted: read, or lost (a damaged key's entry).
  if (row.how == damage::count_past_room || row.how == damage::count_past_room_stale)
    EXPECT_GE(report.entries, clean_report.entries);
  else
    EXPECT_EQ(report.entries + report.entries_lost(), clean_report.entries);
  EXPECT_EQ(report.entries_lost(), row.nodes_lost);

  // Every node the intact file gives, the copy gives with the same bytes, but
  // those whose entries the damage took; a key given twice says so when looked up.
  // A count past the room may add entries the page held before (told as above).
  const auto nodes = ndbtest::node_digests(opened.db);
  if (row.how == damage::count_past_room || row.how == damage::count_past_room_stale)
    EXPECT_GE(nodes.size(), clean_nodes.size());
  else
    EXPECT_EQ(nodes.size() + row.nodes_lost, clean_nodes.size());
  for (const auto& [nid, digest] : clean_nodes) {
    SCOPED_TRACE(pstdb::to_hex(nid));
    const auto it = nodes.find(nid);
    if (lost_nids.count(nid)) {
      EXPECT_EQ(it, nodes.end());
      if (row.how != damage::key_repeated) continue;
      try {
        opened.db->lookup_node_info(nid);
        ADD_FAILURE() << "found";
      } catch (const pstdb::key_not_found<unsigned int>& e) {
        EXPECT_THAT(e.why(),
                    HasSubstr(page_name.substr(0, page_name.size() - 2) + " gives key " + pstdb::to_hex(repeated_key)));
      }
      continue;
    }
    ASSERT_NE(it, nodes.end());
    EXPECT_EQ(it->second, digest);
  }
  EXPECT_TRUE(opened.db->node_exists(pstdb::nid_root_folder));
}

// The pages a scan takes: a stale leaf in space the allocation maps mark free
// is no source of entries, so a node deleted since never comes back; and a
// tree read from the scan holds each key once.
TEST(BtreeRepair, ARootThatCannotBeReadCountsOnlyWhatIsLost) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  for (const char* fixture : {"mixed-folders.pst", "unicode-cache.ost"}) {
    SCOPED_TRACE(fixture);
    const auto source = orvtest::Fixture(fixture);
    auto intact = ndbtest::open(source);
    const auto& g = intact->get_geometry();
    const auto clean = pstdb::check_btrees(intact);
    const auto root = intact->read_nbt_root()->get_page_reference();
    bytes_t b = ndbtest::read_file(source);
    b[root.offset + g.page_sig] ^= 0x01;
    auto copy = tmp.path() / "copy.pst";
    ndbtest::write_file(copy, b);
    auto opened = pstdb::open_database_tolerant(copy.wstring());
    EXPECT_EQ(opened.nbt.entries, clean.nbt.entries);
    EXPECT_EQ(opened.bbt.entries, clean.bbt.entries);
    EXPECT_EQ(ndbtest::node_digests(opened.db), ndbtest::node_digests(intact));
  }
}

// 4096-byte-page files: with the block B-tree's root and the leaf holding the
// most compressed blocks unreadable, that leaf's blocks are found by their
// trailers, and a compressed one inflates to the size its trailer gives, as
// the tree's entry would have it. A block that does not inflate to that size
// is not taken.
TEST(BtreeRepair, CompressedBlocksFoundByTheirTrailersInflate) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  const auto source = orvtest::Fixture("mtnman1965@outlook.com.ost");
  auto intact = ndbtest::open(source);
  const auto& g = intact->get_geometry();
  const auto clean_nodes = ndbtest::node_digests(intact);
  std::set<unsigned long long> data_blocks;
  pstdb::walk_btree_tolerant(intact->read_nbt_root(), [&](unsigned int, const pstdb::NBTLEAFENTRY_INFO& e) {
    data_blocks.insert(e.data_bid & ~1ull);
  });
  std::map<unsigned long long, pstdb::BBTLEAFENTRY_INFO> compressed;
  pstdb::walk_btree_tolerant(intact->read_bbt_root(), [&](unsigned long long key, const pstdb::BBTLEAFENTRY_INFO& e) {
    if (e.size != e.inflated_size) compressed.emplace(key, e);
  });
  const auto root = intact->read_bbt_root();
  std::vector<tree_page> leaves;
  for (const auto& p : pages_of(root, 0ull))
    if (p.level == 0) leaves.push_back(p);
  ASSERT_GE(leaves.size(), 2u);
  std::size_t most = 0, victim = 0;
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    const auto from = compressed.lower_bound(leaves[i].low);
    const auto to = i + 1 < leaves.size() ? compressed.lower_bound(leaves[i + 1].low) : compressed.end();
    if (const auto n = static_cast<std::size_t>(std::distance(from, to)); n > most) most = n, victim = i;
  }
  ASSERT_GT(most, 10u);
  // One of its compressed blocks that a node names.
  const auto end = victim + 1 < leaves.size() ? compressed.lower_bound(leaves[victim + 1].low) : compressed.end();
  auto named = compressed.lower_bound(leaves[victim].low);
  while (named != end && !data_blocks.count(named->first)) ++named;
  ASSERT_NE(named, end);
  const pstdb::BBTLEAFENTRY_INFO block = named->second;

  bytes_t b = ndbtest::read_file(source);
  b[root->get_page_reference().offset + g.page_sig] ^= 0xFF;
  b[leaves[victim].ref.offset + g.page_sig] ^= 0xFF;
  auto copy = tmp.path() / "copy.ost";
  ndbtest::write_file(copy, b);
  {
    auto opened = pstdb::open_database_tolerant(copy.wstring());
    ASSERT_TRUE(opened.db);
    EXPECT_EQ(opened.db->lookup_block_info(block.ref.id).inflated_size, block.inflated_size);
    EXPECT_EQ(ndbtest::node_digests(opened.db), clean_nodes);
  }

  // The block's trailer names one byte more than it inflates to (the CRC does not cover the trailer).
  const std::uint64_t size_at = block.ref.offset + g.aligned_block_size(block.size) - 6;
  put(b, size_at, block.inflated_size + 1u, 2);
  ndbtest::write_file(copy, b);
  auto opened = pstdb::open_database_tolerant(copy.wstring());
  ASSERT_TRUE(opened.db);
  try {
    EXPECT_NE(opened.db->lookup_block_info(block.ref.id).ref.offset, block.ref.offset);
  } catch (const std::exception&) {
    // not found: the node that names it cannot be read
  }
  for (const auto& [nid, digest] : ndbtest::node_digests(opened.db)) EXPECT_EQ(digest, clean_nodes.at(nid));
}

}  // namespace
