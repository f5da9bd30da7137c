// The read side of the node database: opening and checking the header, NBT and
// BBT lookups, pages and blocks. The write side (ids and images, B-tree updates,
// the commit) is defined in the database_write_*.ipp files included at the end,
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

// ---------------------------------------------------------------- pages

template <class T>
std::vector<std::uint8_t> database_impl<T>::read_page_data(const page_reference& ref) {
  const std::uint64_t size = m_geo->page_size;
  if (ref.offset > m_file_eof || size > m_file_eof - ref.offset)
    throw unexpected_page("nonsensical page location; past eof");
  std::vector<std::uint8_t> buffer(size);
  {
    const auto lock = read_lock(*m_file);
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

// want_level: -1 either kind, 0 leaf only, 1 intermediate only. exact_level:
// the level the page's place gives it (one below its parent's), -1 unknown.
template <class T>
template <class P>
std::shared_ptr<P> database_impl<T>::read_typed_page(const page_reference& ref, bool bbt, int want_level,
                                                     bool fix_children, int exact_level) {
  const std::uint64_t size = m_geo->page_size;
  if (ref.offset > m_file_eof || size > m_file_eof - ref.offset)
    throw unexpected_page("nonsensical page location; past eof");
  std::vector<std::uint8_t> data(size);
  {
    const auto lock = read_lock(*m_file);
    m_file->read(data, ref.offset);
  }
  byte_reader r(data, page_what(bbt, ref));
  const std::uint64_t id = r.uint_at(m_geo->page_id, m_geo->id_width);
  const std::uint8_t ptype = r.u8_at(m_geo->page_ptype), repeat = r.u8_at(m_geo->page_ptype_repeat);
  const std::uint16_t stored_sig = r.u16_at(m_geo->page_sig);
  const std::uint16_t computed_sig = compute_signature(ref.id, ref.offset);
  // Checked once, as it is read (a page stays in the page cache while in use).
  // The CRC covers everything before the trailer. A mismatch does not refuse the
  // page: its entries may still be right, and lookups that end in it say so.
  const std::uint32_t stored_crc = r.u32_at(m_geo->page_crc);
  const std::uint32_t computed_crc = pst_header_crc(data.data(), m_geo->page_ptype);
  std::string trailer;
  if (id != ref.id || ptype != repeat) {
    // The CRC does not cover the trailer. Entries that match it, under a
    // signature made for this reference and one of the two type bytes right,
    // are the page the reference names with a damaged trailer; anything else
    // may be another page, and is refused.
    const std::uint8_t want = bbt ? page_type_bbt : page_type_nbt;
    const bool fits = stored_crc == computed_crc && stored_sig == computed_sig && (ptype == want || repeat == want);
    if (!fits) {
      if (id != ref.id) throw unexpected_page("wrong page id");
      throw database_corrupt("ptype != ptype repeat?");
    }
    if (id != ref.id) trailer = "its trailer names page " + to_hex(id);
    if (ptype != repeat)
      trailer += (trailer.empty() ? "its trailer's type bytes are " : " and type bytes ") + to_hex(ptype) + " and " +
                 to_hex(repeat);
    data[m_geo->page_ptype] = data[m_geo->page_ptype_repeat] = want;
  }
  if (stored_sig != computed_sig) throw sig_mismatch("page sig mismatch", ref.offset, ref.id, computed_sig, stored_sig);
  auto page = parse_typed_page<P>(data, ref, bbt, want_level, fix_children && stored_crc == computed_crc,
                                  stored_crc == computed_crc, exact_level);
  if (stored_crc != computed_crc)
    page->set_crc_damage(
        block_damage{ref.id, stored_crc, computed_crc, bbt ? damaged_unit::bbt_page : damaged_unit::nbt_page});
  if (!trailer.empty()) page->note_repair().trailer = std::move(trailer);
  if (page->field_damage()) {
    block_damage d = *page->field_damage();
    d.stored_crc = stored_crc;
    d.computed_crc = computed_crc;
    page->set_field_damage(d);
  }
  return page;
}

namespace {

// Where keys stop ascending: "keys out of order at entry 9 (0x80804d then 0x804e)",
// or empty when they ascend.
template <class K>
std::string order_fault(const std::vector<K>& keys) {
  for (std::size_t i = 1; i < keys.size(); ++i)
    if (!(keys[i - 1] < keys[i]))
      return "keys out of order at entry " + std::to_string(i) + " (" + to_hex(keys[i - 1]) + " then " +
             to_hex(keys[i]) + ")";
  return std::string();
}

// Whether keys out of order can be one or two damaged keys (a key changed, or
// two entries swapped, puts at most two keys below the one before them); more
// means the bytes are no entries of this kind (a branch page whose level byte
// says leaf), which a sort would only turn into other wrong entries.
template <class K>
bool repairable_order(const std::vector<K>& keys) {
  std::size_t descents = 0;
  for (std::size_t i = 1; i < keys.size(); ++i)
    if (!(keys[i - 1] < keys[i])) ++descents;
  return descents <= 2;
}

// Sorts a leaf's entries by key. A key given twice is one entry's own and
// another's damaged one, and nothing in the page tells which is which: neither
// is kept, and the key goes to repeated. Returns how many went.
template <class K, class V>
std::size_t sort_entries(std::vector<std::pair<K, V>>& entries, std::vector<std::uint64_t>& repeated) {
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<K, V>> kept;
  kept.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size();) {
    std::size_t end = i + 1;
    while (end < entries.size() && entries[end].first == entries[i].first) ++end;
    if (end - i == 1)
      kept.push_back(entries[i]);
    else
      repeated.push_back(entries[i].first);
    i = end;
  }
  const std::size_t dropped = entries.size() - kept.size();
  entries = std::move(kept);
  return dropped;
}

// ", key 0x200064 given twice" for each key a leaf gives twice.
std::string repeated_text(const std::vector<std::uint64_t>& repeated) {
  std::string text;
  for (std::uint64_t key : repeated) text += ", key " + to_hex(key) + " given twice";
  return text;
}

}  // namespace

template <class T>
bool database_impl<T>::level_can_be(unsigned level) const {
  return level < 64 && (std::uint64_t(1) << level) <= m_file_eof / m_geo->page_size;
}

// A node id takes 4 bytes of a Unicode key's 8; the rest are clear in any page
// the file wrote.
template <class T>
bool database_impl<T>::key_can_be(std::span<const std::uint8_t> entry, bool bbt) const {
  if (bbt || m_geo->id_width == 4) return true;
  return std::all_of(entry.begin() + 4, entry.begin() + 8, [](std::uint8_t b) { return b == 0; });
}

template <class T>
bool database_impl<T>::block_id_can_be(std::uint64_t bid) const {
  const std::uint64_t next = header_uint(m_geo->hdr_bid_next_b);
  return next == 0 || bid < next;  // a header that keeps no next id bounds none
}

template <class T>
bool database_impl<T>::block_entry_can_be(const BBTLEAFENTRY_INFO& e) const {
  if (e.ref.id == 0 || !block_id_can_be(e.ref.id) || e.size == 0 || e.size > m_geo->max_block_payload) return false;
  const std::uint64_t aligned = m_geo->aligned_block_size(e.size);
  return e.ref.offset >= m_geo->header_size && e.ref.offset % m_geo->block_alignment == 0 &&
         e.ref.offset <= m_file_eof && aligned <= m_file_eof - e.ref.offset;
}

// Pages lie on 512-byte boundaries in every variant.
template <class T>
bool database_impl<T>::page_ref_can_be(const page_reference& ref) const {
  const std::uint64_t next = header_uint(m_geo->hdr_bid_next_p);
  return ref.id != 0 && (next == 0 || ref.id < next) && ref.offset >= m_geo->header_size &&
         ref.offset % 512 == 0 && ref.offset <= m_file_eof && m_geo->page_size <= m_file_eof - ref.offset;
}

template <class T>
int database_impl<T>::root_level_guess(std::span<const std::uint8_t> data, bool bbt) {
  byte_reader r(data, "page");
  const unsigned w = m_geo->id_width;
  const page_reference first{r.uint_at(w, w), r.uint_at(2 * w, w)};
  if (page_ref_can_be(first)) {
    try {
      const std::vector<std::uint8_t> child = read_page_data(first);
      const unsigned below = child[m_geo->page_clevel];
      if (child[m_geo->page_ptype] == (bbt ? page_type_bbt : page_type_nbt) && level_can_be(below + 1))
        return static_cast<int>(below + 1);
    } catch (const std::exception&) {
      // not a page of the tree: the entries may be a leaf's
    }
  }
  return 0;
}

template <class T>
template <class P>
std::shared_ptr<P> database_impl<T>::parse_typed_page(std::span<const std::uint8_t> data, const page_reference& ref,
                                                      bool bbt, int want_level, bool fix_children, bool crc_holds,
                                                      int exact_level) {
  const std::string what = page_what(bbt, ref);
  byte_reader r(data, what);
  const char* wrong_type = bbt ? "page_type != page_type_bbt" : "page_type != page_type_nbt";
  if (r.u8_at(m_geo->page_ptype) != (bbt ? page_type_bbt : page_type_nbt)) throw unexpected_page(wrong_type);
  std::uint8_t level = r.u8_at(m_geo->page_clevel);
  // A page whose trailer, signature and place say what it is keeps its entries
  // when one of its own fields cannot be right: each variant fixes the entry
  // size of a tree's level, a count past the page's room is read up to the
  // room, and the level is the one its place gives. Such a page is still the
  // newest copy of its keys; what its entries say decides whether they are
  // any (bytes of anything else whose CRC was made right are refused), and
  // the items it serves are told (page::field_damage).
  std::string impossible;
  auto note = [&](const std::string& field) { impossible += (impossible.empty() ? "" : "; ") + field; };
  const std::uint64_t file_pages = m_file_eof / m_geo->page_size;
  if (exact_level >= 0 && level != exact_level) {
    note("its level is " + std::to_string(level) + " below a page of level " + std::to_string(exact_level + 1));
    level = static_cast<std::uint8_t>(exact_level);
  } else if (!level_can_be(level)) {
    const int guess = want_level == 0 ? 0 : root_level_guess(data, bbt);
    note("its level " + std::to_string(level) + " is deeper than a tree of a file of " + std::to_string(file_pages) +
         " pages can be, read as " + std::to_string(guess));
    level = static_cast<std::uint8_t>(guess);
  }
  if ((want_level == 0 && level != 0) || (want_level == 1 && level == 0)) throw unexpected_page(wrong_type);
  std::uint64_t count = r.uint_at(m_geo->page_cent, m_geo->page_cent_width);
  const std::uint32_t entry_size =
      level != 0 ? m_geo->nonleaf_entry_size : (bbt ? m_geo->bbt_leaf_entry_size : m_geo->nbt_leaf_entry_size);
  const std::uint32_t max_entries =
      level != 0 ? m_geo->nonleaf_max_entries : (bbt ? m_geo->bbt_leaf_max_entries : m_geo->nbt_leaf_max_entries);
  const std::uint8_t stored_entry_size = r.u8_at(m_geo->page_cbent);
  if (stored_entry_size != entry_size)
    note("its entries are of " + std::to_string(stored_entry_size) + " bytes where a " +
         (level ? "level " + std::to_string(level) : std::string("leaf")) + " page's are " +
         std::to_string(entry_size));
  // Past the room, the entries that can be tell the real count.
  const bool count_past_room = count > max_entries;
  if (count_past_room) {
    note("its " + std::to_string(count) + " entries of " + std::to_string(entry_size) + " bytes overrun the " +
         std::to_string(m_geo->page_entries_size) + "-byte entries area, which holds " + std::to_string(max_entries));
    count = max_entries;
  }
  // Of a page with such a field, the entries up to the first that cannot be one
  // of its tree's: all of them where its count can be, at least one where not.
  auto usable = [&](std::size_t can_be) -> std::size_t {
    if (impossible.empty()) return static_cast<std::size_t>(count);
    if (can_be == 0 || (!count_past_room && can_be < count))
      throw database_corrupt(what + ": " + impossible + ", and entry " + std::to_string(can_be) +
                             " cannot be one of its tree's");
    return can_be;
  };
  auto mark = [&](page& p) {
    if (!impossible.empty())
      p.set_field_damage(block_damage{ref.id, 0, 0, bbt ? damaged_unit::bbt_page : damaged_unit::nbt_page, ref.id,
                                      ref.offset, impossible});
  };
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
    std::size_t can_be = 0;
    if (!impossible.empty())
      while (can_be < entries.size() && (can_be == 0 || keys[can_be - 1] < keys[can_be]) &&
             key_can_be(data.subspan(can_be * entry_size, entry_size), bbt) && page_ref_can_be(entries[can_be].ref))
        ++can_be;
    entries.resize(usable(can_be));
    keys.resize(entries.size());
    std::string order = order_fault(keys);
    // Out of order under a CRC that fails: bytes that are no page of the tree
    // (a page caught mid-write), not one damaged key; so are too many faults.
    if (!order.empty() && (!crc_holds || !repairable_order(keys))) throw database_corrupt(what + ": " + order);
    if (!order.empty()) {
      // An entry's key is the first key of the page it names: a damaged one is
      // taken from there, so the lookups below this page find their child. A
      // child that cannot be read keeps the key as stored.
      if (fix_children) {
        for (auto& e : entries) {
          try {
            auto child = read_typed_page<P>(e.ref, bbt, -1, false, level - 1);
            if (child->entry_count() > 0) e.key = child->key_at(0);
          } catch (const database_corrupt&) {
          } catch (const std::out_of_range&) {  // past the end of a truncated file
          }
        }
      }
      std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    }
    auto page = std::make_shared<bt_nonleaf_page<K, V>>(self, ref, level, m_geo->nonleaf_max_entries, std::move(entries));
    if (!order.empty()) page->note_repair().order = std::move(order);
    mark(*page);
    return page;
  }

  std::string order;
  std::size_t dropped = 0;
  std::vector<std::uint64_t> repeated;
  std::shared_ptr<P> page;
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
    std::size_t can_be = 0;
    if (!impossible.empty())
      while (can_be < entries.size() && (can_be == 0 || keys[can_be - 1] < keys[can_be]) &&
             block_entry_can_be(entries[can_be].second))
        ++can_be;
    entries.resize(usable(can_be));
    keys.resize(entries.size());
    order = order_fault(keys);
    if (!order.empty() && (!crc_holds || !repairable_order(keys))) throw database_corrupt(what + ": " + order);
    if (!order.empty()) dropped = sort_entries(entries, repeated);
    page = std::make_shared<bbt_leaf_page>(self, ref, m_geo->bbt_leaf_max_entries, std::move(entries));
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
    std::size_t can_be = 0;
    if (!impossible.empty())
      while (can_be < entries.size() && (can_be == 0 || keys[can_be - 1] < keys[can_be]) &&
             key_can_be(data.subspan(can_be * entry_size, entry_size), false) &&
             block_id_can_be(entries[can_be].second.data_bid) && block_id_can_be(entries[can_be].second.sub_bid))
        ++can_be;
    entries.resize(usable(can_be));
    keys.resize(entries.size());
    order = order_fault(keys);
    if (!order.empty() && (!crc_holds || !repairable_order(keys))) throw database_corrupt(what + ": " + order);
    if (!order.empty()) dropped = sort_entries(entries, repeated);
    page = std::make_shared<nbt_leaf_page>(self, ref, m_geo->nbt_leaf_max_entries, std::move(entries));
  }
  if (!order.empty()) {
    page_repair& repair = page->note_repair();
    repair.order = order + repeated_text(repeated);
    repair.dropped = dropped;
    repair.repeated = std::move(repeated);
  }
  mark(*page);
  return page;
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

template <class T>
std::shared_ptr<bbt_page> database_impl<T>::read_bbt_child_page(const page_reference& ref, std::uint16_t parent_level) {
  return read_typed_page<bbt_page>(ref, true, -1, true, parent_level - 1);
}
template <class T>
std::shared_ptr<nbt_page> database_impl<T>::read_nbt_child_page(const page_reference& ref, std::uint16_t parent_level) {
  return read_typed_page<nbt_page>(ref, false, -1, true, parent_level - 1);
}

template <class T>
void database_impl<T>::cache_page(std::shared_ptr<const page> p, std::size_t bytes) {
  m_page_cache.insert(std::move(p), bytes);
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

#include "pstdb/ndb/database_write_context.ipp"
#include "pstdb/ndb/database_write_btree.ipp"
#include "pstdb/ndb/database_write_commit.ipp"

namespace pstdb {

template class database_impl<unsigned int>;
template class database_impl<unsigned long long>;
template class database_impl<ost2013_type>;

}  // namespace pstdb
