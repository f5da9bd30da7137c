// The write side's shortcuts against plain models: AMap scans that start at hints,
// DList entries that move instead of being re-listed, and a commit that looks only
// at the blocks the session released.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <utility>

#include "ndb_test_util.h"
#include "pstdb/ndb/allocation_map.h"
#include "support/TestSupport.h"
#include "write_check.h"

namespace {

namespace fs = std::filesystem;

class WriteShortcuts : public testing::Test {
 protected:
  std::shared_ptr<pstdb::db_context> copy(const char* name) {
    auto src = orvtest::Fixture(name);
    if (src.empty() || !fs::exists(src)) return nullptr;
    path_ = tmp_.path() / "copy.pst";
    fs::copy_file(src, path_);
    return pstdb::open_database(path_.wstring(), false);
  }
  orvtest::TempDir tmp_;
  fs::path path_;
};

// First fit from the region's start over a plain bitmap: what the AMap must answer.
struct first_fit_model {
  std::vector<bool> used = std::vector<bool>(pstdb::amap_layout::bits, false);
  std::uint64_t allocate(std::uint64_t n, bool page) {
    if (page) {
      for (std::uint64_t j = 1; j < pstdb::amap_layout::bits / 8; ++j) {
        if (std::any_of(used.begin() + j * 8, used.begin() + j * 8 + 8, [](bool b) { return b; })) continue;
        std::fill(used.begin() + j * 8, used.begin() + j * 8 + 8, true);
        return j * 8;
      }
      return 0;
    }
    std::uint64_t run = 0;
    for (std::uint64_t i = 8; i < used.size(); ++i) {
      run = used[i] ? 0 : run + 1;
      if (run == n) {
        std::fill(used.begin() + (i + 1 - n), used.begin() + i + 1, true);
        return i + 1 - n;
      }
    }
    return 0;
  }
};

// Random allocations of units and pages, frees in the middle and a page marked
// used from outside: every answer is the model's first fit.
TEST_F(WriteShortcuts, AMapHintsGiveTheFirstFit) {
  auto db = copy("simple.pst");
  if (!db) GTEST_SKIP() << "fixture absent";
  const auto& L = pstdb::amap_layout_of(db->get_variant());
  const std::uint64_t base = 0x4400 + 7 * L.region;
  std::mt19937 rng(11);
  for (int round = 0; round < 20; ++round) {
    pstdb::amap_page page(db, {base, base}, L);
    first_fit_model model;
    for (std::uint64_t i = 0; i < pstdb::amap_layout::bits; ++i) model.used[i] = page.unit_used(i);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> live;  // unit, count
    for (int step = 0; step < 400; ++step) {
      const unsigned pick = rng() % 10;
      if (pick < 3 && !live.empty()) {
        auto at = live.begin() + static_cast<long>(rng() % live.size());
        page.free_range(base + at->first * L.unit, at->second * L.unit, L);
        std::fill(model.used.begin() + at->first, model.used.begin() + at->first + at->second, false);
        live.erase(at);
      } else if (pick == 3) {
        const std::uint64_t unit = 8 + rng() % (pstdb::amap_layout::bits - 16);
        if (std::none_of(model.used.begin() + unit, model.used.begin() + unit + 2, [](bool b) { return b; })) {
          page.mark_allocated(base + unit * L.unit, 2 * L.unit, L);
          model.used[unit] = model.used[unit + 1] = true;
        }
      } else {
        const bool is_page = pick == 4;
        const std::uint64_t n = is_page ? 8 : 1 + rng() % 140;
        const std::uint64_t want = model.allocate(n, is_page);
        const std::uint64_t got = page.try_allocate(n * L.unit, is_page, L);
        ASSERT_EQ(got, want ? base + want * L.unit : 0) << "round " << round << " step " << step;
        if (want) live.emplace_back(want, n);
      }
    }
  }
}

// Entries keep the order a fresh list would give them: by free count, equal counts
// in the order they were last set.
TEST_F(WriteShortcuts, DListEntriesMoveAsIfListedAgain) {
  auto db = copy("simple.pst");
  if (!db) GTEST_SKIP() << "fixture absent";
  auto dl = db->create_dlist_page();
  std::vector<std::pair<std::uint64_t, std::uint32_t>> model;  // in list order, fewest free first
  std::mt19937 rng(3);
  for (int step = 0; step < 2000; ++step) {
    const std::uint32_t index = rng() % 40;
    const std::uint64_t slots = rng() % 12;
    if (rng() % 9 == 0) {
      dl->erase_entry(index);
      std::erase_if(model, [&](const auto& e) { return e.second == index; });
    } else {
      dl->set_entry(index, slots);
      std::erase_if(model, [&](const auto& e) { return e.second == index; });
      auto at = std::upper_bound(model.begin(), model.end(), slots,
                                 [](std::uint64_t s, const auto& e) { return s < e.first; });
      model.insert(at, {slots, index});
    }
    std::vector<std::uint32_t> want;
    for (auto it = model.rbegin(); it != model.rend(); ++it)
      want.push_back(static_cast<std::uint32_t>(it->first << 20) | it->second);
    ASSERT_EQ(dl->packed_entries(SIZE_MAX), want) << "step " << step;
    ASSERT_EQ(dl->entry_count(), model.size());
    if (!model.empty()) {
      ASSERT_EQ(dl->current_page(), model.back().second);
      const std::uint64_t need = rng() % 12;
      auto fit = std::upper_bound(model.begin(), model.end(), need,
                                  [](std::uint64_t s, const auto& e) { return s < e.first; });
      ASSERT_EQ(dl->find_fit(need), fit == model.end() ? -1 : static_cast<std::int64_t>(fit->second));
    }
  }
}

// A commit made while a child context lives drops nothing; the blocks released then
// are dropped by the next commit, with what they named, and the file stays clean.
TEST_F(WriteShortcuts, BlocksReleasedWhileDropsWaitAreDroppedLater) {
  auto db = copy("simple.pst");
  if (!db) GTEST_SKIP() << "fixture absent";
  const auto baseline = ndbtest::check_written_file(path_);
  std::vector<std::uint8_t> data(30000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  std::vector<pstdb::node_id> ids;
  for (int k = 0; k < 3; ++k) {
    ids.push_back(db->alloc_nid(pstdb::nid_type_message));
    auto n = db->create_node(ids.back());
    n->resize(data.size());
    n->write(data.data(), data.size(), 0);
    auto s = n->create_subnode(db->alloc_nid(pstdb::nid_type_ltp));
    s->resize(9000);
    s->write(data.data(), 9000, 0);
    s->save();
    n->save();
  }
  db->commit(true);
  {
    auto child = db->create_child_context();
    db->delete_node(ids[0]);
    auto n = db->lookup_node(ids[1]);
    n->resize(100);
    n->save();
    db->commit(true);
  }
  db->delete_node(ids[2]);
  db->commit(true);
  db.reset();
  auto rep = ndbtest::check_written_file(path_);
  for (const auto& e : rep.errors) ADD_FAILURE() << e;
  EXPECT_EQ(rep.count_mismatch, baseline.count_mismatch);
  EXPECT_EQ(rep.leaked_units, baseline.leaked_units);
  // The file's own unnamed blocks may go; none of the deleted nodes' blocks stays.
  for (auto id : rep.orphans) EXPECT_TRUE(baseline.orphans.count(id)) << "block " << pstdb::to_hex(id) << " stays unnamed";
  auto back = ndbtest::open(path_);
  EXPECT_FALSE(back->node_exists(ids[0]));
  EXPECT_EQ(back->lookup_node(ids[1])->size(), 100u);
  EXPECT_FALSE(back->node_exists(ids[2]));
}

// A node and a subnode with multi-block data saved again and again within one
// commit (only one block changing each time): each placed version names the
// unchanged blocks, and only the last version's names may count. The same with a
// child context alive at the commit (nothing dropped, every version counted), and
// then a commit that drops them.
TEST_F(WriteShortcuts, BlocksPlacedAgainWithinACommitCountOnce) {
  auto db = copy("simple.pst");
  if (!db) GTEST_SKIP() << "fixture absent";
  const auto baseline = ndbtest::check_written_file(path_);
  std::vector<std::uint8_t> data(60000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 5 + 1);
  const auto nid = db->alloc_nid(pstdb::nid_type_message);
  const auto sid = db->alloc_nid(pstdb::nid_type_ltp);
  auto rewrite = [&](int times, std::uint8_t seed) {
    for (int k = 0; k < times; ++k) {
      const bool fresh = !db->node_exists(nid);
      auto n = fresh ? db->create_node(nid) : db->lookup_node(nid);
      const std::size_t at = static_cast<std::size_t>(k) * 9973 % (data.size() / 2);
      data[at] = static_cast<std::uint8_t>(seed + k);
      auto s = fresh ? n->create_subnode(sid) : n->make_node_for_nid(sid);
      if (fresh) {
        n->resize(data.size());
        n->write(data.data(), data.size(), 0);
        s->resize(data.size() / 2);
        s->write(data.data(), data.size() / 2, 0);
      } else {
        n->write(&data[at], 1, at);
        s->write(&data[at], 1, at);
      }
      s->save();
      n->save();
    }
  };
  auto expect_clean = [&](const char* when) {
    SCOPED_TRACE(when);
    auto rep = ndbtest::check_written_file(path_);
    for (const auto& e : rep.errors) ADD_FAILURE() << e;
    for (auto id : rep.count_mismatch)
      EXPECT_TRUE(baseline.count_mismatch.count(id)) << "count of block " << pstdb::to_hex(id) << " is off";
    for (auto at : rep.leaked_units)
      EXPECT_TRUE(baseline.leaked_units.count(at)) << "unit at " << pstdb::to_hex(at) << " is used by nothing";
    auto back = ndbtest::open(path_);
    auto n = back->lookup_node(nid);
    std::vector<std::uint8_t> got(static_cast<std::size_t>(n->size()));
    n->read(got.data(), got.size(), 0);
    EXPECT_EQ(got, data);
    auto s = n->make_node_for_nid(sid);
    got.assign(static_cast<std::size_t>(s->size()), 0);
    s->read(got.data(), got.size(), 0);
    EXPECT_EQ(got, std::vector<std::uint8_t>(data.begin(), data.begin() + static_cast<long>(data.size() / 2)));
  };
  rewrite(6, 1);
  db->commit(true);
  expect_clean("first commit");
  {
    auto child = db->create_child_context();
    rewrite(4, 50);
    db->commit(true);
  }
  expect_clean("commit with a child context alive");
  rewrite(3, 90);
  db->commit(true);
  expect_clean("last commit");
}

}  // namespace
