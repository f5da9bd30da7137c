#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "pim/PIMPropertySupport.h"
#include "support/ltp_test_util.h"

using namespace OrvaneMIMEEngineCommon;
using namespace ltptest;

namespace {

// A named-property map of one bucket that holds one number of the address set.
std::shared_ptr<pstdb::memory_node> MapWith(std::uint32_t number) {
  const bytes guids(pstdb::psetid_address.bytes.begin(), pstdb::psetid_address.bytes.end());
  const std::uint32_t hi = 3u << 1;  // entry 0, the first GUID of the stream
  bytes entries, bucket;
  append32(entries, number);
  append32(entries, hi);
  append32(bucket, number);
  append32(bucket, hi);
  return make_pc(0x61, {{0x0001, 0x0003, 1},
                        {0x0002, 0x0102, 0, guids, true},
                        {0x0003, 0x0102, 0, entries, true},
                        {0x0004, 0x0102, 0, bytes(), true},
                        {0x1000, 0x0102, 0, bucket, true}});
}

// The tags resolved for a table of rows are kept per map: maps that answer
// differently, asked in turns, each get their own answers every time.
TEST(NamedTags, KeptAnswersBelongToTheirMap) {
  static const NamedPropertyRow rows[] = {{&pstdb::psetid_address, 0x8022, nullptr, 0x001F},
                                          {&pstdb::psetid_address, 0x801A, nullptr, 0x0003}};
  pstdb::name_id_map first(MapWith(0x8022));
  pstdb::name_id_map second(MapWith(0x801A));
  EXPECT_NE(first.version(), second.version());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::uint32_t> tags(2);
    ResolveNamedTags(first, rows, 2, tags.data());
    EXPECT_EQ(tags, (std::vector<std::uint32_t>{0x8000001F, 0}));
    ResolveNamedTags(second, rows, 2, tags.data());
    EXPECT_EQ(tags, (std::vector<std::uint32_t>{0, 0x80000003}));
  }
}

// The same map whose one bucket names a subnode the node does not have: every
// lookup of a number of the address set reads that bucket and fails.
std::shared_ptr<pstdb::memory_node> MapWithUnreadableBucket() {
  const bytes guids(pstdb::psetid_address.bytes.begin(), pstdb::psetid_address.bytes.end());
  bytes entries;
  append32(entries, 0x8022);
  append32(entries, 3u << 1);
  return make_pc(0x61, {{0x0001, 0x0003, 1},
                        {0x0002, 0x0102, 0, guids, true},
                        {0x0003, 0x0102, 0, entries, true},
                        {0x0004, 0x0102, 0, bytes(), true},
                        {0x1000, 0x0102, 0x0000813F}});
}

// What a damaged map costs an item: the rows it could not resolve, named in
// words, once per item that holds named properties; nothing for an item that
// holds none, and nothing for a sound map that merely lacks a name.
TEST(NamedTags, AnUnreadableMapIsALossOfTheItemsThatHoldNamedProperties) {
  static const NamedPropertyRow rows[] = {{&pstdb::psetid_address, 0x8022, nullptr, 0x001F},
                                          {&pstdb::psetid_address, 0x801A, nullptr, 0x001F},
                                          {&pstdb::psetid_address, 0x8083, nullptr, 0x001F},
                                          MapiPropertyRow(0x0037001F)};
  const auto withNamed = make_pc(0x200024, {{0x0037, 0x001F, 0, bytes{'a', 0}, true}, {0x8000, 0x0003, 7}});
  const auto withoutNamed = make_pc(0x200044, {{0x0037, 0x001F, 0, bytes{'a', 0}, true}});
  struct Case {
    const char* name;
    std::shared_ptr<pstdb::memory_node> map, item;
    std::vector<ItemLoss> expected;
  };
  const std::string why = "the file's name-to-id map cannot be read: node or tag 0x813f not found";
  const Case cases[] = {
      {"damaged map, item with named properties", MapWithUnreadableBucket(), withNamed,
       {{"named properties (postal addresses, e-mail addresses)", why}}},
      {"damaged map, item without named properties", MapWithUnreadableBucket(), withoutNamed, {}},
      {"sound map lacking two of the names", MapWith(0x8022), withNamed, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pstdb::name_id_map map(c.map);
    std::vector<std::uint32_t> tags(4);
    UnresolvedNamedRows unresolved;
    ResolveNamedTags(map, rows, 4, tags.data(), &unresolved);
    EXPECT_EQ(tags[3], 0x0037001Fu);  // a plain tag needs no map
    ItemLosses losses;
    RecordUnresolvedNamedRows(losses, pstdb::property_bag(c.item), unresolved);
    EXPECT_EQ(losses.Entries(), c.expected);
  }
}

// A map that cannot be opened at all leaves the plain tags and loses every named row.
TEST(NamedTags, WithoutAMapOnlyThePlainTagsResolve) {
  static const NamedPropertyRow rows[] = {MapiPropertyRow(0x0037001F),
                                          {&pstdb::psetid_appointment, 0x820D, nullptr, 0x0040},
                                          {&pstdb::ps_public_strings, 0, L"Keywords", 0x101F}};
  std::vector<std::uint32_t> tags(3, 1);
  UnresolvedNamedRows unresolved;
  ResolveWithoutMap(rows, 3, tags.data(), std::runtime_error("heap of node 0x61 damaged"), &unresolved);
  EXPECT_EQ(tags, (std::vector<std::uint32_t>{0x0037001F, 0, 0}));
  ASSERT_EQ(unresolved.rows.size(), 2u);
  EXPECT_EQ(NamedPropertyLabel(*unresolved.rows[0]), "start and end");
  EXPECT_EQ(NamedPropertyLabel(*unresolved.rows[1]), "categories");
  EXPECT_EQ(unresolved.why, "heap of node 0x61 damaged");
}

// The damage of a map is told before its lookups meet it: a stream or bucket
// that cannot be read fails its validation.
TEST(NamedTags, ValidatingAWholeMapFindsItsUnreadableBucket) {
  EXPECT_NO_THROW(pstdb::name_id_map(MapWith(0x8022)).validate());
  EXPECT_THROW(pstdb::name_id_map(MapWithUnreadableBucket()).validate(), std::exception);
}

}  // namespace
