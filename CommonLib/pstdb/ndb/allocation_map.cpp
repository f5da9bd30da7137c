/*
 * Keeps the free-space bookkeeping of a writable file: one AMap bitmap per region, where each bit
 * marks one allocation unit used, a DList that orders the AMaps by free units, and the fixed PMap,
 * FMap and FPMap pages that new regions carry. allocation_map loads or rebuilds the AMaps, serves
 * allocate from the DList's best candidates and grows the file by whole regions when none fits.
 * Frees are queued by free_allocation and reach the bitmaps only through apply_deferred_frees,
 * once a new header no longer names them. write_pages then writes the changed AMaps, the queued
 * map pages and the DList; the public entry points that change state take pst_file_mutex.
 */
#include "pstdb/ndb/allocation_map.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>

#include "pstdb/ndb/exceptions.h"
#include "pstdb/ndb/file.h"
#include "pstdb/ndb/hex.h"

namespace pstdb {

namespace {

// Each region is bits units long: 3968 × 64 = 0x3E000 here and 3968 × 512 = 0x1F0000 in the large
// layout, so one AMap's 496 bitmap bytes cover exactly its region.
const amap_layout small_layout{512, 64, 0x3E000, true};
const amap_layout large_layout{4096, 512, 0x1F0000, false};

// B-trees deeper than this are loops in a damaged file.
constexpr int max_btree_depth = 16;

}  // namespace

// Only ost2013 uses the 4096-byte layout; every other variant shares the 512-byte one.
const amap_layout& amap_layout_of(db_variant v) { return v == db_variant::ost2013 ? large_layout : small_layout; }

// ---------------------------------------------------------------- amap_page

amap_page::amap_page(const std::shared_ptr<db_context>& db, const page_reference& ref,
                     std::vector<std::uint8_t> bitmap)
    : page(db, ref), m_bitmap(std::move(bitmap)) {
  // A bitmap shorter than bits/8 bytes is padded with 0xFF, so units it does not describe count as
  // used and are never handed out.
  if (m_bitmap.size() < amap_layout::bits / 8) m_bitmap.resize(amap_layout::bits / 8, 0xFF);
  count_free();
}

amap_page::amap_page(const std::shared_ptr<db_context>& db, const page_reference& ref, const amap_layout& layout)
    : page(db, ref) {
  init_bitmap(layout);
}

// Puts the hints back at the start of the region and forgets failed searches, then counts the
// clear bits from scratch.
void amap_page::count_free() {
  m_unit_hint = 8;
  m_byte_hint = 1;
  m_no_run_of = UINT64_MAX;
  m_free = 0;
  for (std::uint64_t i = 0; i < amap_layout::bits; ++i)
    if (!unit_used(i)) ++m_free;
}

void amap_page::init_bitmap(const amap_layout& layout) {
  const std::uint64_t off = m_ref.offset;
  // Every unit starts free; the fixed pages are then marked used byte by byte.
  m_bitmap.assign(amap_layout::bits / 8, 0);
  // One bitmap byte covers eight units: one 512-byte page in the small layout,
  // the whole 4096-byte AMap page in the large one.
  m_bitmap[0] = 0xFF;
  // In the small layout byte 1 covers bytes 0x200–0x3FF of the region and byte 2 bytes
  // 0x400–0x5FF, where add_map_pages places the PMap and the FMap or FPMap.
  if (layout.has_pmap(off)) m_bitmap[1] = 0xFF;
  if (layout.has_fmap(off) || layout.has_fpmap(off)) m_bitmap[2] = 0xFF;
  count_free();
  // A new AMap is dirty, so write_pages writes it even before any allocation touches it.
  m_dirty = true;
}

void amap_page::set_units(std::uint64_t first, std::uint64_t n, bool used) {
  for (std::uint64_t i = first; i < first + n; ++i) {
    // Bits run most significant first: unit 10 lives in byte 1 under mask 0x80 >> 2 = 0x20. The
    // free count is left for the caller to adjust.
    std::uint8_t mask = static_cast<std::uint8_t>(0x80u >> (i % 8));
    if (used)
      m_bitmap[i / 8] |= mask;
    else
      m_bitmap[i / 8] &= static_cast<std::uint8_t>(~mask);
  }
  m_dirty = true;
}

std::uint64_t amap_page::unit_index(std::uint64_t offset, const amap_layout& layout) const {
  const std::uint64_t base = m_ref.offset;
  // Example in the small layout: base 0x4400 and offset 0x4640 give 0x240 / 64 = unit 9; offsets
  // below base or at base + region and beyond throw.
  if (offset < base || offset - base >= layout.region)
    throw std::invalid_argument("location not corresponding to current page");
  return (offset - base) / layout.unit;
}

// First fit from the start of the region. The scans begin at the hints: every
// unit below m_unit_hint is used, and no bitmap byte below m_byte_hint is wholly free.
std::uint64_t amap_page::try_allocate(std::uint64_t size, bool is_page, const amap_layout& layout) {
  // units rounds up: in the small layout 100 bytes take 2 units of 64 bytes, so 128 bytes.
  const std::uint64_t n = layout.units(size);
  // A zero-size request and one larger than the free count both fail at once, without scanning.
  if (m_free < n || n == 0) return 0;
  const std::uint64_t base = m_ref.offset;
  if (is_page) {
    // A page takes a wholly free bitmap byte, so pages stay page-aligned.
    // (Eight units are one page in both layouts.)
    for (std::uint64_t j = std::max<std::uint64_t>(1, m_byte_hint); j < amap_layout::bits / 8; ++j) {
      if (m_bitmap[j] != 0) continue;
      set_units(j * 8, 8, true);
      m_free -= 8;
      // No byte before j + 1 is wholly free any more.
      m_byte_hint = j + 1;
      // The unit hint moves past the new page only when it pointed at its first unit; otherwise a
      // free unit still lies lower.
      if (m_unit_hint == j * 8) m_unit_hint = j * 8 + 8;
      return base + j * 8 * layout.unit;
    }
    // No wholly free byte remains from the hint on, so later page requests return 0 at once until
    // a free lowers the hint.
    m_byte_hint = amap_layout::bits / 8;
    return 0;
  }
  // A run at least this long was already sought and not found, and no free has happened since, so
  // it cannot be found now.
  if (n >= m_no_run_of) return 0;
  std::uint64_t run = 0;
  std::uint64_t first_free = amap_layout::bits;
  // Unit scans never start below 8, the byte that holds the AMap page itself.
  for (std::uint64_t i = std::max<std::uint64_t>(8, m_unit_hint); i < amap_layout::bits; ++i) {
    // Skip whole used bytes quickly.
    if (run == 0 && i % 8 == 0 && m_bitmap[i / 8] == 0xFF) {
      i += 7;
      continue;
    }
    if (unit_used(i)) {
      run = 0;
      continue;
    }
    // first_free keeps the lowest free unit seen, where the hint must stay if this request lands
    // higher.
    if (first_free == amap_layout::bits) first_free = i;
    if (++run == n) {
      std::uint64_t first = i + 1 - n;
      set_units(first, n, true);
      m_free -= n;
      // Example with n = 3: unit 8 free, 9 used, 10–12 free gives first_free 8 and first 10, so
      // the hint stays at 8 for smaller later requests.
      m_unit_hint = first_free == first ? first + n : first_free;
      return base + first * layout.unit;
    }
  }
  // On failure the hint moves to the first free unit seen, or to bits when none was, and this size
  // is remembered as not fitting.
  m_unit_hint = first_free;
  m_no_run_of = n;
  return 0;
}

void amap_page::free_range(std::uint64_t offset, std::uint64_t size, const amap_layout& layout) {
  std::uint64_t i = unit_index(offset, layout);
  std::uint64_t n = layout.units(size);
  // Units 0–7 are the AMap page itself and can never be freed.
  if (i < 8) throw std::invalid_argument("invalid location address");
  if (i + n > amap_layout::bits) throw std::invalid_argument("size crossing data section boundary");
  // Every unit is checked before any is cleared, so a rejected free leaves the bitmap and the
  // count unchanged.
  for (std::uint64_t k = i; k < i + n; ++k)
    if (!unit_used(k)) throw std::invalid_argument("invalid location.");
  set_units(i, n, false);
  m_free += n;
  // The hints are lower bounds, so lowering them to the freed range keeps them true; the failed
  // size is forgotten because longer runs may now exist.
  m_unit_hint = std::min(m_unit_hint, i);
  m_byte_hint = std::min(m_byte_hint, i / 8);
  m_no_run_of = UINT64_MAX;
}

void amap_page::mark_allocated(std::uint64_t offset, std::uint64_t size, const amap_layout& layout) {
  std::uint64_t i = unit_index(offset, layout);
  std::uint64_t n = layout.units(size);
  if (i < 8) throw std::invalid_argument("invalid location address");
  if (i + n > amap_layout::bits) throw std::invalid_argument("size crossing data section boundary");
  // Only units not already set reduce the free count, so overlapping or repeated extents during a
  // rebuild are counted once.
  std::uint64_t fresh = 0;
  for (std::uint64_t k = i; k < i + n; ++k)
    if (!unit_used(k)) ++fresh;
  set_units(i, n, true);
  m_free -= fresh;
}

// ---------------------------------------------------------------- dlist_page

dlist_page::dlist_page(const std::shared_ptr<db_context>& db, const page_reference& ref, std::uint8_t flags,
                       std::uint32_t current, const std::vector<std::uint32_t>& packed)
    : page(db, ref), m_flags(flags), m_current(current) {
  // Each packed entry carries the AMap index in its low 20 bits and its free-slot count above
  // them.
  for (std::uint32_t e : packed) set_entry(e & 0xFFFFF, e >> 20);
}

void dlist_page::set_entry(std::uint32_t amap_index, std::uint64_t free_slots) {
  // upper_bound keeps equal counts in insertion order. An entry already listed
  // moves with its node (no allocation per change).
  auto found = m_index.find(amap_index);
  if (found == m_index.end()) {
    // A new entry goes after any with an equal count, so among ties the newest sorts last.
    auto it = m_density.insert(m_density.upper_bound(free_slots), {free_slots, amap_index});
    m_index.emplace(amap_index, it);
  } else {
    // Where the new count still sorts between its neighbours (and before an equal
    // successor's place), the entry stays: inserting before that successor is
    // where upper_bound would put it, without the search.
    const auto next = std::next(found->second);
    // Example: with neighbours counting 4 and 9, an entry changed to 6 keeps its place; changed to
    // 9 it must move after the 9.
    const bool stays = (next == m_density.end() || next->first > free_slots) &&
                       (found->second == m_density.begin() || std::prev(found->second)->first <= free_slots);
    // The node is extracted and reinserted rather than erased, so the index map's iterator can be
    // reassigned to the same node.
    auto node = m_density.extract(found->second);
    node.key() = free_slots;
    found->second = m_density.insert(stays ? next : m_density.upper_bound(free_slots), std::move(node));
  }
  // The current page is the AMap with the most free slots, the last among equals.
  m_current = m_density.rbegin()->second;
}

void dlist_page::erase_entry(std::uint32_t amap_index) {
  auto found = m_index.find(amap_index);
  if (found == m_index.end()) return;
  m_density.erase(found->second);
  m_index.erase(found);
  // With the list empty, m_current keeps its previous value.
  if (!m_density.empty()) m_current = m_density.rbegin()->second;
}

void dlist_page::clear() {
  m_density.clear();
  // m_current and m_flags are left as they were.
  m_index.clear();
}

std::int64_t dlist_page::find_fit(std::uint64_t units) const {
  // upper_bound asks for strictly more free slots than units: with counts {2, 3, 5} and units 3
  // the AMap with 5 is chosen.
  auto it = m_density.upper_bound(units);
  return it == m_density.end() ? -1 : static_cast<std::int64_t>(it->second);
}

std::vector<std::uint32_t> dlist_page::packed_entries(std::size_t max_entries) const {
  std::vector<std::uint32_t> out;
  for (auto it = m_density.rbegin(); it != m_density.rend() && out.size() < max_entries; ++it) {
    // Counts are capped at 0xFFF to fit the 12 bits above the 20-bit index.
    std::uint64_t slots = std::min<std::uint64_t>(it->first, 0xFFF);
    out.push_back(static_cast<std::uint32_t>(slots << 20) | (it->second & 0xFFFFF));
  }
  return out;
}

// ---------------------------------------------------------------- fixed map pages

const std::vector<std::uint8_t>& pmap_page::fill() {
  // Each image is 496 bytes, the same size as an AMap bitmap.
  static const std::vector<std::uint8_t> image(496, 0xFF);
  return image;
}
const std::vector<std::uint8_t>& fmap_page::fill() {
  static const std::vector<std::uint8_t> image(496, 0x00);
  return image;
}
const std::vector<std::uint8_t>& fpmap_page::fill() {
  static const std::vector<std::uint8_t> image(496, 0xFF);
  return image;
}

// ---------------------------------------------------------------- allocation_map

allocation_map::allocation_map(const std::shared_ptr<db_context>& db)
    : m_db(db), m_layout(&amap_layout_of(db->get_variant())), m_info(db->get_allocation_info()) {
  // The mutex is recursive, so rebuild can lock it again when called from here.
  std::lock_guard<boost::recursive_mutex> lock(pst_file_mutex);
  const amap_layout& L = *m_layout;
  // ibAMapLast must be first_amap plus a whole number of regions; for example 0x4400 + 2 × 0x3E000
  // in the small layout gives a count of 3.
  if (m_info.ibAMapLast < amap_layout::first_amap || (m_info.ibAMapLast - amap_layout::first_amap) % L.region != 0)
    throw database_corrupt("allocation map: last AMap at " + to_hex(m_info.ibAMapLast) +
                           " is not an AMap location");
  if (m_info.ibAMapLast + L.page_size > m_info.ibFileEof)
    throw database_corrupt("allocation map: last AMap at " + to_hex(m_info.ibAMapLast) + " lies past the end " +
                           to_hex(m_info.ibFileEof));
  // The AMaps are sized from the header's end of file: a claim past what the
  // file holds would allocate for bytes that are not there.
  const std::uint64_t real_size = db->get_file_size();
  if (m_info.ibFileEof > real_size)
    throw database_corrupt("allocation map: the header's end of file " + to_hex(m_info.ibFileEof) +
                           " lies past the file's real size " + to_hex(real_size));
  const std::uint64_t count = (m_info.ibAMapLast - amap_layout::first_amap) / L.region + 1;
  load_dlist(*db);
  // Only the value 2 marks the stored AMaps as usable; any other value leads to a rebuild.
  m_valid = m_info.fAMapValid == 2;
  if (!m_valid) {
    // The empty slots only fix the count for rebuild, which creates every page.
    m_amaps.resize(static_cast<std::size_t>(count));
    rebuild();
    return;
  }
  m_amaps.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t off = L.amap_offset(i);
    m_amaps.push_back(db->read_amap_page(page_reference{off, off}));
  }
  // A DList naming an AMap the file lacks is ignored; one that lists none is refilled.
  std::vector<std::uint32_t> stale;
  for (const auto& packed : m_dlist->packed_entries(SIZE_MAX)) {
    if ((packed & 0xFFFFF) >= count) stale.push_back(packed & 0xFFFFF);
  }
  // Stale entries are collected first and erased afterwards, apart from the walk over the packed
  // list.
  for (auto idx : stale) m_dlist->erase_entry(idx);
  // Every AMap's entry is reset from its bitmap, so the DList agrees with the pages whatever
  // counts it stored.
  for (std::uint64_t i = 0; i < count; ++i) m_dlist->set_entry(static_cast<std::uint32_t>(i), m_amaps[i]->free_units());
  // Pages just read match the file, so none needs writing until it changes.
  for (auto& a : m_amaps) a->set_dirty(false);
}

