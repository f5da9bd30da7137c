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
  no_maps,     // the file keeps no valid allocation map for its place
  older_page,  // from a page the live tree replaced (a cut file read through older pages)
  two_copies,  // two copies of one page id that disagree
  free_space,  // in space the maps mark free: a copy the live tree no longer uses
  past_end,    // past the end the header names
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
    return why == copy_doubt::none || why == copy_doubt::crc_mismatch || why == copy_doubt::no_maps || why == copy_doubt::older_page ||
           why == copy_doubt::two_copies || cut();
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
};

// The keys of each tree served from outside the live tree. A tree read through
// a root found by a scan in a file without valid maps is doubtful as a whole.
struct served_copies {
  std::vector<std::pair<node_id, copy_source>> nodes;  // by key
  std::vector<std::pair<block_id, copy_source>> blocks;
  std::optional<copy_source> all_nodes, all_blocks;

  const copy_source* node(node_id nid) const;
  const copy_source* block(block_id bid) const;
  bool empty() const { return nodes.empty() && blocks.empty() && !all_nodes && !all_blocks; }
};

// Keeps, of the copies a scan offers for each key, the one to serve: the copy
// of the newest page; of two copies of one page id that disagree, neither is
// served as sure (the first is kept, marked two_copies); a key a newer page no
// longer holds within its span is served by none. Kept compact: one entry per
// key, copies folded in as they come, and one span per page.
template <class K, class V>
class copy_chooser {
 public:
  struct choice {
    K key;
    V value;
    copy_source from;
  };

  void offer(const K& key, const V& value, const copy_source& from) {
    m_all.push_back({key, value, from});
    if (m_all.size() >= 2 * m_folded + 4096) fold();
  }
  // A page that gave keys low to high: a key an older page gives within that
  // span, which this page does not hold, was deleted since.
  void page_span(std::uint64_t page, const K& low, const K& high) { m_spans.push_back({page, low, high}); }

  // One choice per key, in key order; without the keys a newer page dropped.
  std::vector<choice> take() {
    fold();
    std::vector<bool> dropped(m_all.size());
    for (const auto& s : m_spans) {
      auto it = std::lower_bound(m_all.begin(), m_all.end(), s.low,
                                 [](const choice& c, const K& k) { return c.key < k; });
      for (; it != m_all.end() && !(s.high < it->key); ++it)
        if (it->from.page < s.page) dropped[static_cast<std::size_t>(it - m_all.begin())] = true;
    }
    std::size_t out = 0;
    for (std::size_t i = 0; i < m_all.size(); ++i)
      if (!dropped[i]) m_all[out++] = m_all[i];
    m_superseded = m_all.size() - out;
    m_all.resize(out);
    m_all.shrink_to_fit();
    m_spans.clear();
    m_spans.shrink_to_fit();
    return std::move(m_all);
  }
  // How many keys take() left out as deleted since.
  std::size_t superseded() const { return m_superseded; }

 private:
  // A copy of a newer page wins; of one page, the one in surer space.
  static bool before(const choice& a, const choice& b) {
    if (!(a.key == b.key)) return a.key < b.key;
    if (a.from.page != b.from.page) return a.from.page > b.from.page;
    return a.from.why < b.from.why;
  }
  void fold() {
    std::sort(m_all.begin(), m_all.end(), before);
    std::size_t out = 0;
    for (std::size_t i = 0; i < m_all.size(); ++i) {
      if (out > 0 && m_all[out - 1].key == m_all[i].key) {
        choice& kept = m_all[out - 1];
        if (kept.from.page == m_all[i].from.page && kept.from.offset != m_all[i].from.offset &&
            !(kept.value == m_all[i].value))
          kept.from.why = std::max(kept.from.why, copy_doubt::two_copies);
        continue;
      }
      m_all[out++] = m_all[i];
    }
    m_all.resize(out);
    m_folded = out;
  }

  struct span {
    std::uint64_t page;
    K low, high;
  };
  std::vector<choice> m_all;
  std::vector<span> m_spans;
  std::size_t m_folded = 0;
  std::size_t m_superseded = 0;
};

}  // namespace pstdb
