/*
 * Tests heap-on-node pages built in memory by heap_builder: how a heap id resolves to a block and
 * slot, bounded reads, and how bad signatures, damaged page maps and malformed B-tree headers are
 * reported. An id is its one-based slot shifted left five, plus a block index whose bit position
 * depends on the variant. The B-tree tests store leaf records, intermediate records and a header
 * as heap items and open them through open_bth or a property_bag, checking lookups, ordered walks
 * and that trees revisiting a node stop with an error.
 */
#include "pstdb/ltp/heap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/ltp_test_util.h"
#include "pstdb/ltp/bth.h"
#include "pstdb/ltp/ltp_errors.h"
#include "pstdb/ltp/property_bag.h"

using namespace ltptest;
using ::testing::HasSubstr;

namespace {

TEST(Heap, ResolvesItemsAndReadsWithBounds) {
  heap_builder b(0xBC);
  const auto a = b.add({1, 2, 3});
  const auto c = b.add({});
  const auto d = b.add({9, 8, 7, 6, 5});
  b.set_root(a);
  auto heap = pstdb::heap_impl::open(b.node(0x21), 0xBC);
  // Slots count from one, shifted left five: the first item is 0x20, the third 0x60; the empty
  // second item still takes a slot.
  EXPECT_EQ(a, 0x20u);
  EXPECT_EQ(d, 0x60u);
  EXPECT_EQ(heap->get_root_id(), a);
  EXPECT_EQ(heap->get_client_signature(), 0xBC);
  // Id 0 names no item and has size 0.
  EXPECT_EQ(heap->size(0), 0u);
  EXPECT_EQ(heap->size(a), 3u);
  EXPECT_EQ(heap->size(c), 0u);
  std::vector<std::uint8_t> buf(2);
  // d holds 5 bytes; reading a 2-byte buffer from offset 3 returns 2 and gets its last two.
  EXPECT_EQ(heap->read(buf, d, 3), 2u);
  EXPECT_EQ(buf, (bytes{6, 5}));
  std::vector<std::uint8_t> empty;
  EXPECT_EQ(heap->read(empty, a, 0), 0u);
  std::vector<std::uint8_t> big(4);
  EXPECT_THAT([&] { heap->read(big, a, 0); }, ::testing::ThrowsMessage<std::length_error>("buffer.size() > size()"));
  std::vector<std::uint8_t> one(1);
  EXPECT_THAT([&] { heap->read(one, a, 4); }, ::testing::ThrowsMessage<std::length_error>("offset > size()"));
  EXPECT_THAT([&] { heap->read(buf, a, 2); }, ::testing::ThrowsMessage<std::length_error>("size + offset > size()"));
  // 0x80 is slot 4, while only three items exist.
  EXPECT_THAT([&] { heap->size(0x80); }, ::testing::ThrowsMessage<std::length_error>("index > num_allocs"));
}

TEST(Heap, SignaturesAreChecked) {
  heap_builder b(0x7C);
  b.add({1});
  auto node = b.node(0x42);
  EXPECT_THAT([&] { pstdb::heap_impl::open(node, 0xBC); },
              ::testing::ThrowsMessage<pstdb::sig_mismatch>("invalid client_sig"));
  // Without an expected client signature that check is skipped.
  EXPECT_NO_THROW(pstdb::heap_impl::open(node));
  auto pages = b.build();
  // Byte 2 of the page is the heap signature.
  pages[0][2] = 0xED;
  auto bad = std::make_shared<pstdb::memory_node>(0x42, pages);
  EXPECT_THAT([&] { pstdb::heap_impl::open(bad); }, ::testing::ThrowsMessage<pstdb::sig_mismatch>("invalid heap_sig"));
  auto tiny = std::make_shared<pstdb::memory_node>(0x42, std::vector<bytes>{bytes{0, 0, 0xEC}});
  // A three-byte page fails with out_of_range, not a signature error.
  EXPECT_THROW(pstdb::heap_impl::open(tiny), std::out_of_range);
}

// Damaged page maps: each patch is applied to a valid one-page heap holding two items.
TEST(Heap, DamagedPageMapsAreReported) {
  heap_builder b(0xBC);
  const auto a = b.add({1, 2, 3, 4});
  b.add({5, 6});
  b.set_root(a);
  const auto good = b.build()[0];
  // The first two bytes give the page-map offset; at ib sits the 16-bit allocation count, two more
  // bytes, then cAlloc + 1 16-bit offsets from ib + 4.
  const std::uint16_t ib = static_cast<std::uint16_t>(good[0] | (good[1] << 8));  // 18
  struct row {
    const char* name;
    std::size_t offset;
    std::uint16_t value;
    const char* message;
  };
  const row rows[] = {
      {"page map past the page", 0, 0x4000, "page_map_offset > node size"},
      {"cAlloc beyond the page", ib, 0x7FFF, "allocations runs past the page end"},
      {"allocation offsets out of order", static_cast<std::size_t>(ib + 4 + 4), 14, "out of order"},
      {"allocation offset past the page map", static_cast<std::size_t>(ib + 4 + 2), 0x7000, "out of order"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto page = good;
    put16(page, r.offset, r.value);
    // Opening succeeds; the damage is found only when an item is resolved, so the error is
    // expected from size.
    auto heap = pstdb::heap_impl::open(std::make_shared<pstdb::memory_node>(0x21, std::vector<bytes>{page}));
    try {
      heap->size(a);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(r.message));
    }
  }
  auto heap = pstdb::heap_impl::open(std::make_shared<pstdb::memory_node>(0x21, std::vector<bytes>{good}));
  EXPECT_THROW(heap->size(0x00010020), pstdb::database_corrupt);  // block 1 of a one-page heap
}

// The 4096-byte variant puts the block index at bit 19: bits 5-18 are the slot.
TEST(Heap, BlockIndexFollowsTheVariant) {
  for (auto v : {pstdb::db_variant::unicode, pstdb::db_variant::ost2013}) {
    heap_builder b(0xBC, v);
    std::vector<std::uint32_t> ids;
    for (std::size_t page = 0; page < 9; ++page) ids.push_back(b.add({static_cast<std::uint8_t>(page)}, page));
    auto heap = pstdb::heap_impl::open(b.node(0x21), 0xBC);
    for (std::size_t page = 0; page < 9; ++page) EXPECT_EQ(heap->item(ids[page])[0], page);
    // Page p holds one item whose byte is p. With the block index at bit 16, 1 << 19 is block 8;
    // at bit 19 it is block 1; slot 1 in both.
    const std::uint32_t id = (1u << 19) | (1u << 5);
    EXPECT_EQ(heap->item(id)[0], v == pstdb::db_variant::ost2013 ? 1 : 8);
  }
}

TEST(Heap, OstSlotsAbove2047Resolve) {
  heap_builder b(0xBC, pstdb::db_variant::ost2013);
  std::uint32_t last = 0;
  for (int i = 0; i < 2100; ++i) last = b.add({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)});
  auto heap = pstdb::heap_impl::open(b.node(0x21), 0xBC);
  // The last of 2100 items is slot 2100, id 0x10680, and its bytes hold i = 2099.
  EXPECT_EQ(last, 2100u << 5);
  auto it = heap->item(last);
  EXPECT_EQ(it[0] | (it[1] << 8), 2099);
  // Slot 2048 (index 2049): the old 0x7FF mask would have resolved it to slot 0.
  auto s = heap->item(2049u << 5);
  EXPECT_EQ(s[0] | (s[1] << 8), 2048);
}

