/*
 * Reads and writes the table contexts kept in a node's heap. A header item gives the row layout,
 * the column descriptors, a row-index tree from row id to row position, and a row matrix that is
 * either one heap item or a subnode cut into blocks. basic_table::load parses the header and
 * checks every offset against the row size, so later reads find rows and cells by plain
 * arithmetic; store and save call it again, and it resets all cached state. Cell edits go to one
 * pending copy of a row, which is written back when another row is touched or on save. Adding a
 * column or deleting a row instead snapshots every row into an image, and store rewrites the
 * matrix, index and header in one pass. An unreadable row index or a cut-short last block is
 * reported through the node's tell_loss, and the rows that can be read are kept.
 */
#include "pstdb/ltp/table.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/TextConversion.h"
#include "pstdb/ltp/ltp_bytes.h"
#include "pstdb/ltp/ltp_errors.h"
#include "pstdb/ltp/ndb_node_view.h"
#include "pstdb/ltp/property_tags.h"
#include "pstdb/ndb/byte_reader.h"
#include "pstdb/ndb/db_context.h"
#include "pstdb/ndb/node.h"

namespace pstdb {

namespace {
constexpr std::uint32_t gust_table_nid = 0x730;
// A message's own tables (subnodes of its node): what they lose, the message lost.
constexpr std::uint32_t recipient_table_nid = 0x692;
constexpr std::uint32_t attachment_table_nid = 0x671;

// Only these two subnode ids have a name; every other table gets nullptr, and callers fall back to
// a hex-numbered description.
const char* table_name(std::uint32_t nid) {
  return nid == recipient_table_nid ? "recipient" : nid == attachment_table_nid ? "attachment" : nullptr;
}
}  // namespace

// Row numbers in these messages start at 1: row 0 of the recipient table reads "recipient row 1".
std::string row_unit(const node_view& table_node, std::uint64_t row) {
  if (const char* name = table_name(table_node.id())) return std::string(name) + " row " + std::to_string(row + 1);
  return "row " + std::to_string(row + 1) + " of table " + to_hex(table_node.id());
}

// Gives the cell width, in bytes, for each property type code that add_column accepts; any code
// outside these lists throws std::invalid_argument, so no such column is added.
std::uint8_t cell_width_for_type(std::uint16_t type) {
  switch (type) {
    case 0x000B:
      return 1;
    case 0x0002:
      return 2;
    case 0x0003: case 0x0004: case 0x000A: case 0x000D: case 0x001E: case 0x001F: case 0x0048: case 0x0102:
    case 0x1002: case 0x1003: case 0x1004: case 0x1005: case 0x1006: case 0x1007: case 0x1014: case 0x101E:
    case 0x101F: case 0x1040: case 0x1048: case 0x1102:
      return 4;
    case 0x0005: case 0x0006: case 0x0007: case 0x0014: case 0x0040:
      return 8;
    default:
      throw std::invalid_argument("invalid type");
  }
}

// Loads at once, so a malformed header or layout makes the constructor itself throw.
basic_table::basic_table(std::shared_ptr<node_view> node, std::shared_ptr<heap_impl> heap)
    : node_(std::move(node)), heap_(std::move(heap)) {
  load();
}

// Every cached field is reset first because load also runs after store and save, and nothing from
// the previous layout may survive a rewrite.
void basic_table::load() {
  row_index16_.reset();
  row_index32_.reset();
  row_index_header_ = 0;
  hnid_rows_ = 0;
  row_node_.reset();
  row_sub_.reset();
  rows_dirty_ = false;
  pending_bytes_.clear();
  columns_.clear();
  row_size_ = rows_per_block_ = row_count_ = 0;
  // Built only for an error: every message with attachments or recipients opens tables.
  const auto where = [&] { return "table of node " + to_hex(node_->id()); };
  // The header is the heap's root item; its first byte must be the table-context signature before
  // any other byte is trusted.
  auto info = heap_->item(heap_->get_root_id());
  if (info.empty() || info[0] != client_sig_table_context)
    throw sig_mismatch("heap_sig_tc expected", 0, node_->id(), info.empty() ? 0 : info[0], client_sig_table_context);
  if (info.size() < 22)
    throw_corrupt(where() + ": table header has " + std::to_string(info.size()) + " bytes, expected at least 22");
  const std::size_t c_cols = info[1];
  // Each column descriptor takes 8 bytes after the 22-byte fixed part: 3 columns need at least 46
  // bytes.
  if (22 + 8 * c_cols > info.size())
    throw_corrupt(where() + ": " + std::to_string(c_cols) + " columns run past the table header (" +
                  std::to_string(info.size()) + " bytes)");
  const byte_reader header(info, "table header");
  for (int i = 0; i < 4; ++i) offsets_[i] = header.u16_at(2 + 2 * i);
  // The four group-end offsets must not decrease: 4-byte cells, 2-byte cells, 1-byte cells, then
  // the existence bitmap, which ends the row.
  if (offsets_[tci_4b] > offsets_[tci_2b] || offsets_[tci_2b] > offsets_[tci_1b] ||
      offsets_[tci_1b] > offsets_[tci_bm])
    throw_corrupt(where() + ": row layout offsets " + std::to_string(offsets_[0]) + ", " + std::to_string(offsets_[1]) +
                  ", " + std::to_string(offsets_[2]) + ", " + std::to_string(offsets_[3]) + " out of order");
  row_size_ = offsets_[tci_bm];
  // The bitmap lies between offsets_[tci_1b] and offsets_[tci_bm]: with offsets 20 and 22 it holds
  // 16 bits, so each column's i_bit must be below 16.
  const std::uint64_t bitmap_bits = 8ull * (offsets_[tci_bm] - offsets_[tci_1b]);
  for (std::size_t i = 0; i < c_cols; ++i) {
    const std::size_t d = 22 + 8 * i;
    column_description c{header.u32_at(d), header.u16_at(d + 4), header.u8_at(d + 6), header.u8_at(d + 7)};
    // This bound on every cell is what lets read_field and put_field skip their own range checks
    // later.
    if (static_cast<std::uint64_t>(c.ib_data) + c.cb_data > row_size_)
      throw_corrupt(where() + ": column " + to_hex(c.tag) + " cell at " + std::to_string(c.ib_data) + " with width " +
                    std::to_string(c.cb_data) + " runs past the " + std::to_string(row_size_) + "-byte row");
    if (c.i_bit >= bitmap_bits)
      throw_corrupt(where() + ": column " + to_hex(c.tag) + " existence bit " + std::to_string(c.i_bit) +
                    " beyond the " + std::to_string(bitmap_bits) + "-bit bitmap");
    columns_.push_back(c);
  }
  // By property id; of descriptors with the same id, the last one holds.
  std::stable_sort(columns_.begin(), columns_.end(),
                   [](const column_description& a, const column_description& b) { return (a.tag >> 16) < (b.tag >> 16); });
  // After the stable sort, equal ids sit in header order, so only the last descriptor of each run
  // is kept. Two descriptors for id 0x3001 leave just the later one.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (i + 1 < columns_.size() && (columns_[i + 1].tag >> 16) == (columns_[i].tag >> 16)) continue;
    columns_[kept++] = columns_[i];
  }
  columns_.resize(kept);
  // Offsets 10 and 14 of the header hold the row-index root and the row matrix's hnid; store
  // writes them back at the same places.
  const heap_id row_index_root = header.u32_at(10);
  const std::uint32_t hnid_rows = header.u32_at(14);
  row_index_header_ = row_index_root;
  hnid_rows_ = hnid_rows;

