#pragma once
// Data blocks: external blocks (plain bytes) and extended blocks (trees of them).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include <boost/thread/recursive_mutex.hpp>

#include "pstdb/ndb/util.h"

namespace pstdb {

class db_context;
class external_block;

// Base of data and subnode blocks. Holds its database weakly.
class block {
 public:
  block(const std::shared_ptr<db_context>& db, const BBTLEAFENTRY_INFO& info);
  virtual ~block();
  virtual bool is_internal() const = 0;

  // First change: modified, stored offset and disk size 0, a new id (the old one becomes the stored id).
  void touch();
  // Throws std::bad_weak_ptr when the database is gone.
  std::shared_ptr<db_context> block_lock_db() const;

  block_id get_id() const { return m_id; }
  block_id get_stored_id() const { return m_stored.id; }
  std::uint64_t get_address() const { return m_stored.offset; }
  std::uint16_t get_disk_size() const { return m_size; }
  const block_reference& get_block_reference() const { return m_stored; }
  bool is_modified() const { return m_modified; }

  // Write side.
  void set_id(block_id id) { m_id = id; }
  void set_stored_reference(const block_reference& ref) { m_stored = ref; }
  void set_disk_size(std::uint16_t size) { m_size = size; }
  void set_modified(bool modified) { m_modified = modified; }

 protected:
  bool m_modified = false;
  std::uint16_t m_size = 0;
  block_id m_id = 0;
  block_reference m_stored;
  std::weak_ptr<db_context> m_db;
  mutable boost::recursive_mutex m_mutex;
};

// The byte ranges of a value that its data tree could not give: a leaf
// shorter than its place in the tree, or one that cannot be read. Ranges
// added again, or overlapping, count once.
class data_gaps {
 public:
  void add(std::uint64_t begin, std::uint64_t end);
  // Bytes in all ranges.
  std::uint64_t missing() const;
  bool empty() const { return m_ranges.empty(); }

 private:
  std::map<std::uint64_t, std::uint64_t> m_ranges;  // begin -> end, disjoint
};

class data_block : public block {
 public:
  data_block(const std::shared_ptr<db_context>& db, const BBTLEAFENTRY_INFO& info, std::uint64_t total_size)
      : block(db, info), m_total_size(total_size) {}

  // Copies up to length bytes from offset; returns the count (0 at or past the end).
  // Stops early at a byte that a damaged tree cannot give (see read_across_gaps).
  virtual std::size_t read(void* dest, std::size_t length, std::uint64_t offset) const = 0;
  // The first offset from `offset` on whose byte can be read; the total size when none.
  virtual std::uint64_t next_readable(std::uint64_t offset) const = 0;
  // Throws what reading the block that holds byte `offset` throws; nothing for
  // a block that is only short.
  virtual void check_readable(std::uint64_t offset) const = 0;
  // As read, but on past a gap (a leaf short of its place, or unreadable): the
  // missing bytes read as zeros when readable data follows, so each leaf keeps
  // its offset, and the data ends after its last readable byte. Each gap goes
  // into `gaps`; without `gaps`, a gap throws database_corrupt.
  std::size_t read_across_gaps(void* dest, std::size_t length, std::uint64_t offset, data_gaps* gaps) const;
  // Write side: copy-on-write; result receives the block that now holds the data.
  virtual std::size_t write(const void* src, std::size_t length, std::uint64_t offset,
                            std::shared_ptr<data_block>& result) = 0;
  virtual std::uint64_t resize(std::uint64_t size, std::shared_ptr<data_block>& result, bool allow_collapse) = 0;
  // Number of external blocks below (1 for an external block).
  virtual std::size_t leaf_block_count() const = 0;
  // External block i; throws std::out_of_range for a bad index.
  virtual std::shared_ptr<external_block> leaf_block_at(std::size_t i) const = 0;
  // External block i as leaf_block_at gives it, but a block read from the file
  // for it is not kept by this one: a pass over many leaves holds one at a time.
  virtual std::shared_ptr<external_block> leaf_block_in_passing(std::size_t i) const { return leaf_block_at(i); }
  virtual std::uint64_t max_size() const = 0;

  std::uint64_t get_total_size() const { return m_total_size; }
  // Reads up to buffer.size() bytes at offset.
  std::size_t read(std::vector<std::uint8_t>& buffer, std::uint64_t offset) const {
    return buffer.empty() ? 0 : read(buffer.data(), buffer.size(), offset);
  }

  // Fixed-size little-endian value at offset. Throws std::out_of_range "offset >= size()"
  // or "sizeof(T) + offset >= size()".
  template <class T>
  T read_value(std::uint64_t offset) const {
    check_value_range(offset, sizeof(T));
    T value;
    std::uint8_t raw[sizeof(T)];
    if (read(raw, sizeof(T), offset) != sizeof(T)) throw std::out_of_range("sizeof(T) + offset >= size()");
    std::memcpy(&value, raw, sizeof(T));
    return value;
  }
  template <class T>
  void write_value(const T& value, std::uint64_t offset, std::shared_ptr<data_block>& result) {
    check_value_range(offset, sizeof(T));
    write(&value, sizeof(T), offset, result);
  }

