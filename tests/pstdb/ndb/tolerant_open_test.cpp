// The tolerant open: damaged headers and root references, damaged B-tree pages
// below the roots, and files that are not personal-folder files at all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "ndb_test_util.h"
#include "pstdb/ndb/btree_walk.h"
#include "pstdb/ndb/crypt.h"
#include "pstdb/ndb/open_tolerant.h"
#include "support/TestSupport.h"

namespace {

using bytes_t = std::vector<std::uint8_t>;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// Every node's data and subnodes, by node id, as an FNV-1a digest of its bytes;
// nodes that fail to read are left out.
std::map<unsigned int, std::uint64_t> node_digests(const std::shared_ptr<pstdb::db_context>& db) {
  std::vector<unsigned int> ids;
  pstdb::walk_btree_tolerant(db->read_nbt_root(),
                             [&](unsigned int nid, const pstdb::NBTLEAFENTRY_INFO&) { ids.push_back(nid); });
  std::map<unsigned int, std::uint64_t> out;
  std::function<void(pstdb::node_impl&, std::uint64_t&)> digest = [&](pstdb::node_impl& n, std::uint64_t& h) {
    std::vector<std::uint8_t> data(static_cast<std::size_t>(n.size()));
    if (!data.empty() && n.read(data.data(), data.size(), 0) != data.size()) throw std::runtime_error("short read");
    for (auto c : data) h = (h ^ c) * 1099511628211ull;
    for (const auto& e : n.subnode_entries()) {
      auto sub = n.make_node_for_nid(e.nid);
      digest(*sub, h);
    }
  };
  for (auto nid : ids) {
    try {
      std::uint64_t h = 14695981039346656037ull;
      auto n = db->lookup_node(nid);
      digest(*n, h);
      out[nid] = h;
    } catch (const std::exception&) {
    }
  }
  return out;
}

std::string refusal(const std::filesystem::path& p) {
  try {
    pstdb::open_database_tolerant(p.wstring());
    return "opened";
  } catch (const pstdb::database_corrupt& e) {
    return e.what();
  }
}

TEST(TolerantOpen, DamagedFixtures) {
  ORV_REQUIRE_FIXTURES();
  // Mid-write: both CRCs wrong, and where the header's BBT root was, a page
  // whose trailer checks out over entries that do not; the newest sound BBT top
  // page stands in, and with it the NBT's newer top page, which holds one node
  // more (a message) than the header's.
  auto crc = pstdb::open_database_tolerant(orvtest::Fixture("damaged/bad-header-crc.pst").wstring());
  ASSERT_TRUE(crc.db);
  EXPECT_EQ(crc.describe(),
            "header CRC, NBT root page (read from page 0x154 at offset 0x8200), "
            "BBT root page (read from page 0x150 at offset 0x8800)");
  EXPECT_EQ(crc.nbt.entries, 35u);
  EXPECT_TRUE(crc.db->node_exists(0x200024));
  EXPECT_THAT(crc.nbt.lost, IsEmpty());
  EXPECT_THAT(crc.bbt.lost, IsEmpty());
  auto crc_nodes = node_digests(crc.db);
  EXPECT_EQ(crc_nodes.size(), crc.nbt.entries);  // every node reads
  EXPECT_TRUE(crc.db->node_exists(pstdb::nid_root_folder));

  auto roots = pstdb::open_database_tolerant(orvtest::Fixture("damaged/root-pointers-mismatch.pst").wstring());
  ASSERT_TRUE(roots.db);
  EXPECT_THAT(roots.damaged, ElementsAre("NBT root page id", "BBT root page id"));
  EXPECT_GT(roots.nbt.entries, 100u);
  EXPECT_GT(node_digests(roots.db).size(), 100u);

  // Not personal-folder files: refused, never read into garbage.
  EXPECT_EQ(refusal(orvtest::Fixture("damaged/mbox-named-pst.pst")), "header: no personal-folder magic");
  EXPECT_EQ(refusal(orvtest::Fixture("damaged/not-a-pst-file.txt")), "header: no personal-folder magic");
  EXPECT_EQ(refusal(orvtest::Fixture("damaged/truncated-in-header.bin")),
            "file of 40 bytes is shorter than a personal-folder header");
  // The strict open of a sound file and the tolerant one agree.
  auto sound = pstdb::open_database_tolerant(orvtest::Fixture("damaged/data-past-eof.pst").wstring());
  EXPECT_THAT(sound.damaged, ElementsAre("end-of-file offset"));
  EXPECT_EQ(node_digests(sound.db), node_digests(ndbtest::open(orvtest::Fixture("damaged/data-past-eof.pst"))));
}

// Every byte of the header damaged in turn, in a Unicode, an ANSI and a
// 4096-byte-page file: a field the reading does not need costs nothing (every
// node reads as in the intact file: checked in full for the first byte of each
// field the reading uses and every 32nd other byte, by the trees' entry counts
// for the rest); a root reference whose page cannot be found is refused.
TEST(TolerantOpen, EachHeaderFieldDamaged) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  struct variant_case {
    const char* fixture;
    std::size_t header_size, crc_end, eof, nbt, bbt, crypt;
    unsigned w;  // width of ids and offsets
  } cases[] = {
      {"simple.pst", 568, 528, 184, 216, 232, 513, 8},
      {"contacts97-2002.pst", 512, 479, 168, 184, 192, 461, 4},
      {"mtnman1965@outlook.com.ost", 568, 528, 184, 216, 232, 513, 8},
  };
  for (const auto& vc : cases) {
    SCOPED_TRACE(vc.fixture);
    const auto source = orvtest::Fixture(vc.fixture);
    bytes_t intact = ndbtest::read_file(source);
    intact.resize(vc.header_size);
    auto sound = pstdb::check_btrees(ndbtest::open(source));
    const auto expected = node_digests(sound.db);
    ASSERT_GT(expected.size(), 20u);
    // One copy per file; each case rewrites only its header.
    auto copy = tmp.path() / "copy.pst";
    std::filesystem::copy_file(source, copy, std::filesystem::copy_options::overwrite_existing);
    auto check = [&](const std::string& what, const bytes_t& b, const std::string& want, bool full) {
      SCOPED_TRACE(what);
      {
        std::fstream out(copy, std::ios::binary | std::ios::in | std::ios::out);
        out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(vc.header_size));
      }
      std::string got;
      try {
        auto r = pstdb::open_database_tolerant(copy.wstring());
        got = r.describe();
        EXPECT_EQ(r.nbt.entries, sound.nbt.entries);
        EXPECT_EQ(r.bbt.entries, sound.bbt.entries);
        if (full) {
          EXPECT_EQ(node_digests(r.db), expected);
        }
      } catch (const pstdb::database_corrupt&) {
        got = "refused";
      }
      EXPECT_EQ(got, want);
    };
    auto in = [](std::size_t at, std::size_t from, std::size_t width) { return at >= from && at < from + width; };
    for (std::size_t at = 0; at < vc.header_size; ++at) {
      const std::string where = "byte " + std::to_string(at);
      bytes_t b = intact;
      if (at < 4) {
        b[at] ^= 0x01;
        check(where + " (magic)", b, "header magic", at == 0);  // outside the CRCs
        b[(at + 1) % 4] ^= 0x01;
        check(where + " and the next (magic)", b, "refused", false);
      } else if (at == 10) {
        b[10] = 30;  // names no variant: the roots tell which one it is
        b[11] = 0;
        check(where + " (version)", b, "header CRC, header version", true);
      } else if (at == 11) {
        continue;
      } else if (in(at, vc.eof, vc.w)) {
        b[at] ^= 0x01;
        check(where + " (end-of-file offset)", b, "header CRC, end-of-file offset", at == vc.eof);
      } else if (in(at, vc.nbt, vc.w) || in(at, vc.bbt, vc.w)) {
        b[at] ^= 0x01;  // the page keeps its own id
        check(where + " (root page id)", b,
              std::string("header CRC, ") + (at < vc.bbt ? "NBT" : "BBT") + " root page id",
              at == vc.nbt || at == vc.bbt);
      } else if (in(at, vc.nbt + vc.w, vc.w) || in(at, vc.bbt + vc.w, vc.w)) {
        const std::size_t first = in(at, vc.nbt + vc.w, vc.w) ? vc.nbt + vc.w : vc.bbt + vc.w;
        if (at == first) {
          b[at] ^= 0x40;  // 64 bytes off: no page there
        } else if (at == first + vc.w - 1) {
          b[at] ^= 0x01;  // far past the end of the file
        } else {
          continue;  // may land on another page of the tree
        }
        check(where + " (root page offset)", b, "refused", false);
      } else if (at == vc.crypt) {
        b[at] ^= 0x01;  // the other plausible code
        check(where + " (data encoding)", b, "header CRC, data encoding code", true);
        b[at] = 7;  // no code at all
        check(where + " (data encoding)", b, "header CRC, data encoding code", true);
      } else {
        b[at] ^= 0x01;
        const bool covered = at >= 4 && at < vc.crc_end;
        check(where, b, covered ? "header CRC" : "", at % 32 == 0);
      }
    }
  }
}

