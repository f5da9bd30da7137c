#pragma once
// Nodes: an id, a data stream in a block tree and a subnode tree, both loaded lazily.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <boost/thread/recursive_mutex.hpp>

#include "pstdb/ndb/block.h"
#include "pstdb/ndb/subnode_block.h"
#include "pstdb/ndb/util.h"

namespace pstdb {

class db_context;
struct subnode_registry;

// Subnode trees nest (a subnode has its own subnodes); deeper than this is a loop in a damaged file.
constexpr std::uint32_t max_subnode_depth = 64;

class node_impl : public std::enable_shared_from_this<node_impl> {
 public:
  // A top-level node over its NBT entry.
  node_impl(const std::shared_ptr<db_context>& db, const NBTLEAFENTRY_INFO& info);
  // A subnode of container over its subnode entry. Throws database_corrupt when nested too deep.
  node_impl(const std::shared_ptr<node_impl>& container, const SLENTRY_INFO& info);
  // Copy sharing the loaded blocks (clone_node_impl).
  node_impl(const node_impl& other);
  node_impl& operator=(const node_impl&) = delete;

  node_id get_id() const { return m_id; }
  // Current ids: those of the loaded blocks, else the stored ones.
  block_id get_data_id() const;
  block_id get_sub_id() const;
  block_id get_stored_data_id() const { return m_original_data_id; }
  block_id get_stored_sub_id() const { return m_original_sub_id; }
  node_id get_stored_parent_id() const { return m_original_parent_id; }
  node_id get_parent_id() const { return m_parent_id; }
  void set_parent_id(node_id id) { m_parent_id = id; }
  bool is_subnode() const { return static_cast<bool>(m_container); }
  std::shared_ptr<node_impl> get_container() const { return m_container; }
  std::shared_ptr<db_context> get_db() const { return m_db; }
  std::uint32_t get_depth() const { return m_depth; }

  // The node's data: total size, and reads at an offset (0 bytes at or past the end).
  // A damaged data tree is read past its gaps into `gaps` (data_block::read_across_gaps);
  // without `gaps`, a gap throws database_corrupt.
  std::uint64_t size() const;
  std::size_t read(void* dest, std::size_t length, std::uint64_t offset, data_gaps* gaps = nullptr) const;
  std::size_t read(std::vector<std::uint8_t>& buffer, std::uint64_t offset) const;

  // Block-relative reads (block index, offset within that leaf block) for the heap and tables.
  std::size_t get_page_count() const;
  template <class T>
  T read_value(std::size_t block_index, std::uint64_t offset) const {
    return get_data_block()->leaf_block_at(block_index)->template read_value<T>(offset);
  }
  // Throws std::out_of_range "offset >= size()" when offset is not inside the leaf.
  std::size_t read_bytes(std::vector<std::uint8_t>& buffer, std::size_t block_index, std::uint64_t offset) const;

  // The data block (loaded on first use; owned by the node). Never null.
  data_block* get_data_block() const;
  std::shared_ptr<data_block> get_data_block_ptr() const;
  // The subnode tree's top block (loaded on first use; owned by the node). Never null.
  subnode_block* ensure_subnode_block() const;
  std::shared_ptr<subnode_block> get_subnode_block_ptr() const;

  // A new node for subnode nid of this node; key_not_found<unsigned int> when absent.
  std::shared_ptr<node_impl> make_node_for_nid(node_id nid);
  // The same, but nullptr when the node has no subnode nid.
  std::shared_ptr<node_impl> find_node_for_nid(node_id nid);
  // Iteration over the subnode entries in node id order (the node must outlive the iterators).
  const_btree_iterator<node_id, SLENTRY_INFO> subnode_begin() const;
  const_btree_iterator<node_id, SLENTRY_INFO> subnode_end() const;
  std::vector<SLENTRY_INFO> subnode_entries() const;

  // Before a reader goes through the node: its data block and the blocks of its
  // subnodes, which mostly lie near each other, are read ahead in runs (this reads
  // the subnode block). Never fails: a block that cannot be read fails when read.
  void read_ahead() const;

  // Data size plus, recursively, the sizes of all subnodes.
  std::uint64_t total_size_with_subnodes();

