#include "pstdb/ltp/table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ltp_test_util.h"
#include "pstdb/ltp/ltp_errors.h"

using namespace ltptest;
using ::testing::HasSubstr;

namespace {

// A table of three columns: row id (4 bytes at 0), a PT_LONG at 4, a PT_UNICODE HNID at
// 8, a PT_BOOLEAN at 12; bitmap at 13 (one byte): row size 14.
struct table_image {
  pstdb::db_variant variant = pstdb::db_variant::unicode;
  std::uint32_t rows = 3;
  bool rows_in_subnode = false;
  // Patches of the TCINFO item: {offset, bytes}.
  std::vector<std::pair<std::size_t, bytes>> tcinfo_patches;

  std::shared_ptr<pstdb::memory_node> build() const {
    heap_builder h(0x7C, variant);
    const auto text = h.add({0x68, 0, 0x69, 0});  // "hi"
    const auto layout = pstdb::ltp_layout::for_variant(variant);
    bytes matrix;
    bytes index_leaf;
    for (std::uint32_t r = 0; r < rows; ++r) {
      bytes row(14, 0);
      const std::uint32_t row_id = 0x200024 + 0x20 * r;
      put32(row, 0, row_id);
      put32(row, 4, 100 + r);
      put32(row, 8, text);
      row[12] = static_cast<std::uint8_t>(r % 2);
      row[13] = r == 1 ? 0xC0 : 0xF0;  // row 1: the text and boolean cells do not exist
      if (rows_in_subnode && !matrix.empty() && (matrix.size() % layout.page_payload) + 14 > layout.page_payload)
        matrix.resize((matrix.size() / layout.page_payload + 1) * layout.page_payload, 0);
      matrix.insert(matrix.end(), row.begin(), row.end());
      append32(index_leaf, row_id);
      if (layout.row_index_width == 2)
        append16(index_leaf, static_cast<std::uint16_t>(r));
      else
        append32(index_leaf, r);
    }
    const auto leaf = index_leaf.empty() ? 0 : h.add(index_leaf);
    const auto index_hdr = h.add(bth_header(4, static_cast<std::uint8_t>(layout.row_index_width), 0, leaf));
    std::uint32_t hnid_rows = 0;
    std::shared_ptr<pstdb::memory_node> sub;
    if (rows_in_subnode) {
      hnid_rows = 0x3F;
      std::vector<bytes> pages;
      for (std::size_t at = 0; at < matrix.size(); at += layout.page_payload)
        pages.emplace_back(matrix.begin() + static_cast<std::ptrdiff_t>(at),
                           matrix.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(matrix.size(), at + layout.page_payload)));
      sub = std::make_shared<pstdb::memory_node>(hnid_rows, pages, variant);
    } else if (!matrix.empty()) {
      hnid_rows = h.add(matrix);
    }
    bytes info{0x7C, 4};
    append16(info, 12);  // TCI_4b
    append16(info, 12);  // TCI_2b
    append16(info, 13);  // TCI_1b
    append16(info, 14);  // TCI_bm
    append32(info, index_hdr);
    append32(info, hnid_rows);
    append32(info, 0);
    auto col = [&](std::uint32_t tag, std::uint16_t ib, std::uint8_t cb, std::uint8_t bit) {
      append32(info, tag);
      append16(info, ib);
      info.push_back(cb);
      info.push_back(bit);
    };
    col(0x0037001F, 8, 4, 2);
    col(0x0E070003, 4, 4, 1);
    col(0x0E1B000B, 12, 1, 3);
    col(0x67F20003, 0, 4, 0);
    for (const auto& [at, b] : tcinfo_patches)
      for (std::size_t i = 0; i < b.size(); ++i) info[at + i] = b[i];
    h.set_root(h.add(info));
    auto n = h.node(0x10E);
    if (sub) n->add_subnode(sub);
    return n;
  }
};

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
    EXPECT_EQ(t.get_cell_value(2, 0x0E070102), 102u);  // the type half is ignored
    EXPECT_EQ(t.column_type(0x0E070102), 0x0003);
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

// With row size 14 a Unicode block holds 584 rows; row 584 starts block 1.
TEST(Table, RowsInASubnodeSpanBlocks) {
  table_image img;
  img.rows = 700;
  img.rows_in_subnode = true;
  pstdb::table t(img.build());
  auto* impl = dynamic_cast<pstdb::basic_table*>(t.get_impl().get());
  ASSERT_NE(impl, nullptr);
  EXPECT_EQ(impl->rows_per_block(), 8176u / 14);
  ASSERT_EQ(t.size(), 700u);
  EXPECT_EQ(t.row_id_at(584), 0x200024u + 0x20 * 584);
  EXPECT_EQ(t.get_cell_value(699, 0x0E070003), 799u);
  EXPECT_EQ(t.find_row(0x200024 + 0x20 * 650), 650u);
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

TEST(Table, InvalidCellSizeIsCorrupt) {
  table_image img;
  img.tcinfo_patches = {{22 + 8 + 6, {3}}};  // PT_LONG column 3 bytes wide
  pstdb::table t(img.build());
  EXPECT_THAT([&] { t.get_cell_value(0, 0x0E070003); },
              ::testing::ThrowsMessage<pstdb::database_corrupt>("get_cell_value: invalid cell size"));
}

}  // namespace