  rows_by_id_.clear();
  try {
    // The node's layout picks 16- or 32-bit row positions in the index tree; add_row and store
    // make the same choice.
    if (node_->layout().row_index_width == 2)
      row_index16_ = heap_->open_bth<unsigned int, unsigned short>(row_index_root);
    else
      row_index32_ = heap_->open_bth<unsigned int, unsigned int>(row_index_root);
  } catch (const std::exception& e) {
    row_index16_.reset();
    row_index32_.reset();
    tell_unreadable_index(e);
  }

  // No row matrix means zero rows, with row_count_ left at 0.
  if (hnid_rows == 0) return;
  // Every row starts with its 4-byte row id.
  if (row_size_ < 4) throw_corrupt(where() + ": row size " + std::to_string(row_size_) + " too small for a row id");
  if (is_subnode_hnid(hnid_rows)) {
    // The view and the writes share one node, so reads see what was written;
    // made through the table's view, it tells damaged blocks to the item.
    row_node_ = node_->subnode(hnid_rows);
    row_sub_ = row_node_->writable_node();
    row_node_->read_pages_in_passing();  // every use of a row's bytes is done before the next row is read
    const std::uint64_t stride = node_->layout().page_payload;
    if (row_size_ > stride)
      throw_corrupt(where() + ": row size " + std::to_string(row_size_) + " exceeds the block size " +
                    std::to_string(stride));
    // Rows never cross a block, so a block of stride 8000 with 40-byte rows holds 200 rows and
    // leaves no remainder.
    rows_per_block_ = stride / row_size_;
    const std::size_t blocks = row_node_->page_count();
    // A row matrix without any data block holds no rows.
    if (blocks > 0) {
      // A last block past the end of a file cut short leaves the rows before
      // it, and the item is told; a table being written must read whole.
      const auto without_last = [&](const std::exception& e) {
        // The rethrow leaves the catch handler of the caller below with its original exception, so
        // a writable table never opens with rows missing.
        if (row_sub_) throw;
        row_count_ = (blocks - 1) * rows_per_block_;
        if (const char* name = table_name(node_->id()))
          node_->tell_loss(std::string(name) + " table", "the last block of its rows cannot be read (" +
                                                             std::string(e.what()) + "): the rows in it were left out");
      };
      try {
        // Only the last block may be partly filled: 3 blocks whose last holds 1200 bytes give 2 *
        // 200 + 1200 / 40 = 430 rows.
        row_count_ = (blocks - 1) * rows_per_block_ + row_node_->page(blocks - 1).size() / row_size_;
      } catch (const std::out_of_range& e) {
        without_last(e);
      } catch (const database_corrupt& e) {
        without_last(e);
      }
    }
  } else {
    // A matrix held in one heap item counts as a single block, so the block arithmetic in row_data
    // and write_row still holds.
    row_count_ = heap_->size(hnid_rows) / row_size_;
    rows_per_block_ = row_count_;
  }
  // The cross-check against the row index runs only for the recipient and attachment tables, and
  // only after row_count_ is final.
  if (table_name(node_->id())) tell_rows_past_matrix();
}

std::string basic_table::unit() const {
  if (const char* name = table_name(node_->id())) return std::string(name) + " table";
  return "table of node " + to_hex(node_->id());
}

void basic_table::tell_unreadable_index(const std::exception& e) {
  node_->tell_loss(unit(), std::string("its row index cannot be read (") + e.what() +
                               "): its rows were read from its row matrix as they stand");
}

