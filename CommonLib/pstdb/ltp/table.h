#pragma once
// Table contexts: a matrix of fixed-width rows, one column per property tag,
// with a heap B-tree from row id to row index. Read side; the row and column
// writes come with the writer.
//
// Tables, rows and row iterators are used by one thread at a time.
#include <boost/iterator/iterator_facade.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "pstdb/ltp/property_bag.h"

namespace pstdb {

class node;
class node_impl;

// One TCOLDESC.
struct column_description {
  prop_tag tag = 0;
  std::uint16_t ib_data = 0;
  std::uint8_t cb_data = 0;
  std::uint8_t i_bit = 0;
};

// Offsets of the TCINFO rgib array.
enum table_offset { tci_4b = 0, tci_2b = 1, tci_1b = 2, tci_bm = 3 };

// Width of a column of the given type; std::invalid_argument "invalid type" for a type
// that cannot be a column.
std::uint8_t cell_width_for_type(std::uint16_t type);

class table_impl : public std::enable_shared_from_this<table_impl> {
 public:
  virtual ~table_impl() = default;
  // Row index of a row id; pstdb::key_not_found<unsigned int> when absent.
  virtual std::uint64_t find_row(std::uint32_t row_id) const = 0;
  virtual const std::shared_ptr<node_view>& table_node() const = 0;
  // Cell value zero-extended; pstdb::key_not_found<unsigned int> (the tag) when the cell
  // does not exist, std::out_of_range "row >= size()" past the last row. A column whose
  // type does not fit the tag's (prop_type_fits) is absent to these reads, to
  // column_type and to cell_exists; has_column and the writes go by the id alone.
  virtual std::uint64_t get_cell_value(std::uint64_t row, prop_tag tag) const = 0;
  virtual std::vector<std::uint8_t> read_cell_bytes(std::uint64_t row, prop_tag tag) const = 0;
  virtual hnid_stream_device open_cell_value_stream(std::uint64_t row, prop_tag tag) = 0;
  virtual std::vector<prop_tag> column_tags() const = 0;
  virtual std::uint16_t column_type(prop_tag tag) const = 0;
  virtual std::uint32_t row_id_at(std::uint64_t row) const = 0;
  virtual std::uint64_t size() const = 0;
  virtual bool cell_exists(std::uint64_t row, prop_tag tag) const = 0;
  virtual std::size_t cell_size(std::uint64_t row, prop_tag tag) const = 0;
  virtual bool has_column(prop_tag tag) const = 0;

  // ---- write side (a table over a database node; callers save when done) ----
  virtual void save() = 0;
  // A new row (all cells absent but its row id and version); its index.
  virtual std::uint64_t add_row(std::uint32_t row_id) = 0;
  virtual void add_column(prop_tag tag) = 0;
  virtual void delete_row(std::uint64_t row) = 0;
  virtual void clear_cell(std::uint64_t row, prop_tag tag) = 0;
  virtual void set_cell_value(std::uint64_t row, prop_tag tag, std::uint64_t value) = 0;
  virtual void set_cell_bytes(std::uint64_t row, prop_tag tag, const std::vector<std::uint8_t>& bytes) = 0;
};

// The one table implementation, for all three variants (the layout comes from the
// node's variant). Throws at construction: the heap's sig_mismatch, "heap_sig_tc
// expected", the row-index tree's header errors, and pstdb::database_corrupt for a
// table header whose counts or offsets do not fit.
class basic_table : public table_impl {
 public:
  basic_table(std::shared_ptr<node_view> node, std::shared_ptr<heap_impl> heap);

  std::uint64_t find_row(std::uint32_t row_id) const override;
  const std::shared_ptr<node_view>& table_node() const override { return node_; }
  std::uint64_t get_cell_value(std::uint64_t row, prop_tag tag) const override;
  std::vector<std::uint8_t> read_cell_bytes(std::uint64_t row, prop_tag tag) const override;
  hnid_stream_device open_cell_value_stream(std::uint64_t row, prop_tag tag) override;
  std::vector<prop_tag> column_tags() const override;
  std::uint16_t column_type(prop_tag tag) const override;
  std::uint32_t row_id_at(std::uint64_t row) const override;
  std::uint64_t size() const override { return row_count_; }
  bool cell_exists(std::uint64_t row, prop_tag tag) const override;
  std::size_t cell_size(std::uint64_t row, prop_tag tag) const override;
  bool has_column(prop_tag tag) const override { return column(tag) != nullptr; }

  std::uint64_t rows_per_block() const { return rows_per_block_; }

  void save() override;
  std::uint64_t add_row(std::uint32_t row_id) override;
  void add_column(prop_tag tag) override;
  void delete_row(std::uint64_t row) override;
  void clear_cell(std::uint64_t row, prop_tag tag) override;
  void set_cell_value(std::uint64_t row, prop_tag tag, std::uint64_t value) override;
  void set_cell_bytes(std::uint64_t row, prop_tag tag, const std::vector<std::uint8_t>& bytes) override;

