#pragma once
// The B-tree node interface shared by node/block B-tree pages, subnode blocks and
// the heap B-tree: binary search, lookup and ordered iteration.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pstdb/ndb/exceptions.h"

namespace pstdb {

// Where an overfull page of `count` entries splits: the entries from the returned
// index on go to a new page. An entry added at the end (keys arriving in order)
// starts a fresh page and leaves this one full; anywhere else the page splits in
// half, so inserts into the middle of a tree leave no chains of nearly empty pages.
inline std::size_t btree_split_index(std::size_t count, std::size_t added_at) {
  return added_at + 1 == count ? count - 1 : (count + 1) / 2;
}

template <class K, class V>
class btree_node;
template <class K, class V>
class btree_node_leaf;
template <class K, class V>
class btree_node_nonleaf;

// One intermediate node on the way to a walk's leaf, and the child taken.
template <class K, class V>
struct btree_step {
  const btree_node_nonleaf<K, V>* node;
  std::uint32_t child;
  std::shared_ptr<const void> pin;  // see btree_node::pin
};

// A place in a tree walk. The tree must outlive it; the nodes it is on are held
// through their pins where the tree names them only weakly.
template <class K, class V>
struct btree_position {
  const btree_node_leaf<K, V>* leaf = nullptr;
  std::uint64_t index = 0;
  std::vector<btree_step<K, V>> path;
  std::shared_ptr<const void> pin;

  bool operator==(const btree_position& o) const { return leaf == o.leaf && index == o.index; }
};

template <class K, class V>
class btree_node {
 public:
  virtual ~btree_node() = default;
  // Throws key_not_found<K> when absent.
  virtual const V& lookup(const K& key) const = 0;
  // The value of key, or nullptr when absent: for callers that test presence, an
  // exception per miss costs far more than the search.
  virtual const V* find(const K& key) const = 0;
  virtual const K& key_at(std::size_t i) const = 0;
  virtual std::size_t entry_count() const = 0;
  virtual void first(btree_position<K, V>& pos) const = 0;
  virtual void last(btree_position<K, V>& pos) const = 0;
  virtual void next(btree_position<K, V>& pos) const = 0;
  virtual void prev(btree_position<K, V>& pos) const = 0;
  // What keeps this node alive while a walk is on it; empty when its tree owns it
  // (B-tree pages as read from the file are named weakly by their parents).
  virtual std::shared_ptr<const void> pin() const { return nullptr; }
  // For a key find misses: why the tree cannot give it though the file may hold
  // it (an entry that cannot be told right); empty for a plain miss.
  virtual std::string why_missing(const K&) const { return std::string(); }

  // Index of the last key not above key; -1 when key is below every key.
  std::int64_t find_position(const K& key) const {
    std::size_t n = entry_count();
    std::size_t lo = 0, hi = n, mid = n / 2;
    while (mid < hi) {
      const K& k = key_at(mid);
      if (k < key) {
        lo = mid + 1;
      } else if (k == key) {
        return static_cast<std::int64_t>(mid);
      } else {
        hi = mid;
      }
      mid = (lo + hi) / 2;
    }
    return static_cast<std::int64_t>(mid) - 1;
  }
};

template <class K, class V>
class btree_node_leaf : public virtual btree_node<K, V> {
 public:
  virtual const V& value_at(std::size_t i) const = 0;

  const V* find(const K& key) const override {
    std::int64_t i = this->find_position(key);
    if (i < 0 || !(this->key_at(static_cast<std::size_t>(i)) == key)) return nullptr;
    return &value_at(static_cast<std::size_t>(i));
  }
  const V& lookup(const K& key) const override {
    if (const V* v = find(key)) return *v;
    throw key_not_found<K>(key, this->why_missing(key));
  }
  void first(btree_position<K, V>& pos) const override {
    pos.leaf = this;
    pos.pin = this->pin();
    pos.index = 0;
  }
  void last(btree_position<K, V>& pos) const override {
    pos.leaf = this;
    pos.pin = this->pin();
    std::size_t n = this->entry_count();
    pos.index = n ? n - 1 : 0;
  }
  void next(btree_position<K, V>& pos) const override {
    ++pos.index;
    if (pos.index < this->entry_count()) return;
    for (const auto& step : pos.path) {
      if (step.child + 1 < step.node->entry_count()) {
        pos.leaf = nullptr;
        pos.path.back().node->next(pos);
        return;
      }
    }
    pos.index = this->entry_count();
  }
  void prev(btree_position<K, V>& pos) const override {
    if (pos.index > 0) {
      --pos.index;
      return;
    }
    for (const auto& step : pos.path) {
      if (step.child > 0) {
        pos.leaf = nullptr;
        pos.path.back().node->prev(pos);
        return;
      }
    }
  }
};

template <class K, class V>
class btree_node_nonleaf : public virtual btree_node<K, V> {
 public:
  // Child i, loaded on first use (both overloads behave the same).
  virtual btree_node<K, V>* child_at(std::size_t i) = 0;
  virtual const btree_node<K, V>* child_at(std::size_t i) const = 0;
  // Child i with what keeps it alive while in use (see pin).
  virtual std::pair<const btree_node<K, V>*, std::shared_ptr<const void>> held_child(std::size_t i) const {
    return {child_at(i), nullptr};
  }

