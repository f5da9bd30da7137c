// The node database's B-tree pages as read from the file: reading and checking
// a page, and what of a page with a damaged field is still its tree's.
// Included by database_impl.cpp, which instantiates.
#pragma once

#include "pstdb/ndb/database_impl.h"

#include <algorithm>
#include <optional>
#include <string>
#include <type_traits>

#include "pstdb/ndb/byte_reader.h"
#include "pstdb/ndb/entry_rules.h"
#include "pstdb/ndb/exceptions.h"
#include "pstdb/ndb/hex.h"

namespace pstdb {

namespace {

std::string page_what(bool bbt, const page_reference& ref) {
  return std::string(bbt ? "BBT" : "NBT") + " page " + to_hex(ref.id);
}

}  // namespace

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

// Past a header whose CRC fails, the end is the file's: the header's may be the damage.
template <class T>
entry_bounds database_impl<T>::entry_bounds_of_file() const {
  entry_bounds b;
  b.end = m_file_eof;
  if (!m_header_sound) return b;
  b.end = std::max<std::uint64_t>(b.end, header_uint(m_geo->hdr_file_eof));
  b.next_block_id = header_uint(m_geo->hdr_bid_next_b);
  b.next_page_id = header_uint(m_geo->hdr_bid_next_p);
  return b;
}

template <class T>
bool database_impl<T>::block_id_can_be(std::uint64_t bid) const {
  return pstdb::block_id_can_be(entry_bounds_of_file(), bid);
}

template <class T>
bool database_impl<T>::block_entry_can_be(const BBTLEAFENTRY_INFO& e) const {
  return pstdb::block_entry_can_be(*m_geo, entry_bounds_of_file(), e);
}

template <class T>
bool database_impl<T>::page_ref_can_be(const page_reference& ref) const {
  return pstdb::page_ref_can_be(*m_geo, entry_bounds_of_file(), ref);
}

template <class T>
template <class P, class K>
std::size_t database_impl<T>::borne_count(const std::vector<bt_intermediate_entry<K>>& entries, bool bbt,
                                          unsigned level, bool& all_borne) {
  std::size_t kept = 0, borne = 0, i = 0;
  std::optional<K> last_before;  // the last key of the page the entry before names, when read
  for (; i < entries.size(); ++i) {
    if (last_before && !(*last_before < entries[i].key)) break;
    last_before.reset();
    try {
      auto child = read_typed_page<P>(entries[i].ref, bbt, -1, false, static_cast<int>(level) - 1);
      const std::size_t n = child->entry_count();
      if (n > 0 && child->get_level() + 1u == level && !(child->key_at(0) < entries[i].key)) {
        // A page read past its own count may end in its history too: its last key says nothing.
        if (!child->field_damage()) last_before = child->key_at(n - 1);
        kept = i + 1;
        ++borne;
        continue;
      }
    } catch (const database_corrupt&) {
    } catch (const std::out_of_range&) {  // past the end of a truncated file
    }
  }
  // No page borne out: the entries read as before, up to the first that is history.
  if (kept == 0) kept = std::max<std::size_t>(i, 1);
  all_borne = borne == kept;
  return kept;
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
  // Of a page with such a field, the entries that can be its tree's. Past a
  // count that cannot be right, those up to the first that cannot (or whose key
  // does not ascend): what follows is the page's history. Within a count that
  // can be, each entry that can is kept and the others are told; a page where
  // fewer than half can is no page of the tree.
  auto keep_usable = [&](auto& entries, auto& keys, auto&& can) {
    if (impossible.empty()) return;
    std::size_t kept = 0;
    if (count_past_room) {
      while (kept < entries.size() && (kept == 0 || keys[kept - 1] < keys[kept]) && can(kept)) ++kept;
      if (kept == 0) throw database_corrupt(what + ": " + impossible + ", and entry 0 cannot be one of its tree's");
    } else {
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!can(i) || (kept > 0 && !(keys[kept - 1] < keys[i]))) continue;
        entries[kept] = entries[i];
        keys[kept] = keys[i];
        ++kept;
      }
      if (2 * kept < entries.size())
        throw database_corrupt(what + ": " + impossible + ", and " + std::to_string(entries.size() - kept) +
                               " of its " + std::to_string(entries.size()) + " entries cannot be its tree's");
      if (kept < entries.size())
        note(std::to_string(entries.size() - kept) + " of its entries cannot be its tree's, left out");
    }
    entries.resize(kept);
    keys.resize(kept);
  };
  auto mark = [&](page& p) {
    if (count_past_room) p.set_read_past_count();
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
    keep_usable(entries, keys, [&](std::size_t i) {
      return key_can_be(data.subspan(i * entry_size, entry_size), bbt) && page_ref_can_be(entries[i].ref);
    });
    bool borne_out = false;
    if (count_past_room) {
      const std::size_t kept = borne_count<P>(entries, bbt, level, borne_out);
      if (kept < entries.size())
        note("its entries from entry " + std::to_string(kept) + " on are older ones past its count, left out");
      entries.resize(kept);
      keys.resize(kept);
    }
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
    page->set_field_borne_out(borne_out && order.empty());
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
    keep_usable(entries, keys, [&](std::size_t i) { return block_entry_can_be(entries[i].second); });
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
    keep_usable(entries, keys, [&](std::size_t i) {
      return key_can_be(data.subspan(i * entry_size, entry_size), false) &&
             block_id_can_be(entries[i].second.data_bid) && block_id_can_be(entries[i].second.sub_bid);
    });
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

}  // namespace pstdb
