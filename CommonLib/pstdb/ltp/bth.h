#pragma once
// Heap B-tree: a sorted map of fixed-size keys to fixed-size values kept in heap
// items. Read lazily, node by node. Read side; insert, modify and remove come
// with the writer.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "pstdb/ltp/heap.h"
#include "pstdb/ltp/ltp_errors.h"
#include "pstdb/ndb/btree.h"
#include "pstdb/ndb/byte_reader.h"

namespace pstdb {

namespace disk {
// Entry of a property context's tree: stored type and the value or its HNID.
struct prop_entry {
  std::uint16_t wPropType = 0;
  std::uint32_t dwValueHnid = 0;
};
}  // namespace disk

// How keys and values of the three tree kinds sit on disk.
template <class T>
struct bth_codec;
template <>
struct bth_codec<unsigned short> {
  static constexpr std::size_t width = 2;
  static unsigned short read(byte_reader& r) { return r.u16(); }
  static void encode(std::uint8_t* p, unsigned short v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
  }
};
template <>
struct bth_codec<unsigned int> {
  static constexpr std::size_t width = 4;
  static unsigned int read(byte_reader& r) { return r.u32(); }
  static void encode(std::uint8_t* p, unsigned int v) {
    for (int k = 0; k < 4; ++k) p[k] = static_cast<std::uint8_t>(v >> (8 * k));
  }
};
template <>
struct bth_codec<disk::prop_entry> {
  static constexpr std::size_t width = 6;
  static disk::prop_entry read(byte_reader& r) {
    const unsigned short type = r.u16();
    return {type, r.u32()};
  }
  static void encode(std::uint8_t* p, const disk::prop_entry& e) {
    bth_codec<unsigned short>::encode(p, e.wPropType);
    bth_codec<unsigned int>::encode(p + 2, e.dwValueHnid);
  }
};

// Deepest tree accepted: 447 records per level make 8 levels far more than any file holds.
inline constexpr unsigned max_bth_levels = 8;

// A node of a heap B-tree, read through the generic B-tree interface of the node
// database (lookup, key_at, entry_count, ordered iteration).
template <class K, class V>
class bth_node : public virtual btree_node<K, V> {
 public:
  bth_node(std::shared_ptr<heap_impl> heap, heap_id id, unsigned level)
      : heap_(std::move(heap)), id_(id), level_(level) {}
  bth_node(const bth_node&) = delete;
  bth_node& operator=(const bth_node&) = delete;
  ~bth_node() override = default;

  using visitor = std::function<void(const K&, const V&)>;

  // Calls fn(key, value) for every leaf record below this node, in key order;
  // pstdb::database_corrupt when the walk reaches a node twice: a damaged tree whose
  // records lead back to one item would otherwise be walked without end.
  void for_each(const visitor& fn) const {
    std::set<heap_id> seen;
    visit(fn, seen);
  }
  // for_each's step, sharing the set of nodes already walked.
  virtual void visit(const visitor& fn, std::set<heap_id>& seen) const = 0;
  // The value of key k, or nullptr: lookup without an exception for an absent key.
  // In a node whose keys are out of order or repeated, a miss reads every record.
  virtual const V* find(const K& k) const = 0;
  // Whether this node's keys come in order, each once (a node below an index
  // node: within its parent's range too, once loaded).
  virtual bool in_order() const = 0;
  // k looked for in every record below this node, each node read once.
  virtual const V* find_each(const K& k, std::set<heap_id>& seen) const = 0;

  heap_id get_id() const { return id_; }
  unsigned get_level() const { return level_; }
  const std::shared_ptr<heap_impl>& get_heap() const { return heap_; }

 protected:
  void enter(std::set<heap_id>& seen) const {
    if (!seen.insert(id_).second)
      throw_corrupt("heap B-tree of node " + to_hex(heap_->get_node()->id()) + ": item " + to_hex(id_) +
                    " reached twice");
  }

  std::shared_ptr<heap_impl> heap_;
  heap_id id_;
  unsigned level_;
};

template <class K, class V>
class bth_leaf_node : public bth_node<K, V>, public btree_node_leaf<K, V> {
 public:
  static constexpr std::size_t record_size = bth_codec<K>::width + bth_codec<V>::width;

