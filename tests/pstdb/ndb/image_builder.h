/*
 * Assembles a node-database file image in a byte vector, block by block, with the two B-trees and
 * the header written last. Each block adder lays out its payload and hands it to add_raw_block,
 * which appends it at the aligned end of the file with its trailer and records its block B-tree
 * entry in a sorted map. add_node records node B-tree entries in a second map. finish must be the
 * last call: it writes the tree pages, first into a reserved area after the header and then
 * appended at the file's end, and only then fills the header from the tree roots and the ids used.
 */
#pragma once
// Builds small personal-folder images of any variant in memory, for tests that
// need exact control over pages, blocks and their damage.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <vector>

#include "pstdb/ndb/crypt.h"
#include "pstdb/ndb/geometry.h"
#include "pstdb/ndb/util.h"

namespace ndbtest {

class image_builder {
 public:
  using bytes = std::vector<std::uint8_t>;

  image_builder(pstdb::db_variant v, std::uint8_t crypt = pstdb::crypt_none)
      : g_(pstdb::geometry_of(v)), crypt_(crypt) {
    // B-tree pages go to a reserved area after the header, so the last block ends the file.
    page_cursor_ = g_.page_size == 4096 ? 4096 : 1024;
    // The reserved area holds four pages; trees that need more pages are appended after the blocks
    // by write_page. With 4096-byte pages the area runs from 4096 to 20480.
    page_area_end_ = page_cursor_ + 4 * std::uint64_t(g_.page_size);
    // The file is zero-filled up to the area's end, so the first allocated block lands after it.
    file_.assign(page_area_end_, 0);
    // These are default header versions per variant; set_version overrides them, and only finish
    // reads them.
    version_ = v == pstdb::db_variant::ansi ? 14 : v == pstdb::db_variant::unicode ? 23 : 36;
  }

  const pstdb::variant_geometry& geometry() const { return g_; }
  void set_version(std::uint16_t v) { version_ = v; }
  void set_client_version(std::uint16_t v) { client_version_ = v; }
  // Entries per generated B-tree leaf page (to force intermediate pages).
  void set_entries_per_page(std::size_t n) { per_page_ = n; }

  // An external block holding data (encoded as the image's crypt method); compressed
  // blocks (4096-byte variant) store zlib's output and state the plain size as inflated size.
  pstdb::block_id add_external(pstdb::block_id bid, const bytes& data, bool compress = false) {
    bytes stored = data;
    if (compress) {
      // compressBound gives zlib's worst-case output size; the vector is trimmed to the real
      // length after the call succeeds.
      uLongf n = compressBound(data.size());
      stored.resize(n);
      if (::compress(stored.data(), &n, data.data(), data.size()) != Z_OK) throw std::runtime_error("compress");
      stored.resize(n);
    }
    // Encoding is applied to the stored bytes after compression, with the block id as the cyclic
    // key.
    encode(stored, bid);
    // The plain length, not the stored one, is passed as the inflated size, so a compressed
    // block's entry shows different size and inflated size.
    add_raw_block(bid, stored, static_cast<std::uint16_t>(data.size()));
    return bid;
  }

  // The block is laid out as type byte 1, level, a 2-byte child count at 2, a 4-byte total at 4,
  // then one id_width-wide id per child. With three children and 8-byte ids that is 8 + 24 = 32
  // bytes. It is never encoded or compressed.
  pstdb::block_id add_extended(pstdb::block_id bid, std::uint8_t level, std::uint32_t total,
                               const std::vector<pstdb::block_id>& children) {
    bytes b{1, level};
    put(b, 2, children.size(), 2);
    put(b, 4, total, 4);
    for (auto c : children) append(b, c, g_.id_width);
    add_raw_block(bid, b, static_cast<std::uint16_t>(b.size()));
    return bid;
  }

  pstdb::block_id add_subnode_leaf(pstdb::block_id bid, const std::vector<pstdb::SLENTRY_INFO>& entries,
                                   std::uint8_t level = 0) {
    // Type byte 2, then the level; leaf entries are triples of node id, data block and subnode
    // block, each id_width wide.
    bytes b{2, level};
    put_count_and_pad(b, entries.size());
    for (const auto& e : entries) {
      append(b, e.nid, g_.id_width);
      append(b, e.data_bid, g_.id_width);
      append(b, e.sub_bid, g_.id_width);
    }
    add_raw_block(bid, b, static_cast<std::uint16_t>(b.size()));
    return bid;
  }

