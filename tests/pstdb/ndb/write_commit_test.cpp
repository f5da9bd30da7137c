// Writing on temp copies of the fixtures: nodes and subnodes of every size class,
// rewrites and deletes, commits, and a check of the whole file after each commit.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>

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

namespace {

// A file that stops at a chosen write, as a crash would, and can lose a random
// part of what it wrote since its last flush.
class crashing_file : public pstdb::file {
 public:
  crashing_file(const fs::path& p, long stop_at, std::mt19937* lose) : pstdb::file(p.string(), false), stop_at_(stop_at), lose_(lose) {}

  std::size_t write(const bytes& buffer, std::uint64_t offset) override {
    if (writes_ == stop_at_) {
      crash();
      throw std::runtime_error("injected crash");
    }
    ++writes_;
    // What the write covers now, to put back if the crash loses it.
    bytes old(buffer.size(), 0);
    std::uint64_t size = fs::file_size(path());
    pstdb::file::flush();
    size = std::max<std::uint64_t>(size, fs::file_size(path()));
    if (offset < size) {
      bytes have(static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - offset)));
      pstdb::file::read(have, offset);
      std::copy(have.begin(), have.end(), old.begin());
    }
    undo_.emplace_back(offset, std::move(old));
    return pstdb::file::write(buffer, offset);
  }
  void flush() override {
    pstdb::file::flush();
    undo_.clear();
  }
  long writes() const { return writes_; }

 private:
  void crash() {
    if (lose_) {
      for (auto it = undo_.rbegin(); it != undo_.rend(); ++it)
        if ((*lose_)() & 1) pstdb::file::write(it->second, it->first);
    }
    pstdb::file::flush();
    undo_.clear();
  }
  long stop_at_;
  std::mt19937* lose_;
  long writes_ = 0;
  std::vector<std::pair<std::uint64_t, bytes>> undo_;
};

