#pragma once
// The node view over a node of an opened database.
#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "pstdb/ltp/node_view.h"
#include "pstdb/ndb/block_damage.h"
#include "pstdb/ndb/db_context.h"
#include "pstdb/ndb/node.h"

namespace pstdb {

// Reads through a view that has a damage log tell it of each damaged block they
// meet (block_damage.h), and so do the views of its subnodes: the log of one
// message gathers what its properties, bodies and attachments were read from.
// Reads through a view without one tell the log of the scope around them.
class ndb_node_view : public node_view {
 public:
  explicit ndb_node_view(std::shared_ptr<node_impl> node, std::shared_ptr<block_damage_log> damage = nullptr);
  explicit ndb_node_view(const node& n) : ndb_node_view(n.get_impl()) {}

  std::uint32_t id() const override { return node_->get_id(); }
  const ltp_layout& layout() const override { return layout_; }
  std::shared_ptr<db_context> database() const override { return node_->get_db(); }
  std::shared_ptr<OrvaneStringUtilities::TextEncodingInfo> text_encoding() const override;
  std::size_t page_count() override;
  std::span<const std::uint8_t> page(std::size_t i) override;
  std::uint64_t size() override;
  std::size_t read(std::span<std::uint8_t> out, std::uint64_t offset, data_gaps* gaps = nullptr) override;
  std::shared_ptr<node_view> subnode(std::uint32_t nid) override;
  std::shared_ptr<node_view> find_subnode(std::uint32_t nid) override;
  void read_ahead() override;
  void read_pages_in_passing() override { in_passing_ = true; }
  void tell_loss(std::string what, std::string why) override;

  const std::shared_ptr<node_impl>& get_node() const { return node_; }
  std::shared_ptr<node_impl> writable_node() const override { return node_; }
  void refresh() override {
    counted_ = false;
    pages_.clear();
    recent_ = {};
  }
  // A write replaces at most the written leaf block; the others stay as they were.
  void refresh_page(std::size_t i) override {
    if (i < pages_.size()) pages_[i].reset();
    recent_ = {};
  }
  // A resize changes the last leaves only; the earlier ones stay the same blocks.
  void refresh_from(std::size_t first) override {
    counted_ = false;
    if (first < pages_.size()) pages_.resize(first);
    recent_ = {};
  }

 private:
  // While it lives, the blocks this thread reads tell this view's log; a view
  // without one leaves them to the log of whatever is read around it (a
  // message reading the store's bag), never silencing it.
  block_damage_scope telling_damage() const {
    return block_damage_scope(damage_ ? damage_.get() : current_block_damage_log());
  }

  // A data tree that lists more blocks than its total size takes in: those
  // past the total are never read, which the item is told.
  void check_tree_total(const data_block& data);

  std::shared_ptr<node_impl> node_;
  std::shared_ptr<block_damage_log> damage_;
  ltp_layout layout_;
  std::size_t page_count_ = 0;
  bool counted_ = false;
  bool tree_checked_ = false;
  // Leaf blocks kept alive so the spans handed out stay valid.
  std::vector<std::shared_ptr<external_block>> pages_;
  // Read in passing: a node of more pages than this, in a file open for reading
  // only, keeps just the last two pages handed out (a 50,000-row contents table
  // is 6.7 MB of pages).
  static constexpr std::size_t kPagesKeptWhole = 16;
  bool in_passing_ = false;
  std::array<std::pair<std::size_t, std::shared_ptr<external_block>>, 2> recent_;  // the last one second
};

// A view over a node of the database.
std::shared_ptr<node_view> make_node_view(const node& n);
std::shared_ptr<node_view> make_node_view(std::shared_ptr<node_impl> n);
// A view over a top-level node; key_not_found<unsigned int> when the database lacks it.
// With `damage`, the view and its subnodes' views tell that log of damaged blocks,
// and so does the lookup when the node's entry comes from a damaged page.
std::shared_ptr<node_view> lookup_node_view(const std::shared_ptr<db_context>& db, std::uint32_t nid,
                                            std::shared_ptr<block_damage_log> damage = nullptr);

}  // namespace pstdb
