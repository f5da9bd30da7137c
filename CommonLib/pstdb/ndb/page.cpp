/*
 * Implements the in-memory pages of the node (NBT) and block (BBT) B-trees: lookups that descend
 * from an intermediate page to a leaf, and copy-on-write inserts, changes and removals that return
 * a page for the parent to put in its entry. An intermediate page keeps three vectors of the same
 * length: its entries (the child's lowest key and reference), the children it owns once they are
 * changed, and weak pointers to children read from the file, which the database's page cache keeps
 * alive. Children are read on first use and checked by check_child_page for level and key range,
 * which also gives each child the bound its keys must stay under. Insert, modify and remove copy a
 * page as read from the file, and the copy gets a new page id through touch.
 */
#include "pstdb/ndb/page.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "pstdb/ndb/db_context.h"
#include "pstdb/ndb/exceptions.h"
#include "pstdb/ndb/hex.h"

namespace pstdb {

namespace {

// Maps a tree's key and value types to the reader of its child pages and the name used in
// messages; only the NBT and BBT pairs below are defined, so any other pair does not compile.
template <class K, class V>
struct page_tree;
template <>
struct page_tree<unsigned int, NBTLEAFENTRY_INFO> {
  // The parent's level goes to the database's reader along with the reference.
  static std::shared_ptr<nbt_page> read(db_context& db, const page_reference& ref, std::uint16_t parent_level) {
    return db.read_nbt_child_page(ref, parent_level);
  }
  static const char* name() { return "NBT"; }
};
template <>
struct page_tree<unsigned long long, BBTLEAFENTRY_INFO> {
  static std::shared_ptr<bbt_page> read(db_context& db, const page_reference& ref, std::uint16_t parent_level) {
    return db.read_bbt_child_page(ref, parent_level);
  }
  static const char* name() { return "BBT"; }
};

// The last clean leaf a lookup on this thread ended in: held until the next, so
// the entry the lookup returned outlives the page cache dropping that leaf.
void hold_found_leaf(const page* p, std::shared_ptr<const page> (*share)(const page*)) {
  // One slot per thread: another lookup ending in the same leaf keeps it without calling share,
  // and a lookup ending in another leaf replaces it, letting go of the previous one.
  thread_local std::shared_ptr<const page> held;
  if (held.get() != p) held = share(p);
}

}  // namespace

page::page(const std::shared_ptr<db_context>& db, const page_reference& ref) : m_db(db), m_ref(ref) {}

page::~page() = default;

void page::touch() {
  std::lock_guard<boost::recursive_mutex> lock(m_mutex);
  // The id is allocated only once: later changes of a page already modified keep it, and the
  // offset in m_ref stays for the writer to set.
  if (m_modified) return;
  m_ref.id = get_db_ptr()->alloc_page_id();
  m_modified = true;
}

// Building from the weak pointer throws std::bad_weak_ptr when the database is gone; the returned
// pointer holds the database while the caller uses it.
std::shared_ptr<db_context> page::get_db_ptr() const { return std::shared_ptr<db_context>(m_db); }

// Copy-on-write: a page that someone besides its one holder shares is copied
// (children shared) and the copy changes; otherwise the page changes in place.
// A page as read from the file is always copied: the trees that name it weakly
// and the page cache do not show in its count.
template <class K, class V>
std::shared_ptr<bt_leaf_page<K, V>> bt_leaf_page<K, V>::cow() {
  // self is one count of its own, so a page with a single holder counts 2; 3 or more means another
  // holder, such as the older parent whose children a parent's cow copied.
  auto self = this->shared_from_this();
  if (self.use_count() >= 3 || !this->m_modified) {
    // The copy starts with an empty reference and the same entries; touch gives it a fresh id.
    auto copy = std::make_shared<bt_leaf_page>(this->get_db_ptr(), page_reference{}, this->m_max_entries, m_entries);
    copy->touch();
    return copy;
  }
  this->touch();
  return self;
}

template <class K, class V>
std::pair<std::shared_ptr<bt_page<K, V>>, std::shared_ptr<bt_page<K, V>>> bt_leaf_page<K, V>::insert(const K& key,
                                                                                                      const V& value) {
  // The copy comes before the search, so even replacing a value leaves the page as read unchanged.
  auto target = cow();
  auto& entries = target->m_entries;
  // Entries with keys 10, 20, 30: key 25 gives i = 1 and goes in at 2; key 5 gives i = -1 and goes
  // in at 0; key 20 replaces entry 1's value.
  std::int64_t i = target->entry_index(key);
  if (i >= 0 && entries[static_cast<std::size_t>(i)].first == key) {
    entries[static_cast<std::size_t>(i)].second = value;
    return {target, nullptr};
  }
  entries.insert(entries.begin() + (i + 1), std::make_pair(key, value));
  if (entries.size() <= this->m_max_entries) return {target, nullptr};
  // Past max_entries, the entries from the index btree_split_index picks (given the new size and
  // where the key went) move to a new sibling, which touch gives its own id.
  const auto at = entries.begin() + static_cast<std::ptrdiff_t>(btree_split_index(entries.size(), static_cast<std::size_t>(i + 1)));
  std::vector<std::pair<K, V>> moved(at, entries.end());
  entries.erase(at, entries.end());
  auto sibling = std::make_shared<bt_leaf_page>(this->get_db_ptr(), page_reference{}, this->m_max_entries,
                                                std::move(moved));
  sibling->touch();
  return {target, sibling};
}

template <class K, class V>
std::int64_t bt_leaf_page<K, V>::entry_index(const K& key) const {
  auto it = std::upper_bound(m_entries.begin(), m_entries.end(), key,
                             [](const K& k, const std::pair<K, V>& e) { return k < e.first; });
  return static_cast<std::int64_t>(it - m_entries.begin()) - 1;
}

template <class K, class V>
const V* bt_leaf_page<K, V>::find(const K& key) const {
  // Unlike entry_index, an exact match only: the lower bound is the first entry not below key.
  auto it = std::lower_bound(m_entries.begin(), m_entries.end(), key,
                             [](const std::pair<K, V>& e, const K& k) { return e.first < k; });
  if (it == m_entries.end() || !(it->first == key)) return nullptr;
  // A field's damage says the CRC's too.
  if (this->m_field_damage)
    note_block_damage(*this->m_field_damage);
  else if (this->m_crc_damage)
    note_block_damage(*this->m_crc_damage);
  // Only a page as read from the file is held: a changed page is held strongly by the tree that
  // changed it.
  if (!this->m_modified)
    hold_found_leaf(this, [](const page* p) -> std::shared_ptr<const page> {
      return static_cast<const bt_leaf_page*>(p)->shared_from_this();
    });
  // The pointer is into m_entries and lasts as long as this page does.
  return &it->second;
}

// Any key of the page's range it lacks: the damaged entry's own key is not known.
template <class K, class V>
std::string bt_leaf_page<K, V>::why_missing(const K&) const {
  const page_repair* r = this->read_repair();
  // Returns empty, a plain absence, when reading made no repair or found no key twice.
  if (!r || r->repeated.empty()) return std::string();
  std::string keys;
  for (std::uint64_t k : r->repeated) keys += (keys.empty() ? "" : ", ") + to_hex(k);
  return std::string(page_tree<K, V>::name()) + " page " + to_hex(this->m_ref.id) + " at offset " +
         to_hex(this->m_ref.offset) + " gives key " + keys +
         " twice, and neither entry can be told right: its entry may be one of them";
}

template <class K, class V>
std::shared_ptr<const void> bt_leaf_page<K, V>::pin() const {
  // A changed page gives nothing to pin; a page as read is kept alive by the pin, as its parent
  // names it only weakly.
  if (this->m_modified) return nullptr;
  return this->shared_from_this();
}

template <class K, class V>
std::shared_ptr<bt_page<K, V>> bt_leaf_page<K, V>::modify_present(const K& key, const V& value) {
  // The search runs on this page before cow, so an absent key throws before any copy or page id is
  // made; the index holds in the copy too, which has the same entries.
  std::int64_t i = entry_index(key);
  if (i < 0 || !(m_entries[static_cast<std::size_t>(i)].first == key)) throw key_not_found<K>(key);
  auto target = cow();
  target->m_entries[static_cast<std::size_t>(i)].second = value;
  return target;
}

template <class K, class V>
std::shared_ptr<bt_page<K, V>> bt_leaf_page<K, V>::remove_present(const K& key) {
  std::int64_t i = entry_index(key);
  if (i < 0 || !(m_entries[static_cast<std::size_t>(i)].first == key)) throw key_not_found<K>(key);
  auto target = cow();
  target->m_entries.erase(target->m_entries.begin() + i);
  // An emptied leaf comes back empty so the parent drops its entry for it.
  if (target->m_entries.empty()) return nullptr;
  return target;
}

template <class K, class V>
std::size_t bt_leaf_page<K, V>::drop_outside(const K& low, bool has_upper, const K& upper) {
  const std::size_t before = m_entries.size();
  // Keys 0x08, 0x20, 0x40 with low 0x10 and upper 0x40: 0x08 is below low and 0x40 not below
  // upper, so 2 are dropped.
  std::erase_if(m_entries, [&](const std::pair<K, V>& e) { return e.first < low || (has_upper && !(e.first < upper)); });
  return before - m_entries.size();
}

// Child slots start empty, one owned and one weak per entry; every change below keeps the three
// vectors the same length, as entry i's child is found by the same index in each.
template <class K, class V>
bt_nonleaf_page<K, V>::bt_nonleaf_page(const std::shared_ptr<db_context>& db, const page_reference& ref,
                                       std::uint16_t level, std::uint64_t max_entries,
                                       std::vector<bt_intermediate_entry<K>> entries)
    : bt_page<K, V>(db, ref, level, max_entries),
      m_entries(std::move(entries)),
      m_child_pages(m_entries.size()),
      m_read_children(m_entries.size()) {}

template <class K, class V>
std::shared_ptr<bt_nonleaf_page<K, V>> bt_nonleaf_page<K, V>::cow() {
  auto self = this->shared_from_this();
  if (self.use_count() >= 3 || !this->m_modified) {
    auto copy = std::make_shared<bt_nonleaf_page>(this->get_db_ptr(), page_reference{}, this->m_level,
                                                  this->m_max_entries, m_entries);
    // The copy shares owned children, so each now has two holders and its next cow copies it
    // rather than changing a page the old parent still shows.
    copy->m_child_pages = m_child_pages;
    copy->m_read_children = m_read_children;
    copy->m_has_upper = this->m_has_upper;
    copy->m_upper = this->m_upper;
    copy->touch();
    return copy;
  }
  this->touch();
  return self;
}

template <class K, class V>
std::shared_ptr<bt_page<K, V>> bt_nonleaf_page<K, V>::loaded_child(std::size_t i) const {
  std::lock_guard<boost::recursive_mutex> lock(this->m_mutex);
  if (i >= m_child_pages.size()) return nullptr;
  // An owned child comes before a read one; a read child the cache has dropped gives empty.
  return m_child_pages[i] ? m_child_pages[i] : m_read_children[i].lock();
}

template <class K, class V>
void bt_nonleaf_page<K, V>::adopt_read_child(std::size_t i, const std::shared_ptr<bt_page<K, V>>& child) const {
  std::lock_guard<boost::recursive_mutex> lock(this->m_mutex);
  // Does nothing when the slot already has an owned child or a live read one, so a child already
  // loaded here is not replaced by another instance of the same page.
  if (i >= m_child_pages.size() || m_child_pages[i] || !m_read_children[i].expired()) return;
  m_read_children[i] = child;
}

template <class K, class V>
void bt_nonleaf_page<K, V>::set_child(std::size_t i, std::shared_ptr<bt_page<K, V>> child) {
  std::lock_guard<boost::recursive_mutex> lock(this->m_mutex);
  // at throws std::out_of_range for a bad index; the weak slot is cleared so the owned child is
  // the one later lookups find.
  m_child_pages.at(i) = std::move(child);
  m_read_children.at(i).reset();
}

template <class K, class V>
bt_page<K, V>& bt_nonleaf_page<K, V>::child_to_change(std::size_t i, std::shared_ptr<bt_page<K, V>>& pin) {
  // The pin keeps a read child alive while it is changed, since otherwise only the cache holds it.
  pin = load_child(i);
  // With the pin reset an owned child counts 2 in its cow (the slot and its own self), so a
  // modified child changes in place; with the pin kept it would count 3 and be copied.
  if (m_child_pages[i]) {
    pin.reset();  // owned here: the count the child's copy-on-write looks at stays its own
    return *m_child_pages[i];
  }
  return *pin;
}

template <class K, class V>
std::shared_ptr<bt_page<K, V>> bt_nonleaf_page<K, V>::release_written_child(std::size_t i) {
  std::lock_guard<boost::recursive_mutex> lock(this->m_mutex);
  auto child = m_child_pages.at(i);
  // Only a child not modified since it was written and placed at a nonzero offset is let go, so a
  // later use can read it back from that place.
  if (!child || child->is_modified() || child->get_address() == 0) return nullptr;
  m_read_children[i] = child;
  m_child_pages[i].reset();
  return child;
}

template <class K, class V>
void bt_nonleaf_page<K, V>::set_child_ref(std::size_t i, page_id id, std::uint64_t offset) {
  std::lock_guard<boost::recursive_mutex> lock(this->m_mutex);
  // Entry i now names the written child's id and offset; its key stays.
  m_entries.at(i).ref = page_reference{id, offset};
}

// A key below the first goes into the first child, whose entry key follows it.
template <class K, class V>
std::pair<std::shared_ptr<bt_page<K, V>>, std::shared_ptr<bt_page<K, V>>> bt_nonleaf_page<K, V>::insert(
    const K& key, const V& value) {
  // An empty intermediate page has no child to descend into.
  if (m_entries.empty()) throw database_corrupt("b-tree: insert into an intermediate page without entries");
  auto target = cow();
  std::int64_t pos = target->entry_index(key);
  // Entries with keys 100 and 200: key 50 gives pos = -1 and goes to child 0, whose first key
  // becomes 50, and so entry 0's key too.
  std::size_t i = pos < 0 ? 0 : static_cast<std::size_t>(pos);
  std::shared_ptr<bt_page<K, V>> pin;
  auto [child, sibling] = target->child_to_change(i, pin).insert(key, value);
  target->set_child(i, child);
  // The child may be a copy with a new id, and its first key may have changed, so the entry takes
  // both from it.
  target->m_entries[i] = {child->key_at(0), child->get_page_reference()};
  if (sibling) {
    // The sibling goes right after its source, owned, with an empty weak slot so the three vectors
    // stay aligned.
    target->m_entries.insert(target->m_entries.begin() + (i + 1), {sibling->key_at(0), sibling->get_page_reference()});
    target->m_child_pages.insert(target->m_child_pages.begin() + (i + 1), sibling);
    target->m_read_children.insert(target->m_read_children.begin() + (i + 1), std::weak_ptr<bt_page<K, V>>());
  }
  if (target->m_entries.size() <= this->m_max_entries) return {target, nullptr};
  // The split point uses the position of the last entry added, the sibling's when there is one.
  const auto at = static_cast<std::ptrdiff_t>(btree_split_index(target->m_entries.size(), sibling ? i + 1 : i));
  auto& entries = target->m_entries;
  auto& owned = target->m_child_pages;
  auto& read = target->m_read_children;
  // The upper part moves to a new page of the same level; its children are copied into the slots
  // its constructor sized to the moved entries.
  auto split = std::make_shared<bt_nonleaf_page>(this->get_db_ptr(), page_reference{}, this->m_level,
                                                 this->m_max_entries,
                                                 std::vector<bt_intermediate_entry<K>>(entries.begin() + at, entries.end()));
  std::copy(owned.begin() + at, owned.end(), split->m_child_pages.begin());
  std::copy(read.begin() + at, read.end(), split->m_read_children.begin());
  // The new page takes this page's bound, since its keys lay under it.
  split->m_has_upper = target->m_has_upper;
  split->m_upper = target->m_upper;
  entries.erase(entries.begin() + at, entries.end());
  owned.erase(owned.begin() + at, owned.end());
  read.erase(read.begin() + at, read.end());
  // Only the new page needs touch here: target was touched by cow.
  split->touch();
  return {target, split};
}

template <class K, class V>
std::int64_t bt_nonleaf_page<K, V>::entry_index(const K& key) const {
  auto it = std::upper_bound(m_entries.begin(), m_entries.end(), key,
                             [](const K& k, const bt_intermediate_entry<K>& e) { return k < e.key; });
  return static_cast<std::int64_t>(it - m_entries.begin()) - 1;
}

template <class K, class V>
const V* bt_nonleaf_page<K, V>::find(const K& key) const {
  std::int64_t i = entry_index(key);
  // A key below the first entry is in no child, so the lookup ends empty here, while insert puts
  // such a key in child 0.
  if (i < 0) return nullptr;
  const std::size_t at = static_cast<std::size_t>(i);
  std::shared_ptr<bt_page<K, V>> child;  // held while the search is below it (a commit may let go of it)
  {
    // A child owned or read before is taken under the one lock; load_child
    // (which locks again) only reads a missing one.
    std::lock_guard<boost::recursive_mutex> lock(this->m_mutex);
    child = m_child_pages.at(at);
    // A read child found alive is marked used for the page cache's clock, as load_child would mark
    // it.
    if (!child && (child = m_read_children.at(at).lock())) child->mark_used();
  }
  // Reading happens outside the lock taken above; load_child takes its own.
  if (!child) child = load_child(at);
  const V* found = child->find(key);
  // This page's damaged field is told only when something was found and its children have not
  // borne the page out.
  if (found && this->m_field_damage && !this->m_field_borne_out) note_block_damage(*this->m_field_damage);
  return found;
}

template <class K, class V>
std::shared_ptr<const void> bt_nonleaf_page<K, V>::pin() const {
  if (this->m_modified) return nullptr;
  return this->shared_from_this();
}

template <class K, class V>
std::shared_ptr<bt_page<K, V>> bt_nonleaf_page<K, V>::modify_present(const K& key, const V& value) {
  std::int64_t pos = entry_index(key);
  // Throws before cow, so nothing is copied for a key below every entry.
  if (pos < 0) throw key_not_found<K>(key);
  auto target = cow();
  std::size_t i = static_cast<std::size_t>(pos);
  std::shared_ptr<bt_page<K, V>> pin;
  auto child = target->child_to_change(i, pin).modify_present(key, value);
  target->set_child(i, child);
  target->m_entries[i] = {child->key_at(0), child->get_page_reference()};
  return target;
}

template <class K, class V>
std::shared_ptr<bt_page<K, V>> bt_nonleaf_page<K, V>::remove_present(const K& key) {
  std::int64_t pos = entry_index(key);
  if (pos < 0) throw key_not_found<K>(key);
  auto target = cow();
  std::size_t i = static_cast<std::size_t>(pos);
  std::shared_ptr<bt_page<K, V>> pin;
  // The pin keeps a read child alive until its copy is in place.
  auto child = target->child_to_change(i, pin).remove_present(key);
  if (child) {
    target->set_child(i, child);
    target->m_entries[i] = {child->key_at(0), child->get_page_reference()};
    return target;
  }
  // The child became empty: its entry and both slots go together; an emptied page comes back empty
  // so its own parent drops it too.
  target->m_entries.erase(target->m_entries.begin() + i);
  target->m_child_pages.erase(target->m_child_pages.begin() + i);
  target->m_read_children.erase(target->m_read_children.begin() + i);
  if (target->m_entries.empty()) return nullptr;
  return target;
}

template <class K, class V>
std::size_t bt_nonleaf_page<K, V>::drop_outside(const K& low, bool has_upper, const K& upper) {
  // Entry keys are the lowest keys of their children; kept entries and their two slots move down
  // together to index kept.
  std::lock_guard<boost::recursive_mutex> lock(this->m_mutex);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < m_entries.size(); ++i) {
    const K& key = m_entries[i].key;
    // Keys 0x10, 0x20, 0x30 with low 0x18 and upper 0x30: only 0x20 is kept, and 2 are returned.
    if (key < low || (has_upper && !(key < upper))) continue;
    m_entries[kept] = m_entries[i];
    m_child_pages[kept] = std::move(m_child_pages[i]);
    m_read_children[kept] = std::move(m_read_children[i]);
    ++kept;
  }
  const std::size_t dropped = m_entries.size() - kept;
  // Resizing after the loop drops the tail of all three vectors alike.
  m_entries.resize(kept);
  m_child_pages.resize(kept);
  m_read_children.resize(kept);
  return dropped;
}

