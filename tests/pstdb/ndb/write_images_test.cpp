// Byte images and figures of the write side: block sizes, page images, AMap and
// DList images, id allocation, the page-write checks and both data encodings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "ndb_test_util.h"
#include "pstdb/ndb/allocation_map.h"
#include "pstdb/ndb/byte_reader.h"
#include "pstdb/ndb/crypt.h"
#include "support/TestSupport.h"
#include "write_check.h"

namespace {

using bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;
using pstdb::db_variant;
using testing::ThrowsMessage;
using testing::StrEq;

// The three fixtures are the ANSI, Unicode and 4096-byte-page variants; every test works on a temp
// copy made by copy, so the fixture files themselves are never written.
const char* kAnsi = "contacts97-2002.pst";
const char* kUnicode = "simple.pst";
const char* kOst = "mtnman1965@outlook.com.ost";

class WriteImages : public testing::Test {
 protected:
  // A writable temp copy of a fixture, or nullptr (test skipped) when absent.
  std::shared_ptr<pstdb::db_context> copy(const char* name) {
    auto src = orvtest::Fixture(name);
    if (src.empty() || !fs::exists(src)) return nullptr;
    // n_ numbers each copy so that a test taking several fixtures gets distinct paths;
    // std::filesystem::copy_file reports an error when the target already exists.
    auto p = tmp_.path() / (std::to_string(n_++) + ".pst");
    fs::copy_file(src, p);
    // paths_ keeps every copy, and file_bytes reads only the last one, so it must be called after
    // the copy whose bytes are wanted.
    paths_.push_back(p);
    return pstdb::open_database(p.wstring(), false);
  }
  // Reads the whole file afresh, so writes show up only after the database has flushed. offset + n
  // must lie within the file.
  bytes file_bytes(std::uint64_t offset, std::size_t n) {
    auto all = ndbtest::read_file(paths_.back());
    return bytes(all.begin() + static_cast<std::ptrdiff_t>(offset),
                 all.begin() + static_cast<std::ptrdiff_t>(offset + n));
  }
  orvtest::TempDir tmp_;
  std::vector<fs::path> paths_;
  int n_ = 0;
};

#define NEED(db) \
  if (!(db)) GTEST_SKIP() << "fixture absent"

TEST_F(WriteImages, BlockSizeOnDisk) {
  auto ansi = copy(kAnsi), uni = copy(kUnicode), ost = copy(kOst);
  NEED(ansi);
  NEED(uni);
  NEED(ost);
  struct {
    pstdb::db_context* db;
    std::uint64_t payload, disk;
  } rows[] = {{ansi.get(), 1, 64},    {ansi.get(), 8180, 8192}, {ansi.get(), 100, 128}, {ansi.get(), 117, 192},
              {ansi.get(), 20, 64},   {uni.get(), 48, 64},      {uni.get(), 49, 128},   {uni.get(), 8176, 8192},
              {uni.get(), 32, 64},    {ost.get(), 488, 512},    {ost.get(), 489, 1024}};
  // Disk size is payload plus trailer, rounded up to a 64-byte step. ANSI has a 12-byte trailer
  // (117 + 12 = 129, so 192) and Unicode a 16-byte one (49 + 16 = 65, so 128). The 4096-byte
  // variant rounds in 512-byte steps, so 489 needs 1024.
  for (const auto& r : rows) EXPECT_EQ(r.db->get_block_disk_size(r.payload), r.disk) << r.payload;
}

TEST_F(WriteImages, IdAllocationAdvancesTheHeaderCounters) {
  auto db = copy(kUnicode);
  NEED(db);
  auto* impl = dynamic_cast<pstdb::large_pst*>(db.get());
  pstdb::byte_reader h(impl->get_header_bytes(), "header");
  // Raw header offsets: the next block id at 516, the next page id at 32, and the nid counter for
  // type 4 at 44 plus four bytes per type.
  const std::uint64_t next_b = h.u64_at(516), next_p = h.u64_at(32);
  const std::uint32_t nid4 = h.u32_at(44 + 4 * 4);
  // Each block id takes 4 from the counter, so two calls leave it at next_b + 8. Passing true sets
  // bit 2 in the returned id.
  EXPECT_EQ(db->alloc_bid(true), next_b | 2);
  EXPECT_EQ(db->alloc_bid(false), next_b + 4);
  EXPECT_EQ(db->alloc_page_id(), next_p);
  // The counter is bumped first, then shifted above the 5-bit type field. With a counter of 10,
  // the result is (11 << 5) | 4 = 356.
  EXPECT_EQ(db->alloc_nid(4), ((nid4 + 1) << 5) | 4);
  // Builds an id from the given index and type; the check below covers only the counters for
  // blocks, pages and type 4.
  EXPECT_EQ(db->alloc_related_nid(0x0D, 0x401), (0x401u << 5) | 0x0D);
  pstdb::byte_reader after(impl->get_header_bytes(), "header");
  EXPECT_EQ(after.u64_at(516), next_b + 8);
  EXPECT_EQ(after.u64_at(32), next_p + 1);
  EXPECT_EQ(after.u32_at(44 + 4 * 4), nid4 + 1);
  // The type must fit in the low 5 bits, so 32 is rejected.
  EXPECT_THROW(db->alloc_nid(32), std::invalid_argument);
  // A child context takes its ids from the root and leaves its own header copy alone.
  auto child = db->create_child_context();
  auto* cimpl = dynamic_cast<pstdb::large_pst*>(child.get());
  auto child_before = cimpl->get_header_bytes();
  // The child draws from the root's counter, which is already at nid4 + 1 after the call above, so
  // it gets nid4 + 2.
  EXPECT_EQ(child->alloc_nid(4), ((nid4 + 2) << 5) | 4);
  EXPECT_EQ(cimpl->get_header_bytes(), child_before);
}

TEST_F(WriteImages, NewAMapBitmaps) {
  auto db = copy(kUnicode);
  NEED(db);
  const auto& L = pstdb::amap_layout_of(db_variant::unicode);
  struct {
    std::uint64_t offset;
    bytes head;
    std::uint64_t free;
  } rows[] = {{0x4400, {0xFF, 0xFF, 0x00}, 3952},
              {0x4400 + 0x3E000, {0xFF, 0x00, 0x00}, 3960},
              {0x1F04400, {0xFF, 0xFF, 0xFF, 0x00}, 3944},
              {0x7C004400, {0xFF, 0xFF, 0xFF, 0x00}, 3944}};
  for (const auto& r : rows) {
    pstdb::amap_page p(db, {r.offset, r.offset}, L);
    EXPECT_EQ(bytes(p.bitmap().begin(), p.bitmap().begin() + static_cast<std::ptrdiff_t>(r.head.size())), r.head)
        << std::hex << r.offset;
    // A 496-byte bitmap holds 3968 units of 64 bytes (0x3E000 bytes, one region). Each 0xFF head
    // byte marks 8 units used: 3968 − 16 = 3952, 3968 − 8 = 3960 and 3968 − 24 = 3944.
    EXPECT_EQ(p.free_units(), r.free) << std::hex << r.offset;
    EXPECT_EQ(p.bitmap().size(), 496u);
  }
}

TEST_F(WriteImages, AMapAllocationAndFree) {
  auto db = copy(kUnicode);
  NEED(db);
  const auto& L = pstdb::amap_layout_of(db_variant::unicode);
  pstdb::amap_page p(db, {0x4400, 0x4400}, L);
  // A page takes the first wholly free bitmap byte.
  auto where = p.try_allocate(512, true, L);
  // One bitmap byte covers 8 units, which is 512 bytes. Bytes 0 and 1 are used, so the page lands
  // at byte 2.
  EXPECT_EQ(where, 0x4400u + 2 * 512);
  // Blocks: 100 and 128 bytes take 2 units, 129 bytes 3.
  std::uint64_t before = p.free_units();
  auto a = p.try_allocate(100, false, L);
  auto b = p.try_allocate(128, false, L);
  auto c = p.try_allocate(129, false, L);
  // The three requests take 2 + 2 + 3 units; they are contiguous, so b and c each start 128 bytes
  // after the one before.
  EXPECT_EQ(before - p.free_units(), 7u);
  EXPECT_EQ(b, a + 128);
  EXPECT_EQ(c, b + 128);
  // 384 bytes is 6 units, while b and c together hold only 5, so the whole request is refused.
  EXPECT_THROW(p.free_range(b, 128 * 3, L), std::invalid_argument);  // a unit past c is free
  // Freeing the region's first unit gets a different message from freeing units that are already
  // free.
  EXPECT_THAT([&] { p.free_range(0x4400, 64, L); }, ThrowsMessage<std::invalid_argument>(StrEq("invalid location address")));
  p.free_range(b, 128, L);
  EXPECT_EQ(before - p.free_units(), 5u);
  EXPECT_THAT([&] { p.free_range(b, 128, L); }, ThrowsMessage<std::invalid_argument>(StrEq("invalid location.")));
  auto map = db->get_allocation_map();
  // A request within 511 bytes of a whole region is refused by the map-level allocator with this
  // message.
  EXPECT_THAT([&] { map->allocate(L.region - 511, false); },
              ThrowsMessage<std::invalid_argument>(StrEq("size crossing data section boundary")));
}

TEST_F(WriteImages, DListKeepsTheFullestAMapsAndTwentyBitIndexes) {
  for (const char* name : {kAnsi, kUnicode}) {
    auto db = copy(name);
    NEED(db);
    auto dl = db->create_dlist_page();
    // Each entry i gets i free slots, so 129 is the fullest. Index 70000 carries 5 free slots and
    // falls below the cut: Unicode keeps 122 entries (free counts 8..129) and ANSI keeps 123
    // (7..129).
    for (std::uint32_t i = 0; i < 130; ++i) dl->set_entry(i, i);
    dl->set_entry(70000, 5);
    db->write_dlist_page(dl);
    db->flush();
    const std::size_t most = db->get_variant() == db_variant::ansi ? 123 : 122;
    auto back = db->read_dlist_page();
    EXPECT_EQ(back->entry_count(), most);
    EXPECT_EQ(back->current_page(), 129u);
    auto raw = file_bytes(0x4200, 512);
    EXPECT_EQ(raw[1], most);
    pstdb::byte_reader r(raw, "dlist");
    // Each packed entry is the free count shifted 20 bits over a 20-bit index. The first stored
    // entry is the fullest, 129.
    EXPECT_EQ(r.u32_at(8), (129u << 20) | 129u);
    // 20-bit index round trip.
    auto small = db->create_dlist_page();
    small->set_entry(70000, 5);
    db->write_dlist_page(small);
    // 70000 exceeds 16 bits but fits in 20, so it survives the round trip.
    EXPECT_EQ(db->read_dlist_page()->packed_entries(10), std::vector<std::uint32_t>{(5u << 20) | 70000u});
  }
}

TEST_F(WriteImages, PageWriteChecks) {
  auto db = copy(kUnicode);
  NEED(db);
  auto* impl = dynamic_cast<pstdb::large_pst*>(db.get());
  const std::uint64_t eof = impl->get_file_eof();
  bytes page(512, 0);
  // A 512-byte page starting 256 bytes before eof would run past it.
  EXPECT_THAT([&] { impl->write_page_data({1, eof - 256}, page); },
              ThrowsMessage<pstdb::unexpected_page>(StrEq("nonsensical page location; past eof")));
  EXPECT_THAT([&] { impl->write_page_data({1, 0x4600 + 256}, page); },
              ThrowsMessage<pstdb::unexpected_page>(StrEq("nonsensical page location; not sector aligned")));
  // The data must be a full 512-byte page; 500 bytes is refused.
  EXPECT_THAT([&] { impl->write_page_data({1, 0x4600}, bytes(500)); },
              ThrowsMessage<pstdb::unexpected_page>(StrEq("nonsensical page data")));
}

// A leaf page written by the writer, read back raw: layout, counts, CRC, signature.
TEST_F(WriteImages, BTreePageImages) {
  for (const char* name : {kAnsi, kUnicode}) {
    auto db = copy(name);
    NEED(db);
    const bool ansi = db->get_variant() == db_variant::ansi;
    const auto& g = db->get_geometry();
    // The fields appear at the asserted offsets: nid, data block, subnode block, then parent,
    // which sits at offset 12 in ANSI and holds 0x7.
    std::vector<std::pair<unsigned int, pstdb::NBTLEAFENTRY_INFO>> entries = {{0x21, {0x21, 0x44, 0x48, 0x7}},
                                                                              {0x42, {0x42, 0x4C, 0, 0x21}}};
    auto leaf = std::make_shared<pstdb::nbt_leaf_page>(db, pstdb::page_reference{0x99, 0x4600}, g.nbt_leaf_max_entries,
                                                       entries);
    db->write_nbt_leaf_page(leaf);
    db->flush();
    auto raw = file_bytes(0x4600, 512);
    pstdb::byte_reader r(raw, "page");
    if (ansi) {
      // ANSI trailer bytes: entry count 2, maximum 31, entry size 16 (31 × 16 = 496), level 0, and
      // 0x81 twice. Bytes 32 to 495 past the two entries stay zero.
      EXPECT_EQ(raw[496], 2);
      EXPECT_EQ(raw[497], 31);
      EXPECT_EQ(raw[498], 16);
      EXPECT_EQ(raw[499], 0);
      EXPECT_EQ(raw[500], 0x81);
      EXPECT_EQ(raw[501], 0x81);
      EXPECT_EQ(r.u32_at(0), 0x21u);
      EXPECT_EQ(r.u32_at(16), 0x42u);
      EXPECT_EQ(r.u32_at(12), 0x7u);
      for (std::size_t i = 32; i < 496; ++i) ASSERT_EQ(raw[i], 0) << i;
      // The ANSI CRC covers bytes 0 to 499; the page id follows it at 504.
      EXPECT_EQ(r.u32_at(508), pstdb::pst_header_crc(raw.data(), 500));
      EXPECT_EQ(r.u32_at(504), 0x99u);
    } else {
      // The Unicode trailer starts at 488 with 32-byte entries (15 × 32 = 480). Its CRC covers 496
      // bytes, and the 64-bit page id sits at 504.
      EXPECT_EQ(raw[488], 2);
      EXPECT_EQ(raw[489], 15);
      EXPECT_EQ(raw[490], 32);
      EXPECT_EQ(r.u64_at(0), 0x21u);
      EXPECT_EQ(r.u64_at(8), 0x44u);
      EXPECT_EQ(r.u64_at(32), 0x42u);
      EXPECT_EQ(r.u32_at(500), pstdb::pst_header_crc(raw.data(), 496));
      EXPECT_EQ(r.u64_at(504), 0x99u);
    }
    // The signature derives from the page id and the file offset, so the same page written
    // elsewhere would differ.
    EXPECT_EQ(r.u16_at(g.page_sig), pstdb::compute_signature(0x99, 0x4600));
    // The reader takes it back.
    auto back = std::dynamic_pointer_cast<pstdb::nbt_leaf_page>(db->read_nbt_page({0x99, 0x4600}));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->entries(), entries);
  }
}

