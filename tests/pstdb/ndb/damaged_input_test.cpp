// Damaged copies of real fixtures, made in a temporary folder: each fails with its
// own exception and text, and nothing crashes or hangs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "ndb_test_util.h"
#include "pstdb/ndb/crypt.h"
#include "pstdb/ndb/hex.h"
#include "support/TestSupport.h"

namespace {

using bytes_t = std::vector<std::uint8_t>;

// Stores v little-endian: 0x1234 puts 0x34 at off and 0x12 at off + 1. at() throws
// std::out_of_range if the copy is too short for the write.
void put16(bytes_t& b, std::uint64_t off, std::uint16_t v) {
  b.at(off) = v & 0xFF;
  b.at(off + 1) = v >> 8;
}
// Byte i takes bits 8i to 8i+7, so 0x11223344 is laid down as 44 33 22 11.
void put32(bytes_t& b, std::uint64_t off, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.at(off + i) = (v >> (8 * i)) & 0xFF;
}
// Eight bytes, little-endian like put32. It is used for 64-bit file offsets in the header and in
// BBT entries.
void put64(bytes_t& b, std::uint64_t off, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.at(off + i) = (v >> (8 * i)) & 0xFF;
}

// Recomputes both header CRCs of a Unicode or 4096-byte-page header.
void fix_crcs(bytes_t& b) {
  // The partial CRC covers bytes 8 to 478 and is stored at 4. The full CRC covers bytes 8 to 523
  // and is stored at 524. Neither stored value lies inside either range, so the two writes can
  // come in either order.
  put32(b, 4, pstdb::pst_header_crc(b.data() + 8, 471));
  put32(b, 524, pstdb::pst_header_crc(b.data() + 8, 516));
}

// Where a block's BBT entry sits: the leaf page's offset and the entry's index.
struct bbt_slot {
  // A copy of the entry as the intact file parsed it. Patches change the bytes, not this value.
  pstdb::BBTLEAFENTRY_INFO entry;
  // Combined with index as leaf_offset + index * 24 to reach the entry's own bytes in the copy.
  std::uint64_t leaf_offset = 0;
  std::size_t index = 0;
};

// The first BBT entry that pred accepts, with its place in the file.
std::optional<bbt_slot> find_block(const std::shared_ptr<pstdb::db_context>& db,
                                   const std::function<bool(const pstdb::BBTLEAFENTRY_INFO&)>& pred) {
  // Held in a std::function so the lambda can call itself. It searches depth-first, children in
  // order, and stops at the first match.
  std::function<std::optional<bbt_slot>(const std::shared_ptr<pstdb::bbt_page>&)> visit =
      [&](const std::shared_ptr<pstdb::bbt_page>& p) -> std::optional<bbt_slot> {
    // At a leaf, each entry is tested in order, and the leaf's own file address is kept for
    // patching.
    if (auto leaf = std::dynamic_pointer_cast<pstdb::bbt_leaf_page>(p)) {
      for (std::size_t i = 0; i < leaf->entry_count(); ++i)
        if (pred(leaf->value_at(i))) return bbt_slot{leaf->value_at(i), leaf->get_address(), i};
      return std::nullopt;
    }
    auto nonleaf = std::dynamic_pointer_cast<pstdb::bbt_nonleaf_page>(p);
    for (std::size_t i = 0; i < nonleaf->entry_count(); ++i)
      if (auto found = visit(nonleaf->child_page(i))) return found;
    return std::nullopt;
  };
  // Starts at the intact file's BBT root. The result is std::nullopt if no entry anywhere matches.
  return visit(db->read_bbt_root());
}

// Runs fn and returns "<kind>: <what>" of what it threw, or "no exception".
std::string outcome(const std::function<void()>& fn) {
  // The first matching handler wins, so the pstdb types stay above the standard ones.
  // std::out_of_range is a std::logic_error and is caught here. Any other logic_error, such as
  // "empty pointer", passes through to the caller.
  try {
    fn();
    return "no exception";
  } catch (const pstdb::crc_fail& e) {
    return std::string("crc_fail: ") + e.what();
  } catch (const pstdb::sig_mismatch& e) {
    return std::string("sig_mismatch: ") + e.what();
  } catch (const pstdb::unexpected_page& e) {
    return std::string("unexpected_page: ") + e.what();
  } catch (const pstdb::unexpected_block& e) {
    return std::string("unexpected_block: ") + e.what();
  } catch (const pstdb::invalid_format& e) {
    return std::string("invalid_format: ") + e.what();
  } catch (const pstdb::database_corrupt& e) {
    return std::string("database_corrupt: ") + e.what();
  } catch (const std::out_of_range& e) {
    return std::string("out_of_range: ") + e.what();
  } catch (const std::runtime_error& e) {
    return std::string("runtime_error: ") + e.what();
  }
}

// Opens the file and walks every node and block.
void open_and_walk(const std::filesystem::path& p) {
  auto db = ndbtest::open(p);
  // A null database is turned into a std::logic_error. outcome does not catch it, so callers that
  // expect it must catch it themselves.
  if (!db) throw std::logic_error("empty pointer");
  ndbtest::walk_all(db);
}

// One damage case: a fixture, a patch to its bytes, and the expected "<kind>: <what>" text. That
// text is matched as a prefix, so it may omit a trailing page or block name.
struct damage_row {
  const char* name;
  const char* source;  // fixture the copy starts from
  // Changes the copy; db is the intact file opened, for finding structures.
  std::function<void(bytes_t&, const std::shared_ptr<pstdb::db_context>&)> patch;
  const char* expected;
};

// Header offsets of the NBT and BBT root references. root_offset reads the 64-bit value 8 bytes
// past each field, which is the root page's file offset.
constexpr std::uint64_t kUniNbtRoot = 216, kUniBbtRoot = 232;

std::uint64_t root_offset(const bytes_t& b, std::uint64_t field) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t(b.at(field + 8 + i)) << (8 * i);
  return v;
}

