#pragma once
// What may serve a node or block key when the live tree cannot: pages and
// blocks a scan of the file finds are checked here against the allocation maps
// and the end the header names, and of several copies of one key the one to
// serve is chosen here. Whatever is served from outside the live tree is
// remembered with why, so the item it reaches can be told (block_damage.h).
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pstdb/ndb/geometry.h"
#include "pstdb/ndb/util.h"

namespace pstdb {

class file;

// Why a copy found by a scan is not certainly the live one.
enum class copy_doubt : std::uint8_t {
  none,          // in space the file's valid maps mark used
  crc_mismatch,  // a page in used space whose stored CRC does not match its bytes
  no_maps,       // the file keeps no valid allocation map for its place
  older_page,    // from a page the live tree replaced (a cut file read through older pages)
  newer_page,    // a newer page found in the file covers its key but cannot say it was deleted
  two_copies,    // two copies of one page id that disagree
  free_space,    // in space the maps mark free: a copy the live tree no longer uses
  past_end,      // past the end the header names
};

// "in space the allocation map marks free", ...
std::string describe_doubt(copy_doubt why);

// The allocation maps as the file keeps them: AMap pages every region from
// 0x4400 in the 512-byte variants, and in the 4096-byte variant at the offset
// the header names (each map covering the space from itself on).
class space_map {
 public:
  // header: the header's bytes; file_size: the file's real size.
  space_map(file& f, const variant_geometry& g, std::span<const std::uint8_t> header, std::uint64_t file_size);

  // Whether the header vouches for the maps and at least one map reads.
  bool valid() const { return m_valid; }
  // Whether the file ends before the end its header names.
  bool cut() const { return m_header_eof > m_file_size; }
  std::uint64_t header_eof() const { return m_header_eof; }

  // Why bytes [offset, offset + size) found by a scan may not be live: none when
  // the maps mark all of them used.
  copy_doubt judge(std::uint64_t offset, std::uint64_t size) const;
  // Whether a copy so judged may serve at all: where the maps are valid, what
  // lies in free space or past the end is a copy the live tree gave up (a cut
  // file, whose newest pages are gone, still reads through them).
  bool may_serve(copy_doubt why) const {
    return why == copy_doubt::none || why == copy_doubt::crc_mismatch || why == copy_doubt::no_maps ||
           why == copy_doubt::older_page || why == copy_doubt::newer_page || why == copy_doubt::two_copies || cut();
  }

 private:
  struct region {
    std::uint64_t start;
    std::vector<std::uint8_t> bits;
  };
  const region* region_of(std::uint64_t offset) const;

  std::uint64_t m_unit = 64;
  std::uint64_t m_span = 0;  // bytes a map covers
  std::uint64_t m_header_eof = 0;
  std::uint64_t m_file_size = 0;
  bool m_valid = false;
  std::vector<region> m_regions;  // by start
};

// Where a key served from outside the live tree was found, and why it is doubtful.
struct copy_source {
  std::uint64_t page = 0;  // the page's id (0 for a block found by its trailer)
  std::uint64_t offset = 0;
  copy_doubt why = copy_doubt::none;
  std::uint32_t stored_crc = 0, computed_crc = 0;  // for crc_mismatch
  std::string field;  // for crc_mismatch: a field of the page that cannot be right (block_damage::why)
};

// The keys of each tree served from outside the live tree. A tree read through
// a root found by a scan in a file without valid maps is doubtful as a whole.
struct served_copies {
  std::vector<std::pair<node_id, copy_source>> nodes;  // by key
  std::vector<std::pair<block_id, copy_source>> blocks;
  std::optional<copy_source> all_nodes, all_blocks;
  // Nodes older pages give that a newer page no longer holds: deleted since. In key order.
  std::vector<node_id> deleted_nodes;

  const copy_source* node(node_id nid) const;
  const copy_source* block(block_id bid) const;
  bool node_deleted(node_id nid) const {
    return std::binary_search(deleted_nodes.begin(), deleted_nodes.end(), nid);
  }
  bool empty() const {
    return nodes.empty() && blocks.empty() && !all_nodes && !all_blocks && deleted_nodes.empty();
  }
};

// What a page found by a scan says of the keys older pages give within its
// span (its lowest to its highest key) that it does not hold itself.
enum class span_say : std::uint8_t {
  deleted,   // a page that may serve whole: such keys were deleted since
  doubtful,  // a page that cannot be taken whole (its CRC fails, a field is
             // impossible, no map vouches for it): such keys, and the older
             // copies of keys it does not give, serve only as doubtful
};

// Keeps, of the copies a scan offers for each key, the one to serve: the copy
// of the newest page; of two copies of one page id that disagree, neither is
// served as sure (the first is kept, marked two_copies); of copies of one page
// (or of blocks found by their trailers, all of page 0), the one in surer
// space. Keys are then swept in order against the pages' spans, the newest
// span covering a key found on a heap by page id: a key a newer deleting span
// does not hold is served by none, one a newer doubtful span covers serves as
// doubtful (newer_page). Kept compact: one entry per key, copies folded in as
// they come, and one span per page; n log n in keys and pages.
template <class K, class V>
class copy_chooser {
 public:
  // source: add_source's index for the page the copy is on (the entries of a
  // page share it, so a choice holds only the index).
  void offer(const K& key, const V& value, std::uint32_t source) {
    m_all.push_back({key, value, source});
    if (m_all.size() >= 2 * m_folded + 4096) fold();
  }
  // Notes a page's source; its index, for offer.
  std::uint32_t add_source(const copy_source& from) {
    m_sources.push_back(from);
    return static_cast<std::uint32_t>(m_sources.size() - 1);
  }
  // A page that gave keys low to high (see span_say).
  void page_span(std::uint64_t page, const K& low, const K& high, span_say say = span_say::deleted) {
    m_spans.push_back({page, low, high, say});
  }

