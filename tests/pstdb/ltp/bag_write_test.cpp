// Property bags written on temp copies of the fixtures: every value class (inline,
// 8-byte, heap item, subnode), strings in both widths, multi-valued values, rewrites
// across the heap/subnode boundary, removals; committed, reopened and checked.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <random>

#include "core/TextConversion.h"
#include "pstdb/ltp/bth.h"
#include "pstdb/ltp/heap.h"
#include "pstdb/ltp/ndb_node_view.h"
#include "pstdb/ltp/property_bag.h"
#include "pstdb/ndb/write_check.h"
#include "support/TestSupport.h"

namespace {

using bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

bytes pattern(std::size_t n, int seed) {
  bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + seed + (i >> 7));
  return b;
}

class BagWrite : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    auto src = orvtest::Fixture(GetParam());
    if (src.empty() || !fs::exists(src)) GTEST_SKIP() << "fixture absent";
    path_ = tmp_.path() / "copy.pst";
    fs::copy_file(src, path_);
  }
  void expect_clean() {
    auto rep = ndbtest::check_written_file(path_);
    for (const auto& e : rep.errors) ADD_FAILURE() << e;
    EXPECT_TRUE(rep.count_mismatch.empty());
    EXPECT_TRUE(rep.leaked_units.empty());
  }
  orvtest::TempDir tmp_;
  fs::path path_;
};

constexpr pstdb::prop_tag tag(std::uint16_t id, std::uint16_t type) { return (std::uint32_t(id) << 16) | type; }