template <class K, class V>
std::shared_ptr<bt_page<K, V>> bt_nonleaf_page<K, V>::load_child(std::size_t i) const {
  page_reference ref;
  K key{};
  bool has_upper;
  K upper{};
  {
    std::unique_lock<boost::recursive_mutex> lock(this->m_mutex);
    // An index past the entries throws std::out_of_range rather than reading.
    if (i >= m_child_pages.size()) throw std::out_of_range("child index beyond the page's entries");
    if (m_child_pages[i]) return m_child_pages[i];
    if (auto read = m_read_children[i].lock()) {
      read->mark_used();
      return read;
    }
    // A page being changed is read under its lock, as its entries may move.
    if (this->m_modified) return read_child(i);
    // A page as read from the file never changes its entries: the child is read
    // without the lock, so lookups through this page go on meanwhile.
    ref = m_entries[i].ref;
    key = m_entries[i].key;
    // The child's bound is the next entry's key, or for the last child this page's own bound, when
    // it has one.
    has_upper = i + 1 < m_entries.size() || this->m_has_upper;
    upper = i + 1 < m_entries.size() ? m_entries[i + 1].key : this->m_upper;
    // With both, the lower wins: a next key of 0x200 under a page bound of 0x180 gives 0x180, so
    // the child stays inside this page's own range.
    if (i + 1 < m_entries.size() && this->m_has_upper && this->m_upper < upper) upper = this->m_upper;
  }
  auto db = this->get_db_ptr();
  // The read and its checks run without the lock, so two threads may both read the same child.
  auto child = checked_child(*db, ref, key, has_upper, upper);
  {
    std::lock_guard<boost::recursive_mutex> lock(this->m_mutex);
    // Another thread read it meanwhile: that one is shared.
    if (auto read = m_read_children[i].lock()) return read;
    // Only the weak slot is set here; the cache entry below is what keeps the page alive.
    m_read_children[i] = child;
  }
  // Without the cache's hold, the returned pointer would be the only strong one, and the child
  // would go as soon as the caller let it go.
  db->cache_page(child, child->footprint());
  return child;
}

