// The tolerant open: damaged headers and root references, damaged B-tree pages
// below the roots, and files that are not personal-folder files at all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include "ndb_test_util.h"
#include "pstdb/ndb/block_damage.h"
#include "pstdb/ndb/btree_walk.h"
#include "pstdb/ndb/crypt.h"
#include "pstdb/ndb/hex.h"
#include "pstdb/ndb/open_tolerant.h"
#include "support/TestSupport.h"

namespace {

using bytes_t = std::vector<std::uint8_t>;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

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
  // more (a message) than the header's. The file keeps no valid allocation
  // map: what the pages found give is uncertain, said once here and on each item.
  auto crc = pstdb::open_database_tolerant(orvtest::Fixture("damaged/bad-header-crc.pst").wstring());
  ASSERT_TRUE(crc.db);
  EXPECT_EQ(crc.describe(),
            "header CRC, NBT root page (read from page 0x154 at offset 0x8200), "
            "BBT root page (read from page 0x150 at offset 0x8800), "
            "no valid allocation map: what the scans found is read as uncertain");
  EXPECT_EQ(crc.nbt.entries, 35u);
  EXPECT_TRUE(crc.db->node_exists(0x200024));
  EXPECT_THAT(crc.nbt.lost, IsEmpty());
  EXPECT_THAT(crc.bbt.lost, IsEmpty());
  auto crc_nodes = ndbtest::node_digests(crc.db);
  EXPECT_EQ(crc_nodes.size(), crc.nbt.entries);  // every node reads
  EXPECT_TRUE(crc.db->node_exists(pstdb::nid_root_folder));

  auto roots = pstdb::open_database_tolerant(orvtest::Fixture("damaged/root-pointers-mismatch.pst").wstring());
  ASSERT_TRUE(roots.db);
  EXPECT_THAT(roots.damaged, ElementsAre("NBT root page id", "BBT root page id"));
  EXPECT_GT(roots.nbt.entries, 100u);
  EXPECT_GT(ndbtest::node_digests(roots.db).size(), 100u);

