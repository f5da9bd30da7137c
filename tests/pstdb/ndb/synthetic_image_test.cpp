// Small images built by the test: variants, encodings, block trees, subnode trees,
// B-tree pages and the damage that must not make reads loop or overrun.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>

#include "image_builder.h"
#include "ndb_test_util.h"
#include "pstdb/ndb/block_damage.h"
#include "pstdb/ndb/hex.h"
#include "support/TestSupport.h"

namespace {

using ndbtest::image_builder;
using pstdb::db_variant;
using bytes = std::vector<std::uint8_t>;
using testing::StrEq;
using testing::ThrowsMessage;

// Fills n bytes with i*31 + seed + (i >> 8), truncated to a byte. The i >> 8 term keeps the
// pattern from repeating every 256 bytes: i = 0 gives 0, while i = 256 gives 7936 + 1, whose low
// byte is 1. The seed lets two buffers of the same length differ.
bytes pattern(std::size_t n, std::uint8_t seed = 0) {
  bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + seed + (i >> 8));
  return b;
}

// Each image is written to its own file in a temporary folder and opened from there, so images are
// built in memory and read back through the ordinary open path.
class SyntheticImage : public testing::Test {
 protected:
  std::shared_ptr<pstdb::db_context> open(const bytes& image) {
    // The counter gives every image a new name (image0.pst, image1.pst, ...), so a context opened
    // earlier in the same test keeps its own file while a patched copy is opened beside it.
    auto p = tmp_.path() / ("image" + std::to_string(count_++) + ".pst");
    ndbtest::write_file(p, image);
    // A refused image comes back as an empty pointer rather than an exception, which
    // HeaderVersionSelectsTheVariant relies on when it converts the result to bool.
    return ndbtest::open(p);
  }
  orvtest::TempDir tmp_;
  int count_ = 0;
};

// The three layouts that the per-variant loops below walk through, in this order.
const db_variant kVariants[] = {db_variant::ansi, db_variant::unicode, db_variant::ost2013};

// Gives the trace label for a variant; anything that is neither ANSI nor Unicode is labelled as
// the 4096-byte-page layout.
const char* name_of(db_variant v) {
  return v == db_variant::ansi ? "ANSI" : v == db_variant::unicode ? "Unicode" : "4096-byte pages";
}

// Each row stamps a header version onto an image built in a given layout. The row says whether
// open must succeed; when it does, the reported variant, the stored version and a 10-byte node
// must all read back. Versions 24 and 35 are refused even though the bytes are laid out as
// Unicode.
TEST_F(SyntheticImage, HeaderVersionSelectsTheVariant) {
  struct {
    std::uint16_t version;
    db_variant layout;  // the layout the image is built in
    bool opens;
  } rows[] = {
      {14, db_variant::ansi, true},     {19, db_variant::ansi, true},     {20, db_variant::unicode, true},
      {23, db_variant::unicode, true},  {24, db_variant::unicode, false}, {35, db_variant::unicode, false},
      {36, db_variant::ost2013, true},  {37, db_variant::ost2013, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.version);
    image_builder b(row.layout);
    b.set_version(row.version);
    // A node with one small external block gives something concrete to read, proving that the
    // layout was actually parsed and not merely accepted.
    b.add_node(0x21, b.add_external(4, pattern(10)));
    auto db = open(b.finish());
    // ASSERT stops a row whose open result is wrong; refused rows that were expected to be refused
    // skip the reads through the continue.
    ASSERT_EQ(static_cast<bool>(db), row.opens);
    if (!db) continue;
    EXPECT_EQ(db->get_variant(), row.layout);
    EXPECT_EQ(db->get_header_version(), row.version);
    EXPECT_EQ(db->lookup_node(0x21)->size(), 10u);
  }
}

// Only the magic bytes change: byte 0 lies before both checksummed ranges, which start at offset
// 8, and byte 8 lies inside both, so both CRCs are recomputed and the image differs only in its
// magic.
TEST_F(SyntheticImage, AnyMagicIsAcceptedWhenVersionAndCrcsPass) {
  image_builder b(db_variant::unicode);
  b.add_node(0x21, 0);
  bytes image = b.finish();
  image[0] = 'X';
  image[8] = 'Y';  // inside both CRC ranges: fix them
  // The partial CRC sits at offset 4 and covers 471 bytes from offset 8; the full CRC at 524
  // covers 516 bytes from offset 8. Neither CRC field falls inside either range, so the two puts
  // can come in either order.
  image_builder::put(image, 4, pstdb::pst_header_crc(image.data() + 8, 471), 4);
  image_builder::put(image, 524, pstdb::pst_header_crc(image.data() + 8, 516), 4);
  EXPECT_TRUE(open(image));
}

// One bit is flipped in each stored CRC; the error must name the partial CRC, carry location and
// id 0, and report both the stored and the recomputed value.
TEST_F(SyntheticImage, BothHeaderCrcsWrongReportsThePartialOne) {
  image_builder b(db_variant::unicode);
  b.add_node(0x21, 0);
  bytes image = b.finish();
  image[4] ^= 1;
  image[524] ^= 1;
  try {
    open(image);
    FAIL() << "no exception";
  } catch (const pstdb::crc_fail& e) {
    EXPECT_STREQ(e.what(), "header dwCRCPartial failure");
    EXPECT_EQ(e.get_location(), 0u);
    EXPECT_EQ(e.get_id(), 0u);
    // The stored value is rebuilt little-endian from bytes 4 to 7. Byte 7 is widened to uint32
    // first because shifting a promoted int by 24 could reach the sign bit.
    EXPECT_EQ(e.get_expected(), image[4] | image[5] << 8 | image[6] << 16 | std::uint32_t(image[7]) << 24);
    // The range was not touched, so the recomputed CRC over 471 bytes is what the reader must
    // report as actual.
    EXPECT_EQ(e.get_actual(), pstdb::pst_header_crc(image.data() + 8, 471));
  }
}

// Every layout is tried with each of the three encodings, reading back a 700-byte external block
// through the node.
TEST_F(SyntheticImage, EveryEncodingReadsBackInEveryVariant) {
  for (auto v : kVariants) {
    for (std::uint8_t crypt : {pstdb::crypt_none, pstdb::crypt_permute, pstdb::crypt_cyclic}) {
      SCOPED_TRACE(std::string(name_of(v)) + " crypt " + std::to_string(crypt));
      image_builder b(v, crypt);
      // Seeding the data with the crypt value gives each encoding different bytes.
      bytes data = pattern(700, crypt);
      b.add_node(0x21, b.add_external(0x10004, data));
      auto db = open(b.finish());
      ASSERT_TRUE(db);
      auto n = db->lookup_node(0x21);
      bytes got(data.size());
      // read returns the count of bytes delivered, so the whole 700 must come back before the
      // contents are compared.
      ASSERT_EQ(n->read(got, 0), data.size());
      EXPECT_EQ(got, data);
    }
  }
}

// Lengths around the eight-byte steps decode like byte after byte.
TEST(Crypt, PermuteDecodesEveryLengthLikeSingleBytes) {
  // Lengths 0 to 19 cover empty input, the 8- and 16-byte steps, and every remainder around them.
  for (std::size_t n = 0; n <= 19; ++n) {
    SCOPED_TRACE(n);
    bytes data(n);
    // 37*i + 11 gives distinct bytes at each position, so a byte swapped or skipped by a wide step
    // shows up.
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(37 * i + 11);
    bytes one_by_one = data;
    // The reference is built by decoding each byte as a buffer of length 1, the path with no
    // multi-byte step.
    for (auto& b : one_by_one) pstdb::decode_permute(&b, 1);
    pstdb::decode_permute(data.data(), data.size());
    EXPECT_EQ(data, one_by_one);
  }
}

