/*
 * Implements data blocks: a block base whose first change gives it a fresh id, external blocks
 * holding bytes in a buffer shared until written, and extended blocks listing child ids at level 1
 * (external children) or level 2 (level-1 children), loaded on demand. read, next_readable and
 * check_readable serve reads, and read_across_gaps zero-fills unreadable spans and records them in
 * data_gaps. write and resize first call cow, which copies a block that others also hold, and
 * return through result the block the caller must keep. Resizing past capacity has the database
 * build an extended parent over the block.
 */
#include "pstdb/ndb/block.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <unordered_set>

#include "pstdb/ndb/db_context.h"
#include "pstdb/ndb/exceptions.h"
#include "pstdb/ndb/hex.h"

namespace pstdb {

namespace {

// Children looked up for one read ahead; the read itself stops at its size.
constexpr std::size_t max_prefetch_blocks = 64;

// `read`'s result, or `fallback` when the block it reads is damaged, missing,
// or lies past the end of a truncated file.
template <class T, class Read>
T unless_damaged(T fallback, Read&& read) {
  // A read that throws one of these three returns fallback; every other exception still
  // propagates.
  try {
    return read();
  } catch (const database_corrupt&) {
  } catch (const key_not_found<block_id>&) {
  } catch (const std::out_of_range&) {
  }
  return fallback;
}

}  // namespace

// A block starts unmodified, with its id and stored reference both taken from the BBT entry.
block::block(const std::shared_ptr<db_context>& db, const BBTLEAFENTRY_INFO& info)
    : m_size(info.size), m_id(info.ref.id), m_stored(info.ref), m_db(db) {}

block::~block() = default;

void block::touch() {
  std::lock_guard<boost::recursive_mutex> lock(m_mutex);
  // After the first change the block keeps its new id, so later changes do nothing here.
  if (m_modified) return;
  block_id fresh = block_lock_db()->alloc_bid(is_internal());
  m_modified = true;
  // Offset 0 and size 0 mark the block as not yet written.
  m_stored.offset = 0;
  m_size = 0;
  // The stored reference keeps the id the block had while m_id takes the fresh one; a block with
  // no id yet leaves the stored id as it was.
  if (m_id != 0) m_stored.id = m_id;
  m_id = fresh;
}

// Throws std::bad_weak_ptr once the database has gone.
std::shared_ptr<db_context> block::block_lock_db() const { return std::shared_ptr<db_context>(m_db); }

// ---- gaps ----

void data_gaps::add(std::uint64_t begin, std::uint64_t end) {
  // Empty or reversed ranges add nothing.
  if (begin >= end) return;
  // Joined with every range it touches.
  auto it = m_ranges.upper_bound(begin);
  // Steps back to the range starting before begin when it reaches begin, since the two overlap.
  if (it != m_ranges.begin() && std::prev(it)->second >= begin) --it;
  // Ranges that merely touch are joined too: with {[2,4), [6,9)}, adding [3,6) removes both and
  // leaves [2,9).
  while (it != m_ranges.end() && it->first <= end) {
    begin = std::min(begin, it->first);
    end = std::max(end, it->second);
    it = m_ranges.erase(it);
  }
  m_ranges.emplace(begin, end);
}

std::uint64_t data_gaps::missing() const {
  std::uint64_t sum = 0;
  // add keeps the ranges apart, so their lengths sum to the missing bytes without overlap.
  for (const auto& [begin, end] : m_ranges) sum += end - begin;
  return sum;
}

std::size_t data_block::read_across_gaps(void* dest, std::size_t length, std::uint64_t offset,
                                         data_gaps* gaps) const {
  // Offsets at or past the end, and empty requests, read nothing.
  if (offset >= m_total_size || length == 0) return 0;
  auto* out = static_cast<std::uint8_t*>(dest);
  // Clamped to the data left: total 100, offset 90 and length 50 read at most 10.
  const std::uint64_t to_read = std::min<std::uint64_t>(length, m_total_size - offset);
  std::uint64_t done = 0;
  while (true) {
    // Each pass reads as far as it can; a short result means the byte at offset + done could not
    // be read.
    done += read(out + done, static_cast<std::size_t>(to_read - done), offset + done);
    if (done >= to_read) break;
    const std::uint64_t at = offset + done;
    // Past the byte that stopped the read, whatever next_readable says of it.
    const std::uint64_t resume = std::max(next_readable(at), at + 1);
    // Without a gap record the first unreadable byte ends the read with an error.
    if (!gaps) {
      check_readable(at);  // an unreadable block says why itself
      throw database_corrupt("data block " + to_hex(m_id) + ": bytes " + std::to_string(at) + " to " +
                             std::to_string(std::min(resume, m_total_size)) + " of " + std::to_string(m_total_size) +
                             " cannot be read");
    }
    if (resume >= m_total_size) {
      // Nothing readable follows: the data ends here rather than in zeros.
      gaps->add(at, m_total_size);
      break;
    }
    // Example: total 100, a read stopping at 40 and next_readable(40) = 60 record [40, 60), write
    // 20 zeros and read on from 60.
    gaps->add(at, resume);
    const std::uint64_t zeros = std::min(resume - at, to_read - done);
    std::memset(out + done, 0, static_cast<std::size_t>(zeros));
    done += zeros;
    if (done >= to_read) break;
  }
  // With a gap running to the end, the count returned falls short of what was asked.
  return static_cast<std::size_t>(done);
}

// ---- external blocks ----

// The bytes are this block's own from the start: its first change need not copy them.
external_block::external_block(const std::shared_ptr<db_context>& db, const BBTLEAFENTRY_INFO& info,
                               std::uint64_t max_size, std::vector<std::uint8_t> data)
    : data_block(db, info, data.size()),
      m_max_size(max_size),
      m_owned(std::make_shared<std::vector<std::uint8_t>>(std::move(data))) {
  // m_buffer and m_owned name the same vector, so own_buffer writes in place while no one else
  // holds it.
  m_buffer = m_owned;
}

external_block::external_block(const std::shared_ptr<db_context>& db, const BBTLEAFENTRY_INFO& info,
                               std::uint64_t max_size, std::shared_ptr<const std::vector<std::uint8_t>> data)
    : data_block(db, info, data->size()), m_max_size(max_size), m_buffer(std::move(data)) {}

std::size_t external_block::read(void* dest, std::size_t length, std::uint64_t offset) const {
  if (offset >= m_total_size || length == 0) return 0;
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, m_total_size - offset));
  std::memcpy(dest, m_buffer->data() + offset, n);
  return n;
}

