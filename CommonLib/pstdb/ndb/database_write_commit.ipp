// The node database's commit: child contexts and nodes made or deleted in them,
// the commit to the parent context and the commit to disk, with the dropping of
// unreferenced blocks and replaced pages. Included by database_impl.cpp, which
// instantiates.
#pragma once

#include "pstdb/ndb/database_impl.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_set>

#include "pstdb/ndb/allocation_map.h"
#include "pstdb/ndb/exceptions.h"

namespace pstdb {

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
  m_streamed_blocks = 0;
  m_drop_candidates.clear();
  m_uncounted.clear();
  m_count_changes.clear();
  m_stored_counts.clear();
}

template <class T>
bool database_impl<T>::check_nbt_conflicts() {
  read_nbt_root();
  auto parent_root = m_parent->read_nbt_root();
  for (const auto& u : m_nbt_updates) {
    // A copy: the next lookup may end in another page, and a found entry is valid until then.
    std::optional<NBTLEAFENTRY_INFO> in_parent;
    if (const NBTLEAFENTRY_INFO* e = parent_root->find(u.nid)) in_parent = *e;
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
    m_stored_counts.clear();
    throw node_save_error("some node(s) already modified.");
  }
  std::vector<nbt_update> nbt = m_nbt_updates;
  m_parent->update_nbt(nbt);
  std::vector<bbt_update> bbt = m_bbt_updates;
  m_parent->update_bbt(bbt);
  m_parent->add_pending_data_block(m_pending_data_blocks);
  m_parent->add_pending_subnode_block(m_pending_subnode_blocks);
  static_cast<database_impl&>(*m_parent).m_streamed_blocks += m_streamed_blocks;
  std::lock_guard<boost::recursive_mutex> lock(m_mutex);
  m_streamed_blocks = 0;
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
          if (e.ref_count < 2 && counted_refs(e) < 2) work.push_back(e);
        });
  } else {
    read_bbt_root();
    for (block_id id : candidates) {
      const BBTLEAFENTRY_INFO* e = m_bbt_root->find(id);
      if (e && counted_refs(*e) < 2) work.push_back(*e);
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
    m_count_changes.erase(e.ref.id);
    m_stored_counts.erase(e.ref.id);
    m_pending_data_blocks.erase(e.ref.id);
    m_pending_subnode_blocks.erase(e.ref.id);
    for (block_id id : named) {
      if (id == 0) continue;
      const block_id key = id & ~1ull;
      int count = 0;
      if (!counted_refs(key, count) || count <= 0) continue;
      // Noted, not written: a count raised for the block that replaces this one falls back.
      --m_count_changes[key];
      if (count - 1 < 2) {
        const BBTLEAFENTRY_INFO* child = m_bbt_root->find(key);
        if (!child) throw database_corrupt("block " + to_hex(key) + " is counted but not in the BBT");
        released_children.insert(key);
        work.push_back(*child);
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

// Only pages written are owned below the roots until the next change, so the walk
// visits this commit's pages. Without it the trees would stay whole in memory.
template <class T>
template <class K, class V>
void database_impl<T>::release_written_pages(const std::shared_ptr<bt_page<K, V>>& page) {
  auto mid = std::dynamic_pointer_cast<bt_nonleaf_page<K, V>>(page);
  if (!mid) return;
  for (std::size_t i = 0; i < mid->entry_count(); ++i) {
    auto child = mid->release_written_child(i);
    if (!child) continue;
    release_written_pages<K, V>(child);
    cache_page(child, child->footprint());
  }
}

// Order: new pages and blocks into free space, flush; the header naming them
// (AMaps marked invalid), flush; then the allocation pages, flush, AMaps valid.
// An interruption at any point leaves either the last or the new state readable.
template <class T>
void database_impl<T>::commit_to_disk(bool force) {
  if (!force && m_pending_data_blocks.size() + m_streamed_blocks < 10000) return;
  refuse_ost();
  if (m_file->is_read_only()) throw std::runtime_error("the personal-folder file is open read-only");
  read_nbt_root();
  read_bbt_root();
  std::lock_guard<boost::recursive_mutex> file_lock(pst_file_mutex);
  auto map = get_allocation_map();
  map->sync();
  load_committed_pages();
  const bool dropping = m_child_refs <= 1;
  m_count_changes.clear();
  count_named_blocks(!dropping);
  if (dropping) {
    try {
      drop_unreferenced_blocks();
    } catch (...) {
      apply_count_changes();
      throw;
    }
  }
  apply_count_changes();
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
      // The drop kept only the placed blocks the BBT names: none needs looking up again.
      batch_scope(database_impl& d, bool checked) : db(d) {
        db.m_batching = true;
        db.m_placed_blocks_checked = checked;
      }
      ~batch_scope() {
        db.m_batching = false;
        db.m_placed_blocks_checked = false;
        db.m_batch.clear();
      }
    } scope(*this, dropping);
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
    m_streamed_blocks = 0;
  }

  release_written_pages<unsigned int, NBTLEAFENTRY_INFO>(m_nbt_root);
  release_written_pages<unsigned long long, BBTLEAFENTRY_INFO>(m_bbt_root);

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
  return m_pending_data_blocks.size() + m_streamed_blocks > 10000;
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

}  // namespace pstdb
