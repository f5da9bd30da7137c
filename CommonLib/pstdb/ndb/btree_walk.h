#pragma once
// Walks of the node and block B-trees that step over a damaged page: the entries
// beneath it are lost and counted, its siblings are still visited.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "pstdb/ndb/db_context.h"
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
};

struct btree_walk_report {
  std::uint64_t entries = 0;  // leaf entries visited
  std::vector<lost_page> lost;

  std::uint64_t entries_lost() const {
    std::uint64_t n = 0;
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
};
template <>
struct tree_traits<unsigned long long, BBTLEAFENTRY_INFO> {
  static constexpr std::uint8_t ptype = page_type_bbt;
  static const char* name() { return "BBT"; }
  static std::uint32_t leaf_max(const variant_geometry& g) { return g.bbt_leaf_max_entries; }
};

// The entry count a lost leaf page still shows, when its bytes can be read and
// its trailer and count look like a leaf of this tree.
template <class K, class V>
bool raw_leaf_count(db_context& db, const lost_page& p, std::uint64_t& count) {
  if (p.level != 0) return false;
  const variant_geometry& g = db.get_geometry();
  try {
    std::vector<std::uint8_t> bytes(g.page_size);
    db.read_raw(bytes, p.ref.offset);
    if (bytes[g.page_ptype] != tree_traits<K, V>::ptype || bytes[g.page_clevel] != 0) return false;
    std::uint64_t n = bytes[g.page_cent];
    if (g.page_cent_width == 2) n |= std::uint64_t(bytes[g.page_cent + 1]) << 8;
    if (n > tree_traits<K, V>::leaf_max(g)) return false;
    count = n;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

template <class K, class V, class Fn>
void walk_page(const bt_page<K, V>& p, Fn& fn, btree_walk_report& report, level_fill& fill) {
  if (auto leaf = dynamic_cast<const bt_leaf_page<K, V>*>(&p)) {
    fill.add(0, leaf->entry_count());
    for (const auto& e : leaf->entries()) {
      ++report.entries;
      fn(e.first, e.second);
    }
    return;
  }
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
    if (child) {
      walk_page(*child, fn, report, fill);
    } else {
      lost_page lost;
      lost.ref = nonleaf.entries()[i].ref;
      lost.level = static_cast<std::uint16_t>(p.get_level() - 1);
      lost.reason = reason;
      report.lost.push_back(lost);
    }
  }
}

}  // namespace detail

// Calls fn(key, value) for every leaf entry that can be read under top, in key
// order; a page that fails its checks is skipped with the entries beneath it,
// which the report counts (exactly when the page still shows its count, else
// estimated from the fill of the pages that were read).
template <class K, class V, class Fn>
btree_walk_report walk_btree_tolerant(const std::shared_ptr<bt_page<K, V>>& top, Fn&& fn) {
  btree_walk_report report;
  detail::level_fill fill;
  detail::walk_page(*top, fn, report, fill);
  if (report.lost.empty()) return report;
  auto db = top->get_db_ptr();
  const variant_geometry& g = db->get_geometry();
  for (auto& p : report.lost) {
    std::uint64_t n = 0;
    if (detail::raw_leaf_count<K, V>(*db, p, n)) {
      p.entries_lost = n;
      p.exact = true;
      continue;
    }
    double estimate = fill.average(0, detail::tree_traits<K, V>::leaf_max(g) / 2.0);
    for (std::uint16_t level = 1; level <= p.level; ++level)
      estimate *= fill.average(level, g.nonleaf_max_entries / 2.0);
    // A damaged page may claim any level: keep the estimate within what the count can hold.
    if (!(estimate < 1e15)) estimate = 1e15;
    p.entries_lost = estimate < 1 ? 1 : static_cast<std::uint64_t>(estimate + 0.5);
  }
  return report;
}

// "NBT page 0x1a0 at offset 0x8200: 15 entries lost" (or "about 15").
template <class K, class V>
std::string describe_lost_page(const lost_page& p) {
  return std::string(detail::tree_traits<K, V>::name()) + " page " + to_hex(p.ref.id) + " at offset " +
         to_hex(p.ref.offset) + ": " + (p.exact ? "" : "about ") + std::to_string(p.entries_lost) + " entries lost";
}

}  // namespace pstdb