// With a third holder (besides this call and the tree that holds it; a pending
// map or a second tree) the block is copied and the copy changes.
std::shared_ptr<external_block> external_block::cow() {
  auto self = shared_from_this();
  if (self.use_count() >= 3) {
    BBTLEAFENTRY_INFO info;
    // The copy's reference carries this block's stored id with offset 0, so it starts unwritten.
    info.ref = block_reference{m_stored.id, 0};
    info.size = m_size;
    // The copy shares the buffer; its own first write copies the bytes through own_buffer.
    auto copy = std::make_shared<external_block>(block_lock_db(), info, m_max_size, m_buffer);
    // With m_id at 0, touch leaves the copy's stored id as set above and only assigns a fresh id.
    copy->m_id = 0;
    copy->touch();
    return copy;
  }
  touch();
  return self;
}

std::vector<std::uint8_t>& external_block::own_buffer() {
  // A copy is made when this block does not own the buffer it reads, or when holders beyond
  // m_owned and m_buffer exist, so a shared buffer is never written through.
  if (!m_owned || m_owned.get() != m_buffer.get() || m_buffer.use_count() > 2) {
    // Only the first m_total_size bytes are copied.
    m_owned = std::make_shared<std::vector<std::uint8_t>>(m_buffer->begin(),
                                                         m_buffer->begin() + static_cast<std::ptrdiff_t>(m_total_size));
    m_buffer = m_owned;
  }
  return *m_owned;
}

std::size_t external_block::write(const void* src, std::size_t length, std::uint64_t offset,
                                  std::shared_ptr<data_block>& result) {
  // An offset equal to the size is accepted and writes nothing.
  if (offset > m_total_size) throw std::out_of_range("offset >= size()");
  auto target = cow();
  // When cow made a copy the write goes to the copy, which reports itself through result.
  if (target.get() != this) return target->write(src, length, offset, result);
  // Writes never extend the block: bytes past the current size are dropped, so resize must grow it
  // first.
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, m_total_size - offset));
  if (n) std::memcpy(own_buffer().data() + offset, src, n);
  result = target;
  return n;
}

