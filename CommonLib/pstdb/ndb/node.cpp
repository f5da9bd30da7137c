#include "pstdb/ndb/node.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "pstdb/ndb/db_context.h"
#include "pstdb/ndb/exceptions.h"
#include "pstdb/ndb/hex.h"

namespace pstdb {

// Which place in a node's tree opened each nested subnode tree. A damaged file
// can list one subnode tree under several subnodes, and a walk over such a tree
// grows exponentially with its depth; each tree may be entered from one place only.
// A place is the chain of node ids from the top-level node: it stays the same when
// the trees around it are rewritten (their block ids change, the place does not).
struct subnode_registry {
  std::mutex mutex;
  std::unordered_map<block_id, std::vector<node_id>> owners;  // tree -> place (its node id first)

  void claim(block_id tree, std::vector<node_id> place) {
    std::lock_guard<std::mutex> lock(mutex);
    auto [it, fresh] = owners.try_emplace(tree, std::move(place));
    if (!fresh && it->second != place)
      throw database_corrupt("node " + to_hex(place.front()) + ": subnode block " + to_hex(tree) +
                             " is also the subnode block of node " + to_hex(it->second.front()));
  }
};

namespace {

// A walk over nested subnode trees larger than this is a damaged file whose trees
// share blocks, not real data.
constexpr std::uint64_t max_subnode_walk = 1u << 20;

std::uint64_t total_size_walk(node_impl& n, std::uint64_t& visited) {
  if (++visited > max_subnode_walk)
    throw database_corrupt("node " + to_hex(n.get_id()) + ": nested subnode trees exceed " +
                           std::to_string(max_subnode_walk) + " nodes");
  std::uint64_t total = n.size();
  for (const SLENTRY_INFO& entry : n.subnode_entries()) {
    auto sub = n.make_node_for_nid(entry.nid);
    total += total_size_walk(*sub, visited);
  }
  return total;
}

}  // namespace

node_impl::node_impl(const std::shared_ptr<db_context>& db, const NBTLEAFENTRY_INFO& info)
    : m_id(info.nid),
      m_original_data_id(info.data_bid),
      m_original_sub_id(info.sub_bid),
      m_original_parent_id(info.parent_nid),
      m_parent_id(info.parent_nid),
      m_db(db) {}

node_impl::node_impl(const std::shared_ptr<node_impl>& container, const SLENTRY_INFO& info)
    : m_id(info.nid),
      m_original_data_id(info.data_bid),
      m_original_sub_id(info.sub_bid),
      m_original_parent_id(0),
      m_parent_id(0),
      m_container(container),
      m_db(container->m_db),
      m_depth(container->m_depth + 1) {
  if (m_depth > max_subnode_depth)
    throw database_corrupt("node " + to_hex(m_id) + ": subnodes nested deeper than " +
                           std::to_string(max_subnode_depth));
  // A subnode that reuses an ancestor's subnode tree would contain itself.
  if (info.sub_bid != 0) {
    for (const node_impl* p = container.get(); p; p = p->m_container.get()) {
      if (p->get_sub_id() == info.sub_bid)
        throw database_corrupt("node " + to_hex(m_id) + ": subnode block " + to_hex(info.sub_bid) +
                               " is also an enclosing node's subnode block");
    }
    m_registry = container->registry();
    std::vector<node_id> place{m_id};
    for (const node_impl* p = container.get(); p; p = p->m_container.get()) place.push_back(p->m_id);
    m_registry->claim(info.sub_bid, std::move(place));
  }
}

std::shared_ptr<subnode_registry> node_impl::registry() const {
  std::lock_guard<boost::recursive_mutex> lock(m_mutex);
  if (!m_registry) {
    m_registry = std::make_shared<subnode_registry>();
    if (m_original_sub_id != 0) m_registry->claim(m_original_sub_id, {m_id});
  }
  return m_registry;
}

node_impl::node_impl(const node_impl& other)
    : std::enable_shared_from_this<node_impl>(),
      m_id(other.m_id),
      m_original_data_id(other.m_original_data_id),
      m_original_sub_id(other.m_original_sub_id),
      m_original_parent_id(other.m_original_parent_id),
      m_pdata(other.m_pdata),
      m_psub(other.m_psub),
      m_parent_id(other.m_parent_id),
      m_container(other.m_container),
      m_db(other.m_db),
      m_depth(other.m_depth),
      m_registry(other.m_registry) {}

block_id node_impl::get_data_id() const {
  std::lock_guard<boost::recursive_mutex> lock(m_mutex);
  return m_pdata ? m_pdata->get_id() : m_original_data_id;
}

block_id node_impl::get_sub_id() const {
  std::lock_guard<boost::recursive_mutex> lock(m_mutex);
  return m_psub ? m_psub->get_id() : m_original_sub_id;
}

data_block* node_impl::get_data_block() const { return get_data_block_ptr().get(); }

std::shared_ptr<data_block> node_impl::get_data_block_ptr() const {
  std::lock_guard<boost::recursive_mutex> lock(m_mutex);
  if (!m_pdata) m_pdata = m_db->read_data_block_by_id(m_db, m_original_data_id);
  return m_pdata;
}

subnode_block* node_impl::ensure_subnode_block() const { return get_subnode_block_ptr().get(); }

std::shared_ptr<subnode_block> node_impl::get_subnode_block_ptr() const {
  std::lock_guard<boost::recursive_mutex> lock(m_mutex);
  if (!m_psub) m_psub = m_db->read_subnode_block_by_id(m_db, m_original_sub_id);
  return m_psub;
}

void node_impl::read_ahead() const {
  if (!m_db->reads_ahead()) return;
  thread_local std::vector<block_id> ids;
  ids.clear();
  try {
    {
      std::lock_guard<boost::recursive_mutex> lock(m_mutex);
      if (!m_pdata && m_original_data_id != 0) ids.push_back(m_original_data_id);
    }
    auto sub = get_subnode_block_ptr();
    // A large subnode tree is read as its subnodes are opened.
    if (auto leaf = std::dynamic_pointer_cast<const subnode_leaf_block>(sub)) {
      for (const auto& [nid, e] : leaf->entries()) {
        if (e.data_bid != 0) ids.push_back(e.data_bid);
        if (e.sub_bid != 0) ids.push_back(e.sub_bid);
      }
    }
  } catch (const std::exception&) {
    // the reads that follow report it
  }
  if (ids.size() >= 2) m_db->prefetch_blocks(ids);
}

std::uint64_t node_impl::size() const { return get_data_block()->get_total_size(); }

std::size_t node_impl::read(void* dest, std::size_t length, std::uint64_t offset, data_gaps* gaps) const {
  return get_data_block()->read_across_gaps(dest, length, offset, gaps);
}

std::size_t node_impl::read(std::vector<std::uint8_t>& buffer, std::uint64_t offset) const {
  return read(buffer.data(), buffer.size(), offset);
}

std::size_t node_impl::get_page_count() const { return get_data_block()->leaf_block_count(); }

std::size_t node_impl::read_bytes(std::vector<std::uint8_t>& buffer, std::size_t block_index,
                                  std::uint64_t offset) const {
  if (buffer.empty()) return 0;
  auto leaf = get_data_block()->leaf_block_at(block_index);
  if (offset >= leaf->get_total_size()) throw std::out_of_range("offset >= size()");
  return leaf->read(buffer.data(), buffer.size(), offset);
}

std::shared_ptr<node_impl> node_impl::make_node_for_nid(node_id nid) {
  auto self = shared_from_this();
  const SLENTRY_INFO& entry = ensure_subnode_block()->lookup(nid);
  return make_subnode_impl(self, entry);
}

std::shared_ptr<node_impl> node_impl::find_node_for_nid(node_id nid) {
  auto self = shared_from_this();
  const SLENTRY_INFO* entry = ensure_subnode_block()->find(nid);
  if (!entry) return nullptr;
  return make_subnode_impl(self, *entry);
}

const_btree_iterator<node_id, SLENTRY_INFO> node_impl::subnode_begin() const {
  btree_position<node_id, SLENTRY_INFO> begin, end;
  subnode_block_iterator_init(*ensure_subnode_block(), begin, end);
  return const_btree_iterator<node_id, SLENTRY_INFO>(begin);
}

const_btree_iterator<node_id, SLENTRY_INFO> node_impl::subnode_end() const {
  btree_position<node_id, SLENTRY_INFO> begin, end;
  subnode_block_iterator_init(*ensure_subnode_block(), begin, end);
  return const_btree_iterator<node_id, SLENTRY_INFO>(end);
}

std::vector<SLENTRY_INFO> node_impl::subnode_entries() const {
  std::vector<SLENTRY_INFO> out;
  for_each_btree_entry<node_id, SLENTRY_INFO>(*ensure_subnode_block(),
                                              [&](const node_id&, const SLENTRY_INFO& v) { out.push_back(v); });
  return out;
}

std::uint64_t node_impl::total_size_with_subnodes() {
  std::uint64_t visited = 0;
  return total_size_walk(*this, visited);
}

// ---- write side
//
// Reference counts: a block's BBT count is 1 + the places that name it (NBT
// entries, subnode entries, extended and subnode intermediate blocks). A block
// placed in the file enters the BBT with 1; each new place that names it adds 1
// (what a placed internal block names counts at the commit, see name_blocks);
// a replaced place releases 1. Blocks that fall below 2 are dropped at commit,
// and what they named is released in turn.

namespace {

void apply_one(db_context& db, const bbt_update& u) {
  thread_local std::vector<bbt_update> one;
  one.assign(1, u);
  db.update_bbt(one);
}

void add_reference(db_context& db, block_id id) {
  if (id == 0) return;
  BBTLEAFENTRY_INFO e;
  e.ref.id = id;
  bbt_update u = db.make_bbt_update(e, false);
  if (u.kind == update_insert) throw database_corrupt("block " + to_hex(id) + " is named but not in the BBT");
  apply_one(db, u);
}

void release_reference(db_context& db, block_id id) {
  if (id == 0) return;
  BBTLEAFENTRY_INFO e;
  e.ref.id = id;
  apply_one(db, db.make_bbt_update(e, true));
}

// A block given its file space enters the BBT with count 1.
void enter_block(db_context& db, const block& b) {
  BBTLEAFENTRY_INFO e;
  e.ref = block_reference{b.get_id(), b.get_address()};
  e.size = e.inflated_size = b.get_disk_size();
  e.ref_count = 1;
  auto u = db.make_bbt_update(e, false);
  // A damaged next-block-id counter can hand out an id the file uses: counting a
  // reference on that block would leave the new data unnamed and the old block shared.
  if (u.kind != update_insert)
    throw database_corrupt("new block " + to_hex(b.get_id()) + ": the id names a block the file holds already");
  apply_one(db, u);
}

void place_data_tree(const std::shared_ptr<db_context>& db, const std::shared_ptr<data_block>& b) {
  if (b->get_id() == 0 || b->get_address() != 0) return;
  if (auto x = std::dynamic_pointer_cast<extended_block>(b)) {
    for (std::size_t i = 0; i < x->get_child_ids().size(); ++i) {
      auto child = x->loaded_child(i);
      if (!child && x->get_child_ids()[i] == 0) child = x->child_block_at(i);
      if (!child) continue;
      place_data_tree(db, child);
      x->set_child_id(i, child->get_id());
    }
    db->name_blocks(b->get_id(), x->get_child_ids());
  }
  db->write_data_block(b);
  enter_block(*db, *b);
}

void place_subnode_tree(const std::shared_ptr<db_context>& db, const std::shared_ptr<subnode_block>& b) {
  if (b->get_id() == 0 || b->get_address() != 0) return;
  if (auto mid = std::dynamic_pointer_cast<subnode_nonleaf_block>(b)) {
    for (std::size_t i = 0; i < mid->entries().size(); ++i) {
      auto child = mid->loaded_child(i);
      if (!child) continue;
      place_subnode_tree(db, child);
      mid->set_child_id(i, child->get_id());
    }
    std::vector<block_id> named;
    for (const auto& e : mid->entries()) named.push_back(e.second);
    db->name_blocks(b->get_id(), std::move(named));
  } else if (auto leaf = std::dynamic_pointer_cast<subnode_leaf_block>(b)) {
    std::vector<block_id> named;
    for (const auto& e : leaf->entries()) {
      named.push_back(e.second.data_bid);
      named.push_back(e.second.sub_bid);
    }
    db->name_blocks(b->get_id(), std::move(named));
  }
  db->write_subnode_block(b);
  enter_block(*db, *b);
}

}  // namespace

void node_impl::write_stream(std::uint64_t size, const std::function<std::size_t(std::uint8_t*, std::size_t)>& source) {
  const variant_geometry& geo = m_db->get_geometry();
  const std::uint64_t payload = geo.max_block_payload;
  const std::uint64_t fanout = geo.extended_fanout;
  const std::uint64_t level1 = geo.level1_capacity();
  std::uint64_t given = 0;
  auto fill = [&](std::vector<std::uint8_t>& buffer, std::size_t length) {
    buffer.resize(length);
    for (std::size_t done = 0; done < length;) {
      const std::size_t n = source(buffer.data() + done, length - done);
      if (n == 0)
        throw std::runtime_error("node " + to_hex(m_id) + ": the value ended after " + std::to_string(given + done) +
                                 " of " + std::to_string(size) + " bytes");
      done += std::min(n, length - done);
    }
    given += length;
  };
  if (size <= payload) {
    std::vector<std::uint8_t> bytes;
    fill(bytes, static_cast<std::size_t>(size));
    resize(size);
    if (size) write(bytes.data(), bytes.size(), 0);
    return;
  }
  if (size > std::min<std::uint64_t>(fanout * level1, 0xFFFFFFFFull)) throw can_not_resize("size > max_size");

  // Ids in the order resize and write hand them out for a new node of this size
  // (the first ones go to blocks those calls replace at once), so the file is the same.
  const std::uint64_t leaves = (size + payload - 1) / payload;
  const bool two_levels = leaves > fanout;
  const std::uint64_t mids = two_levels ? (size + level1 - 1) / level1 : 0;
  std::vector<block_id> leaf_ids(static_cast<std::size_t>(leaves)), mid_ids(static_cast<std::size_t>(mids));
  auto& db = *m_db;
  auto spare = [&] { db.alloc_bid(false); };
  auto leaf = [&](std::uint64_t i) { leaf_ids[static_cast<std::size_t>(i)] = db.alloc_bid(false); };
  auto leaf_run = [&](std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t i = from; i < to; ++i) leaf(i);
  };
  block_id top_id = 0;
  if (!two_levels) {
    spare();
    top_id = db.alloc_bid(true);
    leaf(0);
    leaf(leaves - 1);
    leaf_run(1, leaves - 1);
  } else {
    const std::uint64_t last = mids - 1;
    spare();
    spare();
    leaf(0);
    spare();
    top_id = db.alloc_bid(true);
    mid_ids[0] = db.alloc_bid(true);
    leaf(fanout - 1);
    mid_ids[static_cast<std::size_t>(last)] = db.alloc_bid(true);
    leaf(leaves - 1);
    leaf_run(1, fanout - 1);
    for (std::uint64_t i = 1; i < last; ++i) {
      mid_ids[static_cast<std::size_t>(i)] = db.alloc_bid(true);
      leaf_run(i * fanout, (i + 1) * fanout);
    }
    leaf_run(last * fanout, leaves - 1);
  }

