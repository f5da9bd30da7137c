#include "pstdb/ndb/database_impl.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <unordered_set>
#include <mutex>
#include <string>
#include <type_traits>

#include <zlib.h>

#include "pstdb/ndb/allocation_map.h"
#include "pstdb/ndb/byte_reader.h"
#include "pstdb/ndb/crypt.h"
#include "pstdb/ndb/exceptions.h"
#include "pstdb/ndb/hex.h"

namespace pstdb {

namespace {

// One scratch buffer per thread for raw page and block images: a walk over a
// file allocates only for the blocks it keeps.
std::vector<std::uint8_t>& scratch_buffer() {
  thread_local std::vector<std::uint8_t> buffer;
  return buffer;
}

std::string page_what(bool bbt, const page_reference& ref) {
  return std::string(bbt ? "BBT" : "NBT") + " page " + to_hex(ref.id);
}

template <class K>
void check_ascending(const std::vector<K>& keys, const std::string& what) {
  for (std::size_t i = 1; i < keys.size(); ++i) {
    if (!(keys[i - 1] < keys[i]))
      throw database_corrupt(what + ": keys out of order at entry " + std::to_string(i) + " (" +
                             to_hex(keys[i - 1]) + " then " + to_hex(keys[i]) + ")");
  }
}


}  // namespace

// ---------------------------------------------------------------- construction

template <class T>
database_impl<T>::database_impl(const std::shared_ptr<file>& f)
    : m_geo(&geometry_of(variant_of<T>::value)), m_file(f) {
  std::vector<std::uint8_t> header(m_geo->header_size);
  {
    std::lock_guard<boost::recursive_mutex> lock(pst_file_mutex);
    m_file->read(header, 0);
  }
  m_header = std::move(header);

  std::uint16_t ver = get_header_version();
  switch (m_geo->variant) {
    case db_variant::ansi:
      if (ver >= 20) throw invalid_format();
      break;
    case db_variant::unicode:
      if ((ver & 0xFFFC) != 20) throw invalid_format();
      break;
    case db_variant::ost2013:
      if (ver <= 35) throw invalid_format();
      break;
  }
  byte_reader hdr(m_header, "header");
  std::uint32_t partial = pst_header_crc(m_header.data() + 8, 471);
  std::uint32_t full = m_geo->variant == db_variant::ansi ? 0 : pst_header_crc(m_header.data() + 8, 516);
  if (partial != hdr.u32_at(4)) throw crc_fail("header dwCRCPartial failure", 0, 0, partial, hdr.u32_at(4));
  if (m_geo->variant != db_variant::ansi && full != hdr.u32_at(524))
    throw crc_fail("header dwCRCFull failure", 0, 0, full, hdr.u32_at(524));

  m_file_eof = header_uint(m_geo->hdr_file_eof);
  m_crypt_method = hdr.u8_at(m_geo->hdr_crypt_method);
}

template <class T>
database_impl<T>::database_impl(const std::shared_ptr<file>& f, const header_overrides& values)
    : m_geo(&geometry_of(variant_of<T>::value)), m_file(f) {
  std::vector<std::uint8_t> header(m_geo->header_size);
  {
    std::lock_guard<boost::recursive_mutex> lock(pst_file_mutex);
    m_file->read(header, 0);
  }
  m_header = std::move(header);
  m_file_eof = values.file_eof;
  m_crypt_method = values.crypt_method;
  m_root_refs_given = true;
  m_nbt_root_ref = values.nbt_root;
  m_bbt_root_ref = values.bbt_root;
}

template <class T>
database_impl<T>::database_impl(const std::shared_ptr<database_impl>& parent)
    : m_geo(parent->m_geo),
      m_file(parent->m_file),
      m_header(parent->m_header),
      m_bbt_root(parent->read_bbt_root()),
      m_nbt_root(parent->read_nbt_root()),
      m_allocation_map(parent->m_allocation_map),
      m_parent(parent),
      m_saved_nbt_root(m_nbt_root),
      m_saved_bbt_root(m_bbt_root),
      m_file_eof(parent->m_file_eof),
      m_crypt_method(parent->m_crypt_method) {}

template <class T>
database_impl<T>::~database_impl() {
  try {
    release_child_ref();
  } catch (...) {
    std::terminate();
  }
}

template <class T>
std::uint64_t database_impl<T>::header_uint(std::uint32_t offset) const {
  return byte_reader(m_header, "header").uint_at(offset, m_geo->id_width);
}

template <class T>
page_reference database_impl<T>::root_reference(bool bbt) const {
  if (m_root_refs_given) return bbt ? m_bbt_root_ref : m_nbt_root_ref;
  std::uint32_t at = bbt ? m_geo->hdr_bbt_root : m_geo->hdr_nbt_root;
  return page_reference{header_uint(at), header_uint(at + m_geo->id_width)};
}

template <class T>
std::uint16_t database_impl<T>::get_header_version() const {
  return byte_reader(m_header, "header").u16_at(10);
}

template <class T>
std::uint16_t database_impl<T>::get_client_version() const {
  return byte_reader(m_header, "header").u16_at(12);
}

template <class T>
std::uint8_t database_impl<T>::get_crypt_method() const {
  return m_crypt_method;
}

template <class T>
std::uint64_t database_impl<T>::get_file_eof() const {
  return m_file_eof;
}

template <class T>
text_encoding_ptr database_impl<T>::get_text_encoding() const {
  std::lock_guard<boost::recursive_mutex> lock(m_mutex);
  return m_text_encoding;
}

template <class T>
void database_impl<T>::set_text_encoding(const text_encoding_ptr& encoding) {
  std::lock_guard<boost::recursive_mutex> lock(m_mutex);
  m_text_encoding = encoding;
}

// ---------------------------------------------------------------- lookups

template <class T>
std::shared_ptr<node_impl> database_impl<T>::lookup_node(node_id nid) {
  auto self = shared_from_this();
  return make_node_impl(self, lookup_node_info(nid));
}

template <class T>
NBTLEAFENTRY_INFO database_impl<T>::lookup_node_info(node_id nid) {
  return read_nbt_root()->lookup(nid);
}

template <class T>
BBTLEAFENTRY_INFO database_impl<T>::lookup_block_info(block_id bid) {
  if (bid == 0) return BBTLEAFENTRY_INFO();
  return read_bbt_root()->lookup(bid & ~1ull);
}

template <class T>
bool database_impl<T>::node_exists(node_id nid) {
  try {
    lookup_node_info(nid);
    return true;
  } catch (const key_not_found<unsigned int>&) {
    return false;
  }
}

template <class T>
bool database_impl<T>::block_exists(block_id bid) {
  try {
    lookup_block_info(bid);
    return true;
  } catch (const key_not_found<unsigned long long>&) {
    return false;
  }
}

// Read once, under the context mutex; a failed read leaves the cache empty for the next try.
template <class T>
template <class P>
std::shared_ptr<P> database_impl<T>::cached_root(std::shared_ptr<P>& root, bool bbt) {
  std::lock_guard<boost::recursive_mutex> lock(m_mutex);
  if (!root) root = read_typed_page<P>(root_reference(bbt), bbt, -1);
  return root;
}

template <class T>
std::shared_ptr<bbt_page> database_impl<T>::read_bbt_root() {
  return cached_root(m_bbt_root, true);
}

template <class T>
std::shared_ptr<nbt_page> database_impl<T>::read_nbt_root() {
  return cached_root(m_nbt_root, false);
}

// ---------------------------------------------------------------- pages

template <class T>
std::vector<std::uint8_t> database_impl<T>::read_page_data(const page_reference& ref) {
  const std::uint64_t size = m_geo->page_size;
  if (ref.offset > m_file_eof || size > m_file_eof - ref.offset)
    throw unexpected_page("nonsensical page location; past eof");
  std::vector<std::uint8_t> buffer(size);
  {
    std::lock_guard<boost::recursive_mutex> lock(pst_file_mutex);
    m_file->read(buffer, ref.offset);
  }
  byte_reader r(buffer, "page " + to_hex(ref.id));
  std::uint64_t id = r.uint_at(m_geo->page_id, m_geo->id_width);
  if (id != ref.id) throw unexpected_page("wrong page id");
  if (r.u8_at(m_geo->page_ptype) != r.u8_at(m_geo->page_ptype_repeat))
    throw database_corrupt("ptype != ptype repeat?");
  std::uint16_t stored = r.u16_at(m_geo->page_sig);
  std::uint16_t computed = compute_signature(ref.id, ref.offset);
  if (stored != computed) throw sig_mismatch("page sig mismatch", ref.offset, ref.id, computed, stored);
  return buffer;
}

// want_level: -1 either kind, 0 leaf only, 1 intermediate only.
template <class T>
template <class P>
std::shared_ptr<P> database_impl<T>::read_typed_page(const page_reference& ref, bool bbt, int want_level) {
  std::vector<std::uint8_t> data = read_page_data(ref);
  const std::string what = page_what(bbt, ref);
  byte_reader r(data, what);
  const char* wrong_type = bbt ? "page_type != page_type_bbt" : "page_type != page_type_nbt";
  if (r.u8_at(m_geo->page_ptype) != (bbt ? page_type_bbt : page_type_nbt)) throw unexpected_page(wrong_type);
  std::uint8_t level = r.u8_at(m_geo->page_clevel);
  if ((want_level == 0 && level != 0) || (want_level == 1 && level == 0)) throw unexpected_page(wrong_type);
  std::uint64_t count = r.uint_at(m_geo->page_cent, m_geo->page_cent_width);
  std::uint32_t entry_size =
      level != 0 ? m_geo->nonleaf_entry_size : (bbt ? m_geo->bbt_leaf_entry_size : m_geo->nbt_leaf_entry_size);
  if (count > m_geo->page_entries_size / entry_size)
    throw database_corrupt(what + ": " + std::to_string(count) + " entries of " + std::to_string(entry_size) +
                           " bytes overrun the " + std::to_string(m_geo->page_entries_size) + "-byte entries area");
  const unsigned w = m_geo->id_width;
  auto self = shared_from_this();

  if (level != 0) {
    if (count == 0) throw database_corrupt(what + ": intermediate page without entries");
    using K = std::conditional_t<std::is_same_v<P, bbt_page>, unsigned long long, unsigned int>;
    using V = std::conditional_t<std::is_same_v<K, unsigned long long>, BBTLEAFENTRY_INFO, NBTLEAFENTRY_INFO>;
    std::vector<bt_intermediate_entry<K>> entries(static_cast<std::size_t>(count));
    std::vector<K> keys(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      std::size_t base = i * entry_size;
      entries[i].key = static_cast<K>(r.uint_at(base, w));
      entries[i].ref.id = r.uint_at(base + w, w);
      entries[i].ref.offset = r.uint_at(base + 2 * w, w);
      keys[i] = entries[i].key;
    }
    check_ascending(keys, what);
    return std::make_shared<bt_nonleaf_page<K, V>>(self, ref, level, m_geo->nonleaf_max_entries, std::move(entries));
  }

  if constexpr (std::is_same_v<P, bbt_page>) {
    std::vector<std::pair<unsigned long long, BBTLEAFENTRY_INFO>> entries(static_cast<std::size_t>(count));
    std::vector<unsigned long long> keys(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      std::size_t base = i * entry_size;
      BBTLEAFENTRY_INFO& e = entries[i].second;
      e.ref.id = r.uint_at(base, w);
      e.ref.offset = r.uint_at(base + w, w);
      e.size = r.u16_at(base + 2 * w);
      if (m_geo->bbt_has_inflated_size) {
        e.inflated_size = r.u16_at(base + 2 * w + 2);
        e.ref_count = r.u16_at(base + 2 * w + 4);
      } else {
        e.inflated_size = e.size;
        e.ref_count = r.u16_at(base + 2 * w + 2);
      }
      entries[i].first = keys[i] = e.ref.id;
    }
    check_ascending(keys, what);
    return std::make_shared<bbt_leaf_page>(self, ref, m_geo->bbt_leaf_max_entries, std::move(entries));
  } else {
    std::vector<std::pair<unsigned int, NBTLEAFENTRY_INFO>> entries(static_cast<std::size_t>(count));
    std::vector<unsigned int> keys(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      std::size_t base = i * entry_size;
      NBTLEAFENTRY_INFO& e = entries[i].second;
      e.nid = r.u32_at(base);
      e.data_bid = r.uint_at(base + w, w);
      e.sub_bid = r.uint_at(base + 2 * w, w);
      e.parent_nid = r.u32_at(base + 3 * w);
      entries[i].first = keys[i] = e.nid;
    }
    check_ascending(keys, what);
    return std::make_shared<nbt_leaf_page>(self, ref, m_geo->nbt_leaf_max_entries, std::move(entries));
  }
}

template <class T>
std::shared_ptr<bbt_page> database_impl<T>::read_bbt_page(const page_reference& ref) {
  return read_typed_page<bbt_page>(ref, true, -1);
}
template <class T>
std::shared_ptr<nbt_page> database_impl<T>::read_nbt_page(const page_reference& ref) {
  return read_typed_page<nbt_page>(ref, false, -1);
}
template <class T>
std::shared_ptr<nbt_leaf_page> database_impl<T>::read_nbt_leaf_page(const page_reference& ref) {
  return std::dynamic_pointer_cast<nbt_leaf_page>(read_typed_page<nbt_page>(ref, false, 0));
}
template <class T>
std::shared_ptr<bbt_leaf_page> database_impl<T>::read_bbt_leaf_page(const page_reference& ref) {
  return std::dynamic_pointer_cast<bbt_leaf_page>(read_typed_page<bbt_page>(ref, true, 0));
}
template <class T>
std::shared_ptr<nbt_nonleaf_page> database_impl<T>::read_nbt_nonleaf_page(const page_reference& ref) {
  return std::dynamic_pointer_cast<nbt_nonleaf_page>(read_typed_page<nbt_page>(ref, false, 1));
}
template <class T>
std::shared_ptr<bbt_nonleaf_page> database_impl<T>::read_bbt_nonleaf_page(const page_reference& ref) {
  return std::dynamic_pointer_cast<bbt_nonleaf_page>(read_typed_page<bbt_page>(ref, true, 1));
}

// ---------------------------------------------------------------- blocks

// Reads and checks one block image; returns its stored cb bytes in the thread's scratch buffer.
template <class T>
std::span<const std::uint8_t> database_impl<T>::read_block_payload(const BBTLEAFENTRY_INFO& entry) {
  const std::uint64_t cb = entry.size;
  const std::uint64_t aligned = m_geo->aligned_block_size(cb);
  if (aligned > m_geo->max_aligned_block_size) throw unexpected_block("nonsensical block size");
  if (entry.ref.offset > m_file_eof || aligned > m_file_eof - entry.ref.offset)
    throw unexpected_block("nonsensical block location; past eof");
  std::vector<std::uint8_t>& buffer = scratch_buffer();
  if (buffer.size() < aligned) buffer.resize(m_geo->max_aligned_block_size);
  {
    std::lock_guard<boost::recursive_mutex> lock(pst_file_mutex);
    m_file->read_into(buffer.data(), static_cast<std::size_t>(aligned), entry.ref.offset);
  }
  byte_reader r(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(aligned)), "block");
  std::uint64_t bid = r.uint_at(aligned - m_geo->block_trailer_bid, m_geo->id_width);
  if (bid != entry.ref.id) throw unexpected_block("wrong block id");
  if (r.u16_at(aligned - m_geo->block_trailer_cb) != cb) throw unexpected_block("wrong block size");
  std::uint16_t stored = r.u16_at(aligned - m_geo->block_trailer_sig);
  std::uint16_t computed = compute_signature(entry.ref.id, entry.ref.offset);
  if (stored != computed) throw sig_mismatch("block sig mismatch", entry.ref.offset, entry.ref.id, computed, stored);
  return {buffer.data(), static_cast<std::size_t>(cb)};
}