// Every kernel the processor has gives the bytes of a byte-by-byte lookup, at
// lengths around its 32- and 64-byte steps and from unaligned starts.
TEST(Crypt, PermuteKernelsDecodeLikeSingleBytes) {
  // 303 bytes covers the longest run, 300 bytes, from the latest start, 2, with one byte to spare
  // after it.
  bytes source(300 + 3);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 151 + (i >> 8));
  for (auto kernel : {pstdb::permute_kernel::scalar, pstdb::permute_kernel::avx2, pstdb::permute_kernel::avx512}) {
    // Kernels the processor lacks are skipped, so the scalar kernel is always checked and the wide
    // ones only where they can run.
    if (!pstdb::permute_kernel_available(kernel)) continue;
    SCOPED_TRACE(static_cast<int>(kernel));
    for (std::size_t start = 0; start < 3; ++start) {
      for (std::size_t n = 0; n <= 300; ++n) {
        // Both buffers are fresh copies of the whole source and the whole buffer is compared, so a
        // kernel that writes before start or past start + n fails as well as one that decodes
        // wrongly.
        bytes data = source;
        bytes expect = source;
        // The scalar kernel applied to one byte at a time is the reference.
        for (std::size_t i = start; i < start + n; ++i) pstdb::decode_permute_using(pstdb::permute_kernel::scalar, &expect[i], 1);
        pstdb::decode_permute_using(kernel, data.data() + start, n);
        // ASSERT stops at the first mismatch instead of reporting every later length and start.
        ASSERT_EQ(data, expect) << "start " << start << " length " << n;
      }
    }
  }
}

TEST(Crypt, PermuteAndCyclicTables) {
  // All 256 byte values, once each.
  bytes all(256);
  std::iota(all.begin(), all.end(), 0);
  bytes decoded = all;
  // Decoding every value once and then sorting the result back to 0..255 shows that decode maps
  // distinct bytes to distinct bytes.
  pstdb::decode_permute(decoded.data(), decoded.size());
  bytes sorted = decoded;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, all);  // a permutation
  // Encoding the decoded bytes must give the original values back, so encode is decode's inverse
  // over the whole table.
  pstdb::encode_permute(decoded.data(), decoded.size());
  EXPECT_EQ(decoded, all);

  // Cyclic: keyed by the block id, w advances per byte, and the transform is its own inverse.
  for (std::uint32_t key : {0u, 65536u, 0x12345678u}) {
    // A run of one repeated byte: after encoding, the first two bytes must differ, so the output
    // depends on position and not only on the byte value.
    bytes data(300, 0x5A);
    pstdb::encode_cyclic(data.data(), data.size(), key);
    EXPECT_NE(data[0], data[1]);
    // Decoding with the same key must restore all 300 bytes, for a zero key, a key of exactly
    // 65536 and an arbitrary one.
    pstdb::decode_cyclic(data.data(), data.size(), key);
    EXPECT_EQ(data, bytes(300, 0x5A));
  }
  // Two one-byte buffers with the same value are decoded under keys 65536 and 0x20001 and must
  // come out different.
  bytes one(1, 0x10), other(1, 0x10);
  pstdb::decode_cyclic(one.data(), 1, 65536);
  pstdb::decode_cyclic(other.data(), 1, 0x20001);  // w = 3 instead of 1
  EXPECT_NE(one, other);
}

// A 4096-byte-variant block whose stated plain size exceeds a child's share.
TEST_F(SyntheticImage, ExtendedChildLargerThanItsShare) {
  // The block is stored compressed, as the third add_external argument does in
  // CompressedAndEncodedBlockDecodesThenInflates. It inflates to 65535 bytes under an extended
  // block whose stated total is 65512, so the single child holds more than the parent allows.
  image_builder b(db_variant::ost2013);
  b.add_external(4, bytes(65535, 'x'), true);
  b.add_node(0x122, b.add_extended(0x202, 1, 65512, {4}));
  auto db = open(b.finish());
  // Reading one byte from page 0 is enough to load the child and hit the size check, which
  // surfaces as database_corrupt with both sizes in the message.
  EXPECT_THAT([&] { db->lookup_node(0x122)->read_value<std::uint8_t>(0, 0); },
              ThrowsMessage<pstdb::database_corrupt>(
                  StrEq("extended block 0x202: child 0x4 holds 65535 bytes, more than 65512")));
}

// The library folds 16 bytes and more at a time: lengths around its steps
// and a block's, unaligned starts, any starting value, and a CRC carried from
// one piece to the next all give the table's CRC.
TEST(Crypt, HeaderCrcMatchesTheTableDefinition) {
  // crc = (crc >> 8) ^ table[(crc ^ b) & 0xFF], initial 0, no final inversion.
  std::uint32_t table[256];
  // Builds the standard reflected CRC-32 table with polynomial 0xEDB88320: each entry is its index
  // run through eight shift-and-xor steps.
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  // Byte-at-a-time reference CRC, starting from the given value, against which the library's
  // folded implementation is compared.
  const auto table_crc = [&](const std::uint8_t* data, std::size_t n, std::uint32_t crc) {
    for (std::size_t i = 0; i < n; ++i) crc = (crc >> 8) ^ table[(crc ^ data[i]) & 0xFF];
    return crc;
  };
  // 20003 bytes so the longest length, 20000, still fits from start offset 2.
  const bytes data = pattern(20003, 7);
  // Lengths sit just below, at and above the 16-, 64-, 256-, 512-, 1024-, 4096- and 8192-byte
  // marks, plus 0 and 1, so every tail path is exercised.
  const std::size_t lengths[] = {0,   1,   15,  16,  17,  63,  64,   65,   255,  256,  257,
                                 383, 511, 512, 513, 516, 1023, 1024, 4095, 8176, 8192, 20000};
  // Every start offset, length and starting CRC is combined; ASSERT stops at the first
  // disagreement, and its message names all three.
  for (std::size_t at = 0; at < 3; ++at)
    for (std::size_t n : lengths)
      for (std::uint32_t start : {0u, 0xFFFFFFFFu, 0x12345678u})
        ASSERT_EQ(pstdb::pst_header_crc(data.data() + at, n, start), table_crc(data.data() + at, n, start))
            << "start " << at << " length " << n << " crc " << start;
  // The lengths grow as n*3 + 7: 1, 10, 37, 118, 361, 1090, 3277 and 9838, after which 29521 ends
  // the loop.
  for (std::size_t n = 1; n < 20000; n = n * 3 + 7) {
    // The CRC of the first third is passed as the starting value for the rest. For n = 10, cut is
    // 3, and CRC(3 bytes) carried into CRC(7 bytes) must equal CRC(10 bytes) from zero.
    const std::size_t cut = n / 3;
    EXPECT_EQ(pstdb::pst_header_crc(data.data() + cut, n - cut, pstdb::pst_header_crc(data.data(), cut)),
              table_crc(data.data(), n, 0))
        << "length " << n;
  }
  // With length 0 the starting value comes back unchanged, even when the pointer is null.
  EXPECT_EQ(pstdb::pst_header_crc(nullptr, 0, 0x1234u), 0x1234u);
}