  // Write side (copy-on-write data changes and saving).
  std::size_t write(const void* src, std::size_t length, std::uint64_t offset);
  std::uint64_t resize(std::uint64_t size);
  // Fills this new, empty node's data with `size` bytes that `source` gives (a buffer and
  // the most bytes it may take; it returns how many it put there, 0 at the end). Each
  // external block goes to the file once full and each level-1 extended block once its
  // children are placed, so one block is held at a time; the top block is placed when
  // the node is saved. Ids, places and images are those that resize and write give the
  // same bytes. std::runtime_error when the source ends early; can_not_resize past the
  // largest value a data tree holds.
  void write_stream(std::uint64_t size, const std::function<std::size_t(std::uint8_t*, std::size_t)>& source);
  template <class T>
  void write_value(const T& value, std::size_t block_index, std::uint64_t offset) {
    write_value_bytes(&value, sizeof(T), block_index, offset);
  }
  // A new, empty subnode; duplicate_key<unsigned int> "Node already exists" when nid is in the tree.
  std::shared_ptr<node_impl> create_subnode(node_id nid);
  void save();
  void save_subnode(const std::shared_ptr<node_impl>& subnode);
  void write_blocks();
  void copy_blocks_from(const node_impl& other);
  void delete_all_subnodes();
  void delete_subnode(node_id nid);
  // Takes a subnode out of the tree without saving (key_not_found<unsigned int> when absent).
  void drop_subnode(node_id nid);
  // The data block field, for callers that change it through data_block::write/resize.
  std::shared_ptr<data_block>& data_block_field();
  // Replaces the data (a new, empty external block for a value rewritten from scratch).
  void set_data_block(std::shared_ptr<data_block> b);

 private:
  void write_value_bytes(const void* src, std::size_t width, std::size_t block_index, std::uint64_t offset);
  std::shared_ptr<subnode_registry> registry() const;

  node_id m_id;
  block_id m_original_data_id;
  block_id m_original_sub_id;
  node_id m_original_parent_id;
  mutable std::shared_ptr<data_block> m_pdata;
  mutable std::shared_ptr<subnode_block> m_psub;
  node_id m_parent_id;
  std::shared_ptr<node_impl> m_container;
  std::shared_ptr<db_context> m_db;
  std::uint32_t m_depth = 0;
  // Shared by a top-level node and every subnode opened below it.
  mutable std::shared_ptr<subnode_registry> m_registry;
  mutable boost::recursive_mutex m_mutex;
};

std::shared_ptr<node_impl> make_node_impl(const std::shared_ptr<db_context>& db, const NBTLEAFENTRY_INFO& info);
std::shared_ptr<node_impl> make_subnode_impl(const std::shared_ptr<node_impl>& container, const SLENTRY_INFO& info);
std::shared_ptr<node_impl> clone_node_impl(const std::shared_ptr<node_impl>& source);

// A handle sharing one node_impl.
class node {
 public:
  node() = default;
  explicit node(std::shared_ptr<node_impl> impl) : m_pimpl(std::move(impl)) {}

  node_id get_id() const { return m_pimpl->get_id(); }
  block_id get_data_id() const { return m_pimpl->get_data_id(); }
  block_id get_sub_id() const { return m_pimpl->get_sub_id(); }
  node_id get_parent_id() const { return m_pimpl->get_parent_id(); }
  bool is_subnode() const { return m_pimpl->is_subnode(); }
  std::uint64_t size() const { return m_pimpl->size(); }
  std::size_t read(void* dest, std::size_t length, std::uint64_t offset) const {
    return m_pimpl->read(dest, length, offset);
  }
  std::size_t read(std::vector<std::uint8_t>& buffer, std::uint64_t offset) const {
    return m_pimpl->read(buffer, offset);
  }
  std::size_t get_page_count() const { return m_pimpl->get_page_count(); }
  template <class T>
  T read_value(std::size_t block_index, std::uint64_t offset) const {
    return m_pimpl->template read_value<T>(block_index, offset);
  }
  std::size_t read_bytes(std::vector<std::uint8_t>& buffer, std::size_t block_index, std::uint64_t offset) const {
    return m_pimpl->read_bytes(buffer, block_index, offset);
  }
  data_block* get_data_block() const { return m_pimpl->get_data_block(); }
  subnode_block* ensure_subnode_block() const { return m_pimpl->ensure_subnode_block(); }
  node lookup(node_id nid) const { return node(m_pimpl->make_node_for_nid(nid)); }
  std::shared_ptr<node_impl> make_node_for_nid(node_id nid) const { return m_pimpl->make_node_for_nid(nid); }
  std::uint64_t total_size_with_subnodes() const { return m_pimpl->total_size_with_subnodes(); }
  std::shared_ptr<db_context> get_db() const { return m_pimpl->get_db(); }

  // Write side.
  std::size_t write(const void* src, std::size_t length, std::uint64_t offset) {
    return m_pimpl->write(src, length, offset);
  }
  std::uint64_t resize(std::uint64_t size) { return m_pimpl->resize(size); }
  template <class T>
  void write_value(const T& value, std::size_t block_index, std::uint64_t offset) {
    m_pimpl->write_value(value, block_index, offset);
  }
  node create_subnode(node_id nid) { return node(m_pimpl->create_subnode(nid)); }
  void save() { m_pimpl->save(); }
  void save_subnode(const node& subnode) { m_pimpl->save_subnode(subnode.m_pimpl); }
  void copy_blocks_from(const node& other) { m_pimpl->copy_blocks_from(*other.m_pimpl); }

  const std::shared_ptr<node_impl>& get_impl() const { return m_pimpl; }
  explicit operator bool() const { return static_cast<bool>(m_pimpl); }

 private:
  std::shared_ptr<node_impl> m_pimpl;
};

}  // namespace pstdb
