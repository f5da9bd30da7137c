#include "pstdb/ltp/table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/ltp_test_util.h"
#include "pstdb/ltp/ltp_errors.h"
#include "pstdb/ndb/block_damage.h"

using namespace ltptest;
using ltptest::table_image;
using ::testing::HasSubstr;

namespace {

TEST(Table, ReadsCellsAndExistenceBits) {
  for (auto v : {pstdb::db_variant::ansi, pstdb::db_variant::unicode, pstdb::db_variant::ost2013}) {
    SCOPED_TRACE(static_cast<int>(v));
    table_image img;
    img.variant = v;
    pstdb::table t(img.build());
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t.column_tags(), (std::vector<pstdb::prop_tag>{0x0037001F, 0x0E070003, 0x0E1B000B, 0x67F20003}));
    EXPECT_EQ(t.find_row(0x200044), 1u);
    EXPECT_THROW(t.find_row(0x999), pstdb::key_not_found<unsigned int>);
    EXPECT_EQ(t.row_id_at(2), 0x200064u);
    EXPECT_EQ(t.get_cell_value(2, 0x0E070003), 102u);
    // A column read as another type is absent to that reader; a type it fits reads it.
    EXPECT_FALSE(t.cell_exists(2, 0x0E070102));
    EXPECT_THROW(t.get_cell_value(2, 0x0E070102), pstdb::key_not_found<unsigned int>);
    EXPECT_THROW(t.column_type(0x0E070102), pstdb::key_not_found<unsigned int>);
    EXPECT_THROW(t.read_cell_bytes(2, 0x0E07101F), pstdb::key_not_found<unsigned int>);
    EXPECT_EQ(t.get_cell_value(2, 0x0E07000B), 102u);
    EXPECT_EQ(t.column_type(0x0E070000), 0x0003);
    EXPECT_EQ(t.read_cell_bytes(0, 0x0037001E), (bytes{0x68, 0, 0x69, 0}));
    EXPECT_TRUE(t.has_column(0x0E070102));  // the writer's question goes by the id
    EXPECT_EQ(t.read_cell_bytes(0, 0x0037001F), (bytes{0x68, 0, 0x69, 0}));
    EXPECT_EQ(t.cell_size(0, 0x0037001F), 4u);
    EXPECT_FALSE(t.cell_exists(1, 0x0037001F));
    EXPECT_THROW(t.get_cell_value(1, 0x0037001F), pstdb::key_not_found<unsigned int>);
    EXPECT_FALSE(t.cell_exists(99, 0x12340003));  // no column: false without a row check
    EXPECT_THAT([&] { t.cell_exists(3, 0x0037001F); }, ::testing::ThrowsMessage<std::out_of_range>("row >= size()"));
    auto row1 = t[1];
    EXPECT_EQ(row1.tag_list(), (std::vector<pstdb::prop_tag>{0x0E070003, 0x67F20003}));
    EXPECT_EQ(pstdb::read_prop_wstring(t[0], 0x0037001F), L"hi");
    std::size_t n = 0;
    for (auto it = pstdb::table_begin_iterator(t); it != pstdb::table_end_iterator(t); ++it, ++n)
      EXPECT_EQ((*it).get_row(), n);
    EXPECT_EQ(n, 3u);
  }
}

