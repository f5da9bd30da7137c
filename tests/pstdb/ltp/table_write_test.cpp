// Table writes on a new contents table made from the file's template node: columns
// of every width, rows past the heap-item limit (the matrix moves to a subnode),
// cells with small and large values, a deleted row; committed, reopened, checked.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/TextConversion.h"
#include "pstdb/ltp/ndb_node_view.h"
#include "pstdb/ltp/table.h"
#include "pstdb/ndb/write_check.h"
#include "support/TestSupport.h"

namespace {

using bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// Each byte is i*7+seed, kept to its low 8 bits, so a value depends on both length and seed; for
// example n=3 and seed=1 give 1, 8, 15. The reread compares against pattern called with the same
// arguments.
bytes pattern(std::size_t n, int seed) {
  bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return b;
}

class TableWrite : public testing::TestWithParam<const char*> {};

TEST_P(TableWrite, RowsColumnsAndCellsReadBackAfterCommit) {
  auto src = orvtest::Fixture(GetParam());
  // The writes below go to a copy, so the fixture itself is never changed.
  if (src.empty() || !fs::exists(src)) GTEST_SKIP() << "fixture absent";
  orvtest::TempDir tmp;
  auto p = tmp.path() / "t.pst";
  fs::copy_file(src, p);
  // The low 16 bits of each tag are its MAPI property type, one type per cell width tested (long,
  // boolean, time, short, binary, Unicode and 8-bit string).
  const pstdb::prop_tag t_long = 0x68000003, t_bool = 0x6801000B, t_time = 0x68020040, t_short = 0x68030002,
                        t_bin = 0x68040102, t_text = 0x6805001F, t_text8 = 0x6806001E;
  const int rows = 60;
  pstdb::node_id nid;
  {
    auto db = pstdb::open_database(p.wstring(), false);
    nid = db->alloc_nid(pstdb::nid_type_contents_table);
    auto n = db->create_node(nid);
    n->copy_blocks_from(*db->lookup_node(0x60E));  // the empty contents table template
    n->save();
    pstdb::table t(pstdb::make_node_view(n));
    // New rows are appended after the rows the template already holds, so row i lands at index
    // before+i.
    const auto before = t.size();
    for (auto tag : {t_long, t_bool, t_time, t_short, t_bin, t_text, t_text8})
      if (!t.has_column(tag)) t.add_column(tag);
    EXPECT_THROW(t.add_column(t_long), pstdb::duplicate_key<unsigned int>);
    // A tag whose type part is 0x0001 is refused with invalid_argument.
    EXPECT_THROW(t.add_column(0x68070001), std::invalid_argument);
    for (int i = 0; i < rows; ++i) {
      // Row ids step by 32 from 0x1000, so each is unique and 0x1000 repeats row 0's id.
      auto r = t.add_row(0x1000 + 32 * i);
      EXPECT_EQ(r, before + i);
      t.set_cell_value(r, t_long, 1000 + i);
      t.set_cell_value(r, t_bool, i % 2);
      t.set_cell_value(r, t_time, 0x01D2000000000000ull + i);
      t.set_cell_value(r, t_short, i);
      // Every tenth row gets a binary cell: row 0 gets 5000 bytes, and row i gets 20+i bytes, so
      // row 20 gets 40.
      if (i % 10 == 0) t.set_cell_bytes(r, t_bin, pattern(i == 0 ? 5000 : 20 + i, i));
      auto w = OrvaneStringUtilities::WStringToUTF16LEBytes(L"row " + std::to_wstring(i));
      t.set_cell_bytes(r, t_text, bytes(w.begin(), w.end()));
      auto w8 = OrvaneStringUtilities::WStringToUTF16LEBytes(L"\u00e9t\u00e9 \u4e2d " + std::to_wstring(i));
      t.set_cell_bytes(r, t_text8, bytes(w8.begin(), w8.end()));
    }
    EXPECT_THROW(t.add_row(0x1000), pstdb::duplicate_key<unsigned int>);
    // Row 10's binary cell is replaced, so the reread expects pattern(33, 99) there.
    t.set_cell_bytes(before + 10, t_bin, pattern(33, 99));  // the old value's item is freed
    t.clear_cell(before + 3, t_short);
    // Deleting a row shifts every later row down one, which the reread's i-1 index expects.
    t.delete_row(before + 5);
    t.save();
    db->commit(true);
  }
  // The database is closed at the end of the scope above before this check reads the file.
  auto rep = ndbtest::check_written_file(p);
  for (const auto& e : rep.errors) ADD_FAILURE() << e;
  EXPECT_TRUE(rep.count_mismatch.empty());
  EXPECT_TRUE(rep.leaked_units.empty());

  auto db = pstdb::open_database(p.wstring(), true);
  pstdb::table t(pstdb::lookup_node_view(db, nid));
  ASSERT_EQ(t.size(), static_cast<std::uint64_t>(rows - 1));
  for (int i = 0; i < rows; ++i) {
    if (i == 5) {
      EXPECT_THROW(t.find_row(0x1000 + 32 * i), pstdb::key_not_found<unsigned int>);
      continue;
    }
    SCOPED_TRACE(i);
    auto r = t.find_row(0x1000 + 32 * i);
    // The template holds no rows, so key 0x1000+32*6 is now found at row 5.
    EXPECT_EQ(r, static_cast<std::uint64_t>(i < 5 ? i : i - 1));
    EXPECT_EQ(t.row_id_at(r), 0x1000u + 32 * i);
    EXPECT_EQ(t.get_cell_value(r, t_long), 1000u + i);
    EXPECT_EQ(t.get_cell_value(r, t_bool), static_cast<std::uint64_t>(i % 2));
    EXPECT_EQ(t.get_cell_value(r, t_time), 0x01D2000000000000ull + i);
    // Only row 3 had its short cell cleared, so only there is the cell absent.
    EXPECT_EQ(t.cell_exists(r, t_short), i != 3);
    if (i % 10 == 0) {
      EXPECT_EQ(t.read_cell_bytes(r, t_bin), i == 10 ? pattern(33, 99) : pattern(i == 0 ? 5000 : 20 + i, i));
    }
    pstdb::const_table_row row = t[r];
    EXPECT_EQ(pstdb::read_prop_wstring(row, t_text), L"row " + std::to_wstring(i));
    // When get_text_encoding returns false, the 8-bit string reads back with the CJK character as
    // '?'.
    if (!db->get_text_encoding()) {
      EXPECT_EQ(pstdb::read_prop_wstring(row, t_text8), L"\u00e9t\u00e9 ? " + std::to_wstring(i));
    }
  }
}

// The test runs once per fixture, each on its own copy.
INSTANTIATE_TEST_SUITE_P(Fixtures, TableWrite, testing::Values("simple.pst", "contacts97-2002.pst"));

}  // namespace