// Decode the stored bytes first, then inflate.
TEST_F(SyntheticImage, CompressedAndEncodedBlockDecodesThenInflates) {
  // Each encoding is combined with compression in the 4096-byte layout; the block is read both
  // through its node and raw.
  for (std::uint8_t crypt : {pstdb::crypt_none, pstdb::crypt_permute, pstdb::crypt_cyclic}) {
    SCOPED_TRACE(int(crypt));
    image_builder b(db_variant::ost2013, crypt);
    // Long runs of 'a' compress well. Every 97th byte is replaced by the low byte of its index (0,
    // 97, 194, then 291 & 0xFF = 35), so an error in the inflated output lands somewhere
    // detectable.
    bytes data(30000, 'a');
    for (std::size_t i = 0; i < data.size(); i += 97) data[i] = static_cast<std::uint8_t>(i);
    b.add_node(0x21, b.add_external(8, data, true));
    auto db = open(b.finish());
    ASSERT_TRUE(db);
    auto info = db->lookup_block_info(8);
    // A stored size below the inflated size confirms the builder really compressed the block, so
    // the read path under test is the inflating one.
    EXPECT_LT(info.size, info.inflated_size);
    bytes got(data.size());
    ASSERT_EQ(db->lookup_node(0x21)->read(got, 0), data.size());
    EXPECT_EQ(got, data);
    // The raw block read inflates the same way.
    EXPECT_EQ(dynamic_cast<pstdb::ost2013_pst&>(*db).read_block_data(info), data);
  }
}

// 20000 bytes are split over three ANSI external blocks of 8180, 8180 and 3640 bytes under one
// level-1 extended block.
TEST_F(SyntheticImage, ExtendedBlockReadsAcrossChildren) {
  // ANSI: children hold 8180 bytes each.
  image_builder b(db_variant::ansi, pstdb::crypt_permute);
  bytes data = pattern(20000, 3);
  std::vector<pstdb::block_id> kids;
  for (int i = 0; i < 3; ++i) {
    // The last child is clamped to the data end: i = 2 gives from = 16360 and to = 20000, so 3640
    // bytes.
    std::size_t from = i * 8180, to = std::min<std::size_t>(data.size(), from + 8180);
    kids.push_back(b.add_external(0x100 + 4 * i, bytes(data.begin() + from, data.begin() + to)));
  }
  // Extended block 0x202 is at level 1, with a stated total of 20000 bytes and the three external
  // ids as children.
  b.add_node(0x122, b.add_extended(0x202, 1, 20000, kids));
  auto db = open(b.finish());
  ASSERT_TRUE(db);
  auto n = db->lookup_node(0x122);
  EXPECT_EQ(n->size(), 20000u);
  // A node's page count follows the extended block's child count.
  EXPECT_EQ(n->get_page_count(), 3u);
  bytes got(10000);
  // Reading 10000 bytes at offset 8000 spans all three children: 180 bytes of the first, 8180 of
  // the second and 1640 of the third.
  ASSERT_EQ(n->read(got, 8000), 10000u);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + 8000));
  // read_bytes on page 2 from offset 0 is bounded by that page, returning 3640 bytes even though
  // the buffer holds 10000.
  EXPECT_EQ(n->read_bytes(got, 2, 0), 20000u - 2 * 8180);
  // An offset equal to the page's size is refused, not treated as an empty read.
  EXPECT_THAT([&] { n->read_bytes(got, 2, 20000 - 2 * 8180); }, ThrowsMessage<std::out_of_range>(StrEq("offset >= size()")));
  // Page 1 begins at byte 8180 of the data, and the two bytes are combined little-endian.
  EXPECT_EQ(n->read_value<std::uint16_t>(1, 0), data[8180] | data[8181] << 8);
  auto* ext = dynamic_cast<pstdb::extended_block*>(n->get_data_block());
  ASSERT_NE(ext, nullptr);
  // There are three children, so index 3 is one past the end.
  EXPECT_THAT([&] { ext->child_block_at(3); },
              ThrowsMessage<std::out_of_range>(StrEq("index >= m_child_blocks.size()")));
  // An external leaf only answers leaf_block_at(0); asking it for index 1 is out of range.
  EXPECT_THAT([&] { ext->leaf_block_at(1)->leaf_block_at(1); }, ThrowsMessage<std::out_of_range>(StrEq("index > 0")));
}