// Flips a byte inside one B-tree page below the root, by the page's position.
struct page_at {
  pstdb::page_reference ref;
  std::uint16_t level = 0;
};

template <class P>
std::vector<page_at> child_pages(const std::shared_ptr<P>& root) {
  std::vector<page_at> out;
  std::function<void(const std::shared_ptr<P>&)> visit = [&](const std::shared_ptr<P>& p) {
    using nonleaf_t = pstdb::bt_nonleaf_page<typename std::conditional_t<std::is_same_v<P, pstdb::nbt_page>,
                                                                            unsigned int, unsigned long long>,
                                             std::conditional_t<std::is_same_v<P, pstdb::nbt_page>,
                                                                pstdb::NBTLEAFENTRY_INFO, pstdb::BBTLEAFENTRY_INFO>>;
    auto nl = std::dynamic_pointer_cast<nonleaf_t>(p);
    if (!nl) return;
    for (std::size_t i = 0; i < nl->entry_count(); ++i) {
      out.push_back({nl->entries()[i].ref, static_cast<std::uint16_t>(nl->get_level() - 1)});
      visit(nl->child_page(i));
    }
  };
  visit(root);
  return out;
}

// A damaged page costs the entries beneath it and nothing else: its siblings are
// walked, lookups of keys elsewhere succeed, and the report counts what was lost.
TEST(TolerantOpen, DamagedPageBelowTheRoot) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  struct {
    const char* fixture;
    bool bbt;
    std::uint16_t level;  // of the page damaged
  } rows[] = {
      {"enron.pst", false, 0},          // an NBT leaf
      {"unicode-cache.ost", false, 1},  // an NBT intermediate page with leaf siblings below its siblings
      {"enron.pst", true, 2},           // a BBT intermediate page two levels up
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.fixture) + (row.bbt ? " BBT" : " NBT") + " level " + std::to_string(row.level));
    const auto source = orvtest::Fixture(row.fixture);
    auto intact = ndbtest::open(source);
    ASSERT_TRUE(intact);
    std::vector<page_at> pages = row.bbt ? child_pages(intact->read_bbt_root()) : child_pages(intact->read_nbt_root());
    std::vector<page_at> at_level;
    for (const auto& p : pages)
      if (p.level == row.level) at_level.push_back(p);
    ASSERT_GE(at_level.size(), 2u);
    const page_at victim = at_level[at_level.size() / 2];

    // Keys beneath the victim, from the intact file.
    std::set<std::uint64_t> all_keys, lost_keys;
    auto victim_db = ndbtest::open(source);
    if (row.bbt) {
      pstdb::walk_btree_tolerant(intact->read_bbt_root(),
                                 [&](unsigned long long k, const pstdb::BBTLEAFENTRY_INFO&) { all_keys.insert(k); });
      auto sub = victim_db->read_bbt_page(victim.ref);
      pstdb::walk_btree_tolerant(sub, [&](unsigned long long k, const pstdb::BBTLEAFENTRY_INFO&) { lost_keys.insert(k); });
    } else {
      pstdb::walk_btree_tolerant(intact->read_nbt_root(),
                                 [&](unsigned int k, const pstdb::NBTLEAFENTRY_INFO&) { all_keys.insert(k); });
      auto sub = victim_db->read_nbt_page(victim.ref);
      pstdb::walk_btree_tolerant(sub, [&](unsigned int k, const pstdb::NBTLEAFENTRY_INFO&) { lost_keys.insert(k); });
    }
    ASSERT_FALSE(lost_keys.empty());

    bytes_t b = ndbtest::read_file(source);
    const auto& g = intact->get_geometry();
    b[victim.ref.offset + g.page_sig] ^= 0x01;  // the signature: the page fails its checks
    auto copy = tmp.path() / "copy.pst";
    ndbtest::write_file(copy, b);

    // The strict open still opens it (the header is sound) and its lookups step over the page.
    auto strict = ndbtest::open(copy);
    ASSERT_TRUE(strict);
    auto tol = pstdb::open_database_tolerant(copy.wstring());
    const auto& report = row.bbt ? tol.bbt : tol.nbt;
    ASSERT_EQ(report.lost.size(), 1u);
    EXPECT_EQ(report.lost[0].ref, victim.ref);
    EXPECT_EQ(report.lost[0].reason, "page sig mismatch");
    EXPECT_EQ(report.entries + lost_keys.size(), all_keys.size());
    if (row.level == 0) {
      EXPECT_TRUE(report.lost[0].exact);
      EXPECT_EQ(report.lost[0].entries_lost, lost_keys.size());
    } else {
      // Estimated from the fill of the pages read: the right order of magnitude.
      EXPECT_FALSE(report.lost[0].exact);
      EXPECT_GT(report.lost[0].entries_lost, lost_keys.size() / 3);
      EXPECT_LT(report.lost[0].entries_lost, lost_keys.size() * 3);
    }
    ASSERT_EQ(tol.damaged.size(), 1u);
    EXPECT_THAT(tol.damaged[0], HasSubstr(std::string(row.bbt ? "BBT" : "NBT") + " page " +
                                          pstdb::to_hex(victim.ref.id) + " at offset " +
                                          pstdb::to_hex(victim.ref.offset) + ": "));
    EXPECT_THAT(tol.damaged[0], HasSubstr("entries lost"));

    // Lookups: keys beneath the page fail as damage, all others are found.
    for (auto k : all_keys) {
      const bool lost = lost_keys.count(k) != 0;
      try {
        if (row.bbt)
          strict->lookup_block_info(k);
        else
          strict->lookup_node_info(static_cast<unsigned int>(k));
        EXPECT_FALSE(lost) << pstdb::to_hex(k);
      } catch (const pstdb::database_corrupt&) {
        EXPECT_TRUE(lost) << pstdb::to_hex(k);
      }
    }
  }
}

// The strict open of a damaged header is unchanged: it still refuses.
TEST(TolerantOpen, StrictOpenStillRefusesWhatTheTolerantOneReads) {
  ORV_REQUIRE_FIXTURES();
  EXPECT_THROW(ndbtest::open(orvtest::Fixture("damaged/bad-header-crc.pst")), pstdb::crc_fail);
  auto db = ndbtest::open(orvtest::Fixture("damaged/root-pointers-mismatch.pst"));
  EXPECT_THROW(db->read_nbt_root(), pstdb::unexpected_page);
}

}  // namespace