// External blocks of every encoding: the image's trailer and the reader's decoding.
TEST_F(WriteImages, ExternalBlockImagesAndEncodings) {
  for (std::uint8_t crypt : {pstdb::crypt_none, pstdb::crypt_permute, pstdb::crypt_cyclic}) {
    for (const char* name : {kAnsi, kUnicode}) {
      SCOPED_TRACE(std::string(name) + " crypt " + std::to_string(crypt));
      auto src = orvtest::Fixture(name);
      if (src.empty() || !fs::exists(src)) GTEST_SKIP() << "fixture absent";
      auto p = tmp_.path() / (std::to_string(n_++) + ".pst");
      fs::copy_file(src, p);
      {
        // Patch bCryptMethod and the header CRCs.
        auto img = ndbtest::read_file(p);
        // A version byte below 20 at offset 10 selects the ANSI header layout.
        const bool ansi = img[10] < 20;
        img[ansi ? 461 : 513] = crypt;
        auto put32 = [&](std::size_t at, std::uint32_t v) {
          for (int k = 0; k < 4; ++k) img[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
        };
        // Both CRCs must be rewritten after the crypt byte changes, or the patched header would no
        // longer match its CRC fields.
        put32(4, pstdb::pst_header_crc(img.data() + 8, 471));
        if (!ansi) put32(524, pstdb::pst_header_crc(img.data() + 8, 516));
        ndbtest::write_file(p, img);
      }
      bytes data(100);
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
      pstdb::node_id nid;
      {
        auto db = pstdb::open_database(p.wstring(), false);
        nid = db->alloc_nid(4);
        auto n = db->create_node(nid);
        n->resize(data.size());
        n->write(data.data(), data.size(), 0);
        n->save();
        db->commit(true);
      }
      auto db = ndbtest::open(p);
      auto n = db->lookup_node(nid);
      bytes back(100);
      n->read(back.data(), back.size(), 0);
      EXPECT_EQ(back, data);
      auto e = db->lookup_block_info(n->get_data_id());
      EXPECT_EQ(e.size, 100);
      // The writer's context is destroyed before the file is reopened, so this reads the committed
      // state.
      EXPECT_EQ(e.ref_count, 2);
      auto all = ndbtest::read_file(p);
      // 100 bytes plus trailer round up to a 128-byte image.
      bytes img(all.begin() + static_cast<std::ptrdiff_t>(e.ref.offset),
                all.begin() + static_cast<std::ptrdiff_t>(e.ref.offset + 128));
      pstdb::byte_reader r(img, "block");
      bytes stored(img.begin(), img.begin() + 100);
      bytes expect = data;
      // The cyclic encoding is keyed by the low 32 bits of the block id, so the expected bytes are
      // computed per block.
      if (crypt == pstdb::crypt_permute) pstdb::encode_permute(expect.data(), expect.size());
      if (crypt == pstdb::crypt_cyclic)
        pstdb::encode_cyclic(expect.data(), expect.size(), static_cast<std::uint32_t>(e.ref.id));
      EXPECT_EQ(stored, expect);
      if (db->get_variant() == db_variant::ansi) {
        EXPECT_EQ(r.u16_at(116), 100);
        EXPECT_EQ(r.u16_at(118), pstdb::compute_signature(e.ref.id, e.ref.offset));
        EXPECT_EQ(r.u32_at(120), e.ref.id);
        // The CRC is taken over the stored, already encoded bytes. ANSI pads bytes 100 to 115 with
        // zeros before the 12-byte trailer.
        EXPECT_EQ(r.u32_at(124), pstdb::pst_header_crc(stored.data(), 100));
        for (std::size_t i = 100; i < 116; ++i) EXPECT_EQ(img[i], 0);
      } else {
        // The Unicode trailer orders its fields size, signature, CRC, then the 64-bit id.
        EXPECT_EQ(r.u16_at(112), 100);
        EXPECT_EQ(r.u16_at(114), pstdb::compute_signature(e.ref.id, e.ref.offset));
        EXPECT_EQ(r.u32_at(116), pstdb::pst_header_crc(stored.data(), 100));
        EXPECT_EQ(r.u64_at(120), e.ref.id);
      }
    }
  }
}

// The 4096-byte variant is never written: commit and file growth refuse before
// any byte changes.
TEST_F(WriteImages, FourKilobytePageFilesAreRefusedByteIdentical) {
  auto src = orvtest::Fixture(kOst);
  if (src.empty() || !fs::exists(src)) GTEST_SKIP() << "fixture absent";
  auto p = tmp_.path() / "ost.ost";
  fs::copy_file(src, p);
  const auto before = ndbtest::read_file(p);
  {
    auto db = pstdb::open_database(p.wstring(), false);
    ASSERT_TRUE(db);
    auto n = db->create_node(db->alloc_nid(4));
    n->resize(5000);
    // The save, the commit and set_allocation_info each throw this error.
    EXPECT_THAT([&] { n->save(); }, ThrowsMessage<std::runtime_error>(StrEq("OST Writing NOT supported.")));
    EXPECT_THAT([&] { db->commit(true); }, ThrowsMessage<std::runtime_error>(StrEq("OST Writing NOT supported.")));
    pstdb::allocation_info info = db->get_allocation_info();
    EXPECT_THAT([&] { db->set_allocation_info(info); },
                ThrowsMessage<std::runtime_error>(StrEq("OST Writing NOT supported.")));
  }
  // Compared after the context is destroyed, so nothing written at close could slip past.
  EXPECT_EQ(ndbtest::read_file(p), before);
}

}  // namespace
