// The node database's B-tree updates: NBT and BBT changes of a context, block
// reference counts, and the writing of pending blocks. Included by
// database_impl.cpp, which instantiates.
#pragma once

#include "pstdb/ndb/database_impl.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>

#include "pstdb/ndb/allocation_map.h"
#include "pstdb/ndb/crypt.h"
#include "pstdb/ndb/exceptions.h"
#include "pstdb/ndb/hex.h"

namespace pstdb {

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
    if (!m_stored_counts.empty()) m_stored_counts.erase(u.bid);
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
int database_impl<T>::counted_refs(const BBTLEAFENTRY_INFO& e) const {
  auto it = m_count_changes.find(e.ref.id);
  return e.ref_count + (it == m_count_changes.end() ? 0 : it->second);
}

template <class T>
bool database_impl<T>::counted_refs(block_id id, int& count) {
  std::uint16_t stored = 0;
  if (auto it = m_stored_counts.find(id); it != m_stored_counts.end()) {
    stored = it->second;
  } else {
    const BBTLEAFENTRY_INFO* e = m_bbt_root->find(id);
    if (!e) return false;
    stored = e->ref_count;
    m_stored_counts.emplace(id, stored);
  }
  auto change = m_count_changes.find(id);
  count = stored + (change == m_count_changes.end() ? 0 : change->second);
  return true;
}

template <class T>
void database_impl<T>::note_reference(block_id id) {
  if (id == 0) return;
  int now = 0;
  if (!counted_refs(id, now)) throw database_corrupt("block " + to_hex(id) + " is named but not in the BBT");
  if (now >= 0xFFFF) throw database_corrupt("block " + to_hex(id) + ": reference count would pass 65535");
  ++m_count_changes[id];
  if (now + 1 < 2) m_drop_candidates.push_back(id);
}

template <class T>
void database_impl<T>::apply_count_changes() {
  std::vector<std::pair<block_id, int>> changes(m_count_changes.begin(), m_count_changes.end());
  m_count_changes.clear();
  std::sort(changes.begin(), changes.end());
  std::lock_guard<boost::recursive_mutex> lock(m_mutex);
  for (const auto& [id, change] : changes) {
    if (change == 0) continue;
    const BBTLEAFENTRY_INFO* e = m_bbt_root->find(id);
    if (!e) continue;
    BBTLEAFENTRY_INFO changed = *e;
    changed.ref_count = static_cast<std::uint16_t>(std::clamp(e->ref_count + change, 0, 0xFFFF));
    m_bbt_root = m_bbt_root->modify(id, changed);
    m_stored_counts.erase(id);
  }
}

template <class T>
void database_impl<T>::count_named_blocks(bool all) {
  if (m_uncounted.empty()) return;
  read_bbt_root();
  auto named = [&](block_id id) {
    const BBTLEAFENTRY_INFO* e = m_bbt_root->find(id);
    return e && counted_refs(*e) >= 2;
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
      if (all)
        count_reference(child);
      else
        note_reference(child);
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
void database_impl<T>::write_data_block_now(const std::shared_ptr<data_block>& b) {
  if (b->get_address() == 0) throw std::logic_error("block " + to_hex(b->get_id()) + " written before it has a place");
  {
    std::lock_guard<boost::recursive_mutex> lock(m_mutex);
    m_pending_data_blocks.erase(b->get_id());
    ++m_streamed_blocks;
  }
  m_batching = true;
  try {
    write_data_block(b);
  } catch (...) {
    m_batching = false;
    m_batch.clear();
    throw;
  }
  m_batching = false;
}

template <class T>
void database_impl<T>::flush_block_writes() {
  flush_batch();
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
  if (!m_placed_blocks_checked && !block_exists(b.get_id())) return 0;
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

}  // namespace pstdb
