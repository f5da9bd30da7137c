#pragma once
// Recently read block bytes of one database, least recently used first out.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "pstdb/ndb/block_damage.h"
#include "pstdb/ndb/util.h"

namespace pstdb {

// Enough for the blocks of the folders and messages a reader works on at a time.
constexpr std::size_t default_block_cache_bytes = std::size_t(128) << 10;
// Small plain blocks (heaps, tables, subnode blocks) a node lookup reads again.
constexpr std::size_t plain_block_cache_bytes = std::size_t(512) << 10;

// Every node lookup makes a new node object that reads its blocks again; on the
// compressed 4096-byte-page files that means inflating the same blocks again. The
// cache keeps the checked, decoded (and inflated) bytes of recent blocks, bounded
// by their total size so that a full walk does not keep every block. A block whose
// stored CRC did not match keeps that mark, so each later reader is told too.
// Thread-safe; its lock is never held while reading the file.
class block_cache {
 public:
  using bytes_ptr = std::shared_ptr<const std::vector<std::uint8_t>>;
  struct found {
    bytes_ptr bytes;  // empty when not stored
    std::optional<block_damage> damage;
  };

  // At most one entry per this many bytes of capacity (at least 16): small blocks
  // must not fill it with bookkeeping.
  static constexpr std::size_t bytes_per_entry = 1024;

  explicit block_cache(std::size_t capacity_bytes)
      : m_capacity(capacity_bytes), m_max_items(std::max<std::size_t>(16, capacity_bytes / bytes_per_entry)) {}

  // The bytes stored for this entry (same id, offset and sizes), or empty.
  found find(const BBTLEAFENTRY_INFO& entry);
  // Whether the bytes are stored (without counting it as a use).
  bool contains(const BBTLEAFENTRY_INFO& entry) const;
  // Keeps the bytes, dropping the least recently used ones beyond the capacity.
  void insert(const BBTLEAFENTRY_INFO& entry, bytes_ptr bytes, std::optional<block_damage> damage = std::nullopt);

  std::size_t size_bytes() const;
  std::size_t capacity_bytes() const { return m_capacity; }

 private:
  struct item {
    BBTLEAFENTRY_INFO entry;
    bytes_ptr bytes;
    std::optional<block_damage> damage;
  };
  void evict_to(std::size_t limit);

  mutable std::mutex m_mutex;
  std::list<item> m_items;  // most recently used first
  std::unordered_map<block_id, std::list<item>::iterator> m_index;
  std::size_t m_bytes = 0;
  const std::size_t m_capacity;
  const std::size_t m_max_items;
};

}  // namespace pstdb