// Used where a patch needs an external block larger than 64 bytes. For the past-eof row, a block
// placed 64 bytes before the end then cannot fit.
bool is_external_data(const pstdb::BBTLEAFENTRY_INFO& e) { return pstdb::bid_is_external(e.ref.id) && e.size > 64; }

const damage_row kDamage[] = {
    {"empty file", "simple.pst", [](bytes_t& b, auto&) { b.clear(); }, "out_of_range: fread failed"},
    {"truncated inside the ANSI header", "simple.pst", [](bytes_t& b, auto&) { b.resize(300); },
     "out_of_range: fread failed"},
    {"truncated inside the Unicode header", "simple.pst", [](bytes_t& b, auto&) { b.resize(540); },
     "out_of_range: fread failed"},
    {"header version 30", "simple.pst", [](bytes_t& b, auto&) { put16(b, 10, 30); }, "logic_error: empty pointer"},
    {"flipped byte in the partial CRC range", "simple.pst", [](bytes_t& b, auto&) { b[100] ^= 0x40; },
     "crc_fail: header dwCRCPartial failure"},
    {"flipped byte in the full CRC range only", "simple.pst", [](bytes_t& b, auto&) { b[500] ^= 0x40; },
     "crc_fail: header dwCRCFull failure"},
    {"ANSI: flipped byte in the partial CRC range", "contacts97-2002.pst", [](bytes_t& b, auto&) { b[200] ^= 1; },
     "crc_fail: header dwCRCPartial failure"},
    // The trailer lies outside the page's CRC: under a CRC that holds, a wrong
    // id or type byte is damage to the trailer alone, and the page reads.
    {"NBT root page: wrong trailer id, its CRC holding", "simple.pst",
     [](bytes_t& b, auto&) { b[root_offset(b, kUniNbtRoot) + 504] ^= 0x10; }, "no exception"},
    {"NBT root page: wrong trailer id, its CRC failing", "simple.pst",
     [](bytes_t& b, auto&) {
       // Offset 504 of the 512-byte page is the trailer's id. Alone, this flip reads fine (the row
       // above).
       b[root_offset(b, kUniNbtRoot) + 504] ^= 0x10;
       // Flipping a byte at 480 breaks the page CRC, and only then is the wrong id reported.
       b[root_offset(b, kUniNbtRoot) + 480] ^= 0x01;  // past its entries
     },
     "unexpected_page: wrong page id"},
    {"NBT root page: wrong signature", "simple.pst",
     [](bytes_t& b, auto&) { b[root_offset(b, kUniNbtRoot) + 498] ^= 0x10; }, "sig_mismatch: page sig mismatch"},
    {"BBT root page: ptype repeat differs, its CRC holding", "simple.pst",
     [](bytes_t& b, auto&) { b[root_offset(b, kUniBbtRoot) + 497] = 0x81; }, "no exception"},
    {"BBT root page: ptype repeat differs, its CRC failing", "simple.pst",
     [](bytes_t& b, auto&) {
       // 0x81 in the ptype repeat byte at 497 differs from the BBT type at 496.
       b[root_offset(b, kUniBbtRoot) + 497] = 0x81;
       b[root_offset(b, kUniBbtRoot) + 480] ^= 0x01;
     },
     "database_corrupt: ptype != ptype repeat?"},
    {"BBT root page: NBT type", "simple.pst",
     [](bytes_t& b, auto&) {
       // Both type bytes now agree on 0x81, so the repeat check passes and the page-type check
       // fails.
       b[root_offset(b, kUniBbtRoot) + 496] = 0x81;
       b[root_offset(b, kUniBbtRoot) + 497] = 0x81;
     },
     "unexpected_page: page_type != page_type_bbt"},
    // A count past the room alone is read up to the room (btree_repair_test);
    // with a first entry that names no page or block the file can hold, refused.
    {"BBT root page: entry count beyond its entries area, entries of no page", "simple.pst",
     [](bytes_t& b, auto&) {
       // Offset 488 is the entry count. 21 entries of 24 bytes need 504 bytes, past the 488 bytes
       // before the count.
       b[root_offset(b, kUniBbtRoot) + 488] = 21;
       // Bytes 8 to 15 of the first entry become all 0xFF, so that entry names nothing the file
       // can hold.
       std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(root_offset(b, kUniBbtRoot) + 8), 8, 0xFF);
     },
     "database_corrupt: BBT page "},  // prefix: the text names the page
    {"NBT root page past the end of the file", "simple.pst",
     [](bytes_t& b, auto&) {
       // The root's file offset now equals the file size.
       put64(b, kUniNbtRoot + 8, b.size());
       // The patched field lies inside both CRC ranges. Without recomputing them, the header CRC
       // would fail first and hide the page error.
       fix_crcs(b);
     },
     "unexpected_page: nonsensical page location; past eof"},
    {"block trailer: wrong id", "simple.pst",
     [](bytes_t& b, auto& db) {
       auto e = find_block(db, is_external_data)->entry;
       // The trailer ends the aligned block. Its last 8 bytes are the id, 16 from the end is the
       // size, and 14 from the end is the signature.
       b[e.ref.offset + db->get_geometry().aligned_block_size(e.size) - 8] ^= 0x20;
     },
     "unexpected_block: wrong block id"},
    {"block trailer: wrong size", "simple.pst",
     [](bytes_t& b, auto& db) {
       auto e = find_block(db, is_external_data)->entry;
       b[e.ref.offset + db->get_geometry().aligned_block_size(e.size) - 16] ^= 0x01;
     },
     "unexpected_block: wrong block size"},
    {"block trailer: wrong signature", "simple.pst",
     [](bytes_t& b, auto& db) {
       auto e = find_block(db, is_external_data)->entry;
       b[e.ref.offset + db->get_geometry().aligned_block_size(e.size) - 14] ^= 0x01;
     },
     "sig_mismatch: block sig mismatch"},
    {"block past the end of the file", "simple.pst",
     [](bytes_t& b, auto& db) {
       auto s = *find_block(db, is_external_data);
       // Offset 8 of the BBT leaf entry holds the block's file offset. At size − 64, a block of
       // more than 64 bytes runs past the end.
       put64(b, s.leaf_offset + s.index * 24 + 8, b.size() - 64);
     },
     "unexpected_block: nonsensical block location; past eof"},
    {"block size beyond the variant's maximum", "simple.pst",
     [](bytes_t& b, auto& db) {
       auto s = *find_block(db, is_external_data);
       // Offset 16 of the entry holds the 16-bit block size.
       put16(b, s.leaf_offset + s.index * 24 + 16, 8177);
     },
     "unexpected_block: nonsensical block size"},
    {"extended block with more child ids than it has room for", "enron.pst",
     [](bytes_t& b, auto& db) {
       // Only internal ids are considered. Their first byte is raw, and 1 marks an extended block.
       auto e = find_block(db, [&](const pstdb::BBTLEAFENTRY_INFO& x) {
                  if (!pstdb::bid_is_internal(x.ref.id)) return false;
                  return b.at(x.ref.offset) == 1;  // internal blocks are not encoded: an extended block starts with 1
                })->entry;
       ASSERT_EQ(b.at(e.ref.offset), 1);
       // Offset 2 of the extended block holds its child count. At 1000, the ids would run past the
       // block.
       put16(b, e.ref.offset + 2, 1000);
     },
     "database_corrupt: extended block "},
};