// A tree of three ANSI leaves (8180 bytes each) whose leaves give less than
// its total: every readable byte comes, each leaf at its own offset (zeros
// where a gap lies before readable data), the data ends after the last
// readable byte, and the gaps are told; without a place to tell them, a read
// throws. Read whole, and in 1000-byte pieces as a value stream reads.
TEST_F(SyntheticImage, ExtendedBlockReadsPastItsGaps) {
  // The short, missing and bad-trailer cases differ in how much a leaf yields. delivered is the
  // length a lenient read returns, missing is the gap total, and strict is the message thrown when
  // no gap record is given.
  constexpr std::size_t kLeaf = 8180;
  enum class damage { none, short_by_1, short_by_500, missing, bad_trailer };
  struct Row {
    const char* name;
    damage leaves[3];
    std::size_t delivered;
    std::uint64_t missing;
    const char* strict;  // what a read without a place for the gaps throws
  } rows[] = {
      {"short middle leaf", {damage::none, damage::short_by_1, damage::none}, 3 * kLeaf, 1,
       "data block 0x202: bytes 16359 to 16360 of 24540 cannot be read"},
      {"short last leaf", {damage::none, damage::none, damage::short_by_500}, 3 * kLeaf - 500, 500,
       "data block 0x202: bytes 24040 to 24540 of 24540 cannot be read"},
      {"missing middle leaf", {damage::none, damage::missing, damage::none}, 3 * kLeaf, kLeaf, "key not found"},
      {"middle leaf with a bad trailer", {damage::none, damage::bad_trailer, damage::none}, 3 * kLeaf, kLeaf,
       "block sig mismatch"},
      {"missing first and last leaves", {damage::missing, damage::none, damage::missing}, 2 * kLeaf, 2 * kLeaf,
       "key not found"},
      {"short first and middle leaves", {damage::short_by_500, damage::short_by_1, damage::none}, 3 * kLeaf, 501,
       "data block 0x202: bytes 7680 to 8180 of 24540 cannot be read"},
  };
  const bytes data = pattern(3 * kLeaf, 5);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    image_builder b(db_variant::ansi, pstdb::crypt_permute);
    std::vector<pstdb::block_id> kids;
    bytes expected = data;
    // An id of 0 stands for "no trailer to damage"; only the bad-trailer row sets it.
    pstdb::block_id damaged_trailer = 0;
    for (std::size_t i = 0; i < 3; ++i) {
      const pstdb::block_id bid = 0x100 + 4 * i;
      kids.push_back(bid);
      const auto from = data.begin() + static_cast<std::ptrdiff_t>(i * kLeaf);
      // keep is the number of bytes the leaf really delivers; it starts at the full 8180.
      std::size_t keep = kLeaf;
      switch (row.leaves[i]) {
        case damage::short_by_1: keep = kLeaf - 1; break;
        case damage::short_by_500: keep = kLeaf - 500; break;
        case damage::missing: keep = 0; break;
        default: break;
      }
      // A missing leaf's bytes are in the file under an id the tree does not name: the file
      // still holds as much as the tree claims.
      b.add_external(row.leaves[i] == damage::missing ? bid + 0x1000 : bid,
                     bytes(from, from + static_cast<std::ptrdiff_t>(row.leaves[i] == damage::missing ? kLeaf : keep)));
      // The bad-trailer leaf is written in full, but its bytes count as lost. keep becomes 0, so
      // the expected data is zero across the whole leaf and the gap is 8180 bytes, matching the
      // row.
      if (row.leaves[i] == damage::bad_trailer) {
        damaged_trailer = bid;
        keep = 0;
      }
      // Each leaf's undelivered tail becomes zeros in the expected data, which is what the reader
      // returns for a gap that has readable data after it.
      std::fill(expected.begin() + static_cast<std::ptrdiff_t>(i * kLeaf + keep),
                expected.begin() + static_cast<std::ptrdiff_t>((i + 1) * kLeaf), 0);
    }
    // Truncating to delivered drops a trailing gap. In the short-last-leaf row, 24540 becomes
    // 24040, because the read stops after the last readable byte.
    expected.resize(row.delivered);
    b.add_node(0x122, b.add_extended(0x202, 1, 3 * kLeaf, kids));
    bytes image = b.finish();
    if (damaged_trailer) {
      const auto& info = b.bbt_entry(damaged_trailer);
      // XORs the byte at block_trailer_sig bytes before the end of the leaf's aligned footprint in
      // the file, damaging that leaf's trailer signature after the image was built.
      image[info.ref.offset + b.geometry().aligned_block_size(info.size) - b.geometry().block_trailer_sig] ^= 0xFF;
    }
    auto db = open(image);
    ASSERT_TRUE(db);
    auto node = db->lookup_node(0x122);

    pstdb::data_gaps whole_gaps;
    // The buffer is pre-filled with 0xEE so a byte the read neither fills nor zeroes shows up. It
    // is then cut to the count the read returned.
    bytes whole(3 * kLeaf, 0xEE);
    whole.resize(node->read(whole.data(), whole.size(), 0, &whole_gaps));
    EXPECT_TRUE(whole == expected);
    EXPECT_EQ(whole_gaps.missing(), row.missing);

    pstdb::data_gaps piece_gaps;
    bytes pieces;
    // got starts at 1 only to enter the loop, which ends when a read returns 0. Each piece is read
    // at the length gathered so far, as a stream would.
    for (std::size_t got = 1; got != 0;) {
      bytes piece(1000);
      // The same gap record is passed to every piece, so gaps found across separate calls must add
      // up to the same total as the single whole read.
      got = node->read(piece.data(), piece.size(), pieces.size(), &piece_gaps);
      pieces.insert(pieces.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(got));
    }
    EXPECT_TRUE(pieces == expected);
    EXPECT_EQ(piece_gaps.missing(), row.missing);

    // Without a gap record the first unreadable range throws. A short leaf names its byte range, a
    // missing leaf fails its lookup and a damaged trailer fails its signature, so the catch takes
    // any std::exception.
    try {
      bytes strict(3 * kLeaf);
      node->read(strict.data(), strict.size(), 0);
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), row.strict);
    }
  }
}

// Gaps are half-open ranges merged on insert. [10,20) twice, then [15,18), then [5,12) make
// [5,20), 15 bytes; [30,30) is empty. Adding [20,40) joins at 20 for 35 bytes, [50,60) brings 45,
// and [0,100) covers everything, for 100.
TEST(DataGaps, RangesAddedAgainOrOverlappingCountOnce) {
  pstdb::data_gaps gaps;
  EXPECT_TRUE(gaps.empty());
  gaps.add(10, 20);
  gaps.add(10, 20);
  gaps.add(15, 18);
  gaps.add(5, 12);
  gaps.add(30, 30);  // empty
  EXPECT_EQ(gaps.missing(), 15u);
  gaps.add(20, 40);  // touches [5, 20)
  gaps.add(50, 60);
  gaps.add(0, 100);
  EXPECT_EQ(gaps.missing(), 100u);
}

// On a 100-byte block, a 2-byte value at 98 uses bytes 98 and 99. At 99 it would need byte 100,
// and at 100 the offset itself is already past the end; the two failures give different messages.
TEST_F(SyntheticImage, ValueReadsAtTheEndOfTheData) {
  image_builder b(db_variant::unicode);
  b.add_node(0x21, b.add_external(4, pattern(100)));
  auto db = open(b.finish());
  auto node = db->lookup_node(0x21);
  auto* block = node->get_data_block();
  EXPECT_NO_THROW(block->read_value<std::uint16_t>(98));
  EXPECT_THAT([&] { block->read_value<std::uint16_t>(99); },
              ThrowsMessage<std::out_of_range>(StrEq("sizeof(T) + offset >= size()")));
  EXPECT_THAT([&] { block->read_value<std::uint16_t>(100); },
              ThrowsMessage<std::out_of_range>(StrEq("offset >= size()")));
}

// A node whose data block and subnode block are both 0 reads as empty but still reports one page.
// Its subnode tree is empty, and a lookup of any subnode throws key_not_found.
TEST_F(SyntheticImage, NodeWithoutDataOrSubnodes) {
  image_builder b(db_variant::unicode);
  // The arguments after the id are the data block, the subnode block and the parent, all 0 here.
  b.add_node(0x21, 0, 0, 0);
  auto db = open(b.finish());
  auto n = db->lookup_node(0x21);
  EXPECT_EQ(n->size(), 0u);
  EXPECT_EQ(n->get_page_count(), 1u);
  std::uint8_t x;
  EXPECT_EQ(n->read(&x, 1, 0), 0u);
  EXPECT_THROW(n->make_node_for_nid(0x41), pstdb::key_not_found<unsigned int>);
  EXPECT_TRUE(n->subnode_entries().empty());
  EXPECT_TRUE(n->subnode_begin() == n->subnode_end());
  // Block id 0 counts as existing and yields default-constructed info, so a node without data
  // needs no special case at lookup.
  EXPECT_TRUE(db->block_exists(0));
  EXPECT_EQ(db->lookup_block_info(0), pstdb::BBTLEAFENTRY_INFO());
  // Nodes are not cached by id: two lookups of the same id give distinct objects.
  EXPECT_NE(db->lookup_node(0x21), n);  // every lookup makes a new node
}

// In every layout, a block of exactly the maximum payload reads. A 16-byte block whose block-table
// entry was raised to maximum + 1 is refused the first time its size is needed.
TEST_F(SyntheticImage, BlockSizeAndEndOfFileLimits) {
  for (auto v : kVariants) {
    SCOPED_TRACE(name_of(v));
    image_builder b(v);
    const auto& g = b.geometry();
    b.add_node(0x21, b.add_external(4, pattern(g.max_block_payload)));
    b.add_node(0x41, b.add_external(8, pattern(16)));
    b.bbt_entry(8).size = static_cast<std::uint16_t>(g.max_block_payload + 1);
    // The inflated size is set to the same value, so the entry claims maximum + 1 bytes both
    // stored and inflated.
    b.bbt_entry(8).inflated_size = b.bbt_entry(8).size;
    auto db = open(b.finish());
    ASSERT_TRUE(db);
    EXPECT_EQ(db->lookup_node(0x21)->size(), g.max_block_payload);
    EXPECT_THAT([&] { db->lookup_node(0x41)->size(); },
                ThrowsMessage<pstdb::unexpected_block>(StrEq("nonsensical block size")));
  }
}

