#pragma once
// Whether an entry of a B-tree page can be its tree's: the one rule that reading
// a damaged page, piecing a tree together and scanning the file for pages all
// apply, so that none of them keeps what another refuses.
#include <cstdint>

#include "pstdb/ndb/geometry.h"
#include "pstdb/ndb/util.h"

namespace pstdb {

// What bounds the entries of one file. A header whose CRC fails bounds no id:
// its next ids may be the damage.
struct entry_bounds {
  std::uint64_t next_block_id = 0;  // 0: the header keeps none
  std::uint64_t next_page_id = 0;
  // The end the entries' blocks and pages lie within: the larger of the end the
  // header names and the file's size (a file cut short still names the blocks
  // the cut took; its reads fail, and say so).
  std::uint64_t end = 0;
};

// An id the file has given (0, no block, is one of them).
inline bool block_id_can_be(const entry_bounds& b, std::uint64_t bid) {
  return b.next_block_id == 0 || bid < b.next_block_id;
}

// A block the file can have written: an id it has given, a stored size a block
// can have, and a place on a block boundary past the header within the end.
inline bool block_entry_can_be(const variant_geometry& g, const entry_bounds& b, const BBTLEAFENTRY_INFO& e) {
  if (e.ref.id == 0 || !block_id_can_be(b, e.ref.id) || e.size == 0 || e.size > g.max_block_payload) return false;
  const std::uint64_t aligned = g.aligned_block_size(e.size);
  return e.ref.offset >= g.header_size && e.ref.offset % g.block_alignment == 0 && e.ref.offset <= b.end &&
         aligned <= b.end - e.ref.offset;
}

// A page the file can have written: pages lie on 512-byte boundaries in every variant.
inline bool page_ref_can_be(const variant_geometry& g, const entry_bounds& b, const page_reference& ref) {
  return ref.id != 0 && (b.next_page_id == 0 || ref.id < b.next_page_id) && ref.offset >= g.header_size &&
         ref.offset % 512 == 0 && ref.offset <= b.end && g.page_size <= b.end - ref.offset;
}

}  // namespace pstdb
