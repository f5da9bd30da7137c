#include <gtest/gtest.h>

#include <cstdint>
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

}  // namespace