std::uint64_t external_block::resize(std::uint64_t size, std::shared_ptr<data_block>& result, bool) {
  auto target = cow();
  if (target.get() != this) return target->resize(size, result, true);
  std::uint64_t keep = std::min(m_max_size, size);
  auto& buffer = own_buffer();
  // New bytes are zero.
  buffer.resize(static_cast<std::size_t>(keep), 0);
  m_total_size = keep;
  if (m_max_size >= size) {
    result = target;
    return size;
  }
  auto db = block_lock_db();
  // Past m_max_size, the bytes kept so far become the first child of a new extended block, which
  // then grows to the full size.
  auto parent = db->create_extended_block_over_external(db, target);
  // Released before the parent's resize so this call's own reference does not add to the holder
  // count that cow checks.
  target.reset();
  return parent->resize(size, result, true);
}

std::shared_ptr<external_block> external_block::leaf_block_at(std::size_t i) const {
  // An external block is its own only leaf.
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
  // A zero child size would divide by zero below, so such a block reads nothing.
  if (offset >= m_total_size || length == 0 || m_child_max_size == 0) return 0;
  auto* out = static_cast<std::uint8_t*>(dest);
  std::uint64_t to_read = std::min<std::uint64_t>(length, m_total_size - offset);
  std::uint64_t done = 0;
  while (done < to_read) {
    // Example: with 8000-byte children, offset 17000 is byte 1000 of child 2.
    std::uint64_t index = offset / m_child_max_size;
    // Data past the listed children cannot be read.
    if (index >= m_child_ids.size()) break;
    std::uint64_t in_child = offset % m_child_max_size;
    // Never more than this child's share, even if a damaged child holds more.
    std::uint64_t want = std::min(to_read - done, m_child_max_size - in_child);
    // A child that cannot be read ends this read; read_across_gaps goes past it.
    const std::size_t n = unless_damaged(std::size_t(0), [&] {
      return child_for_read(static_cast<std::size_t>(index))->read(out + done, static_cast<std::size_t>(want), in_child);
    });
    // A child that yields nothing ends the read; a partial read goes on with the next bytes.
    if (n == 0) break;
    done += n;
    offset += n;
  }
  return static_cast<std::size_t>(done);
}

void extended_block::check_readable(std::uint64_t offset) const {
  // Offsets beyond the listed children are not checked here.
  if (m_child_max_size == 0 || offset / m_child_max_size >= m_child_ids.size()) return;
  // Loading the child may itself throw the reason; otherwise the child checks the offset within
  // its own bytes.
  child_for_read(static_cast<std::size_t>(offset / m_child_max_size))->check_readable(offset % m_child_max_size);
}

std::uint64_t extended_block::next_readable(std::uint64_t offset) const {
  if (m_child_max_size == 0) return m_total_size;
  for (std::uint64_t index = offset / m_child_max_size; index < m_child_ids.size(); ++index) {
    const std::uint64_t start = index * m_child_max_size;
    if (start >= m_total_size) break;
    // The last child's share of the data may be shorter than m_child_max_size.
    const std::uint64_t share = std::min(m_child_max_size, m_total_size - start);
    // An unreadable child, or one short of the bytes asked for, counts as
    // none: the next one may be readable.
    const std::uint64_t at = unless_damaged(share, [&] {
      const auto child = child_for_read(static_cast<std::size_t>(index));
      // Only the child holding offset is asked from inside; later children are asked from their
      // start.
      const std::uint64_t found = child->next_readable(offset > start ? offset - start : 0);
      // A found offset past the child's own data or share counts as nothing readable in it.
      return found < std::min(child->get_total_size(), share) ? found : share;
    });
    if (at < share) return start + at;
  }
  // Nothing readable before the end means the whole remainder counts as unreadable.
  return m_total_size;
}

std::shared_ptr<extended_block> extended_block::cow() {
  auto self = shared_from_this();
  if (self.use_count() >= 3) {
    BBTLEAFENTRY_INFO info;
    info.ref = block_reference{m_stored.id, 0};
    info.size = m_size;
    std::shared_ptr<extended_block> copy;
    {
      // The lists are copied under the lock so the copy sees one consistent state.
      std::lock_guard<boost::recursive_mutex> lock(m_mutex);
      copy = std::make_shared<extended_block>(block_lock_db(), info, m_level, m_total_size, m_child_max_size,
                                              m_leaf_blocks_per_child, m_max_child_count, m_child_ids);
      // The copy shares the loaded children, raising their holder counts so a later change through
      // either block makes the child copy itself rather than change for both.
      copy->m_child_blocks = m_child_blocks;
      // The set of leaves seen carries over, so repeated leaves are still found through the copy.
      copy->m_seen_leaves = m_seen_leaves;
    }
    copy->m_id = 0;
    copy->touch();
    return copy;
  }
  touch();
  return self;
}