// Compares how many entries the row index lists with the rows the matrix holds, and reports the
// difference rather than throwing.
void basic_table::tell_rows_past_matrix() {
  // Only a message's own small tables: a folder's contents table lists
  // thousands of rows, and its index is not read to open it.
  std::uint64_t listed = 0;
  const auto count = [&](const auto& root) {
    if (root) root->for_each([&](const auto&, const auto&) { ++listed; });
  };
  try {
    count(row_index16_);
    count(row_index32_);
  } catch (const std::exception& e) {
    // A check never costs the rows it checks.
    tell_unreadable_index(e);
    return;
  }
  // Fewer listed rows than matrix rows means the index is stale; rows still come from the matrix,
  // so nothing is reported as lost.
  if (listed < row_count_ && (row_index16_ || row_index32_)) {
    node_->tell_loss(unit(), "its row index lists " + std::to_string(listed) + " rows, its row matrix holds " +
                                 std::to_string(row_count_) + ": its rows were read from its row matrix as they stand");
    return;
  }
  // With no index, listed stays 0 and this returns quietly. An index listing 5 rows over a 3-row
  // matrix reports "2 rows were left out".
  if (listed <= row_count_) return;
  const std::uint64_t lost = listed - row_count_;
  node_->tell_loss(std::string(table_name(node_->id())) + " table",
                   "its row index lists " + std::to_string(listed) + " rows, its row matrix holds " +
                       std::to_string(row_count_) + ": " + std::to_string(lost) + (lost == 1 ? " row was" : " rows were") +
                       " left out");
}

const std::uint8_t* basic_table::row_data(std::uint64_t row) const {
  if (row >= row_count_) throw std::out_of_range("row >= size()");
  // A row being edited is read from its pending copy, so reads see writes that are not yet in the
  // matrix.
  if (row == pending_row_ && !pending_bytes_.empty()) return pending_bytes_.data();
  if (!row_node_) return heap_->item(hnid_rows_).data() + row * row_size_;
  // With 200 rows per block and 40-byte rows, row 205 lies in block 1 at offset 200.
  const std::uint64_t block = row / rows_per_block_;
  const std::uint64_t off = (row % rows_per_block_) * row_size_;
  auto p = row_node_->page(static_cast<std::size_t>(block));
  if (off >= p.size()) throw std::out_of_range("offset >= size()");
  if (row_size_ + off > p.size()) throw std::out_of_range("sizeof(T) + offset >= size()");
  return p.data() + off;
}