TEST(HeapBTree, LeafAndIntermediateLookups) {
  heap_builder b(0xBC);
  bytes leaf1, leaf2;
  // Leaf records are 8 bytes: 16-bit key, 16-bit type, 32-bit value set to ten times the key.
  for (std::uint16_t k : {2, 4, 6}) {
    append16(leaf1, k);
    append16(leaf1, 3);
    append32(leaf1, k * 10u);
  }
  for (std::uint16_t k : {8, 10}) {
    append16(leaf2, k);
    append16(leaf2, 3);
    append32(leaf2, k * 10u);
  }
  const auto l1 = b.add(leaf1), l2 = b.add(leaf2);
  bytes inner;
  // Intermediate records are 6 bytes: a child's first key and its heap id; keys 2 and 8 split the
  // leaves.
  append16(inner, 2);
  append32(inner, l1);
  append16(inner, 8);
  append32(inner, l2);
  const auto in = b.add(inner);
  // Header: 2-byte keys, 6-byte entries, one intermediate level, rooted at in.
  const auto hdr = b.add(bth_header(2, 6, 1, in));
  const auto bad_key = b.add(bth_header(4, 6, 0, 0));
  const auto bad_ent = b.add(bth_header(2, 4, 0, 0));
  const auto bad_sig = b.add(bytes{0xB4, 2, 6, 0, 0, 0, 0, 0});
  const auto short_hdr = b.add(bytes{0xB5, 2});
  auto heap = pstdb::heap_impl::open(b.node(0x21));
  auto root = heap->open_bth<unsigned short, pstdb::disk::prop_entry>(hdr);
  EXPECT_EQ(root->lookup(6).dwValueHnid, 60u);
  EXPECT_EQ(root->lookup(10).dwValueHnid, 100u);
  EXPECT_THROW(root->lookup(7), pstdb::key_not_found<unsigned short>);
  EXPECT_THROW(root->lookup(1), pstdb::key_not_found<unsigned short>);
  std::vector<unsigned short> keys;
  root->for_each([&](const unsigned short& k, const pstdb::disk::prop_entry&) { keys.push_back(k); });
  EXPECT_EQ(keys, (std::vector<unsigned short>{2, 4, 6, 8, 10}));
  // The same walk through the node database's generic B-tree iteration.
  std::vector<unsigned short> walked;
  pstdb::for_each_btree_entry(*root, [&](const unsigned short& k, const pstdb::disk::prop_entry& e) {
    walked.push_back(k);
    EXPECT_EQ(e.dwValueHnid, k * 10u);
  });
  EXPECT_EQ(walked, keys);
  // Against root keys 2 and 8, probe 7 lands at index 0; probe 1 lies below both and gives -1.
  EXPECT_EQ(root->find_position(7), 0);
  EXPECT_EQ(root->find_position(1), -1);
  auto open_pc = [&](std::uint32_t h) { heap->open_bth<unsigned short, pstdb::disk::prop_entry>(h); };
  auto open_rows = [&](std::uint32_t h) { heap->open_bth<unsigned int, unsigned short>(h); };
  EXPECT_THAT([&] { open_pc(bad_key); }, ::testing::ThrowsMessage<std::logic_error>("invalid key size"));
  EXPECT_THAT([&] { open_pc(bad_ent); }, ::testing::ThrowsMessage<std::logic_error>("invalid entry size"));
  // A rows tree wants 4-byte keys, so bad_ent's 2-byte key fails before its entry size is checked.
  EXPECT_THAT([&] { open_rows(bad_ent); }, ::testing::ThrowsMessage<std::logic_error>("invalid key size"));
  EXPECT_THAT([&] { open_pc(bad_sig); }, ::testing::ThrowsMessage<pstdb::sig_mismatch>("bth_signature expected"));
  EXPECT_THROW(open_pc(short_hdr), pstdb::database_corrupt);
}

}  // namespace

