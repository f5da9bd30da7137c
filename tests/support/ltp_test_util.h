/*
 * Builds heap, property-context and table-context node images in memory for the LTP reader tests.
 * put16 and put32 write little-endian values, growing the buffer as needed; heap_builder collects
 * items per page and lays out each page's header and page map in build(). make_pc and table_image
 * fill a heap_builder with their items and a BTH header, attach any subnodes, and return a
 * memory_node for the reader under test. An item must be added before any item that holds its heap
 * id, since ids come only from add().
 */
#pragma once
// Builders of small heap, property-context and table-context images in memory.
#include <cstdint>
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pstdb/ltp/node_view.h"

namespace ltptest {

using bytes = std::vector<std::uint8_t>;

inline void put16(bytes& b, std::size_t at, std::uint16_t v) {
  // Grows the buffer to fit, so a write past the end pads with zeros first; append16 relies on
  // this.
  if (b.size() < at + 2) b.resize(at + 2);
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put32(bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v));
  put16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}
inline void append16(bytes& b, std::uint16_t v) { put16(b, b.size(), v); }
inline void append32(bytes& b, std::uint32_t v) { put32(b, b.size(), v); }

// An RTF body as a "MELA" (uncompressed) PR_RTF_COMPRESSED stream.
inline bytes mela_stream(const std::string& rtf) {
  bytes b;
  // Header: the size of the 12 bytes after this field plus the text, then the raw text size, the
  // MELA signature and a zero CRC.
  append32(b, static_cast<std::uint32_t>(rtf.size() + 12));
  append32(b, static_cast<std::uint32_t>(rtf.size()));
  append32(b, 0x414C454D);
  append32(b, 0);
  b.insert(b.end(), rtf.begin(), rtf.end());
  return b;
}

// A heap under construction: items are added to pages, then the pages are laid out.
class heap_builder {
 public:
  explicit heap_builder(std::uint8_t client_sig, pstdb::db_variant v = pstdb::db_variant::unicode)
      : client_sig_(client_sig), variant_(v) {
    // Page 0 always exists, because build() writes the heap header and root there.
    pages_.resize(1);
  }
  // Adds an item to page `page`; returns its heap id in this variant's layout.
  std::uint32_t add(const bytes& item, std::size_t page = 0) {
    // Adding to a later page creates any empty pages in between.
    if (pages_.size() <= page) pages_.resize(page + 1);
    pages_[page].push_back(item);
    const auto layout = pstdb::ltp_layout::for_variant(variant_);
    // The page number goes above hid_block_shift and the item's 1-based index in its page at bit
    // 5: the first item of page 0 is 0x20, the second 0x40.
    return (static_cast<std::uint32_t>(page) << layout.hid_block_shift) |
           (static_cast<std::uint32_t>(pages_[page].size()) << 5);
  }
  void set_root(std::uint32_t root) { root_ = root; }

  std::vector<bytes> build() const {
    std::vector<bytes> out;
    for (std::size_t p = 0; p < pages_.size(); ++p) {
      bytes b;
      // Header size: 12 bytes on page 0 (signature, client signature, root), 66 on pages 8, 136,
      // 264 and so on, and 2 on the others, just the page-map offset.
      std::size_t hdr = p == 0 ? 12 : ((p >= 8 && (p - 8) % 128 == 0) ? 66 : 2);
      b.resize(hdr, 0);
      if (p == 0) {
        b[2] = 0xEC;
        b[3] = client_sig_;
        put32(b, 4, root_);
      }
      // offs holds the header end and then each item's end, so item k (1-based) spans offs[k-1] to
      // offs[k].
      std::vector<std::uint16_t> offs{static_cast<std::uint16_t>(hdr)};
      for (const auto& it : pages_[p]) {
        b.insert(b.end(), it.begin(), it.end());
        offs.push_back(static_cast<std::uint16_t>(b.size()));
      }
      // The page map starts on an even offset, which byte 0 then records. Example: page 0 with one
      // 4-byte item has the item at 12..16, then the map at 16 with count 1, a zero, offsets 12
      // and 16, for 24 bytes in all.
      if (b.size() % 2) b.push_back(0);
      put16(b, 0, static_cast<std::uint16_t>(b.size()));
      append16(b, static_cast<std::uint16_t>(pages_[p].size()));
      append16(b, 0);
      for (auto o : offs) append16(b, o);
      out.push_back(std::move(b));
    }
    return out;
  }
  std::shared_ptr<pstdb::memory_node> node(std::uint32_t nid) const {
    // Each call lays the pages out again from the current items.
    return std::make_shared<pstdb::memory_node>(nid, build(), variant_);
  }

