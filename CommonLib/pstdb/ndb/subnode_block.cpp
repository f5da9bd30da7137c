#include "pstdb/ndb/subnode_block.h"

#include <mutex>
#include <string>

#include "pstdb/ndb/db_context.h"
#include "pstdb/ndb/exceptions.h"
#include "pstdb/ndb/hex.h"

namespace pstdb {

std::pair<std::shared_ptr<subnode_block>, std::shared_ptr<subnode_block>> subnode_leaf_block::insert(
    node_id, const SLENTRY_INFO&) {
  throw not_implemented("subnode_leaf_block::insert");
}
std::shared_ptr<subnode_block> subnode_leaf_block::modify(node_id, const SLENTRY_INFO&) {
  throw not_implemented("subnode_leaf_block::modify");
}
std::shared_ptr<subnode_block> subnode_leaf_block::remove(node_id) {
  throw not_implemented("subnode_leaf_block::remove");
}

subnode_nonleaf_block::subnode_nonleaf_block(const std::shared_ptr<db_context>& db, const BBTLEAFENTRY_INFO& info,
                                             std::uint64_t max_entries,
                                             std::vector<std::pair<node_id, block_id>> entries)
    : subnode_block(db, info, 1, max_entries), m_entries(std::move(entries)), m_child_blocks(m_entries.size()) {}

std::pair<std::shared_ptr<subnode_block>, std::shared_ptr<subnode_block>> subnode_nonleaf_block::insert(
    node_id, const SLENTRY_INFO&) {
  throw not_implemented("subnode_nonleaf_block::insert");
}
std::shared_ptr<subnode_block> subnode_nonleaf_block::modify(node_id, const SLENTRY_INFO&) {
  throw not_implemented("subnode_nonleaf_block::modify");
}
std::shared_ptr<subnode_block> subnode_nonleaf_block::remove(node_id) {
  throw not_implemented("subnode_nonleaf_block::remove");
}

// The tree has two levels at most: an intermediate block lists leaf blocks, whose
// node ids lie in the parent entry's range.
std::shared_ptr<subnode_block> subnode_nonleaf_block::load_child(std::size_t i) const {
  std::lock_guard<boost::recursive_mutex> lock(m_mutex);
  if (i >= m_child_blocks.size()) throw std::out_of_range("child index beyond the block's entries");
  if (m_child_blocks[i]) return m_child_blocks[i];
  auto db = block_lock_db();
  auto child = db->read_subnode_block_by_id(db, m_entries[i].second);
  const std::string where = "subnode block " + to_hex(m_entries[i].second);
  if (child->get_level() != 0) throw database_corrupt(where + ": intermediate block below an intermediate block");
  std::size_t n = child->entry_count();
  if (n == 0) throw database_corrupt(where + ": empty leaf block below an intermediate block");
  if (child->key_at(0) < m_entries[i].first)
    throw database_corrupt(where + ": first node id " + to_hex(child->key_at(0)) + " below its parent entry's " +
                           to_hex(m_entries[i].first));
  if (i + 1 < m_entries.size() && !(child->key_at(n - 1) < m_entries[i + 1].first))
    throw database_corrupt(where + ": last node id " + to_hex(child->key_at(n - 1)) +
                           " not below the next entry's " + to_hex(m_entries[i + 1].first));
  m_child_blocks[i] = child;
  return child;
}

}  // namespace pstdb
