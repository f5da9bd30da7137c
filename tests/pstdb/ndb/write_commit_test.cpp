// Writing on temp copies of the fixtures: nodes and subnodes of every size class,
// rewrites and deletes, commits, and a check of the whole file after each commit.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>

#include "ndb_test_util.h"
#include "pstdb/ndb/allocation_map.h"
#include "support/TestSupport.h"
#include "write_check.h"

namespace {

using bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

bytes pattern(std::size_t n, std::uint32_t seed) {
  bytes b(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : b) {
    x = x * 1103515245u + 12345u;
    c = static_cast<std::uint8_t>(x >> 16);
  }
  return b;
}

// Expected content of the nodes a test wrote: node id -> (data, subnode id -> data).
struct written_node {
  bytes data;
  std::map<pstdb::node_id, bytes> subnodes;
};
using expected_nodes = std::map<pstdb::node_id, written_node>;

std::shared_ptr<pstdb::db_context> open_writable(const fs::path& p) { return pstdb::open_database(p.wstring(), false); }

void set_data(pstdb::node_impl& n, const bytes& data) {
  n.resize(data.size());
  if (!data.empty()) n.write(data.data(), data.size(), 0);
}

bytes read_data(pstdb::node_impl& n) {
  bytes out(static_cast<std::size_t>(n.size()));
  if (!out.empty()) {
    EXPECT_EQ(n.read(out.data(), out.size(), 0), out.size());
  }
  return out;
}

void expect_nodes(const fs::path& p, const expected_nodes& want) {
  auto db = ndbtest::open(p);
  ASSERT_TRUE(db);
  for (const auto& [nid, w] : want) {
    SCOPED_TRACE("node " + std::to_string(nid));
    auto n = db->lookup_node(nid);
    EXPECT_EQ(read_data(*n), w.data);
    auto entries = n->subnode_entries();
    ASSERT_EQ(entries.size(), w.subnodes.size());
    for (const auto& [snid, sdata] : w.subnodes) {
      auto s = n->make_node_for_nid(snid);
      EXPECT_EQ(read_data(*s), sdata);
    }
  }
}

// New problems only: the original writer's own leaks stay as they were.
void expect_clean(const fs::path& p, const ndbtest::write_report& baseline) {
  auto rep = ndbtest::check_written_file(p);
  for (const auto& e : rep.errors) ADD_FAILURE() << e;
  for (auto id : rep.count_mismatch)
    EXPECT_TRUE(baseline.count_mismatch.count(id)) << "count of block " << pstdb::to_hex(id) << " is off";
  for (auto at : rep.leaked_units)
    EXPECT_TRUE(baseline.leaked_units.count(at)) << "unit at " << pstdb::to_hex(at) << " is used by nothing";
}

class WriteCommit : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    auto src = orvtest::Fixture(GetParam());
    if (src.empty() || !fs::exists(src)) GTEST_SKIP() << "fixture absent";
    path_ = tmp_.path() / "copy.pst";
    fs::copy_file(src, path_);
    baseline_ = ndbtest::check_written_file(path_);
    // A file whose maps the original writer left invalid is rebuilt by the first commit.
    baseline_.errors.clear();
  }
  orvtest::TempDir tmp_;
  fs::path path_;
  ndbtest::write_report baseline_;
};

TEST_P(WriteCommit, NodesOfEverySizeReadBackAfterCommit) {
  expected_nodes want;
  {
    auto db = open_writable(path_);
    ASSERT_TRUE(db);
    const bool ansi = db->get_variant() == pstdb::db_variant::ansi;
    const std::uint64_t payload = ansi ? 8180 : 8176;
    const std::uint64_t level1 = payload * (ansi ? 1019 : 1021);
    std::vector<std::size_t> sizes = {0, 3, 3579, 3580, static_cast<std::size_t>(payload),
                                      static_cast<std::size_t>(payload + 1), 70000,
                                      static_cast<std::size_t>(level1 + 5000)};
    std::uint32_t seed = 1;
    for (std::size_t size : sizes) {
      auto nid = db->alloc_nid(pstdb::nid_type_message);
      auto n = db->create_node(nid);
      written_node w;
      w.data = pattern(size, seed++);
      set_data(*n, w.data);
      for (int k = 0; k < 3; ++k) {
        auto snid = db->alloc_nid(pstdb::nid_type_ltp);
        auto s = n->create_subnode(snid);
        bytes sd = pattern(static_cast<std::size_t>(k * 5000 + 10), seed++);
        set_data(*s, sd);
        s->save();
        w.subnodes[snid] = sd;
      }
      n->save();
      want[nid] = w;
    }
    db->commit(true);
  }
  expect_clean(path_, baseline_);
  expect_nodes(path_, want);

  // Rewrites, shrinks, a deleted subnode and a deleted node, then a second commit.
  {
    auto db = open_writable(path_);
    ASSERT_TRUE(db);
    auto it = want.begin();
    auto grow = db->lookup_node(it->first);
    it->second.data = pattern(20000, 77);
    set_data(*grow, it->second.data);
    grow->save();
    ++it;
    auto shrink = want.rbegin();
    auto big = db->lookup_node(shrink->first);
    shrink->second.data = pattern(9000, 78);
    set_data(*big, shrink->second.data);
    auto gone_sub = shrink->second.subnodes.begin()->first;
    big->save();
    big->delete_subnode(gone_sub);
    shrink->second.subnodes.erase(gone_sub);
    auto victim = std::next(want.begin(), 3)->first;
    db->delete_node(victim);
    want.erase(victim);
    db->commit(true);
    EXPECT_FALSE(db->node_exists(victim));
  }
  expect_clean(path_, baseline_);
  expect_nodes(path_, want);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, WriteCommit,
                         testing::Values("simple.pst", "contacts97-2002.pst", "nonUnicodeCP932.pst", "enron.pst",
                                         "outlook2019.pst"));

}  // namespace