  // Not personal-folder files: refused, never read into garbage.
  EXPECT_EQ(refusal(orvtest::Fixture("damaged/mbox-named-pst.pst")), "header: no personal-folder magic");
  EXPECT_EQ(refusal(orvtest::Fixture("damaged/not-a-pst-file.txt")), "header: no personal-folder magic");
  EXPECT_EQ(refusal(orvtest::Fixture("damaged/truncated-in-header.bin")),
            "file of 40 bytes is shorter than a personal-folder header");
  // The strict open of a sound file and the tolerant one agree.
  auto sound = pstdb::open_database_tolerant(orvtest::Fixture("damaged/data-past-eof.pst").wstring());
  EXPECT_THAT(sound.damaged, ElementsAre("end-of-file offset"));
  EXPECT_EQ(ndbtest::node_digests(sound.db),
            ndbtest::node_digests(ndbtest::open(orvtest::Fixture("damaged/data-past-eof.pst"))));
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
    const auto expected = ndbtest::node_digests(sound.db);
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
          EXPECT_EQ(ndbtest::node_digests(r.db), expected);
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

// The check walk that reads each level in file order reports what the walk in
// key order does: the same entries, and the same lost pages in the same order with
// the same reasons and counts, whether pages fail their own checks, sit at the
// wrong level, or lie past the end of a truncated copy.
template <class K, class V>
void expect_same_walks(const std::shared_ptr<pstdb::bt_page<K, V>>& keyed_root,
                       const std::shared_ptr<pstdb::bt_page<K, V>>& level_root) {
  std::vector<K> keyed_keys, level_keys;
  auto keyed = pstdb::walk_btree_tolerant(keyed_root, [&](K k, const V&) { keyed_keys.push_back(k); });
  auto by_level = pstdb::walk_btree_by_level(level_root, [&](K k, const V&) { level_keys.push_back(k); });
  std::sort(level_keys.begin(), level_keys.end());
  EXPECT_EQ(level_keys, keyed_keys);
  EXPECT_EQ(by_level.entries, keyed.entries);
  ASSERT_EQ(by_level.lost.size(), keyed.lost.size());
  for (std::size_t i = 0; i < keyed.lost.size(); ++i) {
    SCOPED_TRACE("lost page " + std::to_string(i));
    EXPECT_EQ(by_level.lost[i].ref, keyed.lost[i].ref);
    EXPECT_EQ(by_level.lost[i].level, keyed.lost[i].level);
    EXPECT_EQ(by_level.lost[i].reason, keyed.lost[i].reason);
    EXPECT_EQ(by_level.lost[i].entries_lost, keyed.lost[i].entries_lost);
    EXPECT_EQ(by_level.lost[i].exact, keyed.lost[i].exact);
  }
}

// Both trees of the file at `path`, walked in key order by one open and by
// level by another.
void expect_same_walks_of(const std::filesystem::path& path) {
  auto keyed = ndbtest::open(path);
  auto by_level = ndbtest::open(path);
  expect_same_walks(keyed->read_nbt_root(), by_level->read_nbt_root());
  expect_same_walks(keyed->read_bbt_root(), by_level->read_bbt_root());
}

TEST(TolerantOpen, WalkByLevelReportsAsTheWalkInKeyOrder) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  for (const char* fixture : {"enron.pst", "unicode-cache.ost", "mtnman1965@outlook.com.ost"}) {
    SCOPED_TRACE(fixture);
    const auto source = orvtest::Fixture(fixture);
    auto intact = ndbtest::open(source);
    ASSERT_TRUE(intact);
    const auto& g = intact->get_geometry();
    expect_same_walks_of(source);

    // Damage at several places and levels of both trees: signatures (the page's
    // own check) and levels (its parent's check).
    bytes_t b = ndbtest::read_file(source);
    for (bool bbt : {false, true}) {
      std::vector<page_at> pages = bbt ? child_pages(intact->read_bbt_root()) : child_pages(intact->read_nbt_root());
      ASSERT_GE(pages.size(), 4u);
      bool sig = true;
      for (std::size_t i = 1; i < pages.size(); i += std::max<std::size_t>(2, pages.size() / 5), sig = !sig) {
        if (sig)
          b[pages[i].ref.offset + g.page_sig] ^= 0x01;
        else
          b[pages[i].ref.offset + g.page_clevel] ^= 0x02;
      }
    }
    auto damaged = tmp.path() / "damaged.pst";
    ndbtest::write_file(damaged, b);
    expect_same_walks_of(damaged);
    EXPECT_FALSE(pstdb::walk_btree_by_level(ndbtest::open(damaged)->read_bbt_root(), [](unsigned long long, const auto&) {})
                     .lost.empty());

    // Cut: the pages in the last part of the file are past its end (the roots stay).
    b = ndbtest::read_file(source);
    std::uint64_t keep = b.size() / 2;
    for (const auto& root : {intact->read_nbt_root()->get_page_reference(), intact->read_bbt_root()->get_page_reference()})
      keep = std::max<std::uint64_t>(keep, root.offset + g.page_size);
    ASSERT_LT(keep, b.size());
    b.resize(static_cast<std::size_t>(keep));
    auto cut = tmp.path() / "cut.pst";
    ndbtest::write_file(cut, b);
    expect_same_walks_of(cut);
  }
}

