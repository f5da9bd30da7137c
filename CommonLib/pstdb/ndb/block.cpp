#include "pstdb/ndb/block.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>

#include "pstdb/ndb/db_context.h"
#include "pstdb/ndb/exceptions.h"
#include "pstdb/ndb/hex.h"

namespace pstdb {

block::block(const std::shared_ptr<db_context>& db, const BBTLEAFENTRY_INFO& info)
    : m_size(info.size), m_id(info.ref.id), m_stored(info.ref), m_db(db) {}

block::~block() = default;

void block::touch() {
  std::lock_guard<boost::recursive_mutex> lock(m_mutex);
  if (m_modified) return;
  block_id fresh = block_lock_db()->alloc_bid(is_internal());
  m_modified = true;
  m_stored.offset = 0;
  m_size = 0;
  if (m_id != 0) m_stored.id = m_id;
  m_id = fresh;
}

std::shared_ptr<db_context> block::block_lock_db() const { return std::shared_ptr<db_context>(m_db); }

// ---- external blocks ----

external_block::external_block(const std::shared_ptr<db_context>& db, const BBTLEAFENTRY_INFO& info,
                               std::uint64_t max_size, std::vector<std::uint8_t> data)
    : external_block(db, info, max_size, std::make_shared<const std::vector<std::uint8_t>>(std::move(data))) {}

external_block::external_block(const std::shared_ptr<db_context>& db, const BBTLEAFENTRY_INFO& info,
                               std::uint64_t max_size, std::shared_ptr<const std::vector<std::uint8_t>> data)
    : data_block(db, info, data->size()), m_max_size(max_size), m_buffer(std::move(data)) {}

std::size_t external_block::read(void* dest, std::size_t length, std::uint64_t offset) const {
  if (offset >= m_total_size || length == 0) return 0;
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, m_total_size - offset));
  std::memcpy(dest, m_buffer->data() + offset, n);
  return n;
}

std::size_t external_block::write(const void*, std::size_t, std::uint64_t, std::shared_ptr<data_block>&) {
  throw not_implemented("external_block::write");
}

std::uint64_t external_block::resize(std::uint64_t, std::shared_ptr<data_block>&, bool) {
  throw not_implemented("external_block::resize");
}

std::shared_ptr<external_block> external_block::leaf_block_at(std::size_t i) const {
  if (i != 0) throw std::out_of_range("index > 0");
  return std::const_pointer_cast<external_block>(shared_from_this());
}

// ---- extended blocks ----

extended_block::extended_block(const std::shared_ptr<db_context>& db, const BBTLEAFENTRY_INFO& info,
                               std::uint16_t level, std::uint64_t total_size, std::uint64_t child_max_size,
                               std::uint64_t leaf_blocks_per_child, std::uint64_t max_child_count,
                               std::vector<block_id> child_ids)
    : data_block(db, info, total_size),
      m_child_max_size(child_max_size),
      m_leaf_blocks_per_child(leaf_blocks_per_child),
      m_max_child_count(max_child_count),
      m_level(level),
      m_child_ids(std::move(child_ids)),
      m_child_blocks(m_child_ids.size()) {}

std::size_t extended_block::read(void* dest, std::size_t length, std::uint64_t offset) const {
  if (offset >= m_total_size || length == 0 || m_child_max_size == 0) return 0;
  auto* out = static_cast<std::uint8_t*>(dest);
  std::uint64_t to_read = std::min<std::uint64_t>(length, m_total_size - offset);
  std::uint64_t done = 0;
  while (done < to_read) {
    std::uint64_t index = offset / m_child_max_size;
    if (index >= m_child_ids.size()) break;
    std::uint64_t in_child = offset % m_child_max_size;
    // Never more than this child's share, even if a damaged child holds more.
    std::uint64_t want = std::min(to_read - done, m_child_max_size - in_child);
    std::size_t n = child_block_at(static_cast<std::size_t>(index))
                        ->read(out + done, static_cast<std::size_t>(want), in_child);
    if (n == 0) break;
    done += n;
    offset += n;
  }
  return static_cast<std::size_t>(done);
}

std::size_t extended_block::write(const void*, std::size_t, std::uint64_t, std::shared_ptr<data_block>&) {
  throw not_implemented("extended_block::write");
}

std::uint64_t extended_block::resize(std::uint64_t, std::shared_ptr<data_block>&, bool) {
  throw not_implemented("extended_block::resize");
}

std::size_t extended_block::leaf_block_count() const {
  if (m_leaf_blocks_per_child == 0) return 0;
  std::uint64_t payload = m_child_max_size / m_leaf_blocks_per_child;
  if (payload == 0) return 0;
  return static_cast<std::size_t>((m_total_size + payload - 1) / payload);
}

std::shared_ptr<external_block> extended_block::leaf_block_at(std::size_t i) const {
  if (m_leaf_blocks_per_child == 0) throw std::out_of_range("index >= m_child_blocks.size()");
  return child_block_at(static_cast<std::size_t>(i / m_leaf_blocks_per_child))
      ->leaf_block_at(static_cast<std::size_t>(i % m_leaf_blocks_per_child));
}

std::shared_ptr<data_block> extended_block::child_block_at(std::size_t i) const {
  std::lock_guard<boost::recursive_mutex> lock(m_mutex);
  if (i >= m_child_blocks.size()) throw std::out_of_range("index >= m_child_blocks.size()");
  if (m_child_blocks[i]) return m_child_blocks[i];
  auto db = block_lock_db();
  block_id id = m_child_ids[i];
  std::shared_ptr<data_block> child;
  if (id == 0) {
    // Only blocks made in memory have children without ids yet.
    if (!m_modified)
      throw database_corrupt("extended block " + to_hex(m_id) + ": child " + std::to_string(i) + " has no block id");
    if (m_level == 1)
      child = db->create_external_block(db, m_child_max_size);
    else
      child = db->create_extended_block(db, m_child_max_size);
  } else {
    child = db->read_data_block_by_id(db, id);
    // A level-1 block lists external blocks, a level-2 block level-1 blocks: so
    // reads never descend without end through a file whose ids loop.
    if (m_level == 1) {
      if (child->is_internal())
        throw database_corrupt("extended block " + to_hex(m_id) + ": child " + to_hex(id) +
                               " is not an external block");
    } else {
      auto ext = std::dynamic_pointer_cast<extended_block>(child);
      if (!ext || ext->get_level() != 1)
        throw database_corrupt("extended block " + to_hex(m_id) + ": child " + to_hex(id) +
                               " is not a level-1 extended block");
      // Each external block serves one place in the tree, so a small damaged file
      // cannot pose as gigabytes of data.
      for (block_id grandchild : ext->get_child_ids()) {
        if (!m_seen_leaves.insert(grandchild & ~1ull).second)
          throw database_corrupt("extended block " + to_hex(m_id) + ": block " + to_hex(grandchild) +
                                 " is listed twice");
      }
    }
    if (child->get_total_size() > m_child_max_size)
      throw database_corrupt("extended block " + to_hex(m_id) + ": child " + to_hex(id) + " holds " +
                             std::to_string(child->get_total_size()) + " bytes, more than " +
                             std::to_string(m_child_max_size));
  }
  m_child_blocks[i] = child;
  return child;
}

}  // namespace pstdb
