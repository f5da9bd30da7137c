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
};

using chosen_t = std::vector<std::tuple<unsigned, int, std::uint64_t, copy_doubt>>;

chosen_t choose(const std::vector<offered>& pages, std::size_t& left_out, std::size_t bulk = 0) {
  pstdb::copy_chooser<unsigned, int> chooser;
  for (const auto& p : pages) {
    const auto source = chooser.add_source(copy_source{p.page, p.offset, p.why});
    chooser.page_span(p.page, p.entries.front().first, p.entries.back().first);
    for (const auto& [k, v] : p.entries) chooser.offer(k, v, source);
  }
  // Many more keys of one page: the copies are folded as they come.
  if (bulk) {
    const auto source = chooser.add_source(copy_source{1, 0x100000, copy_doubt::none});
    for (unsigned k = 0; k < bulk; ++k) chooser.offer(1000000 + k, 0, source);
  }
  chosen_t out;
  chooser.take([&](unsigned k, int v, const copy_source& from) {
    if (k < 1000000) out.emplace_back(k, v, from.page, from.why);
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