 private:
  std::uint8_t client_sig_;
  pstdb::db_variant variant_;
  std::uint32_t root_ = 0;
  // pages_[p] lists the item bytes of page p in add order; position plus one is the index in the
  // heap id.
  std::vector<std::vector<bytes>> pages_;
};

inline bytes bth_header(std::uint8_t key, std::uint8_t ent, std::uint8_t levels, std::uint32_t root) {
  // BTH header: signature 0xB5, key size, entry size, index levels, then the heap id of the root.
  bytes b{0xB5, key, ent, levels};
  append32(b, root);
  return b;
}

// A property context: inline values and out-of-line byte values (heap items, or
// subnodes when `subnode_id` is given). An `object` value (an OLE object's
// storage) goes to its subnode, and the property holds {subnode id, size}.
struct pc_prop {
  pc_prop(std::uint16_t i, std::uint16_t t, std::uint32_t v) : id(i), type(t), inline_value(v) {}
  pc_prop(std::uint16_t i, std::uint16_t t, std::uint32_t v, bytes val, bool ool, std::uint32_t sub = 0)
      : id(i), type(t), inline_value(v), value(std::move(val)), out_of_line(ool), subnode_id(sub) {}
  std::uint16_t id;
  std::uint16_t type;
  std::uint32_t inline_value = 0;
  bytes value;
  // When set, a non-empty value becomes a heap item whose id is stored; an empty one stores 0.
  bool out_of_line = false;
  // Non-zero wins over out_of_line: the value is split into page_payload-sized pages of a subnode
  // with this id.
  std::uint32_t subnode_id = 0;
  // Only read when subnode_id is set.
  bool object = false;
};

inline std::shared_ptr<pstdb::memory_node> make_pc(std::uint32_t nid, const std::vector<pc_prop>& props,
                                                   pstdb::db_variant v = pstdb::db_variant::unicode) {
  heap_builder h(0xBC, v);
  bytes leaf;
  std::vector<std::shared_ptr<pstdb::memory_node>> subs;
  for (const auto& p : props) {
    std::uint32_t value = p.inline_value;
    if (p.subnode_id) {
      std::vector<bytes> pages;
      const std::size_t page = pstdb::ltp_layout::for_variant(v).page_payload;
      // The last page may be shorter; an empty value gives a subnode with no pages.
      for (std::size_t at = 0; at < p.value.size(); at += page)
        pages.emplace_back(p.value.begin() + static_cast<std::ptrdiff_t>(at),
                           p.value.begin() + static_cast<std::ptrdiff_t>(std::min(p.value.size(), at + page)));
      subs.push_back(std::make_shared<pstdb::memory_node>(p.subnode_id, pages, v));
      // Without `object` the property holds the subnode id itself.
      value = p.subnode_id;
      if (p.object) {
        bytes reference;
        append32(reference, p.subnode_id);
        append32(reference, static_cast<std::uint32_t>(p.value.size()));
        value = h.add(reference);
      }
    } else if (p.out_of_line) {
      value = p.value.empty() ? 0 : h.add(p.value);
    }
    // Each leaf record is 8 bytes (id, type, value), matching the key size 2 and entry size 6
    // below.
    append16(leaf, p.id);
    append16(leaf, p.type);
    append32(leaf, value);
  }
  // With no properties there is no leaf item and the BTH root is 0.
  const std::uint32_t leaf_id = leaf.empty() ? 0 : h.add(leaf);
  // Added last, after the leaf id is known; 0 levels makes the root id point straight at the leaf.
  h.set_root(h.add(bth_header(2, 6, 0, leaf_id)));
  auto n = h.node(nid);
  for (auto& s : subs) n->add_subnode(s);
  return n;
}

// A table of three columns: row id (4 bytes at 0), a PT_LONG at 4, a PT_UNICODE HNID at
// 8, a PT_BOOLEAN at 12; bitmap at 13 (one byte): row size 14.
struct table_image {
  pstdb::db_variant variant = pstdb::db_variant::unicode;
  std::uint32_t rows = 3;
  bool rows_in_subnode = false;
  // Patches of the TCINFO item: {offset, bytes}.
  std::vector<std::pair<std::size_t, bytes>> tcinfo_patches;

