// Choosing what serves a key among the copies a scan finds: the newest page
// wins, two copies of one page id that disagree are doubtful, and a key a newer
// page no longer holds within its span is left out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "pstdb/ndb/copy_choice.h"
#include "pstdb/ndb/file.h"
#include "support/TestSupport.h"

namespace {

using pstdb::copy_doubt;
using pstdb::copy_source;

struct offered {
  std::uint64_t page, offset;
  copy_doubt why;
  std::vector<std::pair<unsigned, int>> entries;  // key, value
  pstdb::span_say say = pstdb::span_say::deleted;
};

using chosen_t = std::vector<std::tuple<unsigned, int, std::uint64_t, copy_doubt>>;

chosen_t choose(const std::vector<offered>& pages, std::size_t& left_out, std::size_t bulk = 0,
                std::vector<unsigned>* dropped = nullptr) {
  pstdb::copy_chooser<unsigned, int> chooser;
  for (const auto& p : pages) {
    const auto source = chooser.add_source(copy_source{p.page, p.offset, p.why});
    chooser.page_span(p.page, p.entries.front().first, p.entries.back().first, p.say);
    for (const auto& [k, v] : p.entries) chooser.offer(k, v, source);
  }
  // Many more keys of one page: the copies are folded as they come.
  if (bulk) {
    const auto source = chooser.add_source(copy_source{1, 0x100000, copy_doubt::none});
    for (unsigned k = 0; k < bulk; ++k) chooser.offer(1000000 + k, 0, source);
  }
  chosen_t out;
  chooser.take(
      [&](unsigned k, int v, const copy_source& from) {
        if (!bulk || k < 1000000) out.emplace_back(k, v, from.page, from.why);
      },
      [&](unsigned k) {
        if (dropped) dropped->push_back(k);
      });
  left_out = chooser.superseded();
  return out;
}

TEST(CopyChooser, TheNewestPageServesAndWhatItDroppedIsLeftOut) {
  for (std::size_t bulk : {std::size_t(0), std::size_t(20000)}) {
    SCOPED_TRACE(bulk);
    std::size_t left_out = 0;
    // Page 5 replaced page 3: key 20 changed, key 30 deleted; key 50 only page 3
    // holds, outside page 5's span, so it stays.
    const auto chosen = choose({{3, 0x1000, copy_doubt::none, {{10, 1}, {20, 1}, {30, 1}, {50, 1}}},
                                {5, 0x2000, copy_doubt::none, {{10, 1}, {20, 2}, {40, 2}}}},
                               left_out, bulk);
    EXPECT_EQ(chosen, (chosen_t{{10, 1, 5, copy_doubt::none},
                                {20, 2, 5, copy_doubt::none},
                                {40, 2, 5, copy_doubt::none},
                                {50, 1, 3, copy_doubt::none}}));
    EXPECT_EQ(left_out, 1u);
  }
}

TEST(CopyChooser, OnePageIdInTwoPlacesThatDisagreeIsDoubtful) {
  std::size_t left_out = 0;
  const auto chosen = choose({{7, 0x1000, copy_doubt::none, {{10, 1}, {20, 1}}},
                              {7, 0x9000, copy_doubt::no_maps, {{10, 1}, {20, 9}}}},
                             left_out);
  // Key 10 is the same in both: sure; key 20 is not.
  EXPECT_EQ(chosen, (chosen_t{{10, 1, 7, copy_doubt::none}, {20, 1, 7, copy_doubt::two_copies}}));
  EXPECT_EQ(left_out, 0u);
}

// Spans overlapping in part: each key is weighed against the newest page whose
// span covers it, whatever older spans still cover it or began before.
TEST(CopyChooser, OverlappingSpansWeighEachKeyAgainstTheNewestCoveringIt) {
  std::size_t left_out = 0;
  std::vector<unsigned> dropped;
  const auto chosen = choose({{2, 0x1000, copy_doubt::none, {{10, 1}, {20, 1}, {30, 1}, {40, 1}, {90, 1}}},
                              {6, 0x2000, copy_doubt::none, {{15, 6}, {25, 6}}},
                              {4, 0x3000, copy_doubt::none, {{28, 4}, {35, 4}, {50, 4}}},
                              {8, 0x4000, copy_doubt::none, {{60, 8}, {70, 8}}}},
                             left_out, 0, &dropped);
  // 20 is within page 6's span and dropped by it; 30 and 40 within page 4's;
  // 10 before every newer span and 90 after them stay page 2's.
  EXPECT_EQ(chosen, (chosen_t{{10, 1, 2, copy_doubt::none},
                              {15, 6, 6, copy_doubt::none},
                              {25, 6, 6, copy_doubt::none},
                              {28, 4, 4, copy_doubt::none},
                              {35, 4, 4, copy_doubt::none},
                              {50, 4, 4, copy_doubt::none},
                              {60, 8, 8, copy_doubt::none},
                              {70, 8, 8, copy_doubt::none},
                              {90, 1, 2, copy_doubt::none}}));
  EXPECT_EQ(dropped, (std::vector<unsigned>{20, 30, 40}));
  EXPECT_EQ(left_out, 3u);
}

// The map marks both pages used (as offline-cache files keep older pages): the
// older page's keys within the newer one's span serve only where the newer one
// may say they were deleted; where it cannot (its CRC fails, it could not be
// read whole, no map vouches for it) they serve as doubtful.
TEST(CopyChooser, AnOlderPageInUsedSpaceIsSureOnlyOutsideNewerSpans) {
  for (const auto say : {pstdb::span_say::deleted, pstdb::span_say::doubtful}) {
    SCOPED_TRACE(static_cast<int>(say));
    std::size_t left_out = 0;
    const auto chosen = choose({{3, 0x1000, copy_doubt::none, {{10, 3}, {20, 3}, {30, 3}, {50, 3}}},
                                {9, 0x2000, copy_doubt::none, {{10, 9}, {40, 9}}, say}},
                               left_out);
    if (say == pstdb::span_say::deleted) {
      EXPECT_EQ(chosen, (chosen_t{{10, 9, 9, copy_doubt::none},
                                  {40, 9, 9, copy_doubt::none},
                                  {50, 3, 3, copy_doubt::none}}));
      EXPECT_EQ(left_out, 2u);
    } else {
      EXPECT_EQ(chosen, (chosen_t{{10, 9, 9, copy_doubt::none},
                                  {20, 3, 3, copy_doubt::newer_page},
                                  {30, 3, 3, copy_doubt::newer_page},
                                  {40, 9, 9, copy_doubt::none},
                                  {50, 3, 3, copy_doubt::none}}));
      EXPECT_EQ(left_out, 0u);
    }
  }
}

// A wide page newer than all others that may not serve says nothing of what was
// deleted: the tree stays, each key doubtful; many such pages cost a key a heap
// step, not a look at each (the time is the benchmark's).
TEST(CopyChooser, StrayWidePagesThatMayNotServeEraseNothing) {
  for (unsigned strays : {1u, 5000u}) {
    SCOPED_TRACE(strays);
    std::vector<offered> pages = {{5, 0x1000, copy_doubt::none, {{10, 5}, {20, 5}}},
                                  {6, 0x2000, copy_doubt::none, {{30, 6}, {40, 6}}}};
    for (unsigned i = 0; i < strays; ++i)
      pages.push_back({0x100000 + i, 0x10000 + 512ull * i, copy_doubt::no_maps,
                       {{1, -1}, {0xFFFFFF00u, -1}}, pstdb::span_say::doubtful});
    std::size_t left_out = 0;
    const auto chosen = choose(pages, left_out);
    const std::uint64_t newest = 0x100000 + strays - 1;
    EXPECT_EQ(chosen, (chosen_t{{1, -1, newest, copy_doubt::no_maps},
                                {10, 5, 5, copy_doubt::newer_page},
                                {20, 5, 5, copy_doubt::newer_page},
                                {30, 6, 6, copy_doubt::newer_page},
                                {40, 6, 6, copy_doubt::newer_page},
                                {0xFFFFFF00u, -1, newest, copy_doubt::no_maps}}));
    EXPECT_EQ(left_out, 0u);
  }
}

// Blocks found by their trailers share page 0: of two copies of one block,
// the one in surer space serves, in whichever order they were found.
TEST(CopyChooser, OfTwoCopiesOfABlockTheSurerSpaceServes) {
  for (bool free_first : {true, false}) {
    SCOPED_TRACE(free_first);
    pstdb::copy_chooser<unsigned long long, int> chooser;
    const auto used = chooser.add_source(copy_source{0, 0, copy_doubt::none});
    const auto maps = chooser.add_source(copy_source{0, 0, copy_doubt::no_maps});
    const auto free = chooser.add_source(copy_source{0, 0, copy_doubt::free_space});
    if (free_first) chooser.offer(0x326, 1, free);
    chooser.offer(0x326, 2, used);
    chooser.offer(0x328, 3, maps);
    chooser.offer(0x328, 4, free);
    if (!free_first) chooser.offer(0x326, 1, free);
    std::vector<std::tuple<unsigned long long, int, copy_doubt>> got;
    chooser.take([&](unsigned long long k, int v, const copy_source& from) { got.emplace_back(k, v, from.why); });
    EXPECT_EQ(got, (std::vector<std::tuple<unsigned long long, int, copy_doubt>>{{0x326, 2, copy_doubt::none},
                                                                                  {0x328, 3, copy_doubt::no_maps}}));
  }
}

// The maps are read where each variant keeps them: from 0x4400 every region in
// 512-byte files, at the offset the header names in 4096-byte ones.
TEST(SpaceMap, JudgesTheFilesOwnPagesByItsMaps) {
  ORV_REQUIRE_FIXTURES();
  struct row {
    const char* fixture;
    pstdb::db_variant variant;
    std::uint64_t free_at;  // an offset the maps mark free
  };
  for (const row& r : {row{"enron.pst", pstdb::db_variant::unicode, 0},
                       row{"pstextractortest@outlook.com.ost", pstdb::db_variant::ost2013, 0x400000}}) {
    SCOPED_TRACE(r.fixture);
    const auto path = orvtest::Fixture(r.fixture);
    pstdb::file f(path.string(), true);
    const auto& g = pstdb::geometry_of(r.variant);
    std::vector<std::uint8_t> head(g.header_size);
    f.read(head, 0);
    const pstdb::space_map maps(f, g, head, f.size());
    ASSERT_TRUE(maps.valid());
    EXPECT_FALSE(maps.cut());
    auto at = [&](std::uint32_t field) {
      std::uint64_t v = 0;
      for (unsigned i = 0; i < g.id_width; ++i) v |= std::uint64_t(head[field + i]) << (8 * i);
      return v;
    };
    for (std::uint32_t root : {g.hdr_nbt_root, g.hdr_bbt_root})
      EXPECT_EQ(maps.judge(at(root + g.id_width), g.page_size), copy_doubt::none);
    if (r.free_at) EXPECT_EQ(maps.judge(r.free_at, g.page_size), copy_doubt::free_space);
    EXPECT_EQ(maps.judge(maps.header_eof(), g.page_size), copy_doubt::past_end);
    EXPECT_FALSE(maps.may_serve(copy_doubt::past_end));
  }
}

// A damaged header may name its last map anywhere: an offset near the top of
// the range leaves the maps unknown, not the file unreadable.
TEST(SpaceMap, ALastMapNamedPastAnyFileLeavesTheMapsUnknown) {
  const auto& g = pstdb::geometry_of(pstdb::db_variant::ost2013);
  orvtest::TempDir dir;
  const auto path = dir.path() / "maps.ost";
  const std::uint64_t size = 16 * g.page_size;
  std::vector<std::uint8_t> head(g.header_size);
  auto put = [&](std::uint32_t field, std::uint64_t v) {
    for (unsigned i = 0; i < g.id_width; ++i) head[field + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put(g.hdr_file_eof, size);
  head[g.hdr_amap_valid] = 2;
  for (std::uint64_t last : {~std::uint64_t(0) - 0xFFF, ~std::uint64_t(0) - 0x7FF}) {
    SCOPED_TRACE(last);
    put(g.hdr_amap_last, last);
    {
      std::vector<std::uint8_t> bytes(size);
      std::copy(head.begin(), head.end(), bytes.begin());
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    pstdb::file f(path.string(), true);
    std::unique_ptr<pstdb::space_map> maps;
    ASSERT_NO_THROW(maps = std::make_unique<pstdb::space_map>(f, g, head, f.size()));
    EXPECT_FALSE(maps->valid());
    EXPECT_EQ(maps->judge(g.page_size, g.page_size), copy_doubt::no_maps);
  }
}

}  // namespace