  auto extended = [&](block_id id, std::uint16_t level, std::uint64_t total, std::vector<block_id> children) {
    const bool top = level == 2;
    auto b = std::make_shared<extended_block>(m_db, BBTLEAFENTRY_INFO{}, level, total, top ? level1 : payload,
                                              top ? fanout : 1, fanout, std::move(children));
    b->set_id(id);
    b->set_modified(true);
    return b;
  };
  std::shared_ptr<data_block> top;
  std::vector<std::uint8_t> buffer;
  try {
    // Placed in the order the node's save places a tree: children before their parent.
    for (std::uint64_t mid = 0, first = 0; first < leaves; ++mid) {
      const std::uint64_t end = two_levels ? std::min(leaves, first + fanout) : leaves;
      for (std::uint64_t i = first; i < end; ++i) {
        fill(buffer, static_cast<std::size_t>(std::min(payload, size - i * payload)));
        auto b = std::make_shared<external_block>(m_db, BBTLEAFENTRY_INFO{}, payload, std::move(buffer));
        buffer = {};
        b->set_id(leaf_ids[static_cast<std::size_t>(i)]);
        b->set_modified(true);
        db.write_data_block(b);
        enter_block(db, *b);
        db.write_data_block_now(b);
      }
      std::vector<block_id> children(leaf_ids.begin() + static_cast<std::ptrdiff_t>(first),
                                     leaf_ids.begin() + static_cast<std::ptrdiff_t>(end));
      if (!two_levels) {
        top = extended(top_id, 1, size, std::move(children));
      } else {
        auto x = extended(mid_ids[static_cast<std::size_t>(mid)], 1, std::min(level1, size - mid * level1),
                          std::move(children));
        db.name_blocks(x->get_id(), x->get_child_ids());
        db.write_data_block(x);
        enter_block(db, *x);
      }
      first = end;
    }
    if (two_levels) top = extended(top_id, 2, size, mid_ids);
    db.flush_block_writes();
  } catch (...) {
    // What was placed is named by nothing: the next commit frees it.
    try {
      db.flush_block_writes();
    } catch (...) {
    }
    throw;
  }
  std::lock_guard<boost::recursive_mutex> lock(m_mutex);
  m_pdata = std::move(top);
}