std::shared_ptr<data_block> extended_block::loaded_child(std::size_t i) const {
  std::lock_guard<boost::recursive_mutex> lock(m_mutex);
  // Null when the index is out of range or the child is not loaded yet.
  return i < m_child_blocks.size() ? m_child_blocks[i] : nullptr;
}

void extended_block::set_child(std::size_t i, std::shared_ptr<data_block> child) {
  std::lock_guard<boost::recursive_mutex> lock(m_mutex);
  // at throws for an index past the children.
  m_child_blocks.at(i) = std::move(child);
}

std::size_t extended_block::write(const void* src, std::size_t length, std::uint64_t offset,
                                  std::shared_ptr<data_block>& result) {
  if (offset > m_total_size) throw std::out_of_range("offset >= size()");
  auto target = cow();
  if (target.get() != this) return target->write(src, length, offset, result);
  const auto* in = static_cast<const std::uint8_t*>(src);
  // As with external blocks, a write never grows the block.
  std::uint64_t todo = std::min<std::uint64_t>(length, m_total_size - offset);
  std::uint64_t done = 0;
  while (done < todo) {
    std::size_t index = static_cast<std::size_t>(offset / m_child_max_size);
    if (index >= m_child_blocks.size()) break;
    // Loads the child into m_child_blocks so the write can go through that slot.
    child_block_at(index);
    std::uint64_t in_child = offset % m_child_max_size;
    std::uint64_t want = std::min(todo - done, m_child_max_size - in_child);
    // The slot is passed as result, so a child that copies itself in cow replaces itself in this
    // block's list.
    std::size_t n = m_child_blocks[index]->write(in + done, static_cast<std::size_t>(want), in_child,
                                                 m_child_blocks[index]);
    if (n == 0) break;
    done += n;
    offset += n;
  }
  result = target;
  return static_cast<std::size_t>(done);
}

std::uint64_t extended_block::resize(std::uint64_t size, std::shared_ptr<data_block>& result, bool allow_collapse) {
  // e is the child count needed, capped at m_max_child_count and at least 1: 8000-byte children
  // and size 17000 give e = 3.
  std::uint64_t e = (size + m_child_max_size - 1) / m_child_max_size;
  if (e > m_max_child_count) e = m_max_child_count;
  if (e == 0) e = 1;
  // One child is enough: that child is resized and handed back as result, dropping this level.
  if (e <= 1 && allow_collapse) {
    child_block_at(0);
    return m_child_blocks[0]->resize(size, result, true);
  }
  auto target = cow();
  if (target.get() != this) return target->resize(size, result, allow_collapse);
  const std::size_t old = m_child_ids.size();
  {
    std::lock_guard<boost::recursive_mutex> lock(m_mutex);
    m_child_ids.resize(static_cast<std::size_t>(e), 0);
    m_child_blocks.resize(static_cast<std::size_t>(e));
  }
  // Before new children are added, the old last child is grown to full size, so only the final
  // child can be partly filled.
  if (old < e && old > 0) {
    child_block_at(old - 1);
    // m_level < 2 lets only a level-1 block's children collapse; a level-2 block's children must
    // stay level-1 blocks, as load_child requires.
    m_child_blocks[old - 1]->resize(m_child_max_size, m_child_blocks[old - 1], m_level < 2);
  }
  // Example: size 17000 with e = 3 leaves 17000 − 2 × 8000 = 1000 bytes for the last child; size 0
  // leaves 0.
  const std::uint64_t last = std::min(size - (e - 1) * m_child_max_size, m_child_max_size);
  child_block_at(static_cast<std::size_t>(e - 1));
  m_child_blocks[e - 1]->resize(last, m_child_blocks[e - 1], m_level < 2);
  if (max_size() >= size) {
    m_total_size = size;
    result = target;
    return size;
  }
  // Past capacity the block is first filled to its maximum; a level-2 block cannot get a parent
  // and throws.
  m_total_size = max_size();
  if (m_level >= 2) throw can_not_resize("size > max_size");
  auto db = block_lock_db();
  // A level-1 block becomes the first child of a new parent that takes on the rest of the size.
  auto parent = db->create_extended_block_over_extended(db, target);
  target.reset();
  return parent->resize(size, result, true);
}