  pstdb::block_id add_subnode_nonleaf(pstdb::block_id bid,
                                      const std::vector<std::pair<pstdb::node_id, pstdb::block_id>>& entries,
                                      std::uint8_t level = 1) {
    // The nonleaf form has the same header, with level 1 by default; each entry is a node id and a
    // block id.
    bytes b{2, level};
    put_count_and_pad(b, entries.size());
    for (const auto& e : entries) {
      append(b, e.first, g_.id_width);
      append(b, e.second, g_.id_width);
    }
    add_raw_block(bid, b, static_cast<std::uint16_t>(b.size()));
    return bid;
  }

  // Stores bytes as a block as they are (no encoding), with its trailer and BBT entry.
  void add_raw_block(pstdb::block_id bid, const bytes& stored, std::uint16_t inflated) {
    // The trailer fields are written back from the end of the aligned span, so they sit after any
    // padding, not directly after the data.
    std::uint64_t aligned = g_.aligned_block_size(stored.size());
    std::uint64_t offset = alloc(aligned, g_.block_alignment);
    std::copy(stored.begin(), stored.end(), file_.begin() + offset);
    std::uint64_t end = offset + aligned;
    put(file_, end - g_.block_trailer_cb, stored.size(), 2);
    put(file_, end - g_.block_trailer_sig, pstdb::compute_signature(bid, offset), 2);
    // The CRC covers only the stored bytes, not the padding or the trailer.
    put(file_, end - g_.block_trailer_crc, pstdb::pst_header_crc(stored.data(), stored.size()), 4);
    put(file_, end - g_.block_trailer_bid, bid, g_.id_width);
    pstdb::BBTLEAFENTRY_INFO e;
    e.ref = {bid, offset};
    e.size = static_cast<std::uint16_t>(stored.size());
    // Variants without an inflated-size field keep the stored size in both places.
    e.inflated_size = g_.bbt_has_inflated_size ? inflated : e.size;
    e.ref_count = 2;
    // Adding a block id twice replaces its entry, but the earlier bytes stay in the file.
    bbt_[bid] = e;
  }

  void add_node(pstdb::node_id nid, pstdb::block_id data, pstdb::block_id sub = 0, pstdb::node_id parent = 0) {
    // A repeated node id replaces the earlier entry.
    nbt_[nid] = pstdb::NBTLEAFENTRY_INFO{nid, data, sub, parent};
  }

  // This throws std::out_of_range for an id never added. The reference lets a test alter an entry
  // before finish writes the trees.
  pstdb::BBTLEAFENTRY_INFO& bbt_entry(pstdb::block_id bid) { return bbt_.at(bid); }

  // Writes both B-trees and the header; returns the file image.
  bytes finish() {
    // The trees are written before the header, because their pages may extend the file and the
    // header records its final size and the next page id.
    auto nbt_root = write_tree<pstdb::node_id, pstdb::NBTLEAFENTRY_INFO>(nbt_, pstdb::page_type_nbt);
    auto bbt_root = write_tree<pstdb::block_id, pstdb::BBTLEAFENTRY_INFO>(bbt_, pstdb::page_type_bbt);
    bytes& h = file_;
    // The header region is zeroed first, so nothing left in it survives into fields finish does
    // not set.
    std::fill(h.begin(), h.begin() + g_.header_size, 0);
    h[0] = '!', h[1] = 'B', h[2] = 'D', h[3] = 'N', h[8] = 'S', h[9] = 'M';
    put(h, 10, version_, 2);
    put(h, 12, client_version_, 2);
    put(h, g_.hdr_file_eof, file_.size(), g_.id_width);
    put(h, g_.hdr_nbt_root, nbt_root.id, g_.id_width);
    put(h, g_.hdr_nbt_root + g_.id_width, nbt_root.offset, g_.id_width);
    put(h, g_.hdr_bbt_root, bbt_root.id, g_.id_width);
    put(h, g_.hdr_bbt_root + g_.id_width, bbt_root.offset, g_.id_width);
    // The next ids, as a writer keeps them: above every id given.
    std::uint64_t next_b = 4;
    // Each id is rounded down to a multiple of 4 and raised by 4: 0x26 gives 0x28. The start of 4
    // covers an image with no blocks.
    for (const auto& [bid, e] : bbt_) next_b = std::max<std::uint64_t>(next_b, (bid & ~std::uint64_t{3}) + 4);
    // Block ids that nodes name but that were never added also count.
    for (const auto& [nid, e] : nbt_)
      next_b = std::max<std::uint64_t>(next_b, (std::max(e.data_bid, e.sub_bid) & ~std::uint64_t{3}) + 4);
    put(h, g_.hdr_bid_next_b, next_b, g_.id_width);
    put(h, g_.hdr_bid_next_p, next_page_id_, g_.id_width);
    h[g_.hdr_crypt_method] = crypt_;
    // One CRC over 471 bytes from offset 8 is stored at 4. Every field it covers must be written
    // before this line.
    put(h, 4, pstdb::pst_header_crc(h.data() + 8, 471), 4);
    // Non-ANSI headers get a second CRC, over 516 bytes from offset 8, stored at 524.
    if (g_.variant != pstdb::db_variant::ansi) put(h, 524, pstdb::pst_header_crc(h.data() + 8, 516), 4);
    return file_;
  }

