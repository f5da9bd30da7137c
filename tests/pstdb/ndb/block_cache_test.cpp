// The cache of inflated blocks: bounded by bytes, least recently used out first,
// shared by the block objects of separate node lookups.
#include <gtest/gtest.h>

#include <algorithm>

#include "ndb_test_util.h"
#include "pstdb/ndb/block_cache.h"
#include "support/TestSupport.h"

namespace {

pstdb::BBTLEAFENTRY_INFO entry(pstdb::block_id id, std::uint64_t offset, std::uint16_t size) {
  pstdb::BBTLEAFENTRY_INFO e;
  e.ref = {id, offset};
  e.size = size;
  e.inflated_size = 40;
  return e;
}

pstdb::block_cache::bytes_ptr bytes(std::size_t n, std::uint8_t fill) {
  return std::make_shared<const std::vector<std::uint8_t>>(n, fill);
}

TEST(BlockCache, KeepsTheMostRecentlyUsedWithinItsCapacity) {
  pstdb::block_cache cache(100);
  cache.insert(entry(4, 0, 10), bytes(40, 1));
  cache.insert(entry(8, 64, 10), bytes(40, 2));
  EXPECT_TRUE(cache.find(entry(4, 0, 10)).bytes);  // 4 becomes the most recent
  cache.insert(entry(12, 128, 10), bytes(40, 3));
  EXPECT_FALSE(cache.find(entry(8, 64, 10)).bytes);
  ASSERT_TRUE(cache.find(entry(4, 0, 10)).bytes);
  EXPECT_EQ(cache.find(entry(4, 0, 10)).bytes->front(), 1);
  EXPECT_EQ(cache.find(entry(12, 128, 10)).bytes->front(), 3);
  EXPECT_EQ(cache.size_bytes(), 80u);

  // The same id at another place or with other sizes is another block.
  EXPECT_FALSE(cache.find(entry(4, 512, 10)).bytes);
  EXPECT_FALSE(cache.find(entry(4, 0, 11)).bytes);

  // Bytes larger than the whole cache are not kept and evict nothing.
  cache.insert(entry(16, 192, 10), bytes(101, 4));
  EXPECT_FALSE(cache.find(entry(16, 192, 10)).bytes);
  EXPECT_EQ(cache.size_bytes(), 80u);

  // Inserting an id again replaces its bytes.
  cache.insert(entry(4, 0, 10), bytes(20, 5));
  EXPECT_EQ(cache.find(entry(4, 0, 10)).bytes->front(), 5);
  EXPECT_EQ(cache.size_bytes(), 60u);
}

TEST(BlockCache, FullWalkStaysBoundedAndLookupsShareInflatedBytes) {
  ORV_REQUIRE_FIXTURES();
  auto db = ndbtest::open(orvtest::Fixture("pstextractortest@outlook.com.ost"));
  ASSERT_TRUE(db);
  const auto& cache = dynamic_cast<pstdb::ost2013_pst&>(*db).get_block_cache();
  const auto walked = ndbtest::walk_all(db);
  EXPECT_GT(walked.block_bytes, cache.capacity_bytes());
  EXPECT_GT(cache.size_bytes(), 0u);
  EXPECT_LE(cache.size_bytes(), pstdb::default_block_cache_bytes);

  // Two lookups of a node whose data is one compressed block: two block objects over the
  // same inflated bytes.
  std::size_t checked = 0;
  pstdb::for_each_btree_entry<unsigned int, pstdb::NBTLEAFENTRY_INFO>(
      *db->read_nbt_root(), [&](unsigned int nid, const pstdb::NBTLEAFENTRY_INFO& e) {
        if (checked || e.data_bid == 0 || pstdb::bid_is_internal(e.data_bid)) return;
        auto info = db->lookup_block_info(e.data_bid);
        if (info.inflated_size == info.size) return;
        auto first = db->lookup_node(nid);
        auto second = db->lookup_node(nid);
        auto* a = dynamic_cast<pstdb::external_block*>(first->get_data_block());
        auto* b = dynamic_cast<pstdb::external_block*>(second->get_data_block());
        ASSERT_TRUE(a && b);
        EXPECT_NE(a, b);
        EXPECT_EQ(a->data().data(), b->data().data());
        EXPECT_EQ(a->get_total_size(), info.inflated_size);
        ++checked;
      });
  EXPECT_EQ(checked, 1u);
}

// Many tiny blocks are bounded by their number as well as by their bytes.
TEST(BlockCache, KeepsAtMostOneEntryPerKilobyteOfCapacity) {
  pstdb::block_cache cache(32 * 1024);  // 32 entries
  for (std::uint64_t id = 4; id < 4 + 4 * 40; id += 4) cache.insert(entry(id, id * 64, 10), bytes(8, 1));
  EXPECT_EQ(cache.size_bytes(), 32u * 8);
  EXPECT_FALSE(cache.find(entry(4, 4 * 64, 10)).bytes);
  EXPECT_TRUE(cache.find(entry(4 + 4 * 39, (4 + 4 * 39) * 64, 10)).bytes);
}

// Small plain blocks (heaps, tables) are kept, so a node looked up again shares
// their bytes; large plain blocks, which cost more to keep than to read, are not.
TEST(BlockCache, SmallPlainBlocksAreKeptLargeOnesNot) {
  ORV_REQUIRE_FIXTURES();
  auto db = ndbtest::open(orvtest::Fixture("enron.pst"));
  ASSERT_TRUE(db);
  bool small_seen = false, large_seen = false;
  pstdb::for_each_btree_entry<unsigned int, pstdb::NBTLEAFENTRY_INFO>(
      *db->read_nbt_root(), [&](unsigned int nid, const pstdb::NBTLEAFENTRY_INFO& e) {
        if (e.data_bid == 0 || pstdb::bid_is_internal(e.data_bid)) return;
        const auto info = db->lookup_block_info(e.data_bid);
        const bool small = info.size <= 4096;
        if ((small && small_seen) || (!small && large_seen)) return;
        auto first = db->lookup_node(nid);
        auto second = db->lookup_node(nid);
        auto* a = dynamic_cast<pstdb::external_block*>(first->get_data_block());
        auto* b = dynamic_cast<pstdb::external_block*>(second->get_data_block());
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->data().data() == b->data().data(), small) << "block of " << info.size << " bytes";
        (small ? small_seen : large_seen) = true;
      });
  EXPECT_TRUE(small_seen);
  EXPECT_TRUE(large_seen);
  ndbtest::walk_all(db);
  const auto& impl = dynamic_cast<pstdb::large_pst&>(*db);
  EXPECT_EQ(impl.get_block_cache().size_bytes(), 0u);  // enron.pst has no compressed blocks
  EXPECT_GT(impl.get_plain_block_cache().size_bytes(), 0u);
  EXPECT_LE(impl.get_plain_block_cache().size_bytes(), pstdb::plain_block_cache_bytes);
}

