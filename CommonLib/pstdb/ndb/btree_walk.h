#pragma once
// Walks of the node and block B-trees that step over a damaged page: the entries
// beneath it are lost and counted, its siblings are still visited.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "pstdb/ndb/db_context.h"
#include "pstdb/ndb/file.h"
#include "pstdb/ndb/hex.h"
#include "pstdb/ndb/page.h"

namespace pstdb {

// One page that could not be read, and what it cost.
struct lost_page {
  page_reference ref;  // as its parent names it
  std::uint16_t level = 0;  // the level it should have had
  std::string reason;  // what refused it
  std::uint64_t entries_lost = 0;
  bool exact = false;  // from the page's own entry count; else estimated from its readable siblings
  // The keys it held: from its parent's entry for it up to (not including) the
  // next one, when there is a next one.
  std::uint64_t low = 0, high = 0;
  bool has_high = false;
};

// One page read whose stored CRC does not match its bytes, or one of whose
// fields cannot be right (damage.why): its entries were visited as they stand.
struct mismatched_page {
  page_reference ref;
  std::uint16_t level = 0;
  std::uint64_t entries = 0;
  block_damage damage;
};

// One page read whose CRC holds but which had to be set right: its trailer
// disagreed with the reference to it, or its keys were out of order.
struct repaired_page {
  page_reference ref;
  std::uint16_t level = 0;
  std::uint64_t entries = 0;  // as read, after any dropped
  std::string what;  // page_repair::trailer or page_repair::order
  std::uint64_t dropped = 0;
};

enum class repair_kind : std::uint8_t { trailer, order };

struct btree_walk_report {
  // Pages whose CRC fails that are kept one by one; the others are only
  // counted, so that a file whose every page fails costs no more to check.
  static constexpr std::size_t kept_mismatched = 8;

  std::uint64_t entries = 0;  // leaf entries visited
  std::vector<lost_page> lost;
  std::vector<mismatched_page> mismatched;  // the first kept_mismatched, in the order read
  std::uint64_t mismatched_pages = 0;  // all of them
  std::uint64_t mismatched_entries = 0;  // the entries of all of them
  // Of those, the pages with a field that cannot be right, and their entries.
  std::uint64_t field_pages = 0;
  std::uint64_t field_entries = 0;
  // The same for the pages set right, by repair_kind: the first kept_mismatched
  // of each kind, and the count of all of them with their entries.
  std::vector<repaired_page> repaired[2];
  std::uint64_t repaired_pages[2] = {0, 0};
  std::uint64_t repaired_entries[2] = {0, 0};
  // Entries of pages out of order that could not be right (see page_repair::dropped).
  std::uint64_t dropped = 0;