TEST_P(BagWrite, EveryValueClassReadsBackAfterCommit) {
  const bytes small = pattern(40, 1), edge_heap = pattern(3579, 2), edge_sub = pattern(3580, 3), big = pattern(20000, 4);
  const std::wstring text = L"Grüße, \u65e5\u672c \u20ac";
  pstdb::node_id nid;
  {
    auto db = pstdb::open_database(path_.wstring(), false);
    nid = db->alloc_nid(pstdb::nid_type_message);
    auto n = db->create_node(nid);
    pstdb::property_bag bag(pstdb::make_node_view(n));
    EXPECT_TRUE(bag.tag_list().empty());
    bag.write_inline_prop(tag(0x0E07, pstdb::prop_type_long), 0x11223344);
    bag.write_inline_prop(tag(0x0E1B, pstdb::prop_type_boolean), 1);
    bag.write_inline_prop(tag(0x3FDE, pstdb::prop_type_short), 0x1234);
    bag.write_u64_prop(tag(0x0E06, pstdb::prop_type_systime), 0x01D2000011112222ull);
    bag.write_binary_prop(tag(0x0FFF, pstdb::prop_type_binary), small);
    bag.write_binary_prop(tag(0x1000, pstdb::prop_type_binary), edge_heap);
    bag.write_binary_prop(tag(0x1009, pstdb::prop_type_binary), edge_sub);
    bag.write_binary_prop(tag(0x1013, pstdb::prop_type_binary), big);
    bag.write_binary_prop(tag(0x1014, pstdb::prop_type_binary), {});
    bag.write_wstring_prop(tag(0x0037, pstdb::prop_type_unicode), text);
    bag.write_wstring_prop(tag(0x0070, pstdb::prop_type_string8), text);
    bag.write_mv_long_prop(tag(0x8001, pstdb::prop_type_mv_long), {1, 2, 3});
    bag.write_mv_string_prop(tag(0x8002, pstdb::prop_type_mv_unicode), {L"a", L"", L"\u00e9t\u00e9"});
    bag.write_mv_bytes_prop(tag(0x8003, pstdb::prop_type_mv_binary), {pattern(5, 9), {}, pattern(7000, 8)});
    bag.write_mv_double_prop(tag(0x8004, pstdb::prop_type_mv_double), {1.5, -2.25});
    bag.save();
    db->commit(true);
  }
  expect_clean();
  {
    auto db = pstdb::open_database(path_.wstring(), true);
    pstdb::property_bag bag(pstdb::lookup_node_view(db, nid));
    EXPECT_EQ(bag.tag_list().size(), 15u);
    EXPECT_EQ(bag.value_u32(tag(0x0E07, pstdb::prop_type_long)), 0x11223344u);
    EXPECT_EQ(bag.value_u8(tag(0x0E1B, pstdb::prop_type_boolean)), 1);
    EXPECT_EQ(bag.value_u16(tag(0x3FDE, pstdb::prop_type_short)), 0x1234);
    EXPECT_EQ(bag.value_u64(tag(0x0E06, pstdb::prop_type_systime)), 0x01D2000011112222ull);
    EXPECT_EQ(bag.value_bytes(tag(0x0FFF, 0x102)), small);
    EXPECT_EQ(bag.value_bytes(tag(0x1000, 0x102)), edge_heap);
    EXPECT_EQ(bag.value_bytes(tag(0x1009, 0x102)), edge_sub);
    EXPECT_EQ(bag.value_bytes(tag(0x1013, 0x102)), big);
    EXPECT_TRUE(bag.value_bytes(tag(0x1014, 0x102)).empty());
    // The heap item / subnode boundary: 3579 bytes in the heap, 3580 in a subnode.
    EXPECT_EQ(bag.entry(tag(0x1000, 0x102)).dwValueHnid & 0x1F, 0u);
    EXPECT_EQ(bag.entry(tag(0x1009, 0x102)).dwValueHnid & 0x1F, pstdb::nid_type_ltp);
    EXPECT_EQ(pstdb::read_prop_wstring(bag, tag(0x0037, pstdb::prop_type_unicode)), text);
    // 1252 has no CJK: those characters become '?', the rest round-trips.
    std::wstring narrow = pstdb::read_prop_wstring(bag, tag(0x0070, pstdb::prop_type_string8));
    if (db->get_text_encoding()) {
      EXPECT_FALSE(narrow.empty());
    } else {
      EXPECT_EQ(narrow, L"Grüße, ?? \u20ac");
    }
    EXPECT_EQ(pstdb::ReadMultiStringProp(bag, tag(0x8002, pstdb::prop_type_mv_unicode)),
              (std::vector<std::wstring>{L"a", L"", L"\u00e9t\u00e9"}));
    auto mvb = pstdb::read_mv_variable_prop(bag, tag(0x8003, pstdb::prop_type_mv_binary));
    ASSERT_EQ(mvb.size(), 3u);
    EXPECT_EQ(mvb[2], pattern(7000, 8));
    auto mvl = bag.value_bytes(tag(0x8001, pstdb::prop_type_mv_long));
    EXPECT_EQ(mvl.size(), 12u);
  }
  // Rewrites across the boundary, a type change, a removal.
  {
    auto db = pstdb::open_database(path_.wstring(), false);
    pstdb::property_bag bag(pstdb::lookup_node_view(db, nid));
    bag.write_binary_prop(tag(0x1013, pstdb::prop_type_binary), small);  // subnode -> heap item
    bag.write_binary_prop(tag(0x0FFF, pstdb::prop_type_binary), big);    // heap item -> subnode
    bag.write_binary_prop(tag(0x1009, pstdb::prop_type_object), pattern(5000, 5));  // subnode rewritten, new type
    bag.remove_prop(tag(0x1000, pstdb::prop_type_binary));
    bag.write_inline_prop(tag(0x0E07, pstdb::prop_type_long), 7);
    EXPECT_THROW(bag.remove_prop(tag(0x7777, pstdb::prop_type_long)), pstdb::key_not_found<unsigned short>);
    bag.save();
    db->commit(true);
  }
  expect_clean();
  {
    auto db = pstdb::open_database(path_.wstring(), true);
    pstdb::property_bag bag(pstdb::lookup_node_view(db, nid));
    EXPECT_EQ(bag.value_bytes(tag(0x1013, 0x102)), small);
    EXPECT_EQ(bag.value_bytes(tag(0x0FFF, 0x102)), big);
    EXPECT_EQ(bag.value_type(tag(0x1009, 0)), pstdb::prop_type_object);
    EXPECT_EQ(bag.value_bytes(tag(0x1009, pstdb::prop_type_object)), pattern(5000, 5));
    EXPECT_FALSE(bag.has_property(tag(0x1000, 0x102)));
    EXPECT_EQ(bag.value_u32(tag(0x0E07, 3)), 7u);
    // The node keeps exactly the subnodes its values use.
    auto node = db->lookup_node(nid);
    EXPECT_EQ(node->subnode_entries().size(), 3u);
  }
}