// Building a shared_ptr from an expired weak_ptr throws std::bad_weak_ptr, so calls fail outright
// once the database is gone.
std::shared_ptr<db_context> allocation_map::lock_db() const { return std::shared_ptr<db_context>(m_db); }

void allocation_map::load_dlist(db_context& db) {
  try {
    m_dlist = db.read_dlist_page();
  } catch (const unexpected_page&) {
    // A DList that cannot be read as one is replaced by a new page.
    m_dlist = db.create_dlist_page();
  }
}

std::uint64_t allocation_map::allocate(std::uint64_t size, bool is_page) {
  std::lock_guard<boost::recursive_mutex> lock(pst_file_mutex);
  const amap_layout& L = *m_layout;
  // The first page of each region is its AMap, so no request may need more than a region less one
  // page: 0x3E000 − 512 bytes in the small layout.
  if (size > L.region - L.page_size) throw std::invalid_argument("size crossing data section boundary");
  auto db = lock_db();
  const std::uint64_t n = L.units(size);
  // Tried in order: the tightest AMap the DList names, then the one with most room.
  std::vector<std::uint64_t> tries;
  std::int64_t fit = m_dlist->find_fit(n);
  // An index past the loaded AMaps is ignored.
  if (fit >= 0 && static_cast<std::uint64_t>(fit) < m_amaps.size()) tries.push_back(static_cast<std::uint64_t>(fit));
  std::uint64_t current = m_dlist->current_page();
  // The current page is tried second, and only when it differs from the tightest fit.
  if (current < m_amaps.size() && (tries.empty() || tries[0] != current)) tries.push_back(current);
  for (std::uint64_t h : tries) {
    auto& amap = m_amaps[h];
    std::uint64_t where = amap->try_allocate(size, is_page, L);
    if (where != 0) {
      m_dlist->set_entry(static_cast<std::uint32_t>(h), amap->free_units());
      // Clamped so a stale free count stops at zero instead of wrapping.
      m_info.cbAMapFree -= std::min(m_info.cbAMapFree, L.rounded(size));
      return where;
    }
  }
  // Each pass adds one region at the end of the file and tries only that one; its DList entry is
  // set whether or not the request fit.
  for (;;) {
    add_region(*db);
    auto& amap = m_amaps.back();
    std::uint64_t where = amap->try_allocate(size, is_page, L);
    m_dlist->set_entry(static_cast<std::uint32_t>(m_amaps.size() - 1), amap->free_units());
    if (where != 0) {
      m_info.cbAMapFree -= std::min(m_info.cbAMapFree, L.rounded(size));
      // Unlike the path above, the header info is handed on here because the file grew.
      db->note_allocation_info(m_info);
      return where;
    }
  }
}

