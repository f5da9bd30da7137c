#pragma once
// Recently used B-tree leaf pages of one database, bounded by their size.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace pstdb {

class page;

// Enough for the leaves a conversion works on at a time; a 2 GB file has tens of
// thousands of them.
constexpr std::size_t default_page_cache_bytes = std::size_t(2) << 20;
// A file open for writing: each commit puts the pages it wrote here, and counts
// the blocks that a folder's rewritten tables name, whose leaves lie all over the
// block tree and are wanted again at the next commit.
constexpr std::size_t writer_page_cache_bytes = std::size_t(8) << 20;

// A leaf page read from the file is named weakly by its parent and kept alive
// here; once dropped, the next lookup reads it again. Eviction is a clock: a page
// used since it last came round stays for another round. Thread-safe.
class page_cache {
 public:
  explicit page_cache(std::size_t capacity_bytes) : m_capacity(capacity_bytes) {}

  void insert(std::shared_ptr<const page> p, std::size_t bytes);
  void set_capacity(std::size_t capacity_bytes);

  std::size_t size_bytes() const;
  std::size_t page_count() const;

 private:
  struct item {
    std::shared_ptr<const page> p;
    std::size_t bytes;
  };
  void evict_to(std::size_t limit);

  mutable std::mutex m_mutex;
  std::deque<item> m_ring;  // oldest first
  std::size_t m_bytes = 0;
  std::size_t m_capacity;
};

}  // namespace pstdb