bool nodes_match(const fs::path& p, const expected_nodes& want) {
  try {
    auto db = ndbtest::open(p);
    for (const auto& [nid, w] : want) {
      auto n = db->lookup_node(nid);
      if (read_data(*n) != w.data) return false;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

class WriteFaults : public testing::Test {
 protected:
  orvtest::TempDir tmp_;
};

class InterruptedCommit : public testing::TestWithParam<const char*> {
 protected:
  orvtest::TempDir tmp_;
};

// Stopped after each write in turn (and losing a random part of the unflushed
// writes), a commit leaves the previous state or the new one, never a broken file;
// the next writer session rebuilds its maps and commits cleanly. Per variant: the
// page and block layouts differ.
TEST_P(InterruptedCommit, LeavesALastCommittedState) {
  auto src = orvtest::Fixture(GetParam());
  if (src.empty() || !fs::exists(src)) GTEST_SKIP() << "fixture absent";
  auto base = tmp_.path() / "base.pst";
  fs::copy_file(src, base);
  expected_nodes first, second;
  pstdb::node_id a;
  {
    auto db = open_writable(base);
    a = db->alloc_nid(4);
    auto n = db->create_node(a);
    first[a].data = pattern(12000, 1);
    set_data(*n, first[a].data);
    n->save();
    db->commit(true);
  }
  const bytes s1 = ndbtest::read_file(base);
  pstdb::node_id b = 0;
  auto session2 = [&](const std::shared_ptr<pstdb::db_context>& db) {
    auto na = db->lookup_node(a);
    second[a].data = pattern(300, 2);
    set_data(*na, second[a].data);
    na->save();
    for (int k = 0; k < 4; ++k) {
      b = db->alloc_nid(4);
      auto nb = db->create_node(b);
      second[b].data = pattern(static_cast<std::size_t>(5000 + 9000 * k), 3 + k);
      set_data(*nb, second[b].data);
      nb->save();
    }
    db->commit(true);
  };
  long total = 0;
  {
    auto p = tmp_.path() / "count.pst";
    ndbtest::write_file(p, s1);
    auto f = std::make_shared<crashing_file>(p, -1, nullptr);
    session2(pstdb::open_database(f));
    total = f->writes();
  }
  ASSERT_GT(total, 10);
  std::mt19937 rng(17);
  int old_states = 0, new_states = 0;
  for (int lose = 0; lose < 2; ++lose) {
    for (long k = 0; k < total; ++k) {
      SCOPED_TRACE("stop at write " + std::to_string(k) + (lose ? " losing unflushed writes" : ""));
      auto p = tmp_.path() / "crash.pst";
      ndbtest::write_file(p, s1);
      {
        auto f = std::make_shared<crashing_file>(p, k, lose ? &rng : nullptr);
        second.clear();
        EXPECT_THROW(session2(pstdb::open_database(f)), std::runtime_error);
      }
      const bool is_new = nodes_match(p, second);
      const bool is_old = nodes_match(p, first);
      ASSERT_TRUE(is_new || is_old);
      (is_new ? new_states : old_states)++;
      // The next session: a new node, a commit, a clean file.
      expected_nodes now = is_new ? second : first;
      {
        auto db = open_writable(p);
        auto c = db->alloc_nid(4);
        auto n = db->create_node(c);
        now[c].data = pattern(4000, 99);
        set_data(*n, now[c].data);
        n->save();
        db->commit(true);
      }
      auto rep = ndbtest::check_written_file(p);
      for (const auto& e : rep.errors) ADD_FAILURE() << e;
      EXPECT_TRUE(rep.count_mismatch.empty());
      EXPECT_TRUE(rep.leaked_units.empty());
      EXPECT_TRUE(nodes_match(p, now));
    }
  }
  EXPECT_GT(old_states, 0);
  EXPECT_GT(new_states, 0);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, InterruptedCommit, testing::Values("simple.pst", "nonUnicodeCP932.pst"));

// A hundred commits in a row with adds, rewrites and deletes stay clean.
TEST_F(WriteFaults, HundredCommitsStayClean) {
  auto src = orvtest::Fixture("contacts97-2002.pst");
  if (src.empty() || !fs::exists(src)) GTEST_SKIP() << "fixture absent";
  auto p = tmp_.path() / "many.pst";
  fs::copy_file(src, p);
  std::mt19937 rng(5);
  expected_nodes want;
  auto db = open_writable(p);
  for (int round = 0; round < 100; ++round) {
    auto nid = db->alloc_nid(4);
    auto n = db->create_node(nid);
    want[nid].data = pattern(rng() % 30000, round);
    set_data(*n, want[nid].data);
    if (round % 3 == 0) {
      auto s = n->create_subnode(db->alloc_nid(pstdb::nid_type_ltp));
      bytes sd = pattern(rng() % 9000, round + 1000);
      set_data(*s, sd);
      s->save();
      want[nid].subnodes[s->get_id()] = sd;
    }
    n->save();
    if (want.size() > 3) {
      auto it = std::next(want.begin(), static_cast<long>(rng() % want.size()));
      if (round % 2) {
        db->delete_node(it->first);
        want.erase(it);
      } else {
        auto m = db->lookup_node(it->first);
        it->second.data = pattern(rng() % 20000, round + 5000);
        set_data(*m, it->second.data);
        m->save();
      }
    }
    db->commit(true);
    if (round % 25 == 24) {
      auto rep = ndbtest::check_written_file(p);
      for (const auto& e : rep.errors) ADD_FAILURE() << "round " << round << ": " << e;
      EXPECT_TRUE(rep.count_mismatch.empty()) << round;
      EXPECT_TRUE(rep.leaked_units.empty()) << round;
    }
  }
  db.reset();
  expect_nodes(p, want);
}

// Offsets of the BBT pages the file's header names now.
std::set<std::uint64_t> bbt_pages(const fs::path& p) {
  auto db = ndbtest::open(p);
  std::set<std::uint64_t> out;
  std::function<void(const pstdb::page_reference&)> walk = [&](const pstdb::page_reference& ref) {
    out.insert(ref.offset);
    if (auto mid = std::dynamic_pointer_cast<pstdb::bbt_nonleaf_page>(db->read_bbt_page(ref)))
      for (const auto& e : mid->entries()) walk(e.ref);
  };
  walk(db->committed_root(true));
  return out;
}

// A large node whose leaf blocks lie among many others' in the BBT: after one of
// its leaves changes, the commit rewrites the BBT pages of what changed, not of
// every leaf its new extended block names again (their counts stay as they were).
TEST_F(WriteFaults, CommitAfterOneLeafChangesKeepsTheOtherLeavesPages) {
  auto src = orvtest::Fixture("simple.pst");
  if (src.empty() || !fs::exists(src)) GTEST_SKIP() << "fixture absent";
  auto p = tmp_.path() / "big.pst";
  fs::copy_file(src, p);
  expected_nodes want;
  pstdb::node_id big = 0;
  {
    auto db = open_writable(p);
    big = db->alloc_nid(4);
    auto n = db->create_node(big);
    // The node grows a leaf per round, between rounds of small nodes.
    for (int round = 0; round < 60; ++round) {
      const bytes piece = pattern(8000, round);
      want[big].data.insert(want[big].data.end(), piece.begin(), piece.end());
      n->resize(want[big].data.size());
      n->write(piece.data(), piece.size(), want[big].data.size() - piece.size());
      n->save();
      for (int k = 0; k < 40; ++k) {
        auto nid = db->alloc_nid(4);
        auto small = db->create_node(nid);
        want[nid].data = pattern(100 + k, round * 100 + k);
        set_data(*small, want[nid].data);
        small->save();
      }
      db->commit(true);
    }
  }
  const auto before = bbt_pages(p);
  {
    auto db = open_writable(p);
    auto n = db->lookup_node(big);
    want[big].data[want[big].data.size() - 5] ^= 0xFF;
    n->write(&want[big].data[want[big].data.size() - 5], 1, want[big].data.size() - 5);
    n->save();
    db->commit(true);
  }
  const auto after = bbt_pages(p);
  std::size_t fresh = 0;
  for (auto at : after) fresh += before.count(at) ? 0 : 1;
  // Two blocks replaced and their pages' parents; the 59 unchanged leaves lie on
  // pages of their own.
  EXPECT_LT(fresh, 15u) << "of " << after.size() << " BBT pages";
  auto rep = ndbtest::check_written_file(p);
  for (const auto& e : rep.errors) ADD_FAILURE() << e;
  EXPECT_TRUE(rep.count_mismatch.empty());
  EXPECT_TRUE(rep.leaked_units.empty());
  expect_nodes(p, want);
}

// Child contexts: changes reach the parent on commit; a conflicting commit changes nothing.
TEST_F(WriteFaults, ChildContextsCommitIntoTheirParent) {
  auto src = orvtest::Fixture("simple.pst");
  if (src.empty() || !fs::exists(src)) GTEST_SKIP() << "fixture absent";
  auto p = tmp_.path() / "child.pst";
  fs::copy_file(src, p);
  auto root = open_writable(p);
  auto child = root->create_child_context();
  const auto nid = root->alloc_nid(4);
  {
    auto n = child->create_node(nid);
    bytes d = pattern(5000, 1);
    set_data(*n, d);
    n->save();
  }
  EXPECT_FALSE(root->node_exists(nid));
  child->commit(true);
  EXPECT_TRUE(root->node_exists(nid));
  // Both insert the same node: the child's commit is refused and leaves the parent as it was.
  auto child2 = root->create_child_context();
  const auto clash = root->alloc_nid(4);
  root->create_node(clash)->save();
  child2->create_node(clash)->save();
  auto before = root->lookup_node_info(clash);
  EXPECT_THROW(child2->commit(true), pstdb::node_save_error);
  EXPECT_EQ(root->lookup_node_info(clash), before);
  child2->commit(true);  // nothing left to apply
  child.reset();
  child2.reset();
  root->commit(true);
  root.reset();
  auto rep = ndbtest::check_written_file(p);
  for (const auto& e : rep.errors) ADD_FAILURE() << e;
  EXPECT_TRUE(nodes_match(p, expected_nodes{}));
  EXPECT_TRUE(ndbtest::open(p)->node_exists(nid));
}

// A commit keeps the counts of the leaves a rewritten extended block names again;
// a count raised meanwhile by a child context's commit is the one a later drop
// counts down from. Here the leaves come to be named by a second node's extended
// block, and deleting the first node must leave them to the second.
TEST_F(WriteFaults, CountsRaisedByAChildContextHoldAtTheNextDrop) {
  auto src = orvtest::Fixture("simple.pst");
  if (src.empty() || !fs::exists(src)) GTEST_SKIP() << "fixture absent";
  auto p = tmp_.path() / "shared.pst";
  fs::copy_file(src, p);
  auto root = open_writable(p);
  const auto first = root->alloc_nid(4);
  bytes data = pattern(24000, 7);  // three leaves under one extended block
  auto change_last_leaf = [&](pstdb::node_impl& n, bytes& d) {
    d.back() ^= 0xFF;
    n.write(&d.back(), 1, d.size() - 1);
    n.save();
  };
  {
    auto n = root->create_node(first);
    set_data(*n, data);
    n->save();
    root->commit(true);
    change_last_leaf(*n, data);  // the new extended block names the first two leaves again
    root->commit(true);
  }
  const auto second = root->alloc_nid(4);
  bytes copy = data;
  {
    auto child = root->create_child_context();
    auto m = child->create_node(second);
    m->copy_blocks_from(*child->lookup_node(first));
    change_last_leaf(*m, copy);  // its own extended block names the first two leaves too
    child->commit(true);
  }
  root->delete_node(first);
  root->commit(true);
  root.reset();
  auto rep = ndbtest::check_written_file(p);
  for (const auto& e : rep.errors) ADD_FAILURE() << e;
  EXPECT_TRUE(rep.count_mismatch.empty());
  EXPECT_TRUE(rep.leaked_units.empty());
  expected_nodes want;
  want[second].data = copy;
  EXPECT_TRUE(nodes_match(p, want));
  EXPECT_FALSE(ndbtest::open(p)->node_exists(first));
}

// Where each variant keeps its next-block-id counter, and the header CRCs to redo.
struct next_bid_field {
  const char* fixture;
  std::size_t at, width, full_crc_at;
};
const next_bid_field kNextBid[] = {{"contacts97-2002.pst", 24, 4, 0}, {"simple.pst", 516, 8, 524}};

// A copy of the fixture whose next-block-id counter is change(old value); returns the old value.
std::uint64_t copy_with_next_bid(const next_bid_field& f, const fs::path& p,
                                 const std::function<std::uint64_t(std::uint64_t)>& change) {
  bytes image = ndbtest::read_file(orvtest::Fixture(f.fixture));
  std::uint64_t old = 0;
  for (std::size_t i = 0; i < f.width; ++i) old |= std::uint64_t{image[f.at + i]} << (8 * i);
  const std::uint64_t next = change(old);
  for (std::size_t i = 0; i < f.width; ++i) image[f.at + i] = static_cast<std::uint8_t>(next >> (8 * i));
  auto put32 = [&](std::size_t off, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) image[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put32(4, pstdb::pst_header_crc(image.data() + 8, 471));
  if (f.full_crc_at) put32(f.full_crc_at, pstdb::pst_header_crc(image.data() + 8, 516));
  ndbtest::write_file(p, image);
  return old;
}

// A damaged next-block-id counter with its reserved or internal bit set still gives
// ids that step by 4, so what a commit writes reads back.
TEST_F(WriteFaults, OddNextBlockIdStillGivesReadableBlocks) {
  for (const auto& r : kNextBid) {
    for (std::uint64_t low : {1u, 2u, 3u}) {
      SCOPED_TRACE(std::string(r.fixture) + " low bits " + std::to_string(low));
      auto src = orvtest::Fixture(r.fixture);
      if (src.empty() || !fs::exists(src)) GTEST_SKIP() << "fixture absent";
      auto p = tmp_.path() / "odd-bid.pst";
      const std::uint64_t next = copy_with_next_bid(r, p, [&](std::uint64_t v) { return v | low; }) | low;
      expected_nodes want;
      {
        auto db = open_writable(p);
        const auto b = db->alloc_bid(false);
        EXPECT_EQ(b % 4, 0u);
        EXPECT_GT(b, next);
        auto nid = db->alloc_nid(4);
        auto n = db->create_node(nid);
        want[nid].data = pattern(20000, 3);
        set_data(*n, want[nid].data);
        n->save();
        db->commit(true);
      }
      EXPECT_TRUE(nodes_match(p, want));
      auto rep = ndbtest::check_written_file(p);
      for (const auto& e : rep.errors) ADD_FAILURE() << e;
      fs::remove(p);
    }
  }
}

// A counter below the ids the file uses hands out ids of existing blocks: saving a
// new block under one is refused, and the blocks the file holds keep their data.
TEST_F(WriteFaults, NextBlockIdOfAnExistingBlockIsRefused) {
  for (const auto& r : kNextBid) {
    SCOPED_TRACE(r.fixture);
    auto src = orvtest::Fixture(r.fixture);
    if (src.empty() || !fs::exists(src)) GTEST_SKIP() << "fixture absent";
    auto p = tmp_.path() / "low-bid.pst";
    copy_with_next_bid(r, p, [](std::uint64_t) { return 4; });
    auto contents = [&] {
      std::map<std::pair<pstdb::node_id, pstdb::node_id>, bytes> all;
      auto db = ndbtest::open(p);
      std::vector<pstdb::node_id> nids;
      pstdb::for_each_btree_entry<unsigned int, pstdb::NBTLEAFENTRY_INFO>(
          *db->read_nbt_root(), [&](unsigned int nid, const pstdb::NBTLEAFENTRY_INFO&) { nids.push_back(nid); });
      for (auto nid : nids) {
        // A node the original writer left unreadable must stay so, with the same error.
        try {
          auto n = db->lookup_node(nid);
          all[{nid, 0}] = read_data(*n);
          for (const auto& e : n->subnode_entries()) all[{nid, e.nid}] = read_data(*n->make_node_for_nid(e.nid));
        } catch (const std::exception& e) {
          all[{nid, 1}] = bytes(e.what(), e.what() + std::strlen(e.what()));
        }
      }
      return all;
    };
    const auto before = contents();
    {
      auto db = open_writable(p);
      auto n = db->create_node(db->alloc_nid(4));
      bytes data = pattern(20000, 4);
      EXPECT_THROW(
          {
            // Ids 4, 8, 12... until one the file uses; the first such save is refused.
            for (int k = 0; k < 200; ++k) {
              set_data(*n, data);
              n->save();
              data = pattern(20000, 5 + k);
            }
          },
          pstdb::database_corrupt);
      db->commit(true);
    }
    const auto after = contents();
    for (const auto& [key, data] : before) {
      auto it = after.find(key);
      ASSERT_NE(it, after.end()) << "node " << key.first << " lost";
      EXPECT_EQ(it->second, data) << "node " << key.first << " subnode " << key.second << " changed";
    }
    auto rep = ndbtest::check_written_file(p);
    for (const auto& e : rep.errors) ADD_FAILURE() << e;
    fs::remove(p);
  }
}

// A remove or release of an absent id is refused, not turned into an insert.
TEST_F(WriteFaults, AbsentIdsAreNotInserted) {
  auto src = orvtest::Fixture("simple.pst");
  if (src.empty() || !fs::exists(src)) GTEST_SKIP() << "fixture absent";
  auto p = tmp_.path() / "absent.pst";
  fs::copy_file(src, p);
  auto db = open_writable(p);
  EXPECT_THROW(db->make_nbt_update(pstdb::NBTLEAFENTRY_INFO{0x7FFFFE4, 0, 0, 0}, true), pstdb::key_not_found<unsigned int>);
  pstdb::BBTLEAFENTRY_INFO e;
  e.ref.id = 0xFFFFFFF0;
  EXPECT_THROW(db->make_bbt_update(e, true), pstdb::key_not_found<unsigned long long>);
  EXPECT_THROW(db->delete_node(0x7FFFFE4), pstdb::key_not_found<unsigned int>);
}

// Sets header fields (offset -> value, written `width` bytes wide) and redoes the header's CRCs.
void patch_header(bytes& image, std::size_t width, const std::map<std::size_t, std::uint64_t>& fields) {
  for (const auto& [at, value] : fields)
    for (std::size_t i = 0; i < width; ++i) image[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  auto put32 = [&](std::size_t off, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) image[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put32(4, pstdb::pst_header_crc(image.data() + 8, 471));
  if ((image[10] | image[11] << 8) >= 20) put32(524, pstdb::pst_header_crc(image.data() + 8, 516));
}

// The writer's allocation map is sized from the header's end of file: one past
// what the file holds is damage, refused with both sizes before anything is
// allocated for it (a huge claim once asked for gigabytes), and the file is
// left as it was. A file longer than its header says, as a session that grew it
// and did not commit leaves it, is sound.
TEST_F(WriteFaults, AnEndOfFilePastTheFilesSizeIsRefused) {
  enum class claim { own, far, one_region_more };
  struct Case {
    const char* name;
    claim eof;
    std::uint8_t amap_valid;
    std::int64_t size_change;  // bytes cut off (negative) or added at the end
    bool refused;
  };
  const Case cases[] = {
      {"a far end, AMaps valid", claim::far, 2, 0, true},
      {"a far end, AMaps to rebuild", claim::far, 4, 0, true},
      {"one region past the end", claim::one_region_more, 2, 0, true},
      {"the file cut short", claim::own, 2, -0x8000, true},
      {"the file longer than its header says", claim::own, 2, 0x8000, false},
  };
  for (const char* fixture : {"contacts97-2002.pst", "simple.pst"}) {
    auto src = orvtest::Fixture(fixture);
    if (src.empty() || !fs::exists(src)) GTEST_SKIP() << "fixture absent";
    const auto& geo = ndbtest::open(src)->get_geometry();
    const auto& layout = pstdb::amap_layout_of(geo.variant);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(fixture) + ": " + c.name);
      bytes image = ndbtest::read_file(src);
      std::uint64_t eof = 0;
      for (std::size_t i = 0; i < geo.id_width; ++i) eof |= std::uint64_t{image[geo.hdr_file_eof + i]} << (8 * i);
      std::map<std::size_t, std::uint64_t> fields;
      if (c.eof != claim::own) {
        // An ANSI file's offsets are 32 bits wide.
        if (c.eof == claim::far) eof = geo.id_width == 4 ? 0x7FFF0000ull : 0x4000000040000ull;
        if (c.eof == claim::one_region_more) eof += layout.region;
        const std::uint64_t last = pstdb::amap_layout::first_amap +
                                   (eof - layout.page_size - pstdb::amap_layout::first_amap) / layout.region * layout.region;
        fields = {{geo.hdr_file_eof, eof}, {geo.hdr_amap_last, last}};
      }
      image[geo.hdr_amap_valid] = c.amap_valid;
      patch_header(image, geo.id_width, fields);
      if (c.size_change < 0) image.resize(image.size() - static_cast<std::size_t>(-c.size_change));
      if (c.size_change > 0) image.resize(image.size() + static_cast<std::size_t>(c.size_change), 0);
      const auto p = tmp_.path() / "claimed-eof.pst";
      ndbtest::write_file(p, image);
      auto db = open_writable(p);
      ASSERT_TRUE(db);
      if (!c.refused) {
        EXPECT_NO_THROW(db->get_allocation_map());
        continue;
      }
      try {
        db->get_allocation_map();
        ADD_FAILURE() << "the header's claim was taken";
      } catch (const pstdb::database_corrupt& e) {
        EXPECT_EQ(std::string(e.what()), "allocation map: the header's end of file " + pstdb::to_hex(eof) +
                                             " lies past the file's real size " + pstdb::to_hex(image.size()));
      }
      db.reset();
      EXPECT_EQ(ndbtest::read_file(p), image);
    }
  }
}

// The file the write side's fuzzer found the claim with (kept in its corpus):
// its header's CRCs made right as the fuzzer makes them, it opens, and its
// allocation map is refused with the cause.
TEST_F(WriteFaults, TheFuzzersHugeEndOfFileIsRefused) {
  bytes image = ndbtest::read_file(fs::path(ORV_TESTS_SOURCE_DIR) / "fuzz/corpus/ndbwrite/795358dc7c66ecb11e44bcbd394182656566b822");
  ASSERT_EQ(image.size(), 31653u);
  patch_header(image, 8, {});
  const auto p = tmp_.path() / "fuzzed.pst";
  ndbtest::write_file(p, image);
  auto db = open_writable(p);
  ASSERT_TRUE(db);
  try {
    db->get_allocation_map();
    ADD_FAILURE() << "the header's claim was taken";
  } catch (const pstdb::database_corrupt& e) {
    EXPECT_EQ(std::string(e.what()),
              "allocation map: the header's end of file 0x4000000040000 lies past the file's real size 0x7ba5");
  }
}

}  // namespace
