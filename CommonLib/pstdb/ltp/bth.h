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
#include "pstdb/ltp/ltp_bytes.h"
#include "pstdb/ltp/ltp_errors.h"
#include "pstdb/ndb/btree.h"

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
  static unsigned short decode(const std::uint8_t* p) { return le16(p); }
};
template <>
struct bth_codec<unsigned int> {
  static constexpr std::size_t width = 4;
  static unsigned int decode(const std::uint8_t* p) { return le32(p); }
};
template <>
struct bth_codec<disk::prop_entry> {
  static constexpr std::size_t width = 6;
  static disk::prop_entry decode(const std::uint8_t* p) {
    return {bth_codec<unsigned short>::decode(p), bth_codec<unsigned int>::decode(p + 2)};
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
  virtual const V* find(const K& k) const = 0;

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
    auto bytes = this->heap_->item(id);
    const std::size_t n = bytes.size() / record_size;  // a remainder is ignored
    keys_.reserve(n);
    values_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t* p = bytes.data() + i * record_size;
      keys_.push_back(bth_codec<K>::decode(p));
      values_.push_back(bth_codec<V>::decode(p + bth_codec<K>::width));
    }
  }

  const V* find(const K& k) const override {
    auto it = std::lower_bound(keys_.begin(), keys_.end(), k);
    if (it == keys_.end() || *it != k) return nullptr;
    return &values_[static_cast<std::size_t>(it - keys_.begin())];
  }
  // find, trying record `hint` first; on a hit, hint becomes the record's index. A caller
  // reading the keys in order passes the index after the last one and skips the search.
  const V* find_from(const K& k, std::size_t& hint) const {
    if (hint < keys_.size() && keys_[hint] == k) return &values_[hint];
    auto it = std::lower_bound(keys_.begin(), keys_.end(), k);
    if (it == keys_.end() || *it != k) return nullptr;
    hint = static_cast<std::size_t>(it - keys_.begin());
    return &values_[hint];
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
  std::vector<K> keys_;
  std::vector<V> values_;
};

template <class K, class V>
class bth_nonleaf_node : public bth_node<K, V>, public btree_node_nonleaf<K, V> {
 public:
  static constexpr std::size_t record_size = bth_codec<K>::width + 4;

  bth_nonleaf_node(std::shared_ptr<heap_impl> heap, heap_id id, unsigned level)
      : bth_node<K, V>(std::move(heap), id, level) {
    auto bytes = this->heap_->item(id);
    const std::size_t n = bytes.size() / record_size;
    keys_.reserve(n);
    child_ids_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t* p = bytes.data() + i * record_size;
      keys_.push_back(bth_codec<K>::decode(p));
      child_ids_.push_back(bth_codec<unsigned int>::decode(p + bth_codec<K>::width));
    }
    children_.resize(n);
  }

  // Child i, loaded on first use.
  std::shared_ptr<bth_node<K, V>> child_ptr(std::size_t i) const {
    auto& c = children_.at(i);
    if (!c) {
      if (this->level_ == 1)
        c = std::make_shared<bth_leaf_node<K, V>>(this->heap_, child_ids_[i]);
      else
        c = std::make_shared<bth_nonleaf_node<K, V>>(this->heap_, child_ids_[i], this->level_ - 1);
    }
    return c;
  }
  btree_node<K, V>* child_at(std::size_t i) override { return child_ptr(i).get(); }
  const btree_node<K, V>* child_at(std::size_t i) const override { return child_ptr(i).get(); }

  const V* find(const K& k) const override {
    // The last record whose key is not above k leads to the child that may hold k.
    auto it = std::upper_bound(keys_.begin(), keys_.end(), k);
    if (it == keys_.begin()) return nullptr;
    return child_ptr(static_cast<std::size_t>(it - keys_.begin() - 1))->find(k);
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
  std::vector<K> keys_;
  std::vector<unsigned int> child_ids_;
  mutable std::vector<std::shared_ptr<bth_node<K, V>>> children_;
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
  const heap_id top = bth_codec<unsigned int>::decode(hdr.data() + 4);
  if (levels > max_bth_levels)
    throw_corrupt("heap B-tree " + to_hex(root) + " of node " + to_hex(node_->id()) + ": " +
                  std::to_string(levels) + " levels, at most " + std::to_string(max_bth_levels));
  auto self = shared_from_this();
  if (levels == 0) return std::make_shared<bth_leaf_node<K, V>>(self, top);
  return std::make_shared<bth_nonleaf_node<K, V>>(self, top, levels);
}

}  // namespace pstdb