  std::uint64_t entries_lost() const {
    std::uint64_t n = dropped;
    for (const auto& p : lost) n += p.entries_lost;
    return n;
  }
};

namespace detail {

// Entries per page seen at each level, for estimating what a lost page held.
struct level_fill {
  std::vector<std::uint64_t> pages, entries;
  void add(std::uint16_t level, std::uint64_t n) {
    if (pages.size() <= level) {
      pages.resize(level + 1u);
      entries.resize(level + 1u);
    }
    ++pages[level];
    entries[level] += n;
  }
  double average(std::uint16_t level, double fallback) const {
    if (level < pages.size() && pages[level]) return double(entries[level]) / double(pages[level]);
    return fallback;
  }
};

template <class K, class V>
struct tree_traits;
template <>
struct tree_traits<unsigned int, NBTLEAFENTRY_INFO> {
  static constexpr std::uint8_t ptype = page_type_nbt;
  static const char* name() { return "NBT"; }
  static std::uint32_t leaf_max(const variant_geometry& g) { return g.nbt_leaf_max_entries; }
  static std::uint32_t leaf_entry_size(const variant_geometry& g) { return g.nbt_leaf_entry_size; }
  static std::shared_ptr<nbt_page> read(db_context& db, const page_reference& ref) { return db.read_nbt_page(ref); }
  static std::shared_ptr<nbt_page> read_child(db_context& db, const page_reference& ref, std::uint16_t parent_level) {
    return db.read_nbt_child_page(ref, parent_level);
  }
};
template <>
struct tree_traits<unsigned long long, BBTLEAFENTRY_INFO> {
  static constexpr std::uint8_t ptype = page_type_bbt;
  static const char* name() { return "BBT"; }
  static std::uint32_t leaf_max(const variant_geometry& g) { return g.bbt_leaf_max_entries; }
  static std::uint32_t leaf_entry_size(const variant_geometry& g) { return g.bbt_leaf_entry_size; }
  static std::shared_ptr<bbt_page> read(db_context& db, const page_reference& ref) { return db.read_bbt_page(ref); }
  static std::shared_ptr<bbt_page> read_child(db_context& db, const page_reference& ref, std::uint16_t parent_level) {
    return db.read_bbt_child_page(ref, parent_level);
  }
};

// The entry count a lost leaf page still shows, when its bytes can be read and
// its trailer, entry size and count look like a leaf of this tree.
template <class K, class V>
bool raw_leaf_count(db_context& db, const lost_page& p, std::uint64_t& count) {
  if (p.level != 0) return false;
  const variant_geometry& g = db.get_geometry();
  try {
    std::vector<std::uint8_t> bytes(g.page_size);
    db.read_raw(bytes, p.ref.offset);
    if (bytes[g.page_ptype] != tree_traits<K, V>::ptype || bytes[g.page_clevel] != 0 ||
        bytes[g.page_cbent] != tree_traits<K, V>::leaf_entry_size(g))
      return false;
    std::uint64_t n = bytes[g.page_cent];
    if (g.page_cent_width == 2) n |= std::uint64_t(bytes[g.page_cent + 1]) << 8;
    if (n > tree_traits<K, V>::leaf_max(g)) return false;
    count = n;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Notes a page read whose CRC does not match, or one of whose fields cannot be right.
template <class K, class V>
void note_mismatch(const bt_page<K, V>& p, btree_walk_report& report) {
  const auto& damage = p.field_damage() ? p.field_damage() : p.crc_damage();
  if (!damage) return;
  ++report.mismatched_pages;
  report.mismatched_entries += p.entry_count();
  if (p.field_damage()) {
    ++report.field_pages;
    report.field_entries += p.entry_count();
  }
  if (report.mismatched.size() < btree_walk_report::kept_mismatched)
    report.mismatched.push_back({p.get_page_reference(), p.get_level(), p.entry_count(), *damage});
}

// Notes a page read whose trailer or key order was set right.
template <class K, class V>
void note_repair(const bt_page<K, V>& p, btree_walk_report& report) {
  const page_repair* r = p.read_repair();
  if (!r) return;
  report.dropped += r->dropped;
  for (repair_kind kind : {repair_kind::trailer, repair_kind::order}) {
    const std::string& what = kind == repair_kind::trailer ? r->trailer : r->order;
    if (what.empty()) continue;
    const auto k = static_cast<std::size_t>(kind);
    ++report.repaired_pages[k];
    report.repaired_entries[k] += p.entry_count();
    if (report.repaired[k].size() < btree_walk_report::kept_mismatched)
      report.repaired[k].push_back(
          {p.get_page_reference(), p.get_level(), p.entry_count(), what, kind == repair_kind::order ? r->dropped : 0});
  }
}

// Notes the page when its CRC does not match or it was set right, then hands a
// leaf's entries to fn; false for an intermediate page.
template <class K, class V, class Fn>
bool visit_leaf(const bt_page<K, V>& p, Fn& fn, btree_walk_report& report, level_fill& fill) {
  note_mismatch(p, report);
  note_repair(p, report);
  auto leaf = dynamic_cast<const bt_leaf_page<K, V>*>(&p);
  if (!leaf) return false;
  fill.add(0, leaf->entry_count());
  for (const auto& e : leaf->entries()) {
    ++report.entries;
    fn(e.first, e.second);
  }
  return true;
}

template <class K, class V, class Fn>
void walk_page(const bt_page<K, V>& p, bool has_upper, const K& upper, Fn& fn, btree_walk_report& report,
               level_fill& fill) {
  if (visit_leaf(p, fn, report, fill)) return;
  const auto& nonleaf = dynamic_cast<const bt_nonleaf_page<K, V>&>(p);
  fill.add(p.get_level(), nonleaf.entry_count());
  // The leaves below are read in runs where they lie together in the file.
  if (p.get_level() == 1) {
    std::vector<page_reference> unread;
    for (std::size_t i = 0; i < nonleaf.entry_count(); ++i)
      if (!nonleaf.loaded_child(i)) unread.push_back(nonleaf.entries()[i].ref);
    if (unread.size() >= 2) p.get_db_ptr()->prefetch_pages(unread);
  }
  for (std::size_t i = 0; i < nonleaf.entry_count(); ++i) {
    std::shared_ptr<bt_page<K, V>> child;
    std::string reason;
    try {
      child = nonleaf.child_page(i);
    } catch (const database_corrupt& e) {
      reason = e.what();
    } catch (const std::out_of_range& e) {  // a page past the end of a truncated file
      reason = e.what();
    }
    const bool next = i + 1 < nonleaf.entry_count();
    const bool child_has_upper = next || has_upper;
    K child_upper = next ? nonleaf.entries()[i + 1].key : upper;
    if (next && has_upper && upper < child_upper) child_upper = upper;
    if (child) {
      walk_page(*child, child_has_upper, child_upper, fn, report, fill);
    } else {
      lost_page lost;
      lost.ref = nonleaf.entries()[i].ref;
      lost.level = static_cast<std::uint16_t>(p.get_level() - 1);
      lost.reason = reason;
      lost.low = nonleaf.entries()[i].key;
      lost.high = child_upper;
      lost.has_high = child_has_upper;
      report.lost.push_back(lost);
    }
  }
}

// Counts what each lost page held: exactly when the page still shows its count,
// else estimated from the fill of the pages that were read.
template <class K, class V>
void count_lost(db_context& db, btree_walk_report& report, const level_fill& fill) {
  const variant_geometry& g = db.get_geometry();
  for (auto& p : report.lost) {
    std::uint64_t n = 0;
    if (raw_leaf_count<K, V>(db, p, n)) {
      p.entries_lost = n;
      p.exact = true;
      continue;
    }
    double estimate = fill.average(0, tree_traits<K, V>::leaf_max(g) / 2.0);
    for (std::uint16_t level = 1; level <= p.level; ++level)
      estimate *= fill.average(level, g.nonleaf_max_entries / 2.0);
    // A damaged page may claim any level: keep the estimate within what the count can hold.
    if (!(estimate < 1e15)) estimate = 1e15;
    p.entries_lost = estimate < 1 ? 1 : static_cast<std::uint64_t>(estimate + 0.5);
  }
}

// A page an intermediate page names, not yet read: what its parent demands of it.
template <class K>
struct pending_page {
  page_reference ref;
  K key{};  // the parent entry's key
  K upper{};  // the bound its keys stay below, when has_upper
  std::uint32_t parent = 0;  // in the parents of its level
  std::uint16_t slot = 0;  // its entry there
  std::uint8_t parent_level = 0;
  bool has_upper = false;
};

}  // namespace detail

// Calls fn(key, value) for every leaf entry that can be read under top, in key
// order; a page that fails its checks is skipped with the entries beneath it,
// which the report counts (exactly when the page still shows its count, else
// estimated from the fill of the pages that were read).
template <class K, class V, class Fn>
btree_walk_report walk_btree_tolerant(const std::shared_ptr<bt_page<K, V>>& top, Fn&& fn) {
  btree_walk_report report;
  detail::level_fill fill;
  detail::walk_page(*top, top->has_upper_bound(), top->upper_bound(), fn, report, fill);
  if (report.lost.empty()) return report;
  detail::count_lost<K, V>(*top->get_db_ptr(), report, fill);
  return report;
}

// The same report as walk_btree_tolerant, for a check of the whole tree: each
// level's pages are read in file order, in runs where they lie together, so that
// a large file costs a system call per run instead of one per page; fn sees the
// leaf entries in no particular order. Holds the references of one level at a
// time, not its pages.
template <class K, class V, class Fn>
btree_walk_report walk_btree_by_level(const std::shared_ptr<bt_page<K, V>>& top, Fn&& fn) {
  btree_walk_report report;
  detail::level_fill fill;
  auto db = top->get_db_ptr();
  const std::uint64_t page_size = db->get_geometry().page_size;
  std::vector<std::pair<K, lost_page>> lost;  // by the key its parent names it with, for key order
  std::deque<detail::pending_page<K>> level, next;  // no reallocation: a 2 GB file's BBT has 86,000 leaves
  // The pages that name those of the level: a page read is named by its parent
  // and kept in the page cache, as a walk in key order leaves them for lookups.
  std::vector<std::weak_ptr<const bt_nonleaf_page<K, V>>> parents, next_parents;
  auto visit = [&](const std::shared_ptr<bt_page<K, V>>& page, bool has_upper, const K& upper) {
    const bt_page<K, V>& p = *page;
    if (detail::visit_leaf(p, fn, report, fill)) return;
    const auto& nonleaf = dynamic_cast<const bt_nonleaf_page<K, V>&>(p);
    const auto& entries = nonleaf.entries();
    fill.add(p.get_level(), entries.size());
    next_parents.push_back(std::dynamic_pointer_cast<const bt_nonleaf_page<K, V>>(page));
    for (std::size_t i = 0; i < entries.size(); ++i) {
      detail::pending_page<K> c;
      c.ref = entries[i].ref;
      c.key = entries[i].key;
      c.parent_level = static_cast<std::uint8_t>(p.get_level());
      c.parent = static_cast<std::uint32_t>(next_parents.size() - 1);
      c.slot = static_cast<std::uint16_t>(i);
      // As a parent bounds a child it loads: by the next entry, and by its own bound.
      c.has_upper = i + 1 < entries.size() || has_upper;
      c.upper = i + 1 < entries.size() ? entries[i + 1].key : upper;
      if (i + 1 < entries.size() && has_upper && upper < c.upper) c.upper = upper;
      next.push_back(c);
    }
  };
  visit(top, top->has_upper_bound(), top->upper_bound());
  std::vector<page_reference> window;
  while (!next.empty()) {
    level.swap(next);
    next.clear();
    parents.swap(next_parents);
    next_parents.clear();
    std::sort(level.begin(), level.end(),
              [](const detail::pending_page<K>& a, const detail::pending_page<K>& b) { return a.ref.offset < b.ref.offset; });
    for (std::size_t i = 0; i < level.size();) {
      // The pages within one read-ahead buffer's span of the first.
      std::size_t end = i + 1;
      while (end < level.size() && level[end].ref.offset >= level[i].ref.offset &&
             level[end].ref.offset - level[i].ref.offset + page_size <= file::read_ahead_capacity())
        ++end;
      if (end - i >= 2) {
        window.clear();
        for (std::size_t k = i; k < end; ++k) window.push_back(level[k].ref);
        db->prefetch_pages(window);
      }
      for (; i < end; ++i) {
        const detail::pending_page<K>& c = level[i];
        std::shared_ptr<bt_page<K, V>> child;
        std::string reason;
        bool refused = false;
        try {
          child = detail::tree_traits<K, V>::read_child(*db, c.ref, c.parent_level);
          check_child_page(*child, c.parent_level, c.key, c.has_upper, c.upper);
        } catch (const database_corrupt& e) {
          refused = true;
          reason = e.what();
        } catch (const std::out_of_range& e) {  // a page past the end of a truncated file
          refused = true;
          reason = e.what();
        }
        if (refused || !child) {
          lost_page p;
          p.ref = c.ref;
          p.level = static_cast<std::uint16_t>(c.parent_level - 1);
          p.reason = reason;
          p.low = c.key;
          p.high = c.upper;
          p.has_high = c.has_upper;
          lost.emplace_back(c.key, std::move(p));
          continue;
        }
        if (auto parent = parents[c.parent].lock()) {
          parent->adopt_read_child(c.slot, child);
          db->cache_page(child, child->footprint());
        }
        visit(child, c.has_upper, c.upper);
      }
    }
  }
  if (lost.empty()) return report;
  // Ranges of different pages do not overlap: key order is the depth-first order.
  std::stable_sort(lost.begin(), lost.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& l : lost) report.lost.push_back(std::move(l.second));
  detail::count_lost<K, V>(*db, report, fill);
  return report;
}

// "NBT page 0x1a0 at offset 0x8200: stored CRC 0x5d2c81f0 does not match its
// bytes (0x1b07a3c4), its 15 entries used as they stand".
// "NBT page 0xf5 at offset 0xf5000: its 127 entries of 32 bytes overrun the
// 4056-byte entries area, which holds 126; its 87 entries that can be its
// tree's used as the newest copy of their keys".
template <class K, class V>
std::string describe_mismatched_page(const mismatched_page& p) {
  std::string text = std::string(detail::tree_traits<K, V>::name()) + " page " + to_hex(p.ref.id) + " at offset " +
                     to_hex(p.ref.offset) + ": ";
  if (!p.damage.why.empty()) text += p.damage.why + "; ";
  if (p.damage.stored_crc != p.damage.computed_crc)
    text += "stored CRC " + to_hex(p.damage.stored_crc) + " does not match its bytes (" +
            to_hex(p.damage.computed_crc) + "), ";
  if (!p.damage.why.empty())
    return text + "its " + std::to_string(p.entries) + " entries that can be its tree's used as the newest copy of their keys";
  return text + "its " + std::to_string(p.entries) + " entries used as they stand";
}

// "NBT page 0x5960 at offset 0xd3ae00: its trailer names page 0xc15960; its CRC
// holds, its 8 entries read as they stand", "NBT page 0x27c at offset 0xa200:
// keys out of order at entry 9 (0x80804d then 0x804e); its CRC holds, its 13
// entries read in key order, 1 that cannot be right dropped".
template <class K, class V>
std::string describe_repaired_page(const repaired_page& p, repair_kind kind) {
  std::string text = std::string(detail::tree_traits<K, V>::name()) + " page " + to_hex(p.ref.id) + " at offset " +
                     to_hex(p.ref.offset) + ": " + p.what + "; its CRC holds, its " + std::to_string(p.entries) +
                     " entries read " + (kind == repair_kind::trailer ? "as they stand" : "in key order");
  if (p.dropped) text += ", " + std::to_string(p.dropped) + " that cannot be right dropped";
  return text;
}

// "NBT page 0x1a0 at offset 0x8200: 15 entries lost" (or "about 15").
template <class K, class V>
std::string describe_lost_page(const lost_page& p) {
  return std::string(detail::tree_traits<K, V>::name()) + " page " + to_hex(p.ref.id) + " at offset " +
         to_hex(p.ref.offset) + ": " + (p.exact ? "" : "about ") + std::to_string(p.entries_lost) + " entries lost";
}

}  // namespace pstdb