  std::shared_ptr<pstdb::memory_node> build() const {
    heap_builder h(0x7C, variant);
    // The first item added, so its id is 0x20, and every row's text cell points at it.
    const auto text = h.add({0x68, 0, 0x69, 0});  // "hi"
    const auto layout = pstdb::ltp_layout::for_variant(variant);
    bytes matrix;
    bytes index_leaf;
    for (std::uint32_t r = 0; r < rows; ++r) {
      bytes row(14, 0);
      // Row ids step by 0x20: 0x200024, 0x200044, 0x200064 for the default three rows.
      const std::uint32_t row_id = 0x200024 + 0x20 * r;
      put32(row, 0, row_id);
      put32(row, 4, 100 + r);
      put32(row, 8, text);
      row[12] = static_cast<std::uint8_t>(r % 2);
      // Column bits count from the high bit, so 0xF0 marks bits 0 to 3 and 0xC0 only the row id
      // and PT_LONG.
      row[13] = r == 1 ? 0xC0 : 0xF0;  // row 1: the text and boolean cells do not exist
      // In subnode mode no row straddles a page: when the next 14 bytes would pass page_payload,
      // the matrix is zero-padded to the next page boundary.
      if (rows_in_subnode && !matrix.empty() && (matrix.size() % layout.page_payload) + 14 > layout.page_payload)
        matrix.resize((matrix.size() / layout.page_payload + 1) * layout.page_payload, 0);
      matrix.insert(matrix.end(), row.begin(), row.end());
      append32(index_leaf, row_id);
      // Each index entry is the row id key and the row number, in 2 or 4 bytes as the variant's
      // layout says.
      if (layout.row_index_width == 2)
        append16(index_leaf, static_cast<std::uint16_t>(r));
      else
        append32(index_leaf, r);
    }
    const auto leaf = index_leaf.empty() ? 0 : h.add(index_leaf);
    const auto index_hdr = h.add(bth_header(4, static_cast<std::uint8_t>(layout.row_index_width), 0, leaf));
    std::uint32_t hnid_rows = 0;
    std::shared_ptr<pstdb::memory_node> sub;
    if (rows_in_subnode) {
      // Unlike every id add() returns, its low five bits are not all zero.
      hnid_rows = 0x3F;
      std::vector<bytes> pages;
      for (std::size_t at = 0; at < matrix.size(); at += layout.page_payload)
        pages.emplace_back(matrix.begin() + static_cast<std::ptrdiff_t>(at),
                           matrix.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(matrix.size(), at + layout.page_payload)));
      sub = std::make_shared<pstdb::memory_node>(hnid_rows, pages, variant);
    } else if (!matrix.empty()) {
      // With zero rows hnid_rows stays 0.
      hnid_rows = h.add(matrix);
    }
    // Signature 0x7C and 4 columns, then the end offsets of the 4-byte, 2-byte and 1-byte cell
    // groups and of the bitmap; equal 4-byte and 2-byte ends mean no 2-byte cells.
    bytes info{0x7C, 4};
    append16(info, 12);  // TCI_4b
    append16(info, 12);  // TCI_2b
    append16(info, 13);  // TCI_1b
    append16(info, 14);  // TCI_bm
    append32(info, index_hdr);
    append32(info, hnid_rows);
    append32(info, 0);
    // Each column descriptor is 8 bytes: tag, offset in the row, cell size and bit in the row
    // bitmap.
    auto col = [&](std::uint32_t tag, std::uint16_t ib, std::uint8_t cb, std::uint8_t bit) {
      append32(info, tag);
      append16(info, ib);
      info.push_back(cb);
      info.push_back(bit);
    };
    // The columns are listed in ascending tag order.
    col(0x0037001F, 8, 4, 2);
    col(0x0E070003, 4, 4, 1);
    col(0x0E1B000B, 12, 1, 3);
    col(0x67F20003, 0, 4, 0);
    // The patches overwrite the bytes laid out above: 22 header bytes, then 8 per column.
    for (const auto& [at, b] : tcinfo_patches)
      for (std::size_t i = 0; i < b.size(); ++i) info[at + i] = b[i];
    h.set_root(h.add(info));
    auto n = h.node(0x10E);
    if (sub) n->add_subnode(sub);
    return n;
  }
};

}  // namespace ltptest