// The intact fixture is opened only to locate structures. Each row patches a fresh read of the
// fixture and overwrites the same damaged.pst.
TEST(DamagedInput, EachDamageGivesItsExceptionAndText) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  for (const auto& row : kDamage) {
    SCOPED_TRACE(row.name);
    auto source = orvtest::Fixture(row.source);
    auto intact = ndbtest::open(source);
    ASSERT_TRUE(intact);
    bytes_t b = ndbtest::read_file(source);
    row.patch(b, intact);
    auto copy = tmp.path() / "damaged.pst";
    ndbtest::write_file(copy, b);
    std::string got;
    try {
      got = outcome([&] { open_and_walk(copy); });
    } catch (const std::logic_error& e) {
      got = std::string("logic_error: ") + e.what();
    }
    EXPECT_THAT(got, testing::StartsWith(row.expected));
  }
}

// Both modes are checked: opening for writing must not create the missing file either.
TEST(DamagedInput, MissingPathFailsWithFopenAndCreatesNothing) {
  orvtest::TempDir tmp;
  auto p = tmp.path() / "absent.pst";
  for (bool read_only : {true, false}) {
    EXPECT_EQ(outcome([&] { pstdb::open_database(p.wstring(), read_only); }), "runtime_error: fopen failed");
    EXPECT_FALSE(std::filesystem::exists(p));
  }
}