 private:
  // The whole table in memory, for the writes that change every row (a new column,
  // a deleted row renumbering the rows after it): changed and stored back in one piece.
  struct image {
    std::vector<column_description> columns;
    std::uint16_t offsets[4] = {0, 0, 0, 0};
    std::vector<std::vector<std::uint8_t>> rows;
    std::vector<std::uint32_t> row_ids;
  };
  void load();
  image snapshot() const;
  void store(const image& img);
  void check_row(std::uint64_t row) const;
  std::shared_ptr<node_impl> writable() const;
  static void put_field(std::vector<std::uint8_t>& row, std::size_t offset, std::uint64_t value, std::size_t width);
  static void set_bit(std::vector<std::uint8_t>& row, const image& img, std::uint8_t bit, bool on);

  // Single-row writes: only the row's bytes change, in its heap item or its block.
  std::vector<std::uint8_t> copy_row(std::uint64_t row) const;
  void write_row(std::uint64_t row, const std::vector<std::uint8_t>& bytes);
  void append_row(const std::vector<std::uint8_t>& bytes);
  void set_rows_hnid(std::uint32_t hnid);
  // Enters the row matrix subnode's changes into the table node's subnode tree.
  void flush_rows();
  // The row's bytes to change in memory: the row written last is kept there until
  // another row is written, rows are appended or the table is saved, so a row filled
  // cell by cell reaches its block once.
  std::vector<std::uint8_t>& row_for_write(std::uint64_t row);
  void flush_pending_row();

  // The bytes of one row (the whole row lies in one block).
  const std::uint8_t* row_data(std::uint64_t row) const;
  // The heap item a cell names; one that cannot be read is told to the item
  // and throws database_corrupt.
  std::span<const std::uint8_t> cell_item(std::uint64_t row, prop_tag tag, heap_id id) const;
  // A recipient or attachment table whose row index lists rows its row matrix
  // does not hold: those rows are told to the message.
  void tell_rows_past_matrix();
  // "recipient table", "table of node 0x8022": how the table is named where told.
  std::string unit() const;
  // The row index is a check: one that cannot be read is told, and the rows are
  // found by the row ids their matrix holds.
  void tell_unreadable_index(const std::exception& e);
  bool indexed(std::uint32_t row_id) const;
  std::uint64_t read_field(std::uint64_t row, std::size_t offset, std::size_t width) const;
  const column_description* column(prop_tag tag) const;
  // The row's cell-existence bit of the column, whatever type a reader asks for.
  bool cell_set(std::uint64_t row, const column_description& c) const;

  std::shared_ptr<node_view> node_;
  std::shared_ptr<heap_impl> heap_;
  std::shared_ptr<bth_node<unsigned int, unsigned short>> row_index16_;  // ANSI
  std::shared_ptr<bth_node<unsigned int, unsigned int>> row_index32_;    // Unicode, 4096-byte
  heap_id row_index_header_ = 0;
  // Without a readable row index: row id -> row, from the matrix, built on first use.
  mutable std::vector<std::pair<std::uint32_t, std::uint64_t>> rows_by_id_;
  std::uint32_t hnid_rows_ = 0;  // the row matrix: a heap item, a subnode, or 0 for none
  std::shared_ptr<node_view> row_node_;  // the row matrix's subnode
  std::shared_ptr<node_impl> row_sub_;   // the same subnode, written in place
  bool rows_dirty_ = false;              // row_sub_ changed since it entered the tree
  std::uint64_t pending_row_ = 0;
  std::vector<std::uint8_t> pending_bytes_;  // the row kept in memory; empty for none
  std::vector<column_description> columns_;  // in property id order, one per id
  std::uint16_t offsets_[4] = {0, 0, 0, 0};
  std::uint64_t row_size_ = 0;
  std::uint64_t rows_per_block_ = 0;
  std::uint64_t row_count_ = 0;
};

// Opens the table on a node: empty when its table header item is empty;
// pstdb::not_implemented "gust table" for node 0x730.
std::shared_ptr<table_impl> open_table(std::shared_ptr<node_view> node);

// "recipient row 2", "attachment row 1", "row 3 of table 0x8022": a row as it
// is named where a part of it is lost.
std::string row_unit(const node_view& table_node, std::uint64_t row);

// One row of a table, read through the table.
class const_table_row : public const_property_object {
 public:
  const_table_row(std::uint64_t row, std::shared_ptr<table_impl> table) : row_(row), table_(std::move(table)) {}

