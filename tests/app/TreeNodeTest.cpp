/*
 * Exercises TreeNode through a minimal data type. Live flags hide children from the counted view
 * while allchildren keeps them all, and insert and remove keep parent links right. Descendant
 * tests, node covers and a recursive sort driven by the data's compare are checked too.
 */
#include "app/TreeNode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace OrvaneConverter {
namespace {

// Compares by its text alone. compare casts the other data to Label, so only Labels may share a
// tree here.
struct Label : ITreeNodeData {
  explicit Label(std::wstring t) : text(std::move(t)) {}
  int compare(const ITreeNodeData& other) const override {
    return text.compare(static_cast<const Label&>(other).text);
  }
  std::wstring description() const override { return text; }
  std::wstring text;
};

TreeNode::Ptr Node(const wchar_t* text) { return TreeNode::treeNodeWithData(std::make_shared<Label>(text)); }

// Joins the descriptions so an order reads as one string, such as "abc".
std::wstring Names(const std::vector<TreeNode::Ptr>& nodes) {
  std::wstring s;
  for (const auto& n : nodes) s += n->nodeData()->description();
  return s;
}

TEST(TreeNode, LiveChildrenHideTheOthers) {
  auto root = Node(L"r");
  auto a = Node(L"a"), b = Node(L"b"), c = Node(L"c");
  root->addChild(a);
  root->addChild(b);
  root->addChild(c);
  EXPECT_EQ(b->nodeParent(), root.get());
  // With b hidden, index 1 of the live children is c, and index 2 is past the end and gives null.
  b->setIsLive(false);
  EXPECT_EQ(root->numberOfChildren(), 2u);
  EXPECT_EQ(root->childAtIndex(1), c);
  EXPECT_EQ(root->childAtIndex(2), nullptr);
  EXPECT_EQ(Names(root->allchildren()), L"abc");
  EXPECT_EQ(Names(root->children()), L"ac");
  EXPECT_FALSE(root->isLeaf());

  a->setIsLive(false);
  c->setIsLive(false);
  EXPECT_TRUE(root->children().empty());
  EXPECT_EQ(root->numberOfChildren(), 0u);
  // A node whose children are all hidden counts as a leaf.
  EXPECT_TRUE(root->isLeaf());
}

TEST(TreeNode, InsertRemoveAndParentLinks) {
  auto root = Node(L"r");
  auto x = Node(L"x"), y = Node(L"y"), a = Node(L"a"), b = Node(L"b");
  root->addChild(x);
  root->addChild(y);
  // Inserting at index 1 places a and b before y, giving x, a, b, y.
  root->insertChildren({a, b}, 1);
  EXPECT_EQ(Names(root->allchildren()), L"xaby");
  EXPECT_EQ(a->nodeParent(), root.get());

  auto stranger = Node(L"s");
  root->removeChild(stranger);  // not a child: nothing changes
  EXPECT_EQ(Names(root->allchildren()), L"xaby");
  a->removeFromParent();
  EXPECT_EQ(a->nodeParent(), nullptr);
  // Once a has left, b moves from index 2 to index 1.
  EXPECT_EQ(root->indexOfChild(a), TreeNode::npos);
  EXPECT_EQ(root->indexOfChild(b), 1u);
  EXPECT_EQ(root->firstChild(), x);
  EXPECT_EQ(root->lastChild(), y);
  root->removeAllChildren();
  EXPECT_EQ(root->firstChild(), nullptr);  // an empty list gives none
  EXPECT_EQ(root->lastChild(), nullptr);

  std::vector<int> list = {1, 2};
  insertObjectsFromArray(list, {7, 8}, 1);
  EXPECT_EQ(list, (std::vector<int>{1, 7, 8, 2}));
}

TEST(TreeNode, DescendantsCoverAndSort) {
  auto root = Node(L"r"), mid = Node(L"m"), leaf = Node(L"l");
  root->addChild(mid);
  mid->addChild(leaf);
  EXPECT_TRUE(leaf->isDescendantOfNode(root.get()));
  // A node counts as a descendant of itself.
  EXPECT_TRUE(leaf->isDescendantOfNode(leaf.get()));
  EXPECT_FALSE(root->isDescendantOfNode(leaf.get()));
  // The node and its grandchild, the middle one absent.
  EXPECT_EQ(TreeNode::minimumNodeCoverFromNodesInArray({root, leaf}), (std::vector<TreeNode::Ptr>{root}));
  // The result follows the order given: {leaf, root} keeps both, while {leaf, mid} keeps only mid.
  EXPECT_EQ(TreeNode::minimumNodeCoverFromNodesInArray({leaf, root}), (std::vector<TreeNode::Ptr>{leaf, root}));
  EXPECT_EQ(TreeNode::minimumNodeCoverFromNodesInArray({leaf, mid}), (std::vector<TreeNode::Ptr>{mid}));
  EXPECT_TRUE(TreeNode::minimumNodeCoverFromNodesInArray({}).empty());

  auto sorted = Node(L"s");
  for (const wchar_t* t : {L"c", L"a", L"b"}) sorted->addChild(Node(t));
  sorted->childAtIndex(0)->addChild(Node(L"z"));
  sorted->childAtIndex(0)->addChild(Node(L"y"));
  sorted->recursiveSortChildren();
  EXPECT_EQ(Names(sorted->allchildren()), L"abc");
  EXPECT_EQ(Names(sorted->childAtIndex(2)->allchildren()), L"yz");
  // The description ends with " - nodeData: " and then the data's own description.
  EXPECT_THAT(sorted->description(), ::testing::EndsWith(L" - nodeData: s"));
}

}  // namespace
}  // namespace OrvaneConverter