namespace {

bool is_compressed(const BBTLEAFENTRY_INFO& entry) { return entry.inflated_size != entry.size; }

// One inflate stream per thread, reset per block: uncompress() would set up and
// tear down a 40 KB state for every block.
struct inflater {
  z_stream stream{};
  bool ready = false;
  inflater() { ready = inflateInit(&stream) == Z_OK; }
  ~inflater() {
    if (ready) inflateEnd(&stream);
  }
  inflater(const inflater&) = delete;
  inflater& operator=(const inflater&) = delete;
};

// zlib's result and the produced length are both checked: a block that does not
// inflate to its stated size is damage, not zeros. The adler32 of the zlib trailer
// is not computed: it cost a tenth of the inflation, and the block's trailer and
// the exact length already catch a block that is not the one the tree names.
std::vector<std::uint8_t> inflate_block(const BBTLEAFENTRY_INFO& entry, std::span<const std::uint8_t> stored) {
  thread_local inflater z;
  std::vector<std::uint8_t> out(entry.inflated_size);
  bool ok = false;
  if (z.ready && inflateReset(&z.stream) == Z_OK && inflateValidate(&z.stream, 0) == Z_OK) {
    z.stream.next_in = const_cast<Bytef*>(stored.data());
    z.stream.avail_in = static_cast<uInt>(stored.size());
    z.stream.next_out = out.data();
    z.stream.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&z.stream, Z_FINISH);
    ok = rc == Z_STREAM_END && z.stream.total_out == out.size();
  }
  if (!ok)
    throw unexpected_block("block " + to_hex(entry.ref.id) + ": compressed data does not inflate to " +
                           std::to_string(entry.inflated_size) + " bytes");
  return out;
}

}  // namespace

