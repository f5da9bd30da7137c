// The stored CRC of each block against the bytes it covers: a block whose CRC
// does not match is still read whole, and is told to the damage log of each
// reader that meets it, once per reader, whether it comes from the file or from
// a cache. Real files and the blocks our own writer writes are never told.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <numeric>

#include "image_builder.h"
#include "ndb_test_util.h"
#include "pstdb/ndb/block_damage.h"
#include "pstdb/ndb/crypt.h"
#include "pstdb/ndb/hex.h"
#include "pstdb/ndb/open_tolerant.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using ndbtest::image_builder;
using pstdb::block_damage;
using pstdb::block_damage_log;
using pstdb::block_damage_scope;
using pstdb::db_variant;
using bytes = std::vector<std::uint8_t>;

bytes pattern(std::size_t n, std::uint8_t seed) {
  bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + seed + (i >> 8));
  return b;
}

// Runs of one letter: what zlib shrinks well below a block's payload.
bytes compressible(std::size_t n, std::uint8_t seed) {
  bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>('a' + (i / 7 + seed) % 26);
  return b;
}

std::uint32_t le32(const bytes& b, std::uint64_t at) {
  return b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 | static_cast<std::uint32_t>(b.at(at + 3)) << 24;
}

// One image per variant, each node over one kind of block.
struct sample {
  bytes image;
  pstdb::block_id small = 0, large = 0, extended = 0, second_child = 0, subnode_block = 0, subnode_data = 0,
                  compressed = 0, level2 = 0;
  std::map<pstdb::node_id, bytes> data;  // what each node (and subnode 0x3F of node 0x162) holds
};

constexpr pstdb::node_id kSmall = 0x21, kLarge = 0x122, kExtended = 0x142, kWithSubnode = 0x162,
                         kCompressed = 0x182, kLevel2 = 0x1A2, kSubnode = 0x3F;

sample build(db_variant v) {
  const bool compressed = v == db_variant::ost2013;
  image_builder b(v, compressed ? pstdb::crypt_none : pstdb::crypt_permute);
  sample s;
  const std::size_t payload = b.geometry().max_block_payload;
  s.data[kSmall] = pattern(100, 1);
  s.small = b.add_external(4, s.data[kSmall]);
  b.add_node(kSmall, s.small);
  s.data[kLarge] = pattern(6000, 2);
  s.large = b.add_external(8, s.data[kLarge]);
  b.add_node(kLarge, s.large);
  // Two children, the second one partly full: compressed in the 4096-byte-page variant.
  s.data[kExtended] = compressed ? compressible(payload + 700, 3) : pattern(payload + 700, 3);
  const bytes first(s.data[kExtended].begin(), s.data[kExtended].begin() + payload);
  const bytes second(s.data[kExtended].begin() + payload, s.data[kExtended].end());
  const pstdb::block_id c1 = b.add_external(12, first, compressed);
  s.second_child = b.add_external(16, second, compressed);
  s.extended = b.add_extended(0x102, 1, static_cast<std::uint32_t>(s.data[kExtended].size()), {c1, s.second_child});
  b.add_node(kExtended, s.extended);
  // A level-2 extended block over a level-1 one over two leaves.
  s.data[kLevel2] = pattern(payload + 100, 5);
  const auto total = static_cast<std::uint32_t>(s.data[kLevel2].size());
  const pstdb::block_id l1 = b.add_external(28, bytes(s.data[kLevel2].begin(), s.data[kLevel2].begin() + payload));
  const pstdb::block_id l2 = b.add_external(32, bytes(s.data[kLevel2].begin() + payload, s.data[kLevel2].end()));
  s.level2 = b.add_extended(0x10E, 2, total, {b.add_extended(0x10A, 1, total, {l1, l2})});
  b.add_node(kLevel2, s.level2);
  s.data[kSubnode] = pattern(300, 4);
  s.subnode_data = b.add_external(20, s.data[kSubnode]);
  s.subnode_block = b.add_subnode_leaf(0x106, {{kSubnode, s.subnode_data, 0}});
  b.add_node(kWithSubnode, 0, s.subnode_block);
  if (compressed) {
    s.data[kCompressed] = bytes(30000, 'a');
    for (std::size_t i = 0; i < 30000; i += 97) s.data[kCompressed][i] = static_cast<std::uint8_t>(i);
    s.compressed = b.add_external(24, s.data[kCompressed], true);
    b.add_node(kCompressed, s.compressed);
  }
  s.image = b.finish();
  return s;
}

