/*
 * Builds the allocation-map view that `copy_doubt` verdicts come from, and looks up copies served
 * from outside the live tree. `space_map`'s constructor reads the header's end and its map-valid
 * byte, then locates each AMap page for the variant. It reads each page under `pst_file_mutex` and
 * keeps the bitmap of every page whose type bytes and CRC check out, in ascending start order.
 * `judge` then tests a byte range against the header's end and those bitmaps through `region_of`.
 * `served_copies` searches its key-sorted vectors and falls back to the whole-tree source.
 */
#include "pstdb/ndb/copy_choice.h"

#include <mutex>

#include "pstdb/ndb/allocation_map.h"
#include "pstdb/ndb/byte_reader.h"
#include "pstdb/ndb/crypt.h"
#include "pstdb/ndb/file.h"

namespace pstdb {

// `none` breaks out of the switch and so reaches the final return, as does any value outside the
// enum.
std::string describe_doubt(copy_doubt why) {
  switch (why) {
    case copy_doubt::none:
      break;
    case copy_doubt::crc_mismatch:
      return "its page's stored CRC does not match its bytes";
    case copy_doubt::no_maps:
      return "the file keeps no valid allocation map to vouch for it";
    case copy_doubt::older_page:
      return "a page the live tree replaced";
    case copy_doubt::newer_page:
      return "a newer page found in the file covers its key";
    case copy_doubt::two_copies:
      return "two copies of the page disagree";
    case copy_doubt::free_space:
      return "in space the allocation map marks free";
    case copy_doubt::past_end:
      return "past the end the header names";
  }
  return "in space the allocation map marks used";
}

space_map::space_map(file& f, const variant_geometry& g, std::span<const std::uint8_t> header,
                     std::uint64_t file_size)
    : m_file_size(file_size) {
  byte_reader h(header, "header");
  m_header_eof = h.uint_at(g.hdr_file_eof, g.id_width);
  // Any value but 2 in the header's map-valid byte leaves `m_regions` empty and `m_valid` false,
  // so `judge` reports `no_maps` for everything within the header's end.
  if (h.u8_at(g.hdr_amap_valid) != 2) return;
  std::vector<std::uint64_t> at;
  std::size_t bitmap_from = 0, bitmap_bytes = 0;
  if (g.variant == db_variant::ost2013) {
    // One map per 0xFE8000 bytes, each covering from itself; the header names the last.
    m_unit = 512;
    // The bitmap fills the page up to the page-type field's offset, so one map covers
    // `bitmap_bytes * 8` units of 512 bytes.
    bitmap_bytes = g.page_ptype;
    m_span = bitmap_bytes * 8 * m_unit;
    const std::uint64_t last = h.uint_at(g.hdr_amap_last, g.id_width);
    // Steps back from the last map one span at a time while the offset stays non-negative, listing
    // at most 4096 maps; e.g. last = 2.5 spans gives maps at 2.5, 1.5 and 0.5 spans. The reverse
    // puts them in ascending order, which `region_of`'s binary search needs.
    for (std::uint64_t k = 0; k <= last / m_span && at.size() < 4096; ++k) at.push_back(last - k * m_span);
    std::reverse(at.begin(), at.end());
  } else {
    const amap_layout& maps = amap_layout_of(g.variant);
    m_unit = maps.unit;
    m_span = maps.region;
    // ANSI map pages hold their bitmap from byte 4 on.
    bitmap_from = g.variant == db_variant::ansi ? 4 : 0;
    bitmap_bytes = amap_layout::bits / 8;
    // Only maps whose whole page lies before both the real size and the header's end are listed.
    for (std::uint64_t o = amap_layout::first_amap; o + g.page_size <= std::min(file_size, m_header_eof); o += m_span)
      at.push_back(o);
  }
  std::vector<std::uint8_t> page(g.page_size);
  for (std::uint64_t o : at) {
    if (o > file_size || g.page_size > file_size - o) break;  // not o + size: a damaged header's offset can wrap
    {
      std::lock_guard<boost::recursive_mutex> lock(pst_file_mutex);
      f.read(page, o);
    }
    byte_reader r(page, "AMap page");
    // A map that fails its checks leaves its region unknown, not free.
    if (r.u8_at(g.page_ptype) != page_type_amap || r.u8_at(g.page_ptype_repeat) != page_type_amap ||
        r.u32_at(g.page_crc) != pst_header_crc(page.data(), g.page_ptype))
      continue;
    const auto bitmap = r.slice(bitmap_from, bitmap_bytes, "AMap bitmap").data();
    m_regions.push_back({o, std::vector<std::uint8_t>(bitmap.begin(), bitmap.end())});
  }
  m_valid = !m_regions.empty();
}

const space_map::region* space_map::region_of(std::uint64_t offset) const {
  // `upper_bound` finds the first region starting after offset; the one before it is the last that
  // starts at or below offset, and it answers only if offset falls within its span. Offsets before
  // the first map or in a gap give nullptr.
  auto it = std::upper_bound(m_regions.begin(), m_regions.end(), offset,
                             [](std::uint64_t o, const region& r) { return o < r.start; });
  if (it == m_regions.begin()) return nullptr;
  --it;
  return offset - it->start < m_span ? &*it : nullptr;
}

copy_doubt space_map::judge(std::uint64_t offset, std::uint64_t size) const {
  // Past-end is tested before map validity, so it is reported even without valid maps; this bound
  // also keeps `offset + size` below from overflowing.
  if (offset >= m_header_eof || size > m_header_eof - offset) return copy_doubt::past_end;
  if (!m_valid) return copy_doubt::no_maps;
  // Walks every allocation unit the range touches, from offset rounded down to a unit; e.g. with
  // 64-byte units, offset 100 and size 40 test the units at 64 and 128. Unit u is bit `0x80 >> (u
  // % 8)` of byte `u / 8`, high bit first; one clear bit makes the range `free_space`.
  for (std::uint64_t unit_at = offset / m_unit * m_unit; unit_at < offset + size; unit_at += m_unit) {
    const region* r = region_of(unit_at);
    if (!r) return copy_doubt::no_maps;
    const std::uint64_t u = (unit_at - r->start) / m_unit;
    if (u / 8 >= r->bits.size()) return copy_doubt::no_maps;
    if (!(r->bits[u / 8] & (0x80u >> (u % 8)))) return copy_doubt::free_space;
  }
  return copy_doubt::none;
}

namespace {
// v must be sorted by key. An exact match wins; otherwise the tree-wide source answers, or nullptr
// when there is none.
template <class K>
const copy_source* find_key(const std::vector<std::pair<K, copy_source>>& v, const std::optional<copy_source>& all,
                            K key) {
  auto it = std::lower_bound(v.begin(), v.end(), key, [](const auto& e, K k) { return e.first < k; });
  if (it != v.end() && it->first == key) return &it->second;
  return all ? &*all : nullptr;
}
}  // namespace

const copy_source* served_copies::node(node_id nid) const { return find_key(nodes, all_nodes, nid); }
const copy_source* served_copies::block(block_id bid) const { return find_key(blocks, all_blocks, bid); }

}  // namespace pstdb