// A plain block read ahead is checked where it lies and decoded in its own copy:
// read twice (too large to be kept), it gives what a database that read nothing
// ahead gives.
TEST(BlockCache, BlocksReadAheadAreDecodedInTheirCopy) {
  ORV_REQUIRE_FIXTURES();
  const auto path = orvtest::Fixture("enron.pst");
  auto db = ndbtest::open(path);
  auto fresh = ndbtest::open(path);
  ASSERT_TRUE(db && fresh);
  ASSERT_EQ(db->get_crypt_method(), pstdb::crypt_permute);
  std::vector<pstdb::BBTLEAFENTRY_INFO> large;
  pstdb::for_each_btree_entry<unsigned long long, pstdb::BBTLEAFENTRY_INFO>(
      *db->read_bbt_root(), [&](unsigned long long, const pstdb::BBTLEAFENTRY_INFO& e) {
        if (pstdb::bid_is_external(e.ref.id) && e.size > 4096) large.push_back(e);
      });
  std::sort(large.begin(), large.end(), [](const auto& a, const auto& b) { return a.ref.offset < b.ref.offset; });
  std::size_t pairs = 0;
  for (std::size_t i = 1; i < large.size() && pairs < 3; ++i) {
    const auto& a = large[i - 1];
    const auto& b = large[i];
    if (b.ref.offset - a.ref.offset > 3 * 8192) continue;
    const std::vector<pstdb::block_id> ids{a.ref.id, b.ref.id};
    db->prefetch_blocks(ids);
    for (const auto& e : {a, b}) {
      auto want = std::dynamic_pointer_cast<pstdb::external_block>(fresh->read_data_block_by_id(fresh, e.ref.id));
      for (int read = 0; read < 2; ++read) {
        auto got = std::dynamic_pointer_cast<pstdb::external_block>(db->read_data_block_by_id(db, e.ref.id));
        ASSERT_TRUE(got && want);
        EXPECT_TRUE(std::ranges::equal(got->data(), want->data())) << "block " << e.ref.id << " read " << read;
      }
    }
    ++pairs;
  }
  EXPECT_EQ(pairs, 3u);
}

}  // namespace
