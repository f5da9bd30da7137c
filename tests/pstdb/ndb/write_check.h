/*
 * Opens a written file through pstdb and checks it in one pass, putting each problem into a
 * write_report rather than stopping at the first. check_written_file walks both committed trees
 * from their roots, checking page CRCs and collecting the BBT entries and NBT entries. It then
 * reads each block to check its trailer CRC and signature, and counts the ids that nodes and
 * internal blocks name. Those counts are compared with the BBT ref counts. Every page and block
 * extent goes into one offset-keyed map, which is scanned for overlaps, compared with ibFileEof
 * and, outside ost2013, used to rebuild each AMap for comparison.
 */
#pragma once
// Checks a written file the way the reader does not: page and block CRCs and
// signatures, reference counts against the places naming each block, extents that
// overlap, AMap bits against a fresh rebuild, and fAMapValid.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ndb_test_util.h"
#include "pstdb/ndb/allocation_map.h"
#include "pstdb/ndb/byte_reader.h"
#include "pstdb/ndb/crypt.h"
#include "pstdb/ndb/database_impl.h"
#include "pstdb/ndb/exceptions.h"
#include "pstdb/ndb/file.h"
#include "pstdb/ndb/hex.h"

namespace ndbtest {

// Only errors is always a failure; the id and offset sets are kept apart so a caller can accept
// the ones a file already had.
struct write_report {
  std::vector<std::string> errors;        // always a failure
  std::set<std::uint64_t> count_mismatch;  // blocks whose count is not 1 + places naming them
  std::set<std::uint64_t> orphans;         // blocks named by nothing (count 1 or more)
  std::set<std::uint64_t> leaked_units;    // marked used in an AMap, used by nothing
  // Counts of BBT entries checked and of pages checked, tree pages together with AMap and PMap
  // pages.
  std::uint64_t blocks = 0;
  std::uint64_t pages = 0;
};

inline write_report check_written_file(const std::filesystem::path& path) {
  write_report rep;
  auto f = std::make_shared<pstdb::file>(path.string(), true);
  auto db = pstdb::open_database(f);
  if (!db) {
    rep.errors.push_back("does not open");
    return rep;
  }
  const auto& geo = db->get_geometry();
  const auto info = db->get_allocation_info();
  if (info.fAMapValid != 2) rep.errors.push_back("fAMapValid " + std::to_string(info.fAMapValid));
  // Keyed by offset, so a second extent at the same offset is reported, and the overlap scan later
  // sees extents in offset order.
  std::map<std::uint64_t, std::uint64_t> extents;  // offset -> size
  auto add_extent = [&](std::uint64_t off, std::uint64_t size, const std::string& what) {
    if (!extents.emplace(off, size).second) rep.errors.push_back(what + " shares offset " + pstdb::to_hex(off));
  };
  auto read_bytes = [&](std::uint64_t off, std::size_t n) {
    std::vector<std::uint8_t> b(n);
    f->read(b, off);
    return b;
  };
  auto check_page = [&](const pstdb::page_reference& ref, const std::string& what) {
    auto raw = read_bytes(ref.offset, geo.page_size);
    pstdb::byte_reader r(raw, what);
    // The stored u32 at page_crc must match the CRC of the first page_ptype bytes of the page.
    if (r.u32_at(geo.page_crc) != pstdb::pst_header_crc(raw.data(), geo.page_ptype))
      rep.errors.push_back(what + " page CRC");
    ++rep.pages;
  };
  // Pages of both trees.
  std::vector<pstdb::BBTLEAFENTRY_INFO> blocks;
  std::vector<pstdb::NBTLEAFENTRY_INFO> nodes;
  std::function<void(const pstdb::page_reference&, bool, int)> walk = [&](const pstdb::page_reference& ref, bool bbt,
                                                                           int depth) {
    // A tree deeper than 16 levels throws out of check_written_file instead of being recorded,
    // which bounds the recursion on a looping tree.
    if (depth > 16) throw std::runtime_error("tree too deep");
    const std::string what = std::string(bbt ? "BBT" : "NBT") + " page at " + pstdb::to_hex(ref.offset);
    add_extent(ref.offset, geo.page_size, what);
    check_page(ref, what);
    if (bbt) {
      auto p = db->read_bbt_page(ref);
      if (auto leaf = std::dynamic_pointer_cast<pstdb::bbt_leaf_page>(p)) {
        for (const auto& [k, e] : leaf->entries()) blocks.push_back(e);
      } else {
        for (const auto& e : std::dynamic_pointer_cast<pstdb::bbt_nonleaf_page>(p)->entries()) walk(e.ref, true, depth + 1);
      }
    } else {
      auto p = db->read_nbt_page(ref);
      if (auto leaf = std::dynamic_pointer_cast<pstdb::nbt_leaf_page>(p)) {
        for (const auto& [k, e] : leaf->entries()) nodes.push_back(e);
      } else {
        for (const auto& e : std::dynamic_pointer_cast<pstdb::nbt_nonleaf_page>(p)->entries()) walk(e.ref, false, depth + 1);
      }
    }
  };
  walk(db->committed_root(false), false, 0);
  walk(db->committed_root(true), true, 0);

  std::map<std::uint64_t, std::uint64_t> namers;
  for (const auto& n : nodes) {
    // Bit 0 is cleared so that a reference with that bit set counts toward the plain id the BBT is
    // keyed by.
    if (n.data_bid) ++namers[n.data_bid & ~1ull];
    if (n.sub_bid) ++namers[n.sub_bid & ~1ull];
  }
  for (const auto& e : blocks) {
    ++rep.blocks;
    const std::string what = "block " + pstdb::to_hex(e.ref.id);
    // A block takes its aligned size on disk, and its trailer sits at the end of that span: the
    // CRC is found block_trailer_crc bytes before the end, the signature block_trailer_sig bytes
    // before it.
    std::uint64_t aligned = geo.aligned_block_size(e.size);
    add_extent(e.ref.offset, aligned, what);
    auto raw = read_bytes(e.ref.offset, static_cast<std::size_t>(aligned));
    pstdb::byte_reader r(raw, what);
    if (r.u32_at(aligned - geo.block_trailer_crc) != pstdb::pst_header_crc(raw.data(), e.size))
      rep.errors.push_back(what + " CRC");
    if (r.u16_at(aligned - geo.block_trailer_sig) != pstdb::compute_signature(e.ref.id, e.ref.offset))
      rep.errors.push_back(what + " signature");
    // Only internal blocks name other blocks, so data blocks are not parsed.
    if (!pstdb::bid_is_internal(e.ref.id)) continue;
    try {
      auto b = db->read_block(db, e);
      if (auto x = std::dynamic_pointer_cast<pstdb::extended_block>(b)) {
        for (auto id : x->get_child_ids()) ++namers[id & ~1ull];
      } else if (auto sl = std::dynamic_pointer_cast<pstdb::subnode_leaf_block>(b)) {
        for (const auto& [nid, v] : sl->entries()) {
          if (v.data_bid) ++namers[v.data_bid & ~1ull];
          if (v.sub_bid) ++namers[v.sub_bid & ~1ull];
        }
      } else if (auto si = std::dynamic_pointer_cast<pstdb::subnode_nonleaf_block>(b)) {
        for (const auto& [nid, id] : si->entries()) ++namers[id & ~1ull];
      }
    } catch (const pstdb::database_corrupt& ex) {
      rep.errors.push_back(what + ": " + ex.what());
    }
  }
  for (const auto& e : blocks) {
    // For example, a block named by one node's data_bid and by one extended block has n = 2 and
    // must hold ref_count 3.
    std::uint64_t n = namers.count(e.ref.id) ? namers[e.ref.id] : 0;
    if (n == 0) rep.orphans.insert(e.ref.id);
    if (e.ref_count != n + 1) rep.count_mismatch.insert(e.ref.id);
  }
  for (const auto& [id, n] : namers) {
    // Linear search over all BBT entries for each named id.
    bool found = std::any_of(blocks.begin(), blocks.end(), [&](const auto& e) { return e.ref.id == id; });
    if (!found) rep.errors.push_back("block " + pstdb::to_hex(id) + " is named but not in the BBT");
  }
  // Overlaps.
  std::uint64_t end = 0;
  for (const auto& [off, size] : extents) {
    // end is the furthest end seen so far. For example, an extent at 0x4000 of size 0x200 followed
    // by one at 0x4100 is flagged, because 0x4100 < 0x4200.
    if (off < end) rep.errors.push_back("extent at " + pstdb::to_hex(off) + " overlaps the previous one");
    end = std::max(end, off + size);
  }
  if (end > info.ibFileEof) rep.errors.push_back("an extent ends past ibFileEof");
  // AMaps against a fresh rebuild (the small layout only: the 4096-byte one is never written).
  if (geo.variant != pstdb::db_variant::ost2013) {
    const auto& L = pstdb::amap_layout_of(geo.variant);
    // One AMap per region from first_amap through ibAMapLast; when ibAMapLast equals first_amap,
    // the count is 1.
    const std::uint64_t count = (info.ibAMapLast - L.first_amap) / L.region + 1;
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint64_t off = L.amap_offset(i);
      check_page({off, off}, "AMap at " + pstdb::to_hex(off));
      auto found = db->read_amap_page({off, off});
      pstdb::amap_page fresh(db, {off, off}, L);
      for (const auto& [eo, es] : extents)
        if (eo > off && eo < off + L.region) fresh.mark_allocated(eo, es, L);
      for (std::uint64_t u = 0; u < L.bits; ++u) {
        bool have = found->unit_used(u), want = fresh.unit_used(u);
        // A unit used in the rebuild but free on disk is an error. The reverse case is only
        // recorded as leaked, by its file offset.
        if (want && !have)
          rep.errors.push_back("AMap at " + pstdb::to_hex(off) + " marks used unit " + std::to_string(u) + " free");
        if (have && !want) rep.leaked_units.insert(off + u * L.unit);
      }
      // Where has_pmap says this AMap has one, the PMap page 0x200 past it is CRC-checked as well.
      if (L.has_pmap(off)) check_page({off + 0x200, off + 0x200}, "PMap");
    }
  }
  return rep;
}

}  // namespace ndbtest