// A copy cut short loses the pages and blocks written last; older copies of
// them that earlier commits left in the file stand in. Every node of the whole
// file that a shorter cut reads, a longer one reads too; no folder or message
// is one the whole file no longer holds. (A cut that takes the roots is read
// as of an older commit: its search folders, since deleted, are still there.)
TEST(TolerantOpen, ACutCopyReadsWhatTheCutTookFromOlderPages) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  const auto source = orvtest::Fixture("unicode-cache.ost");
  auto intact = ndbtest::open(source);
  const auto whole = ndbtest::node_digests(intact);
  const auto& g = intact->get_geometry();
  const std::uint64_t roots_end = std::max(intact->read_nbt_root()->get_address(),
                                           intact->read_bbt_root()->get_address()) + g.page_size;
  const bytes_t b = ndbtest::read_file(source);
  std::set<unsigned int> before;
  for (int percent : {30, 40, 50, 52, 60, 70, 82, 90, 98}) {
    SCOPED_TRACE("cut at " + std::to_string(percent) + "%");
    const std::size_t size = b.size() * percent / 100;
    auto cut = tmp.path() / "cut.ost";
    ndbtest::write_file(cut, bytes_t(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(size)));
    auto tol = pstdb::open_database_tolerant(cut.wstring());
    if (size >= roots_end) EXPECT_THAT(tol.describe(), HasSubstr("nodes read from older B-tree pages"));
    EXPECT_TRUE(tol.db->node_exists(pstdb::nid_root_folder));
    std::set<unsigned int> known;
    std::vector<unsigned int> unknown;
    for (const auto& [nid, digest] : ndbtest::node_digests(tol.db)) {
      const auto type = nid & 0x1F;
      if (whole.count(nid))
        known.insert(nid);
      else if (type == pstdb::nid_type_folder || type == pstdb::nid_type_message)
        unknown.push_back(nid);
    }
    EXPECT_THAT(unknown, IsEmpty());
    std::vector<unsigned int> lost;
    std::set_difference(before.begin(), before.end(), known.begin(), known.end(), std::back_inserter(lost));
    EXPECT_THAT(lost, IsEmpty());
    before = std::move(known);
  }
  EXPECT_GT(before.size(), whole.size() * 95 / 100);
}

// Damage that leaves the file's older pages to stand in for lost ones: each row
// a damaged copy of a fixture. Every node the tolerant open serves is either as
// in the intact file or told to its reader (an older or uncertain copy, a page
// whose CRC fails); no folder or message beyond the intact file's is served.
struct OlderCopyRow {
  const char* name;
  const char* fixture;
  std::function<void(bytes_t&, const pstdb::variant_geometry&)> damage;
  bool every_message_reads;  // the node and trailer scans together give every message
};

void fix_page_crc(bytes_t& b, std::uint64_t at, const pstdb::variant_geometry& g) {
  const std::uint32_t crc = pstdb::pst_header_crc(b.data() + at, g.page_ptype);
  for (int i = 0; i < 4; ++i) b[at + g.page_crc + i] = static_cast<std::uint8_t>(crc >> (8 * i));
}

void put(bytes_t& b, std::uint64_t at, std::uint64_t v, unsigned width) {
  for (unsigned i = 0; i < width; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t get(const bytes_t& b, std::uint64_t at, unsigned width) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) v |= std::uint64_t(b[at + i]) << (8 * i);
  return v;
}

// The page at `from` written again at `to` (past the end: appended), its signature made for its new place.
void place_copy(bytes_t& b, std::uint64_t from, std::uint64_t to, const pstdb::variant_geometry& g,
                const std::function<void(bytes_t&)>& change = nullptr) {
  bytes_t page(b.begin() + static_cast<std::ptrdiff_t>(from),
               b.begin() + static_cast<std::ptrdiff_t>(from + g.page_size));
  if (change) {
    change(page);
    fix_page_crc(page, 0, g);
  }
  put(page, g.page_sig, pstdb::compute_signature(get(page, g.page_id, g.id_width), to), 2);
  if (b.size() < to + g.page_size) b.resize(to + g.page_size);
  std::copy(page.begin(), page.end(), b.begin() + static_cast<std::ptrdiff_t>(to));
}

std::uint64_t root_offset(const bytes_t& b, const pstdb::variant_geometry& g, bool bbt) {
  return get(b, (bbt ? g.hdr_bbt_root : g.hdr_nbt_root) + g.id_width, g.id_width);
}

