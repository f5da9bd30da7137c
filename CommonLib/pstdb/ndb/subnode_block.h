#pragma once
// Subnode blocks: the small B-tree (at most two levels) of a node's subnodes.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pstdb/ndb/block.h"
#include "pstdb/ndb/btree.h"

namespace pstdb {

class subnode_block : public block, public virtual btree_node<node_id, SLENTRY_INFO> {
 public:
  subnode_block(const std::shared_ptr<db_context>& db, const BBTLEAFENTRY_INFO& info, std::uint16_t level,
                std::uint64_t max_entries)
      : block(db, info), m_level(level), m_max_entries(max_entries) {}

  bool is_internal() const override { return true; }
  std::uint16_t get_level() const { return m_level; }
  std::uint64_t get_max_entries() const { return m_max_entries; }

  // Copy-on-write changes (write side), with the contracts of bt_page.
  virtual std::pair<std::shared_ptr<subnode_block>, std::shared_ptr<subnode_block>> insert(
      node_id key, const SLENTRY_INFO& value) = 0;
  virtual std::shared_ptr<subnode_block> modify(node_id key, const SLENTRY_INFO& value) = 0;
  virtual std::shared_ptr<subnode_block> remove(node_id key) = 0;

 protected:
  std::uint16_t m_level;
  std::uint64_t m_max_entries;
};

class subnode_leaf_block : public subnode_block,
                           public btree_node_leaf<node_id, SLENTRY_INFO>,
                           public std::enable_shared_from_this<subnode_leaf_block> {
 public:
  subnode_leaf_block(const std::shared_ptr<db_context>& db, const BBTLEAFENTRY_INFO& info, std::uint64_t max_entries,
                     std::vector<std::pair<node_id, SLENTRY_INFO>> entries)
      : subnode_block(db, info, 0, max_entries), m_entries(std::move(entries)) {}

  std::pair<std::shared_ptr<subnode_block>, std::shared_ptr<subnode_block>> insert(
      node_id key, const SLENTRY_INFO& value) override;
  std::shared_ptr<subnode_block> modify(node_id key, const SLENTRY_INFO& value) override;
  std::shared_ptr<subnode_block> remove(node_id key) override;

  const SLENTRY_INFO& value_at(std::size_t i) const override { return m_entries.at(i).second; }
  const node_id& key_at(std::size_t i) const override { return m_entries.at(i).first; }
  std::size_t entry_count() const override { return m_entries.size(); }

  const std::vector<std::pair<node_id, SLENTRY_INFO>>& entries() const { return m_entries; }

 private:
  std::shared_ptr<subnode_leaf_block> cow();

  std::vector<std::pair<node_id, SLENTRY_INFO>> m_entries;
};

class subnode_nonleaf_block : public subnode_block,
                              public btree_node_nonleaf<node_id, SLENTRY_INFO>,
                              public std::enable_shared_from_this<subnode_nonleaf_block> {
 public:
  subnode_nonleaf_block(const std::shared_ptr<db_context>& db, const BBTLEAFENTRY_INFO& info,
                        std::uint64_t max_entries, std::vector<std::pair<node_id, block_id>> entries);

  std::pair<std::shared_ptr<subnode_block>, std::shared_ptr<subnode_block>> insert(
      node_id key, const SLENTRY_INFO& value) override;
  std::shared_ptr<subnode_block> modify(node_id key, const SLENTRY_INFO& value) override;
  std::shared_ptr<subnode_block> remove(node_id key) override;

  const node_id& key_at(std::size_t i) const override { return m_entries.at(i).first; }
  // Loads child i on first use; the child must be a leaf block.
  btree_node<node_id, SLENTRY_INFO>* child_at(std::size_t i) override { return load_child(i).get(); }
  const btree_node<node_id, SLENTRY_INFO>* child_at(std::size_t i) const override { return load_child(i).get(); }
  std::size_t entry_count() const override { return m_entries.size(); }

  const std::vector<std::pair<node_id, block_id>>& entries() const { return m_entries; }
  std::shared_ptr<subnode_block> child_block(std::size_t i) const { return load_child(i); }
  // Child i when loaded, else empty; never reads.
  std::shared_ptr<subnode_block> loaded_child(std::size_t i) const;
  // Write side: the child a new block starts with, and a child's id once placed.
  void set_child(std::size_t i, std::shared_ptr<subnode_block> child);
  void set_child_id(std::size_t i, block_id id) { m_entries.at(i).second = id; }

 private:
  std::shared_ptr<subnode_block> load_child(std::size_t i) const;
  std::shared_ptr<subnode_nonleaf_block> cow();

  std::vector<std::pair<node_id, block_id>> m_entries;
  mutable std::vector<std::shared_ptr<subnode_block>> m_child_blocks;
};

// How many of the entries a subnode block's bytes hold (`keys`, their node ids
// in stored order) are its own. A block is written to the size of its entries,
// so a count that disagrees with its size is the damaged field: past the bytes,
// the entries they hold are kept; short of them, the entries past the count are
// kept too when their ids go on in order. Either is told to the reader's log
// (note_part_loss), and what the count names alone is kept otherwise.
std::size_t subnode_entries_kept(const std::string& what, std::size_t count, std::size_t bytes,
                                 const std::vector<node_id>& keys);

// A walk over all subnodes under top starts at begin and stops at end.
inline void subnode_block_iterator_init(const subnode_block& top, btree_position<node_id, SLENTRY_INFO>& begin,
                                        btree_position<node_id, SLENTRY_INFO>& end) {
  btree_iterator_init<node_id, SLENTRY_INFO>(top, begin, end);
}

}  // namespace pstdb