// A block that ends exactly at ibFileEof reads; one byte further does not.
TEST_F(SyntheticImage, BlockEndingAtEndOfFile) {
  image_builder b(db_variant::unicode);
  b.add_node(0x21, b.add_external(4, pattern(100)));
  b.add_node(0x41, b.add_external(8, pattern(100)));
  bytes image = b.finish();
  auto db = open(image);
  auto info = db->lookup_block_info(8);
  // end is the first byte after block 8's aligned footprint, the smallest end-of-file value that
  // still contains it.
  std::uint64_t end = info.ref.offset + db->get_geometry().aligned_block_size(info.size);
  for (std::uint64_t eof : {end, end - 1}) {
    bytes copy = image;
    // The candidate end-of-file value goes into the header at offset 184 as 8 bytes. Both header
    // CRCs are then refreshed so the patched header still opens and only the bound differs.
    image_builder::put(copy, 184, eof, 8);
    image_builder::put(copy, 4, pstdb::pst_header_crc(copy.data() + 8, 471), 4);
    image_builder::put(copy, 524, pstdb::pst_header_crc(copy.data() + 8, 516), 4);
    auto d = open(copy);
    if (eof == end) {
      // With the bound exactly at the block's end the read succeeds; one byte less and the block
      // counts as lying past the end.
      EXPECT_EQ(d->lookup_node(0x41)->size(), 100u);
    } else {
      EXPECT_THAT([&] { d->lookup_node(0x41)->size(); },
                  ThrowsMessage<pstdb::unexpected_block>(StrEq("nonsensical block location; past eof")));
    }
  }
}

// Each typed block reader refuses a block of another kind, while the generic read_block returns
// whichever kind the id holds.
TEST_F(SyntheticImage, BlockKindChecks) {
  image_builder b(db_variant::unicode);
  b.add_node(0x21, b.add_external(4, pattern(50)));
  // Subnode leaf 0x0A has one entry, 0x3F, whose data is external block 4.
  pstdb::block_id sub = b.add_subnode_leaf(0x0A, {{0x3F, 4, 0}});
  pstdb::block_id ext = b.add_extended(0x0E, 1, 50, {4});
  auto db = open(b.finish());
  auto info = [&](pstdb::block_id id) { return db->lookup_block_info(id); };
  EXPECT_THAT([&] { db->read_data_block(db, info(sub)); },
              ThrowsMessage<pstdb::unexpected_block>(StrEq("extended block expected")));
  // read_block keeps the requested id and returns a subnode leaf for 0x0A and an extended block
  // for 0x0E.
  EXPECT_EQ(db->read_block(db, info(sub))->get_id(), sub);
  EXPECT_NE(std::dynamic_pointer_cast<pstdb::subnode_leaf_block>(db->read_block(db, info(sub))), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<pstdb::extended_block>(db->read_block(db, info(ext))), nullptr);
  EXPECT_THAT([&] { db->read_external_block(db, info(ext)); },
              ThrowsMessage<pstdb::unexpected_block>(StrEq("External BID expected")));
  EXPECT_THAT([&] { db->read_extended_block(db, info(4)); },
              ThrowsMessage<pstdb::unexpected_block>(StrEq("internal bid expected")));
  EXPECT_THAT([&] { db->read_subnode_nonleaf_block(db, info(sub)); },
              ThrowsMessage<pstdb::unexpected_block>(StrEq("psub->level == 1")));
  // Bit 0 is ignored when looking a block up.
  EXPECT_EQ(db->lookup_block_info(5).ref.id, 4u);
  // An id absent from the block table throws from lookup_block_info, while block_exists answers
  // false for the same id.
  EXPECT_THROW(db->lookup_block_info(0x400), pstdb::key_not_found<unsigned long long>);
  EXPECT_FALSE(db->block_exists(0x400));
}

// Two subnode leaves sit under one intermediate block, and one entry carries a nested leaf of its
// own, so lookups, iteration and size totals must cross levels.
TEST_F(SyntheticImage, TwoLevelSubnodeTree) {
  image_builder b(db_variant::ansi);
  pstdb::block_id data = b.add_external(4, pattern(33));
  // Entries are {node, data block, subnode block}: 0x21 and 0x41 share the 33-byte block, and 0x61
  // has no data.
  std::vector<pstdb::SLENTRY_INFO> left = {{0x21, data, 0}, {0x41, data, 0}, {0x61, 0, 0}};
  // This leaf becomes the subnode tree of entry 0x121, one level below the top-level subnodes.
  pstdb::block_id nested = b.add_subnode_leaf(0x16, {{0x3F, data, 0}});
  std::vector<pstdb::SLENTRY_INFO> right = {{0x101, data, 0}, {0x121, 0, nested}};
  pstdb::block_id l = b.add_subnode_leaf(0x0A, left);
  pstdb::block_id r = b.add_subnode_leaf(0x0E, right);
  // cLevel 2 is read as an intermediate block of level 1.
  pstdb::block_id top = b.add_subnode_nonleaf(0x12, {{0x21, l}, {0x100, r}}, 2);
  b.add_node(0x122, 0, top);
  // Node 0x142 uses the left leaf directly as its subnode tree, so the same leaf serves two nodes
  // here without being refused.
  b.add_node(0x142, 0, l);
  auto db = open(b.finish());
  auto n = db->lookup_node(0x122);
  auto* sb = n->ensure_subnode_block();
  EXPECT_EQ(sb->get_level(), 1u);
  EXPECT_EQ(n->make_node_for_nid(0x41)->size(), 33u);
  // 0x42 falls between 0x41 and 0x61 and is absent, so the lookup throws instead of returning the
  // nearest key.
  EXPECT_THROW(n->make_node_for_nid(0x42), pstdb::key_not_found<unsigned int>);
  // 0x20 is below the first key 0x21, so there is no child to descend into.
  EXPECT_THROW(sb->lookup(0x20), pstdb::key_not_found<unsigned int>);
  std::vector<pstdb::node_id> ids;
  // The iterator crosses from the left leaf to the right one in key order.
  for (auto it = n->subnode_begin(); it != n->subnode_end(); ++it) ids.push_back(it.key());
  EXPECT_EQ(ids, (std::vector<pstdb::node_id>{0x21, 0x41, 0x61, 0x101, 0x121}));
  // Every level counts: three subnodes with data, and one more below 0x121.
  EXPECT_EQ(n->total_size_with_subnodes(), 4 * 33u);
  // The nested node's depth is 2, and its container is subnode 0x121, not the top-level node.
  auto inner = n->make_node_for_nid(0x121)->make_node_for_nid(0x3F);
  EXPECT_EQ(inner->get_depth(), 2u);
  EXPECT_EQ(inner->get_container()->get_id(), 0x121u);
  // A clone shares the blocks its source had loaded.
  auto* loaded = inner->get_data_block();
  // The source's data block is loaded before cloning; the clone must return the same pointer, not
  // a reload.
  auto clone = pstdb::clone_node_impl(inner);
  EXPECT_EQ(clone->get_data_block(), loaded);
  EXPECT_EQ(clone->get_id(), 0x3Fu);
  // A created subnode is empty and stays out of the tree until saved; an id in the tree is refused.
  auto created = n->create_subnode(0x141);
  EXPECT_EQ(created->get_id(), 0x141u);
  EXPECT_EQ(created->get_container(), n);
  EXPECT_EQ(created->size(), 0u);
  EXPECT_TRUE(created->subnode_entries().empty());
  // The created subnode does not enter the tree, so the count stays at the five entries that were
  // built.
  EXPECT_EQ(n->subnode_entries().size(), 5u);
  // 0x101 is already in the right leaf, so creating it again throws duplicate_key.
  EXPECT_THAT([&] { n->create_subnode(0x101); },
              ThrowsMessage<pstdb::duplicate_key<unsigned int>>(StrEq("Node already exists")));
  // The leaf reader refuses the intermediate block, while the left leaf reads with its three
  // entries.
  EXPECT_THAT([&] { db->read_subnode_leaf_block_by_id(db, top); },
              ThrowsMessage<pstdb::unexpected_block>(StrEq("psub->level != 0")));
  EXPECT_EQ(db->read_subnode_leaf_block_by_id(db, l)->entry_count(), 3u);
}