const OlderCopyRow kOlderCopyRows[] = {
    // A live leaf's unused tail changed (its CRC fails) and the root's count
    // damaged with its CRC made right: older root copies lie in free space.
    {"root count, leaf CRC (ANSI)", "contacts97-2002.pst",
     [](bytes_t& b, const pstdb::variant_geometry& g) {
       b[0x77D3] = 0x01;
       b[0xA9F0] = 0xFF;
       fix_page_crc(b, 0xA800, g);
     },
     false},
    {"root count, leaf CRC (Unicode)", "dist-list.pst",
     [](bytes_t& b, const pstdb::variant_geometry& g) {
       b[0x121DE] = 0x01;
       b[0x17DE8] = 0xFF;
       fix_page_crc(b, 0x17C00, g);
     },
     false},
    // An older copy of a leaf, two contacts' data swapped, past the end; the
    // live leaf's first entries zeroed.
    {"older leaf past the end", "72-contacts.pst",
     [](bytes_t& b, const pstdb::variant_geometry& g) {
       place_copy(b, 0x6A00, b.size(), g, [&](bytes_t& p) {
         const unsigned e = g.nbt_leaf_entry_size;
         for (unsigned i = 0; i < g.id_width; ++i) std::swap(p[2 * e + g.id_width + i], p[3 * e + g.id_width + i]);
         put(p, g.page_id, get(p, g.page_id, g.id_width) - 0x40, g.id_width);
       });
       std::fill(b.begin() + 0x6A00, b.begin() + 0x6A00 + 64, 0);
     },
     false},
    // 4096-byte pages: a copy of a live leaf in zero space, with a higher page
    // id and two messages' data swapped; the root's count damaged, the live
    // leaf's CRC broken. The maps, where the header names them, mark the copy's
    // space free.
    {"leaf copy in zero space (4K)", "pstextractortest@outlook.com.ost",
     [](bytes_t& b, const pstdb::variant_geometry& g) {
       place_copy(b, 0x26C000, 0x400000, g, [&](bytes_t& p) {
         const unsigned e = g.nbt_leaf_entry_size;
         for (unsigned i = 0; i < g.id_width; ++i) std::swap(p[e + g.id_width + i], p[2 * e + g.id_width + i]);
         put(p, g.page_id, get(p, g.page_id, g.id_width) + 0x100, g.id_width);
       });
       put(b, root_offset(b, g, false) + g.page_cent, 0x15, 2);
       b[0x26C000 + g.page_crc] ^= 0xFF;
     },
     false},
    // Both roots' counts impossible: the scans give the tree, deleted nodes in
    // older pages the maps still mark used are left out.
    {"both root counts (4K)", "mtnman1965@outlook.com.ost",
     [](bytes_t& b, const pstdb::variant_geometry& g) {
       for (bool bbt : {false, true}) put(b, root_offset(b, g, bbt) + g.page_cent, 0xFFFF, 2);
     },
     true},
    // Both roots unreadable and the live leaf that holds the Tasks item with a
    // count past its room, its CRC made right: the leaf is still the newest copy
    // of its keys, above the older leaf (page id 0x4519) the maps mark used.
    {"roots unreadable, a leaf's count past its room (4K)", "mtnman1965@outlook.com.ost",
     [](bytes_t& b, const pstdb::variant_geometry& g) {
       for (bool bbt : {false, true}) b[root_offset(b, g, bbt) + g.page_sig] ^= 0xFF;
       b[0xF5000 + g.page_cent] = 0x7F;
       fix_page_crc(b, 0xF5000, g);
     },
     true},
    {"cut short", "unicode-cache.ost", [](bytes_t& b, const pstdb::variant_geometry&) { b.resize(2040320); }, false},
    // The root's count damaged, and a copy of a leaf with the same page id past
    // the end pointing a message at another's blocks.
    {"same page id past the end", "enron.pst",
     [](bytes_t& b, const pstdb::variant_geometry& g) {
       b[0xD45BE8] = 0x15;
       place_copy(b, 0x275400, b.size(), g, [&](bytes_t& p) {
         const unsigned e = g.nbt_leaf_entry_size;
         for (unsigned k = 1; k <= 2; ++k)
          put(p, e + k * g.id_width, get(p, 2 * e + k * g.id_width, g.id_width), g.id_width);
       });
     },
     true},
    // Both roots and a block B-tree leaf unreadable: a node whose blocks only
    // their trailers give is kept.
    {"roots and a block leaf", "enron.pst",
     [](bytes_t& b, const pstdb::variant_geometry&) {
       for (std::uint64_t at : {0xD475F2u, 0xB29F2u, 0xD45BF2u}) b[at] ^= 0xFF;
     },
     true},
    // The same, and a copy of a block that leaf lists (0x326, at 0xB02C0) in
    // free space before its own place: of the two copies its trailer scan
    // finds, the one in used space serves.
    {"roots, a block leaf and a block's copy in free space", "enron.pst",
     [](bytes_t& b, const pstdb::variant_geometry& g) {
       for (std::uint64_t at : {0xD475F2u, 0xB29F2u, 0xD45BF2u}) b[at] ^= 0xFF;
       const std::uint64_t from = 0xB02C0, to = 0xAF200, size = g.aligned_block_size(80);
       std::copy_n(b.begin() + from, size, b.begin() + to);
       put(b, to + size - g.block_trailer_sig, pstdb::compute_signature(0x326, to), 2);
     },
     true},
    // The root's count impossible and one leaf page appended, newer than all
    // and spanning keys 1 to 0xFFFFFF00, naming no block of the file; the
    // header's end takes it in. It serves nothing and deletes nothing: the
    // tree is read, doubtful where the page covers it.
    {"a stray wide page", "dist-list.pst",
     [](bytes_t& b, const pstdb::variant_geometry& g) {
       put(b, root_offset(b, g, false) + g.page_cent, 0xFF, g.page_cent_width);
       fix_page_crc(b, root_offset(b, g, false), g);
       const std::uint64_t at = b.size(), id = 0x100000;
       b.resize(at + g.page_size);
       for (unsigned k = 0; k < 2; ++k) {
         put(b, at + k * g.nbt_leaf_entry_size, k ? 0xFFFFFF00u : 1u, g.id_width);
         put(b, at + k * g.nbt_leaf_entry_size + g.id_width, 0x7FFFFFF0, g.id_width);
       }
       put(b, at + g.page_cent, 2, g.page_cent_width);
       b[at + g.page_cbent] = static_cast<std::uint8_t>(g.nbt_leaf_entry_size);
       b[at + g.page_ptype] = b[at + g.page_ptype_repeat] = pstdb::page_type_nbt;
       put(b, at + g.page_sig, pstdb::compute_signature(id, at), 2);
       put(b, at + g.page_id, id, g.id_width);
       fix_page_crc(b, at, g);
       put(b, g.hdr_file_eof, b.size(), g.id_width);
     },
     true},
    // 4096-byte pages: the root's count one past its room and a live leaf's
    // (page 0x87d1 at 0x13D000) two past, CRCs right. Older copies of that
    // leaf's keys lie in space the map marks used, as offline-cache files
    // keep them: those within the refused leaf's span serve as doubtful.
    {"older leaves in used space (4K)", "mtnman1965@outlook.com.ost",
     [](bytes_t& b, const pstdb::variant_geometry& g) {
       put(b, root_offset(b, g, false) + g.page_cent, 0xAB, g.page_cent_width);
       fix_page_crc(b, root_offset(b, g, false), g);
       put(b, 0x13D000 + g.page_cent, 0x80, g.page_cent_width);
       fix_page_crc(b, 0x13D000, g);
     },
     true},
};