template <class T>
std::vector<std::uint8_t> database_impl<T>::read_block_data(const BBTLEAFENTRY_INFO& entry) {
  if (is_compressed(entry)) {
    // An encoded block is decoded before it inflates.
    auto bytes = read_block_bytes(entry);
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
  }
  std::span<const std::uint8_t> stored = read_block_payload(entry);
  const std::uint64_t aligned = m_geo->aligned_block_size(entry.size);
  const std::uint8_t* p = stored.data();
  return std::vector<std::uint8_t>(p, p + aligned);
}

// Only inflated blocks are kept: re-reading a plain block costs about what keeping it does.
template <class T>
block_cache::bytes_ptr database_impl<T>::read_block_bytes(const BBTLEAFENTRY_INFO& entry) {
  const bool compressed = is_compressed(entry);
  if (compressed) {
    if (auto cached = m_block_cache.find(entry)) return cached;
  }
  std::span<const std::uint8_t> stored = read_block_payload(entry);
  if (bid_is_external(entry.ref.id)) {
    // Decode the stored bytes first, then inflate. The span is the thread's scratch buffer.
    auto* p = const_cast<std::uint8_t*>(stored.data());
    if (m_crypt_method == crypt_permute)
      decode_permute(p, stored.size());
    else if (m_crypt_method == crypt_cyclic)
      decode_cyclic(p, stored.size(), static_cast<std::uint32_t>(entry.ref.id));
  }
  if (!compressed) return std::make_shared<const std::vector<std::uint8_t>>(stored.begin(), stored.end());
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(inflate_block(entry, stored));
  m_block_cache.insert(entry, bytes);
  return bytes;
}

// An internal block is read once and built by its first byte: an extended block
// starts with 1, anything else is taken as a subnode block.
template <class T>
std::shared_ptr<block> database_impl<T>::read_block(const std::shared_ptr<db_context>& owner,
                                                    const BBTLEAFENTRY_INFO& entry) {
  if (!bid_is_internal(entry.ref.id)) return read_data_block(owner, entry);
  if (!m_pending_data_blocks.empty()) {
    auto it = m_pending_data_blocks.find(entry.ref.id);
    if (it != m_pending_data_blocks.end()) return it->second;
  }
  if (!m_pending_subnode_blocks.empty()) {
    auto it = m_pending_subnode_blocks.find(entry.ref.id);
    if (it != m_pending_subnode_blocks.end()) return it->second;
  }
  auto bytes = read_block_bytes(entry);
  if (!bytes->empty() && (*bytes)[0] == 1) return build_extended_block(owner, entry, *bytes);
  return build_subnode_block(owner, entry, *bytes);
}

template <class T>
std::shared_ptr<data_block> database_impl<T>::read_data_block(const std::shared_ptr<db_context>& owner,
                                                              const BBTLEAFENTRY_INFO& entry) {
  if (!m_pending_data_blocks.empty()) {
    auto it = m_pending_data_blocks.find(entry.ref.id);
    if (it != m_pending_data_blocks.end()) return it->second;
  }
  if (bid_is_internal(entry.ref.id)) return read_extended_block(owner, entry);
  return read_external_block(owner, entry);
}

template <class T>
std::shared_ptr<extended_block> database_impl<T>::read_extended_block(const std::shared_ptr<db_context>& owner,
                                                                      const BBTLEAFENTRY_INFO& entry) {
  if (!bid_is_internal(entry.ref.id)) throw unexpected_block("internal bid expected");
  return build_extended_block(owner, entry, *read_block_bytes(entry));
}

template <class T>
std::shared_ptr<extended_block> database_impl<T>::build_extended_block(const std::shared_ptr<db_context>& owner,
                                                                       const BBTLEAFENTRY_INFO& entry,
                                                                       std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes[0] != 1) throw unexpected_block("extended block expected");
  const std::string what = "extended block " + to_hex(entry.ref.id);
  byte_reader r(bytes, what);
  r.skip(1);
  std::uint8_t level = r.u8() == 1 ? 1 : 2;
  std::uint16_t count = r.u16();
  std::uint32_t total = r.u32();
  const unsigned w = m_geo->id_width;
  if (count > m_geo->extended_fanout)
    throw database_corrupt(what + ": " + std::to_string(count) + " children exceed the fan-out of " +
                           std::to_string(m_geo->extended_fanout));
  if (count > r.remaining() / w)
    throw database_corrupt(what + ": " + std::to_string(count) + " child ids overrun its " +
                           std::to_string(bytes.size()) + " bytes");
  std::uint64_t child_max = level == 1 ? m_geo->max_block_payload : m_geo->level1_capacity();
  std::uint64_t per_child = level == 1 ? 1 : m_geo->extended_fanout;
  if (total > std::uint64_t(count) * child_max)
    throw database_corrupt(what + ": total size " + std::to_string(total) + " exceeds what its " +
                           std::to_string(count) + " children can hold");
  // Without compression a node's data cannot outgrow the file; zlib's best ratio is about 1:1032.
  const std::uint64_t most = m_geo->bbt_has_inflated_size ? m_file_eof * 1032 : m_file_eof;
  if (total > most)
    throw database_corrupt(what + ": total size " + std::to_string(total) + " exceeds what a file of " +
                           std::to_string(m_file_eof) + " bytes can hold");
  std::vector<block_id> ids(count);
  for (auto& id : ids) id = r.uint(w);
  return std::make_shared<extended_block>(owner, entry, level, total, child_max, per_child, m_geo->extended_fanout,
                                          std::move(ids));
}

