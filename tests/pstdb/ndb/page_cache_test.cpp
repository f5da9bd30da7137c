// B-tree pages read from the file are kept by a bounded cache, not by the tree:
// walks, lookups and writes give the same results with no cache at all, and a
// page the cache dropped is freed.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>

#include "ndb_test_util.h"
#include "pstdb/ndb/open_tolerant.h"
#include "pstdb/ndb/page_cache.h"
#include "support/TestSupport.h"
#include "write_check.h"

namespace {

namespace fs = std::filesystem;

pstdb::page_cache& cache_of(const std::shared_ptr<pstdb::db_context>& db) {
  return dynamic_cast<pstdb::large_pst&>(*db).get_page_cache();
}

// Every NBT entry with its data block's BBT entry, looked up during the walk (so
// that pages are read, and dropped, while the walk is on others).
std::map<unsigned int, std::pair<pstdb::NBTLEAFENTRY_INFO, pstdb::BBTLEAFENTRY_INFO>> nodes_and_blocks(
    const std::shared_ptr<pstdb::db_context>& db) {
  std::map<unsigned int, std::pair<pstdb::NBTLEAFENTRY_INFO, pstdb::BBTLEAFENTRY_INFO>> out;
  pstdb::for_each_btree_entry<unsigned int, pstdb::NBTLEAFENTRY_INFO>(
      *db->read_nbt_root(), [&](unsigned int nid, const pstdb::NBTLEAFENTRY_INFO& e) {
        out[nid] = {e, db->lookup_block_info(e.data_bid)};
        EXPECT_EQ(db->lookup_node_info(nid), e);
      });
  return out;
}

TEST(PageCache, ReadsGiveTheSameResultsWithoutACacheAndDroppedPagesAreFreed) {
  ORV_REQUIRE_FIXTURES();
  const auto path = orvtest::Fixture("enron.pst");
  auto cached = ndbtest::open(path);
  ASSERT_TRUE(cached);
  const auto want = nodes_and_blocks(cached);
  const auto want_totals = ndbtest::walk_all(cached);
  EXPECT_GT(cache_of(cached).page_count(), 0u);
  EXPECT_LE(cache_of(cached).size_bytes(), pstdb::default_page_cache_bytes);

  for (std::size_t capacity : {std::size_t(0), std::size_t(4096)}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    auto db = ndbtest::open(path);
    cache_of(db).set_capacity(capacity);
    auto root = std::dynamic_pointer_cast<pstdb::bbt_nonleaf_page>(db->read_bbt_root());
    ASSERT_TRUE(root);
    std::weak_ptr<pstdb::bbt_page> first_child = root->child_page(0);

    EXPECT_EQ(nodes_and_blocks(db), want);
    const auto totals = ndbtest::walk_all(db);
    EXPECT_EQ(totals.nodes, want_totals.nodes);
    EXPECT_EQ(totals.node_bytes, want_totals.node_bytes);
    EXPECT_EQ(totals.blocks, want_totals.blocks);
    const auto checked = pstdb::check_btrees(db);
    EXPECT_TRUE(checked.damaged.empty()) << checked.describe();
    EXPECT_EQ(checked.bbt.entries, want_totals.blocks);

    EXPECT_LE(cache_of(db).size_bytes(), capacity);
    EXPECT_TRUE(first_child.expired());
  }
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> b(n);
  std::mt19937 rng(seed);
  for (auto& c : b) c = static_cast<std::uint8_t>(rng());
  return b;
}

// Pages below this one that are in memory.
template <class K, class V>
std::size_t loaded_below(const std::shared_ptr<pstdb::bt_page<K, V>>& page) {
  auto mid = std::dynamic_pointer_cast<pstdb::bt_nonleaf_page<K, V>>(page);
  std::size_t n = 0;
  for (std::size_t k = 0; mid && k < mid->entry_count(); ++k)
    if (auto child = mid->loaded_child(k)) n += 1 + loaded_below<K, V>(child);
  return n;
}

// Changes go to copies of the pages read from the file; with nothing cached the
// tree reads them again (those a commit wrote too), and what was written, kept
// and deleted comes back.
TEST(PageCache, WritesWithoutACacheKeepEveryNode) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  const fs::path path = tmp.path() / "copy.pst";
  fs::copy_file(orvtest::Fixture("enron.pst"), path);
  const auto before = nodes_and_blocks(ndbtest::open(path));

  std::map<pstdb::node_id, std::vector<std::uint8_t>> written;
  {
    auto db = pstdb::open_database(path.wstring(), false);
    cache_of(db).set_capacity(0);
    for (std::uint32_t i = 0; i < 600; ++i) {
      auto nid = db->alloc_nid(pstdb::nid_type_message);
      auto n = db->create_node(nid);
      auto data = pattern(100 + i * 7, i);
      n->resize(data.size());
      n->write(data.data(), data.size(), 0);
      n->save();
      written[nid] = data;
      if (i == 300) {
        db->commit(true);
        // Pages the commit wrote are no longer held by the tree (the lookup that
        // ended last on this thread may hold one leaf).
        EXPECT_LE(loaded_below(db->read_bbt_root()), 1u);
        EXPECT_LE(loaded_below(db->read_nbt_root()), 1u);
      }
    }
    for (auto it = written.begin(); it != written.end();) {
      if (it->first % 3 == 0) {
        db->delete_node(it->first);
        it = written.erase(it);
      } else {
        ++it;
      }
    }
    db->commit(true);
  }
  auto rep = ndbtest::check_written_file(path);
  for (const auto& e : rep.errors) ADD_FAILURE() << e;

  auto db = ndbtest::open(path);
  const auto after = nodes_and_blocks(db);
  for (const auto& [nid, entry] : before) {
    auto it = after.find(nid);
    ASSERT_NE(it, after.end()) << nid;
    EXPECT_EQ(it->second.first, entry.first);
  }
  EXPECT_EQ(after.size(), before.size() + written.size());
  for (const auto& [nid, data] : written) {
    auto n = db->lookup_node(nid);
    std::vector<std::uint8_t> back(static_cast<std::size_t>(n->size()));
    ASSERT_EQ(n->read(back.data(), back.size(), 0), data.size());
    EXPECT_EQ(back, data) << nid;
  }
}

}  // namespace