// The whole data of a node (or of subnode 0x3F of kWithSubnode), read through a new node object.
bytes read_node(const std::shared_ptr<pstdb::db_context>& db, pstdb::node_id nid) {
  auto n = nid == kSubnode ? db->lookup_node(kWithSubnode)->make_node_for_nid(kSubnode) : db->lookup_node(nid);
  bytes out(static_cast<std::size_t>(n->size()));
  EXPECT_EQ(n->read(out.data(), out.size(), 0), out.size());
  return out;
}

enum class change {
  data_byte,   // a byte in the middle of the stored bytes
  last_byte,   // the last stored byte (of a compressed block: its zlib checksum, which is not checked)
  stored_crc,  // the CRC in the trailer
};

struct crc_row {
  const char* name;
  db_variant variant;
  pstdb::block_id sample::*block;
  pstdb::node_id node;  // read to reach the block
  change how;
};

const crc_row kRows[] = {
    {"ANSI: small block kept in the cache", db_variant::ansi, &sample::small, kSmall, change::data_byte},
    {"ANSI: large block read from the file", db_variant::ansi, &sample::large, kLarge, change::data_byte},
    {"ANSI: extended block", db_variant::ansi, &sample::extended, kExtended, change::stored_crc},
    {"ANSI: block under an extended block", db_variant::ansi, &sample::second_child, kExtended, change::data_byte},
    {"ANSI: subnode block", db_variant::ansi, &sample::subnode_block, kSubnode, change::stored_crc},
    {"ANSI: block of a subnode", db_variant::ansi, &sample::subnode_data, kSubnode, change::data_byte},
    {"Unicode: small block kept in the cache", db_variant::unicode, &sample::small, kSmall, change::data_byte},
    {"Unicode: large block read from the file", db_variant::unicode, &sample::large, kLarge, change::last_byte},
    {"Unicode: extended block", db_variant::unicode, &sample::extended, kExtended, change::stored_crc},
    {"Unicode: block under an extended block", db_variant::unicode, &sample::second_child, kExtended,
     change::data_byte},
    {"Unicode: level-2 extended block", db_variant::unicode, &sample::level2, kLevel2, change::stored_crc},
    {"Unicode: subnode block", db_variant::unicode, &sample::subnode_block, kSubnode, change::stored_crc},
    {"Unicode: block of a subnode", db_variant::unicode, &sample::subnode_data, kSubnode, change::data_byte},
    {"4K: small block kept in the cache", db_variant::ost2013, &sample::small, kSmall, change::data_byte},
    {"4K: large block read from the file", db_variant::ost2013, &sample::large, kLarge, change::data_byte},
    {"4K: extended block", db_variant::ost2013, &sample::extended, kExtended, change::stored_crc},
    {"4K: compressed block under an extended block", db_variant::ost2013, &sample::second_child, kExtended,
     change::last_byte},
    {"4K: level-2 extended block", db_variant::ost2013, &sample::level2, kLevel2, change::stored_crc},
    {"4K: subnode block", db_variant::ost2013, &sample::subnode_block, kSubnode, change::stored_crc},
    {"4K: compressed block", db_variant::ost2013, &sample::compressed, kCompressed, change::last_byte},
    {"4K: compressed block, its CRC changed", db_variant::ost2013, &sample::compressed, kCompressed,
     change::stored_crc},
};

void PrintTo(const crc_row& row, std::ostream* os) { *os << row.name; }

class BlockCrc : public testing::TestWithParam<crc_row> {
 protected:
  std::shared_ptr<pstdb::db_context> open(const bytes& image) {
    auto p = tmp_.path() / ("image" + std::to_string(count_++) + ".pst");
    ndbtest::write_file(p, image);
    return ndbtest::open(p);
  }
  orvtest::TempDir tmp_;
  int count_ = 0;
};