std::uint64_t basic_table::read_field(std::uint64_t row, std::size_t offset, std::size_t width) const {
  const std::uint8_t* p = row_data(row) + offset;  // bounds checked at construction
  std::uint64_t v = 0;
  // Cells are little-endian: bytes 01 02 read as 0x0201.
  for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

// Binary search on the property id (the upper 16 bits) alone, which needs columns_ sorted as load
// leaves it; the type half of the tag is checked by the callers.
const column_description* basic_table::column(prop_tag tag) const {
  const std::uint32_t id = tag >> 16;
  auto it = std::lower_bound(columns_.begin(), columns_.end(), id,
                             [](const column_description& c, std::uint32_t key) { return (c.tag >> 16) < key; });
  return it == columns_.end() || (it->tag >> 16) != id ? nullptr : &*it;
}

std::uint64_t basic_table::find_row(std::uint32_t row_id) const {
  if (row_index16_) return row_index16_->lookup(row_id);
  if (row_index32_) return row_index32_->lookup(row_id);
  // Without an index, a sorted (row id, row) list is built once and kept until the next load. Rows
  // whose bytes cannot be read are left out of it.
  if (rows_by_id_.empty() && row_count_ > 0) {
    rows_by_id_.reserve(static_cast<std::size_t>(row_count_));
    for (std::uint64_t r = 0; r < row_count_; ++r) {
      try {
        rows_by_id_.emplace_back(row_id_at(r), r);
      } catch (const std::exception&) {
      }
    }
    // The stable sort keeps matrix order among rows with equal ids, so a duplicate id finds its
    // first row.
    std::stable_sort(rows_by_id_.begin(), rows_by_id_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  const auto it = std::lower_bound(rows_by_id_.begin(), rows_by_id_.end(), row_id,
                                   [](const auto& e, std::uint32_t id) { return e.first < id; });
  if (it == rows_by_id_.end() || it->first != row_id) throw key_not_found<unsigned int>(row_id);
  return it->second;
}

// Same answer as find_row, but without an exception when a row-index tree is present.
bool basic_table::indexed(std::uint32_t row_id) const {
  if (row_index16_) return row_index16_->find(row_id) != nullptr;
  if (row_index32_) return row_index32_->find(row_id) != nullptr;
  try {
    find_row(row_id);
    return true;
  } catch (const key_not_found<unsigned int>&) {
    return false;
  }
}

bool basic_table::cell_exists(std::uint64_t row, prop_tag tag) const {
  const auto* c = column(tag);
  if (!c || !prop_type_fits(static_cast<std::uint16_t>(tag), static_cast<std::uint16_t>(c->tag))) return false;
  return cell_set(row, *c);
}

// Bits are counted from the high bit of each byte: i_bit 10 tests byte 1 with mask 0x20.
bool basic_table::cell_set(std::uint64_t row, const column_description& c) const {
  const std::uint8_t* bitmap = row_data(row) + offsets_[tci_1b];
  return (bitmap[c.i_bit / 8] & (0x80 >> (c.i_bit % 8))) != 0;
}

// Only cells that are present and of width 1, 2, 4 or 8 are read; any other width is reported as
// database corruption.
std::uint64_t basic_table::get_cell_value(std::uint64_t row, prop_tag tag) const {
  if (!cell_exists(row, tag)) throw key_not_found<unsigned int>(tag);
  const auto* c = column(tag);
  switch (c->cb_data) {
    case 1: case 2: case 4: case 8:
      return read_field(row, c->ib_data, c->cb_data);
    default:
      throw database_corrupt("get_cell_value: invalid cell size");
  }
}

std::span<const std::uint8_t> basic_table::cell_item(std::uint64_t row, prop_tag tag, heap_id id) const {
  try {
    return heap_->item(id);
  } catch (const std::exception& e) {
    // The failure goes to tell_unreadable_value with the cell and its row named, so the report
    // points at where the value was expected.
    tell_unreadable_value(*node_, property_unit(tag) + " of " + row_unit(*node_, row), id, e);
  }
}

// A variable-size cell holds an hnid: a subnode id is read whole from the subnode, any other value
// names an item of this heap.
std::vector<std::uint8_t> basic_table::read_cell_bytes(std::uint64_t row, prop_tag tag) const {
  const auto hnid = static_cast<std::uint32_t>(get_cell_value(row, tag));
  if (is_subnode_hnid(hnid)) {
    return node_->subnode(hnid)->read_all();
  }
  auto it = cell_item(row, tag, hnid);
  return {it.begin(), it.end()};
}

std::size_t basic_table::cell_size(std::uint64_t row, prop_tag tag) const {
  const auto hnid = static_cast<std::uint32_t>(get_cell_value(row, tag));
  if (is_subnode_hnid(hnid)) return static_cast<std::size_t>(node_->subnode(hnid)->size());
  return cell_item(row, tag, hnid).size();
}

hnid_stream_device basic_table::open_cell_value_stream(std::uint64_t row, prop_tag tag) {
  const auto hnid = static_cast<std::uint32_t>(get_cell_value(row, tag));
  if (is_subnode_hnid(hnid)) return hnid_stream_device(node_->subnode(hnid));
  // An hnid of 0 names no item and is passed on without the early read.
  if (hnid != 0) cell_item(row, tag, hnid);  // an item it cannot read is told now
  return hnid_stream_device(hnid, heap_);
}

std::vector<prop_tag> basic_table::column_tags() const {
  std::vector<prop_tag> tags;
  tags.reserve(columns_.size());
  for (const auto& c : columns_) tags.push_back(c.tag);
  return tags;
}

// Returns the stored column's type, which may differ from the type in `tag` when prop_type_fits
// accepts the pair.
std::uint16_t basic_table::column_type(prop_tag tag) const {
  const auto* c = column(tag);
  if (!c || !prop_type_fits(static_cast<std::uint16_t>(tag), static_cast<std::uint16_t>(c->tag)))
    throw key_not_found<unsigned int>(tag);
  return static_cast<std::uint16_t>(c->tag & 0xFFFF);
}

std::uint32_t basic_table::row_id_at(std::uint64_t row) const {
  return static_cast<std::uint32_t>(read_field(row, 0, 4));
}

// The gust table is refused, and a heap whose root item is empty yields no table; table's
// constructor turns that empty result into std::runtime_error.
std::shared_ptr<table_impl> open_table(std::shared_ptr<node_view> node) {
  if (node->id() == gust_table_nid) throw not_implemented("gust table");
  auto heap = heap_impl::open(node);
  if (heap->size(heap->get_root_id()) == 0) return {};
  // A table's heap must carry the table client signature.
  if (heap->get_client_signature() != client_sig_table_context)
    throw sig_mismatch("invalid client_sig", 0, node->id(), heap->get_client_signature(), client_sig_table_context);
  return std::make_shared<basic_table>(node, heap);
}

table::table(std::shared_ptr<node_view> node) : impl_(open_table(std::move(node))) {
  if (!impl_) throw std::runtime_error("unable to construct table for node");
}

const_table_row table::operator[](std::uint64_t row) const { return const_table_row(row, impl_); }

const_table_row_iter table_begin_iterator(const table& t) { return const_table_row_iter(0, t.get_impl()); }
const_table_row_iter table_end_iterator(const table& t) { return const_table_row_iter(t.size(), t.get_impl()); }

const_table_row const_table_row_iter::dereference() const { return const_table_row(row_, table_); }

// Text cells of a row decode with the encoding of the table's node.
std::shared_ptr<OrvaneStringUtilities::TextEncodingInfo> const_table_row::text_encoding() const {
  return table_->table_node()->text_encoding();
}

void const_table_row::tell_loss(std::string what, std::string why) const {
  const auto& node = table_->table_node();
  node->tell_loss(what + " of " + row_unit(*node, row_), std::move(why));
}

// Only columns whose existence bit is set in this row are listed, in column order.
std::vector<prop_tag> const_table_row::tag_list() const {
  std::vector<prop_tag> out;
  for (prop_tag t : table_->column_tags())
    if (table_->cell_exists(row_, t)) out.push_back(t);
  return out;
}

}  // namespace pstdb

// ---------------------------------------------------------------- write side

namespace pstdb {

namespace {
// The limit is compared with byte counts: of the whole row matrix in store and append_row, and of
// a cell value in set_cell_bytes.
constexpr std::size_t max_heap_rows = 3579;  // a larger row matrix lives in a subnode

// A damaged column can be wider than 8 bytes: its bytes past the value are zeros.
void put_le(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v, std::size_t width) {
  // Bytes past the 8th of a wider field are written as zeros, and b.at throws on any byte outside
  // the buffer.
  for (std::size_t k = 0; k < width; ++k) b.at(at + k) = k < 8 ? static_cast<std::uint8_t>(v >> (8 * k)) : 0;
}

// Bytes of a row matrix of `count` rows in a subnode: rows never straddle a block,
// each full block holds floor(stride / row size) rows and is padded to the stride.
std::uint64_t matrix_stream_size(std::uint64_t count, std::uint64_t per_block, std::uint64_t stride,
                                 std::uint64_t row_size) {
  // 430 rows at 200 per block, stride 8000 and 40-byte rows take 8000 * 2 + 40 * 30 = 17200 bytes,
  // the last block not padded.
  return stride * (count / per_block) + row_size * (count % per_block);
}
}  // namespace

void basic_table::check_row(std::uint64_t row) const {
  if (row >= row_count_) throw std::out_of_range("row >= size()");
}

// Every write path calls this first, so a read-only table fails with std::logic_error before
// anything changes.
std::shared_ptr<node_impl> basic_table::writable() const {
  auto node = node_->writable_node();
  if (!node) throw std::logic_error("table of node " + to_hex(node_->id()) + " is read-only");
  return node;
}

void basic_table::put_field(std::vector<std::uint8_t>& row, std::size_t offset, std::uint64_t value, std::size_t width) {
  put_le(row, offset, value, width);
}

// Uses the image's offsets, not the loaded ones, so bits land where the new layout puts the
// bitmap.
void basic_table::set_bit(std::vector<std::uint8_t>& row, const image& img, std::uint8_t bit, bool on) {
  std::uint8_t& b = row.at(img.offsets[tci_1b] + bit / 8);
  const std::uint8_t mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
  b = on ? static_cast<std::uint8_t>(b | mask) : static_cast<std::uint8_t>(b & ~mask);
}

basic_table::image basic_table::snapshot() const {
  // The call only checks the table is writable before every row is copied.
  writable();
  image img;
  img.columns = columns_;
  std::copy(std::begin(offsets_), std::end(offsets_), std::begin(img.offsets));
  img.rows.reserve(static_cast<std::size_t>(row_count_));
  for (std::uint64_t i = 0; i < row_count_; ++i) {
    // row_data serves the pending row, so unsaved edits are part of the image.
    const std::uint8_t* p = row_data(i);
    img.rows.emplace_back(p, p + row_size_);
    img.row_ids.push_back(row_id_at(i));
  }
  return img;
}

// Stores the table in one piece: the row matrix (a heap item up to 3579 bytes, else
// a subnode, which it never leaves), the row-index tree and the table header.
void basic_table::store(const image& img) {
  auto node = writable();
  // Row index and matrix ids are read from the header as stored, not from the loaded fields, so
  // the rewrite starts from what the file holds.
  auto info_span = heap_->item(heap_->get_root_id());
  std::vector<std::uint8_t> old_info(info_span.begin(), info_span.end());
  const byte_reader old_header(old_info, "table header");
  const heap_id row_index = old_header.u32_at(10);
  std::uint32_t hnid_rows = old_header.u32_at(14);
  const std::size_t rs = img.offsets[tci_bm];
  std::vector<std::uint8_t> matrix;
  matrix.reserve(img.rows.size() * rs);
  for (const auto& r : img.rows) matrix.insert(matrix.end(), r.begin(), r.end());

  const bool in_subnode = hnid_rows != 0 && is_subnode_hnid(hnid_rows);
  if (!in_subnode && matrix.size() <= max_heap_rows) {
    // An empty matrix frees nothing but shrinks any existing item to 0 bytes; the header then
    // names whatever hnid that call returns.
    hnid_rows = matrix.empty() ? (hnid_rows ? heap_->re_allocate_heap_item(hnid_rows, 0) : 0)
                               : heap_->re_allocate_heap_item(hnid_rows, matrix.size());
    if (hnid_rows) heap_->write(matrix, hnid_rows, 0);
  } else {
    // Moving a heap matrix into a subnode frees the old heap item and takes a fresh node id for
    // the matrix.
    if (!in_subnode) {
      if (hnid_rows) heap_->free_heap_item(hnid_rows);
      hnid_rows = node_->database()->alloc_nid(nid_type_ltp);
    }
    const std::uint64_t stride = node_->layout().page_payload;
    // A row wider than one block cannot be placed anywhere, so the rewrite stops before any write.
    const std::uint64_t p = rs ? stride / rs : 0;
    if (p == 0) throw std::invalid_argument("table of node " + to_hex(node_->id()) + ": row too wide");
    const std::uint64_t count = img.rows.size();
    std::vector<std::uint8_t> stream(static_cast<std::size_t>(matrix_stream_size(count, p, stride, rs)), 0);
    for (std::uint64_t i = 0; i < count; ++i)
      std::copy(img.rows[i].begin(), img.rows[i].end(), stream.begin() + static_cast<std::ptrdiff_t>((i / p) * stride + (i % p) * rs));
    // The subnode written in place keeps its unsaved changes; this rewrite replaces them all.
    auto sub = in_subnode && row_sub_ ? row_sub_ : node->find_node_for_nid(hnid_rows);
    if (!sub) sub = node->create_subnode(hnid_rows);
    sub->resize(stream.size());
    if (!stream.empty()) sub->write(stream.data(), stream.size(), 0);
    node->save_subnode(sub);
    rows_dirty_ = false;
    node_->refresh();
  }

  // Row index: row id -> row index.
  if (node_->layout().row_index_width == 2) {
    std::vector<std::pair<unsigned int, unsigned short>> recs;
    // Positions are the rows' new order in the image, so after a deletion every later row moves
    // down one; records are sorted by row id before the tree is written.
    for (std::size_t i = 0; i < img.row_ids.size(); ++i) recs.push_back({img.row_ids[i], static_cast<unsigned short>(i)});
    std::sort(recs.begin(), recs.end());
    bth_write_records(*heap_, row_index, recs);
  } else {
    std::vector<std::pair<unsigned int, unsigned int>> recs;
    for (std::size_t i = 0; i < img.row_ids.size(); ++i) recs.push_back({img.row_ids[i], static_cast<unsigned int>(i)});
    std::sort(recs.begin(), recs.end());
    bth_write_records(*heap_, row_index, recs);
  }

  // The header is rebuilt from the image: the signature, the column count as one byte, the four
  // offsets, both hnids, four zero bytes, then 8 bytes for each column.
  std::vector<std::uint8_t> info(22 + 8 * img.columns.size(), 0);
  info[0] = client_sig_table_context;
  info[1] = static_cast<std::uint8_t>(img.columns.size());
  for (int i = 0; i < 4; ++i) put_le(info, 2 + 2 * i, img.offsets[i], 2);
  put_le(info, 10, row_index, 4);
  put_le(info, 14, hnid_rows, 4);
  put_le(info, 18, 0, 4);
  for (std::size_t i = 0; i < img.columns.size(); ++i) {
    const auto& c = img.columns[i];
    put_le(info, 22 + 8 * i, c.tag, 4);
    put_le(info, 26 + 8 * i, c.ib_data, 2);
    info[28 + 8 * i] = c.cb_data;
    info[29 + 8 * i] = c.i_bit;
  }
  heap_id at = heap_->re_allocate_heap_item(heap_->get_root_id(), info.size());
  // Resizing may move the root item, so the heap's root id follows it.
  if (at != heap_->get_root_id()) heap_->set_root_id(at);
  heap_->write(info, at, 0);
  heap_->refresh();
  // Reloading parses the new header and resets the pending row, the row lookup and the matrix
  // view.
  load();
}

// Row edits in a subnode matrix reach the node only when the subnode is saved here.
void basic_table::flush_rows() {
  if (!rows_dirty_) return;
  writable()->save_subnode(row_sub_);
  rows_dirty_ = false;
}

// Only one row is buffered: asking for another row writes the current one into the matrix first.
std::vector<std::uint8_t>& basic_table::row_for_write(std::uint64_t row) {
  if (row == pending_row_ && !pending_bytes_.empty()) return pending_bytes_;
  flush_pending_row();
  pending_bytes_ = copy_row(row);
  pending_row_ = row;
  return pending_bytes_;
}

void basic_table::flush_pending_row() {
  if (pending_bytes_.empty()) return;
  write_row(pending_row_, pending_bytes_);
  pending_bytes_.clear();
}

// The order matters: the pending row goes into the matrix, the matrix subnode into the node, then
// the node is saved and everything reloaded.
void basic_table::save() {
  auto node = writable();
  flush_pending_row();
  flush_rows();
  node->save();
  heap_->refresh();
  load();
}

std::vector<std::uint8_t> basic_table::copy_row(std::uint64_t row) const {
  const std::uint8_t* p = row_data(row);
  return std::vector<std::uint8_t>(p, p + row_size_);
}

// In a heap matrix row r starts at r * row_size. In a subnode it starts at block * stride + slot *
// row_size, the same arithmetic as row_data.
void basic_table::write_row(std::uint64_t row, const std::vector<std::uint8_t>& bytes) {
  if (!row_node_) {
    heap_->write(bytes, hnid_rows_, static_cast<std::size_t>(row * row_size_));
    return;
  }
  const std::uint64_t at = (row / rows_per_block_) * node_->layout().page_payload + (row % rows_per_block_) * row_size_;
  // The view lets go of the block first, or the block, held twice, would be copied.
  row_node_->refresh_page(static_cast<std::size_t>(row / rows_per_block_));
  row_sub_->write(bytes.data(), bytes.size(), at);
  rows_dirty_ = true;
}

// Points the table header at a new row matrix.
void basic_table::set_rows_hnid(std::uint32_t hnid) {
  std::vector<std::uint8_t> b(4);
  put_le(b, 0, hnid, 4);
  heap_->write(b, heap_->get_root_id(), 14);
  hnid_rows_ = hnid;
}

// A row after the last: a heap-item matrix grows (moving into a subnode past 3579
// bytes); a subnode matrix grows by the row, or starts a new block.
void basic_table::append_row(const std::vector<std::uint8_t>& bytes) {
  auto node = writable();
  flush_pending_row();
  const std::uint64_t n = row_count_;
  const std::uint64_t rs = row_size_;
  const std::uint64_t stride = node_->layout().page_payload;
  if (!row_node_) {
    std::vector<std::uint8_t> matrix;
    matrix.reserve(static_cast<std::size_t>((n + 1) * rs));
    if (n) {
      auto old = heap_->item(hnid_rows_);
      // Only the bytes of the n known rows are copied, so anything in the item past them is
      // dropped.
      matrix.assign(old.begin(), old.begin() + static_cast<std::ptrdiff_t>(n * rs));
    }
    matrix.insert(matrix.end(), bytes.begin(), bytes.end());
    if (matrix.size() <= max_heap_rows) {
      // A moved item comes back zeroed: the whole matrix is written.
      heap_id id;
      if (hnid_rows_) {
        id = heap_->re_allocate_heap_item(hnid_rows_, matrix.size());
        heap_->write(matrix, id, 0);
      } else {
        id = heap_->add_heap_item(matrix);
      }
      if (id != hnid_rows_) set_rows_hnid(id);
      // A heap matrix is one block, so its rows per block equal the new row count.
      rows_per_block_ = n + 1;
      return;
    }
    const std::uint64_t p = stride / rs;
    if (p == 0) throw std::invalid_argument("table of node " + to_hex(node_->id()) + ": row too wide");
    const std::uint64_t count = n + 1;
    std::vector<std::uint8_t> stream(static_cast<std::size_t>(matrix_stream_size(count, p, stride, rs)), 0);
    for (std::uint64_t i = 0; i < count; ++i)
      std::copy(matrix.begin() + static_cast<std::ptrdiff_t>(i * rs), matrix.begin() + static_cast<std::ptrdiff_t>((i + 1) * rs),
                stream.begin() + static_cast<std::ptrdiff_t>((i / p) * stride + (i % p) * rs));
    // The subnode is saved and the node refreshed before the heap item is freed and the header
    // repointed, so the rows are never left without a home.
    const std::uint32_t nid = node_->database()->alloc_nid(nid_type_ltp);
    auto sub = node->create_subnode(nid);
    sub->resize(stream.size());
    sub->write(stream.data(), stream.size(), 0);
    node->save_subnode(sub);
    node_->refresh();
    if (hnid_rows_) heap_->free_heap_item(hnid_rows_);
    set_rows_hnid(nid);
    row_sub_ = sub;
    row_node_ = make_node_view(sub);
    rows_per_block_ = p;
    return;
  }
  const std::uint64_t p = rows_per_block_;
  // The view lets go of its pages from the block of the last row on before the stream grows. With
  // n = 200 and p = 200 the stream grows to 8040 bytes and the row goes at 8000.
  row_node_->refresh_from(n == 0 ? 0 : static_cast<std::size_t>((n - 1) / p));
  row_sub_->resize(matrix_stream_size(n + 1, p, stride, rs));
  row_sub_->write(bytes.data(), bytes.size(), (n / p) * stride + (n % p) * rs);
  rows_dirty_ = true;
}

std::uint64_t basic_table::add_row(std::uint32_t row_id) {
  // A duplicate id is refused before anything is written, whether the ids are looked up in the
  // index or in the matrix.
  if (indexed(row_id)) throw duplicate_key<unsigned int>(row_id);
  writable();
  const std::uint64_t n = row_count_;
  // With 16-bit row positions the new row's position n must fit in 16 bits, so positions 0 to
  // 0xFFFF are the most allowed.
  if (node_->layout().row_index_width == 2 && n > 0xFFFF)
    throw std::length_error("table of node " + to_hex(node_->id()) + ": an ANSI table holds at most 65536 rows");
  // A new row needs both the row-id and row-version columns: the id goes into the first, 0 into
  // the second, and both existence bits are set.
  const column_description* cells[2] = {column(tag_ltp_row_id), column(tag_ltp_row_version)};
  if (!cells[0] || !cells[1]) throw std::invalid_argument("invalid prop_tag");
  std::vector<std::uint8_t> row(static_cast<std::size_t>(row_size_), 0);
  for (const column_description* c : cells) {
    put_field(row, c->ib_data, c == cells[0] ? row_id : 0, c->cb_data);
    row.at(offsets_[tci_1b] + c->i_bit / 8) |= static_cast<std::uint8_t>(0x80u >> (c->i_bit % 8));
  }
  append_row(row);
  if (node_->layout().row_index_width == 2) {
    // The tree is reopened after the insert because bth_insert may change what the root names.
    bth_insert<unsigned int, unsigned short>(*heap_, row_index_header_, row_id, static_cast<unsigned short>(n));
    row_index16_ = heap_->open_bth<unsigned int, unsigned short>(row_index_header_);
  } else {
    bth_insert<unsigned int, unsigned int>(*heap_, row_index_header_, row_id, static_cast<unsigned int>(n));
    row_index32_ = heap_->open_bth<unsigned int, unsigned int>(row_index_header_);
  }
  row_count_ = n + 1;
  return n;
}

void basic_table::add_column(prop_tag tag) {
  if (has_column(tag)) throw duplicate_key<unsigned int>(tag);
  // An unknown type throws here, before the table is changed.
  const std::uint8_t w = cell_width_for_type(static_cast<std::uint16_t>(tag & 0xFFFF));
  // The column count is stored as one header byte, hence the limit.
  if (columns_.size() >= 255)
    throw std::length_error("table of node " + to_hex(node_->id()) + ": a table holds at most 255 columns");
  image img = snapshot();
  const std::size_t old_bm_bytes = img.offsets[tci_bm] - img.offsets[tci_1b];
  // The bitmap needs one bit per column: 2 bytes hold 16 columns, so adding a 17th grows it by one
  // byte.
  const bool grow_bitmap = old_bm_bytes * 8 < img.columns.size() + 1;
  std::uint16_t e;
  if (w >= 4) {
    // The new cell goes at the end of its width group: with offsets {8, 10, 12, 14}, a 4-byte cell
    // lands at 8 and the offsets become {12, 14, 16, 18}. A 0 offset falls back to the next
    // group's end.
    e = img.offsets[tci_4b] ? img.offsets[tci_4b] : img.offsets[tci_2b] ? img.offsets[tci_2b] : img.offsets[tci_1b];
    for (int i = 0; i < 4; ++i) img.offsets[i] = static_cast<std::uint16_t>(img.offsets[i] + w);
  } else if (w == 2) {
    e = img.offsets[tci_2b] ? img.offsets[tci_2b] : img.offsets[tci_1b];
    for (int i = 1; i < 4; ++i) img.offsets[i] = static_cast<std::uint16_t>(img.offsets[i] + w);
  } else {
    e = img.offsets[tci_1b];
    for (int i = 2; i < 4; ++i) img.offsets[i] = static_cast<std::uint16_t>(img.offsets[i] + w);
  }
  if (grow_bitmap) img.offsets[tci_bm] = static_cast<std::uint16_t>(img.offsets[tci_bm] + 1);
  // Cells at or past the insertion point move by the new width, keeping the descriptors in step
  // with the widened rows.
  for (auto& c : img.columns)
    if (c.ib_data >= e) c.ib_data = static_cast<std::uint16_t>(c.ib_data + w);
  // The new column takes the next free bit. Its bit stays clear in every row, so no row holds the
  // column yet.
  const std::uint8_t bit = static_cast<std::uint8_t>(img.columns.size());
  img.columns.push_back({tag, e, w, bit});
  std::sort(img.columns.begin(), img.columns.end(), [](const auto& a, const auto& b) { return (a.tag >> 16) < (b.tag >> 16); });
  for (auto& r : img.rows) {
    r.insert(r.begin() + e, w, 0);
    if (grow_bitmap) r.push_back(0);
  }
  store(img);
}

void basic_table::delete_row(std::uint64_t row) {
  check_row(row);
  // Every later row must be indexed before the rows renumber.
  for (std::uint64_t j = row + 1; j < row_count_; ++j) {
    const std::uint32_t id = row_id_at(j);
    if (!indexed(id))
      throw_corrupt("table of node " + to_hex(node_->id()) + ": row " + std::to_string(j) + " (id " + to_hex(id) +
                    ") is missing from the row index");
  }
  image img = snapshot();
  img.rows.erase(img.rows.begin() + static_cast<std::ptrdiff_t>(row));
  img.row_ids.erase(img.row_ids.begin() + static_cast<std::ptrdiff_t>(row));
  store(img);
}

// Only the existence bit is cleared: the cell's bytes, and any heap item or subnode they name,
// stay as they are.
void basic_table::clear_cell(std::uint64_t row, prop_tag tag) {
  check_row(row);
  const column_description* c = column(tag);
  if (!c) throw key_not_found<unsigned int>(tag);
  writable();
  auto& r = row_for_write(row);
  r.at(offsets_[tci_1b] + c->i_bit / 8) &= static_cast<std::uint8_t>(~(0x80u >> (c->i_bit % 8)));
}

void basic_table::set_cell_value(std::uint64_t row, prop_tag tag, std::uint64_t value) {
  check_row(row);
  const column_description* c = column(tag);
  if (!c) throw std::invalid_argument("invalid prop_tag");
  // Only fixed widths can take a plain value; for a 4-byte variable-size cell the value written is
  // taken as its hnid.
  if (c->cb_data != 1 && c->cb_data != 2 && c->cb_data != 4 && c->cb_data != 8) throw std::invalid_argument("invalid val");
  writable();
  auto& r = row_for_write(row);
  put_field(r, c->ib_data, value, c->cb_data);
  // Setting the bit is what makes the value visible to cell_exists and get_cell_value.
  r.at(offsets_[tci_1b] + c->i_bit / 8) |= static_cast<std::uint8_t>(0x80u >> (c->i_bit % 8));
}

// The value goes to a new heap item or subnode; what the cell named before is freed.
void basic_table::set_cell_bytes(std::uint64_t row, prop_tag tag, const std::vector<std::uint8_t>& bytes) {
  // An empty value leaves the cell as it was, without even checking the row.
  if (bytes.empty()) return;
  check_row(row);
  const column_description* c = column(tag);
  if (!c) throw key_not_found<unsigned int>(tag);
  // Only a 4-byte cell can hold the hnid of the new value.
  if (c->cb_data != 4) throw std::invalid_argument("invalid prop_tag");
  auto node = writable();
  std::vector<std::uint8_t> converted;
  if ((c->tag & 0xFFFF) == prop_type_string8) {
    // Given as UTF-16LE text, stored in the database's 8-bit encoding.
    auto text = OrvaneStringUtilities::UTF16LEBytesToWString(bytes.data(), bytes.size());
    converted = encode_string8(text, node_->text_encoding());
  }
  const std::vector<std::uint8_t>& value = (c->tag & 0xFFFF) == prop_type_string8 ? converted : bytes;
  // A set cell's previous hnid is freed first; a cell that was absent frees nothing.
  if (cell_set(row, *c)) {
    const std::uint32_t old = static_cast<std::uint32_t>(read_field(row, c->ib_data, c->cb_data));
    // Freeing the table's own structures would lose the table.
    if (old != 0 && (old == hnid_rows_ || old == row_index_header_ || old == heap_->get_root_id()))
      throw_corrupt("table of node " + to_hex(node_->id()) + ": cell " + to_hex(tag) + " of row " +
                    std::to_string(row) + " names the table's own item " + to_hex(old));
    if (old != 0 && is_subnode_hnid(old)) {
      if (node->find_node_for_nid(old)) node->drop_subnode(old);
      node_->refresh();
    } else if (old != 0) {
      heap_->free_heap_item(old);
    }
  }
  std::uint32_t hnid;
  // Values up to the limit become heap items; larger ones get their own subnode under a fresh node
  // id.
  if (value.size() <= max_heap_rows) {
    hnid = heap_->add_heap_item(value);
  } else {
    hnid = node_->database()->alloc_nid(nid_type_ltp);
    auto sub = node->create_subnode(hnid);
    sub->resize(value.size());
    sub->write(value.data(), value.size(), 0);
    node->save_subnode(sub);
    node_->refresh();
  }
  // The new hnid goes through the pending row like any other cell edit, so it reaches the matrix
  // only when that row is flushed or on save.
  set_cell_value(row, tag, hnid);
}

}  // namespace pstdb