  // Writes v little-endian in width bytes and grows b if needed; put(b, 2, 0x1234, 2) sets b[2] =
  // 0x34 and b[3] = 0x12.
  static void put(bytes& b, std::uint64_t off, std::uint64_t v, unsigned width) {
    if (b.size() < off + width) b.resize(off + width);
    for (unsigned i = 0; i < width; ++i) b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }

 private:
  static void append(bytes& b, std::uint64_t v, unsigned width) { put(b, b.size(), v, width); }

  void put_count_and_pad(bytes& b, std::size_t count) {
    put(b, 2, count, 2);
    // When entries start at 8, four zero bytes fill offsets 4 to 7 after the 2-byte count.
    if (g_.sub_entries_start == 8) put(b, 4, 0, 4);
  }

  void encode(bytes& b, pstdb::block_id bid) {
    // Crypt values other than these two leave the bytes unchanged; the cyclic key is the low 32
    // bits of the block id.
    if (crypt_ == pstdb::crypt_permute) pstdb::encode_permute(b.data(), b.size());
    if (crypt_ == pstdb::crypt_cyclic) pstdb::encode_cyclic(b.data(), b.size(), static_cast<std::uint32_t>(bid));
  }

  std::uint64_t alloc(std::uint64_t size, std::uint64_t align) {
    // Rounds the end up to the alignment and zero-pads: a size of 1000 with alignment 512 gives
    // offset 1024.
    std::uint64_t off = (file_.size() + align - 1) / align * align;
    file_.resize(off + size, 0);
    return off;
  }

  pstdb::page_reference write_page(std::uint8_t ptype, std::uint8_t level, const bytes& entries, std::size_t count,
                                   std::uint32_t entry_size) {
    std::uint64_t offset;
    // Pages fill the reserved area first; later pages are appended at 512-byte alignment after
    // whatever blocks exist.
    if (page_cursor_ + g_.page_size <= page_area_end_) {
      offset = page_cursor_;
      page_cursor_ += g_.page_size;
    } else {
      offset = alloc(g_.page_size, 512);
    }
    pstdb::page_reference ref{next_page_id_++, offset};
    std::copy(entries.begin(), entries.end(), file_.begin() + offset);
    put(file_, offset + g_.page_cent, count, g_.page_cent_width);
    // The maximum count is how many entries of this size fit in the page's entry area.
    put(file_, offset + g_.page_centmax, g_.page_entries_size / entry_size, g_.page_cent_width);
    file_[offset + g_.page_cbent] = static_cast<std::uint8_t>(entry_size);
    file_[offset + g_.page_clevel] = level;
    file_[offset + g_.page_ptype] = ptype;
    file_[offset + g_.page_ptype_repeat] = ptype;
    put(file_, offset + g_.page_sig, pstdb::compute_signature(ref.id, ref.offset), 2);
    // The CRC is taken over the first page_ptype bytes of the page, which hold the entries copied
    // in above.
    put(file_, offset + g_.page_crc, pstdb::pst_header_crc(file_.data() + offset, g_.page_ptype), 4);
    put(file_, offset + g_.page_id, ref.id, g_.id_width);
    return ref;
  }