// Growth writes zeros past the old end and nothing else: the header on disk keeps
// naming the last committed state until the next commit.
void allocation_map::add_region(db_context& db) {
  const amap_layout& L = *m_layout;
  if (db.get_variant() == db_variant::ost2013) throw std::runtime_error("OST Writing NOT supported.");
  // The new AMap sits one region past the last one, and its region ends one region further on.
  const std::uint64_t w = m_info.ibAMapLast + L.region;
  const std::uint64_t end = w + L.region;
  if (db.get_variant() == db_variant::ansi && end > 0x7FFFFFFFull)
    throw std::runtime_error("an ANSI personal-folder file cannot grow past 2 GB");
  // Zeroing starts at the old end of file when that lies past w, so bytes already in the file are
  // kept.
  db.zero_fill(std::max(w, m_info.ibFileEof), end);
  auto amap = db.create_amap_page(page_reference{w, w});
  m_amaps.push_back(amap);
  add_map_pages(db, w);
  m_info.ibAMapLast = w;
  m_info.ibFileEof = std::max(m_info.ibFileEof, end);
  // The added free bytes are the new AMap's free units times the unit size, counted after its own
  // page and map pages were marked used.
  m_info.cbAMapFree += amap->free_units() * L.unit;
  db.note_allocation_info(m_info);
}