// Hundreds of properties: the tree grows past one leaf and shrinks back.
TEST_P(BagWrite, TreeGrowsPastOneLeafAndBack) {
  pstdb::node_id nid;
  {
    auto db = pstdb::open_database(path_.wstring(), false);
    nid = db->alloc_nid(pstdb::nid_type_message);
    pstdb::property_bag bag(pstdb::make_node_view(db->create_node(nid)));
    for (std::uint16_t i = 0; i < 600; ++i) bag.write_inline_prop(tag(static_cast<std::uint16_t>(0x8000 + i), 3), i);
    for (std::uint16_t i = 0; i < 600; i += 7) bag.write_binary_prop(tag(static_cast<std::uint16_t>(0x8000 + i), 0x102), pattern(i, i));
    bag.save();
    db->commit(true);
  }
  expect_clean();
  {
    auto db = pstdb::open_database(path_.wstring(), false);
    pstdb::property_bag bag(pstdb::lookup_node_view(db, nid));
    auto tags = bag.tag_list();
    ASSERT_EQ(tags.size(), 600u);
    for (std::uint16_t i = 0; i < 600; ++i) {
      pstdb::prop_tag t = tags[i];
      ASSERT_EQ(t >> 16, 0x8000u + i);
      if (i % 7 == 0)
        EXPECT_EQ(bag.value_bytes(t), pattern(i, i));
      else
        EXPECT_EQ(bag.value_u32(t), i);
    }
    for (std::uint16_t i = 10; i < 600; ++i) bag.remove_prop(tag(static_cast<std::uint16_t>(0x8000 + i), 0));
    bag.save();
    db->commit(true);
  }
  expect_clean();
  auto db = pstdb::open_database(path_.wstring(), true);
  pstdb::property_bag bag(pstdb::lookup_node_view(db, nid));
  EXPECT_EQ(bag.tag_list().size(), 10u);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, BagWrite, testing::Values("simple.pst", "contacts97-2002.pst"));

