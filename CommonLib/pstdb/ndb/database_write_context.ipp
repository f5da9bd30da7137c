// The node database's write context: refusing what cannot be written, new ids,
// new blocks and tree pages, page images, raw file access, the allocation
// information and the header. Included by database_impl.cpp, which instantiates.
#pragma once

#include "pstdb/ndb/database_impl.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>

#include "pstdb/ndb/allocation_map.h"
#include "pstdb/ndb/byte_reader.h"
#include "pstdb/ndb/crypt.h"
#include "pstdb/ndb/exceptions.h"
#include "pstdb/ndb/hex.h"

namespace pstdb {

template <class T>
void database_impl<T>::refuse_ost() const {
  if (m_geo->variant == db_variant::ost2013) throw std::runtime_error("OST Writing NOT supported.");
  // A header that had to be read past its damage cannot name a new state safely.
  if (m_root_refs_given) throw database_corrupt("a file opened past a damaged header is not written");
}

template <class T>
void database_impl<T>::set_header_uint(std::vector<std::uint8_t>& header, std::uint32_t offset, std::uint64_t value,
                                       unsigned width) const {
  for (unsigned i = 0; i < width; ++i) header.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

template <class T>
std::shared_ptr<external_block> database_impl<T>::create_external_block(const std::shared_ptr<db_context>& owner,
                                                                        std::uint64_t size) {
  auto b = std::make_shared<external_block>(owner, BBTLEAFENTRY_INFO{}, m_geo->max_block_payload,
                                            std::vector<std::uint8_t>(static_cast<std::size_t>(size)));
  b->touch();
  return b;
}

template <class T>
std::shared_ptr<extended_block> database_impl<T>::create_extended_block_over_external(
    const std::shared_ptr<db_context>& owner, const std::shared_ptr<external_block>& child) {
  auto b = std::make_shared<extended_block>(owner, BBTLEAFENTRY_INFO{}, 1, child->get_total_size(),
                                            m_geo->max_block_payload, 1, m_geo->extended_fanout,
                                            std::vector<block_id>(1, 0));
  b->set_child(0, child);
  b->touch();
  return b;
}

template <class T>
std::shared_ptr<extended_block> database_impl<T>::create_extended_block_over_extended(
    const std::shared_ptr<db_context>& owner, const std::shared_ptr<extended_block>& child) {
  auto b = std::make_shared<extended_block>(owner, BBTLEAFENTRY_INFO{}, 2, child->get_total_size(),
                                            m_geo->level1_capacity(), m_geo->extended_fanout,
                                            m_geo->extended_fanout, std::vector<block_id>(1, 0));
  b->set_child(0, child);
  b->touch();
  return b;
}

template <class T>
std::shared_ptr<extended_block> database_impl<T>::create_extended_block(const std::shared_ptr<db_context>& owner,
                                                                        std::uint64_t size) {
  const bool level1 = size <= m_geo->level1_capacity();
  const std::uint64_t child_max = level1 ? m_geo->max_block_payload : m_geo->level1_capacity();
  const std::uint64_t children = (size + child_max - 1) / child_max;
  auto b = std::make_shared<extended_block>(owner, BBTLEAFENTRY_INFO{}, level1 ? 1 : 2, size, child_max,
                                            level1 ? 1 : m_geo->extended_fanout, m_geo->extended_fanout,
                                            std::vector<block_id>(static_cast<std::size_t>(children), 0));
  b->touch();
  return b;
}

template <class T>
std::shared_ptr<subnode_nonleaf_block> database_impl<T>::create_subnode_nonleaf_block(
    const std::shared_ptr<db_context>& owner, std::vector<std::shared_ptr<subnode_block>> children) {
  std::vector<std::pair<node_id, block_id>> entries;
  for (const auto& c : children) entries.emplace_back(c->key_at(0), c->get_id());
  auto b = std::make_shared<subnode_nonleaf_block>(owner, BBTLEAFENTRY_INFO{}, m_geo->si_max_entries,
                                                   std::move(entries));
  for (std::size_t i = 0; i < children.size(); ++i) b->set_child(i, children[i]);
  b->touch();
  return b;
}

template <class T>
block_id database_impl<T>::alloc_bid(bool internal) {
  if (m_parent) return m_parent->alloc_bid(internal);
  std::lock_guard<boost::recursive_mutex> lock(pst_file_mutex);
  // Block ids step by 4 (bit 0 is reserved, bit 1 marks internal blocks): a damaged
  // counter with either bit set would give ids that lookups cannot find.
  const std::uint64_t b = (header_uint(m_geo->hdr_bid_next_b) + 3) & ~std::uint64_t{3};
  const std::uint64_t limit = m_geo->id_width == 4 ? 0xFFFFFFFFull : ~0ull;
  if (b > limit - 4) throw std::runtime_error("block ids are exhausted: next block id " + to_hex(b));
  set_header_uint(m_header, m_geo->hdr_bid_next_b, b + 4, m_geo->id_width);
  return internal ? (b | 2) : b;
}

template <class T>
page_id database_impl<T>::alloc_page_id() {
  if (m_parent) return m_parent->alloc_page_id();
  std::lock_guard<boost::recursive_mutex> lock(pst_file_mutex);
  const std::uint64_t p = header_uint(m_geo->hdr_bid_next_p);
  const std::uint64_t limit = m_geo->id_width == 4 ? 0xFFFFFFFFull : ~0ull;
  if (p >= limit) throw std::runtime_error("page ids are exhausted: next page id " + to_hex(p));
  set_header_uint(m_header, m_geo->hdr_bid_next_p, p + 1, m_geo->id_width);
  return p;
}

template <class T>
node_id database_impl<T>::alloc_nid(std::uint32_t type) {
  if (type > 31) throw std::invalid_argument("node type " + std::to_string(type) + " is not 0 to 31");
  if (m_parent) return m_parent->alloc_nid(type);
  std::lock_guard<boost::recursive_mutex> lock(pst_file_mutex);
  const std::uint32_t at = m_geo->hdr_rgnid + 4 * type;
  const std::uint64_t n = byte_reader(m_header, "header").u32_at(at) + 1ull;
  if (n >= (1ull << 27)) throw std::runtime_error("node ids of type " + std::to_string(type) + " are exhausted");
  set_header_uint(m_header, at, n, 4);
  return make_nid(type, static_cast<std::uint32_t>(n));
}

template <class T>
node_id database_impl<T>::alloc_related_nid(std::uint32_t type, std::uint32_t index) {
  if (type > 31) throw std::invalid_argument("node type " + std::to_string(type) + " is not 0 to 31");
  if (index >= (1u << 27)) throw std::invalid_argument("node index " + std::to_string(index) + " exceeds 27 bits");
  if (m_parent) return m_parent->alloc_related_nid(type, index);
  std::lock_guard<boost::recursive_mutex> lock(pst_file_mutex);
  const std::uint32_t at = m_geo->hdr_rgnid + 4 * type;
  const std::uint64_t n = byte_reader(m_header, "header").u32_at(at) + 1ull;
  if (n >= (1ull << 27)) throw std::runtime_error("node ids of type " + std::to_string(type) + " are exhausted");
  set_header_uint(m_header, at, n, 4);
  return make_nid(type, index);
}

// ---- page images

template <class T>
std::vector<std::uint8_t> database_impl<T>::page_image(std::uint8_t ptype, const page_reference& ref,
                                                       std::span<const std::uint8_t> data, bool signed_page) const {
  std::vector<std::uint8_t> image(m_geo->page_size, 0);
  std::copy(data.begin(), data.end(), image.begin());
  image[m_geo->page_ptype] = ptype;
  image[m_geo->page_ptype_repeat] = ptype;
  set_header_uint(image, m_geo->page_sig, signed_page ? compute_signature(ref.id, ref.offset) : 0, 2);
  set_header_uint(image, m_geo->page_crc, pst_header_crc(image.data(), m_geo->page_ptype), 4);
  set_header_uint(image, m_geo->page_id, ref.id, m_geo->id_width);
  return image;
}

template <class T>
std::size_t database_impl<T>::write_page_data(const page_reference& ref, const std::vector<std::uint8_t>& image) {
  const std::uint64_t size = m_geo->page_size;
  if (ref.offset > m_file_eof || size > m_file_eof - ref.offset)
    throw unexpected_page("nonsensical page location; past eof");
  const bool aligned = m_geo->variant == db_variant::ost2013 ? ref.offset % 4096 == 1024 : ref.offset % 512 == 0;
  if (!aligned) throw unexpected_page("nonsensical page location; not sector aligned");
  if (image.size() != size) throw unexpected_page("nonsensical page data");
  std::lock_guard<boost::recursive_mutex> lock(pst_file_mutex);
  return m_file->write(image, ref.offset);
}

template <class T>
std::shared_ptr<amap_page> database_impl<T>::read_amap_page(const page_reference& ref) {
  std::vector<std::uint8_t> data = read_page_data(ref);
  if (data[m_geo->page_ptype] != page_type_amap) throw unexpected_page("page_type != page_type_amap");
  const std::size_t from = m_geo->variant == db_variant::ansi ? 4 : 0;
  const std::size_t to = m_geo->variant == db_variant::ost2013 ? 4072 : from + 496;
  return std::make_shared<amap_page>(shared_from_this(), ref,
                                     std::vector<std::uint8_t>(data.begin() + from, data.begin() + to));
}

template <class T>
std::shared_ptr<amap_page> database_impl<T>::create_amap_page(const page_reference& ref) {
  return std::make_shared<amap_page>(shared_from_this(), ref, amap_layout_of(m_geo->variant));
}

template <class T>
std::shared_ptr<dlist_page> database_impl<T>::read_dlist_page() {
  const page_reference ref{amap_layout::dlist_offset, amap_layout::dlist_offset};
  if (m_geo->variant == db_variant::ost2013 || ref.offset + m_geo->page_size > m_file_eof)
    throw unexpected_page("page_type != page_type_dlist");
  std::vector<std::uint8_t> data(m_geo->page_size);
  read_raw(data, ref.offset);
  byte_reader r(data, "DList page");
  if (r.u8_at(m_geo->page_ptype) != page_type_dlist ||
      r.u32_at(m_geo->page_crc) != pst_header_crc(data.data(), m_geo->page_ptype))
    throw unexpected_page("page_type != page_type_dlist");
  const std::size_t most = (m_geo->page_ptype - 8) / 4;
  std::size_t n = std::min<std::size_t>(r.u8_at(1), most);
  std::vector<std::uint32_t> packed(n);
  for (std::size_t i = 0; i < n; ++i) packed[i] = r.u32_at(8 + 4 * i);
  return std::make_shared<dlist_page>(shared_from_this(), ref, r.u8_at(0), r.u32_at(4), packed);
}

template <class T>
std::shared_ptr<dlist_page> database_impl<T>::create_dlist_page() {
  const page_reference ref{amap_layout::dlist_offset, amap_layout::dlist_offset};
  return std::make_shared<dlist_page>(shared_from_this(), ref, 0, 0, std::vector<std::uint32_t>());
}

template <class T>
std::size_t database_impl<T>::write_dlist_page(const std::shared_ptr<dlist_page>& page) {
  refuse_ost();
  const page_reference ref{amap_layout::dlist_offset, amap_layout::dlist_offset};
  std::vector<std::uint8_t> data(m_geo->page_ptype, 0);
  auto entries = page->packed_entries((m_geo->page_ptype - 8) / 4);
  data[0] = page->flags();
  data[1] = static_cast<std::uint8_t>(entries.size());
  set_header_uint(data, 4, page->current_page(), 4);
  for (std::size_t i = 0; i < entries.size(); ++i) set_header_uint(data, 8 + 4 * i, entries[i], 4);
  return write_page_data(ref, page_image(page_type_dlist, ref, data, true));
}

namespace {
std::vector<std::uint8_t> map_page_data(db_variant v, const std::vector<std::uint8_t>& bits) {
  const std::size_t lead = v == db_variant::ansi ? 4 : 0;
  std::vector<std::uint8_t> data(lead + 496, 0);
  std::copy_n(bits.data(), std::min<std::size_t>(bits.size(), 496), data.data() + lead);
  return data;
}
}  // namespace

template <class T>
std::size_t database_impl<T>::write_amap_page(const std::shared_ptr<amap_page>& page) {
  refuse_ost();
  const auto& ref = page->get_page_reference();
  return write_page_data(ref, page_image(page_type_amap, ref, map_page_data(m_geo->variant, page->bitmap()), false));
}
template <class T>
std::size_t database_impl<T>::write_pmap_page(const std::shared_ptr<pmap_page>& page) {
  refuse_ost();
  const auto& ref = page->get_page_reference();
  return write_page_data(ref, page_image(page_type_pmap, ref, map_page_data(m_geo->variant, pmap_page::fill()), false));
}
template <class T>
std::size_t database_impl<T>::write_fmap_page(const std::shared_ptr<fmap_page>& page) {
  refuse_ost();
  const auto& ref = page->get_page_reference();
  return write_page_data(ref, page_image(page_type_fmap, ref, map_page_data(m_geo->variant, fmap_page::fill()), false));
}
template <class T>
std::size_t database_impl<T>::write_fpmap_page(const std::shared_ptr<fpmap_page>& page) {
  refuse_ost();
  const auto& ref = page->get_page_reference();
  return write_page_data(ref,
                         page_image(page_type_fpmap, ref, map_page_data(m_geo->variant, fpmap_page::fill()), false));
}

template <class T>
std::size_t database_impl<T>::write_nbt_leaf_page(const std::shared_ptr<nbt_leaf_page>& page) {
  refuse_ost();
  page->set_modified(false);
  const auto& ref = page->get_page_reference();
  std::vector<std::uint8_t> data(m_geo->page_ptype, 0);
  const unsigned w = m_geo->id_width;
  const std::size_t es = m_geo->nbt_leaf_entry_size;
  std::size_t i = 0;
  for (const auto& [key, e] : page->entries()) {
    std::size_t base = i++ * es;
    set_header_uint(data, base, e.nid, w);
    set_header_uint(data, base + w, e.data_bid, w);
    set_header_uint(data, base + 2 * w, e.sub_bid, w);
    set_header_uint(data, base + 3 * w, e.parent_nid, 4);
  }
  set_header_uint(data, m_geo->page_cent, page->entry_count(), m_geo->page_cent_width);
  set_header_uint(data, m_geo->page_centmax, m_geo->nbt_leaf_max_entries, m_geo->page_cent_width);
  data[m_geo->page_cbent] = static_cast<std::uint8_t>(es);
  data[m_geo->page_clevel] = 0;
  return write_page_data(ref, page_image(page_type_nbt, ref, data, true));
}

template <class T>
std::size_t database_impl<T>::write_bbt_leaf_page(const std::shared_ptr<bbt_leaf_page>& page) {
  refuse_ost();
  page->set_modified(false);
  const auto& ref = page->get_page_reference();
  std::vector<std::uint8_t> data(m_geo->page_ptype, 0);
  const unsigned w = m_geo->id_width;
  const std::size_t es = m_geo->bbt_leaf_entry_size;
  std::size_t i = 0;
  for (const auto& [key, e] : page->entries()) {
    std::size_t base = i++ * es;
    set_header_uint(data, base, e.ref.id, w);
    set_header_uint(data, base + w, e.ref.offset, w);
    set_header_uint(data, base + 2 * w, e.inflated_size, 2);
    set_header_uint(data, base + 2 * w + 2, e.ref_count, 2);
  }
  set_header_uint(data, m_geo->page_cent, page->entry_count(), m_geo->page_cent_width);
  set_header_uint(data, m_geo->page_centmax, m_geo->bbt_leaf_max_entries, m_geo->page_cent_width);
  data[m_geo->page_cbent] = static_cast<std::uint8_t>(es);
  data[m_geo->page_clevel] = 0;
  return write_page_data(ref, page_image(page_type_bbt, ref, data, true));
}

namespace {
template <class P, class G>
std::vector<std::uint8_t> nonleaf_page_data(const P& page, const G& geo) {
  std::vector<std::uint8_t> data(geo.page_ptype, 0);
  const unsigned w = geo.id_width;
  auto put = [&](std::size_t at, std::uint64_t v, unsigned width) {
    for (unsigned k = 0; k < width; ++k) data.at(at + k) = static_cast<std::uint8_t>(v >> (8 * k));
  };
  std::size_t i = 0;
  for (const auto& e : page.entries()) {
    std::size_t base = i++ * geo.nonleaf_entry_size;
    put(base, e.key, w);
    put(base + w, e.ref.id, w);
    put(base + 2 * w, e.ref.offset, w);
  }
  put(geo.page_cent, page.entries().size(), geo.page_cent_width);
  put(geo.page_centmax, geo.nonleaf_max_entries, geo.page_cent_width);
  data[geo.page_cbent] = static_cast<std::uint8_t>(geo.nonleaf_entry_size);
  data[geo.page_clevel] = static_cast<std::uint8_t>(page.get_level());
  return data;
}
}  // namespace

template <class T>
std::size_t database_impl<T>::write_nbt_nonleaf_page(const std::shared_ptr<nbt_nonleaf_page>& page) {
  refuse_ost();
  page->set_modified(false);
  const auto& ref = page->get_page_reference();
  return write_page_data(ref, page_image(page_type_nbt, ref, nonleaf_page_data(*page, *m_geo), true));
}

template <class T>
std::size_t database_impl<T>::write_bbt_nonleaf_page(const std::shared_ptr<bbt_nonleaf_page>& page) {
  refuse_ost();
  page->set_modified(false);
  const auto& ref = page->get_page_reference();
  return write_page_data(ref, page_image(page_type_bbt, ref, nonleaf_page_data(*page, *m_geo), true));
}

template <class T>
std::shared_ptr<nbt_nonleaf_page> database_impl<T>::create_nbt_nonleaf_page(
    const std::vector<std::shared_ptr<nbt_page>>& children) {
  std::vector<bt_intermediate_entry<unsigned int>> entries;
  for (const auto& c : children) entries.push_back({c->key_at(0), c->get_page_reference()});
  std::uint16_t level = children.empty() ? 1 : children.back()->get_level() + 1;
  auto p = std::make_shared<nbt_nonleaf_page>(shared_from_this(), page_reference{}, level,
                                              m_geo->nonleaf_max_entries, std::move(entries));
  for (std::size_t i = 0; i < children.size(); ++i) p->set_child(i, children[i]);
  p->touch();
  return p;
}

template <class T>
std::shared_ptr<bbt_nonleaf_page> database_impl<T>::create_bbt_nonleaf_page(
    const std::vector<std::shared_ptr<bbt_page>>& children) {
  std::vector<bt_intermediate_entry<unsigned long long>> entries;
  for (const auto& c : children) entries.push_back({c->key_at(0), c->get_page_reference()});
  std::uint16_t level = children.empty() ? 1 : children.back()->get_level() + 1;
  auto p = std::make_shared<bbt_nonleaf_page>(shared_from_this(), page_reference{}, level,
                                              m_geo->nonleaf_max_entries, std::move(entries));
  for (std::size_t i = 0; i < children.size(); ++i) p->set_child(i, children[i]);
  p->touch();
  return p;
}

template <class T>
std::size_t database_impl<T>::read_raw(std::vector<std::uint8_t>& buffer, std::uint64_t offset) {
  std::lock_guard<boost::recursive_mutex> lock(pst_file_mutex);
  return m_file->read(buffer, offset);
}

template <class T>
std::size_t database_impl<T>::write_raw(const std::vector<std::uint8_t>& buffer, std::uint64_t offset) {
  refuse_ost();
  if (m_file->is_read_only()) throw std::runtime_error("the personal-folder file is open read-only");
  std::lock_guard<boost::recursive_mutex> lock(pst_file_mutex);
  return m_file->write(buffer, offset);
}

template <class T>
void database_impl<T>::zero_fill(std::uint64_t from, std::uint64_t end) {
  refuse_ost();
  if (m_file->is_read_only()) throw std::runtime_error("the personal-folder file is open read-only");
  std::lock_guard<boost::recursive_mutex> lock(pst_file_mutex);
  m_file->zero_fill(from, end);
}

template <class T>
void database_impl<T>::flush() {
  std::lock_guard<boost::recursive_mutex> lock(pst_file_mutex);
  m_file->flush();
}

template <class T>
std::shared_ptr<allocation_map> database_impl<T>::get_allocation_map() {
  // Nothing is ever placed in a 4096-byte-page file: its layout is not written.
  refuse_ost();
  std::lock_guard<boost::recursive_mutex> lock(m_mutex);
  if (!m_allocation_map) {
    if (m_parent) {
      m_allocation_map = m_parent->get_allocation_map();
    } else {
      m_allocation_map = std::make_shared<allocation_map>(shared_from_this());
    }
  }
  return m_allocation_map;
}

template <class T>
allocation_info database_impl<T>::get_allocation_info() {
  allocation_info info;
  byte_reader r(m_header, "header");
  info.fAMapValid = r.u8_at(m_geo->hdr_amap_valid);
  info.ibAMapLast = header_uint(m_geo->hdr_amap_last);
  info.ibFileEof = header_uint(m_geo->hdr_file_eof);
  info.cbAMapFree = header_uint(m_geo->hdr_amap_free);
  info.cbPMapFree = header_uint(m_geo->hdr_pmap_free);
  return info;
}

template <class T>
void database_impl<T>::store_allocation_info(std::vector<std::uint8_t>& header, const allocation_info& info) const {
  const unsigned w = m_geo->id_width;
  header.at(m_geo->hdr_amap_valid) = info.fAMapValid;
  set_header_uint(header, m_geo->hdr_amap_last, info.ibAMapLast, w);
  set_header_uint(header, m_geo->hdr_file_eof, info.ibFileEof, w);
  set_header_uint(header, m_geo->hdr_amap_free, info.cbAMapFree, w);
  set_header_uint(header, m_geo->hdr_pmap_free, info.cbPMapFree, w);
}

template <class T>
void database_impl<T>::note_allocation_info(const allocation_info& info) {
  std::lock_guard<boost::recursive_mutex> lock(pst_file_mutex);
  store_allocation_info(m_header, info);
  m_file_eof = info.ibFileEof;
  if (m_parent) m_parent->note_allocation_info(info);
}

template <class T>
void database_impl<T>::set_allocation_info(const allocation_info& info) {
  std::lock_guard<boost::recursive_mutex> lock(pst_file_mutex);
  store_allocation_info(m_header, info);
  m_file_eof = info.ibFileEof;
  refuse_ost();
  std::vector<std::uint8_t> on_disk = read_header();
  store_allocation_info(on_disk, info);
  write_header(on_disk);
}

template <class T>
std::vector<std::uint8_t> database_impl<T>::read_header() {
  std::vector<std::uint8_t> header(m_geo->header_size);
  std::lock_guard<boost::recursive_mutex> lock(pst_file_mutex);
  m_file->read(header, 0);
  return header;
}

template <class T>
void database_impl<T>::write_header(std::vector<std::uint8_t>& header) {
  refuse_ost();
  set_header_uint(header, 4, pst_header_crc(header.data() + 8, 471), 4);
  if (m_geo->variant != db_variant::ansi) set_header_uint(header, 524, pst_header_crc(header.data() + 8, 516), 4);
  write_raw(header, 0);
}

template <class T>
page_reference database_impl<T>::committed_root(bool bbt) const {
  return root_reference(bbt);
}

}  // namespace pstdb
