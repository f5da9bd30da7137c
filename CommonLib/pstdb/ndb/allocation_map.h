#pragma once
// The allocation map of a writable database: the AMap, PMap, FMap, FPMap and DList
// pages, where new blocks and pages go, and the space a commit frees.
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "pstdb/ndb/db_context.h"
#include "pstdb/ndb/page.h"

namespace pstdb {

// Sizes of the allocation layout of a variant.
struct amap_layout {
  std::uint64_t page_size;    // 512 or 4096
  std::uint64_t unit;         // bytes per AMap bit: 64 or 512
  std::uint64_t region;       // bytes one AMap covers: 0x3E000 or 0x1F0000
  bool writes_map_pages;      // false in the 4096-byte layout (never written)

  static constexpr std::uint64_t first_amap = 0x4400;
  static constexpr std::uint64_t dlist_offset = 0x4200;
  static constexpr std::uint64_t bits = 3968;  // bits per AMap used for allocation
  static constexpr std::uint64_t pmap_step = 0x1F0000;
  static constexpr std::uint64_t fmap_first = 0x1F04800;
  static constexpr std::uint64_t fmap_step = 0x7820000;
  static constexpr std::uint64_t fpmap_first = 0x7C004800;
  static constexpr std::uint64_t fpmap_step = 0x1E0800000ull;

  std::uint64_t amap_offset(std::uint64_t index) const { return first_amap + index * region; }
  std::uint64_t units(std::uint64_t size) const { return (size + unit - 1) / unit; }
  std::uint64_t rounded(std::uint64_t size) const { return units(size) * unit; }
  // Whether the region of the AMap at offset carries a PMap, an FMap or an FPMap.
  bool has_pmap(std::uint64_t amap) const { return writes_map_pages && (amap - first_amap) % pmap_step == 0; }
  bool has_fmap(std::uint64_t amap) const {
    return writes_map_pages && amap + 0x400 >= fmap_first && (amap + 0x400 - fmap_first) % fmap_step == 0;
  }
  bool has_fpmap(std::uint64_t amap) const {
    return writes_map_pages && amap + 0x400 >= fpmap_first && (amap + 0x400 - fpmap_first) % fpmap_step == 0;
  }
};

const amap_layout& amap_layout_of(db_variant v);

class amap_page : public page {
 public:
  // A page read from the file.
  amap_page(const std::shared_ptr<db_context>& db, const page_reference& ref, std::vector<std::uint8_t> bitmap);
  // A new page: the AMap itself and its region's map pages marked used.
  amap_page(const std::shared_ptr<db_context>& db, const page_reference& ref, const amap_layout& layout);

  void init_bitmap(const amap_layout& layout);
  const std::vector<std::uint8_t>& bitmap() const { return m_bitmap; }
  std::uint64_t free_units() const { return m_free; }
  bool is_dirty() const { return m_dirty; }
  void set_dirty(bool dirty) { m_dirty = dirty; }

  // Location of size bytes (a page: a wholly free bitmap byte), or 0 when it does not fit.
  std::uint64_t try_allocate(std::uint64_t size, bool is_page, const amap_layout& layout);
  // Clears the units of [offset, offset + size); invalid_argument when they are not all in use.
  void free_range(std::uint64_t offset, std::uint64_t size, const amap_layout& layout);
  // Sets the units of [offset, offset + size) (rebuild); invalid_argument when outside the data area.
  void mark_allocated(std::uint64_t offset, std::uint64_t size, const amap_layout& layout);
  // Unit index of a location inside this AMap's region.
  std::uint64_t unit_index(std::uint64_t offset, const amap_layout& layout) const;
  bool unit_used(std::uint64_t i) const { return (m_bitmap[i / 8] >> (7 - i % 8)) & 1; }

 private:
  void set_units(std::uint64_t first, std::uint64_t n, bool used);
  void count_free();

