#include "pstdb/ltp/table.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "pstdb/ltp/ltp_bytes.h"
#include "pstdb/ltp/ltp_errors.h"

namespace pstdb {

namespace {
constexpr std::uint32_t gust_table_nid = 0x730;
}  // namespace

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

basic_table::basic_table(std::shared_ptr<node_view> node, std::shared_ptr<heap_impl> heap)
    : node_(std::move(node)), heap_(std::move(heap)) {
  // Built only for an error: every message with attachments or recipients opens tables.
  const auto where = [&] { return "table of node " + to_hex(node_->id()); };
  auto info = heap_->item(heap_->get_root_id());
  if (info.empty() || info[0] != client_sig_table_context)
    throw sig_mismatch("heap_sig_tc expected", 0, node_->id(), info.empty() ? 0 : info[0], client_sig_table_context);
  if (info.size() < 22)
    throw_corrupt(where() + ": table header has " + std::to_string(info.size()) + " bytes, expected at least 22");
  const std::size_t c_cols = info[1];
  if (22 + 8 * c_cols > info.size())
    throw_corrupt(where() + ": " + std::to_string(c_cols) + " columns run past the table header (" +
                  std::to_string(info.size()) + " bytes)");
  for (int i = 0; i < 4; ++i) offsets_[i] = le16(info.data() + 2 + 2 * i);
  if (offsets_[tci_4b] > offsets_[tci_2b] || offsets_[tci_2b] > offsets_[tci_1b] ||
      offsets_[tci_1b] > offsets_[tci_bm])
    throw_corrupt(where() + ": row layout offsets " + std::to_string(offsets_[0]) + ", " + std::to_string(offsets_[1]) +
                  ", " + std::to_string(offsets_[2]) + ", " + std::to_string(offsets_[3]) + " out of order");
  row_size_ = offsets_[tci_bm];
  const std::uint64_t bitmap_bits = 8ull * (offsets_[tci_bm] - offsets_[tci_1b]);
  for (std::size_t i = 0; i < c_cols; ++i) {
    const std::uint8_t* d = info.data() + 22 + 8 * i;
    column_description c{le32(d), le16(d + 4), d[6], d[7]};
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
  std::size_t kept = 0;
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (i + 1 < columns_.size() && (columns_[i + 1].tag >> 16) == (columns_[i].tag >> 16)) continue;
    columns_[kept++] = columns_[i];
  }
  columns_.resize(kept);
  const heap_id row_index_root = le32(info.data() + 10);
  const std::uint32_t hnid_rows = le32(info.data() + 14);

  if (node_->layout().row_index_width == 2)
    row_index16_ = heap_->open_bth<unsigned int, unsigned short>(row_index_root);
  else
    row_index32_ = heap_->open_bth<unsigned int, unsigned int>(row_index_root);

  if (hnid_rows == 0) return;
  // Every row starts with its 4-byte row id.
  if (row_size_ < 4) throw_corrupt(where() + ": row size " + std::to_string(row_size_) + " too small for a row id");
  if (is_subnode_hnid(hnid_rows)) {
    row_node_ = node_->subnode(hnid_rows);
    const std::uint64_t stride = node_->layout().page_payload;
    if (row_size_ > stride)
      throw_corrupt(where() + ": row size " + std::to_string(row_size_) + " exceeds the block size " +
                    std::to_string(stride));
    rows_per_block_ = stride / row_size_;
    const std::size_t blocks = row_node_->page_count();
    // A row matrix without any data block holds no rows.
    if (blocks > 0) row_count_ = (blocks - 1) * rows_per_block_ + row_node_->page(blocks - 1).size() / row_size_;
  } else {
    auto rows = heap_->item(hnid_rows);
    row_bytes_ = rows;
    row_count_ = row_bytes_.size() / row_size_;
    rows_per_block_ = row_count_;
  }
}

const std::uint8_t* basic_table::row_data(std::uint64_t row) const {
  if (row >= row_count_) throw std::out_of_range("row >= size()");
  if (!row_node_) return row_bytes_.data() + row * row_size_;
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
  for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

const column_description* basic_table::column(prop_tag tag) const {
  const std::uint32_t id = tag >> 16;
  auto it = std::lower_bound(columns_.begin(), columns_.end(), id,
                             [](const column_description& c, std::uint32_t key) { return (c.tag >> 16) < key; });
  return it == columns_.end() || (it->tag >> 16) != id ? nullptr : &*it;
}

std::uint64_t basic_table::find_row(std::uint32_t row_id) const {
  if (row_index16_) return row_index16_->lookup(row_id);
  return row_index32_->lookup(row_id);
}

bool basic_table::cell_exists(std::uint64_t row, prop_tag tag) const {
  const auto* c = column(tag);
  if (!c) return false;
  const std::uint8_t* bitmap = row_data(row) + offsets_[tci_1b];
  return (bitmap[c->i_bit / 8] & (0x80 >> (c->i_bit % 8))) != 0;
}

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

std::vector<std::uint8_t> basic_table::read_cell_bytes(std::uint64_t row, prop_tag tag) const {
  const auto hnid = static_cast<std::uint32_t>(get_cell_value(row, tag));
  if (is_subnode_hnid(hnid)) {
    return node_->subnode(hnid)->read_all();
  }
  auto it = heap_->item(hnid);
  return {it.begin(), it.end()};
}

std::size_t basic_table::cell_size(std::uint64_t row, prop_tag tag) const {
  const auto hnid = static_cast<std::uint32_t>(get_cell_value(row, tag));
  if (is_subnode_hnid(hnid)) return static_cast<std::size_t>(node_->subnode(hnid)->size());
  return heap_->size(hnid);
}

hnid_stream_device basic_table::open_cell_value_stream(std::uint64_t row, prop_tag tag) {
  const auto hnid = static_cast<std::uint32_t>(get_cell_value(row, tag));
  if (is_subnode_hnid(hnid)) return hnid_stream_device(node_->subnode(hnid));
  return hnid_stream_device(hnid, heap_);
}

std::vector<prop_tag> basic_table::column_tags() const {
  std::vector<prop_tag> tags;
  tags.reserve(columns_.size());
  for (const auto& c : columns_) tags.push_back(c.tag);
  return tags;
}

std::uint16_t basic_table::column_type(prop_tag tag) const {
  const auto* c = column(tag);
  if (!c) throw key_not_found<unsigned int>(tag);
  return static_cast<std::uint16_t>(c->tag & 0xFFFF);
}

std::uint32_t basic_table::row_id_at(std::uint64_t row) const {
  return static_cast<std::uint32_t>(read_field(row, 0, 4));
}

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

std::shared_ptr<OrvaneStringUtilities::TextEncodingInfo> const_table_row::text_encoding() const {
  return table_->table_node()->text_encoding();
}

std::vector<prop_tag> const_table_row::tag_list() const {
  std::vector<prop_tag> out;
  for (prop_tag t : table_->column_tags())
    if (table_->cell_exists(row_, t)) out.push_back(t);
  return out;
}

}  // namespace pstdb