  bth_leaf_node(std::shared_ptr<heap_impl> heap, heap_id id) : bth_node<K, V>(std::move(heap), id, 0) {
    byte_reader records(this->heap_->item(id), "B-tree leaf");
    read_records(records);
    if (records.remaining() != 0) read_uneven(records);
    const auto wrong = std::adjacent_find(keys_.begin(), keys_.end(), std::greater_equal<K>());
    if (wrong != keys_.end()) tell_disorder(*wrong, *(wrong + 1));
  }

  const V* find(const K& k) const override {
    if (!ordered_) return find_anywhere(k);
    auto it = std::lower_bound(keys_.begin(), keys_.end(), k);
    if (it == keys_.end() || *it != k) return nullptr;
    return &values_[static_cast<std::size_t>(it - keys_.begin())];
  }
  // find, trying record `hint` first; on a hit, hint becomes the record's index. A caller
  // reading the keys in order passes the index after the last one and skips the search.
  const V* find_from(const K& k, std::size_t& hint) const {
    if (hint < keys_.size() && keys_[hint] == k) return &values_[hint];
    if (!ordered_) {
      const V* v = find_anywhere(k);
      if (v) hint = static_cast<std::size_t>(v - values_.data());
      return v;
    }
    auto it = std::lower_bound(keys_.begin(), keys_.end(), k);
    if (it == keys_.end() || *it != k) return nullptr;
    hint = static_cast<std::size_t>(it - keys_.begin());
    return &values_[hint];
  }
  bool in_order() const override { return ordered_; }
  const V* find_each(const K& k, std::set<heap_id>& seen) const override {
    return seen.insert(this->id_).second ? find_anywhere(k) : nullptr;
  }
  const V& lookup(const K& k) const override {
    if (const V* v = find(k)) return *v;
    throw key_not_found<K>(k);
  }
  const K& key_at(std::size_t i) const override { return keys_.at(i); }
  const V& value_at(std::size_t i) const override { return values_.at(i); }
  std::size_t entry_count() const override { return keys_.size(); }
  void visit(const typename bth_node<K, V>::visitor& fn, std::set<heap_id>& seen) const override {
    this->enter(seen);
    for (std::size_t i = 0; i < keys_.size(); ++i) fn(keys_[i], values_[i]);
  }

 private:
  // Every whole record from the reader's position on.
  void read_records(byte_reader& records) {
    const std::size_t n = records.remaining() / record_size;
    keys_.clear();
    values_.clear();
    keys_.reserve(n);
    values_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      keys_.push_back(bth_codec<K>::read(records));
      values_.push_back(bth_codec<V>::read(records));
    }
  }
  // A leaf that is no whole number of records lost or gained bytes at one
  // end (its neighbour in the heap took them or gave them): the records are
  // read from the end whose keys come in order, and the item is told.
  void read_uneven(byte_reader& records) {
    const std::size_t extra = records.size() % record_size;
    const auto ordered = [this] {
      return std::adjacent_find(keys_.begin(), keys_.end(), std::greater_equal<K>()) == keys_.end();
    };
    bool first = false;
    if (!ordered()) {
      std::vector<K> keys = std::move(keys_);
      std::vector<V> values = std::move(values_);
      records.seek(extra);
      read_records(records);
      first = ordered();
      if (!first) {
        keys_ = std::move(keys);
        values_ = std::move(values);
      }
    }
    const std::string bytes = extra == 1 ? "byte was" : std::to_string(extra) + " bytes were";
    this->heap_->get_node()->tell_loss(
        "heap B-tree leaf " + to_hex(this->id_) + " of node " + to_hex(this->heap_->get_node()->id()),
        "it holds " + std::to_string(records.size()) + " bytes, not a whole number of " +
            std::to_string(record_size) + "-byte records: its " + (first ? "first " : "last ") + bytes +
            " left out" + (first ? ", since the records that end it come in order" : ""));
  }
  // Records out of key order, or a key given twice, cannot be searched: every
  // record is read instead (the first of a repeated key's), and the item told.
  void tell_disorder(const K& before, const K& after) {
    ordered_ = false;
    this->heap_->get_node()->tell_loss(
        "heap B-tree leaf " + to_hex(this->id_) + " of node " + to_hex(this->heap_->get_node()->id()),
        before == after ? "its key " + to_hex(after) + " is given twice: the first of its records was read"
                        : "its key " + to_hex(after) + " follows " + to_hex(before) +
                              ", out of order: its records were found by reading every one");
  }
  const V* find_anywhere(const K& k) const {
    const auto it = std::find(keys_.begin(), keys_.end(), k);
    return it == keys_.end() ? nullptr : &values_[static_cast<std::size_t>(it - keys_.begin())];
  }