std::size_t node_impl::write(const void* src, std::size_t length, std::uint64_t offset) {
  get_data_block_ptr();
  return m_pdata->write(src, length, offset, m_pdata);
}

// Trees only grow or shrink in place here: a collapse would drop the extended
// block without a place that releases it.
std::uint64_t node_impl::resize(std::uint64_t size) {
  get_data_block_ptr();
  return m_pdata->resize(size, m_pdata, false);
}

void node_impl::write_value_bytes(const void* src, std::size_t width, std::size_t block_index,
                                  std::uint64_t offset) {
  get_data_block_ptr();
  std::uint64_t at = offset;
  if (block_index != 0) {
    // Every leaf but the last is full, so leaf i starts at i times the payload limit.
    std::uint64_t payload = m_pdata->get_total_size();
    if (auto x = std::dynamic_pointer_cast<extended_block>(m_pdata))
      payload = x->get_child_max_size() / std::max<std::uint64_t>(1, x->get_leaf_blocks_per_child());
    at = block_index * payload + offset;
  }
  if (at >= m_pdata->get_total_size()) throw std::out_of_range("offset >= size()");
  if (width > m_pdata->get_total_size() - at) throw std::out_of_range("sizeof(T) + offset >= size()");
  m_pdata->write(src, width, at, m_pdata);
}

