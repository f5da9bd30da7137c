/*
 * Implements copy-on-write insert, modify and remove on a subnode B-tree of at most two levels,
 * and the check of how many stored entries a block keeps. Each change first calls cow(), which
 * returns this block when it is not shared, or else a fresh copy with id 0. The caller must keep
 * whatever block a change returns, since it may differ from the one called; a non-null second
 * block from insert is a new right sibling for the parent to add. Intermediate blocks load their
 * leaf children lazily through load_child, which checks level, emptiness and key range, and cache
 * them under the block's recursive mutex.
 */
#include "pstdb/ndb/subnode_block.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>

#include "pstdb/ndb/block_damage.h"
#include "pstdb/ndb/db_context.h"
#include "pstdb/ndb/exceptions.h"
#include "pstdb/ndb/hex.h"

namespace pstdb {

std::size_t subnode_entries_kept(const std::string& what, std::size_t count, std::size_t bytes,
                                 const std::vector<node_id>& keys) {
  const std::size_t room = keys.size();
  // Count and bytes agree: nothing is reported and every entry is kept.
  if (count == room) return count;
  const std::string stated = "its count of " + std::to_string(count) + (count == 1 ? " entry" : " entries");
  const std::string held = "its " + std::to_string(bytes) + " bytes hold " + std::to_string(room);
  // A count of 7 over bytes that hold 5 keeps the 5 that were read.
  if (count > room) {
    note_part_loss({what, stated + " runs past its bytes: " + held + ", which were read"});
    return room;
  }
  // greater_equal finds the first pair that does not strictly rise, so reaching end means every
  // held id rises: count 3 over ids {1, 4, 9, 12} keeps all 4.
  if (std::adjacent_find(keys.begin(), keys.end(), std::greater_equal<node_id>()) == keys.end()) {
    note_part_loss({what, stated + " disagrees with its size: " + held + " in order, which were all read"});
    return room;
  }
  // Ids {1, 4, 9, 2} stop rising at 9 then 2, so only the 3 the count names are kept.
  note_part_loss({what, stated + " disagrees with its size: " + held + "; those past the count, out of order, were "
                                                                       "left out"});
  return count;
}

namespace {
// The id a copy stands in for: the block as the tree named it.
block_id replaced_id(const block& b) { return b.is_modified() ? b.get_stored_id() : b.get_id(); }
}  // namespace

std::shared_ptr<subnode_leaf_block> subnode_leaf_block::cow() {
  auto self = shared_from_this();
  // shared_from_this adds one reference of its own, so three or more means at least two other
  // owners hold this block; it is then copied rather than changed in place.
  if (self.use_count() >= 3) {
    BBTLEAFENTRY_INFO info;
    // The copy's info carries the id this block stood for in the tree, taken from replaced_id,
    // while the copy's own id is cleared to 0 below.
    info.ref.id = replaced_id(*this);
    auto copy = std::make_shared<subnode_leaf_block>(block_lock_db(), info, m_max_entries, m_entries);
    copy->m_id = 0;
    // touch() is called on whichever block comes back, the copy or this one.
    copy->touch();
    return copy;
  }
  touch();
  return self;
}

std::pair<std::shared_ptr<subnode_block>, std::shared_ptr<subnode_block>> subnode_leaf_block::insert(
    node_id key, const SLENTRY_INFO& value) {
  auto target = cow();
  auto& entries = target->m_entries;
  // find_position gives the index of the last key not above key, or -1: keys {3, 7, 9} with key 8
  // give 1 and insert at 2; key 7 gives 1 and overwrites; key 1 gives -1 and inserts at 0.
  std::int64_t i = target->find_position(key);
  if (i >= 0 && entries[static_cast<std::size_t>(i)].first == key) {
    entries[static_cast<std::size_t>(i)].second = value;
    return {target, nullptr};
  }
  entries.insert(entries.begin() + (i + 1), std::make_pair(key, value));
  // Only an overfull leaf splits; the split point comes from btree_split_index, given the new size
  // and where the key went.
  if (entries.size() <= m_max_entries) return {target, nullptr};
  const auto at = entries.begin() + static_cast<std::ptrdiff_t>(btree_split_index(entries.size(), static_cast<std::size_t>(i + 1)));
  std::vector<std::pair<node_id, SLENTRY_INFO>> moved(at, entries.end());
  entries.erase(at, entries.end());
  // The sibling takes the entries from the split point on and starts with empty block info; the
  // parent adds its entry.
  auto sibling = std::make_shared<subnode_leaf_block>(block_lock_db(), BBTLEAFENTRY_INFO{}, m_max_entries,
                                                      std::move(moved));
  sibling->touch();
  return {target, sibling};
}

std::shared_ptr<subnode_block> subnode_leaf_block::modify(node_id key, const SLENTRY_INFO& value) {
  std::int64_t i = find_position(key);
  // The key is looked up on this block before cow(), so a missing key throws without making a
  // copy.
  if (i < 0 || m_entries[static_cast<std::size_t>(i)].first != key) throw key_not_found<unsigned int>(key);
  auto target = cow();
  target->m_entries[static_cast<std::size_t>(i)].second = value;
  return target;
}

std::shared_ptr<subnode_block> subnode_leaf_block::remove(node_id key) {
  std::int64_t i = find_position(key);
  if (i < 0 || m_entries[static_cast<std::size_t>(i)].first != key) throw key_not_found<unsigned int>(key);
  auto target = cow();
  target->m_entries.erase(target->m_entries.begin() + i);
  // An emptied leaf returns null, which the intermediate block's remove takes as the signal to
  // drop its entry for it.
  if (target->m_entries.empty()) return nullptr;
  return target;
}

subnode_nonleaf_block::subnode_nonleaf_block(const std::shared_ptr<db_context>& db, const BBTLEAFENTRY_INFO& info,
                                             std::uint64_t max_entries,
                                             std::vector<std::pair<node_id, block_id>> entries)
    : subnode_block(db, info, 1, max_entries), m_entries(std::move(entries)), m_child_blocks(m_entries.size()) {}

std::shared_ptr<subnode_nonleaf_block> subnode_nonleaf_block::cow() {
  auto self = shared_from_this();
  if (self.use_count() >= 3) {
    BBTLEAFENTRY_INFO info;
    info.ref.id = replaced_id(*this);
    auto copy = std::make_shared<subnode_nonleaf_block>(block_lock_db(), info, m_max_entries, m_entries);
    {
      // The child pointers are copied under the lock because load_child, callable on a const
      // block, may be filling them; the copy shares every loaded child.
      std::lock_guard<boost::recursive_mutex> lock(m_mutex);
      copy->m_child_blocks = m_child_blocks;
    }
    copy->m_id = 0;
    copy->touch();
    return copy;
  }
  touch();
  return self;
}

std::shared_ptr<subnode_block> subnode_nonleaf_block::loaded_child(std::size_t i) const {
  std::lock_guard<boost::recursive_mutex> lock(m_mutex);
  // An index past the end gives null rather than throwing.
  return i < m_child_blocks.size() ? m_child_blocks[i] : nullptr;
}

void subnode_nonleaf_block::set_child(std::size_t i, std::shared_ptr<subnode_block> child) {
  std::lock_guard<boost::recursive_mutex> lock(m_mutex);
  m_child_blocks.at(i) = std::move(child);
}

std::pair<std::shared_ptr<subnode_block>, std::shared_ptr<subnode_block>> subnode_nonleaf_block::insert(
    node_id key, const SLENTRY_INFO& value) {
  // Checked before cow(), so a block without entries is reported without being copied.
  if (m_entries.empty()) throw database_corrupt("subnode block: insert into an intermediate block without entries");
  auto target = cow();
  std::int64_t pos = target->find_position(key);
  // A key below the first entry goes to child 0; the entry's key is then lowered to match, as with
  // entries {10, 20} and key 5, after which entry 0 reads 5.
  std::size_t i = pos < 0 ? 0 : static_cast<std::size_t>(pos);
  target->load_child(i);
  // The child may come back as a copy and with a new sibling, so both the cached child and the
  // entry's key and id are refreshed from it.
  auto [child, sibling] = target->m_child_blocks[i]->insert(key, value);
  target->m_child_blocks[i] = child;
  target->m_entries[i] = {child->key_at(0), child->get_id()};
  if (sibling) {
    // The sibling's entry and child go right after the child that split, keeping entries and
    // children aligned.
    target->m_entries.insert(target->m_entries.begin() + (i + 1), {sibling->key_at(0), sibling->get_id()});
    target->m_child_blocks.insert(target->m_child_blocks.begin() + (i + 1), sibling);
  }
  if (target->m_entries.size() <= m_max_entries) return {target, nullptr};
  // The split point is told where the latest entry went: the sibling's slot when the child split,
  // else the child's own slot.
  const auto at = static_cast<std::ptrdiff_t>(btree_split_index(target->m_entries.size(), sibling ? i + 1 : i));
  auto& entries = target->m_entries;
  auto& children = target->m_child_blocks;
  auto split = std::make_shared<subnode_nonleaf_block>(block_lock_db(), BBTLEAFENTRY_INFO{}, m_max_entries,
                                                       std::vector<std::pair<node_id, block_id>>(entries.begin() + at, entries.end()));
  // The split block's constructor sized its child slots to the moved entries, so the loaded
  // children fit into them one for one.
  std::copy(children.begin() + at, children.end(), split->m_child_blocks.begin());
  entries.erase(entries.begin() + at, entries.end());
  children.erase(children.begin() + at, children.end());
  split->touch();
  return {target, split};
}

std::shared_ptr<subnode_block> subnode_nonleaf_block::modify(node_id key, const SLENTRY_INFO& value) {
  std::int64_t pos = find_position(key);
  // The key must be found in the tree before anything is copied; a missing key throws
  // key_not_found.
  if (pos < 0 || !find(key)) throw key_not_found<unsigned int>(key);
  auto target = cow();
  std::size_t i = static_cast<std::size_t>(pos);
  target->load_child(i);
  auto child = target->m_child_blocks[i]->modify(key, value);
  target->m_child_blocks[i] = child;
  target->m_entries[i] = {child->key_at(0), child->get_id()};
  return target;
}

std::shared_ptr<subnode_block> subnode_nonleaf_block::remove(node_id key) {
  std::int64_t pos = find_position(key);
  if (pos < 0 || !find(key)) throw key_not_found<unsigned int>(key);
  auto target = cow();
  std::size_t i = static_cast<std::size_t>(pos);
  target->load_child(i);
  auto child = target->m_child_blocks[i]->remove(key);
  // A non-null child replaces the old one, and the entry takes the child's first key and id.
  if (child) {
    target->m_child_blocks[i] = child;
    target->m_entries[i] = {child->key_at(0), child->get_id()};
    return target;
  }
  // A null child means its leaf emptied: its entry and child slot go together, and an intermediate
  // block left without entries returns null as well.
  target->m_entries.erase(target->m_entries.begin() + i);
  target->m_child_blocks.erase(target->m_child_blocks.begin() + i);
  if (target->m_entries.empty()) return nullptr;
  return target;
}

// The tree has two levels at most: an intermediate block lists leaf blocks, whose
// node ids lie in the parent entry's range.
std::shared_ptr<subnode_block> subnode_nonleaf_block::load_child(std::size_t i) const {
  std::lock_guard<boost::recursive_mutex> lock(m_mutex);
  if (i >= m_child_blocks.size()) throw std::out_of_range("child index beyond the block's entries");
  // A loaded child is returned as cached, without being read or checked again.
  if (m_child_blocks[i]) return m_child_blocks[i];
  auto db = block_lock_db();
  auto child = db->read_subnode_block_by_id(db, m_entries[i].second);
  const std::string where = "subnode block " + to_hex(m_entries[i].second);
  if (child->get_level() != 0) throw database_corrupt(where + ": intermediate block below an intermediate block");
  std::size_t n = child->entry_count();
  if (n == 0) throw database_corrupt(where + ": empty leaf block below an intermediate block");
  // Child keys must lie within the parent entry's range: with entries {0x20, 0x40}, child 0 must
  // start at 0x20 or above and end below 0x40; the last child has no upper bound.
  if (child->key_at(0) < m_entries[i].first)
    throw database_corrupt(where + ": first node id " + to_hex(child->key_at(0)) + " below its parent entry's " +
                           to_hex(m_entries[i].first));
  if (i + 1 < m_entries.size() && !(child->key_at(n - 1) < m_entries[i + 1].first))
    throw database_corrupt(where + ": last node id " + to_hex(child->key_at(n - 1)) +
                           " not below the next entry's " + to_hex(m_entries[i + 1].first));
  // Cached in the mutable vector under the lock, so later calls, const ones included, reuse this
  // child.
  m_child_blocks[i] = child;
  return child;
}

}  // namespace pstdb
