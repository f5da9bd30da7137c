#include "pstdb/ltp/property_bag.h"

#include <boost/iostreams/stream.hpp>
#include <tuple>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/TextConversion.h"
#include "core/TextEncoding.h"
#include "support/ltp_test_util.h"
#include "pstdb/ltp/ltp_errors.h"
#include "pstdb/ndb/block_damage.h"
#include "pstdb/ndb/hex.h"

using namespace ltptest;
using pstdb::prop_tag;

namespace {

bytes utf16(const std::wstring& s) {
  bytes b;
  for (wchar_t c : s) append16(b, static_cast<std::uint16_t>(c));
  return b;
}

std::shared_ptr<pstdb::memory_node> sample_bag_node() {
  std::vector<pc_prop> props = {
      {0x0037, 0x001F, 0, utf16(L"Hello"), true},
      {0x0039, 0x0040, 0, {0x00, 0x80, 0x3E, 0xD5, 0xDE, 0xB1, 0x9D, 0x01}, true},  // 1970-01-01
      {0x0E07, 0x0003, 0x03},
      {0x0E1B, 0x000B, 0x01},
      {0x1000, 0x001F, 0, {}, true},                  // empty out-of-line value: HNID 0
      {0x3001, 0x001E, 0, {0x01, 0x01, 0x61, 0x62}, true},
      {0x3002, 0x001E, 0, {0x01, 0x01}, true},
      {0x3003, 0x001F, 0, {1, 0, 1, 0, 0x78, 0}, true},
      {0x3004, 0x001F, 0, {1, 0, 1, 0}, true},
      {0x3005, 0x001E, 0, {0x63, 0x61, 0x66, 0xE9}, true},  // "café" in code page 1252
      {0x3006, 0x0040, 0, {1, 2, 3}, true},           // a 64-bit value of 3 bytes
      {0x3007, 0x0007, 0, {0, 0, 0, 0, 0, 0, 0, 0}, true},
      {0x3008, 0x001F, 0, {0x4E, 0, 0x6F, 0, 0x74, 0, 0x65, 0, 0, 0}, true},  // "Note" with its terminator
      {0x3009, 0x001E, 0, {0x4E, 0x6F, 0x74, 0x65, 0, 0}, true},
  };
  return make_pc(0x200024, props);
}

TEST(PropertyBag, ReadsEntriesAndValues) {
  pstdb::property_bag bag(sample_bag_node());
  EXPECT_EQ(bag.tag_list(), (std::vector<prop_tag>{0x0037001F, 0x00390040, 0x0E070003, 0x0E1B000B, 0x1000001F,
                                                  0x3001001E, 0x3002001E, 0x3003001F, 0x3004001F, 0x3005001E,
                                                  0x30060040, 0x30070007, 0x3008001F, 0x3009001E}));
  EXPECT_FALSE(bag.has_property(0x0E080003));
  EXPECT_EQ(bag.value_u32(0x0E070003), 3u);
  EXPECT_EQ(bag.value_u8(0x0E1B000B), 1u);
  EXPECT_THROW(bag.value_u32(0x0E080003), pstdb::key_not_found<unsigned short>);
  EXPECT_EQ(bag.value_size(0x1000001F), 0u);
  EXPECT_TRUE(bag.value_bytes(0x1000001F).empty());
  EXPECT_EQ(pstdb::read_prop_wstring(bag, 0x1000001F), L"");
  EXPECT_EQ(pstdb::read_prop_wstring(bag, 0x0037001F), L"Hello");
  EXPECT_EQ(pstdb::read_prop_wstring(bag, 0x3001001E), L"ab");
  EXPECT_EQ(pstdb::read_prop_wstring(bag, 0x3002001E), std::wstring(L"\x01\x01"));
  EXPECT_EQ(pstdb::read_prop_wstring(bag, 0x3003001F), L"x");
  EXPECT_EQ(pstdb::read_prop_wstring(bag, 0x3004001F), std::wstring(L"\x01\x01"));
  EXPECT_EQ(pstdb::read_prop_wstring(bag, 0x3008001F), L"Note");
  EXPECT_EQ(pstdb::read_prop_wstring(bag, 0x3009001E), L"Note");
  EXPECT_EQ(pstdb::read_prop_time_t(bag, 0x00390040), 0);
  EXPECT_THAT([&] { pstdb::read_prop_time_t(bag, 0x30070007); },
              ::testing::ThrowsMessage<pstdb::not_implemented>("vt_date_to_time_t"));
  EXPECT_THROW(bag.value_u64(0x30060040), pstdb::database_corrupt);
}

// A property is read by id and by its tag's type: stored with a type that
// does not fit the one asked for, it is read by the asked type where its value
// allows (a value of 4 bytes or less is the value slot itself, a longer one
// the heap item or subnode the slot names, of a size the type can have), and
// else is absent to that reader: a 32-bit 3 read as a list of strings names
// no subnode and is never followed.
TEST(PropertyBag, APropertyOfAnotherTypeIsReadByTheTagsTypeWhereItsValueAllows) {
  pstdb::property_bag bag(sample_bag_node());
  struct row {
    prop_tag tag;
    bool there;
    std::uint16_t read_as;
  };
  const row rows[] = {
      {0x0E070003, true, 0x0003},   // the same type
      {0x0E070000, true, 0x0003},   // PT_UNSPECIFIED reads any
      {0x0E07000B, true, 0x0003},   // integers and booleans alike
      {0x0E1B0003, true, 0x000B},
      {0x3001001F, true, 0x001E},   // 8-bit text for Unicode
      {0x0037001E, true, 0x001F},
      {0x00370102, true, 0x001F},   // text as bytes (bodies stored either way)
      {0x00390007, true, 0x0040},   // either kind of date
      {0x00390014, true, 0x0014},   // a date's 8 bytes read as a 64-bit integer
      {0x00370003, true, 0x0003},   // a 32-bit read takes the value slot
      {0x0E070102, false, 0},       // an integer read as bytes: 3 names no subnode
      {0x0E07101F, false, 0},       // ... as a list of strings
      {0x0E070040, false, 0},       // ... as a date
      {0x0037101F, false, 0},       // a string's bytes hold no list of strings
      {0x00370040, false, 0},       // ... nor a date (10 bytes)
      {0x30060014, false, 0},       // 3 bytes are no 64-bit integer
  };
  for (const row& r : rows) {
    SCOPED_TRACE(pstdb::to_hex(r.tag));
    EXPECT_EQ(bag.has_property(r.tag), r.there);
    if (r.there) {
      EXPECT_EQ(bag.value_type(r.tag), r.read_as);
      continue;
    }
    EXPECT_THROW(bag.value_type(r.tag), pstdb::key_not_found<unsigned short>);
    EXPECT_THROW(bag.value_u32(r.tag), pstdb::key_not_found<unsigned short>);
    EXPECT_THROW(bag.value_bytes(r.tag), pstdb::key_not_found<unsigned short>);
    EXPECT_THROW(pstdb::ReadMultiStringProp(bag, r.tag), pstdb::key_not_found<unsigned short>);
  }
  // The entry found last answers by the same rule.
  EXPECT_EQ(bag.value_u32(0x0E070003), 3u);
  EXPECT_THROW(bag.value_u32(0x0E07101F), pstdb::key_not_found<unsigned short>);
}

// Values whose type byte was changed read back whole by their tag's type, on
// every read path, and the item is told either way.
TEST(PropertyBag, AValueStoredWithAnotherTypeIsReadByItsTagsTypeAndTold) {
  const bytes body = utf16(std::wstring(3000, L'b'));
  const bytes when = {0x00, 0x80, 0x3E, 0xD5, 0xDE, 0xB1, 0x9D, 0x01};  // 1970-01-01
  pstdb::block_damage_log told;
  {
    pstdb::block_damage_scope scope(&told);
    pstdb::property_bag bag(make_pc(0x200024, {{0x0037, 0x0003, 0, utf16(L"Subject"), true},
                                               {0x0E06, 0x0102, 0, when, true},
                                               {0x0E07, 0x0014, 0, when, true},
                                               {0x1000, 0x0003, 0, body, true, 0x2A1F},
                                               {0x3001, 0x0003, 0x7FF << 5},
                                               {0x3002, 0x0040, 0, when, true}}));
    EXPECT_EQ(pstdb::read_prop_wstring(bag, 0x0037001F), L"Subject");
    EXPECT_EQ(pstdb::read_prop_time_t(bag, 0x0E060040), 0);
    EXPECT_EQ(pstdb::read_prop_time_t(bag, 0x0E070040), 0);
    EXPECT_EQ(bag.value_bytes(0x1000001F), body);
    EXPECT_EQ(bag.open_value_stream(0x1000001F).size(), body.size());
    EXPECT_FALSE(bag.has_property(0x3001001F));
    EXPECT_THROW(bag.value_bytes(0x3001001F), pstdb::key_not_found<unsigned short>);
    // A 32-bit read takes the value slot, whatever the stored type made of it.
    EXPECT_EQ(bag.value_u32(0x30020003), bag.entry(0x30020040).dwValueHnid);
  }
  const auto stored = [](const char* unit, const char* stored, const char* tag, const std::string& then) {
    return pstdb::part_loss{unit, std::string("it is stored with type ") + stored + ", not its tag's " + tag + ": " +
                                      then};
  };
  EXPECT_THAT(told.part_losses(),
              ::testing::ElementsAre(
                  stored("property 0x0037001F", "0x0003 (32-bit integer)", "0x001F (Unicode text)",
                         "read as 0x001F (Unicode text)"),
                  stored("property 0x0E060040", "0x0102 (binary)", "0x0040 (time)", "read as 0x0040 (time)"),
                  stored("property 0x0E070040", "0x0014 (64-bit integer)", "0x0040 (time)", "read as 0x0040 (time)"),
                  stored("property 0x1000001F", "0x0003 (32-bit integer)", "0x001F (Unicode text)",
                         "read as 0x001F (Unicode text)"),
                  ::testing::Field(&pstdb::part_loss::why,
                                   ::testing::StartsWith("it is stored with type 0x0003 (32-bit integer), not its tag's "
                                                         "0x001F (Unicode text): left out, as its value names no heap "
                                                         "item that can be read (0xffe0")),
                  stored("property 0x30020003", "0x0040 (time)", "0x0003 (32-bit integer)",
                         "read as 0x0003 (32-bit integer)")));
}

// Unicode and 4096-byte files carry no encoding: 8-bit strings fall back to code page 1252.
TEST(PropertyBag, EightBitStringsUseTheDatabaseEncodingOr1252) {
  auto node = sample_bag_node();
  pstdb::property_bag bag(node);
  ASSERT_FALSE(bag.text_encoding());
  EXPECT_EQ(pstdb::read_prop_wstring(bag, 0x3005001E), L"caf\u00e9");
  auto n2 = make_pc(0x21, {{0x0037, 0x001E, 0, {0x93, 0xFA, 0x96, 0x7B}, true}});
  n2->set_text_encoding(OrvaneStringUtilities::FindEncodingByCodePage(932));
  EXPECT_EQ(pstdb::read_prop_wstring(pstdb::property_bag(n2), 0x0037001E), L"\u65e5\u672c");
}

TEST(PropertyBag, TimeConversionTruncatesTowardZero) {
  struct row {
    std::uint64_t filetime;
    std::int64_t seconds;
  };
  const row rows[] = {{116444736000000000ull, 0},
                      {116444736000000000ull - 9999999, 0},
                      {116444736000000000ull + 10000000, 1},
                      {0, -11644473600LL}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.filetime);
    bytes v;
    append32(v, static_cast<std::uint32_t>(r.filetime));
    append32(v, static_cast<std::uint32_t>(r.filetime >> 32));
    pstdb::property_bag bag(make_pc(0x21, {{0x0039, 0x0040, 0, v, true}}));
    EXPECT_EQ(pstdb::read_prop_time_t(bag, 0x00390040), r.seconds);
  }
}