  std::vector<K> keys_;
  std::vector<V> values_;
  bool ordered_ = true;
};

template <class K, class V>
class bth_nonleaf_node : public bth_node<K, V>, public btree_node_nonleaf<K, V> {
 public:
  static constexpr std::size_t record_size = bth_codec<K>::width + 4;

  bth_nonleaf_node(std::shared_ptr<heap_impl> heap, heap_id id, unsigned level)
      : bth_node<K, V>(std::move(heap), id, level) {
    byte_reader records(this->heap_->item(id), "B-tree index");
    const std::size_t n = records.size() / record_size;
    keys_.reserve(n);
    child_ids_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      keys_.push_back(bth_codec<K>::read(records));
      child_ids_.push_back(bth_codec<unsigned int>::read(records));
    }
    children_.resize(n);
    const auto wrong = std::adjacent_find(keys_.begin(), keys_.end(), std::greater_equal<K>());
    keys_ordered_ = wrong == keys_.end();
    if (!keys_ordered_)
      tell_disorder("its key " + to_hex(*(wrong + 1)) +
                    (*wrong == *(wrong + 1) ? " is given twice" : " follows " + to_hex(*wrong) + ", out of order"));
  }

  // Child i, loaded on first use; a child whose keys stray from its entry's
  // range makes every lookup that misses read every record.
  std::shared_ptr<bth_node<K, V>> child_ptr(std::size_t i) const {
    auto& c = children_.at(i);
    if (!c) {
      if (this->level_ == 1)
        c = std::make_shared<bth_leaf_node<K, V>>(this->heap_, child_ids_[i]);
      else
        c = std::make_shared<bth_nonleaf_node<K, V>>(this->heap_, child_ids_[i], this->level_ - 1);
      const std::size_t n = c->entry_count();
      if (!c->in_order()) {
        in_order_ = false;
      } else if (n > 0 && (c->key_at(0) < keys_[i] || (i + 1 < keys_.size() && !(c->key_at(n - 1) < keys_[i + 1])))) {
        tell_disorder("its child " + to_hex(child_ids_[i]) + " holds keys outside its entry's range from " +
                      to_hex(keys_[i]));
      }
    }
    return c;
  }
  bool in_order() const override { return in_order_; }
  heap_id child_id(std::size_t i) const { return child_ids_.at(i); }
  btree_node<K, V>* child_at(std::size_t i) override { return child_ptr(i).get(); }
  const btree_node<K, V>* child_at(std::size_t i) const override { return child_ptr(i).get(); }

  const V* find(const K& k) const override {
    if (keys_ordered_) {
      // The last record whose key is not above k leads to the child that may hold k.
      auto it = std::upper_bound(keys_.begin(), keys_.end(), k);
      if (it != keys_.begin())
        if (const V* v = child_ptr(static_cast<std::size_t>(it - keys_.begin() - 1))->find(k)) return v;
      if (in_order_) return nullptr;
    }
    std::set<heap_id> seen;
    return find_each(k, seen);
  }
  const V* find_each(const K& k, std::set<heap_id>& seen) const override {
    if (!seen.insert(this->id_).second) return nullptr;
    for (std::size_t i = 0; i < keys_.size(); ++i)
      if (!seen.count(child_ids_[i]))
        if (const V* v = child_ptr(i)->find_each(k, seen)) return v;
    return nullptr;
  }
  const V& lookup(const K& k) const override {
    if (const V* v = find(k)) return *v;
    throw key_not_found<K>(k);
  }
  const K& key_at(std::size_t i) const override { return keys_.at(i); }
  std::size_t entry_count() const override { return keys_.size(); }
  void visit(const typename bth_node<K, V>::visitor& fn, std::set<heap_id>& seen) const override {
    this->enter(seen);
    for (std::size_t i = 0; i < keys_.size(); ++i) child_ptr(i)->visit(fn, seen);
  }

 private:
  // Tells the item, once, why this node cannot be searched.
  void tell_disorder(const std::string& why) const {
    in_order_ = false;
    if (told_) return;
    told_ = true;
    this->heap_->get_node()->tell_loss(
        "heap B-tree index " + to_hex(this->id_) + " of node " + to_hex(this->heap_->get_node()->id()),
        why + ": a key not found where it belongs was looked for in every record");
  }

  std::vector<K> keys_;
  std::vector<unsigned int> child_ids_;
  mutable std::vector<std::shared_ptr<bth_node<K, V>>> children_;
  bool keys_ordered_ = true;
  // False once this node or a child it loaded is found out of order.
  mutable bool in_order_ = true;
  mutable bool told_ = false;
};

