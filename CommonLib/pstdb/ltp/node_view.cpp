/*
 * Gives every node view its default behaviour on top of the pure-virtual page interface: the
 * per-variant layout table, byte reads that walk the pages in order, a no-throw subnode lookup and
 * a whole-data read that grows only with the bytes really returned. It also implements
 * memory_node, which keeps its pages and subnodes in plain containers. Views override only
 * page_count, page, size and subnode, and the shared methods here build on them.
 */
#include "pstdb/ltp/node_view.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "pstdb/ltp/ltp_errors.h"
#include "pstdb/ndb/block_damage.h"
#include "pstdb/ndb/geometry.h"

namespace pstdb {

// Fields not set by the switch keep the struct's defaults, so a variant outside the three cases
// gets those defaults apart from variant and page_payload.
ltp_layout ltp_layout::for_variant(db_variant v) {
  ltp_layout l;
  l.variant = v;
  // Row matrices are laid out in whole data blocks.
  l.page_payload = geometry_of(v).max_block_payload;
  switch (v) {
    case db_variant::ansi:
      l.hid_block_shift = 16;
      l.hid_index_mask = 0x7FF;
      // The ANSI variant uses 2-byte row indexes; the other two use 4.
      l.row_index_width = 2;
      break;
    case db_variant::unicode:
      l.hid_block_shift = 16;
      l.hid_index_mask = 0x7FF;
      l.row_index_width = 4;
      break;
    case db_variant::ost2013:
      // The block index starts at bit 19, so the slot field is bits 5-18 (14 bits).
      l.hid_block_shift = 19;
      l.hid_index_mask = 0x3FFF;
      l.row_index_width = 4;
      break;
  }
  return l;
}

void node_view::tell_loss(std::string what, std::string why) { note_part_loss({std::move(what), std::move(why)}); }

// This base version ignores `gaps`. It adds up page sizes to locate `offset`: with pages of 100
// and 100 bytes, offset 150 and an 80-byte `out`, page 0 ends at 100 and is skipped, page 1 gives
// in_page 50 and take min(50, 80) = 50, and 50 is returned.
std::size_t node_view::read(std::span<std::uint8_t> out, std::uint64_t offset, data_gaps*) {
  std::size_t done = 0;
  const std::size_t n = page_count();
  std::uint64_t start = 0;
  for (std::size_t i = 0; i < n && done < out.size(); ++i) {
    auto p = page(i);
    const std::uint64_t end = start + p.size();
    const std::uint64_t want = offset + done;
    if (want < end) {
      const std::size_t in_page = static_cast<std::size_t>(want - start);
      const std::size_t take = std::min<std::size_t>(p.size() - in_page, out.size() - done);
      std::memcpy(out.data() + done, p.data() + in_page, take);
      done += take;
    }
    start = end;
  }
  return done;
}

std::shared_ptr<node_view> node_view::find_subnode(std::uint32_t nid) {
  try {
    // Only key_not_found turns into nullptr; any other error still reaches the caller.
    return subnode(nid);
  } catch (const key_not_found<unsigned int>&) {
    return nullptr;
  }
}

std::vector<std::uint8_t> node_view::read_all(data_gaps* gaps) {
  constexpr std::size_t chunk = 1 << 16;
  const std::uint64_t claimed = size();
  std::vector<std::uint8_t> out;
  // The reservation is capped at 1 MiB, so a huge claimed size costs nothing up front.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(claimed, 1 << 20)));
  while (out.size() < claimed) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, claimed - out.size()));
    const std::size_t at = out.size();
    out.resize(at + want);
    const std::size_t got = read(std::span<std::uint8_t>(out.data() + at, want), at, gaps);
    out.resize(at + got);
    // A read that returns nothing ends the loop, so a claimed size larger than the pages hold
    // gives a shorter vector instead of looping forever.
    if (got == 0) break;
  }
  return out;
}

memory_node::memory_node(std::uint32_t nid, std::vector<std::vector<std::uint8_t>> pages, db_variant variant)
    : nid_(nid), layout_(ltp_layout::for_variant(variant)), pages_(std::move(pages)) {}

void memory_node::add_subnode(std::shared_ptr<memory_node> sub) {
  const auto nid = sub->id();
  // An existing subnode with the same id is replaced.
  subnodes_[nid] = std::move(sub);
}

std::shared_ptr<OrvaneStringUtilities::TextEncodingInfo> memory_node::text_encoding() const { return encoding_; }

std::span<const std::uint8_t> memory_node::page(std::size_t i) {
  if (i >= pages_.size()) throw std::out_of_range("page " + std::to_string(i) + " beyond the node's " +
                                                  std::to_string(pages_.size()) + " pages");
  return pages_[i];
}

std::uint64_t memory_node::size() {
  std::uint64_t s = 0;
  for (const auto& p : pages_) s += p.size();
  return s;
}

std::shared_ptr<node_view> memory_node::subnode(std::uint32_t nid) {
  auto it = subnodes_.find(nid);
  if (it == subnodes_.end()) throw key_not_found<unsigned int>(nid);
  return it->second;
}

// Unlike the base version, this never throws for a missing id.
std::shared_ptr<node_view> memory_node::find_subnode(std::uint32_t nid) {
  auto it = subnodes_.find(nid);
  if (it == subnodes_.end()) return nullptr;
  return it->second;
}

}  // namespace pstdb