TEST_P(BlockCrc, AMismatchIsToldToEachReaderOnceAndTheBytesAreStillRead) {
  const crc_row& row = GetParam();
  const sample s = build(row.variant);
  const pstdb::block_id bid = s.*row.block;
  const auto& g = pstdb::geometry_of(row.variant);

  // Intact, the block is told to no one.
  {
    auto db = open(s.image);
    ASSERT_TRUE(db);
    block_damage_log log;
    block_damage_scope scope(&log);
    EXPECT_EQ(read_node(db, row.node), s.data.at(row.node));
    EXPECT_TRUE(log.empty());
  }

  auto intact = open(s.image);
  const auto entry = intact->lookup_block_info(bid);
  const std::uint64_t crc_at = entry.ref.offset + g.aligned_block_size(entry.size) - g.block_trailer_crc;
  bytes damaged = s.image;
  std::size_t changed_at = 0;
  switch (row.how) {
    case change::data_byte:
      changed_at = entry.size / 2;
      damaged.at(entry.ref.offset + changed_at) ^= 0x40;
      break;
    case change::last_byte:
      changed_at = entry.size - 1u;
      damaged.at(entry.ref.offset + changed_at) ^= 0x40;
      break;
    case change::stored_crc:
      damaged.at(crc_at + 1) ^= 0x40;
      break;
  }
  const block_damage told{bid, le32(damaged, crc_at),
                          pstdb::pst_header_crc(damaged.data() + entry.ref.offset, entry.size)};
  ASSERT_NE(told.stored_crc, told.computed_crc);
  auto db = open(damaged);
  ASSERT_TRUE(db);

  // Read twice by one reader: told once. Nothing is dropped: the changed byte
  // of an uncompressed block is read as it now is.
  block_damage_log first;
  {
    block_damage_scope scope(&first);
    for (int i = 0; i < 2; ++i) {
      const bytes got = read_node(db, row.node);
      const bytes& want = s.data.at(row.node);
      ASSERT_EQ(got.size(), want.size());
      const auto differing = std::inner_product(got.begin(), got.end(), want.begin(), std::size_t{0}, std::plus<>(),
                                                std::not_equal_to<>());
      const bool plain_data_changed = row.how == change::data_byte ||
                                      (row.how == change::last_byte && entry.size == entry.inflated_size);
      EXPECT_EQ(differing, plain_data_changed ? 1u : 0u);
    }
  }
  EXPECT_THAT(first.entries(), testing::ElementsAre(told));
  EXPECT_EQ(first.entries().front().unit(), "block " + pstdb::to_hex(bid));
  EXPECT_EQ(first.entries().front().describe(), "stored CRC " + pstdb::to_hex(told.stored_crc) +
                                                    " does not match its bytes (" + pstdb::to_hex(told.computed_crc) +
                                                    ")");

  // Another reader is told again, though the block may now come from a cache.
  block_damage_log second;
  {
    block_damage_scope scope(&second);
    read_node(db, row.node);
  }
  EXPECT_THAT(second.entries(), testing::ElementsAre(told));

  // Outside any scope the read goes on as ever.
  EXPECT_EQ(read_node(db, row.node).size(), s.data.at(row.node).size());
  EXPECT_EQ(first.entries().size(), 1u);
  EXPECT_EQ(second.entries().size(), 1u);

  // The raw block read tells it too.
  block_damage_log raw;
  {
    block_damage_scope scope(&raw);
    if (row.variant == db_variant::ansi)
      dynamic_cast<pstdb::small_pst&>(*db).read_block_data(entry);
    else if (row.variant == db_variant::unicode)
      dynamic_cast<pstdb::large_pst&>(*db).read_block_data(entry);
    else
      dynamic_cast<pstdb::ost2013_pst&>(*db).read_block_data(entry);
  }
  EXPECT_THAT(raw.entries(), testing::ElementsAre(told));
}

INSTANTIATE_TEST_SUITE_P(Rows, BlockCrc, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<crc_row>& info) { return orvtest::TestNameOf(info.param.name); });