  std::vector<std::uint8_t> m_bitmap;
  std::uint64_t m_free = 0;
  bool m_dirty = false;
  // Where the allocation scans start (a region fills from its start; frees lower them).
  std::uint64_t m_unit_hint = 8;
  std::uint64_t m_byte_hint = 1;
  // Runs of this many units were looked for and not found (until the next free).
  std::uint64_t m_no_run_of = UINT64_MAX;
};

class dlist_page : public page {
 public:
  dlist_page(const std::shared_ptr<db_context>& db, const page_reference& ref, std::uint8_t flags,
             std::uint32_t current, const std::vector<std::uint32_t>& packed);

  void set_entry(std::uint32_t amap_index, std::uint64_t free_slots);
  void erase_entry(std::uint32_t amap_index);
  void clear();
  // The AMap with the smallest free-slot count above units; -1 when none.
  std::int64_t find_fit(std::uint64_t units) const;
  std::uint8_t flags() const { return m_flags; }
  std::uint32_t current_page() const { return m_current; }
  std::size_t entry_count() const { return m_index.size(); }
  // Entries (free slots << 20 | index), most free slots first, at most max_entries.
  std::vector<std::uint32_t> packed_entries(std::size_t max_entries) const;

 private:
  using density = std::multimap<std::uint64_t, std::uint32_t>;
  std::uint8_t m_flags;
  std::uint32_t m_current;
  density m_density;
  std::map<std::uint32_t, density::iterator> m_index;
};

// Map pages with fixed contents: PMap and FPMap all 0xFF, FMap all zero.
class pmap_page : public page {
 public:
  using page::page;
  static const std::vector<std::uint8_t>& fill();
};
class fmap_page : public page {
 public:
  using page::page;
  static const std::vector<std::uint8_t>& fill();
};
class fpmap_page : public page {
 public:
  using page::page;
  static const std::vector<std::uint8_t>& fill();
};

class allocation_map {
 public:
  // Loads the DList and the AMaps; rebuilds from the committed B-trees when the
  // header says the AMaps are not valid. database_corrupt for an impossible layout.
  explicit allocation_map(const std::shared_ptr<db_context>& db);

  // File offset for size bytes (a B-tree page when is_page); grows the file when needed.
  std::uint64_t allocate(std::uint64_t size, bool is_page);
  // Frees a committed extent once the next header names a state that no longer uses it.
  void free_allocation(std::uint64_t offset, std::uint64_t size);
  // Applies the frees held back since the last commit (the new header has landed).
  void apply_deferred_frees();
  std::size_t deferred_free_count() const { return m_deferred.size(); }
  // Rebuilds unless the header said the AMaps are valid.
  void sync();
  // Rebuilds the AMaps from the committed B-trees (in memory; written by the next commit).
  void rebuild();
  // Writes the changed AMaps, the new map pages and the DList.
  void write_pages();

  const allocation_info& info() const { return m_info; }
  const amap_layout& layout() const { return *m_layout; }
  std::uint64_t amap_count() const { return m_amaps.size(); }
  std::shared_ptr<amap_page> amap_at(std::uint64_t index) const { return m_amaps.at(index); }
  std::shared_ptr<dlist_page> get_dlist() const { return m_dlist; }

  // Used extents (offset -> size on disk) of the committed state: pages of both
  // trees from the header's roots, and every block the BBT lists.
  static std::map<std::uint64_t, std::uint64_t> committed_extents(db_context& db);

 private:
  std::shared_ptr<db_context> lock_db() const;
  void load_dlist(db_context& db);
  void add_region(db_context& db);
  void apply_free(std::uint64_t offset, std::uint64_t size);
  void add_map_pages(db_context& db, std::uint64_t amap_offset);

  std::weak_ptr<db_context> m_db;
  const amap_layout* m_layout;
  std::vector<std::shared_ptr<amap_page>> m_amaps;
  allocation_info m_info;
  std::shared_ptr<dlist_page> m_dlist;
  std::vector<std::shared_ptr<pmap_page>> m_pmaps;
  std::vector<std::shared_ptr<fmap_page>> m_fmaps;
  std::vector<std::shared_ptr<fpmap_page>> m_fpmaps;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> m_deferred;
  bool m_valid = false;
};

}  // namespace pstdb