// Wide paths reach fopen as UTF-8.
TEST(DamagedInput, NonAsciiPathOpens) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  // Built by hand: std::filesystem's wide conversion follows the process locale.
  const std::string dir = tmp.path().string();
  // The name is given as explicit UTF-8 bytes, so the file on disk has a UTF-8 name whatever the
  // locale.
  std::filesystem::copy_file(orvtest::Fixture("simple.pst"), dir + "/Postfach \xC3\xBC \xE6\x97\xA5.pst");
  // Each char is widened on its own. This matches the real path only while the temp folder's path
  // is ASCII.
  std::wstring wide(dir.begin(), dir.end());
  wide += L"/Postfach \u00FC \u65E5.pst";
  auto db = pstdb::open_database(wide, true);
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->node_exists(pstdb::nid_root_folder));
}

TEST(DamagedInput, CompressedBlockThatDoesNotInflate) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  auto source = orvtest::Fixture("mtnman1965@outlook.com.ost");
  auto intact = ndbtest::open(source);
  ASSERT_TRUE(intact);
  // The block must be compressed (stored size differs from inflated size), external, and over 100
  // bytes. The patch at bytes 20 to 39 then lands inside its data.
  auto slot = find_block(intact, [](const pstdb::BBTLEAFENTRY_INFO& e) {
    return e.inflated_size != e.size && pstdb::bid_is_external(e.ref.id) && e.size > 100;
  });
  ASSERT_TRUE(slot);
  const auto& e = slot->entry;
  // The block id appears in hex. Each row adds the inflated size it expects and " bytes".
  const std::string expected = "unexpected_block: block " + pstdb::to_hex(e.ref.id) +
                               ": compressed data does not inflate to ";
  struct {
    const char* name;
    std::function<void(bytes_t&)> patch;
    // The size the error should name. For the size rows, this is the patched value, not the real
    // one.
    std::uint16_t inflated;
  } rows[] = {
      {"deflate data damaged", [&](bytes_t& b) { for (int i = 20; i < 40; ++i) b[e.ref.offset + i] ^= 0x5A; },
       e.inflated_size},
      {"not the deflate method", [&](bytes_t& b) { b[e.ref.offset] = 0x79; }, e.inflated_size},
      // A valid header asking for a preset dictionary, which no block has.
      {"preset dictionary", [&](bytes_t& b) { b[e.ref.offset] = 0x78, b[e.ref.offset + 1] = 0x3F; }, e.inflated_size},
      {"stated size one byte larger",
       [&](bytes_t& b) { put16(b, slot->leaf_offset + slot->index * 24 + 18, e.inflated_size + 1); },
       static_cast<std::uint16_t>(e.inflated_size + 1)},
      {"stated size one byte smaller",
       [&](bytes_t& b) { put16(b, slot->leaf_offset + slot->index * 24 + 18, e.inflated_size - 1); },
       static_cast<std::uint16_t>(e.inflated_size - 1)},
  };
  // Each row starts from an unpatched read of the source. The open must succeed, since the damage
  // shows only when the block is read.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    bytes_t b = ndbtest::read_file(source);
    row.patch(b);
    auto copy = tmp.path() / "damaged.ost";
    ndbtest::write_file(copy, b);
    auto db = ndbtest::open(copy);
    ASSERT_TRUE(db);
    // Twice: a block that failed is not kept, so the second read fails alike.
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(outcome([&] { db->read_block_by_id(db, e.ref.id); }),
                expected + std::to_string(row.inflated) + " bytes");
  }
}