TEST(TolerantOpen, WhatOlderCopiesServeIsToldOrAsInTheIntactFile) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  for (const auto& row : kOlderCopyRows) {
    SCOPED_TRACE(row.name);
    const auto source = orvtest::Fixture(row.fixture);
    auto intact = ndbtest::open(source);
    const auto whole = ndbtest::node_digests(intact);
    bytes_t b = ndbtest::read_file(source);
    row.damage(b, intact->get_geometry());
    const auto copy = tmp.path() / "copy";
    ndbtest::write_file(copy, b);
    auto tol = pstdb::open_database_tolerant(copy.wstring());
    ASSERT_TRUE(tol.db);
    std::vector<unsigned int> ids;
    pstdb::walk_btree_tolerant(tol.db->read_nbt_root(),
                               [&](unsigned int nid, const pstdb::NBTLEAFENTRY_INFO&) { ids.push_back(nid); });
    std::vector<std::string> untold;
    std::vector<unsigned int> beyond;
    std::size_t messages = 0, intact_messages = 0;
    for (const auto& [nid, digest] : whole) intact_messages += (nid & 0x1F) == pstdb::nid_type_message;
    for (unsigned int nid : ids) {
      const auto type = nid & 0x1F;
      const auto known = whole.find(nid);
      if (known == whole.end() && (type == pstdb::nid_type_folder || type == pstdb::nid_type_message)) {
        beyond.push_back(nid);
        continue;
      }
      pstdb::block_damage_log log;
      pstdb::block_damage_scope scope(&log);
      std::map<unsigned int, std::uint64_t> one;
      try {
        std::uint64_t h = 14695981039346656037ull;
        std::function<void(pstdb::node_impl&)> digest = [&](pstdb::node_impl& n) {
          std::vector<std::uint8_t> data(static_cast<std::size_t>(n.size()));
          if (!data.empty() && n.read(data.data(), data.size(), 0) != data.size()) throw std::runtime_error("short");
          for (auto c : data) h = (h ^ c) * 1099511628211ull;
          for (const auto& e : n.subnode_entries()) digest(*n.make_node_for_nid(e.nid));
        };
        digest(*tol.db->lookup_node(nid));
        messages += type == pstdb::nid_type_message;
        if (known != whole.end() && known->second != h && log.empty()) untold.push_back(pstdb::to_hex(nid));
      } catch (const std::exception&) {
        // fails where it is read: counted failed, never written
      }
    }
    EXPECT_THAT(untold, IsEmpty());
    EXPECT_THAT(beyond, IsEmpty());
    EXPECT_LE(messages, intact_messages);
    if (row.every_message_reads) EXPECT_EQ(messages, intact_messages);
  }
}