// At three entries per page, 40 nodes make 14 leaves, then 5 pages, then 2, then one root, so the
// root is at level 3.
TEST_F(SyntheticImage, MultiLevelNodeTreeLookupAndIteration) {
  for (auto v : kVariants) {
    SCOPED_TRACE(name_of(v));
    image_builder b(v);
    b.set_entries_per_page(3);  // 40 nodes: leaves, then two intermediate levels
    std::vector<pstdb::node_id> ids;
    for (pstdb::node_id i = 1; i <= 40; ++i) {
      // Ids are i << 5 | 2, from 0x22 up to 0x502; every node has parent 0x122.
      b.add_node(i << 5 | 2, 0, 0, 0x122);
      ids.push_back(i << 5 | 2);
    }
    auto db = open(b.finish());
    ASSERT_TRUE(db);
    auto root = db->read_nbt_root();
    EXPECT_EQ(root->get_level(), 3u);
    std::vector<pstdb::node_id> seen;
    // The walk must yield keys in ascending order, each equal to its entry's own node id.
    pstdb::for_each_btree_entry<unsigned int, pstdb::NBTLEAFENTRY_INFO>(
        *root, [&](unsigned int k, const pstdb::NBTLEAFENTRY_INFO& e) {
          EXPECT_EQ(k, e.nid);
          seen.push_back(k);
        });
    EXPECT_EQ(seen, ids);
    // 0x142 is 10 << 5 | 2, so it is one of the built nodes, and its parent must read back as
    // 0x122.
    EXPECT_EQ(db->lookup_node_info(0x142).parent_nid, 0x122u);
    EXPECT_FALSE(db->node_exists(0x1));       // below the first key: no descent
    EXPECT_FALSE(db->node_exists(0x2000));    // above the last key
    EXPECT_TRUE(db->node_exists(40 << 5 | 2));
    // Walking back from the end visits the same keys in reverse.
    pstdb::btree_position<unsigned int, pstdb::NBTLEAFENTRY_INFO> pos, end;
    // last places the position on the final entry of the last leaf; prev moves it back one entry,
    // across leaves, and clears leaf at the start.
    root->last(pos);
    std::vector<pstdb::node_id> back;
    // The loop is capped at 40 steps, so a prev that never clears leaf cannot spin forever;
    // walking back must still collect all 40 keys.
    for (int i = 0; i < 40 && pos.leaf; ++i) {
      back.push_back(pos.leaf->key_at(pos.index));
      pos.leaf->prev(pos);
    }
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, ids);
  }
}

// A leaf over two vectors. find_position gives the index of the greatest key not above the one
// sought, or -1 when the leaf is empty or the key lies below the first key.
TEST(BtreeNode, FindPosition) {
  struct leaf : pstdb::btree_node_leaf<unsigned int, int> {
    std::vector<unsigned int> keys;
    std::vector<int> values;
    const int& value_at(std::size_t i) const override { return values.at(i); }
    const unsigned int& key_at(std::size_t i) const override { return keys.at(i); }
    std::size_t entry_count() const override { return keys.size(); }
  } l;
  // An empty leaf answers -1 before any keys are set.
  EXPECT_EQ(l.find_position(5), -1);
  l.keys = {100, 200, 300};
  l.values = {1, 2, 3};
  struct row {
    unsigned key;
    std::int64_t pos;
  } rows[] = {{50, -1}, {100, 0}, {150, 0}, {200, 1}, {299, 1}, {300, 2}, {999, 2}};
  // Keys between stored ones map to the lower neighbour (150 gives 0, 299 gives 1), and keys past
  // the end map to the last entry (999 gives 2).
  for (auto r : rows) EXPECT_EQ(l.find_position(r.key), r.pos) << r.key;
  EXPECT_EQ(l.lookup(200), 2);
  try {
    // 150 lands on position 0, but key 100 is not equal to it, so lookup throws, carrying the
    // sought key in which().
    l.lookup(150);
    FAIL();
  } catch (const pstdb::key_not_found<unsigned int>& e) {
    EXPECT_EQ(e.which(), 150u);
    EXPECT_STREQ(e.what(), "key not found");
  }
}

