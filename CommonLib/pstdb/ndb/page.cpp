#include "pstdb/ndb/page.h"

#include <mutex>
#include <string>

#include "pstdb/ndb/db_context.h"
#include "pstdb/ndb/exceptions.h"
#include "pstdb/ndb/hex.h"

namespace pstdb {

namespace {

template <class K, class V>
struct page_tree;
template <>
struct page_tree<unsigned int, NBTLEAFENTRY_INFO> {
  static std::shared_ptr<nbt_page> read(db_context& db, const page_reference& ref) { return db.read_nbt_page(ref); }
  static const char* name() { return "NBT"; }
};
template <>
struct page_tree<unsigned long long, BBTLEAFENTRY_INFO> {
  static std::shared_ptr<bbt_page> read(db_context& db, const page_reference& ref) { return db.read_bbt_page(ref); }
  static const char* name() { return "BBT"; }
};

}  // namespace

page::page(const std::shared_ptr<db_context>& db, const page_reference& ref) : m_db(db), m_ref(ref) {}

page::~page() = default;

void page::touch() {
  std::lock_guard<boost::recursive_mutex> lock(m_mutex);
  if (m_modified) return;
  m_ref.id = get_db_ptr()->alloc_page_id();
  m_modified = true;
}

std::shared_ptr<db_context> page::get_db_ptr() const { return std::shared_ptr<db_context>(m_db); }

template <class K, class V>
std::pair<std::shared_ptr<bt_page<K, V>>, std::shared_ptr<bt_page<K, V>>> bt_leaf_page<K, V>::insert(const K&,
                                                                                                      const V&) {
  throw not_implemented("bt_leaf_page::insert");
}
template <class K, class V>
std::shared_ptr<bt_page<K, V>> bt_leaf_page<K, V>::modify(const K&, const V&) {
  throw not_implemented("bt_leaf_page::modify");
}
template <class K, class V>
std::shared_ptr<bt_page<K, V>> bt_leaf_page<K, V>::remove(const K&) {
  throw not_implemented("bt_leaf_page::remove");
}

template <class K, class V>
bt_nonleaf_page<K, V>::bt_nonleaf_page(const std::shared_ptr<db_context>& db, const page_reference& ref,
                                       std::uint16_t level, std::uint64_t max_entries,
                                       std::vector<bt_intermediate_entry<K>> entries)
    : bt_page<K, V>(db, ref, level, max_entries), m_entries(std::move(entries)), m_child_pages(m_entries.size()) {}

template <class K, class V>
std::pair<std::shared_ptr<bt_page<K, V>>, std::shared_ptr<bt_page<K, V>>> bt_nonleaf_page<K, V>::insert(const K&,
                                                                                                         const V&) {
  throw not_implemented("bt_nonleaf_page::insert");
}
template <class K, class V>
std::shared_ptr<bt_page<K, V>> bt_nonleaf_page<K, V>::modify(const K&, const V&) {
  throw not_implemented("bt_nonleaf_page::modify");
}
template <class K, class V>
std::shared_ptr<bt_page<K, V>> bt_nonleaf_page<K, V>::remove(const K&) {
  throw not_implemented("bt_nonleaf_page::remove");
}

// A child must sit one level below its parent and hold only keys of its parent
// entry's range; so a damaged file cannot make a walk loop or revisit pages.
template <class K, class V>
std::shared_ptr<bt_page<K, V>> bt_nonleaf_page<K, V>::load_child(std::size_t i) const {
  std::lock_guard<boost::recursive_mutex> lock(this->m_mutex);
  if (i >= m_child_pages.size()) throw std::out_of_range("child index beyond the page's entries");
  if (m_child_pages[i]) return m_child_pages[i];
  auto db = this->get_db_ptr();
  auto child = page_tree<K, V>::read(*db, m_entries[i].ref);
  const std::string where = std::string(page_tree<K, V>::name()) + " page " + to_hex(m_entries[i].ref.id);
  if (child->get_level() + 1 != this->m_level)
    throw database_corrupt(where + ": level " + std::to_string(child->get_level()) + " below a page of level " +
                           std::to_string(this->m_level));
  std::size_t n = child->entry_count();
  if (n == 0) throw database_corrupt(where + ": empty page below an intermediate page");
  if (child->key_at(0) < m_entries[i].key)
    throw database_corrupt(where + ": first key " + to_hex(child->key_at(0)) + " below its parent entry's key " +
                           to_hex(m_entries[i].key));
  bool has_upper = i + 1 < m_entries.size() || this->m_has_upper;
  K upper = i + 1 < m_entries.size() ? m_entries[i + 1].key : this->m_upper;
  if (i + 1 < m_entries.size() && this->m_has_upper && this->m_upper < upper) upper = this->m_upper;
  if (has_upper && !(child->key_at(n - 1) < upper))
    throw database_corrupt(where + ": last key " + to_hex(child->key_at(n - 1)) + " not below the next entry's key " +
                           to_hex(upper));
  if (has_upper) child->set_upper_bound(upper);
  m_child_pages[i] = child;
  return child;
}

template class bt_leaf_page<unsigned int, NBTLEAFENTRY_INFO>;
template class bt_nonleaf_page<unsigned int, NBTLEAFENTRY_INFO>;
template class bt_leaf_page<unsigned long long, BBTLEAFENTRY_INFO>;
template class bt_nonleaf_page<unsigned long long, BBTLEAFENTRY_INFO>;

}  // namespace pstdb
