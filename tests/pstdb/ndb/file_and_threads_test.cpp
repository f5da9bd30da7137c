// The file object's transfers, and several threads reading one database at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "ndb_test_util.h"
#include "pstdb/ndb/file.h"
#include "support/TestSupport.h"

namespace {

TEST(File, ReadsExactlyOrFails) {
  orvtest::TempDir tmp;
  auto p = tmp.path() / "ten.bin";
  ndbtest::write_file(p, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  pstdb::file f(p.string(), true);
  std::vector<std::uint8_t> empty;
  EXPECT_EQ(f.read(empty, 0), 0u);
  EXPECT_EQ(f.read(empty, 1000), 0u);
  std::vector<std::uint8_t> four(4);
  EXPECT_EQ(f.read(four, 6), 4u);
  EXPECT_EQ(four, (std::vector<std::uint8_t>{6, 7, 8, 9}));
  EXPECT_THAT([&] { f.read(four, 7); }, testing::ThrowsMessage<std::out_of_range>(testing::StrEq("fread failed")));
  EXPECT_THAT([&] { f.read(four, 1u << 30); },
              testing::ThrowsMessage<std::out_of_range>(testing::StrEq("fread failed")));
  // Still usable after a failed read.
  EXPECT_EQ(f.read(four, 0), 4u);
  EXPECT_EQ(four[0], 0);
}

TEST(File, WritesThenReadsBack) {
  orvtest::TempDir tmp;
  auto p = tmp.path() / "rw.bin";
  ndbtest::write_file(p, std::vector<std::uint8_t>(16, 0));
  pstdb::file f(p.string(), false);
  EXPECT_EQ(f.write({0xAA, 0xBB}, 3), 2u);
  std::vector<std::uint8_t> back(3);
  EXPECT_EQ(f.read(back, 2), 3u);
  EXPECT_EQ(back, (std::vector<std::uint8_t>{0, 0xAA, 0xBB}));
}

// Pages and blocks load lazily under their own locks: four threads walking one
// database see what one thread sees.
TEST(Threads, ConcurrentWalksOfOneDatabaseAgree) {
  ORV_REQUIRE_FIXTURES();
  for (const char* name : {"enron.pst", "pstextractortest@outlook.com.ost"}) {
    SCOPED_TRACE(name);
    auto expected = ndbtest::walk_all(ndbtest::open(orvtest::Fixture(name)));
    auto db = ndbtest::open(orvtest::Fixture(name));
    std::vector<ndbtest::walk_totals> got(4);
    std::vector<std::thread> threads;
    for (auto& t : got) threads.emplace_back([&db, &t] { t = ndbtest::walk_all(db); });
    for (auto& t : threads) t.join();
    for (const auto& t : got) {
      EXPECT_EQ(t.nodes, expected.nodes);
      EXPECT_EQ(t.subnodes, expected.subnodes);
      EXPECT_EQ(t.node_bytes, expected.node_bytes);
      EXPECT_EQ(t.block_bytes, expected.block_bytes);
    }
  }
}

}  // namespace