namespace {

// Damaged trees whose intermediate records lead back to a node already walked: the
// tag list reports them instead of walking 596^7 nodes, and lookups still end.
TEST(HeapBTree, NodeReachedTwiceIsCorrupt) {
  struct row {
    const char* name;
    std::uint8_t levels;
    std::vector<std::uint32_t> children;  // child ids of the root's records
  };
  // Ids are known ahead: the first item of page 0 is 0x20, the second 0x40.
  const row rows[] = {
      {"root that is its own child, 8 levels", 8, std::vector<std::uint32_t>(596, 0x20)},
      {"two records naming one leaf", 1, {0x40, 0x40}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    heap_builder b(0xBC);
    bytes inner;
    for (std::size_t i = 0; i < r.children.size(); ++i) {
      // Keys 0, 2, 4 and on stay ascending, so only the repeated child ids make the tree bad.
      append16(inner, static_cast<std::uint16_t>(2 * i));
      append32(inner, r.children[i]);
    }
    ASSERT_EQ(b.add(inner), 0x20u);
    bytes leaf;
    append16(leaf, 0x0037);
    append16(leaf, 0x0003);
    append32(leaf, 7);
    ASSERT_EQ(b.add(leaf), 0x40u);
    // The header takes slot three, above inner 0x20 and leaf 0x40; in the first row all 596
    // records name 0x20 itself.
    b.set_root(b.add(bth_header(2, 6, r.levels, 0x20)));
    pstdb::property_bag bag(b.node(0x21));
    EXPECT_THAT([&] { bag.tag_list(); },
                ::testing::ThrowsMessage<pstdb::database_corrupt>(HasSubstr("reached twice")));
    // Only that this lookup returns is checked, not its result.
    bag.has_property(0x0037001F);
  }
}

}  // namespace