// Row matrices in a subnode: rows never span blocks, so with 14-byte rows a Unicode
// block holds 584 and row 584 starts block 1; the stride follows the variant, a subnode
// without a data block holds no rows, and a row wider than a block is refused.
TEST(Table, SubnodeRowMatrixEdges) {
  struct row {
    const char* name;
    pstdb::db_variant variant;
    std::uint32_t rows;
    std::vector<std::pair<std::size_t, bytes>> patches;
    std::uint64_t rows_per_block;  // 0: refused
  };
  const row rows[] = {
      {"Unicode, 8176-byte blocks", pstdb::db_variant::unicode, 700, {}, 8176 / 14},
      {"4096-byte variant, 65512-byte blocks", pstdb::db_variant::ost2013, 5000, {}, 65512 / 14},
      {"ANSI, 8180-byte blocks", pstdb::db_variant::ansi, 700, {}, 8180 / 14},
      {"no data block", pstdb::db_variant::unicode, 0, {}, 8176 / 14},
      {"row wider than a block", pstdb::db_variant::unicode, 3, {{8, {0xF1, 0x1F}}}, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    table_image img;
    img.variant = r.variant;
    img.rows = r.rows;
    img.rows_in_subnode = true;
    img.tcinfo_patches = r.patches;
    if (r.rows_per_block == 0) {
      EXPECT_THAT([&] { pstdb::table t(img.build()); },
                  ::testing::ThrowsMessage<pstdb::database_corrupt>(HasSubstr("exceeds the block size")));
      continue;
    }
    pstdb::table t(img.build());
    auto* impl = dynamic_cast<pstdb::basic_table*>(t.get_impl().get());
    ASSERT_NE(impl, nullptr);
    EXPECT_EQ(impl->rows_per_block(), r.rows_per_block);
    ASSERT_EQ(t.size(), r.rows);
    if (r.rows == 0) continue;
    const std::uint64_t first_of_block_1 = r.rows_per_block;
    EXPECT_EQ(t.row_id_at(first_of_block_1), 0x200024u + 0x20 * first_of_block_1);
    EXPECT_EQ(t.get_cell_value(r.rows - 1, 0x0E070003), 100u + r.rows - 1);
    EXPECT_EQ(t.find_row(0x200024 + 0x20 * (r.rows - 1)), r.rows - 1);
  }
}

TEST(Table, EmptyAndRefusedTables) {
  table_image img;
  img.rows = 0;
  pstdb::table t(img.build());
  EXPECT_EQ(t.size(), 0u);
  EXPECT_THAT([&] { t.row_id_at(0); }, ::testing::ThrowsMessage<std::out_of_range>("row >= size()"));
  heap_builder h(0x7C);
  EXPECT_THAT([&] { pstdb::table x(h.node(0x10E)); },
              ::testing::ThrowsMessage<std::runtime_error>("unable to construct table for node"));
  auto gust = std::make_shared<pstdb::memory_node>(0x730, std::vector<bytes>{});
  EXPECT_THAT([&] { pstdb::table x(gust); }, ::testing::ThrowsMessage<pstdb::not_implemented>("gust table"));
  heap_builder pc(0xBC);
  pc.set_root(pc.add({0x7C, 0}));
  EXPECT_THAT([&] { pstdb::table x(pc.node(0x10E)); },
              ::testing::ThrowsMessage<pstdb::sig_mismatch>("invalid client_sig"));
}

// Table headers whose counts and offsets do not fit the row are refused as corrupt.
TEST(Table, DamagedTableHeadersAreReported) {
  struct row {
    const char* name;
    std::vector<std::pair<std::size_t, bytes>> patches;
    const char* message;
  };
  const row rows[] = {
      {"signature", {{0, {0x7D}}}, "heap_sig_tc expected"},
      {"column count past the header", {{1, {200}}}, "columns run past the table header"},
      {"row size 0", {{2, {0, 0, 0, 0, 0, 0, 0, 0}}}, "runs past the 0-byte row"},
      {"offsets out of order", {{4, {20, 0}}}, "out of order"},
      {"cell beyond its row", {{22 + 4, {12, 0}}}, "runs past the 14-byte row"},
      {"bit beyond the bitmap", {{22 + 7, {9}}}, "beyond the 8-bit bitmap"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    table_image img;
    img.tcinfo_patches = r.patches;
    try {
      pstdb::table t(img.build());
      ADD_FAILURE() << "no error";
    } catch (const pstdb::database_corrupt& e) {
      EXPECT_THAT(e.what(), HasSubstr(r.message));
    }
  }
}

// The row index only checks and finds: one that cannot be read is told, and the
// rows are read from the matrix where they stand and found by their row ids.
TEST(Table, AnUnreadableRowIndexIsToldAndTheRowsStand) {
  struct row {
    const char* name;
    std::vector<std::pair<std::size_t, bytes>> patches;
    const char* why;
  };
  const row rows[] = {
      {"index header outside the heap", {{10, {0xE0, 0xFF, 0, 0}}}, "index > num_allocs"},
      {"index header no tree header", {{10, {0x20, 0, 0, 0}}}, "has 4 bytes, expected 8"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    table_image img;
    img.tcinfo_patches = r.patches;
    pstdb::block_damage_log told;
    pstdb::block_damage_scope scope(&told);
    pstdb::table t(img.build());
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t.find_row(0x200044), 1u);
    EXPECT_EQ(t.find_row(0x200064), 2u);
    EXPECT_THROW(t.find_row(0x999), pstdb::key_not_found<unsigned int>);
    EXPECT_EQ(t.get_cell_value(2, 0x0E070003), 102u);
    ASSERT_EQ(told.part_losses().size(), 1u);
    EXPECT_EQ(told.part_losses()[0].what, "table of node 0x10e");
    EXPECT_THAT(told.part_losses()[0].why, HasSubstr(r.why));
    EXPECT_THAT(told.part_losses()[0].why, HasSubstr("its rows were read from its row matrix as they stand"));
  }
}

TEST(Table, InvalidCellSizeIsCorrupt) {
  table_image img;
  img.tcinfo_patches = {{22 + 8 + 6, {3}}};  // PT_LONG column 3 bytes wide
  pstdb::table t(img.build());
  EXPECT_THAT([&] { t.get_cell_value(0, 0x0E070003); },
              ::testing::ThrowsMessage<pstdb::database_corrupt>("get_cell_value: invalid cell size"));
}

}  // namespace

namespace {

// Two descriptors with one property id: the later one is the column.
TEST(Table, LaterDescriptorOfAnIdWins) {
  table_image img;
  img.tcinfo_patches = {{22, {0x1F, 0x00, 0x07, 0x0E}}};  // the text column now claims id 0x0E07
  pstdb::table t(img.build());
  EXPECT_EQ(t.column_tags().size(), 3u);
  EXPECT_EQ(t.column_type(0x0E070000), 0x0003);
  EXPECT_EQ(t.get_cell_value(0, 0x0E070003), 100u);
  EXPECT_FALSE(t.cell_exists(0, 0x0E07001F));  // the earlier, text, column is gone
}

}  // namespace
