// Shape of the node and block B-trees after many inserts: keys in random order
// must not leave chains of nearly empty pages, keys in ascending order must leave
// full pages, and every key must read back from the file afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <numeric>
#include <random>

#include "ndb_test_util.h"
#include "pstdb/ndb/open_tolerant.h"
#include "support/TestSupport.h"
#include "write_check.h"

namespace {

namespace fs = std::filesystem;

// Entries per page of one tree, level by level (0 = leaves), in key order.
struct tree_shape {
  std::map<int, std::vector<std::size_t>> fill;
  std::map<int, std::size_t> max_entries;
  std::vector<std::uint64_t> keys;
  int depth = 0;

  std::size_t small_pages(int level, std::size_t at_most) const {
    const auto& f = fill.at(level);
    return static_cast<std::size_t>(std::count_if(f.begin(), f.end(), [&](std::size_t n) { return n <= at_most; }));
  }
  double mean_fill(int level) const {
    const auto& f = fill.at(level);
    return std::accumulate(f.begin(), f.end(), 0.0) / static_cast<double>(f.size()) /
           static_cast<double>(max_entries.at(level));
  }
};

template <class K, class V>
void walk_shape(const std::shared_ptr<pstdb::bt_page<K, V>>& page, tree_shape& shape) {
  const int level = page->get_level();
  shape.depth = std::max(shape.depth, level + 1);
  shape.max_entries[level] = static_cast<std::size_t>(page->get_max_entries());
  shape.fill[level].push_back(page->entry_count());
  if (level == 0) {
    for (std::size_t i = 0; i < page->entry_count(); ++i) shape.keys.push_back(page->key_at(i));
    return;
  }
  auto nonleaf = std::dynamic_pointer_cast<pstdb::bt_nonleaf_page<K, V>>(page);
  ASSERT_TRUE(nonleaf);
  for (std::size_t i = 0; i < nonleaf->entry_count(); ++i) walk_shape<K, V>(nonleaf->child_page(i), shape);
}

tree_shape nbt_shape(const std::shared_ptr<pstdb::db_context>& db) {
  tree_shape s;
  walk_shape<unsigned int, pstdb::NBTLEAFENTRY_INFO>(db->read_nbt_root(), s);
  return s;
}

tree_shape bbt_shape(const std::shared_ptr<pstdb::db_context>& db) {
  tree_shape s;
  walk_shape<unsigned long long, pstdb::BBTLEAFENTRY_INFO>(db->read_bbt_root(), s);
  return s;
}

struct order_case {
  const char* fixture;
  bool random;
};

class BTreeSplit : public testing::TestWithParam<order_case> {};

TEST_P(BTreeSplit, PagesStayFilledAndEveryKeyReadsBack) {
  const auto [fixture, random] = GetParam();
  auto src = orvtest::Fixture(fixture);
  if (src.empty() || !fs::exists(src)) GTEST_SKIP() << "fixture absent";
  orvtest::TempDir tmp;
  const fs::path path = tmp.path() / "copy.pst";
  fs::copy_file(src, path);

  // Node ids above those of the fixture, one node (and so one block) each.
  constexpr std::uint32_t count = 3000;
  std::map<pstdb::node_id, std::vector<std::uint8_t>> want;
  {
    auto db = pstdb::open_database(path.wstring(), false);
    ASSERT_TRUE(db);
    std::uint32_t above = 0;
    pstdb::for_each_btree_entry<unsigned int, pstdb::NBTLEAFENTRY_INFO>(
        *db->read_nbt_root(), [&](unsigned int nid, const pstdb::NBTLEAFENTRY_INFO&) { above = std::max(above, nid >> 5); });
    std::vector<std::uint32_t> indexes(count);
    std::iota(indexes.begin(), indexes.end(), above + 1);
    if (random) std::shuffle(indexes.begin(), indexes.end(), std::mt19937(7));
    for (std::uint32_t index : indexes) {
      const pstdb::node_id nid = pstdb::make_nid(pstdb::nid_type_message, index);
      std::vector<std::uint8_t> data(4 + index % 7);
      for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<std::uint8_t>(index >> (k % 3 * 8));
      auto n = db->create_node(nid);
      n->resize(data.size());
      n->write(data.data(), data.size(), 0);
      n->save();
      want[nid] = data;
    }
    db->commit(true);
  }

  const auto report = ndbtest::check_written_file(path);
  for (const auto& e : report.errors) ADD_FAILURE() << e;
  auto db = ndbtest::open(path);
  ASSERT_TRUE(db);
  const auto checked = pstdb::check_btrees(db);
  EXPECT_FALSE(checked.is_damaged()) << checked.describe();
  for (const auto& [nid, data] : want) {
    auto n = db->lookup_node(nid);
    std::vector<std::uint8_t> got(static_cast<std::size_t>(n->size()));
    ASSERT_EQ(n->read(got.data(), got.size(), 0), got.size());
    ASSERT_EQ(got, data) << "node " << nid;
  }

  const tree_shape nbt = nbt_shape(db);
  EXPECT_TRUE(std::is_sorted(nbt.keys.begin(), nbt.keys.end()));
  EXPECT_GE(nbt.keys.size(), count);
  // 3000 nodes fit four levels at half fill; pages left with one or two entries
  // (what splitting off only the last entry makes of middle inserts) stay rare.
  EXPECT_LE(nbt.depth, 4);
  for (int level = 0; level + 1 < nbt.depth; ++level) {
    SCOPED_TRACE("NBT level " + std::to_string(level));
    if (random) {
      if (nbt.fill.at(level).size() < 5) continue;
      EXPECT_GE(nbt.mean_fill(level), 0.6);
      EXPECT_LE(nbt.small_pages(level, 2) * 20, nbt.fill.at(level).size());
    } else {
      // In order, after every key of the fixture: every page but the last of its
      // level is full, bar the few holding the fixture's own nodes.
      const auto& f = nbt.fill.at(level);
      const std::size_t part = std::count_if(f.begin(), f.end() - 1, [&](std::size_t n) { return n < nbt.max_entries.at(level); });
      EXPECT_LE(part, level == 0 ? 4u : 1u);
    }
  }
  // Blocks are always added after the last: their pages fill completely.
  const tree_shape bbt = bbt_shape(db);
  EXPECT_TRUE(std::is_sorted(bbt.keys.begin(), bbt.keys.end()));
  EXPECT_GE(bbt.mean_fill(0), 0.9);
}

INSTANTIATE_TEST_SUITE_P(Orders, BTreeSplit,
                         testing::Values(order_case{"simple.pst", true}, order_case{"simple.pst", false},
                                         order_case{"contacts97-2002.pst", true}),
                         [](const testing::TestParamInfo<order_case>& info) {
                           return std::string(info.param.fixture[0] == 's' ? "Unicode" : "Ansi") +
                                  (info.param.random ? "Random" : "Ascending");
                         });

}  // namespace
