#pragma once
// The read view of a node that heaps, property contexts and tables work on:
// the node's data page by page, its data as one stream, and its subnodes.
//
// A `pstdb::pst` and everything made from it (folders, messages, tables, bags,
// streams) are used by one thread at a time.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/TextEncoding.h"

#include "pstdb/ndb/geometry.h"


namespace pstdb {

class data_gaps;
class db_context;
class node_impl;


// The geometry of the property and table layer for one variant.
struct ltp_layout {
  db_variant variant = db_variant::unicode;
  unsigned hid_block_shift = 16;       // heap id: block index starts at this bit
  std::uint32_t hid_index_mask = 0x7FF;  // heap id: 1-based slot field above bit 5
  std::uint32_t page_payload = 8176;   // data bytes of one data block (row block stride)
  unsigned row_index_width = 4;        // bytes of a row index in a table's row-index tree

  static ltp_layout for_variant(db_variant v);
};

class node_view : public std::enable_shared_from_this<node_view> {
 public:
  virtual ~node_view() = default;

  virtual std::uint32_t id() const = 0;
  virtual const ltp_layout& layout() const = 0;
  // The database the node lives in; may be empty for in-memory test nodes.
  virtual std::shared_ptr<db_context> database() const = 0;
  // Encoding of 8-bit strings; empty when the database has none.
  virtual std::shared_ptr<OrvaneStringUtilities::TextEncodingInfo> text_encoding() const = 0;

  // Data pages (leaf data blocks). A node without data has no pages.
  virtual std::size_t page_count() = 0;
  // Bytes of page i; stay valid while this view lives. Throws std::out_of_range past the last page.
  virtual std::span<const std::uint8_t> page(std::size_t i) = 0;
  // Total size of the node's data.
  virtual std::uint64_t size() = 0;
  // Copies up to out.size() bytes from `offset` across page boundaries; returns the count
  // (0 at or past the end). A damaged data tree is read past its gaps into `gaps`
  // (data_block::read_across_gaps); without `gaps`, a gap throws database_corrupt.
  virtual std::size_t read(std::span<std::uint8_t> out, std::uint64_t offset, data_gaps* gaps = nullptr);

  // The whole data. Memory grows with the bytes actually read, never with the size a
  // damaged block tree claims.
  std::vector<std::uint8_t> read_all(data_gaps* gaps = nullptr);

  // The subnode with that id; pstdb::key_not_found<unsigned int> when the node has none.
  virtual std::shared_ptr<node_view> subnode(std::uint32_t nid) = 0;
  // The subnode with that id, or nullptr when the node has none.
  virtual std::shared_ptr<node_view> find_subnode(std::uint32_t nid);
  // Tells the item this node belongs to that a part of it was left out or read
  // otherwise than the file says (block_damage.h's part_loss). The base tells the
  // log of the reads around it, if any.
  virtual void tell_loss(std::string what, std::string why);

  // Hints that the node and its subnodes are about to be read (a message being
  // opened); never fails.
  virtual void read_ahead() {}
  // Its pages are read one after another, each used at once (a table's rows):
  // a view over many pages may then keep only the last ones it handed out, so
  // page(i)'s bytes stay valid only until page is asked for another page.
  virtual void read_pages_in_passing() {}

  // Write side: the node the writers change (empty for views that cannot be written),
  // and the refresh that drops pages kept from before a change.
  virtual std::shared_ptr<node_impl> writable_node() const { return nullptr; }
  virtual void refresh() {}
  // After a write inside page i that left the page count alone: drops what was kept of it.
  virtual void refresh_page(std::size_t) { refresh(); }
  // After a resize that changed pages `first` and later only (and maybe their count).
  virtual void refresh_from(std::size_t) { refresh(); }
};

// A node held in memory: used by tests and by callers that build heaps from bytes.
class memory_node : public node_view {
 public:
  memory_node(std::uint32_t nid, std::vector<std::vector<std::uint8_t>> pages,
              db_variant variant = db_variant::unicode);

  void add_subnode(std::shared_ptr<memory_node> sub);
  void set_text_encoding(std::shared_ptr<OrvaneStringUtilities::TextEncodingInfo> enc) { encoding_ = std::move(enc); }

  std::uint32_t id() const override { return nid_; }
  const ltp_layout& layout() const override { return layout_; }
  std::shared_ptr<db_context> database() const override { return {}; }
  std::shared_ptr<OrvaneStringUtilities::TextEncodingInfo> text_encoding() const override;
  std::size_t page_count() override { return pages_.size(); }
  std::span<const std::uint8_t> page(std::size_t i) override;
  std::uint64_t size() override;
  std::shared_ptr<node_view> subnode(std::uint32_t nid) override;
  std::shared_ptr<node_view> find_subnode(std::uint32_t nid) override;

 private:
  std::uint32_t nid_;
  ltp_layout layout_;
  std::vector<std::vector<std::uint8_t>> pages_;
  std::map<std::uint32_t, std::shared_ptr<memory_node>> subnodes_;
  std::shared_ptr<OrvaneStringUtilities::TextEncodingInfo> encoding_;
};

}  // namespace pstdb
