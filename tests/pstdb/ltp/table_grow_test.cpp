// Tables and heap B-trees grown one write at a time, as an import fills a folder:
// row by row across the heap-item limit and several row-matrix blocks, row ids out
// of order (index splits in the middle of the tree), reads between the writes,
// saves between them, a row deleted in the middle; committed, walked, reopened.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "core/TextConversion.h"
#include "pstdb/ltp/bth.h"
#include "pstdb/ltp/ndb_node_view.h"
#include "pstdb/ltp/table.h"
#include "pstdb/ndb/write_check.h"
#include "support/TestSupport.h"

namespace {

using bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// A fixed permutation of 0..n-1 (n not a multiple of 7919).
std::uint32_t shuffled(std::uint32_t i, std::uint32_t n) { return static_cast<std::uint32_t>((i * 7919ull) % n); }

bytes utf16(const std::wstring& s) {
  auto u = OrvaneStringUtilities::WStringToUTF16LEBytes(s);
  return bytes(u.begin(), u.end());
}

void expect_clean(const fs::path& p) {
  auto rep = ndbtest::check_written_file(p);
  for (const auto& e : rep.errors) ADD_FAILURE() << e;
  EXPECT_TRUE(rep.count_mismatch.empty());
  EXPECT_TRUE(rep.leaked_units.empty());
}

// A new contents table made from the file's template (node 0x60E), saved empty.
pstdb::table new_contents_table(pstdb::db_context& db, pstdb::node_id& nid) {
  nid = db.alloc_nid(pstdb::nid_type_contents_table);
  auto n = db.create_node(nid);
  n->copy_blocks_from(*db.lookup_node(0x60E));
  n->save();
  return pstdb::table(pstdb::make_node_view(n));
}

struct expected_row {
  std::uint32_t id;
  std::uint32_t value;
  bool has_short;
  std::wstring text;
};

class TableGrow : public testing::TestWithParam<const char*> {};

TEST_P(TableGrow, RowByRowPastTheHeapItemAndAcrossBlocks) {
  auto src = orvtest::Fixture(GetParam());
  if (src.empty() || !fs::exists(src)) GTEST_SKIP() << "fixture absent";
  orvtest::TempDir tmp;
  auto p = tmp.path() / "t.pst";
  fs::copy_file(src, p);
  const pstdb::prop_tag t_long = 0x68000003, t_short = 0x68030002, t_text = 0x6805001F;
  // Past one leaf of either row index (596 ANSI, 447 Unicode records).
  const std::uint32_t rows = 700;
  std::vector<expected_row> model;
  pstdb::node_id nid;
  {
    auto db = pstdb::open_database(p.wstring(), false);
    pstdb::table t = new_contents_table(*db, nid);
    auto* basic = dynamic_cast<pstdb::basic_table*>(t.get_impl().get());
    ASSERT_NE(basic, nullptr);
    for (auto tag : {t_long, t_short, t_text})
      if (!t.has_column(tag)) t.add_column(tag);
    const auto first = t.size();
    ASSERT_EQ(first, 0u);
    bool moved = false;
    for (std::uint32_t i = 0; i < rows; ++i) {
      SCOPED_TRACE(i);
      const std::uint32_t id = 0x10000 + 32 * shuffled(i, rows);
      const auto r = t.add_row(id);
      ASSERT_EQ(r, i);
      t.set_cell_value(r, t_long, 5000 + i);
      t.set_cell_value(r, t_short, i & 0xFFFF);
      t.set_cell_bytes(r, t_text, utf16(L"row " + std::to_wstring(i)));
      model.push_back({id, 5000 + i, true, L"row " + std::to_wstring(i)});
      // Reads through the same object see every write so far.
      ASSERT_EQ(t.size(), i + 1u);
      ASSERT_EQ(t.find_row(id), r);
      ASSERT_EQ(t.get_cell_value(r, t_long), 5000u + i);
      if (i > 0) {
        const std::uint32_t k = (i * 7919u + 17) % i;  // some earlier row
        ASSERT_EQ(t.find_row(model[k].id), k);
        ASSERT_EQ(t.get_cell_value(k, t_long), model[k].value);
      }
      if (basic->rows_per_block() != t.size()) moved = true;  // the matrix is a subnode now
      // Rewrites of earlier rows, some after a save (their blocks are copied anew).
      if (i % 37 == 0 && i > 0) {
        const std::uint32_t k = i / 2;
        t.set_cell_value(k, t_long, 90000 + k);
        model[k].value = 90000 + k;
        t.set_cell_bytes(k, t_text, utf16(L"again " + std::to_wstring(k)));
        model[k].text = L"again " + std::to_wstring(k);
      }
      if (i % 53 == 0) {
        t.clear_cell(i / 3, t_short);
        model[i / 3].has_short = false;
      }
      if (i % 100 == 98) t.save();  // the last rows stay unsaved until the delete
    }
    EXPECT_TRUE(moved);
    EXPECT_GT(rows / basic->rows_per_block(), 3u) << "the matrix spans several blocks";
    t.delete_row(rows / 2);
    model.erase(model.begin() + rows / 2);
    t.save();
    db->commit(true);
  }
  expect_clean(p);

  auto db = pstdb::open_database(p.wstring(), true);
  pstdb::table t(pstdb::lookup_node_view(db, nid));
  ASSERT_EQ(t.size(), model.size());
  for (std::size_t r = 0; r < model.size(); ++r) {
    SCOPED_TRACE(r);
    const auto& m = model[r];
    EXPECT_EQ(t.find_row(m.id), r);
    EXPECT_EQ(t.row_id_at(r), m.id);
    EXPECT_EQ(t.get_cell_value(r, t_long), m.value);
    EXPECT_EQ(t.cell_exists(r, t_short), m.has_short);
    EXPECT_EQ(pstdb::read_prop_wstring(t[r], t_text), m.text);
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, TableGrow, testing::Values("simple.pst", "contacts97-2002.pst"));

// A table of many rows read back from a file open for reading: every row reads
// as written in any order, and its row matrix's view read in passing keeps only
// the last blocks it handed out (a 50,000-message folder's rows are megabytes).
TEST(TableReadInPassing, ManyBlocksReadInAnyOrderAndNotKept) {
  auto src = orvtest::Fixture("simple.pst");
  if (src.empty() || !fs::exists(src)) GTEST_SKIP() << "fixture absent";
  orvtest::TempDir tmp;
  auto p = tmp.path() / "t.pst";
  fs::copy_file(src, p);
  const pstdb::prop_tag t_long = 0x68000003;
  const std::uint32_t rows = 3000;
  pstdb::node_id nid;
  {
    auto db = pstdb::open_database(p.wstring(), false);
    pstdb::table t = new_contents_table(*db, nid);
    if (!t.has_column(t_long)) t.add_column(t_long);
    for (std::uint32_t i = 0; i < rows; ++i) t.set_cell_value(t.add_row(0x10000 + 32 * i), t_long, 7000 + i);
    t.save();
    db->commit(true);
  }
  auto db = pstdb::open_database(p.wstring(), true);
  pstdb::table t(pstdb::lookup_node_view(db, nid));
  ASSERT_EQ(t.size(), rows);
  auto* basic = dynamic_cast<pstdb::basic_table*>(t.get_impl().get());
  ASSERT_NE(basic, nullptr);
  ASSERT_GT(rows / basic->rows_per_block(), 16u) << "more blocks than a view keeps whole";
  auto check = [&](std::uint32_t r) {
    ASSERT_EQ(t.row_id_at(r), 0x10000 + 32 * r) << r;
    ASSERT_EQ(t.get_cell_value(r, t_long), 7000u + r) << r;
  };
  for (std::uint32_t r = 0; r < rows; ++r) check(r);
  for (std::uint32_t r = rows; r-- > 0;) check(r);
  for (std::uint32_t i = 0; i < rows; ++i) check(shuffled(i, rows));

  // The view over the row matrix itself: same bytes as a view that keeps every
  // block, and its node's extended block holds none of them.
  auto node = db->lookup_node(nid);
  std::shared_ptr<pstdb::node_impl> matrix;
  for (auto it = node->subnode_begin(); it != node->subnode_end(); ++it) {
    auto sub = node->make_node_for_nid(it.key());
    if (sub->size() > 16 * 8176) matrix = sub;
  }
  ASSERT_NE(matrix, nullptr);
  auto kept = pstdb::make_node_view(db->lookup_node(nid)->make_node_for_nid(matrix->get_id()));
  auto passing = pstdb::make_node_view(matrix);
  passing->read_pages_in_passing();
  ASSERT_EQ(passing->page_count(), kept->page_count());
  for (std::size_t i = 0; i < passing->page_count(); ++i) {
    const auto a = passing->page(i);
    const auto b = kept->page(i);
    ASSERT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << i;
  }
  auto* xblock = dynamic_cast<pstdb::extended_block*>(matrix->get_data_block());
  ASSERT_NE(xblock, nullptr);
  for (std::size_t i = 0; i < xblock->get_child_ids().size(); ++i) EXPECT_EQ(xblock->loaded_child(i), nullptr) << i;
}

// The heap B-tree insert against a map: keys in ascending, descending and mixed
// order, past one leaf, with replaced values; the tree read back after a commit.
template <class V>
void grow_tree(const fs::path& p, std::uint32_t count) {
  std::map<unsigned int, V> expected;
  pstdb::node_id nid;
  pstdb::heap_id trees[3];
  {
    auto db = pstdb::open_database(p.wstring(), false);
    nid = db->alloc_nid(pstdb::nid_type_ltp);
    auto n = db->create_node(nid);
    auto heap = pstdb::heap_impl::open_writable(pstdb::make_node_view(n), pstdb::client_sig_table_context);
    for (auto& t : trees) t = pstdb::create_empty_bth<unsigned int, V>(*heap);
    heap->set_root_id(trees[0]);
    for (std::uint32_t i = 0; i < count; ++i) {
      const unsigned int keys[3] = {10 + 3 * i, 10 + 3 * (count - i), 10 + 3 * shuffled(i, count)};
      for (int k = 0; k < 3; ++k)
        pstdb::bth_insert<unsigned int, V>(*heap, trees[k], keys[k], static_cast<V>(keys[k] + k));
      if (i % 5 == 0) {  // an equal key's value is replaced
        pstdb::bth_insert<unsigned int, V>(*heap, trees[2], keys[2], static_cast<V>(i));
        expected[keys[2]] = static_cast<V>(i);
      } else {
        expected[keys[2]] = static_cast<V>(keys[2] + 2);
      }
    }
    // Every key is found through the tree as the reader opens it.
    auto tree = heap->open_bth<unsigned int, V>(trees[2]);
    for (const auto& [k, v] : expected) ASSERT_EQ(tree->lookup(k), v) << k;
    EXPECT_EQ(tree->find(5), nullptr);
    n->save();
    db->commit(true);
  }
  expect_clean(p);
  auto db = pstdb::open_database(p.wstring(), true);
  auto heap = pstdb::heap_impl::open(pstdb::lookup_node_view(db, nid));
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    auto recs = pstdb::bth_read_records<unsigned int, V>(*heap, trees[k]);
    ASSERT_EQ(recs.size(), count);
    for (std::size_t i = 1; i < recs.size(); ++i) ASSERT_LT(recs[i - 1].first, recs[i].first);
    auto hdr = heap->item(trees[k]);
    EXPECT_EQ(hdr[3], 1) << "one index level over the leaves";
    if (k == 2) {
      std::size_t i = 0;
      for (const auto& [key, v] : expected) {
        EXPECT_EQ(recs[i].first, key);
        EXPECT_EQ(recs[i].second, v);
        ++i;
      }
    } else {
      for (const auto& [key, v] : recs) EXPECT_EQ(v, static_cast<V>(key + k));
    }
  }
}

TEST(HeapTreeInsert, SplitsKeepEveryKeyForBothRowIndexWidths) {
  auto src = orvtest::Fixture("simple.pst");
  if (src.empty() || !fs::exists(src)) GTEST_SKIP() << "fixture absent";
  orvtest::TempDir tmp;
  auto p = tmp.path() / "t.pst";
  fs::copy_file(src, p);
  grow_tree<unsigned short>(p, 1500);  // ANSI row index: 6-byte records
  grow_tree<unsigned int>(p, 1500);    // Unicode row index: 8-byte records
}

}  // namespace