void allocation_map::add_map_pages(db_context& db, std::uint64_t amap_offset) {
  const amap_layout& L = *m_layout;
  auto self_db = lock_db();
  if (L.has_pmap(amap_offset)) {
    // 0x200 and 0x400 are the second and third 512-byte pages of the region, the bytes init_bitmap
    // marked used for these pages.
    std::uint64_t at = amap_offset + 0x200;
    // Queued map pages are written and dropped by write_pages.
    m_pmaps.push_back(std::make_shared<pmap_page>(self_db, page_reference{at, at}));
  }
  if (L.has_fmap(amap_offset)) {
    std::uint64_t at = amap_offset + 0x400;
    m_fmaps.push_back(std::make_shared<fmap_page>(self_db, page_reference{at, at}));
  }
  if (L.has_fpmap(amap_offset)) {
    std::uint64_t at = amap_offset + 0x400;
    m_fpmaps.push_back(std::make_shared<fpmap_page>(self_db, page_reference{at, at}));
  }
  (void)db;
}

void allocation_map::free_allocation(std::uint64_t offset, std::uint64_t size) {
  // Offset 0 is ignored, so freeing a location never assigned does nothing.
  if (offset == 0) return;
  std::lock_guard<boost::recursive_mutex> lock(pst_file_mutex);
  const amap_layout& L = *m_layout;
  // Checked now, so a bad location fails at this call rather than when the queue is applied.
  if (offset <= amap_layout::first_amap || (offset - amap_layout::first_amap) / L.region >= m_amaps.size())
    throw unexpected_page("nonsensical page location; past eof");
  // Held back: the extent may still belong to the committed state on disk until the next header
  // lands.
  m_deferred.emplace_back(offset, size);
}

