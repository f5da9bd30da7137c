// A binary value written from a source block by block: the file equals, byte for byte,
// the one the whole-value write gives (same ids, places and images) for values of one
// block, one extended block and a tree of them, in both file variants; it reads back;
// a source that ends early fails the write and its blocks are freed at the commit.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "pstdb/ltp/ndb_node_view.h"
#include "pstdb/ltp/property_bag.h"
#include "pstdb/ndb/write_check.h"
#include "support/TestSupport.h"

namespace {

using bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;
constexpr pstdb::prop_tag kData = 0x37010102;
constexpr pstdb::prop_tag kAfter = 0x3704001F;

bytes Pattern(std::uint64_t n) {
  bytes b(static_cast<std::size_t>(n));
  std::uint32_t x = 0x12345678u;
  for (auto& c : b) {
    x = x * 1103515245u + 12345u;
    c = static_cast<std::uint8_t>(x >> 24);
  }
  return b;
}

bytes FileBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes the value into a new node of a copy of the fixture, whole or streamed in
// uneven pieces, and commits; the node's id.
pstdb::node_id WriteValue(const fs::path& path, const bytes& value, bool streamed, std::uint64_t stop_at = ~0ull) {
  auto db = pstdb::open_database(path.wstring(), false);
  const auto nid = db->alloc_nid(pstdb::nid_type_message);
  auto n = db->create_node(nid);
  pstdb::property_bag bag(pstdb::make_node_view(n));
  bag.write_inline_prop(0x0E070003, 1);
  if (streamed) {
    std::size_t at = 0, piece = 0;
    bag.write_binary_prop_stream(kData, value.size(), [&](std::uint8_t* out, std::size_t length) {
      std::size_t k = std::min({length, value.size() - at, std::size_t(1000 + 997 * (piece++ % 13))});
      if (at >= stop_at) return std::size_t(0);
      std::memcpy(out, value.data() + at, k);
      at += k;
      return k;
    });
  } else {
    bag.write_binary_prop(kData, value);
  }
  bag.write_wstring_prop(kAfter, L"after the value");
  bag.save();
  db->commit(true);
  return nid;
}

class BagStreamWrite : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    source_ = orvtest::Fixture(GetParam());
    if (source_.empty() || !fs::exists(source_)) GTEST_SKIP() << "fixture absent";
  }
  fs::path Copy(const char* name) {
    auto p = tmp_.path() / name;
    fs::remove(p);
    fs::copy_file(source_, p);
    return p;
  }
  orvtest::TempDir tmp_;
  fs::path source_;
};

TEST_P(BagStreamWrite, SameFileAsTheWholeValueAndReadsBack) {
  std::uint64_t payload = 0, level1 = 0;
  {
    auto db = pstdb::open_database(source_.wstring(), true);
    payload = db->get_geometry().max_block_payload;
    level1 = db->get_geometry().level1_capacity();
  }
  for (std::uint64_t size : {std::uint64_t(0), std::uint64_t(3579), std::uint64_t(3580), payload, payload + 1,
                             3 * payload + 5, level1, level1 + 1, 2 * level1 + 3 * payload + 7}) {
    SCOPED_TRACE("size " + std::to_string(size));
    const bytes value = Pattern(size);
    const auto whole = Copy("whole.pst");
    const auto streamed = Copy("streamed.pst");
    const auto nid = WriteValue(whole, value, false);
    ASSERT_EQ(WriteValue(streamed, value, true), nid);
    EXPECT_TRUE(FileBytes(whole) == FileBytes(streamed));
    auto rep = ndbtest::check_written_file(streamed);
    for (const auto& e : rep.errors) ADD_FAILURE() << e;
    EXPECT_TRUE(rep.count_mismatch.empty());
    EXPECT_TRUE(rep.leaked_units.empty());
    auto db = pstdb::open_database(streamed.wstring(), true);
    pstdb::property_bag bag(pstdb::lookup_node_view(db, nid));
    EXPECT_TRUE(bag.value_bytes(kData) == value);
    EXPECT_EQ(pstdb::read_prop_wstring(bag, kAfter), L"after the value");
  }
}

TEST_P(BagStreamWrite, SourceEndingEarlyFailsAndLeavesNothingBehind) {
  std::uint64_t level1 = 0;
  {
    auto db = pstdb::open_database(source_.wstring(), true);
    level1 = db->get_geometry().level1_capacity();
  }
  const bytes value = Pattern(level1 + 20000);
  const auto path = Copy("short.pst");
  const auto before = FileBytes(path).size();
  EXPECT_THROW(WriteValue(path, value, true, level1 / 2), std::runtime_error);
  {
    // The next commit frees what the failed write placed.
    auto db = pstdb::open_database(path.wstring(), false);
    auto n = db->create_node(db->alloc_nid(pstdb::nid_type_message));
    pstdb::property_bag bag(pstdb::make_node_view(n));
    bag.write_binary_prop(kData, Pattern(5000));
    bag.save();
    db->commit(true);
  }
  auto rep = ndbtest::check_written_file(path);
  for (const auto& e : rep.errors) ADD_FAILURE() << e;
  EXPECT_TRUE(rep.count_mismatch.empty());
  EXPECT_TRUE(rep.leaked_units.empty());
  EXPECT_TRUE(rep.orphans.empty());
  EXPECT_GE(FileBytes(path).size(), before);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, BagStreamWrite, testing::Values("simple.pst", "contacts97-2002.pst"));

}  // namespace