  void encode_leaf(bytes& b, const pstdb::NBTLEAFENTRY_INFO& e) {
    std::size_t base = b.size();
    // The node id takes 4 bytes even when ids are wider; put's resize zero-fills the gap before
    // the data block id.
    put(b, base, e.nid, 4);
    put(b, base + g_.id_width, e.data_bid, g_.id_width);
    put(b, base + 2 * g_.id_width, e.sub_bid, g_.id_width);
    put(b, base + 3 * g_.id_width, e.parent_nid, 4);
    b.resize(base + g_.nbt_leaf_entry_size, 0);
  }
  void encode_leaf(bytes& b, const pstdb::BBTLEAFENTRY_INFO& e) {
    std::size_t base = b.size();
    unsigned w = g_.id_width;
    put(b, base, e.ref.id, w);
    put(b, base + w, e.ref.offset, w);
    put(b, base + 2 * w, e.size, 2);
    // With an inflated-size field, the reference count moves from 2·w + 2 to 2·w + 4.
    if (g_.bbt_has_inflated_size) {
      put(b, base + 2 * w + 2, e.inflated_size, 2);
      put(b, base + 2 * w + 4, e.ref_count, 2);
    } else {
      put(b, base + 2 * w + 2, e.ref_count, 2);
    }
    b.resize(base + g_.bbt_leaf_entry_size, 0);
  }

  template <class K, class V>
  pstdb::page_reference write_tree(const std::map<K, V>& entries, std::uint8_t ptype) {
    std::uint32_t leaf_size = ptype == pstdb::page_type_nbt ? g_.nbt_leaf_entry_size : g_.bbt_leaf_entry_size;
    // per_page_ can only lower the count below what a page holds.
    std::size_t per = std::min<std::size_t>(per_page_, g_.page_entries_size / leaf_size);
    std::vector<std::pair<K, pstdb::page_reference>> level;
    auto it = entries.begin();
    // The do-while writes one empty leaf, keyed K{}, when there are no entries, so each tree
    // always has a root.
    do {
      bytes b;
      std::size_t n = 0;
      K first = it == entries.end() ? K{} : it->first;
      for (; it != entries.end() && n < per; ++it, ++n) encode_leaf(b, it->second);
      level.emplace_back(first, write_page(ptype, 0, b, n, leaf_size));
    } while (it != entries.end());
    std::uint8_t depth = 0;
    // Levels are built upward until one page remains. Six entries at two per page give three
    // leaves, then two pages at depth 1, then a root at depth 2.
    while (level.size() > 1) {
      ++depth;
      std::size_t per_nonleaf = std::min<std::size_t>(per_page_, g_.page_entries_size / g_.nonleaf_entry_size);
      std::vector<std::pair<K, pstdb::page_reference>> up;
      for (std::size_t i = 0; i < level.size(); i += per_nonleaf) {
        bytes b;
        std::size_t n = 0;
        for (std::size_t j = i; j < level.size() && n < per_nonleaf; ++j, ++n) {
          std::size_t base = b.size();
          put(b, base, level[j].first, g_.id_width);
          put(b, base + g_.id_width, level[j].second.id, g_.id_width);
          put(b, base + 2 * g_.id_width, level[j].second.offset, g_.id_width);
        }
        // A nonleaf entry's key is the first key of the child it points to.
        up.emplace_back(level[i].first, write_page(ptype, depth, b, n, g_.nonleaf_entry_size));
      }
      level = std::move(up);
    }
    return level.front().second;
  }

  const pstdb::variant_geometry& g_;
  std::uint8_t crypt_;
  std::uint16_t version_;
  std::uint16_t client_version_ = 19;
  std::size_t per_page_ = 1000;
  std::uint64_t next_page_id_ = 0x100;
  std::uint64_t page_cursor_ = 0;
  std::uint64_t page_area_end_ = 0;
  bytes file_;
  // The ordered maps make each leaf come out sorted by key.
  std::map<pstdb::node_id, pstdb::NBTLEAFENTRY_INFO> nbt_;
  std::map<pstdb::block_id, pstdb::BBTLEAFENTRY_INFO> bbt_;
};

}  // namespace ndbtest