void allocation_map::apply_deferred_frees() {
  std::lock_guard<boost::recursive_mutex> lock(pst_file_mutex);
  // The queue is moved out before applying, so frees queued meanwhile wait for the next call.
  auto frees = std::move(m_deferred);
  // Clearing makes the moved-from vector certainly empty.
  m_deferred.clear();
  for (const auto& [offset, size] : frees) apply_free(offset, size);
}

void allocation_map::apply_free(std::uint64_t offset, std::uint64_t size) {
  const amap_layout& L = *m_layout;
  std::uint64_t k = (offset - amap_layout::first_amap) / L.region;
  if (offset <= amap_layout::first_amap || k >= m_amaps.size())
    throw unexpected_page("nonsensical page location; past eof");
  // free_range throws when any unit of the range is not in use.
  m_amaps[k]->free_range(offset, size, L);
  m_dlist->set_entry(static_cast<std::uint32_t>(k), m_amaps[k]->free_units());
  m_info.cbAMapFree += L.rounded(size);
}

void allocation_map::sync() {
  std::lock_guard<boost::recursive_mutex> lock(pst_file_mutex);
  // rebuild sets m_valid, so later calls do nothing.
  if (!m_valid) rebuild();
}

std::map<std::uint64_t, std::uint64_t> allocation_map::committed_extents(db_context& db) {
  std::map<std::uint64_t, std::uint64_t> extents;
  // B-tree pages are noted with the geometry's page size; blocks with their size on disk.
  const std::uint64_t page_size = db.get_geometry().page_size;
  std::uint64_t pages = 0;
  // Bounds the walk by the pages the file could hold, so trees whose pages point back at each
  // other end with an error instead of looping.
  const std::uint64_t most_pages = db.get_file_eof() / page_size + 1;
  // emplace keeps the first size noted for an offset; a repeated offset is not overwritten.
  auto note = [&](std::uint64_t offset, std::uint64_t size) { extents.emplace(offset, size); };
  // Pages are read afresh (not through the cached roots) so the walk sees what is on disk.
  std::function<void(const page_reference&, bool, int)> walk = [&](const page_reference& ref, bool bbt, int depth) {
    if (depth > max_btree_depth || ++pages > most_pages)
      throw database_corrupt("allocation map rebuild: B-tree deeper than " + std::to_string(max_btree_depth) +
                             " levels or with more pages than the file holds");
    note(ref.offset, page_size);
    if (bbt) {
      auto p = db.read_bbt_page(ref);
      if (auto leaf = std::dynamic_pointer_cast<bbt_leaf_page>(p)) {
        // BBT leaves list every block, sized by get_block_disk_size to what it takes on disk.
        for (const auto& [key, e] : leaf->entries()) note(e.ref.offset, db.get_block_disk_size(e.size));
        return;
      }
      auto mid = std::dynamic_pointer_cast<bbt_nonleaf_page>(p);
      for (const auto& e : mid->entries()) walk(e.ref, true, depth + 1);
    } else {
      auto p = db.read_nbt_page(ref);
      // An NBT leaf names no extent beyond its own page, already noted.
      if (std::dynamic_pointer_cast<nbt_leaf_page>(p)) return;
      auto mid = std::dynamic_pointer_cast<nbt_nonleaf_page>(p);
      for (const auto& e : mid->entries()) walk(e.ref, false, depth + 1);
    }
  };
  // NBT first, then BBT, both from the roots of the committed header.
  walk(db.committed_root(false), false, 0);
  walk(db.committed_root(true), true, 0);
  return extents;
}