template <class T>
std::shared_ptr<external_block> database_impl<T>::read_external_block(const std::shared_ptr<db_context>& owner,
                                                                      const BBTLEAFENTRY_INFO& entry) {
  if (entry.ref.id == 0) {
    return std::make_shared<external_block>(owner, entry, m_geo->max_block_payload,
                                            std::vector<std::uint8_t>(entry.inflated_size));
  }
  if (bid_is_internal(entry.ref.id)) throw unexpected_block("External BID expected");
  return std::make_shared<external_block>(owner, entry, m_geo->max_block_payload, read_block_bytes(entry));
}

template <class T>
std::shared_ptr<subnode_block> database_impl<T>::read_subnode_block(const std::shared_ptr<db_context>& owner,
                                                                    const BBTLEAFENTRY_INFO& entry) {
  if (entry.ref.id == 0)
    return std::make_shared<subnode_leaf_block>(owner, entry, m_geo->sl_max_entries,
                                                std::vector<std::pair<node_id, SLENTRY_INFO>>());
  if (!m_pending_subnode_blocks.empty()) {
    auto it = m_pending_subnode_blocks.find(entry.ref.id);
    if (it != m_pending_subnode_blocks.end()) return it->second;
  }
  return build_subnode_block(owner, entry, *read_block_bytes(entry));
}

template <class T>
std::shared_ptr<subnode_block> database_impl<T>::build_subnode_block(const std::shared_ptr<db_context>& owner,
                                                                     const BBTLEAFENTRY_INFO& entry,
                                                                     std::span<const std::uint8_t> bytes) {
  const std::string what = "subnode block " + to_hex(entry.ref.id);
  byte_reader r(bytes, what);
  std::uint8_t level = r.u8_at(1);
  std::uint16_t count = r.u16_at(2);
  r.seek(std::min<std::size_t>(m_geo->sub_entries_start, r.size()));
  if (r.position() != m_geo->sub_entries_start) throw database_corrupt(what + ": shorter than its header");
  const unsigned w = m_geo->id_width;
  if (level == 0) {
    if (count > r.remaining() / m_geo->sl_entry_size)
      throw database_corrupt(what + ": " + std::to_string(count) + " entries overrun its " +
                             std::to_string(bytes.size()) + " bytes");
    std::vector<std::pair<node_id, SLENTRY_INFO>> entries(count);
    std::vector<node_id> keys(count);
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t base = m_geo->sub_entries_start + i * m_geo->sl_entry_size;
      SLENTRY_INFO& e = entries[i].second;
      e.nid = r.u32_at(base);
      e.data_bid = r.uint_at(base + w, w);
      e.sub_bid = r.uint_at(base + 2 * w, w);
      entries[i].first = keys[i] = e.nid;
    }
    check_ascending(keys, what);
    return std::make_shared<subnode_leaf_block>(owner, entry, m_geo->sl_max_entries, std::move(entries));
  }
  if (count == 0) throw database_corrupt(what + ": intermediate block without entries");
  if (count > r.remaining() / m_geo->si_entry_size)
    throw database_corrupt(what + ": " + std::to_string(count) + " entries overrun its " +
                           std::to_string(bytes.size()) + " bytes");
  std::vector<std::pair<node_id, block_id>> entries(count);
  std::vector<node_id> keys(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t base = m_geo->sub_entries_start + i * m_geo->si_entry_size;
    entries[i].first = keys[i] = r.u32_at(base);
    entries[i].second = r.uint_at(base + w, w);
  }
  check_ascending(keys, what);
  return std::make_shared<subnode_nonleaf_block>(owner, entry, m_geo->si_max_entries, std::move(entries));
}

template <class T>
std::shared_ptr<subnode_leaf_block> database_impl<T>::read_subnode_leaf_block(
    const std::shared_ptr<db_context>& owner, const BBTLEAFENTRY_INFO& entry) {
  auto b = read_subnode_block(owner, entry);
  if (b->get_level() != 0) throw unexpected_block("psub->level != 0");
  return std::dynamic_pointer_cast<subnode_leaf_block>(b);
}

template <class T>
std::shared_ptr<subnode_nonleaf_block> database_impl<T>::read_subnode_nonleaf_block(
    const std::shared_ptr<db_context>& owner, const BBTLEAFENTRY_INFO& entry) {
  auto b = read_subnode_block(owner, entry);
  if (b->get_level() == 0) throw unexpected_block("psub->level == 1");
  return std::dynamic_pointer_cast<subnode_nonleaf_block>(b);
}

template <class T>
std::shared_ptr<block> database_impl<T>::read_block_by_id(const std::shared_ptr<db_context>& owner, block_id bid) {
  return read_block(owner, lookup_block_info(bid));
}
template <class T>
std::shared_ptr<data_block> database_impl<T>::read_data_block_by_id(const std::shared_ptr<db_context>& owner,
                                                                    block_id bid) {
  return read_data_block(owner, lookup_block_info(bid));
}
template <class T>
std::shared_ptr<extended_block> database_impl<T>::read_extended_block_by_id(const std::shared_ptr<db_context>& owner,
                                                                            block_id bid) {
  return read_extended_block(owner, lookup_block_info(bid));
}
template <class T>
std::shared_ptr<external_block> database_impl<T>::read_external_block_by_id(const std::shared_ptr<db_context>& owner,
                                                                            block_id bid) {
  return read_external_block(owner, lookup_block_info(bid));
}
template <class T>
std::shared_ptr<subnode_block> database_impl<T>::read_subnode_block_by_id(const std::shared_ptr<db_context>& owner,
                                                                          block_id bid) {
  return read_subnode_block(owner, lookup_block_info(bid));
}
template <class T>
std::shared_ptr<subnode_leaf_block> database_impl<T>::read_subnode_leaf_block_by_id(
    const std::shared_ptr<db_context>& owner, block_id bid) {
  return read_subnode_leaf_block(owner, lookup_block_info(bid));
}
template <class T>
std::shared_ptr<subnode_nonleaf_block> database_impl<T>::read_subnode_nonleaf_block_by_id(
    const std::shared_ptr<db_context>& owner, block_id bid) {
  return read_subnode_nonleaf_block(owner, lookup_block_info(bid));
}

// ---------------------------------------------------------------- write side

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

// ---- B-tree updates

template <class T>
void database_impl<T>::update_nbt(std::vector<nbt_update>& updates) {
  read_nbt_root();
  std::lock_guard<boost::recursive_mutex> lock(m_mutex);
  // Recorded so that a child context can replay its node changes on its parent.
  if (m_parent) m_nbt_updates.insert(m_nbt_updates.end(), updates.begin(), updates.end());
  for (std::size_t i = 0; i < updates.size(); ++i) {
    const nbt_update& u = updates[i];
    switch (u.kind) {
      case update_insert: {
        if (m_nbt_root->find(u.nid)) throw duplicate_key<unsigned int>(u.nid);
        auto [page, sibling] = m_nbt_root->insert(u.nid, u.entry);
        m_nbt_root = page;
        if (sibling) m_nbt_root = create_nbt_nonleaf_page({page, sibling});
        break;
      }
      case update_modify:
        m_nbt_root = m_nbt_root->modify(u.nid, u.entry);
        break;
      case update_remove: {
        auto root = m_nbt_root->remove(u.nid);
        m_nbt_root = root ? root : empty_nbt_root();
        break;
      }
      default:
        break;
    }
  }
  updates.clear();
}

template <class T>
void database_impl<T>::update_bbt(std::vector<bbt_update>& updates) {
  read_bbt_root();
  std::lock_guard<boost::recursive_mutex> lock(m_mutex);
  if (m_parent) m_bbt_updates.insert(m_bbt_updates.end(), updates.begin(), updates.end());
  for (std::size_t i = 0; i < updates.size(); ++i) {
    const bbt_update& u = updates[i];
    if (u.kind == update_insert || (u.kind == update_modify && u.entry.ref_count < 2))
      m_drop_candidates.push_back(u.bid);
    switch (u.kind) {
      case update_insert: {
        if (m_bbt_root->find(u.bid)) throw duplicate_key<unsigned long long>(u.bid);
        auto [page, sibling] = m_bbt_root->insert(u.bid, u.entry);
        m_bbt_root = page;
        if (sibling) m_bbt_root = create_bbt_nonleaf_page({page, sibling});
        break;
      }
      case update_modify:
        m_bbt_root = m_bbt_root->modify(u.bid, u.entry);
        break;
      case update_remove: {
        auto root = m_bbt_root->remove(u.bid);
        m_bbt_root = root ? root : empty_bbt_root();
        break;
      }
      default:
        break;
    }
  }
  updates.clear();
}