template <class K, class V>
std::shared_ptr<bt_page<K, V>> bt_nonleaf_page<K, V>::read_child(std::size_t i) const {
  // Same bounds as in load_child, but called with this page's lock held, so the entries cannot
  // move meanwhile.
  const bool has_upper = i + 1 < m_entries.size() || this->m_has_upper;
  K upper = i + 1 < m_entries.size() ? m_entries[i + 1].key : this->m_upper;
  if (i + 1 < m_entries.size() && this->m_has_upper && this->m_upper < upper) upper = this->m_upper;
  auto db = this->get_db_ptr();
  auto child = checked_child(*db, m_entries[i].ref, m_entries[i].key, has_upper, upper);
  // The weak slot is mutable, so a const page can keep the child it read.
  m_read_children[i] = child;
  db->cache_page(child, child->footprint());
  return child;
}

// A child must sit one level below its parent and hold only keys of its parent
// entry's range; so a damaged file cannot make a walk loop or revisit pages.
template <class K, class V>
std::shared_ptr<bt_page<K, V>> bt_nonleaf_page<K, V>::checked_child(db_context& db, const page_reference& ref,
                                                                    const K& key, bool has_upper,
                                                                    const K& upper) const {
  // The reader is given this page's level, and the check below needs the child one level lower.
  auto child = page_tree<K, V>::read(db, ref, this->m_level);
  check_child_page(*child, this->m_level, key, has_upper, upper);
  return child;
}