void allocation_map::rebuild() {
  std::lock_guard<boost::recursive_mutex> lock(pst_file_mutex);
  auto db = lock_db();
  const amap_layout& L = *m_layout;
  const std::uint64_t count = m_amaps.size();
  auto extents = committed_extents(*db);
  // The new AMaps are built aside; the members change only after every extent is marked, so a
  // corrupt tree leaves the loaded state as it was.
  std::vector<std::shared_ptr<amap_page>> fresh;
  fresh.reserve(static_cast<std::size_t>(count));
  allocation_info info = m_info;
  // Free counts are summed afresh below; the PMap free count is set to zero.
  info.cbAMapFree = 0;
  info.cbPMapFree = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t off = L.amap_offset(i);
    fresh.push_back(db->create_amap_page(page_reference{off, off}));
  }
  for (const auto& [offset, size] : extents) {
    // Each extent must fall in one of the existing regions; offsets up to first_amap and past the
    // last region are rejected.
    if (offset <= amap_layout::first_amap || (offset - amap_layout::first_amap) / L.region >= count)
      throw database_corrupt("allocation map rebuild: extent at " + to_hex(offset) + " lies outside the AMaps");
    std::uint64_t k = (offset - amap_layout::first_amap) / L.region;
    try {
      fresh[k]->mark_allocated(offset, size, L);
    } catch (const std::invalid_argument& e) {
      // invalid_argument from mark_allocated, for an extent in the AMap page itself or crossing
      // the region's end, becomes database_corrupt.
      throw database_corrupt("allocation map rebuild: extent at " + to_hex(offset) + " of " + std::to_string(size) +
                             " bytes cannot be marked: " + e.what());
    }
  }
  // The DList and the queued map pages are rebuilt for every region, so the next write_pages
  // writes all map pages again.
  m_dlist->clear();
  m_pmaps.clear();
  m_fmaps.clear();
  m_fpmaps.clear();
  for (std::uint64_t i = 0; i < count; ++i) {
    info.cbAMapFree += fresh[i]->free_units() * L.unit;
    m_dlist->set_entry(static_cast<std::uint32_t>(i), fresh[i]->free_units());
    add_map_pages(*db, L.amap_offset(i));
  }
  m_amaps = std::move(fresh);
  m_info = info;
  m_valid = true;
  // The rebuilt info goes to the database here and reaches the file with the next commit.
  db->note_allocation_info(m_info);
}

void allocation_map::write_pages() {
  std::lock_guard<boost::recursive_mutex> lock(pst_file_mutex);
  auto db = lock_db();
  for (auto& a : m_amaps) {
    // Only changed AMaps are written.
    if (!a->is_dirty()) continue;
    db->write_amap_page(a);
    a->set_dirty(false);
  }
  // Map pages are queued only by add_region and rebuild; each is written once and then dropped.
  for (auto& p : m_pmaps) db->write_pmap_page(p);
  m_pmaps.clear();
  for (auto& p : m_fmaps) db->write_fmap_page(p);
  m_fmaps.clear();
  for (auto& p : m_fpmaps) db->write_fpmap_page(p);
  m_fpmaps.clear();
  // The DList is written on every call.
  db->write_dlist_page(m_dlist);
}

}  // namespace pstdb