template <class T>
void database_impl<T>::add_pending_data_block(const std::map<block_id, std::shared_ptr<data_block>>& blocks) {
  std::lock_guard<boost::recursive_mutex> lock(m_mutex);
  m_pending_data_blocks.insert(blocks.begin(), blocks.end());
}

template <class T>
void database_impl<T>::add_pending_subnode_block(const std::map<block_id, std::shared_ptr<subnode_block>>& blocks) {
  std::lock_guard<boost::recursive_mutex> lock(m_mutex);
  m_pending_subnode_blocks.insert(blocks.begin(), blocks.end());
}

template <class T>
nbt_update database_impl<T>::make_nbt_update(const NBTLEAFENTRY_INFO& entry, bool remove) {
  nbt_update u;
  u.nid = entry.nid;
  u.entry = entry;
  const NBTLEAFENTRY_INFO* stored = read_nbt_root()->find(entry.nid);
  if (!stored) {
    if (remove) throw key_not_found<unsigned int>(entry.nid);
    u.kind = update_insert;
  } else if (remove) {
    u.kind = update_remove;
  } else {
    u.kind = *stored == entry ? update_none : update_modify;
  }
  return u;
}

template <class T>
void database_impl<T>::count_reference(block_id id) {
  if (id == 0) return;
  BBTLEAFENTRY_INFO e;
  e.ref.id = id;
  std::vector<bbt_update> one{make_bbt_update(e, false)};
  if (one[0].kind == update_insert) throw database_corrupt("block " + to_hex(id) + " is named but not in the BBT");
  update_bbt(one);
}

template <class T>
void database_impl<T>::name_blocks(block_id namer, std::vector<block_id> named) {
  if (m_parent) {
    for (block_id id : named) count_reference(id);
    return;
  }
  std::lock_guard<boost::recursive_mutex> lock(m_mutex);
  std::erase(named, block_id(0));
  if (!named.empty()) m_uncounted[namer] = std::move(named);
}

// A block placed and replaced within one commit (a table saved once per row) would
// otherwise raise and lower the count of everything it names each time.
template <class T>
void database_impl<T>::count_named_blocks(bool all) {
  if (m_uncounted.empty()) return;
  read_bbt_root();
  auto named = [&](block_id id) {
    const BBTLEAFENTRY_INFO* e = m_bbt_root->find(id);
    return e && e->ref_count >= 2;
  };
  std::vector<block_id> work;
  for (const auto& [id, children] : m_uncounted)
    if (all || named(id)) work.push_back(id);
  std::sort(work.begin(), work.end(), std::greater<block_id>());
  while (!work.empty()) {
    const block_id id = work.back();
    work.pop_back();
    auto it = m_uncounted.find(id);
    if (it == m_uncounted.end()) continue;
    const std::vector<block_id> children = std::move(it->second);
    m_uncounted.erase(it);
    for (block_id child : children) {
      count_reference(child);
      if (!all && m_uncounted.count(child & ~1ull) && named(child & ~1ull)) work.push_back(child & ~1ull);
    }
  }
}

template <class T>
bbt_update database_impl<T>::make_bbt_update(const BBTLEAFENTRY_INFO& entry, bool release) {
  bbt_update u;
  u.bid = entry.ref.id;
  const BBTLEAFENTRY_INFO* stored = read_bbt_root()->find(entry.ref.id);
  if (!stored) {
    if (release) throw key_not_found<unsigned long long>(entry.ref.id);
    u.kind = update_insert;
    u.entry = entry;
    return u;
  }
  u.kind = update_modify;
  u.entry = *stored;
  if (release) {
    if (u.entry.ref_count == 0)
      throw database_corrupt("block " + to_hex(entry.ref.id) + ": released with a reference count of 0");
    --u.entry.ref_count;
  } else {
    if (u.entry.ref_count == 0xFFFF)
      throw database_corrupt("block " + to_hex(entry.ref.id) + ": reference count would pass 65535");
    ++u.entry.ref_count;
  }
  return u;
}

// ---- blocks

template <class T>
std::size_t database_impl<T>::write_data_block(const std::shared_ptr<data_block>& b) {
  auto ref = b->get_block_reference();
  ref.id = b->get_id();
  b->set_stored_reference(ref);
  b->set_modified(false);
  if (b->is_internal()) return write_extended_block(std::static_pointer_cast<extended_block>(b));
  return write_external_block(std::static_pointer_cast<external_block>(b));
}

template <class T>
std::size_t database_impl<T>::write_subnode_block(const std::shared_ptr<subnode_block>& b) {
  auto ref = b->get_block_reference();
  ref.id = b->get_id();
  b->set_stored_reference(ref);
  b->set_modified(false);
  if (b->get_level() == 0) return write_subnode_leaf_block(std::static_pointer_cast<subnode_leaf_block>(b));
  return write_subnode_nonleaf_block(std::static_pointer_cast<subnode_nonleaf_block>(b));
}

