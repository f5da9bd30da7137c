// The stored CRC of each B-tree page against the bytes it covers: a page whose
// CRC does not match is still used as it stands, the check of the trees names it,
// and a lookup that ends in it tells the reader's damage log (a node's entry read
// from a node B-tree leaf, a block found through a block B-tree leaf).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "image_builder.h"
#include "ndb_test_util.h"
#include "pstdb/ndb/block_damage.h"
#include "pstdb/ndb/crypt.h"
#include "pstdb/ndb/open_tolerant.h"
#include "support/TestSupport.h"

namespace {

using ndbtest::image_builder;
using pstdb::block_damage_log;
using pstdb::block_damage_scope;
using pstdb::damaged_unit;
using pstdb::db_variant;
using testing::HasSubstr;
using testing::IsEmpty;
using bytes = std::vector<std::uint8_t>;

bytes pattern(std::size_t n, std::uint8_t seed) {
  bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + seed);
  return b;
}

constexpr pstdb::node_id kNodes[] = {0x21, 0x42, 0x62, 0x84, 0xA4, 0xC4};

// Six nodes of a block each, two entries to a leaf page: both trees have
// intermediate pages above three leaves.
bytes build(db_variant v) {
  image_builder b(v, v == db_variant::ost2013 ? pstdb::crypt_none : pstdb::crypt_permute);
  b.set_entries_per_page(2);
  pstdb::block_id bid = 4;
  std::uint8_t seed = 0;
  for (pstdb::node_id nid : kNodes) {
    b.add_node(nid, b.add_external(bid, pattern(200 + seed, seed)));
    bid += 4;
    seed += 7;
  }
  return b.finish();
}

// The leaf page under root whose key range holds key.
template <class K, class V>
pstdb::page_reference leaf_of(std::shared_ptr<pstdb::bt_page<K, V>> page, K key) {
  while (auto nonleaf = std::dynamic_pointer_cast<pstdb::bt_nonleaf_page<K, V>>(page)) {
    std::size_t i = 0;
    while (i + 1 < nonleaf->entries().size() && !(key < nonleaf->entries()[i + 1].key)) ++i;
    page = nonleaf->child_page(i);
  }
  return page->get_page_reference();
}

std::uint64_t get(const bytes& b, std::uint64_t at, unsigned width) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) v |= std::uint64_t(b.at(at + i)) << (8 * i);
  return v;
}
void put(bytes& b, std::uint64_t at, std::uint64_t v, unsigned width) {
  for (unsigned i = 0; i < width; ++i) b.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
}

bytes read_node(const std::shared_ptr<pstdb::db_context>& db, pstdb::node_id nid) {
  auto n = db->lookup_node(nid);
  bytes out(static_cast<std::size_t>(n->size()));
  EXPECT_EQ(n->read(out.data(), out.size(), 0), out.size());
  return out;
}

enum class change {
  stored_crc,         // the page's CRC, nothing else
  redirect,           // the first node's data block id set to the second node's, the CRC left as it was
  redirect_crc_right  // the same, with the CRC made right again
};

struct page_row {
  const char* name;
  db_variant variant;
  bool bbt;
  change how;
};

const page_row kRows[] = {
    {"ANSI: NBT leaf CRC", db_variant::ansi, false, change::stored_crc},
    {"ANSI: NBT entry redirected", db_variant::ansi, false, change::redirect},
    {"ANSI: NBT entry redirected, CRC right", db_variant::ansi, false, change::redirect_crc_right},
    {"ANSI: BBT leaf CRC", db_variant::ansi, true, change::stored_crc},
    {"Unicode: NBT leaf CRC", db_variant::unicode, false, change::stored_crc},
    {"Unicode: NBT entry redirected", db_variant::unicode, false, change::redirect},
    {"Unicode: NBT entry redirected, CRC right", db_variant::unicode, false, change::redirect_crc_right},
    {"Unicode: BBT leaf CRC", db_variant::unicode, true, change::stored_crc},
    {"4K: NBT leaf CRC", db_variant::ost2013, false, change::stored_crc},
    {"4K: NBT entry redirected", db_variant::ost2013, false, change::redirect},
    {"4K: NBT entry redirected, CRC right", db_variant::ost2013, false, change::redirect_crc_right},
    {"4K: BBT leaf CRC", db_variant::ost2013, true, change::stored_crc},
};

void PrintTo(const page_row& row, std::ostream* os) { *os << row.name; }

class PageCrc : public testing::TestWithParam<page_row> {
 protected:
  std::shared_ptr<pstdb::db_context> open(const bytes& image) {
    auto p = tmp_.path() / ("image" + std::to_string(count_++) + ".pst");
    ndbtest::write_file(p, image);
    return ndbtest::open(p);
  }
  orvtest::TempDir tmp_;
  int count_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Rows, PageCrc, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<page_row>& info) { return orvtest::TestNameOf(info.param.name); });