// Appends (property id << 16) | stored type of every record below a property context's
// tree node, in property id order: a bag's tag list.
inline void collect_bth_prop_tags(std::vector<std::uint32_t>& tags,
                                  const bth_node<unsigned short, disk::prop_entry>& node) {
  // Most bags are one leaf: read it directly, without the walk's visited set.
  if (const auto* leaf = dynamic_cast<const bth_leaf_node<unsigned short, disk::prop_entry>*>(&node)) {
    const std::size_t n = leaf->entry_count();
    tags.reserve(tags.size() + n);
    for (std::size_t i = 0; i < n; ++i)
      tags.push_back((static_cast<std::uint32_t>(leaf->key_at(i)) << 16) | leaf->value_at(i).wPropType);
    return;
  }
  node.for_each([&](const unsigned short& id, const disk::prop_entry& e) {
    tags.push_back((static_cast<std::uint32_t>(id) << 16) | e.wPropType);
  });
}

template <class K, class V>
std::shared_ptr<bth_node<K, V>> heap_impl::open_bth(heap_id root) {
  auto hdr = item(root);
  if (hdr.size() < 8)
    throw_corrupt("heap B-tree header " + to_hex(root) + " of node " + to_hex(node_->id()) + " has " +
                  std::to_string(hdr.size()) + " bytes, expected 8");
  if (hdr[0] != 0xB5) throw sig_mismatch("bth_signature expected", 0, root, hdr[0], 0xB5);
  if (hdr[1] != bth_codec<K>::width) throw std::logic_error("invalid key size");
  if (hdr[2] != bth_codec<V>::width) throw std::logic_error("invalid entry size");
  const unsigned levels = hdr[3];
  const heap_id top = byte_reader(hdr, "B-tree header").u32_at(4);
  if (levels > max_bth_levels)
    throw_corrupt("heap B-tree " + to_hex(root) + " of node " + to_hex(node_->id()) + ": " +
                  std::to_string(levels) + " levels, at most " + std::to_string(max_bth_levels));
  auto self = shared_from_this();
  if (levels == 0) return std::make_shared<bth_leaf_node<K, V>>(self, top);
  return std::make_shared<bth_nonleaf_node<K, V>>(self, top, levels);
}

// ---- write side
//
// A change rewrites the tree from its records: one leaf item while they fit (kept
// in place when it can be), else leaves under as many index levels as needed; the
// header's level count and root id always name the new top.

// A new, empty tree: its 8-byte header item, whose id is returned.
template <class K, class V>
heap_id create_empty_bth(heap_impl& heap) {
  heap_id header = heap.allocate_heap_item(8);
  heap.write({0xB5, static_cast<std::uint8_t>(bth_codec<K>::width), static_cast<std::uint8_t>(bth_codec<V>::width), 0,
              0, 0, 0, 0},
             header, 0);
  return header;
}

inline heap_id create_empty_prop_bth(heap_impl& heap) { return create_empty_bth<unsigned short, disk::prop_entry>(heap); }

