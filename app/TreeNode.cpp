/*
 * Keeps a tree in which each parent owns its children through shared pointers, and each child
 * points back with a plain pointer that the insert and remove methods set. Nodes are told apart by
 * identity, never by payload. The live flag filters the counting and indexing readers, while
 * firstChild, lastChild and allchildren see every child. The leaf flag follows all children after
 * edits, but only the live ones after children().
 */
#include "app/TreeNode.h"

#include <algorithm>
#include <cstdio>

namespace OrvaneConverter {

TreeNode::Ptr TreeNode::treeNodeWithData(std::shared_ptr<ITreeNodeData> data) {
  return initWithData(std::move(data), nullptr, {});
}

TreeNode::Ptr TreeNode::initWithData(std::shared_ptr<ITreeNodeData> data, TreeNode* parent, std::vector<Ptr> children) {
  auto node = std::make_shared<TreeNode>();
  node->data_ = std::move(data);
  node->parent_ = parent;
  node->children_ = std::move(children);
  return node;
}

void TreeNode::setIsLive(bool live) {
  live_ = live;
  // Only the parent's callback is told; the change does not travel further up.
  if (parent_ && parent_->onChildLiveChanged) parent_->onChildLiveChanged(*parent_);
}

void TreeNode::insertChild(const Ptr& child, std::size_t index) {
  // An index past the end appends instead of failing.
  children_.insert(children_.begin() + static_cast<std::ptrdiff_t>(std::min(index, children_.size())), child);
  child->parent_ = this;
  updateLeaf();
}

void TreeNode::addChild(const Ptr& child) { insertChild(child, children_.size()); }

void TreeNode::insertChildren(const std::vector<Ptr>& children, std::size_t index) {
  insertObjectsFromArray(children_, children, std::min(index, children_.size()));
  for (const auto& child : children) child->parent_ = this;
  updateLeaf();
}

void TreeNode::removeChildrenIdenticalTo(const std::vector<Ptr>& nodes) {
  for (const auto& node : nodes) node->parent_ = nullptr;
  std::erase_if(children_, [&](const Ptr& c) { return containsObjectIdenticalTo(nodes, c); });
  updateLeaf();
}

void TreeNode::removeChild(const Ptr& child) {
  if (indexOfChild(child) != npos) removeChildrenIdenticalTo({child});
  updateLeaf();
}

void TreeNode::removeFromParent() {
  // Needs this node to be held by a shared pointer, as shared_from_this requires; a node without a
  // parent does nothing.
  if (parent_) parent_->removeChild(shared_from_this());
}

void TreeNode::removeAllChildren() { children_.clear(); }

std::size_t TreeNode::indexOfChild(const Ptr& child) const {
  for (std::size_t i = 0; i < children_.size(); ++i)
    if (children_[i].get() == child.get()) return i;
  return npos;
}

std::size_t TreeNode::numberOfChildren() const {
  return static_cast<std::size_t>(std::count_if(children_.begin(), children_.end(), [](const Ptr& c) { return c->live_; }));
}

std::vector<TreeNode::Ptr> TreeNode::children() {
  std::vector<Ptr> live;
  for (const auto& child : children_)
    if (child->live_) live.push_back(child);
  leaf_ = live.empty();
  return live;
}

TreeNode::Ptr TreeNode::childAtIndex(std::size_t index) const {
  std::size_t seen = 0;
  for (const auto& child : children_) {
    if (!child->live_) continue;
    // Only live children are counted, so index 0 is the first live child even when hidden ones
    // come before it.
    if (seen++ == index) return child;
  }
  return nullptr;
}

bool TreeNode::isDescendantOfNode(const TreeNode* node) const {
  // The walk starts at this node, so a node counts as its own descendant.
  for (const TreeNode* at = this; at; at = at->parent_)
    if (at == node) return true;
  return false;
}

bool TreeNode::isDescendantOfNodeInArray(const std::vector<Ptr>& nodes) const {
  return std::any_of(nodes.begin(), nodes.end(), [&](const Ptr& n) { return isDescendantOfNode(n.get()); });
}

int TreeNode::compare(const TreeNode& other) const {
  // A node without payload compares equal to everything, so stable_sort leaves it where it was.
  if (!data_ || !other.data_) return 0;
  return data_->compare(*other.data_);
}

void TreeNode::recursiveSortChildren() {
  std::stable_sort(children_.begin(), children_.end(), [](const Ptr& a, const Ptr& b) { return a->compare(*b) < 0; });
  for (const auto& child : children_) child->recursiveSortChildren();
}

std::wstring TreeNode::description() const {
  wchar_t address[32];
  std::swprintf(address, 32, L"<TreeNode: %p>", static_cast<const void*>(this));
  return std::wstring(address) + L" - nodeData: " + (data_ ? data_->description() : L"(null)");
}

std::vector<TreeNode::Ptr> TreeNode::minimumNodeCoverFromNodesInArray(const std::vector<Ptr>& nodes) {
  std::vector<Ptr> result;
  std::vector<Ptr> work = nodes;
  auto removeIdentical = [&](const TreeNode* node) {
    std::erase_if(work, [&](const Ptr& n) { return n.get() == node; });
  };
  while (!work.empty()) {
    Ptr node = work.front();
    work.erase(work.begin());
    // Each node climbs while its parent is still listed, dropping the nodes it passes. For
    // example, with a folder F and its child C listed as [C, F], C climbs to F and only F is kept.
    while (node->parent_) {
      TreeNode* parent = node->parent_;
      const bool listed = std::any_of(work.begin(), work.end(), [&](const Ptr& n) { return n.get() == parent; });
      if (!listed) break;
      removeIdentical(node.get());
      node = parent->shared_from_this();
    }
    // A node already under one in the result is dropped. This covers a child taken after its
    // parent, as in [F, C].
    if (!node->isDescendantOfNodeInArray(result)) result.push_back(node);
    removeIdentical(node.get());
  }
  return result;
}

}  // namespace OrvaneConverter
