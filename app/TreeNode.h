#pragma once
// A node of the folder tree: a payload, ordered children and a parent link.
// A node whose live flag is cleared stays among its parent's children but is
// skipped by children(), numberOfChildren() and childAtIndex(), which is how
// empty folders are hidden without rebuilding the tree.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace OrvaneConverter {

// A payload that can order itself and describe itself.
class ITreeNodeData {
 public:
  virtual ~ITreeNodeData() = default;
  // Negative, 0 or positive like strcmp.
  virtual int compare(const ITreeNodeData& other) const { (void)other; return 0; }
  virtual std::wstring description() const = 0;
};

class TreeNode : public std::enable_shared_from_this<TreeNode> {
 public:
  using Ptr = std::shared_ptr<TreeNode>;
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  static Ptr treeNodeWithData(std::shared_ptr<ITreeNodeData> data);
  // The children's parent links are left as they are.
  static Ptr initWithData(std::shared_ptr<ITreeNodeData> data, TreeNode* parent, std::vector<Ptr> children);

  TreeNode* nodeParent() const { return parent_; }
  void setNodeParent(TreeNode* parent) { parent_ = parent; }
  const std::shared_ptr<ITreeNodeData>& nodeData() const { return data_; }
  void setNodeData(std::shared_ptr<ITreeNodeData> data) { data_ = std::move(data); }
  bool isLive() const { return live_; }
  void setIsLive(bool live);
  bool isLeaf() const { return leaf_; }
  void setIsLeaf(bool leaf) { leaf_ = leaf; }

  void insertChild(const Ptr& child, std::size_t index);
  void addChild(const Ptr& child);
  void insertChildren(const std::vector<Ptr>& children, std::size_t index);
  void removeChild(const Ptr& child);
  void removeFromParent();
  void removeAllChildren();
  // Position among all children, npos when absent. Nodes compare by identity.
  std::size_t indexOfChild(const Ptr& child) const;
  std::size_t indexOfChildIdenticalTo(const Ptr& child) const { return indexOfChild(child); }

  std::size_t numberOfChildren() const;
  // The live children; sets isLeaf to whether there are none.
  std::vector<Ptr> children();
  const std::vector<Ptr>& allchildren() const { return children_; }
  // None for an empty list.
  Ptr firstChild() const { return children_.empty() ? nullptr : children_.front(); }
  Ptr lastChild() const { return children_.empty() ? nullptr : children_.back(); }
  // The index-th live child, none when there are fewer.
  Ptr childAtIndex(std::size_t index) const;

  bool isDescendantOfNode(const TreeNode* node) const;
  bool isDescendantOfNodeInArray(const std::vector<Ptr>& nodes) const;
  void recursiveSortChildren();
  int compare(const TreeNode& other) const;
  std::wstring description() const;

  // The smallest list of nodes whose subtrees hold all the given nodes.
  static std::vector<Ptr> minimumNodeCoverFromNodesInArray(const std::vector<Ptr>& nodes);

  // Told after the live flag of a child of this node changed.
  std::function<void(TreeNode&)> onChildLiveChanged;

 private:
  void removeChildrenIdenticalTo(const std::vector<Ptr>& nodes);
  void updateLeaf() { leaf_ = children_.empty(); }

  TreeNode* parent_ = nullptr;
  std::shared_ptr<ITreeNodeData> data_;
  std::vector<Ptr> children_;
  bool live_ = true;
  bool leaf_ = true;
};

// Inserts the items one after another at index, keeping their order.
template <typename T>
void insertObjectsFromArray(std::vector<T>& into, const std::vector<T>& items, std::size_t index) {
  for (const auto& item : items) into.insert(into.begin() + static_cast<std::ptrdiff_t>(index++), item);
}

template <typename T>
bool containsObjectIdenticalTo(const std::vector<std::shared_ptr<T>>& list, const std::shared_ptr<T>& item) {
  for (const auto& entry : list)
    if (entry.get() == item.get()) return true;
  return false;
}

}  // namespace OrvaneConverter