TEST(PropertyBag, EmptyHeapRootAndNoDataReadAsEmpty) {
  heap_builder b(0xBC);
  pstdb::property_bag bag(b.node(0x21));
  EXPECT_TRUE(bag.tag_list().empty());
  EXPECT_FALSE(bag.has_property(0x0037001F));
  EXPECT_THROW(bag.value_type(0x0037001F), pstdb::key_not_found<unsigned short>);
  pstdb::property_bag none(std::make_shared<pstdb::memory_node>(0x21, std::vector<bytes>{}));
  EXPECT_TRUE(none.tag_list().empty());
  heap_builder t(0x7C);
  t.add({1});
  EXPECT_THAT([&] { pstdb::property_bag x(t.node(0x21)); },
              ::testing::ThrowsMessage<pstdb::sig_mismatch>("invalid client_sig"));
}

TEST(PropertyBag, CopyReadsTheSameProperties) {
  pstdb::property_bag bag(sample_bag_node());
  pstdb::property_bag copy(bag);
  EXPECT_EQ(copy.tag_list(), bag.tag_list());
  EXPECT_EQ(pstdb::read_prop_wstring(copy, 0x0037001F), L"Hello");
}

TEST(ValueStream, SubnodeValueCrossesBlocks) {
  bytes big(10000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  pstdb::property_bag bag(make_pc(0x21, {{0x1000, 0x0102, 0, big, true, 0x2A1F}}));
  EXPECT_EQ(bag.value_size(0x10000102), 10000u);
  EXPECT_EQ(bag.value_bytes(0x10000102), big);
  auto dev = bag.open_value_stream(0x10000102);
  std::vector<char> buf(4096);
  EXPECT_EQ(dev.read(buf.data(), 4096), 4096);
  EXPECT_EQ(dev.read(buf.data(), 4096), 4096);  // crosses the 8176-byte block boundary
  EXPECT_EQ(static_cast<std::uint8_t>(buf[0]), big[4096]);
  EXPECT_EQ(dev.read(buf.data(), 4096), 1808);
  EXPECT_EQ(dev.read(buf.data(), 4096), -1);
  // Through a buffered stream, in odd pieces.
  boost::iostreams::stream<pstdb::hnid_stream_device> in(bag.open_value_stream(0x10000102));
  bytes got;
  char piece[333];
  while (in.read(piece, sizeof piece) || in.gcount() > 0) got.insert(got.end(), piece, piece + in.gcount());
  EXPECT_EQ(got, big);
}

TEST(ValueStream, HeapItemSeeksAndClamps) {
  bytes v(100, 0x5A);
  pstdb::property_bag bag(make_pc(0x21, {{0x1000, 0x0102, 0, v, true}, {0x1001, 0x0102, 0, {}, true}}));
  auto dev = bag.open_value_stream(0x10000102);
  EXPECT_EQ(dev.seek(-5, std::ios_base::beg), 0);
  EXPECT_EQ(dev.seek(20, std::ios_base::end), 100);
  char buf[1000];
  EXPECT_EQ(dev.read(buf, 1000), -1);
  auto copy = dev;
  EXPECT_EQ(dev.seek(0, std::ios_base::beg), 0);
  EXPECT_EQ(dev.read(buf, 1000), 100);
  EXPECT_EQ(copy.read(buf, 10), -1);  // copies keep their own position
  auto empty = bag.open_value_stream(0x10010102);
  EXPECT_EQ(empty.read(buf, 10), -1);
  EXPECT_EQ(empty.seek(7, std::ios_base::cur), 0);
  boost::iostreams::stream<pstdb::hnid_stream_device> s(dev);
  s.exceptions(std::ios_base::badbit);
  // The device is input-only: the stream has no write side at all.
  static_assert(!std::is_base_of_v<std::ostream, decltype(s)>);
}

// A Unicode text of an odd number of bytes (the heap's map of its items cut
// one a byte short or long): every way of reading it leaves the last byte out,
// which is no character, and tells the item; odd binary values, and texts
// read by a tag of binary type, stay as stored.
TEST(PropertyBag, OddLengthUnicodeTextLosesItsLastByteOnEveryReadPath) {
  bytes small = utf16(L"Hi!");
  small.push_back(0x41);
  bytes big = utf16(std::wstring(5000, L'a'));
  big.push_back(0x41);
  pstdb::block_damage_log told;
  {
    pstdb::block_damage_scope scope(&told);
    pstdb::property_bag bag(make_pc(0x200024, {{0x0037, 0x001F, 0, small, true},
                                               {0x1000, 0x001F, 0, big, true, 0x2A1F},
                                               {0x3001, 0x0102, 0, {1, 2, 3}, true}}));
    for (const auto& [tag, value, text] : {std::tuple{prop_tag{0x0037001F}, small, std::wstring(L"Hi!")},
                                           std::tuple{prop_tag{0x1000001F}, big, std::wstring(5000, L'a')}}) {
      SCOPED_TRACE(tag);
      const bytes even(value.begin(), value.end() - 1);
      EXPECT_EQ(bag.value_bytes(tag), even);
      std::vector<std::uint8_t> storage;
      const auto view = bag.value_view(tag, storage);
      EXPECT_EQ(bytes(view.begin(), view.end()), even);
      auto dev = bag.open_value_stream(tag);
      EXPECT_EQ(dev.size(), even.size());
      EXPECT_EQ(dev.seek(0, std::ios_base::end), static_cast<std::streamoff>(even.size()));
      dev.seek(0, std::ios_base::beg);
      boost::iostreams::stream<pstdb::hnid_stream_device> in(dev);
      bytes got;
      char piece[333];
      while (in.read(piece, sizeof piece) || in.gcount() > 0) got.insert(got.end(), piece, piece + in.gcount());
      EXPECT_EQ(got, even);
      EXPECT_EQ(pstdb::read_prop_wstring(bag, tag), text);
    }
    EXPECT_EQ(bag.value_bytes(0x30010102), (bytes{1, 2, 3}));
    // Read by a tag of binary type (an RTF body stored with the text type),
    // the same values keep every byte, on every read path.
    for (const auto& [tag, value] : {std::pair{prop_tag{0x00370102}, small}, std::pair{prop_tag{0x10000102}, big}}) {
      SCOPED_TRACE(tag);
      EXPECT_EQ(bag.value_bytes(tag), value);
      std::vector<std::uint8_t> storage;
      const auto view = bag.value_view(tag, storage);
      EXPECT_EQ(bytes(view.begin(), view.end()), value);
      EXPECT_EQ(bag.open_value_stream(tag).size(), value.size());
    }
  }
  const auto odd = [](const char* unit, std::size_t size) {
    return pstdb::part_loss{unit, "its Unicode text has an odd number of bytes (" + std::to_string(size) +
                                      "): the last byte was left out"};
  };
  EXPECT_EQ(told.part_losses(), (std::vector<pstdb::part_loss>{odd("property 0x0037001F", 7),
                                                               odd("property 0x1000001F", 10001)}));
}

// A heap B-tree leaf that is no whole number of records gained or lost bytes
// at one end (the item before it in the heap was cut short, or the leaf
// itself): its records are read from the end whose keys come in order, and
// the item is told.
TEST(PropertyBag, AnUnevenHeapBTreeLeafIsReadFromItsOrderedEnd) {
  for (const bool front : {true, false}) {
    SCOPED_TRACE(front ? "a byte before the records" : "a byte after them");
    heap_builder h(0xBC);
    const std::uint32_t text = h.add(utf16(L"Hello"));
    bytes leaf;
    if (front) leaf.push_back(0x00);  // the last byte of the item before
    using record = std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>;
    for (const auto& [id, type, value] : {record{0x0037, 0x001F, text}, record{0x0E07, 0x0003, 3},
                                          record{0x3007, 0x0003, 7}}) {
      append16(leaf, id);
      append16(leaf, type);
      append32(leaf, value);
    }
    if (!front) leaf.push_back(0x00);
    const std::uint32_t leaf_id = h.add(leaf);
    h.set_root(h.add(bth_header(2, 6, 0, leaf_id)));
    pstdb::block_damage_log told;
    {
      pstdb::block_damage_scope scope(&told);
      pstdb::property_bag bag(h.node(0x200024));
      EXPECT_EQ(bag.tag_list(), (std::vector<prop_tag>{0x0037001F, 0x0E070003, 0x30070003}));
      EXPECT_EQ(pstdb::read_prop_wstring(bag, 0x0037001F), L"Hello");
      EXPECT_EQ(bag.value_u32(0x0E070003), 3u);
      EXPECT_EQ(bag.value_u32(0x30070003), 7u);
    }
    const std::string why = std::string("it holds 25 bytes, not a whole number of 8-byte records: its ") +
                            (front ? "first byte was left out, since the records that end it come in order"
                                   : "last byte was left out");
    const std::string unit = "heap B-tree leaf " + pstdb::to_hex(leaf_id) + " of node 0x200024";
    EXPECT_EQ(told.part_losses(), (std::vector<pstdb::part_loss>{{unit, why}}));
  }
}

// A bag whose heap root names no tree header, or whose records are out of key
// order or repeated, still gives every property its file holds where they can
// be found, and the item is told why.
TEST(PropertyBag, ADamagedRootOrRecordOrderIsReadAroundAndTold) {
  struct row {
    const char* name;
    int root;  // 0: the header; 1: none (0); 2: a slot the heap does not have
    std::vector<std::uint16_t> keys;  // of the records, in stored order
    const char* unit;  // "leaf" or "bag"
    const char* why;
  };
  const row rows[] = {
      {"root 0", 1, {0x0037, 0x0E07, 0x3007}, "bag",
       "its heap names no root item: its properties were read from the tree header at heap item 0x80"},
      {"root outside the heap", 2, {0x0037, 0x0E07, 0x3007}, "bag",
       "its heap's root item 0xffe0 is no property tree (index > num_allocs): its properties were read from the "
       "tree header at heap item 0x80"},
      {"records out of order", 0, {0x0E07, 0x0037, 0x3007}, "leaf",
       "its key 0x37 follows 0xe07, out of order: its records were found by reading every one"},
      {"a key given twice", 0, {0x0037, 0x0E07, 0x0E07, 0x3007}, "leaf",
       "its key 0xe07 is given twice: the first of its records was read"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    heap_builder h(0xBC);
    const std::uint32_t text = h.add(utf16(L"Hello"));
    h.add({1, 2, 3});  // another value before the tree
    bytes leaf;
    bool second = false;
    for (const std::uint16_t id : r.keys) {
      append16(leaf, id);
      append16(leaf, id == 0x0037 ? 0x001F : 0x0003);
      append32(leaf, id == 0x0037 ? text : id == 0x0E07 ? (second ? 99u : 3u) : 7u);
      second = second || id == 0x0E07;
    }
    const std::uint32_t leaf_id = h.add(leaf);
    const std::uint32_t header = h.add(bth_header(2, 6, 0, leaf_id));
    h.set_root(r.root == 0 ? header : r.root == 1 ? 0 : 0x7FF << 5);
    pstdb::block_damage_log told;
    {
      pstdb::block_damage_scope scope(&told);
      pstdb::property_bag bag(h.node(0x200024));
      EXPECT_EQ(pstdb::read_prop_wstring(bag, 0x0037001F), L"Hello");
      EXPECT_EQ(bag.value_u32(0x0E070003), 3u);
      EXPECT_EQ(bag.value_u32(0x30070003), 7u);
      EXPECT_FALSE(bag.has_property(0x0E080003));
    }
    const std::string unit = std::string(r.unit) == "bag" ? "property context of node 0x200024"
                                                          : "heap B-tree leaf " + pstdb::to_hex(leaf_id) +
                                                                " of node 0x200024";
    EXPECT_EQ(told.part_losses(), (std::vector<pstdb::part_loss>{{unit, r.why}}));
  }
}

TEST(MultiValued, VariableItemsAreSplitAndChecked) {
  struct row {
    const char* name;
    bytes value;
    const char* error;  // nullptr: the items below
    std::vector<bytes> items;
  };
  const row rows[] = {
      {"two items",
       {2, 0, 0, 0, 12, 0, 0, 0, 14, 0, 0, 0, 0x61, 0, 0x62, 0, 0x63, 0},
       nullptr,
       {{0x61, 0}, {0x62, 0, 0x63, 0}}},
      {"count only", {1, 0, 0, 0}, "multi-valued property: 1 values in 4 bytes", {}},
      {"shorter than a count",
       {1, 0},
       "multi-valued property: read of 4 bytes at offset 0 runs past its end (2 bytes)",
       {}},
      {"no items", {0, 0, 0, 0, 9, 9}, nullptr, {}},
      {"offsets out of order",
       {2, 0, 0, 0, 12, 0, 0, 0, 10, 0, 0, 0, 1, 2, 3, 4},
       "multi-valued property: value 0 ends at 10 before its start 12",
       {}},
      {"offset past the value",
       {2, 0, 0, 0, 12, 0, 0, 0, 90, 0, 0, 0, 1, 2},
       "value 0 at offset 12 with size 78 runs past the end of multi-valued property",
       {}},
      {"huge count", {0xFF, 0xFF, 0xFF, 0xFF, 4, 0, 0, 0}, "multi-valued property: 4294967295 values in 8 bytes", {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    pstdb::property_bag bag(make_pc(0x21, {{0x8000, 0x101F, 0, r.value, true}}));
    if (r.error) {
      EXPECT_THAT([&] { pstdb::read_mv_variable_prop(bag, 0x8000101F); },
                  ::testing::ThrowsMessage<pstdb::database_corrupt>(r.error));
    } else {
      EXPECT_EQ(pstdb::read_mv_variable_prop(bag, 0x8000101F), r.items);
    }
  }
  pstdb::property_bag strings(make_pc(
      0x21, {{0x8000, 0x101F, 0, {2, 0, 0, 0, 12, 0, 0, 0, 14, 0, 0, 0, 0x61, 0, 1, 0, 1, 0, 0x62, 0}, true},
             {0x8001, 0x101E, 0, {1, 0, 0, 0, 8, 0, 0, 0, 0x63, 0xE9}, true}}));
  EXPECT_EQ(pstdb::ReadMultiStringProp(strings, 0x8000101F), (std::vector<std::wstring>{L"a", L"b"}));
  EXPECT_EQ(pstdb::ReadMultiStringProp(strings, 0x8001101E), (std::vector<std::wstring>{L"c\u00e9"}));
}

}  // namespace

TEST(FindSubnode, GivesTheSubnodeOrNothing) {
  auto parent = std::make_shared<pstdb::memory_node>(0x21, std::vector<bytes>{});
  parent->add_subnode(std::make_shared<pstdb::memory_node>(0x671, std::vector<bytes>{}));
  ASSERT_NE(parent->find_subnode(0x671), nullptr);
  EXPECT_EQ(parent->find_subnode(0x671)->id(), 0x671u);
  EXPECT_EQ(parent->find_subnode(0x692), nullptr);
  EXPECT_THROW(parent->subnode(0x692), pstdb::key_not_found<unsigned int>);
}

// value_view reads heap items in place: it must give value_bytes' bytes for every kind
// of value, and the remembered last entry must never answer for another property.
TEST(PropertyBag, ValueViewAndRepeatedLookupsAgreeWithValueBytes) {
  pstdb::property_bag bag(sample_bag_node());
  const auto tags = bag.tag_list();
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t k = 0; k < tags.size(); ++k) {
      // Backwards on the second pass, with a miss in between.
      const prop_tag tag = pass == 0 ? tags[k] : tags[tags.size() - 1 - k];
      SCOPED_TRACE(tag);
      EXPECT_EQ(bag.value_type(tag), tag & 0xFFFF);
      if ((tag & 0xFFFF) == 0x0003 || (tag & 0xFFFF) == 0x000B) continue;  // inline: no bytes
      std::vector<std::uint8_t> storage;
      const auto view = bag.value_view(tag, storage);
      EXPECT_EQ(std::vector<std::uint8_t>(view.begin(), view.end()), bag.value_bytes(tag));
      EXPECT_THROW(bag.value_type(0x7FFF0003), pstdb::key_not_found<unsigned short>);
    }
  }
}