template <class K, class V>
void bth_write_records(heap_impl& heap, heap_id header, const std::vector<std::pair<K, V>>& records) {
  constexpr std::size_t kw = bth_codec<K>::width, vw = bth_codec<V>::width;
  constexpr std::size_t leaf_rec = kw + vw, index_rec = kw + 4;
  const std::size_t leaf_max = max_heap_item_size / leaf_rec, index_max = max_heap_item_size / index_rec;
  auto hdr = heap.item(header);
  if (hdr.size() < 8 || hdr[0] != 0xB5) throw_corrupt("heap B-tree header " + to_hex(header) + " is damaged");
  const unsigned old_levels = hdr[3];
  const heap_id old_root = byte_reader(hdr, "B-tree header").u32_at(4);
  // Items of the old tree (its top first).
  std::vector<heap_id> old_nodes;
  if (old_root != 0 && old_levels > 0) {
    auto top = heap.open_bth<K, V>(header);
    std::vector<std::pair<std::shared_ptr<bth_node<K, V>>, unsigned>> todo{{top, old_levels}};
    std::set<heap_id> seen;
    while (!todo.empty()) {
      auto [n, level] = todo.back();
      todo.pop_back();
      if (!seen.insert(n->get_id()).second) throw_corrupt("heap B-tree " + to_hex(header) + ": a node is reached twice");
      old_nodes.push_back(n->get_id());
      if (level == 0) continue;
      auto mid = std::dynamic_pointer_cast<bth_nonleaf_node<K, V>>(n);
      for (std::size_t i = 0; i < mid->entry_count(); ++i) todo.push_back({mid->child_ptr(i), level - 1});
    }
  }
  auto leaf_bytes = [&](std::size_t from, std::size_t to) {
    std::vector<std::uint8_t> b((to - from) * leaf_rec);
    for (std::size_t i = from; i < to; ++i) {
      bth_codec<K>::encode(b.data() + (i - from) * leaf_rec, records[i].first);
      bth_codec<V>::encode(b.data() + (i - from) * leaf_rec + kw, records[i].second);
    }
    return b;
  };
  heap_id root = 0;
  unsigned levels = 0;
  if (records.size() <= leaf_max) {
    // One leaf: the old leaf item is resized in place when the tree was a leaf.
    auto bytes = leaf_bytes(0, records.size());
    heap_id keep = old_levels == 0 ? old_root : 0;
    for (heap_id id : old_nodes) heap.free_heap_item(id);
    root = bytes.empty() ? (keep ? heap.re_allocate_heap_item(keep, 0) : 0) : heap.re_allocate_heap_item(keep, bytes.size());
    if (root) heap.write(bytes, root, 0);
  } else {
    if (old_levels == 0 && old_root) heap.free_heap_item(old_root);
    for (heap_id id : old_nodes) heap.free_heap_item(id);
    std::vector<std::pair<K, heap_id>> level_nodes;
    for (std::size_t from = 0; from < records.size(); from += leaf_max) {
      std::size_t to = std::min(records.size(), from + leaf_max);
      auto bytes = leaf_bytes(from, to);
      heap_id id = heap.allocate_heap_item(bytes.size());
      heap.write(bytes, id, 0);
      level_nodes.push_back({records[from].first, id});
    }
    while (level_nodes.size() > 1 || levels == 0) {
      ++levels;
      std::vector<std::pair<K, heap_id>> up;
      for (std::size_t from = 0; from < level_nodes.size(); from += index_max) {
        std::size_t to = std::min(level_nodes.size(), from + index_max);
        std::vector<std::uint8_t> b((to - from) * index_rec);
        for (std::size_t i = from; i < to; ++i) {
          bth_codec<K>::encode(b.data() + (i - from) * index_rec, level_nodes[i].first);
          bth_codec<unsigned int>::encode(b.data() + (i - from) * index_rec + kw, level_nodes[i].second);
        }
        heap_id id = heap.allocate_heap_item(b.size());
        heap.write(b, id, 0);
        up.push_back({level_nodes[from].first, id});
      }
      level_nodes = std::move(up);
    }
    root = level_nodes.front().second;
  }
  std::vector<std::uint8_t> new_hdr(4);
  bth_codec<unsigned int>::encode(new_hdr.data(), root);
  heap.write({static_cast<std::uint8_t>(levels)}, header, 3);
  heap.write(new_hdr, header, 4);
}

// All records of a tree, in key order.
template <class K, class V>
std::vector<std::pair<K, V>> bth_read_records(heap_impl& heap, heap_id header) {
  std::vector<std::pair<K, V>> out;
  heap.open_bth<K, V>(header)->for_each([&](const K& k, const V& v) { out.push_back({k, v}); });
  return out;
}