// The heap itself: ids, sizes, freeing, moves and the item limit.
TEST(HeapWrite, AllocateFreeReallocate) {
  auto src = orvtest::Fixture("simple.pst");
  if (src.empty() || !fs::exists(src)) GTEST_SKIP() << "fixture absent";
  orvtest::TempDir tmp;
  auto p = tmp.path() / "heap.pst";
  fs::copy_file(src, p);
  auto db = pstdb::open_database(p.wstring(), false);
  auto view = pstdb::make_node_view(db->create_node(db->alloc_nid(4)));
  auto heap = pstdb::heap_impl::open_writable(view, pstdb::client_sig_property_context);
  EXPECT_EQ(view->size(), 18u);
  EXPECT_EQ(heap->allocate_heap_item(10), 0x20u);
  EXPECT_EQ(heap->allocate_heap_item(3580), 0x40u);
  EXPECT_THROW(heap->allocate_heap_item(3581), std::invalid_argument);
  heap->write(pattern(10, 1), 0x20, 0);
  auto third = heap->allocate_heap_item(5);
  heap->write(pattern(5, 3), third, 0);
  heap->free_heap_item(0x40);
  EXPECT_EQ(heap->size(0x40), 0u);
  EXPECT_EQ(bytes(heap->item(third).begin(), heap->item(third).end()), pattern(5, 3));
  EXPECT_EQ(heap->re_allocate_heap_item(0x20, 10), 0x20u);
  EXPECT_EQ(heap->re_allocate_heap_item(0x20, 0), 0u);
  // Items fill more than one block.
  std::vector<pstdb::heap_id> ids;
  for (int i = 0; i < 12; ++i) {
    ids.push_back(heap->allocate_heap_item(3000));
    heap->write(pattern(3000, i), ids.back(), 0);
  }
  EXPECT_GT(heap->block_of(ids.back()), 0u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(bytes(heap->item(ids[i]).begin(), heap->item(ids[i]).end()), pattern(3000, i));
  // Growth that does not fit moves the item.
  auto moved = heap->re_allocate_heap_item(ids[0], 3500);
  EXPECT_EQ(heap->size(moved), 3500u);
}

// Free bytes of each block of a heap and how many slots it has, from its page maps.
struct block_room {
  std::size_t free;
  std::size_t slots;
};
std::vector<block_room> rooms_of(pstdb::heap_impl& heap) {
  auto& view = *heap.get_node();
  std::vector<block_room> out;
  for (std::size_t b = 0; b < view.page_count(); ++b) {
    auto p = view.page(b);
    const std::size_t ib = p[0] | (p[1] << 8);
    const std::size_t slots = p[ib] | (p[ib + 1] << 8);
    const std::size_t content = ib + 4 + 2 * (slots + 1);
    out.push_back({heap.layout().page_payload - content, slots});
  }
  return out;
}

// A heap of hundreds of blocks: items fill the blocks densely, each new item goes
// to the first block with room for it (also after frees in early blocks and a
// refresh, as a table save does), a block whose slots are used up is passed over,
// and every item reads back after a commit.
TEST(HeapWrite, ManyBlocksFillInOrderAndReadBack) {
  auto src = orvtest::Fixture("simple.pst");
  if (src.empty() || !fs::exists(src)) GTEST_SKIP() << "fixture absent";
  orvtest::TempDir tmp;
  auto p = tmp.path() / "heap.pst";
  fs::copy_file(src, p);
  std::map<pstdb::heap_id, bytes> want;
  pstdb::node_id nid = 0;
  {
    auto db = pstdb::open_database(p.wstring(), false);
    nid = db->alloc_nid(4);
    auto node = db->create_node(nid);
    auto view = pstdb::make_node_view(node);
    auto heap = pstdb::heap_impl::open_writable(view, pstdb::client_sig_property_context);
    // Block 0 runs out of slots before it runs out of bytes.
    for (int i = 0; i < 2047; ++i) want[heap->add_heap_item({})] = {};
    EXPECT_EQ(rooms_of(*heap)[0].slots, 2047u);
    std::mt19937 rng(11);
    std::size_t bytes_held = 0;
    int n = 0;
    while (view->page_count() < 300) {
      const bytes item = pattern(1 + rng() % 1500, n++);
      const auto id = heap->add_heap_item(item);
      ASSERT_NE(heap->block_of(id), 0u);
      want[id] = item;
      bytes_held += item.size() + 2;
    }
    // First fit leaves little room unused.
    EXPECT_GT(static_cast<double>(bytes_held), 0.85 * 299 * heap->layout().page_payload);

    // Frees scattered over the heap, then small items: each goes to the first
    // block with at least 128 bytes free (its fill level then admits 100 bytes).
    for (auto it = want.begin(); it != want.end();) {
      if (heap->block_of(it->first) > 0 && rng() % 9 == 0) {
        heap->free_heap_item(it->first);
        it = want.erase(it);
      } else {
        ++it;
      }
    }
    heap->refresh();
    for (int i = 0; i < 400; ++i) {
      const auto rooms = rooms_of(*heap);
      std::size_t expected = rooms.size();
      for (std::size_t b = 0; b < rooms.size() && expected == rooms.size(); ++b)
        if (rooms[b].slots < 2047 && rooms[b].free >= 128) expected = b;
      const bytes item = pattern(100, 5000 + i);
      const auto id = heap->add_heap_item(item);
      ASSERT_EQ(heap->block_of(id), expected) << "item " << i;
      want[id] = item;
      if (i % 50 == 0) heap->refresh();
    }
    node->save();
    db->commit(true);
  }
  auto db = pstdb::open_database(p.wstring(), true);
  auto heap = pstdb::heap_impl::open(pstdb::make_node_view(db->lookup_node(nid)), pstdb::client_sig_property_context);
  for (const auto& [id, item] : want) {
    auto got = heap->item(id);
    ASSERT_EQ(bytes(got.begin(), got.end()), item) << "heap id " << id;
  }
}

}  // namespace