// Damage that would make a literal reader loop, recurse without end or overrun.
TEST_F(SyntheticImage, LoopsAndOverrunsAreRefused) {
  // Each row builds a damaged image, uses it in the way that reaches the damage, and expects
  // database_corrupt whose message starts with the given prefix.
  struct row {
    const char* name;
    std::function<void(image_builder&)> build;
    std::function<void(const std::shared_ptr<pstdb::db_context>&)> use;
    const char* expected_prefix;
  };
  // The buffer is capped at 1 << 20 bytes, so a huge claimed size costs no huge allocation before
  // the reader refuses it.
  auto read_all = [](const std::shared_ptr<pstdb::db_context>& db) {
    auto n = db->lookup_node(0x122);
    bytes buf(static_cast<std::size_t>(std::min<std::uint64_t>(n->size(), 1 << 20)));
    n->read(buf, 0);
  };
  row rows[] = {
      {"level-2 extended block listing itself",
       [](image_builder& b) { b.add_node(0x122, b.add_extended(0x202, 2, 100, {0x202})); }, read_all,
       "extended block 0x202: child 0x202 is not a level-1 extended block"},
      {"level-1 extended block listing an extended block",
       [](image_builder& b) {
         // 0x206 is a level-1 extended block over block 4. Listing it as a child of another
         // level-1 block puts an extended block where an external one must be.
         b.add_extended(0x206, 1, 100, {4});
         b.add_external(4, pattern(100));
         b.add_node(0x122, b.add_extended(0x202, 1, 100, {0x206}));
       },
       read_all, "extended block 0x202: child 0x206 is not an external block"},
      {"level-2 extended block reusing a leaf",
       [](image_builder& b) {
         // Two level-1 blocks both list leaf 4 under one level-2 parent; the second listing is
         // caught.
         b.add_external(4, pattern(100));
         b.add_extended(0x206, 1, 100, {4});
         b.add_extended(0x20A, 1, 100, {4});
         b.add_node(0x122, b.add_extended(0x202, 2, 200, {0x206, 0x20A}));
       },
       [](const auto& db) {
         auto n = db->lookup_node(0x122);
         auto* top = dynamic_cast<pstdb::extended_block*>(n->get_data_block());
         // Loading child 0 and then child 1 is what exposes block 4 listed a second time.
         top->child_block_at(0);
         top->child_block_at(1);
       },
       "extended block 0x202: block 0x4 is listed twice"},
      {"extended block claiming more than its children can hold",
       [](image_builder& b) {
         // One ANSI child holds at most 8180 bytes, so a stated total of 8181 over a single child
         // is one byte too many.
         b.add_external(4, pattern(100));
         b.add_node(0x122, b.add_extended(0x202, 1, 8181, {4}));
       },
       read_all, "extended block 0x202: total size 8181 exceeds what its 1 children can hold"},
      {"extended block claiming more than the file holds",
       [](image_builder& b) {
         // A level-2 total of 100000 exceeds what the file's size allows. Only the message prefix
         // is fixed, because the rest depends on the file's length.
         b.add_external(4, pattern(100));
         b.add_node(0x122, b.add_extended(0x202, 2, 100000, {4}));
       },
       read_all, "extended block 0x202: total size 100000 exceeds what a file of "},
      {"two subnodes sharing one subnode tree",
       [](image_builder& b) {
         // Leaf 0x0E serves as the subnode tree of both 0x3F and 0x5F, so walking the sizes would
         // visit it twice.
         b.add_subnode_leaf(0x0E, {{0x7F, 0, 0}});
         b.add_subnode_leaf(0x0A, {{0x3F, 0, 0x0E}, {0x5F, 0, 0x0E}});
         b.add_node(0x122, 0, 0x0A);
       },
       [](const auto& db) { db->lookup_node(0x122)->total_size_with_subnodes(); },
       "node 0x5f: subnode block 0xe is also the subnode block of node 0x3f"},
      {"subnode whose subnode tree is its container's",
       [](image_builder& b) {
         // Subnode 0x3F names its own enclosing leaf 0x0A as its subnode tree, which would recurse
         // without end.
         b.add_subnode_leaf(0x0A, {{0x3F, 0, 0x0A}});
         b.add_node(0x122, 0, 0x0A);
       },
       [](const auto& db) { db->lookup_node(0x122)->total_size_with_subnodes(); },
       "node 0x3f: subnode block 0xa is also an enclosing node's subnode block"},
      {"intermediate subnode block below an intermediate block",
       [](image_builder& b) {
         // Intermediate block 0x0A lists itself as its child.
         b.add_subnode_nonleaf(0x0A, {{0x21, 0x0A}});
         b.add_node(0x122, 0, 0x0A);
       },
       [](const auto& db) { db->lookup_node(0x122)->subnode_entries(); },
       "subnode block 0xa: intermediate block below an intermediate block"},
      {"subnode leaf entries out of order",
       [](image_builder& b) {
         // 0x41 precedes 0x21, breaking the ascending order that lookups rely on.
         b.add_subnode_leaf(0x0A, {{0x41, 0, 0}, {0x21, 0, 0}});
         b.add_node(0x122, 0, 0x0A);
       },
       [](const auto& db) { db->lookup_node(0x122)->subnode_entries(); },
       "subnode block 0xa: keys out of order at entry 1 (0x41 then 0x21)"},
  };
  // Each row gets a fresh ANSI image. Only database_corrupt is caught, so any other exception
  // escapes and fails the row.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    image_builder b(db_variant::ansi);
    r.build(b);
    auto db = open(b.finish());
    ASSERT_TRUE(db);
    try {
      r.use(db);
      ADD_FAILURE() << "no exception";
    } catch (const pstdb::database_corrupt& e) {
      EXPECT_THAT(e.what(), testing::StartsWith(r.expected_prefix));
    }
  }
}

// Patched on disk: counts that would run past a block's or page's bytes.
TEST_F(SyntheticImage, CountsBeyondTheRoomAreRefused) {
  // The image holds extended block 0x202 with one child and subnode leaf 0x0A with one entry.
  // Their entry counts are patched below.
  image_builder b(db_variant::unicode);
  b.add_external(4, pattern(100));
  b.add_node(0x122, b.add_extended(0x202, 1, 100, {4}), b.add_subnode_leaf(0x0A, {{0x3F, 4, 0}}));
  bytes image = b.finish();
  auto db = open(image);
  // The block-table entries give the file offsets of both blocks; their count field is the 2-byte
  // value at offset + 2.
  auto ext = db->lookup_block_info(0x202);
  auto sub = db->lookup_block_info(0x0A);
  struct {
    const char* name;
    std::uint64_t offset;
    std::uint16_t count;
    std::function<void(const std::shared_ptr<pstdb::db_context>&)> use;
    const char* expected;
  } rows[] = {
      {"extended block cEnt 2 in a one-id block", ext.ref.offset + 2, 2,
       [](const auto& d) { d->lookup_node(0x122)->size(); }, "extended block 0x202: 2 child ids overrun its 16 bytes"},
      {"extended block cEnt beyond the fan-out", ext.ref.offset + 2, 1022,
       [](const auto& d) { d->lookup_node(0x122)->size(); },
       "extended block 0x202: 1022 children exceed the fan-out of 1021"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    bytes copy = image;
    // Each row patches one copy of the image. A count of 2 overruns the extended block's 16 bytes,
    // and 1022 exceeds the 1021-child fan-out.
    image_builder::put(copy, r.offset, r.count, 2);
    auto d = open(copy);
    EXPECT_THAT([&] { r.use(d); }, ThrowsMessage<pstdb::database_corrupt>(StrEq(r.expected)));
  }
  // A subnode block is written to the size of its entries: a count that
  // disagrees with it is the damaged field, and the entries its bytes hold are
  // read and told.
  for (const std::uint16_t count : {2, 0}) {
    SCOPED_TRACE(count);
    bytes copy = image;
    // The subnode leaf's count becomes 2, which runs past its bytes, or 0, which disagrees with
    // its size. Either way the one entry its 32 bytes hold must still be read.
    image_builder::put(copy, sub.ref.offset + 2, count, 2);
    auto d = open(copy);
    pstdb::block_damage_log told;
    // While the scope lives, damage reports go to told, so the loss is recorded instead of thrown.
    pstdb::block_damage_scope scope(&told);
    const auto entries = d->lookup_node(0x122)->subnode_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].nid, 0x3Fu);
    ASSERT_EQ(told.part_losses().size(), 1u);
    EXPECT_EQ(told.part_losses()[0].what, "subnode block 0xa");
    EXPECT_EQ(told.part_losses()[0].why,
              count == 2 ? "its count of 2 entries runs past its bytes: its 32 bytes hold 1, which were read"
                         : "its count of 0 entries disagrees with its size: its 32 bytes hold 1 in order, which were "
                           "all read");
  }
}

