// The file object's transfers, and several threads reading one database at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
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

// Ranges lying together are read ahead in one go for the calling thread; the
// bytes it then reads are the file's, before and after a write.
TEST(File, ReadsAheadRunsOfNearbyRanges) {
  orvtest::TempDir tmp;
  auto p = tmp.path() / "pattern.bin";
  std::vector<std::uint8_t> bytes(64 * 1024);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 % 251);
  ndbtest::write_file(p, bytes);
  pstdb::file f(p.string(), true);
  using range = pstdb::file::range;
  const std::vector<range> hint{{4000, 100}, {100, 50}, {150, 50}, {60000, 10}};
  f.prefetch(hint);
  EXPECT_TRUE(f.is_read_ahead({100, 50}));
  EXPECT_TRUE(f.is_read_ahead({120, 3980}));  // the gap between two ranges is read too
  EXPECT_FALSE(f.is_read_ahead({60000, 10}));  // alone: read when asked for
  EXPECT_FALSE(f.is_read_ahead({4050, 100}));  // past the run's end
  std::vector<std::uint8_t> got(30);
  f.read(got, 4020);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin() + 4020));
  bool other_thread_sees = true;
  std::thread([&] { other_thread_sees = f.is_read_ahead({100, 50}); }).join();
  EXPECT_FALSE(other_thread_sees);

  // A write through any file object makes what was read ahead stale.
  {
    pstdb::file writer(p.string(), false);
    writer.write({0xEE, 0xEE}, 130);
    writer.prefetch(hint);  // a file open for writing reads nothing ahead
    EXPECT_FALSE(writer.is_read_ahead({100, 50}));
  }
  EXPECT_FALSE(f.is_read_ahead({100, 50}));
  f.read(got, 120);
  EXPECT_EQ(got[10], 0xEE);
  EXPECT_EQ(got[11], 0xEE);

  // Ranges past the end: nothing fails until they are read, which fails as before.
  f.prefetch(std::vector<range>{{65500, 100}, {65600, 100}});
  std::vector<std::uint8_t> tail(100);
  EXPECT_THAT([&] { f.read(tail, 65500); }, testing::ThrowsMessage<std::out_of_range>(testing::StrEq("fread failed")));
  f.read(got, 65500);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin() + 65500));
}

// The read-ahead buffer is as large as the runs of the last hint: a later, larger
// hint gets all its runs, each read where it lies; a run the file ends inside keeps
// the bytes the file has, and a read past them fails as without reading ahead.
TEST(File, ReadAheadGrowsToItsRunsAndStopsAtTheEnd) {
  orvtest::TempDir tmp;
  auto p = tmp.path() / "pattern.bin";
  std::vector<std::uint8_t> bytes(600000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 % 253);
  ndbtest::write_file(p, bytes);
  pstdb::file f(p.string(), true);
  using range = pstdb::file::range;
  auto read_matches = [&](std::uint64_t offset, std::size_t length) {
    std::vector<std::uint8_t> got(length);
    f.read(got, offset);
    return std::equal(got.begin(), got.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
  };

  f.prefetch(std::vector<range>{{10, 100}, {200, 100}});
  EXPECT_TRUE(f.is_read_ahead({10, 290}));
  EXPECT_TRUE(read_matches(250, 50));

  // Two runs of 40,000 and 100,000 bytes, far apart.
  f.prefetch(std::vector<range>{{350000, 50000}, {1000, 20000}, {300000, 50000}, {21000, 20000}});
  EXPECT_FALSE(f.is_read_ahead({10, 100}));  // the earlier hint's bytes are gone
  EXPECT_TRUE(f.is_read_ahead({1000, 40000}));
  EXPECT_TRUE(f.is_read_ahead({300000, 100000}));
  EXPECT_FALSE(f.is_read_ahead({40990, 20}));  // runs over the end of a run
  EXPECT_FALSE(f.is_read_ahead({299990, 20}));
  for (const auto& [offset, length] : std::vector<std::pair<std::uint64_t, std::size_t>>{
           {1000, 40000}, {40990, 10}, {40990, 20}, {300000, 16}, {399990, 10}, {299990, 20}, {150000, 64}})
    EXPECT_TRUE(read_matches(offset, length)) << offset << "+" << length;

  // More than the buffer holds: the first run is read, what does not fit is read when asked for.
  const std::size_t most = pstdb::file::read_ahead_capacity();
  f.prefetch(std::vector<range>{{0, 1000}, {2000, most - 4096}, {most + 100, 100}, {500000, 10}, {500020, 10}});
  EXPECT_TRUE(f.is_read_ahead({0, most - 2096}));
  EXPECT_FALSE(f.is_read_ahead({most + 100, 100}));
  EXPECT_TRUE(f.is_read_ahead({500000, 30}));
  EXPECT_TRUE(read_matches(most - 4100, 8192));
  EXPECT_TRUE(read_matches(most + 100, 100));
  EXPECT_TRUE(read_matches(500010, 20));

  // A run the file ends inside: its bytes up to the end are there, reads beyond fail.
  f.prefetch(std::vector<range>{{599000, 500}, {599600, 2000}});
  EXPECT_TRUE(f.is_read_ahead({599000, 1000}));
  EXPECT_FALSE(f.is_read_ahead({599600, 2000}));
  EXPECT_TRUE(read_matches(599600, 400));
  std::vector<std::uint8_t> past(2000);
  EXPECT_THAT([&] { f.read(past, 599600); }, testing::ThrowsMessage<std::out_of_range>(testing::StrEq("fread failed")));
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