  std::shared_ptr<OrvaneStringUtilities::TextEncodingInfo> text_encoding() const override;
  std::vector<prop_tag> tag_list() const override;
  std::uint16_t value_type(prop_tag tag) const override { return table_->column_type(tag); }
  bool has_property(prop_tag tag) const override { return table_->cell_exists(row_, tag); }
  std::size_t value_size(prop_tag tag) const override { return table_->cell_size(row_, tag); }
  hnid_stream_device open_value_stream(prop_tag tag) override { return table_->open_cell_value_stream(row_, tag); }
  std::uint8_t value_u8(prop_tag tag) const override {
    return static_cast<std::uint8_t>(table_->get_cell_value(row_, tag));
  }
  std::uint16_t value_u16(prop_tag tag) const override {
    return static_cast<std::uint16_t>(table_->get_cell_value(row_, tag));
  }
  std::uint32_t value_u32(prop_tag tag) const override {
    return static_cast<std::uint32_t>(table_->get_cell_value(row_, tag));
  }
  std::uint64_t value_u64(prop_tag tag) const override { return table_->get_cell_value(row_, tag); }
  std::vector<std::uint8_t> value_bytes(prop_tag tag) const override { return table_->read_cell_bytes(row_, tag); }
  void tell_loss(std::string what, std::string why) const override;

  std::uint64_t get_row() const { return row_; }
  std::uint32_t get_row_id() const { return table_->row_id_at(row_); }
  const std::shared_ptr<table_impl>& get_table() const { return table_; }

 private:
  std::uint64_t row_;
  std::shared_ptr<table_impl> table_;
};

// Row position: {row index, table}. Dereferencing gives the row.
class const_table_row_iter
    : public boost::iterator_facade<const_table_row_iter, const_table_row, boost::random_access_traversal_tag,
                                    const_table_row> {
 public:
  const_table_row_iter() = default;
  const_table_row_iter(std::uint64_t row, std::shared_ptr<table_impl> table) : row_(row), table_(std::move(table)) {}
  std::uint64_t row() const { return row_; }
  const std::shared_ptr<table_impl>& table() const { return table_; }

 private:
  friend class boost::iterator_core_access;
  const_table_row dereference() const;
  bool equal(const const_table_row_iter& o) const { return row_ == o.row_ && table_ == o.table_; }
  void increment() { ++row_; }
  void decrement() { --row_; }
  void advance(std::ptrdiff_t n) { row_ += static_cast<std::uint64_t>(n); }
  std::ptrdiff_t distance_to(const const_table_row_iter& o) const {
    return static_cast<std::ptrdiff_t>(o.row_ - row_);
  }

  std::uint64_t row_ = 0;
  std::shared_ptr<table_impl> table_;
};

// A handle over a table implementation; folders and messages keep their tables in it.
// Throws std::runtime_error "unable to construct table for node" when the node holds no table.
class table {
 public:
  explicit table(std::shared_ptr<node_view> node);
  explicit table(const node& n);

  std::uint64_t find_row(std::uint32_t row_id) const { return impl_->find_row(row_id); }
  const std::shared_ptr<node_view>& table_node() const { return impl_->table_node(); }
  std::uint64_t get_cell_value(std::uint64_t row, prop_tag tag) const { return impl_->get_cell_value(row, tag); }
  std::vector<std::uint8_t> read_cell_bytes(std::uint64_t row, prop_tag tag) const {
    return impl_->read_cell_bytes(row, tag);
  }
  hnid_stream_device open_cell_value_stream(std::uint64_t row, prop_tag tag) {
    return impl_->open_cell_value_stream(row, tag);
  }
  std::vector<prop_tag> column_tags() const { return impl_->column_tags(); }
  std::uint16_t column_type(prop_tag tag) const { return impl_->column_type(tag); }
  std::uint32_t row_id_at(std::uint64_t row) const { return impl_->row_id_at(row); }
  std::uint64_t size() const { return impl_->size(); }
  bool cell_exists(std::uint64_t row, prop_tag tag) const { return impl_->cell_exists(row, tag); }
  std::size_t cell_size(std::uint64_t row, prop_tag tag) const { return impl_->cell_size(row, tag); }
  bool has_column(prop_tag tag) const { return impl_->has_column(tag); }
  void save() { impl_->save(); }
  std::uint64_t add_row(std::uint32_t row_id) { return impl_->add_row(row_id); }
  void add_column(prop_tag tag) { impl_->add_column(tag); }
  void delete_row(std::uint64_t row) { impl_->delete_row(row); }
  void clear_cell(std::uint64_t row, prop_tag tag) { impl_->clear_cell(row, tag); }
  void set_cell_value(std::uint64_t row, prop_tag tag, std::uint64_t value) { impl_->set_cell_value(row, tag, value); }
  void set_cell_bytes(std::uint64_t row, prop_tag tag, const std::vector<std::uint8_t>& bytes) {
    impl_->set_cell_bytes(row, tag, bytes);
  }
  const_table_row operator[](std::uint64_t row) const;

  const std::shared_ptr<table_impl>& get_impl() const { return impl_; }

 private:
  std::shared_ptr<table_impl> impl_;
};

const_table_row_iter table_begin_iterator(const table& t);
const_table_row_iter table_end_iterator(const table& t);

}  // namespace pstdb