// The leaf holding the first node (or its block) is changed. Its readers are
// told, each once; the nodes of the other leaves are not; every node reads
// whole, with the bytes its entry names.
TEST_P(PageCrc, AMismatchIsNamedAndToldToWhoeverFindsThroughThePage) {
  const page_row& row = GetParam();
  const pstdb::variant_geometry& g = pstdb::geometry_of(row.variant);
  bytes image = build(row.variant);
  std::map<pstdb::node_id, bytes> sound;
  pstdb::page_reference leaf;
  pstdb::block_id first_block = 0, second_block = 0;
  {
    auto db = open(image);
    ASSERT_TRUE(db);
    for (pstdb::node_id nid : kNodes) sound[nid] = read_node(db, nid);
    first_block = db->lookup_node_info(kNodes[0]).data_bid;
    second_block = db->lookup_node_info(kNodes[1]).data_bid;
    leaf = row.bbt ? leaf_of<unsigned long long, pstdb::BBTLEAFENTRY_INFO>(db->read_bbt_root(), first_block)
                   : leaf_of<unsigned int, pstdb::NBTLEAFENTRY_INFO>(db->read_nbt_root(), kNodes[0]);
    const auto checked = pstdb::check_btrees(db);
    EXPECT_THAT(checked.nbt.mismatched, IsEmpty());
    EXPECT_THAT(checked.bbt.mismatched, IsEmpty());
  }
  // The leaf starts with the first node, or its block.
  ASSERT_EQ(get(image, leaf.offset, 4), row.bbt ? first_block : kNodes[0]);
  const std::uint64_t crc_at = leaf.offset + g.page_crc;
  if (row.how == change::stored_crc) {
    image[crc_at] ^= 0x10;
  } else {
    ASSERT_EQ(get(image, leaf.offset + g.id_width, g.id_width), first_block);
    put(image, leaf.offset + g.id_width, second_block, g.id_width);
    if (row.how == change::redirect_crc_right)
      put(image, crc_at, pstdb::pst_header_crc(image.data() + leaf.offset, g.page_ptype), 4);
  }
  const bool told = row.how != change::redirect_crc_right;

  auto db = open(image);
  ASSERT_TRUE(db);
  const auto checked = pstdb::check_btrees(db);
  const auto& mismatched = row.bbt ? checked.bbt.mismatched : checked.nbt.mismatched;
  EXPECT_THAT(row.bbt ? checked.nbt.mismatched : checked.bbt.mismatched, IsEmpty());
  if (told) {
    ASSERT_EQ(mismatched.size(), 1u);
    EXPECT_EQ(mismatched[0].ref, leaf);
    EXPECT_EQ(mismatched[0].entries, 2u);
    ASSERT_EQ(checked.damaged.size(), 1u);
    EXPECT_THAT(checked.damaged[0], HasSubstr(std::string(row.bbt ? "BBT" : "NBT") + " page " +
                                              pstdb::to_hex(leaf.id) + " at offset " + pstdb::to_hex(leaf.offset) +
                                              ": stored CRC "));
    EXPECT_THAT(checked.damaged[0], HasSubstr("its 2 entries used as they stand"));
  } else {
    EXPECT_THAT(mismatched, IsEmpty());
    EXPECT_FALSE(checked.is_damaged());
  }

  for (int pass = 0; pass < 2; ++pass) {  // the second from the page cache
    SCOPED_TRACE(pass);
    for (pstdb::node_id nid : kNodes) {
      SCOPED_TRACE(pstdb::to_hex(nid));
      block_damage_log log;
      bytes got;
      {
        block_damage_scope scope(&log);
        got = read_node(db, nid);
      }
      const bool redirected = nid == kNodes[0] && row.how != change::stored_crc;
      EXPECT_EQ(got, redirected ? sound[kNodes[1]] : sound[nid]);
      // Found through the leaf: the first two nodes (their entries, or their blocks).
      const bool through = nid == kNodes[0] || nid == kNodes[1];
      if (told && through) {
        ASSERT_EQ(log.entries().size(), 1u);
        EXPECT_EQ(log.entries()[0].id, leaf.id);
        EXPECT_EQ(log.entries()[0].kind, row.bbt ? damaged_unit::bbt_page : damaged_unit::nbt_page);
        EXPECT_EQ(log.entries()[0].unit(), std::string(row.bbt ? "BBT" : "NBT") + " page " + pstdb::to_hex(leaf.id));
      } else {
        EXPECT_THAT(log.entries(), IsEmpty());
      }
    }
  }
}

// A page and a block of the same id are two units of a log.
TEST(PageDamageLog, APageAndABlockOfOneIdAreToldApart) {
  block_damage_log log;
  {
    block_damage_scope scope(&log);
    pstdb::note_block_damage({0x100, 1, 2});
    pstdb::note_block_damage({0x100, 3, 4, damaged_unit::nbt_page});
    pstdb::note_block_damage({0x100, 3, 4, damaged_unit::nbt_page});
  }
  ASSERT_EQ(log.entries().size(), 2u);
  EXPECT_EQ(log.entries()[0].unit(), "block 0x100");
  EXPECT_EQ(log.entries()[1].unit(), "NBT page 0x100");
  EXPECT_THAT(log.entries()[1].describe(), HasSubstr("the item's entry in the node B-tree was read from it"));
}

}  // namespace