// The new subnode enters the tree only when it is saved.
std::shared_ptr<node_impl> node_impl::create_subnode(node_id nid) {
  auto self = shared_from_this();
  if (!ensure_subnode_block()->find(nid)) return make_subnode_impl(self, SLENTRY_INFO{nid, 0, 0});
  throw duplicate_key<unsigned int>(nid);
}

void node_impl::save() {
  get_data_block_ptr();
  get_subnode_block_ptr();
  if (m_container) {
    auto self = shared_from_this();
    m_container->save_subnode(self);
    m_container->save();
    return;
  }
  NBTLEAFENTRY_INFO entry{m_id, get_data_id(), get_sub_id(), m_parent_id};
  std::vector<nbt_update> one{m_db->make_nbt_update(entry, false)};
  if (one[0].kind == update_none) {
    write_blocks();
    return;
  }
  const NBTLEAFENTRY_INFO before = one[0].kind == update_modify ? m_db->lookup_node_info(m_id) : entry;
  m_db->update_nbt(one);
  try {
    write_blocks();
  } catch (...) {
    // A save that fails while placing the blocks leaves the NBT naming what it named
    // before, never blocks that did not reach the BBT.
    std::vector<nbt_update> undo{m_db->make_nbt_update(before, one[0].kind == update_insert)};
    if (undo[0].kind != update_none) m_db->update_nbt(undo);
    throw;
  }
}