TEST_F(SyntheticImage, PageLevelChecks) {
  image_builder b(db_variant::unicode);
  // Two entries per page over four nodes give two leaves under a level-1 root.
  b.set_entries_per_page(2);
  for (pstdb::node_id i = 1; i <= 4; ++i) b.add_node(i << 5 | 2, 0);
  bytes image = b.finish();
  auto db = open(image);
  auto root = std::dynamic_pointer_cast<pstdb::nbt_nonleaf_page>(db->read_nbt_root());
  ASSERT_TRUE(root);
  // The first child reference of the root leads to the leaf that holds 0x22 and 0x42.
  auto leaf_ref = root->entries()[0].ref;
  auto root_ref = root->get_page_reference();
  // The typed page readers check the page's kind: a nonleaf read as a leaf, a leaf read as a
  // nonleaf, and a node-tree page read as a block-tree page are all refused.
  EXPECT_THAT([&] { db->read_nbt_leaf_page(root_ref); },
              ThrowsMessage<pstdb::unexpected_page>(StrEq("page_type != page_type_nbt")));
  EXPECT_THAT([&] { db->read_nbt_nonleaf_page(leaf_ref); },
              ThrowsMessage<pstdb::unexpected_page>(StrEq("page_type != page_type_nbt")));
  EXPECT_THAT([&] { db->read_bbt_page(leaf_ref); },
              ThrowsMessage<pstdb::unexpected_page>(StrEq("page_type != page_type_bbt")));
  EXPECT_EQ(db->read_nbt_leaf_page(leaf_ref)->entry_count(), 2u);

  // The root's first child reference pointed back at the root: read at the
  // level its place gives, as a leaf, its entries are none of a leaf's; the loop stops.
  bytes copy = image;
  // The root's first entry gets the root's own id at +8 and its own offset at +16, so descending
  // from it comes back to the root.
  image_builder::put(copy, root_ref.offset + 8, root_ref.id, 8);
  image_builder::put(copy, root_ref.offset + 16, root_ref.offset, 8);
  auto d = open(copy);
  EXPECT_THAT([&] { d->lookup_node_info(0x22); },
              ThrowsMessage<pstdb::database_corrupt>(testing::StartsWith(
                  "NBT page " + pstdb::to_hex(root_ref.id) + ": its level is 1 below a page of level 1; ")));
  // A damaged page CRC does not matter.
  copy = image;
  // One byte at offset 500 of the root is flipped and the page's CRC is left stale; the lookup
  // through it still succeeds.
  copy[root_ref.offset + 500] ^= 0xFF;
  EXPECT_TRUE(open(copy)->node_exists(0x42));

  // A page whose own entry size, level or count cannot be right is read with
  // its variant's geometry, up to its room, and what it serves says so.
  const auto& g = db->get_geometry();
  // Each row overwrites one byte of a page's entry size, level or count. The reader must still
  // find all four nodes and leave exactly one damage report whose description starts with the
  // given text.
  struct {
    const char* name;
    std::uint64_t at;
    std::uint8_t value;
    const char* field;
  } fields[] = {
      {"root entry size", root_ref.offset + g.page_cbent, 32, "its entries are of 32 bytes where a level 1 page's are 24"},
      {"leaf entry size", leaf_ref.offset + g.page_cbent, 24, "its entries are of 24 bytes where a leaf page's are 32"},
      {"root level", root_ref.offset + g.page_clevel, 40, "its level 40 is deeper than a tree of a file of "},
      {"leaf level", leaf_ref.offset + g.page_clevel, 1, "its level is 1 below a page of level 1"},
      {"leaf count", leaf_ref.offset + g.page_cent, static_cast<std::uint8_t>(g.nbt_leaf_max_entries + 1),
       "its 16 entries of 32 bytes overrun the 488-byte entries area, which holds 15"},
  };
  for (const auto& f : fields) {
    SCOPED_TRACE(f.name);
    copy = image;
    copy[f.at] = f.value;
    auto damaged = open(copy);
    // The scope sits in its own braces, so reporting ends before the log is read. The lookups read
    // the damaged page several times, yet the log must hold a single entry.
    pstdb::block_damage_log told;
    {
      pstdb::block_damage_scope scope(&told);
      for (pstdb::node_id i = 1; i <= 4; ++i) EXPECT_TRUE(damaged->node_exists(i << 5 | 2));
      EXPECT_FALSE(damaged->node_exists(5 << 5 | 2));
      damaged->lookup_node_info(0x22);
    }
    ASSERT_EQ(told.entries().size(), 1u);
    EXPECT_THAT(told.entries()[0].describe(), testing::StartsWith(f.field));
  }
  // Bytes of another kind whose CRC was made right stay refused: a leaf whose
  // count is past its room and whose first entry names a block the file never gave.
  copy = image;
  // Besides the count past its room, the leaf's first entry gets id 0xFFFFFF00 at +8. Refusal then
  // rests on that entry not fitting the tree, which the message's ending names.
  copy[leaf_ref.offset + g.page_cent] = static_cast<std::uint8_t>(g.nbt_leaf_max_entries + 1);
  image_builder::put(copy, leaf_ref.offset + 8, 0xFFFFFF00, 8);
  EXPECT_THAT([&] { open(copy)->node_exists(0x22); },
              ThrowsMessage<pstdb::database_corrupt>(testing::EndsWith("and entry 0 cannot be one of its tree's")));
}

}  // namespace

namespace {

// Writes small valid images of each variant as fuzzing seeds when
// ORV_NDB_SEED_DIR names a folder; skipped otherwise.
TEST(FuzzSeeds, WriteSmallImages) {
  // With no folder named, nothing is written and the case is reported as skipped.
  const char* dir = std::getenv("ORV_NDB_SEED_DIR");
  if (!dir) GTEST_SKIP() << "set ORV_NDB_SEED_DIR to write fuzzing seeds";
  for (auto v : kVariants) {
    // The 4096-byte layout is written unencoded with compressed blocks; the other two use the
    // permute encoding.
    image_builder b(v, v == db_variant::ost2013 ? pstdb::crypt_none : pstdb::crypt_permute);
    b.set_entries_per_page(3);
    std::uint32_t payload = b.geometry().max_block_payload;
    pstdb::block_id small = b.add_external(4, pattern(40));
    // One child fills a whole block and the other holds 300 bytes, so the extended block's total
    // is the maximum payload plus 300.
    pstdb::block_id k1 = b.add_external(8, pattern(payload, 1), v == db_variant::ost2013);
    pstdb::block_id k2 = b.add_external(12, pattern(300, 2), v == db_variant::ost2013);
    pstdb::block_id ext = b.add_extended(0x12, 1, payload + 300, {k1, k2});
    pstdb::block_id l1 = b.add_subnode_leaf(0x16, {{0x21, small, 0}, {0x3F, ext, 0}});
    // Entry 0x101 carries leaf l1 as its own subnode tree, so the seed has a nested tree.
    pstdb::block_id l2 = b.add_subnode_leaf(0x1A, {{0x101, small, l1}});
    // The intermediate subnode block over l1 and l2 becomes the subnode tree of node 0x122.
    pstdb::block_id top = b.add_subnode_nonleaf(0x1E, {{0x21, l1}, {0x100, l2}});
    b.add_node(0x21, small);
    b.add_node(0x61, ext, l1);
    // Node 0x122 is its own parent, and the six nodes added next name it as their parent.
    b.add_node(0x122, small, top, 0x122);
    // With these six, nine nodes at three per page make three leaves under one root, so the node
    // tree has more than one level.
    for (pstdb::node_id i = 10; i < 16; ++i) b.add_node(i << 5 | 4, small, 0, 0x122);
    // Each layout gets its own seed file, named after the layout.
    ndbtest::write_file(std::filesystem::path(dir) / (std::string("synthetic-") +
                                                     (v == db_variant::ansi      ? "ansi"
                                                      : v == db_variant::unicode ? "unicode"
                                                                                 : "ost2013")),
                        b.finish());
  }
}

}  // namespace