// Damaged blocks are told in the order met, each once; a scope without a log
// in between hears nothing and hands back to the one it stood in for.
// A list of damaged blocks and pages names the first five and counts the rest,
// so that a folder read through thousands of damaged pages gets a line of
// bounded length.
TEST(BlockDamage, ALongListNamesTheFirstFiveAndCountsTheRest) {
  std::vector<block_damage> list;
  for (std::uint64_t i = 0; i < 1000; ++i)
    list.push_back({0x100 + 4 * i, 1, 2, i % 2 ? pstdb::damaged_unit::bbt_page : pstdb::damaged_unit::block});
  struct Row {
    std::size_t count;
    const char* ends;
  };
  for (const Row& row : {Row{1, "(0x2)"}, Row{5, "block 0x110: stored CRC 0x1 does not match its bytes (0x2)"},
                         Row{6, "; and 1 more block or B-tree page whose stored CRC does not match its bytes"},
                         Row{1000, "; and 995 more blocks or B-tree pages whose stored CRC does not match their bytes"}}) {
    SCOPED_TRACE(row.count);
    const std::vector<block_damage> some(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(row.count));
    const std::string text = pstdb::describe_damage(some);
    EXPECT_THAT(text, testing::StartsWith("block 0x100: stored CRC 0x1 does not match its bytes (0x2)"));
    EXPECT_THAT(text, testing::EndsWith(row.ends));
    // The sixth is not named.
    EXPECT_EQ(text.find("BBT page 0x114"), std::string::npos);
  }
}

TEST(BlockDamageLog, KeepsEachBlockOnceInTheOrderMet) {
  block_damage_log log;
  {
    block_damage_scope scope(&log);
    pstdb::note_block_damage({8, 1, 2});
    {
      block_damage_scope quiet(nullptr);
      pstdb::note_block_damage({12, 5, 6});
    }
    pstdb::note_block_damage({4, 3, 4});
    pstdb::note_block_damage({8, 1, 2});
  }
  pstdb::note_block_damage({16, 7, 8});
  EXPECT_THAT(log.entries(), testing::ElementsAre(block_damage{8, 1, 2}, block_damage{4, 3, 4}));
}

// Every block and every B-tree page of every real file (the damaged ones apart)
// matches its stored CRC.
TEST(BlockCrcOfRealFiles, NoBlockIsTold) {
  ORV_REQUIRE_FIXTURES();
  int files = 0;
  for (const auto& f : fs::directory_iterator(orvtest::FixturesDir())) {
    const auto ext = f.path().extension();
    if (!f.is_regular_file() || (ext != ".pst" && ext != ".ost")) continue;
    SCOPED_TRACE(f.path().filename().string());
    auto db = ndbtest::open(f.path());
    ASSERT_TRUE(db);
    const auto checked = pstdb::check_btrees(db);
    EXPECT_FALSE(checked.is_damaged()) << checked.describe();
    EXPECT_GT(checked.nbt.entries, 10u);
    block_damage_log log;
    block_damage_scope scope(&log);
    const auto walked = ndbtest::walk_all(db);
    EXPECT_GT(walked.blocks, 10u);
    for (const auto& d : log.entries()) ADD_FAILURE() << d.unit() << ": " << d.describe();
    ++files;
  }
  EXPECT_GT(files, 20);
}

// The blocks our writer writes (each kind: external, extended, subnode), and
// the B-tree pages it writes, match their CRCs in both variants it writes.
TEST(BlockCrcOfRealFiles, BlocksOurWriterWritesAreNotTold) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  for (const char* name : {"simple.pst", "contacts97-2002.pst"}) {
    SCOPED_TRACE(name);
    const fs::path copy = tmp.path() / name;
    fs::copy_file(orvtest::Fixture(name), copy);
    {
      auto db = pstdb::open_database(copy.wstring(), false);
      ASSERT_TRUE(db);
      std::uint8_t seed = 0;
      for (std::size_t size : {std::size_t{10}, std::size_t{5000}, std::size_t{70000}}) {
        auto n = db->create_node(db->alloc_nid(pstdb::nid_type_message));
        const bytes data = pattern(size, ++seed);
        n->resize(data.size());
        n->write(data.data(), data.size(), 0);
        for (std::size_t k = 0; k < 3; ++k) {
          auto sub = n->create_subnode(db->alloc_nid(pstdb::nid_type_ltp));
          const bytes sd = pattern(100 + 9000 * k, ++seed);
          sub->resize(sd.size());
          sub->write(sd.data(), sd.size(), 0);
          sub->save();
        }
        n->save();
      }
      db->commit(true);
    }
    auto db = ndbtest::open(copy);
    ASSERT_TRUE(db);
    const auto checked = pstdb::check_btrees(db);  // the pages it wrote too
    EXPECT_FALSE(checked.is_damaged()) << checked.describe();
    block_damage_log log;
    block_damage_scope scope(&log);
    ndbtest::walk_all(db);
    for (const auto& d : log.entries()) ADD_FAILURE() << d.unit() << ": " << d.describe();
  }
}

}  // namespace