 protected:
  void check_value_range(std::uint64_t offset, std::size_t width) const {
    if (offset >= m_total_size) throw std::out_of_range("offset >= size()");
    if (width > m_total_size - offset) throw std::out_of_range("sizeof(T) + offset >= size()");
  }

  std::uint64_t m_total_size;
};

class external_block : public data_block, public std::enable_shared_from_this<external_block> {
 public:
  external_block(const std::shared_ptr<db_context>& db, const BBTLEAFENTRY_INFO& info, std::uint64_t max_size,
                 std::vector<std::uint8_t> data);
  // Over bytes that others (the database's block cache) may share; they are never changed.
  external_block(const std::shared_ptr<db_context>& db, const BBTLEAFENTRY_INFO& info, std::uint64_t max_size,
                 std::shared_ptr<const std::vector<std::uint8_t>> data);

  bool is_internal() const override { return false; }
  std::size_t read(void* dest, std::size_t length, std::uint64_t offset) const override;
  std::uint64_t next_readable(std::uint64_t offset) const override { return std::min(offset, m_total_size); }
  void check_readable(std::uint64_t) const override {}
  std::size_t write(const void* src, std::size_t length, std::uint64_t offset,
                    std::shared_ptr<data_block>& result) override;
  std::uint64_t resize(std::uint64_t size, std::shared_ptr<data_block>& result, bool allow_collapse) override;
  std::size_t leaf_block_count() const override { return 1; }
  std::shared_ptr<external_block> leaf_block_at(std::size_t i) const override;
  std::uint64_t max_size() const override { return m_max_size; }

  // The decoded data (total-size bytes), without a copy.
  std::span<const std::uint8_t> data() const { return {m_buffer->data(), static_cast<std::size_t>(m_total_size)}; }

 private:
  // This block, or its copy when others share it, touched and ready to change.
  std::shared_ptr<external_block> cow();
  // The data as a vector this block alone owns (bytes shared with the cache are copied first).
  std::vector<std::uint8_t>& own_buffer();

  std::uint64_t m_max_size;
  std::shared_ptr<const std::vector<std::uint8_t>> m_buffer;
  std::shared_ptr<std::vector<std::uint8_t>> m_owned;  // set once the buffer is this block's own
};

class extended_block : public data_block, public std::enable_shared_from_this<extended_block> {
 public:
  extended_block(const std::shared_ptr<db_context>& db, const BBTLEAFENTRY_INFO& info, std::uint16_t level,
                 std::uint64_t total_size, std::uint64_t child_max_size, std::uint64_t leaf_blocks_per_child,
                 std::uint64_t max_child_count, std::vector<block_id> child_ids);

  bool is_internal() const override { return true; }
  std::size_t read(void* dest, std::size_t length, std::uint64_t offset) const override;
  std::uint64_t next_readable(std::uint64_t offset) const override;
  void check_readable(std::uint64_t offset) const override;
  std::size_t write(const void* src, std::size_t length, std::uint64_t offset,
                    std::shared_ptr<data_block>& result) override;
  std::uint64_t resize(std::uint64_t size, std::shared_ptr<data_block>& result, bool allow_collapse) override;
  std::size_t leaf_block_count() const override;
  std::shared_ptr<external_block> leaf_block_at(std::size_t i) const override;
  std::shared_ptr<external_block> leaf_block_in_passing(std::size_t i) const override;
  std::uint64_t max_size() const override { return m_max_child_count * m_child_max_size; }

  // Child i, read on first use and then cached. Throws std::out_of_range
  // "index >= m_child_blocks.size()", and database_corrupt when the child is not
  // of the kind this level holds.
  std::shared_ptr<data_block> child_block_at(std::size_t i) const;

  std::uint16_t get_level() const { return m_level; }
  std::uint64_t get_child_max_size() const { return m_child_max_size; }
  std::uint64_t get_leaf_blocks_per_child() const { return m_leaf_blocks_per_child; }
  std::uint64_t get_max_child_count() const { return m_max_child_count; }
  const std::vector<block_id>& get_child_ids() const { return m_child_ids; }
  // Child i when loaded, else empty; never reads.
  std::shared_ptr<data_block> loaded_child(std::size_t i) const;
  // Write side: a child block given at creation, and a child's id once placed.
  void set_child(std::size_t i, std::shared_ptr<data_block> child);
  void set_child_id(std::size_t i, block_id id) { m_child_ids.at(i) = id; }

 private:
  std::shared_ptr<extended_block> cow();
  // Reads child i from the file and checks its kind; stores nothing.
  std::shared_ptr<data_block> load_child(std::size_t i) const;
  // The child a read goes through: a level-1 block read from the file keeps only
  // the last external block it read, so streaming a large value holds one block
  // at a time; everything else is child_block_at's cached child.
  std::shared_ptr<data_block> child_for_read(std::size_t i) const;

  std::uint64_t m_child_max_size;
  std::uint64_t m_leaf_blocks_per_child;
  std::uint64_t m_max_child_count;
  std::uint16_t m_level;
  std::vector<block_id> m_child_ids;
  mutable std::vector<std::shared_ptr<data_block>> m_child_blocks;
  mutable std::unordered_set<block_id> m_seen_leaves;  // level 2: external ids met so far
  mutable std::shared_ptr<data_block> m_last_read;
  mutable std::size_t m_last_read_index = 0;
};

}  // namespace pstdb
