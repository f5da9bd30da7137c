#pragma once
// B-tree pages of the node and block B-trees.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/thread/recursive_mutex.hpp>

#include "pstdb/ndb/block_damage.h"
#include "pstdb/ndb/btree.h"
#include "pstdb/ndb/util.h"

namespace pstdb {

class db_context;

// What reading set right in a page whose CRC holds: a trailer (which the CRC does
// not cover) whose page id or type disagrees with the reference to it, and keys
// out of order, read in key order.
struct page_repair {
  std::string trailer;  // "its trailer names page 0xc15960"
  std::string order;  // "keys out of order at entry 9 (0x80804d then 0x804e)"
  // Entries of a page out of order that cannot be right: a key twice, or outside
  // the range its parent gives the page.
  std::uint64_t dropped = 0;
  // Keys the page gives twice: one of the two entries is another's whose key
  // was damaged, and nothing tells which. Neither is used, and any key of the
  // page's range it lacks may be the damaged entry's own.
  std::vector<std::uint64_t> repeated;
};

// Base of every in-memory page. Holds its database weakly.
class page {
 public:
  page(const std::shared_ptr<db_context>& db, const page_reference& ref);
  virtual ~page();

  // First change: marks the page modified and gives it a new page id.
  void touch();
  // Throws std::bad_weak_ptr when the database is gone.
  std::shared_ptr<db_context> get_db_ptr() const;

  page_id get_page_id() const { return m_ref.id; }
  std::uint64_t get_address() const { return m_ref.offset; }
  const page_reference& get_page_reference() const { return m_ref; }
  bool is_modified() const { return m_modified; }
  // Write side: the writer gives a changed page its place.
  void set_page_reference(const page_reference& ref) { m_ref = ref; }
  void set_modified(bool modified) { m_modified = modified; }

  // Set when the page as read from the file does not match its stored CRC: its
  // entries are used as they stand, and a lookup that ends in it tells the
  // reader's damage log (block_damage.h).
  const std::optional<block_damage>& crc_damage() const { return m_crc_damage; }
  void set_crc_damage(const block_damage& d) { m_crc_damage = d; }
  // Set when a field of the page as read from the file (its level, entry size
  // or count) cannot be right, and its entries were read with its variant's
  // geometry: a lookup that ends in the page, or passes through it, tells the
  // reader's damage log, as for a CRC that does not match.
  const std::optional<block_damage>& field_damage() const { return m_field_damage; }
  void set_field_damage(const block_damage& d) { m_field_damage = d; }
  // Set on an intermediate page with such a field whose every entry its child
  // page bears out (the page's level, its id and keys inside the entry's
  // range): the page is told where the file's B-trees are, not on each item.
  bool field_borne_out() const { return m_field_borne_out; }
  void set_field_borne_out(bool borne) { m_field_borne_out = borne; }
  // Set on a page whose count was past its room: its entries were read up to
  // the first that cannot be its tree's, and any of them may be its history.
  bool read_past_count() const { return m_read_past_count; }
  void set_read_past_count() { m_read_past_count = true; }
  // Null when the page was read as it stands.
  const page_repair* read_repair() const { return m_repair.get(); }
  page_repair& note_repair() {
    if (!m_repair) m_repair = std::make_unique<page_repair>();
    return *m_repair;
  }

  // The page cache's clock mark: set by each use, taken when the clock passes.
  void mark_used() const { m_used.store(true, std::memory_order_relaxed); }
  bool take_used_mark() const { return m_used.exchange(false, std::memory_order_relaxed); }

 protected:
  bool m_modified = false;
  mutable std::atomic<bool> m_used{false};
  std::weak_ptr<db_context> m_db;
  page_reference m_ref;
  std::optional<block_damage> m_crc_damage;
  std::optional<block_damage> m_field_damage;
  bool m_field_borne_out = false;
  bool m_read_past_count = false;
  std::unique_ptr<page_repair> m_repair;
  mutable boost::recursive_mutex m_mutex;
};

template <class K>
struct bt_intermediate_entry {
  K key{};
  page_reference ref;
};

template <class K, class V>
class bt_page : public page, public virtual btree_node<K, V> {
 public:
  bt_page(const std::shared_ptr<db_context>& db, const page_reference& ref, std::uint16_t level,
          std::uint64_t max_entries)
      : page(db, ref), m_level(level), m_max_entries(max_entries) {}

  std::uint16_t get_level() const { return m_level; }
  // The memory the page takes, as the page cache counts it.
  virtual std::size_t footprint() const = 0;
  std::uint64_t get_max_entries() const { return m_max_entries; }
  // Keys of this page must stay below this bound (set by the parent that loaded it).
  void set_upper_bound(const K& key) {
    m_has_upper = true;
    m_upper = key;
  }
  bool has_upper_bound() const { return m_has_upper; }
  const K& upper_bound() const { return m_upper; }