template <class K, class V>
void check_child_page(bt_page<K, V>& child, std::uint16_t parent_level, const K& key, bool has_upper,
                      const K& upper) {
  auto where = [&] { return std::string(page_tree<K, V>::name()) + " page " + to_hex(child.get_page_reference().id); };
  // A parent of level 2 needs a child of level 1; leaves are level 0, so only a page of level 1
  // has leaves below it.
  if (child.get_level() + 1 != parent_level)
    throw database_corrupt(where() + ": level " + std::to_string(child.get_level()) + " below a page of level " +
                           std::to_string(parent_level));
  // A page whose keys were out of order has a damaged key: an entry its parent
  // cannot lead to is not one of its own. Nor is one a page read past its count
  // holds there: its count is not known, and what lies past it are entries of
  // the page's earlier contents.
  if (const page_repair* r = child.read_repair(); r && !r->order.empty())
    child.note_repair().dropped += child.drop_outside(key, has_upper, upper);
  else if (child.field_damage())
    child.drop_outside(key, has_upper, upper);
  // Dropping may leave no entries at all, for a page whose keys all lie outside the range; such a
  // page is refused as empty.
  std::size_t n = child.entry_count();
  if (n == 0) throw database_corrupt(where() + ": empty page below an intermediate page");
  // For an intermediate child key_at gives its entries' keys, so its first entry must also not
  // start below the parent's key.
  if (child.key_at(0) < key)
    throw database_corrupt(where() + ": first key " + to_hex(child.key_at(0)) + " below its parent entry's key " +
                           to_hex(key));
  // The last key must be strictly below the bound: with a next entry key of 0x300, a last key of
  // 0x300 is refused.
  if (has_upper && !(child.key_at(n - 1) < upper))
    throw database_corrupt(where() + ": last key " + to_hex(child.key_at(n - 1)) + " not below the next entry's key " +
                           to_hex(upper));
  // The bound set here is what this child passes down, through load_child, to its own last child.
  if (has_upper) child.set_upper_bound(upper);
}

// Instantiated for the two trees only, as are the classes below.
template void check_child_page(bt_page<unsigned int, NBTLEAFENTRY_INFO>&, std::uint16_t, const unsigned int&, bool,
                               const unsigned int&);
template void check_child_page(bt_page<unsigned long long, BBTLEAFENTRY_INFO>&, std::uint16_t,
                               const unsigned long long&, bool, const unsigned long long&);

template class bt_leaf_page<unsigned int, NBTLEAFENTRY_INFO>;
template class bt_nonleaf_page<unsigned int, NBTLEAFENTRY_INFO>;
template class bt_leaf_page<unsigned long long, BBTLEAFENTRY_INFO>;
template class bt_nonleaf_page<unsigned long long, BBTLEAFENTRY_INFO>;

}  // namespace pstdb
