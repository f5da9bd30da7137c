/*
 * Keeps recently read block bytes in a list ordered by use, with an id index into it; find and
 * insert put an entry at the front and eviction drops from the back. Each public member takes the
 * mutex, and m_bytes is the sum of the stored vector sizes.
 */
#include "pstdb/ndb/block_cache.h"

namespace pstdb {

namespace {

bool same_block(const BBTLEAFENTRY_INFO& a, const BBTLEAFENTRY_INFO& b) {
  return a.ref == b.ref && a.size == b.size && a.inflated_size == b.inflated_size;
}

}  // namespace

block_cache::found block_cache::find(const BBTLEAFENTRY_INFO& entry) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_index.find(entry.ref.id);
  // A same-id entry whose reference or sizes differ counts as absent.
  if (it == m_index.end() || !same_block(it->second->entry, entry)) return {};
  // splice moves the hit to the front without invalidating the iterator kept in m_index.
  m_items.splice(m_items.begin(), m_items, it->second);
  return {it->second->bytes, it->second->damage};
}

bool block_cache::contains(const BBTLEAFENTRY_INFO& entry) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_index.find(entry.ref.id);
  return it != m_index.end() && same_block(it->second->entry, entry);
}

void block_cache::insert(const BBTLEAFENTRY_INFO& entry, bytes_ptr bytes, std::optional<block_damage> damage) {
  const std::size_t size = bytes->size();
  // Checking before subtracting keeps m_capacity - size from wrapping.
  if (size > m_capacity) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_index.find(entry.ref.id);
  if (it != m_index.end()) {
    m_bytes -= it->second->bytes->size();
    m_items.erase(it->second);
    m_index.erase(it);
  }
  evict_to(m_capacity - size);
  // With 128 KiB capacity, m_max_items is max(16, 128) = 128.
  while (m_items.size() >= m_max_items) {
    m_bytes -= m_items.back().bytes->size();
    m_index.erase(m_items.back().entry.ref.id);
    m_items.pop_back();
  }
  m_items.push_front(item{entry, std::move(bytes), damage});
  m_index.emplace(entry.ref.id, m_items.begin());
  m_bytes += size;
}

std::size_t block_cache::size_bytes() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_bytes;
}

void block_cache::evict_to(std::size_t limit) {
  while (m_bytes > limit) {
    m_bytes -= m_items.back().bytes->size();
    m_index.erase(m_items.back().entry.ref.id);
    m_items.pop_back();
  }
}

}  // namespace pstdb
