/*
 * Adapts an NDB node to the node_view interface: size, reads, page access and subnode lookups each
 * run under telling_damage so block damage gets reported, and losses go to the shared
 * block_damage_log when one was given, else to the base node_view. Pages are counted once and kept
 * as they are read, except for large nodes read in passing on a read-ahead database, which hold
 * only the two latest blocks. Subnode views share their parent's damage log.
 */
#include "pstdb/ltp/ndb_node_view.h"

#include <optional>
#include <stdexcept>

#include "pstdb/ltp/property_bag.h"
#include "pstdb/ltp/table.h"
#include "pstdb/ndb/hex.h"

namespace pstdb {

ndb_node_view::ndb_node_view(std::shared_ptr<node_impl> node, std::shared_ptr<block_damage_log> damage)
    : node_(std::move(node)),
      damage_(std::move(damage)),
      layout_(ltp_layout::for_variant(node_->get_db()->get_variant())) {}

std::shared_ptr<OrvaneStringUtilities::TextEncodingInfo> ndb_node_view::text_encoding() const {
  return node_->get_db()->get_text_encoding();
}

std::uint64_t ndb_node_view::size() {
  const auto scope = telling_damage();
  return node_->size();
}

void ndb_node_view::read_ahead() {
  const auto scope = telling_damage();
  node_->read_ahead();
}

void ndb_node_view::tell_loss(std::string what, std::string why) {
  if (damage_)
    damage_->add(part_loss{std::move(what), std::move(why)});
  else
    node_view::tell_loss(std::move(what), std::move(why));
}

// Tells a loss when a data tree lists more child blocks than its total size needs: a total of
// 10000 bytes with a child max of 4096 needs 3 blocks, so listing 5 tells 2 left out. The flag is
// set first, so the check runs at most once per view even if it throws.
void ndb_node_view::check_tree_total(const data_block& data) {
  tree_checked_ = true;
  // Most nodes are one block: no cast for them.
  if (!data.is_internal()) return;
  const auto* tree = static_cast<const extended_block*>(&data);
  // A zero child size would divide by zero, so such a tree goes unchecked.
  if (tree->get_child_max_size() == 0) return;
  const std::uint64_t total = tree->get_total_size();
  const std::uint64_t used = (total + tree->get_child_max_size() - 1) / tree->get_child_max_size();
  const std::size_t listed = tree->get_child_ids().size();
  if (listed <= used) return;
  tell_loss("data tree of node " + to_hex(id()),
            "its total size of " + std::to_string(total) + " bytes takes in " + std::to_string(used) + " of the " +
                std::to_string(listed) + " blocks it lists: the data of the other " + std::to_string(listed - used) +
                " was left out");
}

std::size_t ndb_node_view::page_count() {
  if (!counted_) {
    const auto scope = telling_damage();
    // A node without data has an empty external block: no pages.
    page_count_ = node_->size() == 0 ? 0 : node_->get_data_block()->leaf_block_count();
    if (!tree_checked_ && page_count_ > 0) check_tree_total(*node_->get_data_block());
    counted_ = true;
    // One empty slot per page; page() fills each slot on first use.
    pages_.resize(page_count_);
  }
  return page_count_;
}

std::span<const std::uint8_t> ndb_node_view::page(std::size_t i) {
  if (i >= page_count())
    throw std::out_of_range("page " + std::to_string(i) + " beyond the node's " + std::to_string(page_count_) +
                            " pages");
  auto& p = pages_[i];
  if (p) return p->data();
  const auto scope = telling_damage();
  // Here nothing goes into pages_: recent_ holds just the two latest blocks, the older shifted
  // out, so each block of a large node read in passing is dropped soon after use.
  if (in_passing_ && page_count_ > kPagesKeptWhole && node_->get_db()->reads_ahead()) {
    for (const auto& [index, block] : recent_)
      if (block && index == i) return block->data();
    recent_[0] = std::move(recent_[1]);
    recent_[1] = {i, node_->get_data_block()->leaf_block_in_passing(i)};
    return recent_[1].second->data();
  }
  p = node_->get_data_block()->leaf_block_at(i);
  return p->data();
}

std::size_t ndb_node_view::read(std::span<std::uint8_t> out, std::uint64_t offset, data_gaps* gaps) {
  if (out.empty()) return 0;
  const auto scope = telling_damage();
  // read can come before page_count, so it runs the tree check itself.
  if (!tree_checked_) check_tree_total(*node_->get_data_block());
  return node_->read(out.data(), out.size(), offset, gaps);
}

std::shared_ptr<node_view> ndb_node_view::subnode(std::uint32_t nid) {
  const auto scope = telling_damage();
  return std::make_shared<ndb_node_view>(node_->make_node_for_nid(nid), damage_);
}

std::shared_ptr<node_view> ndb_node_view::find_subnode(std::uint32_t nid) {
  const auto scope = telling_damage();
  auto sub = node_->find_node_for_nid(nid);
  if (!sub) return nullptr;
  return std::make_shared<ndb_node_view>(std::move(sub), damage_);
}

// Views made here have no damage log, so their losses go to the base node_view.
std::shared_ptr<node_view> make_node_view(const node& n) { return std::make_shared<ndb_node_view>(n.get_impl()); }
std::shared_ptr<node_view> make_node_view(std::shared_ptr<node_impl> n) {
  return std::make_shared<ndb_node_view>(std::move(n));
}
std::shared_ptr<node_view> lookup_node_view(const std::shared_ptr<db_context>& db, std::uint32_t nid,
                                            std::shared_ptr<block_damage_log> damage) {
  // An entry read from a damaged node B-tree page is told to the log too; without
  // a log, the scope the caller stands in stays.
  std::optional<block_damage_scope> scope;
  if (damage) scope.emplace(damage.get());
  return std::make_shared<ndb_node_view>(db->lookup_node(nid), std::move(damage));
}

// Lets a bag or table be built straight from a node through an ndb_node_view.
property_bag::property_bag(const node& n) : property_bag(make_node_view(n)) {}
table::table(const node& n) : table(make_node_view(n)) {}

}  // namespace pstdb