// Reading a node's blocks ahead changes none of the bytes read after it, and a
// damaged subnode block still fails where it is used, with the same error.
TEST(ReadAhead, ChangesNoBytesAndNoErrors) {
  ORV_REQUIRE_FIXTURES();
  const auto source = orvtest::Fixture("enron.pst");
  auto plain = ndbtest::open(source);
  auto ahead = ndbtest::open(source);
  std::vector<unsigned int> messages;
  pstdb::walk_btree_tolerant(plain->read_nbt_root(), [&](unsigned int nid, const pstdb::NBTLEAFENTRY_INFO& e) {
    if ((nid & 0x1F) == pstdb::nid_type_message && e.sub_bid != 0) messages.push_back(nid);
  });
  ASSERT_GT(messages.size(), 50u);
  auto digest = [](pstdb::node_impl& n) {
    std::uint64_t h = 14695981039346656037ull;
    std::function<void(pstdb::node_impl&)> add = [&](pstdb::node_impl& m) {
      std::vector<std::uint8_t> data(static_cast<std::size_t>(m.size()));
      if (!data.empty()) m.read(data.data(), data.size(), 0);
      for (auto c : data) h = (h ^ c) * 1099511628211ull;
      for (const auto& e : m.subnode_entries()) add(*m.make_node_for_nid(e.nid));
    };
    add(n);
    return h;
  };
  for (auto nid : messages) {
    auto n = ahead->lookup_node(nid);
    n->read_ahead();
    ASSERT_EQ(digest(*n), digest(*plain->lookup_node(nid))) << pstdb::to_hex(nid);
  }

  // The subnode block of one message damaged (its signature).
  const auto victim = plain->lookup_node(messages[messages.size() / 2]);
  const auto info = plain->lookup_block_info(victim->get_stored_sub_id());
  const auto& g = plain->get_geometry();
  bytes_t b = ndbtest::read_file(source);
  b[info.ref.offset + g.aligned_block_size(info.size) - g.block_trailer_sig] ^= 0x01;
  orvtest::TempDir tmp;
  auto copy = tmp.path() / "copy.pst";
  ndbtest::write_file(copy, b);
  auto error_of = [&](bool read_ahead) -> std::string {
    auto n = ndbtest::open(copy)->lookup_node(victim->get_id());
    if (read_ahead) n->read_ahead();
    try {
      n->subnode_entries();
      return "read";
    } catch (const pstdb::database_corrupt& e) {
      return e.what();
    }
  };
  EXPECT_EQ(error_of(false), "block sig mismatch");
  EXPECT_EQ(error_of(true), error_of(false));
}

}  // namespace