std::size_t extended_block::leaf_block_count() const {
  if (m_leaf_blocks_per_child == 0) return 0;
  // Each leaf holds an equal part of a child: 8000-byte children of 4 leaves give 2000 bytes, and
  // 4500 bytes of data need 3 leaves.
  std::uint64_t payload = m_child_max_size / m_leaf_blocks_per_child;
  if (payload == 0) return 0;
  return static_cast<std::size_t>((m_total_size + payload - 1) / payload);
}

std::shared_ptr<external_block> extended_block::leaf_block_at(std::size_t i) const {
  if (m_leaf_blocks_per_child == 0) throw std::out_of_range("index >= m_child_blocks.size()");
  // Leaf i lies in child i / m_leaf_blocks_per_child at place i % m_leaf_blocks_per_child.
  return child_block_at(static_cast<std::size_t>(i / m_leaf_blocks_per_child))
      ->leaf_block_at(static_cast<std::size_t>(i % m_leaf_blocks_per_child));
}

std::shared_ptr<external_block> extended_block::leaf_block_in_passing(std::size_t i) const {
  if (m_leaf_blocks_per_child == 0) throw std::out_of_range("index >= m_child_blocks.size()");
  const auto child = static_cast<std::size_t>(i / m_leaf_blocks_per_child);
  const auto leaf = static_cast<std::size_t>(i % m_leaf_blocks_per_child);
  // A level-2 block keeps its level-1 children (small, and its check of repeated
  // leaves needs them read once); their external children are not kept.
  if (m_level >= 2) return child_block_at(child)->leaf_block_in_passing(leaf);
  std::lock_guard<boost::recursive_mutex> lock(m_mutex);
  // A modified block, an index out of range or a child already kept goes through the cached path.
  if (m_modified || child >= m_child_blocks.size() || m_child_blocks[child])
    return child_block_at(child)->leaf_block_at(leaf);
  // Otherwise the child is loaded without being kept, so walking every leaf does not hold every
  // child in memory.
  return load_child(child)->leaf_block_at(leaf);
}

std::shared_ptr<data_block> extended_block::child_block_at(std::size_t i) const {
  std::lock_guard<boost::recursive_mutex> lock(m_mutex);
  if (i >= m_child_blocks.size()) throw std::out_of_range("index >= m_child_blocks.size()");
  // The child is loaded once and kept for later calls.
  if (!m_child_blocks[i]) m_child_blocks[i] = load_child(i);
  return m_child_blocks[i];
}

std::shared_ptr<data_block> extended_block::child_for_read(std::size_t i) const {
  std::lock_guard<boost::recursive_mutex> lock(m_mutex);
  // Only unmodified level-1 blocks read uncached children; the rest go through child_block_at and
  // keep what they load.
  if (m_level != 1 || m_modified || i >= m_child_blocks.size() || m_child_blocks[i]) return child_block_at(i);
  // Only the last child read is kept, so a stream holds one external child at a time.
  if (!m_last_read || m_last_read_index != i) {
    // A stream reads the children in order: the next ones come in the same read.
    if (i + 1 < m_child_ids.size()) {
      // Up to 64 ids from i on, clipped to the children left.
      const std::size_t ahead = std::min<std::size_t>(m_child_ids.size() - i, max_prefetch_blocks);
      block_lock_db()->prefetch_blocks(std::span<const block_id>(m_child_ids).subspan(i, ahead));
    }
    m_last_read = load_child(i);
    m_last_read_index = i;
  }
  return m_last_read;
}

std::shared_ptr<data_block> extended_block::load_child(std::size_t i) const {
  auto db = block_lock_db();
  block_id id = m_child_ids[i];
  std::shared_ptr<data_block> child;
  if (id == 0) {
    // Only blocks made in memory have children without ids yet.
    if (!m_modified)
      throw database_corrupt("extended block " + to_hex(m_id) + ": child " + std::to_string(i) + " has no block id");
    // The new child matches the level: an external block under level 1, an extended block
    // otherwise.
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
        // Ids are compared with their lowest bit cleared, so two ids differing only there count as
        // one block.
        if (!m_seen_leaves.insert(grandchild & ~1ull).second)
          throw database_corrupt("extended block " + to_hex(m_id) + ": block " + to_hex(grandchild) +
                                 " is listed twice");
      }
    }
    // A child holding more than its share of the data is rejected rather than read.
    if (child->get_total_size() > m_child_max_size)
      throw database_corrupt("extended block " + to_hex(m_id) + ": child " + to_hex(id) + " holds " +
                             std::to_string(child->get_total_size()) + " bytes, more than " +
                             std::to_string(m_child_max_size));
  }
  return child;
}

}  // namespace pstdb
