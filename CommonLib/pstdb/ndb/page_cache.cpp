/*
 * Keeps leaf pages alive by holding their shared pointers in a ring bounded by total bytes,
 * evicting by a clock sweep over each page's used mark. Every public method takes the one mutex,
 * and evict_to runs with it held.
 */
#include "pstdb/ndb/page_cache.h"

#include "pstdb/ndb/page.h"

namespace pstdb {

void page_cache::insert(std::shared_ptr<const page> p, std::size_t bytes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // A page larger than the whole capacity is not kept, and nothing is evicted for it.
  if (bytes > m_capacity) return;
  // Evicts down to capacity minus the new page, so the total stays within capacity: capacity 100,
  // held 90, new 30 evicts until 70 or less.
  evict_to(m_capacity - bytes);
  m_ring.push_back(item{std::move(p), bytes});
  m_bytes += bytes;
}

void page_cache::set_capacity(std::size_t capacity_bytes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_capacity = capacity_bytes;
  evict_to(m_capacity);
}

std::size_t page_cache::size_bytes() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_bytes;
}

std::size_t page_cache::page_count() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_ring.size();
}

// Each pass clears the marks it meets, so two rounds at most free the room.
void page_cache::evict_to(std::size_t limit) {
  while (m_bytes > limit && !m_ring.empty()) {
    item front = std::move(m_ring.front());
    m_ring.pop_front();
    if (front.p->take_used_mark()) {
      m_ring.push_back(std::move(front));
    } else {
      m_bytes -= front.bytes;
    }
  }
}

}  // namespace pstdb