// The second call: the image at the block's place, when the BBT still names it.
// Images of neighbouring blocks join one write while a commit batches them.
template <class T>
std::size_t database_impl<T>::write_block_image(const block& b, std::span<const std::uint8_t> data,
                                                std::uint64_t disk_offset, bool encode) {
  if (!block_exists(b.get_id())) return 0;
  const std::uint64_t aligned = m_geo->aligned_block_size(data.size());
  if (!m_batch.empty() &&
      (disk_offset != m_batch_offset + m_batch.size() || m_batch.size() + aligned > max_batch_bytes))
    flush_batch();
  if (m_batch.empty()) m_batch_offset = disk_offset;
  const std::size_t at = m_batch.size();
  m_batch.resize(at + static_cast<std::size_t>(aligned), 0);
  std::uint8_t* image = m_batch.data() + at;
  std::copy(data.begin(), data.end(), image);
  if (encode && m_crypt_method == crypt_permute)
    encode_permute(image, data.size());
  else if (encode && m_crypt_method == crypt_cyclic)
    encode_cyclic(image, data.size(), static_cast<std::uint32_t>(b.get_id()));
  auto put = [&](std::uint64_t where, std::uint64_t v, unsigned width) {
    for (unsigned i = 0; i < width; ++i) image[where + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put(aligned - m_geo->block_trailer_cb, data.size(), 2);
  put(aligned - m_geo->block_trailer_sig, compute_signature(b.get_id(), disk_offset), 2);
  put(aligned - m_geo->block_trailer_crc, pst_header_crc(image, data.size()), 4);
  put(aligned - m_geo->block_trailer_bid, b.get_id(), m_geo->id_width);
  if (!m_batching) flush_batch();
  return static_cast<std::size_t>(aligned);
}

template <class T>
void database_impl<T>::flush_batch() {
  if (m_batch.empty()) return;
  try {
    write_raw(m_batch, m_batch_offset);
  } catch (...) {
    m_batch.clear();
    throw;
  }
  m_batch.clear();
}

namespace {
// First call of a block writer: file space, and the block joins the pending map.
template <class M, class B>
bool place_block(db_context& db, M& pending, const std::shared_ptr<B>& b, std::uint64_t payload) {
  if (b->get_address() != 0) return false;
  if (payload > 0xFFFF) throw std::invalid_argument("block payload of " + std::to_string(payload) + " bytes");
  std::uint64_t offset = db.get_allocation_map()->allocate(db.get_block_disk_size(payload), false);
  auto ref = b->get_block_reference();
  ref.offset = offset;
  b->set_stored_reference(ref);
  b->set_disk_size(static_cast<std::uint16_t>(payload));
  pending[b->get_id()] = b;
  return true;
}
}  // namespace

template <class T>
std::size_t database_impl<T>::write_extended_block(const std::shared_ptr<extended_block>& b) {
  const unsigned w = m_geo->id_width;
  const std::size_t n = b->get_child_ids().size();
  if (place_block(*this, m_pending_data_blocks, std::static_pointer_cast<data_block>(b), 8 + w * n)) return 0;
  std::vector<std::uint8_t> data(8 + w * n, 0);
  data[0] = 1;
  data[1] = static_cast<std::uint8_t>(b->get_level());
  set_header_uint(data, 2, n, 2);
  set_header_uint(data, 4, b->get_total_size(), 4);
  for (std::size_t i = 0; i < n; ++i) set_header_uint(data, 8 + w * i, b->get_child_ids()[i], w);
  return write_block_image(*b, data, b->get_address(), false);
}

template <class T>
std::size_t database_impl<T>::write_external_block(const std::shared_ptr<external_block>& b) {
  if (place_block(*this, m_pending_data_blocks, std::static_pointer_cast<data_block>(b), b->get_total_size()))
    return 0;
  return write_block_image(*b, b->data(), b->get_address(), true);
}

template <class T>
std::size_t database_impl<T>::write_subnode_leaf_block(const std::shared_ptr<subnode_leaf_block>& b) {
  const unsigned w = m_geo->id_width;
  const std::size_t n = b->entry_count();
  const std::size_t len = m_geo->sub_entries_start + n * m_geo->sl_entry_size;
  if (place_block(*this, m_pending_subnode_blocks, std::static_pointer_cast<subnode_block>(b), len)) return 0;
  std::vector<std::uint8_t> data(len, 0);
  data[0] = 2;
  data[1] = 0;
  set_header_uint(data, 2, n, 2);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& e = b->value_at(i);
    std::size_t base = m_geo->sub_entries_start + i * m_geo->sl_entry_size;
    set_header_uint(data, base, e.nid, w);
    set_header_uint(data, base + w, e.data_bid, w);
    set_header_uint(data, base + 2 * w, e.sub_bid, w);
  }
  return write_block_image(*b, data, b->get_address(), false);
}

template <class T>
std::size_t database_impl<T>::write_subnode_nonleaf_block(const std::shared_ptr<subnode_nonleaf_block>& b) {
  const unsigned w = m_geo->id_width;
  const std::size_t n = b->entry_count();
  const std::size_t len = m_geo->sub_entries_start + n * m_geo->si_entry_size;
  if (place_block(*this, m_pending_subnode_blocks, std::static_pointer_cast<subnode_block>(b), len)) return 0;
  std::vector<std::uint8_t> data(len, 0);
  data[0] = 2;
  data[1] = static_cast<std::uint8_t>(b->get_level());
  set_header_uint(data, 2, n, 2);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t base = m_geo->sub_entries_start + i * m_geo->si_entry_size;
    set_header_uint(data, base, b->entries()[i].first, w);
    set_header_uint(data, base + w, b->entries()[i].second, w);
  }
  return write_block_image(*b, data, b->get_address(), false);
}

template <class T>
std::uint64_t database_impl<T>::get_block_disk_size(std::uint64_t payload_size) {
  return m_geo->aligned_block_size(payload_size);
}

// ---- nodes and contexts

template <class T>
std::shared_ptr<node_impl> database_impl<T>::create_node(node_id nid) {
  if (read_nbt_root()->find(nid)) throw duplicate_key<unsigned int>(nid);
  return make_node_impl(shared_from_this(), NBTLEAFENTRY_INFO{nid, 0, 0, 0});
}

template <class T>
void database_impl<T>::delete_node(node_id nid) {
  NBTLEAFENTRY_INFO entry = lookup_node_info(nid);
  std::vector<nbt_update> one{make_nbt_update(entry, true)};
  update_nbt(one);
  // The node's two trees lose the place that named them; the commit drops what
  // nothing names any more, and what that named in turn.
  std::vector<bbt_update> releases;
  for (block_id id : {entry.data_bid, entry.sub_bid}) {
    if (id == 0) continue;
    BBTLEAFENTRY_INFO e;
    e.ref.id = id;
    releases.push_back(make_bbt_update(e, true));
    update_bbt(releases);
  }
}

template <class T>
std::shared_ptr<db_context> database_impl<T>::create_child_context() {
  read_nbt_root();
  read_bbt_root();
  get_allocation_map();
  auto self = std::static_pointer_cast<database_impl>(shared_from_this());
  auto child = std::make_shared<database_impl>(self);
  add_child_ref();
  return child;
}

template <class T>
void database_impl<T>::commit(bool force) {
  if (m_parent)
    commit_to_parent();
  else
    commit_to_disk(force);
}

template <class T>
void database_impl<T>::discard_changes() {
  std::lock_guard<boost::recursive_mutex> lock(m_mutex);
  m_nbt_root = m_saved_nbt_root;
  m_bbt_root = m_saved_bbt_root;
  m_nbt_updates.clear();
  m_bbt_updates.clear();
  m_pending_data_blocks.clear();
  m_pending_subnode_blocks.clear();
  m_drop_candidates.clear();
  m_uncounted.clear();
}

template <class T>
bool database_impl<T>::check_nbt_conflicts() {
  read_nbt_root();
  auto parent_root = m_parent->read_nbt_root();
  for (const auto& u : m_nbt_updates) {
    const NBTLEAFENTRY_INFO* in_parent = parent_root->find(u.nid);
    switch (u.kind) {
      case update_insert:
        if (in_parent) return false;
        break;
      case update_modify: {
        const NBTLEAFENTRY_INFO* saved = m_saved_nbt_root ? m_saved_nbt_root->find(u.nid) : nullptr;
        if (!saved || !in_parent || !(*saved == *in_parent)) return false;
        break;
      }
      case update_remove:
        if (!in_parent) return false;
        break;
      default:
        break;
    }
  }
  return true;
}

// Everything is checked before anything is applied, so a refused commit changes
// nothing in the parent.
template <class T>
void database_impl<T>::commit_to_parent() {
  read_nbt_root();
  read_bbt_root();
  std::lock_guard<boost::recursive_mutex> file_lock(pst_file_mutex);
  auto parent_bbt = m_parent->read_bbt_root();
  bool ok = check_nbt_conflicts();
  // A block the parent got meanwhile under an id this context inserts is a conflict too.
  std::unordered_set<block_id> inserted;
  for (const auto& u : m_bbt_updates) {
    if (!ok) break;
    if (u.kind == update_insert) {
      if (parent_bbt->find(u.bid)) ok = false;
      inserted.insert(u.bid);
    } else if (u.kind == update_modify || u.kind == update_remove) {
      if (!inserted.count(u.bid) && !parent_bbt->find(u.bid)) ok = false;
    }
  }
  if (!ok) {
    std::lock_guard<boost::recursive_mutex> lock(m_mutex);
    m_nbt_root = m_saved_nbt_root;
    m_bbt_root = m_saved_bbt_root;
    m_nbt_updates.clear();
    m_bbt_updates.clear();
    m_drop_candidates.clear();
    throw node_save_error("some node(s) already modified.");
  }
  std::vector<nbt_update> nbt = m_nbt_updates;
  m_parent->update_nbt(nbt);
  std::vector<bbt_update> bbt = m_bbt_updates;
  m_parent->update_bbt(bbt);
  m_parent->add_pending_data_block(m_pending_data_blocks);
  m_parent->add_pending_subnode_block(m_pending_subnode_blocks);
  std::lock_guard<boost::recursive_mutex> lock(m_mutex);
  m_saved_nbt_root = m_nbt_root;
  m_saved_bbt_root = m_bbt_root;
  m_nbt_updates.clear();
  m_bbt_updates.clear();
  m_pending_data_blocks.clear();
  m_pending_subnode_blocks.clear();
  m_drop_candidates.clear();
}