void node_impl::save_subnode(const std::shared_ptr<node_impl>& subnode) {
  ensure_subnode_block();
  subnode->write_blocks();
  SLENTRY_INFO entry{subnode->get_id(), subnode->get_data_id(), subnode->get_sub_id()};
  std::lock_guard<boost::recursive_mutex> lock(m_mutex);
  const SLENTRY_INFO* present = m_psub->find(entry.nid);
  if (present) {
    if (!(*present == entry)) m_psub = m_psub->modify(entry.nid, entry);
    return;
  }
  // The format allows two levels of subnode blocks; a full top block cannot split.
  if (m_psub->get_level() > 0 && m_psub->entry_count() >= m_psub->get_max_entries()) {
    auto mid = std::dynamic_pointer_cast<subnode_nonleaf_block>(m_psub);
    std::int64_t pos = mid->find_position(entry.nid);
    auto child = mid->child_block(pos < 0 ? 0 : static_cast<std::size_t>(pos));
    if (child->entry_count() >= child->get_max_entries())
      throw can_not_resize("node " + to_hex(m_id) + ": subnode tree is full");
  }
  auto [top, sibling] = m_psub->insert(entry.nid, entry);
  m_psub = top;
  if (sibling) m_psub = m_db->create_subnode_nonleaf_block(m_db, {top, sibling});
}