  // Copy-on-write changes (write side). insert returns (this or its copy, overflow page or empty);
  // remove returns empty when the page became empty. modify and remove throw
  // key_not_found<K> before anything changes when key is absent.
  virtual std::pair<std::shared_ptr<bt_page>, std::shared_ptr<bt_page>> insert(const K& key, const V& value) = 0;
  std::shared_ptr<bt_page> modify(const K& key, const V& value) {
    if (!this->find(key)) throw key_not_found<K>(key);
    return modify_present(key, value);
  }
  std::shared_ptr<bt_page> remove(const K& key) {
    if (!this->find(key)) throw key_not_found<K>(key);
    return remove_present(key);
  }
  // The same for a key known to be in the tree below this page (checked once at the top).
  virtual std::shared_ptr<bt_page> modify_present(const K& key, const V& value) = 0;
  virtual std::shared_ptr<bt_page> remove_present(const K& key) = 0;
  // Read side, before the page is shared: drops the entries whose keys lie outside
  // [low, upper) (below low only, without has_upper); returns how many.
  virtual std::size_t drop_outside(const K& low, bool has_upper, const K& upper) = 0;

 protected:
  std::uint16_t m_level;
  std::uint64_t m_max_entries;
  bool m_has_upper = false;
  K m_upper{};
};

template <class K, class V>
class bt_leaf_page : public bt_page<K, V>,
                     public btree_node_leaf<K, V>,
                     public std::enable_shared_from_this<bt_leaf_page<K, V>> {
 public:
  bt_leaf_page(const std::shared_ptr<db_context>& db, const page_reference& ref, std::uint64_t max_entries,
               std::vector<std::pair<K, V>> entries)
      : bt_page<K, V>(db, ref, 0, max_entries), m_entries(std::move(entries)) {}

  std::pair<std::shared_ptr<bt_page<K, V>>, std::shared_ptr<bt_page<K, V>>> insert(const K& key,
                                                                                   const V& value) override;
  std::shared_ptr<bt_page<K, V>> modify_present(const K& key, const V& value) override;
  std::shared_ptr<bt_page<K, V>> remove_present(const K& key) override;
  std::size_t drop_outside(const K& low, bool has_upper, const K& upper) override;

  const V& value_at(std::size_t i) const override { return m_entries.at(i).second; }
  const K& key_at(std::size_t i) const override { return m_entries.at(i).first; }
  std::size_t entry_count() const override { return m_entries.size(); }
  // A direct search of the entries (every lookup of the trees ends here). A page as
  // read from the file is held for the thread until its next lookup ends in another
  // page, so the entry returned stays valid until then. A page whose CRC failed
  // tells the thread's damage log of each entry found in it.
  const V* find(const K& key) const override;
  std::shared_ptr<const void> pin() const override;
  // A key this page would hold but for an entry given twice: the page and the
  // key it gives twice, so the miss is told as doubtful, not as a plain absence.
  std::string why_missing(const K& key) const override;
  std::size_t footprint() const override { return sizeof(*this) + m_entries.capacity() * sizeof(m_entries[0]); }

  const std::vector<std::pair<K, V>>& entries() const { return m_entries; }

 private:
  std::shared_ptr<bt_leaf_page> cow();
  // Index of the last entry whose key is not above key; -1 when key is below them all.
  std::int64_t entry_index(const K& key) const;

  std::vector<std::pair<K, V>> m_entries;
};

template <class K, class V>
class bt_nonleaf_page : public bt_page<K, V>,
                        public btree_node_nonleaf<K, V>,
                        public std::enable_shared_from_this<bt_nonleaf_page<K, V>> {
 public:
  bt_nonleaf_page(const std::shared_ptr<db_context>& db, const page_reference& ref, std::uint16_t level,
                  std::uint64_t max_entries, std::vector<bt_intermediate_entry<K>> entries);

  std::pair<std::shared_ptr<bt_page<K, V>>, std::shared_ptr<bt_page<K, V>>> insert(const K& key,
                                                                                   const V& value) override;
  std::shared_ptr<bt_page<K, V>> modify_present(const K& key, const V& value) override;
  std::shared_ptr<bt_page<K, V>> remove_present(const K& key) override;
  std::size_t drop_outside(const K& low, bool has_upper, const K& upper) override;

  const K& key_at(std::size_t i) const override { return m_entries.at(i).key; }
  // A direct search of the entries, descending without copying child pointers.
  const V* find(const K& key) const override;
  std::shared_ptr<const void> pin() const override;
  // Loads child i on first use; throws database_corrupt when its level is not one below this page's.
  // A child read from the file lives only while something holds it: use held_child or child_page.
  btree_node<K, V>* child_at(std::size_t i) override { return load_child(i).get(); }
  const btree_node<K, V>* child_at(std::size_t i) const override { return load_child(i).get(); }
  std::pair<const btree_node<K, V>*, std::shared_ptr<const void>> held_child(std::size_t i) const override {
    auto child = load_child(i);
    return {child.get(), child};
  }
  std::size_t entry_count() const override { return m_child_pages.size(); }
  std::size_t footprint() const override {
    return sizeof(*this) + m_entries.capacity() * (sizeof(m_entries[0]) + sizeof(m_child_pages[0]) + sizeof(m_read_children[0]));
  }

  const std::vector<bt_intermediate_entry<K>>& entries() const { return m_entries; }
  // The loaded child page i, read if needed.
  std::shared_ptr<bt_page<K, V>> child_page(std::size_t i) const { return load_child(i); }
  // Child i when loaded, else empty; never reads.
  std::shared_ptr<bt_page<K, V>> loaded_child(std::size_t i) const;
  // A child read and checked elsewhere (by a walk in file order), named as if
  // loaded here; kept while the page cache holds it.
  void adopt_read_child(std::size_t i, const std::shared_ptr<bt_page<K, V>>& child) const;
  // Write side: the child a new page starts with, and a child's place once written.
  void set_child(std::size_t i, std::shared_ptr<bt_page<K, V>> child);
  void set_child_ref(std::size_t i, page_id id, std::uint64_t offset);
  // After a commit: child i, when owned here and written, is named weakly from now
  // on, as a page read from the file (the page cache keeps it a while, a later use
  // reads it again). Returns it; empty when not owned or changed since written.
  std::shared_ptr<bt_page<K, V>> release_written_child(std::size_t i);

 private:
  std::shared_ptr<bt_page<K, V>> load_child(std::size_t i) const;
  // Reads child i under the page's lock and keeps it.
  std::shared_ptr<bt_page<K, V>> read_child(std::size_t i) const;
  std::shared_ptr<bt_page<K, V>> checked_child(db_context& db, const page_reference& ref, const K& key,
                                               bool has_upper, const K& upper) const;
  // Index of the last entry whose key is not above key; -1 when key is below them all.
  std::int64_t entry_index(const K& key) const;
  std::shared_ptr<bt_nonleaf_page> cow();

  // Child i for a change: a page this tree owns, or (in pin) a page as read from
  // the file, which the change copies.
  bt_page<K, V>& child_to_change(std::size_t i, std::shared_ptr<bt_page<K, V>>& pin);

  std::vector<bt_intermediate_entry<K>> m_entries;
  // Changed pages are owned; pages as read from the file are named weakly and
  // kept alive by the database's page cache, so that a walk of a large file does
  // not leave its whole tree in memory.
  mutable std::vector<std::shared_ptr<bt_page<K, V>>> m_child_pages;
  mutable std::vector<std::weak_ptr<bt_page<K, V>>> m_read_children;
};

// Checks a page read as the child that entry `key` of an intermediate page of
// parent_level names, whose keys must stay below upper when has_upper: its level,
// that it has entries, and that they lie in the entry's range; then gives it the
// bound. Throws database_corrupt (as loading the child through its parent does).
template <class K, class V>
void check_child_page(bt_page<K, V>& child, std::uint16_t parent_level, const K& key, bool has_upper,
                      const K& upper);

using nbt_page = bt_page<unsigned int, NBTLEAFENTRY_INFO>;
using nbt_leaf_page = bt_leaf_page<unsigned int, NBTLEAFENTRY_INFO>;
using nbt_nonleaf_page = bt_nonleaf_page<unsigned int, NBTLEAFENTRY_INFO>;
using bbt_page = bt_page<unsigned long long, BBTLEAFENTRY_INFO>;
using bbt_leaf_page = bt_leaf_page<unsigned long long, BBTLEAFENTRY_INFO>;
using bbt_nonleaf_page = bt_nonleaf_page<unsigned long long, BBTLEAFENTRY_INFO>;

extern template class bt_leaf_page<unsigned int, NBTLEAFENTRY_INFO>;
extern template class bt_nonleaf_page<unsigned int, NBTLEAFENTRY_INFO>;
extern template class bt_leaf_page<unsigned long long, BBTLEAFENTRY_INFO>;
extern template class bt_nonleaf_page<unsigned long long, BBTLEAFENTRY_INFO>;

}  // namespace pstdb