TEST(DamagedInput, DamagedFixtures) {
  ORV_REQUIRE_FIXTURES();
  struct {
    const char* name;
    const char* expected;
  } rows[] = {
      {"damaged/bad-header-crc.pst", "crc_fail: header dwCRCPartial failure"},
      {"damaged/mbox-named-pst.pst", "crc_fail: header dwCRCPartial failure"},
      {"damaged/not-a-pst-file.txt", "out_of_range: fread failed"},
      {"damaged/truncated-in-header.bin", "out_of_range: fread failed"},
      {"damaged/root-pointers-mismatch.pst", "unexpected_page: wrong page id"},
      {"damaged/data-past-eof.pst", "no exception"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Exact match, unlike the kDamage rows, because none of these texts carries a trailing name.
    EXPECT_EQ(outcome([&] { open_and_walk(orvtest::Fixture(row.name)); }), row.expected);
  }
}

// A damaged root fails the first lookup, not the open, and is read again next time.
TEST(DamagedInput, DamagedRootFailsEachLookupAlike) {
  ORV_REQUIRE_FIXTURES();
  auto db = ndbtest::open(orvtest::Fixture("damaged/root-pointers-mismatch.pst"));
  ASSERT_TRUE(db);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(outcome([&] { db->lookup_node(pstdb::nid_root_folder); }), "unexpected_page: wrong page id");
    // The block lookup hits the same damaged page text as the node lookup, and does so on both
    // passes.
    EXPECT_EQ(outcome([&] { db->lookup_block_info(4); }), "unexpected_page: wrong page id");
  }
  EXPECT_TRUE(db->block_exists(0));
}

}  // namespace