void node_impl::write_blocks() {
  auto data = get_data_block_ptr();
  auto sub = get_subnode_block_ptr();
  place_data_tree(m_db, data);
  place_subnode_tree(m_db, sub);
  if (m_container) return;  // the container's subnode block names this node's blocks
  std::lock_guard<boost::recursive_mutex> lock(m_mutex);
  const block_id d = data->get_id();
  if (d != m_original_data_id) {
    add_reference(*m_db, d);
    release_reference(*m_db, m_original_data_id);
    m_original_data_id = d;
  }
  const block_id s = sub->get_id();
  if (s != m_original_sub_id) {
    add_reference(*m_db, s);
    release_reference(*m_db, m_original_sub_id);
    m_original_sub_id = s;
  }
}

void node_impl::copy_blocks_from(const node_impl& other) {
  auto data = other.get_data_block_ptr();
  auto sub = other.get_subnode_block_ptr();
  std::lock_guard<boost::recursive_mutex> lock(m_mutex);
  m_pdata = data;
  m_psub = sub;
}

void node_impl::delete_all_subnodes() {
  std::lock_guard<boost::recursive_mutex> lock(m_mutex);
  m_psub = m_db->read_subnode_block_by_id(m_db, 0);
}

void node_impl::drop_subnode(node_id nid) {
  std::lock_guard<boost::recursive_mutex> lock(m_mutex);
  ensure_subnode_block();
  if (!m_psub->find(nid)) throw key_not_found<unsigned int>(nid);
  auto top = m_psub->remove(nid);
  m_psub = top ? top : m_db->read_subnode_block_by_id(m_db, 0);
}

void node_impl::delete_subnode(node_id nid) {
  drop_subnode(nid);
  save();
}

std::shared_ptr<data_block>& node_impl::data_block_field() {
  get_data_block_ptr();
  return m_pdata;
}

void node_impl::set_data_block(std::shared_ptr<data_block> b) {
  std::lock_guard<boost::recursive_mutex> lock(m_mutex);
  m_pdata = std::move(b);
}

std::shared_ptr<node_impl> make_node_impl(const std::shared_ptr<db_context>& db, const NBTLEAFENTRY_INFO& info) {
  return std::make_shared<node_impl>(db, info);
}

std::shared_ptr<node_impl> make_subnode_impl(const std::shared_ptr<node_impl>& container, const SLENTRY_INFO& info) {
  return std::make_shared<node_impl>(container, info);
}

std::shared_ptr<node_impl> clone_node_impl(const std::shared_ptr<node_impl>& source) {
  return std::make_shared<node_impl>(*source);
}

}  // namespace pstdb
