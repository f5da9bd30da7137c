#pragma once
// Heap-on-node: the sub-allocator inside a node's data that holds the items of
// property and table contexts, each named by a 32-bit heap id.
//
// Read side. Page maps are checked when a page is first used and then kept; the
// write operations (allocate, re-allocate, free) come with the writer and must
// drop the cached page maps of the pages they change.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "pstdb/ltp/node_view.h"

namespace pstdb {

using heap_id = std::uint32_t;

template <class K, class V>
class bth_node;

inline constexpr std::uint8_t heap_signature = 0xEC;
inline constexpr std::uint8_t client_sig_property_context = 0xBC;
inline constexpr std::uint8_t client_sig_table_context = 0x7C;
inline constexpr std::size_t max_heap_item_size = 3580;

// Throws pstdb::sig_mismatch "invalid heap_sig" / "invalid client_sig" when opened over
// a node whose data is not such a heap, std::out_of_range when the data is shorter
// than the heap header, and pstdb::database_corrupt for damaged page maps.
class heap_impl : public std::enable_shared_from_this<heap_impl> {
 public:
  // Opens the heap of a node; with a client signature, checks it.
  static std::shared_ptr<heap_impl> open(std::shared_ptr<node_view> node,
                                         std::optional<std::uint8_t> client_sig = std::nullopt);

  // Byte size of an item; 0 for id 0.
  std::size_t size(heap_id id);
  // The bytes of an item (empty for id 0); valid while the heap lives.
  std::span<const std::uint8_t> item(heap_id id);
  // Fills `buffer` from the item starting at `offset`; returns the count read.
  std::size_t read(std::vector<std::uint8_t>& buffer, heap_id id, std::size_t offset);

  heap_id get_root_id() const { return root_id_; }
  std::uint8_t get_client_signature() const { return client_sig_; }
  const std::shared_ptr<node_view>& get_node() const { return node_; }
  const ltp_layout& layout() const { return node_->layout(); }

  // Root node of the heap B-tree whose header item is `root`.
  template <class K, class V>
  std::shared_ptr<bth_node<K, V>> open_bth(heap_id root);

  // Allocation slots of a block (freed ones included), and the id of slot k.
  std::size_t slot_count(std::uint32_t block) { return map_of(block).offsets.size() - 1; }
  heap_id id_of(std::uint32_t block, std::size_t slot) const {
    return (block << block_shift_) | static_cast<heap_id>((slot + 1) << 5);
  }
  // Block index and 0-based slot of an id in this file's layout.
  std::uint32_t block_of(heap_id id) const { return id >> block_shift_; }
  std::uint32_t slot_of(heap_id id) const { return ((id >> 5) & index_mask_) - 1; }

  heap_impl(std::shared_ptr<node_view> node, std::uint8_t client_sig, heap_id root);

  // ---- write side (a view over a database node) ----
  // Opens the heap of a node for writing: a node without data gets an empty heap
  // with client_sig; otherwise as open(). std::logic_error for a view that cannot be written.
  static std::shared_ptr<heap_impl> open_writable(std::shared_ptr<node_view> node, std::uint8_t client_sig);
  // Writes bytes into an item at offset (the item keeps its size).
  void write(const std::vector<std::uint8_t>& bytes, heap_id id, std::size_t offset);
  // A new zero-filled item; std::invalid_argument "size exceeding max heap allocation size".
  heap_id allocate_heap_item(std::size_t size);
  // A new item holding `bytes` (one page write instead of allocate and write).
  heap_id add_heap_item(const std::vector<std::uint8_t>& bytes);
  // The item resized: the same id, a new id (content zero) or 0 for size 0.
  heap_id re_allocate_heap_item(heap_id id, std::size_t size);
  void free_heap_item(heap_id id);
  void set_root_id(heap_id id);
  std::size_t size_of_item(heap_id id);
  // Drops what was read before a change (page maps and the view's pages).
  void refresh();

 private:
  struct page_map {
    bool loaded = false;
    std::vector<std::uint16_t> offsets;  // cAlloc + 1 start offsets, checked in order
    std::span<const std::uint8_t> bytes;  // the page (the node view keeps it)
  };
  const page_map& map_of(std::uint32_t block);
  // Tells the item of a page map whose items or map are not where they belong.
  void tell_map(std::uint32_t block, const std::vector<std::uint16_t>& offs, std::size_t ib, std::size_t head);
  struct block_state;
  block_state load_block(std::uint32_t block);
  // Writes the block from page offset `from` on (bytes before it are unchanged) and its map offset.
  void store_block(std::uint32_t block, const block_state& st, std::size_t from = 0);
  void write_at(std::uint32_t block, std::size_t offset, const std::uint8_t* data, std::size_t n);
  void update_fill_level(std::uint32_t block, std::size_t content_length);
  std::uint32_t choose_block(std::size_t need);
  // Free bytes of each block for a new item, kept as the blocks change, so that a
  // heap of many blocks finds the first with room without reading them all.
  void note_room(std::uint32_t block, std::size_t content_length, std::size_t slots);
  void index_rooms();
  std::uint32_t first_block_with_room(std::size_t need) const;
  // After a resize: pages from `first` on changed; earlier maps stay.
  void pages_changed_from(std::uint32_t first);
  std::shared_ptr<node_impl> writable() const;

  std::shared_ptr<node_view> node_;
  std::uint8_t client_sig_;
  heap_id root_id_;
  // The layout's heap id fields, read once: every item lookup splits an id.
  unsigned block_shift_;
  std::uint32_t index_mask_;
  std::vector<page_map> maps_;
  // A max-tree over the blocks' free bytes: leaf b at room_[room_leaves_ + b]; blocks
  // from room_known_ on are not indexed yet.
  std::vector<std::uint16_t> room_;
  std::size_t room_leaves_ = 0;
  std::uint32_t room_known_ = 0;
};

}  // namespace pstdb
