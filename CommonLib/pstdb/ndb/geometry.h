#pragma once
// Layout constants of the three file variants. The variant is chosen once, when
// the file is opened; every layout decision afterwards reads it from here.
#include <cstdint>

namespace pstdb {

enum class db_variant { ansi, unicode, ost2013 };

struct variant_geometry {
  db_variant variant;
  std::uint32_t header_size;      // bytes of the header copy
  std::uint32_t id_width;         // on-disk width of block/page ids and file offsets (4 or 8)

  // Header field offsets.
  std::uint32_t hdr_bid_next_b;
  std::uint32_t hdr_bid_next_p;
  std::uint32_t hdr_rgnid;
  std::uint32_t hdr_file_eof;
  std::uint32_t hdr_amap_last;
  std::uint32_t hdr_amap_free;
  std::uint32_t hdr_pmap_free;
  std::uint32_t hdr_nbt_root;
  std::uint32_t hdr_bbt_root;
  std::uint32_t hdr_amap_valid;
  std::uint32_t hdr_crypt_method;

  // B-tree pages.
  std::uint32_t page_size;
  std::uint32_t page_entries_size;  // bytes of the entries area
  std::uint32_t page_cent;          // offsets of cEnt, cEntMax, cbEnt, cLevel
  std::uint32_t page_cent_width;    // 1 or 2
  std::uint32_t page_centmax;
  std::uint32_t page_cbent;
  std::uint32_t page_clevel;
  std::uint32_t page_ptype;
  std::uint32_t page_ptype_repeat;
  std::uint32_t page_sig;
  std::uint32_t page_crc;
  std::uint32_t page_id;
  std::uint32_t bbt_leaf_entry_size;
  std::uint32_t nbt_leaf_entry_size;
  std::uint32_t nonleaf_entry_size;
  std::uint32_t bbt_leaf_max_entries;
  std::uint32_t nbt_leaf_max_entries;
  std::uint32_t nonleaf_max_entries;
  bool bbt_has_inflated_size;

  // Blocks.
  std::uint32_t block_trailer_size;
  std::uint32_t block_trailer_cb;   // distance back from the aligned end
  std::uint32_t block_trailer_sig;
  std::uint32_t block_trailer_crc;
  std::uint32_t block_trailer_bid;
  std::uint32_t block_alignment;
  std::uint32_t max_aligned_block_size;
  std::uint32_t max_block_payload;  // largest stored size of an external block
  std::uint32_t extended_fanout;
  std::uint32_t extended_header_size;  // 8: btype, cLevel, cEnt, lcbTotal

  // Subnode blocks.
  std::uint32_t sub_entries_start;
  std::uint32_t sl_entry_size;
  std::uint32_t si_entry_size;
  std::uint32_t sl_max_entries;
  std::uint32_t si_max_entries;

  // Aligned on-disk size of a block whose stored size is cb.
  std::uint64_t aligned_block_size(std::uint64_t cb) const {
    std::uint64_t a = block_alignment;
    return (cb + block_trailer_size + a - 1) / a * a;
  }
  std::uint64_t level1_capacity() const { return std::uint64_t(max_block_payload) * extended_fanout; }
};

extern const variant_geometry ansi_geometry;
extern const variant_geometry unicode_geometry;
extern const variant_geometry ost2013_geometry;

const variant_geometry& geometry_of(db_variant v);

// Page types of the trailer's ptype byte.
enum page_type : std::uint8_t {
  page_type_bbt = 0x80,
  page_type_nbt = 0x81,
  page_type_fmap = 0x82,
  page_type_pmap = 0x83,
  page_type_amap = 0x84,
  page_type_fpmap = 0x85,
  page_type_dlist = 0x86,
};

// bCryptMethod of the header.
enum crypt_method : std::uint8_t { crypt_none = 0, crypt_permute = 1, crypt_cyclic = 2 };

}  // namespace pstdb