// insert (an equal key's value is replaced), modify (key_not_found<K> when absent)
// and remove (key_not_found<K> when absent).
//
// Insert changes only the path to the key's leaf: the leaf, and the index records
// above it when a node moves or splits. A node that outgrows its heap item splits
// in two; a key past every key in the tree leaves the left node full, so a tree
// filled in key order (row ids) keeps its nodes full.
template <class K, class V>
void bth_insert(heap_impl& heap, heap_id header, const K& key, const V& value) {
  constexpr std::size_t kw = bth_codec<K>::width, vw = bth_codec<V>::width;
  constexpr std::size_t leaf_rec = kw + vw, index_rec = kw + 4;
  const std::size_t leaf_max = max_heap_item_size / leaf_rec, index_max = max_heap_item_size / index_rec;
  const auto where = [&] { return "heap B-tree " + to_hex(header) + " of node " + to_hex(heap.get_node()->id()); };
  auto hdr = heap.item(header);
  if (hdr.size() < 8 || hdr[0] != 0xB5) throw_corrupt(where() + ": header is damaged");
  if (hdr[1] != kw) throw std::logic_error("invalid key size");
  if (hdr[2] != vw) throw std::logic_error("invalid entry size");
  const unsigned levels = hdr[3];
  const heap_id root = byte_reader(hdr, "B-tree header").u32_at(4);
  if (levels > max_bth_levels)
    throw_corrupt(where() + ": " + std::to_string(levels) + " levels, at most " + std::to_string(max_bth_levels));
  auto put_header = [&](unsigned lv, heap_id top) {
    std::vector<std::uint8_t> b(5);
    b[0] = static_cast<std::uint8_t>(lv);
    bth_codec<unsigned int>::encode(b.data() + 1, top);
    heap.write(b, header, 3);
  };
  auto encode_leaf = [&](const std::vector<std::pair<K, V>>& r, std::size_t from, std::size_t to) {
    std::vector<std::uint8_t> b((to - from) * leaf_rec);
    for (std::size_t i = from; i < to; ++i) {
      bth_codec<K>::encode(b.data() + (i - from) * leaf_rec, r[i].first);
      bth_codec<V>::encode(b.data() + (i - from) * leaf_rec + kw, r[i].second);
    }
    return b;
  };
  auto encode_index = [&](const std::vector<std::pair<K, heap_id>>& r, std::size_t from, std::size_t to) {
    std::vector<std::uint8_t> b((to - from) * index_rec);
    for (std::size_t i = from; i < to; ++i) {
      bth_codec<K>::encode(b.data() + (i - from) * index_rec, r[i].first);
      bth_codec<unsigned int>::encode(b.data() + (i - from) * index_rec + kw, r[i].second);
    }
    return b;
  };
  if (root == 0) {
    const std::vector<std::pair<K, V>> one{{key, value}};
    const heap_id id = heap.add_heap_item(encode_leaf(one, 0, 1));
    put_header(0, id);
    return;
  }

  // The path from the top: each index node's records and the record followed.
  struct step {
    heap_id id;
    std::vector<std::pair<K, heap_id>> recs;
    std::size_t pos;
  };
  std::vector<step> path;
  std::set<heap_id> seen;
  heap_id at = root;
  bool rightmost = true;  // every step took the last record
  for (unsigned level = levels; level > 0; --level) {
    if (!seen.insert(at).second) throw_corrupt(where() + ": item " + to_hex(at) + " reached twice");
    byte_reader records(heap.item(at), "B-tree index");
    const std::size_t n = records.size() / index_rec;
    if (n == 0) throw_corrupt(where() + ": index item " + to_hex(at) + " is empty");
    step s{at, {}, 0};
    s.recs.reserve(n + 1);
    for (std::size_t i = 0; i < n; ++i) {
      const K k = bth_codec<K>::read(records);
      s.recs.push_back({k, bth_codec<unsigned int>::read(records)});
    }
    auto it = std::upper_bound(s.recs.begin(), s.recs.end(), key,
                               [](const K& k, const std::pair<K, heap_id>& r) { return k < r.first; });
    s.pos = it == s.recs.begin() ? 0 : static_cast<std::size_t>(it - s.recs.begin()) - 1;
    rightmost = rightmost && s.pos + 1 == n;
    at = s.recs[s.pos].second;
    path.push_back(std::move(s));
  }
  if (!seen.insert(at).second) throw_corrupt(where() + ": item " + to_hex(at) + " reached twice");

  std::vector<std::pair<K, V>> leaf;
  {
    byte_reader records(heap.item(at), "B-tree leaf");
    const std::size_t n = records.size() / leaf_rec;
    leaf.reserve(n + 1);
    for (std::size_t i = 0; i < n; ++i) {
      const K k = bth_codec<K>::read(records);
      leaf.push_back({k, bth_codec<V>::read(records)});
    }
  }
  auto lit = std::lower_bound(leaf.begin(), leaf.end(), key,
                              [](const std::pair<K, V>& r, const K& k) { return r.first < k; });
  const std::size_t index = static_cast<std::size_t>(lit - leaf.begin());
  if (lit != leaf.end() && lit->first == key) {
    // A replaced value changes its record only.
    lit->second = value;
    heap.write(encode_leaf(leaf, index, index + 1), at, index * leaf_rec);
    return;
  }
  const bool append = rightmost && lit == leaf.end();
  leaf.insert(lit, {key, value});

  // Stores a node's records over its old item: one node, or two when they outgrow it.
  auto store = [&](heap_id old, std::size_t count, std::size_t max, auto&& encode_range) {
    std::vector<std::pair<std::size_t, heap_id>> out;  // (first record, item)
    if (count <= max) {
      auto b = encode_range(0, count);
      const heap_id id = heap.re_allocate_heap_item(old, b.size());
      heap.write(b, id, 0);
      out.push_back({0, id});
      return out;
    }
    const std::size_t split = append ? max : count / 2;
    auto left = encode_range(0, split);
    const heap_id id = heap.re_allocate_heap_item(old, left.size());
    heap.write(left, id, 0);
    const heap_id id2 = heap.add_heap_item(encode_range(split, count));
    out.push_back({0, id});
    out.push_back({split, id2});
    return out;
  };

  auto placed = store(at, leaf.size(), leaf_max,
                      [&](std::size_t from, std::size_t to) { return encode_leaf(leaf, from, to); });
  std::vector<std::pair<K, heap_id>> up;  // what replaces the child in its parent
  for (const auto& [first, id] : placed) up.push_back({leaf[first].first, id});

  for (std::size_t d = path.size(); d-- > 0;) {
    step& s = path[d];
    if (up.size() == 1 && up[0] == s.recs[s.pos]) return;  // nothing above changes
    s.recs[s.pos] = up[0];
    if (up.size() == 2) s.recs.insert(s.recs.begin() + static_cast<std::ptrdiff_t>(s.pos) + 1, up[1]);
    auto p = store(s.id, s.recs.size(), index_max,
                   [&](std::size_t from, std::size_t to) { return encode_index(s.recs, from, to); });
    up.clear();
    for (const auto& [first, id] : p) up.push_back({s.recs[first].first, id});
  }
  if (up.size() == 1) {
    if (up[0].second != root) put_header(levels, up[0].second);
    return;
  }
  // The top split: a new top over the two halves.
  if (levels + 1 > max_bth_levels)
    throw std::length_error(where() + ": more than " + std::to_string(max_bth_levels) + " levels");
  const heap_id top = heap.add_heap_item(encode_index(up, 0, 2));
  put_header(levels + 1, top);
}

template <class K, class V>
void bth_modify(heap_impl& heap, heap_id header, const K& key, const V& value) {
  auto recs = bth_read_records<K, V>(heap, header);
  auto it = std::lower_bound(recs.begin(), recs.end(), key, [](const auto& r, const K& k) { return r.first < k; });
  if (it == recs.end() || it->first != key) throw key_not_found<K>(key);
  it->second = value;
  bth_write_records(heap, header, recs);
}

template <class K, class V>
void bth_remove(heap_impl& heap, heap_id header, const K& key) {
  auto recs = bth_read_records<K, V>(heap, header);
  auto it = std::lower_bound(recs.begin(), recs.end(), key, [](const auto& r, const K& k) { return r.first < k; });
  if (it == recs.end() || it->first != key) throw key_not_found<K>(key);
  recs.erase(it);
  bth_write_records(heap, header, recs);
}

}  // namespace pstdb
