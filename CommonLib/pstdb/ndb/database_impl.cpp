// The read side of the node database: opening and checking the header, NBT and
// BBT lookups and blocks. Reading B-tree pages is defined in
// database_read_pages.ipp, the write side (ids and images, B-tree updates, the
// commit) in the database_write_*.ipp files, all included at the end,
// so the three variants are instantiated once, here, with all of their members.
#include "pstdb/ndb/database_impl.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <type_traits>

#include <libdeflate.h>

#include "pstdb/ndb/byte_reader.h"
#include "pstdb/ndb/crypt.h"
#include "pstdb/ndb/exceptions.h"
#include "pstdb/ndb/hex.h"

namespace pstdb {

namespace {

// One scratch buffer per thread for raw page and block images: a walk over a
// file allocates only for the blocks it keeps.
// Reads of a read-only file are positional and fill buffers of their own
// thread: threads reading at once need no lock. A file being written keeps it.
std::unique_lock<boost::recursive_mutex> read_lock(const file& f) {
  if (f.is_read_only()) return {};
  return std::unique_lock<boost::recursive_mutex>(pst_file_mutex);
}

std::vector<std::uint8_t>& scratch_buffer() {
  thread_local std::vector<std::uint8_t> buffer;
  return buffer;
}

std::vector<std::uint8_t> inflate_block(const BBTLEAFENTRY_INFO& entry, std::span<const std::uint8_t> stored);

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
  if (!m_file->is_read_only()) m_page_cache.set_capacity(writer_page_cache_bytes);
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
  {
    const std::uint32_t partial = pst_header_crc(m_header.data() + 8, 471);
    byte_reader hdr(m_header, "header");
    m_header_sound = partial == hdr.u32_at(4) &&
                     (m_geo->variant == db_variant::ansi || pst_header_crc(m_header.data() + 8, 516) == hdr.u32_at(524));
  }
  m_crypt_method = values.crypt_method;
  m_root_refs_given = true;
  m_nbt_root_ref = values.nbt_root;
  m_bbt_root_ref = values.bbt_root;
  m_nbt_entries = values.nbt_entries;
  m_bbt_entries = values.bbt_entries;
  m_served = values.served;
  m_space = values.space;
}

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
std::uint64_t database_impl<T>::get_file_size() {
  return m_file->size();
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
void database_impl<T>::tell_served(bool block, std::uint64_t key, const copy_source* from) const {
  if (!from || from->why == copy_doubt::none) return;
  if (from->why == copy_doubt::crc_mismatch) {
    note_block_damage(block_damage{from->page, from->stored_crc, from->computed_crc,
                                   block ? damaged_unit::bbt_page : damaged_unit::nbt_page, from->page, from->offset,
                                   from->field});
    return;
  }
  block_damage d;
  d.id = key;
  d.kind = block ? damaged_unit::older_block : damaged_unit::older_node;
  d.page = from->page;
  d.offset = from->offset;
  d.why = describe_doubt(from->why);
  note_block_damage(d);
}

template <class T>
NBTLEAFENTRY_INFO database_impl<T>::lookup_node_info(node_id nid) {
  NBTLEAFENTRY_INFO info = read_nbt_root()->lookup(nid);
  if (m_served) tell_served(false, nid, m_served->node(nid));
  return info;
}

template <class T>
BBTLEAFENTRY_INFO database_impl<T>::lookup_block_info(block_id bid) {
  if (bid == 0) return BBTLEAFENTRY_INFO();
  try {
    BBTLEAFENTRY_INFO info = read_bbt_root()->lookup(bid & ~1ull);
    if (m_served) tell_served(true, bid & ~1ull, m_served->block(bid & ~1ull));
    return info;
  } catch (const key_not_found<unsigned long long>&) {
    if (!m_root_refs_given) throw;
    const found_block* found = find_lost_block(bid & ~1ull);
    if (!found) throw;
    const copy_source from{0, found->info.ref.offset, found->why};
    tell_served(true, bid & ~1ull, &from);
    return found->info;
  }
}

template <class T>
bool database_impl<T>::node_deleted_since(node_id nid) const {
  return m_served && m_served->node_deleted(nid);
}

// Walks down to the node's leaf without telling any damage log: asked of nodes
// that are no item unless a table lists them. A node served from an older copy
// is not taken for history: in a file cut short, older copies are what stands
// in for the pages the cut took, and their nodes are still the file's.
template <class T>
bool database_impl<T>::node_known_only_from_history(node_id nid) {
  try {
    std::shared_ptr<nbt_page> p = read_nbt_root();
    while (auto nonleaf = std::dynamic_pointer_cast<nbt_nonleaf_page>(p)) {
      if (nonleaf->read_past_count() && !nonleaf->field_borne_out()) return true;
      const std::int64_t i = nonleaf->find_position(nid);
      if (i < 0) return false;
      p = nonleaf->child_page(static_cast<std::size_t>(i));
    }
    const auto leaf = std::dynamic_pointer_cast<nbt_leaf_page>(p);
    if (!leaf || !leaf->read_past_count()) return false;
    const auto& entries = leaf->entries();
    const auto it = std::lower_bound(entries.begin(), entries.end(), nid,
                                     [](const auto& e, node_id k) { return e.first < k; });
    return it != entries.end() && it->first == nid;
  } catch (const std::exception&) {
    return false;
  }
}

// A file whose B-tree roots were replaced (cut short, damaged) may hold blocks
// whose entries were on pages now lost. Each data block ends its 64-byte slot
// with a trailer naming its size, signature, CRC and id: one sequential read
// of the file keeps those whose signature matches their id and offset, whose
// CRC holds, and whose id the block B-tree does not give. Each copy is judged
// by the maps as it is found: where they are valid and the file whole, a copy
// in free space or past the end is one the live tree gave up, never served; of
// two copies of one block the one in surer space serves (copy_choice.h).
template <class T>
const typename database_impl<T>::found_block* database_impl<T>::find_lost_block(block_id bid) {
  std::lock_guard<boost::recursive_mutex> lock(m_mutex);
  if (!m_lost_blocks_scanned) {
    m_lost_blocks_scanned = true;
    const variant_geometry& g = *m_geo;
    // A cut file ends before the end its header names: its last chunk is read too.
    std::uint64_t size = m_file_eof;
    try {
      const auto file_lock = read_lock(*m_file);
      size = std::min<std::uint64_t>(size, m_file->size());
    } catch (const std::exception&) {
    }
    constexpr std::size_t kChunk = 1 << 20;
    constexpr std::size_t kMaxFound = 1 << 20;  // bounds the memory a hostile file can take
    const std::size_t overlap = g.max_aligned_block_size;
    std::vector<std::uint8_t> buffer(kChunk + overlap);
    const std::uint64_t a = g.block_alignment;
    std::shared_ptr<bbt_page> root;
    try {
      root = read_bbt_root();
    } catch (const std::exception&) {
      // no tree to compare with: every block found counts as lost
    }
    copy_chooser<unsigned long long, BBTLEAFENTRY_INFO> chooser;
    // Copies share a source per doubt: only the doubt tells them apart.
    std::map<copy_doubt, std::uint32_t> sources;
    std::size_t found = 0;
    // Chunks start at multiples of kChunk and reach `overlap` before it, so a
    // block ending in a chunk is read whole.
    for (std::uint64_t from = 0; from < size && found < kMaxFound; from += kChunk) {
      const std::uint64_t begin = from > overlap ? from - overlap : 0;
      const std::uint64_t end = std::min<std::uint64_t>(size, from + kChunk);
      const auto length = static_cast<std::size_t>(end - begin);
      try {
        const auto file_lock = read_lock(*m_file);
        m_file->read_into(buffer.data(), length, begin);
      } catch (const std::exception&) {
        break;
      }
      byte_reader r(std::span<const std::uint8_t>(buffer.data(), length), "block scan");
      // Slot ends in (from, end], aligned.
      for (std::uint64_t slot_end = (from / a + 1) * a; slot_end <= end; slot_end += a) {
        const std::uint64_t at = slot_end - begin;
        if (at < g.block_trailer_size) continue;
        const std::uint16_t cb = r.u16_at(static_cast<std::size_t>(at - g.block_trailer_cb));
        if (cb == 0 || cb > g.max_block_payload) continue;
        const std::uint64_t aligned = g.aligned_block_size(cb);
        if (aligned > at || aligned > slot_end) continue;
        const std::uint64_t offset = slot_end - aligned;
        const std::uint64_t id = r.uint_at(static_cast<std::size_t>(at - g.block_trailer_bid), g.id_width);
        if (id == 0) continue;
        if (r.u16_at(static_cast<std::size_t>(at - g.block_trailer_sig)) != compute_signature(id, offset)) continue;
        const std::uint8_t* data = buffer.data() + (offset - begin);
        if (r.u32_at(static_cast<std::size_t>(at - g.block_trailer_crc)) != pst_header_crc(data, cb)) continue;
        const unsigned long long key = id & ~1ull;
        if (root) {
          try {
            root->lookup(key);
            continue;  // the tree gives it
          } catch (const std::exception&) {
          }
        }
        const copy_doubt why = m_space ? m_space->judge(offset, aligned) : copy_doubt::none;
        if (m_space && !m_space->may_serve(why)) continue;
        BBTLEAFENTRY_INFO info;
        info.ref.id = id;
        info.ref.offset = offset;
        info.size = cb;
        info.inflated_size = cb;
        info.ref_count = 2;
        if (g.bbt_has_inflated_size) {
          // The 4096-byte-page trailer gives the inflated size 6 bytes before its
          // end (the stored size for a plain block). A block that does not
          // inflate to it is not the block its trailer names.
          info.inflated_size = r.u16_at(static_cast<std::size_t>(at - 6));
          if (info.inflated_size != cb) {
            const auto payload = r.slice(offset - begin, cb, "block").data();
            std::vector<std::uint8_t> stored(payload.begin(), payload.end());
            if (bid_is_external(id)) {
              if (m_crypt_method == crypt_permute)
                decode_permute(stored.data(), stored.size());
              else if (m_crypt_method == crypt_cyclic)
                decode_cyclic(stored.data(), stored.size(), static_cast<std::uint32_t>(id));
            }
            try {
              inflate_block(info, stored);
            } catch (const std::exception&) {
              continue;
            }
          }
        }
        auto source = sources.find(why);
        if (source == sources.end()) source = sources.emplace(why, chooser.add_source(copy_source{0, 0, why})).first;
        chooser.offer(key, info, source->second);
        ++found;
      }
    }
    m_lost_blocks.reserve(chooser.size());
    chooser.take([&](unsigned long long key, const BBTLEAFENTRY_INFO& info, const copy_source& from) {
      m_lost_blocks.emplace_back(key, found_block{info, from.why});
    });
  }
  const auto it = std::lower_bound(m_lost_blocks.begin(), m_lost_blocks.end(), bid,
                                   [](const auto& e, block_id k) { return e.first < k; });
  return it != m_lost_blocks.end() && it->first == bid ? &it->second : nullptr;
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
  if (root) return root;
  // The leaf holds its own copy of the entries (a large file's scan gives
  // hundreds of thousands): this context lets go of the shared one.
  if constexpr (std::is_same_v<P, bbt_page>) {
    if (m_bbt_entries)
      root = std::make_shared<bbt_leaf_page>(shared_from_this(), root_reference(bbt), m_bbt_entries->size(),
                                             *m_bbt_entries);
    m_bbt_entries.reset();
  } else {
    if (m_nbt_entries)
      root = std::make_shared<nbt_leaf_page>(shared_from_this(), root_reference(bbt), m_nbt_entries->size(),
                                             *m_nbt_entries);
    m_nbt_entries.reset();
  }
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

// ---------------------------------------------------------------- blocks

// Reads and checks one block image; returns its stored cb bytes (in the thread's
// scratch buffer, or where the thread read them ahead).
template <class T>
std::span<const std::uint8_t> database_impl<T>::read_block_payload(const BBTLEAFENTRY_INFO& entry,
                                                                   std::optional<block_damage>& damage,
                                                                   bool may_borrow) {
  const std::uint64_t cb = entry.size;
  const std::uint64_t aligned = m_geo->aligned_block_size(cb);
  if (aligned > m_geo->max_aligned_block_size) throw unexpected_block("nonsensical block size");
  if (entry.ref.offset > m_file_eof || aligned > m_file_eof - entry.ref.offset)
    throw unexpected_block("nonsensical block location; past eof");
  const std::uint8_t* image = nullptr;
  {
    const auto lock = read_lock(*m_file);
    if (may_borrow) image = m_file->read_ahead_bytes({entry.ref.offset, aligned});
    if (!image) {
      std::vector<std::uint8_t>& buffer = scratch_buffer();
      // Grown as blocks need it: the largest block a variant allows (64 KB on the
      // 4096-byte-page files) is rare, and a small file's heap is mostly its blocks.
      if (buffer.size() < aligned)
        buffer.resize(std::min<std::size_t>(
            m_geo->max_aligned_block_size, std::max<std::size_t>(static_cast<std::size_t>(aligned), 2 * buffer.size())));
      m_file->read_into(buffer.data(), static_cast<std::size_t>(aligned), entry.ref.offset);
      image = buffer.data();
    }
  }
  byte_reader r(std::span<const std::uint8_t>(image, static_cast<std::size_t>(aligned)), "block");
  std::uint64_t bid = r.uint_at(aligned - m_geo->block_trailer_bid, m_geo->id_width);
  if (bid != entry.ref.id) throw unexpected_block("wrong block id");
  if (r.u16_at(aligned - m_geo->block_trailer_cb) != cb) throw unexpected_block("wrong block size");
  std::uint16_t stored = r.u16_at(aligned - m_geo->block_trailer_sig);
  std::uint16_t computed = compute_signature(entry.ref.id, entry.ref.offset);
  if (stored != computed) throw sig_mismatch("block sig mismatch", entry.ref.offset, entry.ref.id, computed, stored);
  // The CRC covers the bytes as stored (encoded, compressed). A mismatch does not
  // stop the read: the bytes may still be mostly right, and the reader says so.
  const std::uint32_t stored_crc = r.u32_at(aligned - m_geo->block_trailer_crc);
  const std::uint32_t computed_crc = pst_header_crc(image, static_cast<std::size_t>(cb));
  if (stored_crc != computed_crc) damage = block_damage{entry.ref.id, stored_crc, computed_crc};
  return {image, static_cast<std::size_t>(cb)};
}

namespace {

bool is_compressed(const BBTLEAFENTRY_INFO& entry) { return entry.inflated_size != entry.size; }

// One decompressor per thread: its state is set up once, not per block.
struct inflater {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  inflater() = default;
  ~inflater() {
    if (d) libdeflate_free_decompressor(d);
  }
  inflater(const inflater&) = delete;
  inflater& operator=(const inflater&) = delete;
};

// A zlib stream's two header bytes: deflate method, a valid check, no preset dictionary.
bool is_zlib_header(std::span<const std::uint8_t> stored) {
  if (stored.size() < 2) return false;
  const unsigned cmf = stored[0], flg = stored[1];
  return (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && (cmf * 256 + flg) % 31 == 0 && !(flg & 0x20);
}

// The block inflates whole in one call, and must end exactly at its stated size:
// a block that does not is damage, not zeros. The adler32 of the zlib trailer is
// not checked: it cost a tenth of the inflation, and the block's trailer and the
// exact length already catch a block that is not the one the tree names.
std::vector<std::uint8_t> inflate_block(const BBTLEAFENTRY_INFO& entry, std::span<const std::uint8_t> stored) {
  thread_local inflater z;
  std::vector<std::uint8_t> out(entry.inflated_size);
  std::size_t produced = 0;
  const bool ok = z.d && is_zlib_header(stored) &&
                  libdeflate_deflate_decompress(z.d, stored.data() + 2, stored.size() - 2, out.data(), out.size(),
                                                &produced) == LIBDEFLATE_SUCCESS &&
                  produced == out.size();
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
  std::optional<block_damage> damage;
  std::span<const std::uint8_t> stored = read_block_payload(entry, damage);
  if (damage) note_block_damage(*damage);
  const std::uint64_t aligned = m_geo->aligned_block_size(entry.size);
  const std::uint8_t* p = stored.data();
  return std::vector<std::uint8_t>(p, p + aligned);
}

// Inflated blocks are kept, and apart from them small plain ones of a file open
// for reading: the heaps, tables and subnode blocks that each lookup of a node
// reads again (a read costs a system call; keeping a large plain block costs more
// than reading it).
template <class T>
block_cache* database_impl<T>::cache_for(const BBTLEAFENTRY_INFO& entry) {
  constexpr std::uint64_t largest_kept_plain_block = 4096;
  if (is_compressed(entry)) return &m_block_cache;
  return entry.size <= largest_kept_plain_block && m_file->is_read_only() ? &m_plain_block_cache : nullptr;
}

template <class T>
block_cache::bytes_ptr database_impl<T>::read_block_bytes(const BBTLEAFENTRY_INFO& entry) {
  const bool compressed = is_compressed(entry);
  block_cache* cache = cache_for(entry);
  if (cache) {
    if (auto cached = cache->find(entry); cached.bytes) {
      if (cached.damage) note_block_damage(*cached.damage);
      return std::move(cached.bytes);
    }
  }
  // An external block's data is decoded before it inflates.
  auto decode = [&](std::uint8_t* p, std::size_t n) {
    if (!bid_is_external(entry.ref.id)) return;
    if (m_crypt_method == crypt_permute)
      decode_permute(p, n);
    else if (m_crypt_method == crypt_cyclic)
      decode_cyclic(p, n, static_cast<std::uint32_t>(entry.ref.id));
  };
  block_cache::bytes_ptr bytes;
  std::optional<block_damage> damage;
  if (compressed) {
    // Decoded in the thread's scratch buffer, then inflated.
    std::span<const std::uint8_t> stored = read_block_payload(entry, damage);
    decode(const_cast<std::uint8_t*>(stored.data()), stored.size());
    bytes = std::make_shared<const std::vector<std::uint8_t>>(inflate_block(entry, stored));
  } else {
    // Copied from where it was read (read ahead: no copy to the scratch buffer
    // first), then decoded in its copy.
    std::span<const std::uint8_t> stored = read_block_payload(entry, damage, true);
    auto copy = std::make_shared<std::vector<std::uint8_t>>(stored.begin(), stored.end());
    decode(copy->data(), copy->size());
    bytes = std::move(copy);
  }
  if (cache) cache->insert(entry, bytes, damage);
  if (damage) note_block_damage(*damage);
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
  if (level == 0) {  // every entry its bytes hold is read; subnode_entries_kept decides
    const std::size_t room = r.remaining() / m_geo->sl_entry_size;
    std::vector<std::pair<node_id, SLENTRY_INFO>> entries(room);
    std::vector<node_id> keys(room);
    for (std::size_t i = 0; i < room; ++i) {
      std::size_t base = m_geo->sub_entries_start + i * m_geo->sl_entry_size;
      SLENTRY_INFO& e = entries[i].second;
      e.nid = r.u32_at(base);
      e.data_bid = r.uint_at(base + w, w);
      e.sub_bid = r.uint_at(base + 2 * w, w);
      entries[i].first = keys[i] = e.nid;
    }
    entries.resize(subnode_entries_kept(what, count, bytes.size(), keys));
    keys.resize(entries.size());
    check_ascending(keys, what);
    return std::make_shared<subnode_leaf_block>(owner, entry, m_geo->sl_max_entries, std::move(entries));
  }
  const std::size_t room = r.remaining() / m_geo->si_entry_size;
  std::vector<std::pair<node_id, block_id>> entries(room);
  std::vector<node_id> keys(room);
  for (std::size_t i = 0; i < room; ++i) {
    std::size_t base = m_geo->sub_entries_start + i * m_geo->si_entry_size;
    entries[i].first = keys[i] = r.u32_at(base);
    entries[i].second = r.uint_at(base + w, w);
  }
  entries.resize(subnode_entries_kept(what, count, bytes.size(), keys));
  if (entries.empty()) throw database_corrupt(what + ": intermediate block without entries");
  keys.resize(entries.size());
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

// The blocks the thread's last prefetch_blocks read ahead, and where: a stream
// asks again before each of its blocks, and when that block is still read ahead
// it is answered without a lookup in the BBT. Only a hint: the reads look up
// their blocks themselves.
namespace {
struct prefetched_blocks {
  const void* db = nullptr;
  std::vector<std::pair<block_id, file::range>> blocks;
};
thread_local prefetched_blocks t_prefetched;
}  // namespace

template <class T>
void database_impl<T>::prefetch_blocks(std::span<const block_id> ids) {
  if (ids.size() < 2 || !m_file->is_read_only()) return;
  prefetched_blocks& last = t_prefetched;
  if (last.db == this) {
    for (const auto& [id, r] : last.blocks) {
      if (id != ids.front()) continue;
      if (m_file->is_read_ahead(r)) return;
      break;
    }
  }
  last.db = this;
  last.blocks.clear();
  thread_local std::vector<file::range> ranges;
  ranges.clear();
  std::uint64_t total = 0;
  // Told to no log: how far a hint looks depends on what this thread read
  // before, of any file, and the item may never read these blocks. Each read
  // looks its block up again and tells its damage then.
  const block_damage_scope untold(nullptr);
  try {
    for (block_id id : ids) {
      const BBTLEAFENTRY_INFO e = lookup_block_info(id);
      const std::uint64_t aligned = m_geo->aligned_block_size(e.size);
      if (e.ref.id == 0 || aligned > m_geo->max_aligned_block_size || e.ref.offset > m_file_eof ||
          aligned > m_file_eof - e.ref.offset)
        break;
      // The first block already read ahead: the rest of its run most likely too.
      if (ranges.empty() && m_file->is_read_ahead({e.ref.offset, aligned})) return;
      // Kept decoded: not read again (asked of the one cache that would keep it).
      if (const block_cache* cache = cache_for(e); cache && cache->contains(e)) continue;
      total += aligned;
      if (total > file::read_ahead_capacity()) break;
      ranges.push_back({e.ref.offset, aligned});
      last.blocks.push_back({id, ranges.back()});
    }
  } catch (const std::exception&) {
    // a block the tree lacks: its own read reports it
  }
  const auto lock = read_lock(*m_file);
  m_file->prefetch(ranges);
}

template <class T>
void database_impl<T>::prefetch_pages(std::span<const page_reference> refs) {
  if (refs.size() < 2 || !m_file->is_read_only()) return;
  thread_local std::vector<file::range> ranges;
  ranges.clear();
  for (const page_reference& ref : refs)
    if (ref.offset <= m_file_eof && m_geo->page_size <= m_file_eof - ref.offset)
      ranges.push_back({ref.offset, m_geo->page_size});
  const auto lock = read_lock(*m_file);
  m_file->prefetch(ranges);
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

}  // namespace pstdb

#include "pstdb/ndb/database_read_pages.ipp"
#include "pstdb/ndb/database_write_context.ipp"
#include "pstdb/ndb/database_write_btree.ipp"
#include "pstdb/ndb/database_write_commit.ipp"

namespace pstdb {

template class database_impl<unsigned int>;
template class database_impl<unsigned long long>;
template class database_impl<ost2013_type>;

}  // namespace pstdb