template <class T>
std::vector<block_id> database_impl<T>::named_blocks(const BBTLEAFENTRY_INFO& e) {
  std::vector<block_id> out;
  if (!bid_is_internal(e.ref.id)) return out;
  std::shared_ptr<block> b;
  if (auto it = m_pending_data_blocks.find(e.ref.id); it != m_pending_data_blocks.end()) b = it->second;
  if (auto it = m_pending_subnode_blocks.find(e.ref.id); it != m_pending_subnode_blocks.end()) b = it->second;
  if (!b) b = read_block(shared_from_this(), e);
  if (auto x = std::dynamic_pointer_cast<extended_block>(b)) {
    out = x->get_child_ids();
  } else if (auto leaf = std::dynamic_pointer_cast<subnode_leaf_block>(b)) {
    for (const auto& [nid, v] : leaf->entries()) {
      out.push_back(v.data_bid);
      out.push_back(v.sub_bid);
    }
  } else if (auto mid = std::dynamic_pointer_cast<subnode_nonleaf_block>(b)) {
    for (const auto& [nid, id] : mid->entries()) out.push_back(id);
  }
  return out;
}

// Blocks below 2 lose their space; what a block this session released named is
// released in turn. Blocks the file already held below 2 are freed alone: what
// they name may be counted without them. Only the first drop of a session walks
// the whole BBT for those; after it, a count falls below 2 only through the updates.
template <class T>
void database_impl<T>::drop_unreferenced_blocks() {
  auto map = get_allocation_map();
  std::lock_guard<boost::recursive_mutex> lock(m_mutex);
  std::vector<block_id> candidates = std::move(m_drop_candidates);
  m_drop_candidates.clear();
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  // Released: the candidates (sorted), and children that fall below 2 on the way.
  std::unordered_set<block_id> released_children;
  auto released = [&](block_id id) {
    return std::binary_search(candidates.begin(), candidates.end(), id) || released_children.count(id);
  };
  std::vector<BBTLEAFENTRY_INFO> work;
  if (!m_file_blocks_dropped) {
    for_each_btree_entry<unsigned long long, BBTLEAFENTRY_INFO>(
        *read_bbt_root(), [&](unsigned long long, const BBTLEAFENTRY_INFO& e) {
          if (e.ref_count < 2) work.push_back(e);
        });
  } else {
    read_bbt_root();
    for (block_id id : candidates) {
      const BBTLEAFENTRY_INFO* e = m_bbt_root->find(id);
      if (e && e->ref_count < 2) work.push_back(*e);
    }
  }
  std::reverse(work.begin(), work.end());
  while (!work.empty()) {
    BBTLEAFENTRY_INFO e = work.back();
    work.pop_back();
    if (!m_bbt_root->find(e.ref.id)) continue;
    std::vector<block_id> named;
    // A placed block never named counted nothing: it releases nothing.
    if (released(e.ref.id) && !m_uncounted.count(e.ref.id)) {
      try {
        named = named_blocks(e);
      } catch (const database_corrupt&) {
        named.clear();  // a damaged block: its children keep their counts (and space)
      }
    }
    map->free_allocation(e.ref.offset, get_block_disk_size(e.size));
    auto root = m_bbt_root->remove(e.ref.id);
    m_bbt_root = root ? root : empty_bbt_root();
    m_pending_data_blocks.erase(e.ref.id);
    m_pending_subnode_blocks.erase(e.ref.id);
    for (block_id id : named) {
      if (id == 0) continue;
      const BBTLEAFENTRY_INFO* child = m_bbt_root->find(id & ~1ull);
      if (!child || child->ref_count == 0) continue;
      BBTLEAFENTRY_INFO changed = *child;
      --changed.ref_count;
      m_bbt_root = m_bbt_root->modify(changed.ref.id, changed);
      if (changed.ref_count < 2) {
        released_children.insert(changed.ref.id);
        work.push_back(changed);
      }
    }
  }
  // Blocks given space but named by no BBT entry were never committed: their space returns.
  for (auto it = m_pending_data_blocks.begin(); it != m_pending_data_blocks.end();) {
    if (!m_bbt_root->find(it->first)) {
      map->free_allocation(it->second->get_address(), get_block_disk_size(it->second->get_disk_size()));
      it = m_pending_data_blocks.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = m_pending_subnode_blocks.begin(); it != m_pending_subnode_blocks.end();) {
    if (!m_bbt_root->find(it->first)) {
      map->free_allocation(it->second->get_address(), get_block_disk_size(it->second->get_disk_size()));
      it = m_pending_subnode_blocks.erase(it);
    } else {
      ++it;
    }
  }
}

template <class T>
void database_impl<T>::load_committed_pages() {
  if (m_committed_pages_loaded) return;
  m_committed_pages.clear();
  m_committed_pages_shared = false;
  const std::uint64_t most_pages = m_file_eof / m_geo->page_size + 1;
  std::function<void(const page_reference&, bool, int)> walk = [&](const page_reference& ref, bool bbt, int depth) {
    if (depth > 16 || m_committed_pages.size() > most_pages)
      throw database_corrupt("B-tree deeper than 16 levels or with more pages than the file holds");
    auto [at, fresh] = m_committed_pages.try_emplace(ref.offset);
    if (!fresh) {
      m_committed_pages_shared = true;
      return;
    }
    auto& children = at->second;
    std::vector<page_reference> refs;
    if (bbt) {
      if (auto mid = std::dynamic_pointer_cast<bbt_nonleaf_page>(read_bbt_page(ref)))
        for (const auto& e : mid->entries()) refs.push_back(e.ref);
    } else {
      if (auto mid = std::dynamic_pointer_cast<nbt_nonleaf_page>(read_nbt_page(ref)))
        for (const auto& e : mid->entries()) refs.push_back(e.ref);
    }
    for (const auto& r : refs) children.push_back(r.offset);
    for (const auto& r : refs) walk(r, bbt, depth + 1);
  };
  walk(committed_root(false), false, 0);
  walk(committed_root(true), true, 0);
  m_committed_pages_loaded = true;
}

template <class T>
void database_impl<T>::keep_committed_subtree(std::uint64_t offset, std::unordered_set<std::uint64_t>& kept) {
  std::vector<std::uint64_t> todo{offset};
  while (!todo.empty()) {
    std::uint64_t at = todo.back();
    todo.pop_back();
    auto it = m_committed_pages.find(at);
    if (it == m_committed_pages.end()) continue;
    if (!kept.insert(at).second) continue;
    todo.insert(todo.end(), it->second.begin(), it->second.end());
  }
}

// A page the new trees name unchanged keeps its whole committed subtree (a change
// below it would have changed it too), so the walk from the committed roots stops
// there: it visits the replaced pages and their children only.
template <class T>
std::vector<std::uint64_t> database_impl<T>::dropped_committed_pages() {
  std::vector<std::uint64_t> dropped;
  if (m_committed_pages_shared) {
    std::unordered_set<std::uint64_t> kept;
    for (std::uint64_t at : m_kept_pages) keep_committed_subtree(at, kept);
    for (const auto& [at, children] : m_committed_pages)
      if (!kept.count(at)) dropped.push_back(at);
    return dropped;
  }
  std::unordered_set<std::uint64_t> seen;
  std::vector<std::uint64_t> todo{committed_root(false).offset, committed_root(true).offset};
  while (!todo.empty()) {
    std::uint64_t at = todo.back();
    todo.pop_back();
    if (m_kept_pages.count(at) || !seen.insert(at).second) continue;
    auto it = m_committed_pages.find(at);
    if (it == m_committed_pages.end()) continue;
    dropped.push_back(at);
    todo.insert(todo.end(), it->second.begin(), it->second.end());
  }
  return dropped;
}

// Every changed page goes to new space; its old place stays in use until the new
// header lands. Children are written before their parent.
template <class T>
template <class K, class V>
page_reference database_impl<T>::write_tree_pages(const std::shared_ptr<bt_page<K, V>>& page, bool bbt) {
  if (!page->is_modified() && page->get_address() != 0) {
    m_kept_pages.insert(page->get_address());
    return page->get_page_reference();
  }
  std::vector<std::uint64_t> children;
  if (auto mid = std::dynamic_pointer_cast<bt_nonleaf_page<K, V>>(page)) {
    for (std::size_t i = 0; i < mid->entry_count(); ++i) {
      auto child = mid->loaded_child(i);
      page_reference ref = mid->entries()[i].ref;
      if (child) {
        ref = write_tree_pages<K, V>(child, bbt);
        mid->set_child_ref(i, ref.id, ref.offset);
      } else {
        m_kept_pages.insert(ref.offset);
      }
      children.push_back(ref.offset);
    }
  }
  const std::uint64_t at = get_allocation_map()->allocate(m_geo->page_size, true);
  page->set_page_reference(page_reference{page->get_page_id(), at});
  m_new_pages[at] = children;
  if constexpr (std::is_same_v<K, unsigned int>) {
    if (auto leaf = std::dynamic_pointer_cast<nbt_leaf_page>(page))
      write_nbt_leaf_page(leaf);
    else
      write_nbt_nonleaf_page(std::dynamic_pointer_cast<nbt_nonleaf_page>(page));
  } else {
    if (auto leaf = std::dynamic_pointer_cast<bbt_leaf_page>(page))
      write_bbt_leaf_page(leaf);
    else
      write_bbt_nonleaf_page(std::dynamic_pointer_cast<bbt_nonleaf_page>(page));
  }
  (void)bbt;
  return page->get_page_reference();
}

// Order: new pages and blocks into free space, flush; the header naming them
// (AMaps marked invalid), flush; then the allocation pages, flush, AMaps valid.
// An interruption at any point leaves either the last or the new state readable.
template <class T>
void database_impl<T>::commit_to_disk(bool force) {
  if (!force && m_pending_data_blocks.size() < 10000) return;
  refuse_ost();
  if (m_file->is_read_only()) throw std::runtime_error("the personal-folder file is open read-only");
  read_nbt_root();
  read_bbt_root();
  std::lock_guard<boost::recursive_mutex> file_lock(pst_file_mutex);
  auto map = get_allocation_map();
  map->sync();
  load_committed_pages();
  const bool dropping = m_child_refs <= 1;
  count_named_blocks(!dropping);
  if (dropping) drop_unreferenced_blocks();
  m_uncounted.clear();

  m_new_pages.clear();
  m_kept_pages.clear();
  page_reference nbt_ref = write_tree_pages<unsigned int, NBTLEAFENTRY_INFO>(m_nbt_root, false);
  page_reference bbt_ref = write_tree_pages<unsigned long long, BBTLEAFENTRY_INFO>(m_bbt_root, true);
  {
    // In file order, so that neighbouring blocks go out in one write.
    struct placed {
      std::uint64_t offset;
      const std::shared_ptr<data_block>* data;
      const std::shared_ptr<subnode_block>* sub;
    };
    std::vector<placed> order;
    order.reserve(m_pending_data_blocks.size() + m_pending_subnode_blocks.size());
    for (auto& [id, b] : m_pending_data_blocks) order.push_back({b->get_address(), &b, nullptr});
    for (auto& [id, b] : m_pending_subnode_blocks) order.push_back({b->get_address(), nullptr, &b});
    std::sort(order.begin(), order.end(), [](const placed& x, const placed& y) { return x.offset < y.offset; });
    struct batch_scope {
      database_impl& db;
      explicit batch_scope(database_impl& d) : db(d) { db.m_batching = true; }
      ~batch_scope() {
        db.m_batching = false;
        db.m_batch.clear();
      }
    } scope(*this);
    for (const placed& p : order) {
      if (p.data)
        write_data_block(*p.data);
      else
        write_subnode_block(*p.sub);
    }
    flush_batch();
  }
  // Pages of the last state that the new one no longer names.
  const std::vector<std::uint64_t> dropped = dropped_committed_pages();
  for (std::uint64_t offset : dropped) map->free_allocation(offset, m_geo->page_size);
  m_file->flush();

  std::vector<std::uint8_t> header = m_header;
  set_header_uint(header, m_geo->hdr_nbt_root, nbt_ref.id, m_geo->id_width);
  set_header_uint(header, m_geo->hdr_nbt_root + m_geo->id_width, nbt_ref.offset, m_geo->id_width);
  set_header_uint(header, m_geo->hdr_bbt_root, bbt_ref.id, m_geo->id_width);
  set_header_uint(header, m_geo->hdr_bbt_root + m_geo->id_width, bbt_ref.offset, m_geo->id_width);
  allocation_info info = map->info();
  info.fAMapValid = 0;
  store_allocation_info(header, info);
  write_header(header);
  m_file->flush();
  m_header = header;
  for (std::uint64_t offset : dropped) m_committed_pages.erase(offset);
  for (auto& [offset, children] : m_new_pages) m_committed_pages[offset] = std::move(children);
  m_new_pages.clear();
  m_kept_pages.clear();
  if (dropping) m_file_blocks_dropped = true;
  {
    std::lock_guard<boost::recursive_mutex> lock(m_mutex);
    m_nbt_updates.clear();
    m_bbt_updates.clear();
    m_pending_data_blocks.clear();
    m_pending_subnode_blocks.clear();
  }

  map->apply_deferred_frees();
  map->write_pages();
  m_file->flush();
  info = map->info();
  info.fAMapValid = 2;
  store_allocation_info(m_header, info);
  std::vector<std::uint8_t> final_header = m_header;
  write_header(final_header);
  m_header = final_header;
  m_file->flush();
}

template <class T>
void database_impl<T>::commit_context(const std::shared_ptr<db_context>& context, bool force) {
  context->commit(force);
}
template <class T>
void database_impl<T>::add_child_ref() {
  {
    std::lock_guard<boost::recursive_mutex> lock(m_mutex);
    ++m_child_refs;
  }
  if (m_parent) m_parent->add_child_ref();
}
template <class T>
void database_impl<T>::release_child_ref() {
  {
    std::lock_guard<boost::recursive_mutex> lock(m_mutex);
    --m_child_refs;
  }
  if (m_parent) m_parent->release_child_ref();
}
template <class T>
void database_impl<T>::lock_db() {
  m_mutex.lock();
}
template <class T>
void database_impl<T>::unlock_db() {
  m_mutex.unlock();
}
template <class T>
bool database_impl<T>::has_many_pending_blocks() {
  std::lock_guard<boost::recursive_mutex> lock(m_mutex);
  return m_pending_data_blocks.size() > 10000;
}

template <class T>
std::shared_ptr<nbt_page> database_impl<T>::empty_nbt_root() {
  auto p = std::make_shared<nbt_leaf_page>(shared_from_this(), page_reference{}, m_geo->nbt_leaf_max_entries,
                                           std::vector<std::pair<unsigned int, NBTLEAFENTRY_INFO>>());
  p->touch();
  return p;
}

template <class T>
std::shared_ptr<bbt_page> database_impl<T>::empty_bbt_root() {
  auto p = std::make_shared<bbt_leaf_page>(shared_from_this(), page_reference{}, m_geo->bbt_leaf_max_entries,
                                           std::vector<std::pair<unsigned long long, BBTLEAFENTRY_INFO>>());
  p->touch();
  return p;
}

template class database_impl<unsigned int>;
template class database_impl<unsigned long long>;
template class database_impl<ost2013_type>;

}  // namespace pstdb