  const V* find(const K& key) const override {
    std::int64_t i = this->find_position(key);
    if (i < 0) return nullptr;
    return child_at(static_cast<std::size_t>(i))->find(key);
  }
  const V& lookup(const K& key) const override {
    if (const V* v = find(key)) return *v;
    throw key_not_found<K>(key, why_missing(key));
  }
  std::string why_missing(const K& key) const override {
    std::int64_t i = this->find_position(key);
    if (i < 0) return std::string();
    const auto child = held_child(static_cast<std::size_t>(i));
    return child.first->why_missing(key);
  }
  void first(btree_position<K, V>& pos) const override {
    if (this->entry_count() == 0) throw database_corrupt("b-tree: intermediate node without entries");
    pos.path.push_back({this, 0u, this->pin()});
    held_child(0).first->first(pos);
  }
  void last(btree_position<K, V>& pos) const override {
    std::size_t n = this->entry_count();
    if (n == 0) throw database_corrupt("b-tree: intermediate node without entries");
    pos.path.push_back({this, static_cast<std::uint32_t>(n - 1), this->pin()});
    held_child(n - 1).first->last(pos);
  }
  void next(btree_position<K, V>& pos) const override {
    auto& step = pos.path.back();
    ++step.child;
    if (step.child < this->entry_count()) {
      held_child(step.child).first->first(pos);
    } else if (pos.path.size() > 1) {
      pos.path.pop_back();
      pos.path.back().node->next(pos);
    }
  }
  void prev(btree_position<K, V>& pos) const override {
    auto& step = pos.path.back();
    if (step.child > 0) {
      --step.child;
      held_child(step.child).first->last(pos);
    } else if (pos.path.size() > 1) {
      pos.path.pop_back();
      pos.path.back().node->prev(pos);
    }
  }
};

// Begin and end positions of a walk over the whole tree under top.
template <class K, class V>
void btree_iterator_init(const btree_node<K, V>& top, btree_position<K, V>& begin, btree_position<K, V>& end) {
  begin = btree_position<K, V>();
  end = btree_position<K, V>();
  top.first(begin);
  top.last(end);
  if (end.leaf && end.leaf->entry_count() > 0) ++end.index;
}

// Forward iterator over the leaf entries of a tree, in key order.
template <class K, class V>
class const_btree_iterator {
 public:
  const_btree_iterator() = default;
  const_btree_iterator(const btree_position<K, V>& pos) : pos_(pos) {}

  const K& key() const { return pos_.leaf->key_at(static_cast<std::size_t>(pos_.index)); }
  const V& value() const { return pos_.leaf->value_at(static_cast<std::size_t>(pos_.index)); }
  const V& operator*() const { return value(); }
  const V* operator->() const { return &value(); }
  const_btree_iterator& operator++() {
    pos_.leaf->next(pos_);
    return *this;
  }
  bool operator==(const const_btree_iterator& o) const { return pos_ == o.pos_; }
  bool operator!=(const const_btree_iterator& o) const { return !(pos_ == o.pos_); }
  const btree_position<K, V>& position() const { return pos_; }

 private:
  btree_position<K, V> pos_;
};

// Calls fn(key, value) for every leaf entry under top, in key order.
template <class K, class V, class Fn>
void for_each_btree_entry(const btree_node<K, V>& top, Fn&& fn) {
  btree_position<K, V> pos, end;
  btree_iterator_init(top, pos, end);
  while (!(pos == end)) {
    if (!pos.leaf || pos.index >= pos.leaf->entry_count()) break;
    fn(pos.leaf->key_at(static_cast<std::size_t>(pos.index)), pos.leaf->value_at(static_cast<std::size_t>(pos.index)));
    pos.leaf->next(pos);
  }
}

}  // namespace pstdb