  // Keys held after folding: at most what take() hands on.
  std::size_t size() {
    fold();
    return m_all.size();
  }

  // Hands each key's choice to each(key, value, source) in key order, and each
  // key a newer page dropped to dropped(key); the copies are let go after.
  template <class Each, class Dropped>
  void take(Each&& each, Dropped&& dropped) {
    fold();
    std::sort(m_spans.begin(), m_spans.end(), [](const span& a, const span& b) { return a.low < b.low; });
    // Of the spans begun by the current key, by page id: those that ended are
    // let go when they come to the top, as keys only grow.
    const auto newer = [this](std::uint32_t a, std::uint32_t b) { return m_spans[a].page < m_spans[b].page; };
    std::vector<std::uint32_t> open[2];
    std::size_t next = 0;
    for (const entry& e : m_all) {
      for (; next < m_spans.size() && !(e.key < m_spans[next].low); ++next) {
        auto& heap = open[static_cast<std::size_t>(m_spans[next].say)];
        heap.push_back(static_cast<std::uint32_t>(next));
        std::push_heap(heap.begin(), heap.end(), newer);
      }
      std::uint64_t newest[2] = {0, 0};
      for (std::size_t say = 0; say < 2; ++say) {
        auto& heap = open[say];
        while (!heap.empty() && m_spans[heap.front()].high < e.key) {
          std::pop_heap(heap.begin(), heap.end(), newer);
          heap.pop_back();
        }
        if (!heap.empty()) newest[say] = m_spans[heap.front()].page;
      }
      const copy_source& from = m_sources[e.source];
      if (newest[0] > from.page) {
        ++m_superseded;
        dropped(e.key);
      } else if (newest[1] > from.page && from.why == copy_doubt::none) {
        copy_source doubted = from;
        doubted.why = copy_doubt::newer_page;
        each(e.key, e.value, doubted);
      } else {
        each(e.key, e.value, from);
      }
    }
    m_all = {};
    m_spans = {};
  }
  template <class Each>
  void take(Each&& each) {
    take(std::forward<Each>(each), [](const K&) {});
  }
  // How many keys take() left out as deleted since.
  std::size_t superseded() const { return m_superseded; }

 private:
  struct entry {
    K key;
    V value;
    std::uint32_t source;
  };
  struct span {
    std::uint64_t page;
    K low, high;
    span_say say;
  };
  // A copy of a newer page wins; of one page, the one in surer space.
  bool before(const entry& a, const entry& b) const {
    if (!(a.key == b.key)) return a.key < b.key;
    const copy_source &x = m_sources[a.source], &y = m_sources[b.source];
    if (x.page != y.page) return x.page > y.page;
    return x.why < y.why;
  }
  void fold() {
    std::sort(m_all.begin(), m_all.end(), [this](const entry& a, const entry& b) { return before(a, b); });
    std::size_t out = 0;
    for (std::size_t i = 0; i < m_all.size(); ++i) {
      if (out > 0 && m_all[out - 1].key == m_all[i].key) {
        entry& kept = m_all[out - 1];
        const copy_source &x = m_sources[kept.source], &y = m_sources[m_all[i].source];
        // One page id in two places, each giving the key otherwise: neither is sure.
        if (x.page == y.page && x.offset != y.offset && !(kept.value == m_all[i].value) &&
            x.why < copy_doubt::two_copies) {
          copy_source both = x;
          both.why = copy_doubt::two_copies;
          kept.source = add_source(both);
        }
        continue;
      }
      m_all[out++] = m_all[i];
    }
    m_all.resize(out);
    m_folded = out;
  }

  std::vector<entry> m_all;
  std::vector<copy_source> m_sources;
  std::vector<span> m_spans;
  std::size_t m_folded = 0;
  std::size_t m_superseded = 0;
};

}  // namespace pstdb
