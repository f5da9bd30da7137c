#include "app/FolderViewController.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "assets/AssetTestStore.h"
#include "assets/AssetTypes.h"
#include "core/TextConversion.h"

namespace OrvaneConverter {
namespace {

using namespace OrvaneMIMEEngineCommon;
using assettest::TestFolder;
using assettest::TestStore;

class RecordingView : public IFolderView {
 public:
  void reloadData() override { ++reloads; }
  void updateDisplay() override { ++redraws; }
  void propertiesChanged() override { ++changes; }
  int reloads = 0, redraws = 0, changes = 0;
};

class RecordingDelegate : public IStoreViewDelegate {
 public:
  std::string getFolderIconNameForFolderType(std::int32_t type, std::int32_t) override {
    return "icon" + std::to_string(type);
  }
  std::wstring getTooltipForStore(const std::shared_ptr<IAssetStore>& store) override { return L"tip " + store->GetName(); }
  void removedStoreFromView(const std::shared_ptr<IAssetStore>& store) override { removed.push_back(store); }
  std::vector<std::shared_ptr<IAssetStore>> removed;
};

// Mail "Inbox" (3) with a contacts folder below; tasks, notes, a journal with
// a mail folder below; an empty calendar; an empty sub-folder holding a
// folder with items; an empty mail folder.
std::shared_ptr<TestStore> MakeStore(const std::wstring& name) {
  auto store = assettest::MakeOpenStore("", name);
  auto root = store->Root();
  auto inbox = root->Add(L"Inbox", FolderTypeMail);
  inbox->SetCount(3);
  inbox->Add(L"People", FolderTypeContacts)->SetCount(2);
  root->Add(L"Tasks", FolderTypeTasks)->SetCount(1);
  root->Add(L"Notes", FolderTypeNotes)->SetCount(1);
  root->Add(L"Journal", FolderTypeJournal)->Add(L"Below journal", FolderTypeMail)->SetCount(4);
  root->Add(L"Calendar", FolderTypeCalendar)->SetCount(0);
  auto group = root->Add(L"Group", FolderTypeSubFolder);
  group->SetCount(0);
  group->Add(L"Archive", FolderTypeSubFolder)->SetCount(7);
  root->Add(L"Empty", FolderTypeMail)->SetCount(0);
  return store;
}

std::vector<std::wstring> Names(const std::vector<std::shared_ptr<FolderNodeData>>& items) {
  std::vector<std::wstring> names;
  for (const auto& item : items) names.push_back(item->name());
  return names;
}

// The visible rows, depth first, as "name" with two blanks per level.
std::vector<std::wstring> Rows(const FolderViewController& tree) {
  std::vector<std::wstring> rows;
  std::function<void(const TreeNode::Ptr&, int)> walk = [&](const TreeNode::Ptr& item, int depth) {
    for (std::size_t i = 0; i < tree.numberOfChildren(item); ++i) {
      auto row = tree.child(item, i);
      rows.push_back(std::wstring(static_cast<std::size_t>(depth) * 2, L' ') +
                     FolderViewController::payload(row)->attributedDescription());
      walk(row, depth + 1);
    }
  };
  walk(nullptr, 0);
  return rows;
}

TreeNode::Ptr Find(const FolderViewController& tree, const std::wstring& name) {
  std::function<TreeNode::Ptr(const TreeNode::Ptr&)> walk = [&](const TreeNode::Ptr& node) -> TreeNode::Ptr {
    if (auto data = FolderViewController::payload(node); data && data->name() == name) return node;
    for (const auto& child : node->allchildren())
      if (auto found = walk(child)) return found;
    return nullptr;
  };
  return tree.rootNode() ? walk(tree.rootNode()) : nullptr;
}

class FolderTree : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.setView(&view);
    tree.setStoreViewDelegate(&delegate);
  }
  std::vector<std::wstring> Selected() {
    std::vector<std::shared_ptr<FolderNodeData>> items;
    tree.getSelectedItems(nullptr, items);
    return Names(items);
  }
  RecordingView view;
  RecordingDelegate delegate;
  FolderViewController tree;
};

TEST_F(FolderTree, RowsFiltersAndSelection) {
  for (int i = 0; i < FolderViewController::kFilterCount; ++i) EXPECT_FALSE(tree.hasFolders(i));
  EXPECT_EQ(tree.numberOfChildren(nullptr), 0u);
  auto a = MakeStore(L"a.pst");
  auto b = MakeStore(L"b.pst");
  tree.addStoreToFolderView(a);
  tree.addStoreToFolderView(b);
  EXPECT_TRUE(tree.hasOpenedStores());
  // Every folder gets a row, journal, task and note folders too (a run logs
  // their entries). Sub-folders come in the order the store lists them (by name here).
  const std::vector<std::wstring> oneStore = {L"  Calendar",      L"  Empty",          L"  Group",
                                              L"    Archive  [7]", L"  Inbox  [3]",     L"    People  [2]",
                                              L"  Journal",       L"    Below journal  [4]", L"  Notes  [1]",
                                              L"  Tasks  [1]"};
  std::vector<std::wstring> expected = {L"a.pst"};
  expected.insert(expected.end(), oneStore.begin(), oneStore.end());
  expected.push_back(L"b.pst");
  expected.insert(expected.end(), oneStore.begin(), oneStore.end());
  EXPECT_EQ(Rows(tree), expected);
  for (int i = 0; i < FolderViewController::kFilterCount; ++i) {
    EXPECT_TRUE(tree.hasFolders(i)) << i;
    EXPECT_EQ(tree.selectionFilter(i), SelectionAll) << i;
  }
  EXPECT_TRUE(tree.hasSelectedFolders());

  // The selection: each folder before its sub-folders, stores in load order, no store rows.
  auto selected = Selected();
  ASSERT_EQ(selected.size(), 20u);
  EXPECT_EQ(std::vector<std::wstring>(selected.begin(), selected.begin() + 10),
            (std::vector<std::wstring>{L"Calendar", L"Empty", L"Group", L"Archive", L"Inbox", L"People", L"Journal",
                                       L"Below journal", L"Notes", L"Tasks"}));

  // A plain click changes the row and every row below it, whatever its type,
  // and every type's box follows: a box never shows a tick its folders lost.
  auto inboxA = Find(tree, L"Inbox");
  tree.setObjectValue(inboxA, false, false, false);
  EXPECT_FALSE(FolderViewController::payload(inboxA->childAtIndex(0))->isSelected());
  EXPECT_EQ(tree.selectionFilter(0), SelectionMixed);
  EXPECT_EQ(tree.selectionFilter(1), SelectionMixed);
  EXPECT_EQ(tree.getSelectedForTreeNode(nullptr, FolderTypeContacts), SelectionMixed);
  for (int i = 2; i < FolderViewController::kFilterCount; ++i) EXPECT_EQ(tree.selectionFilter(i), SelectionAll) << i;

  // The excluding modifier changes the row alone.
  tree.setObjectValue(inboxA, true, false, true);
  EXPECT_TRUE(FolderViewController::payload(inboxA)->isSelected());
  EXPECT_FALSE(FolderViewController::payload(inboxA->childAtIndex(0))->isSelected());

  // The per-type box: mixed goes to on, on to off, off to on.
  tree.updateAllItemStatusForContainerClass(FolderTypeStoreRoot);
  EXPECT_EQ(tree.selectionFilter(1), SelectionMixed);
  tree.clickSelectionFilter(1);
  EXPECT_EQ(tree.selectionFilter(1), SelectionAll);
  EXPECT_EQ(tree.getSelectedForTreeNode(nullptr, FolderTypeContacts), SelectionAll);
  tree.clickSelectionFilter(0);
  EXPECT_EQ(tree.selectionFilter(0), SelectionNone);
  EXPECT_EQ(tree.getSelectedForTreeNode(nullptr, FolderTypeMail), SelectionNone);
  tree.setSelectionFilter(0, SelectionMixed);  // never taken from outside
  EXPECT_EQ(tree.selectionFilter(0), SelectionNone);
  EXPECT_THAT(Selected(), ::testing::Not(::testing::Contains(L"Inbox")));
  for (int i = 1; i < FolderViewController::kFilterCount; ++i) tree.clickSelectionFilter(i);
  // Journal folders have no box of their own: they keep their tick.
  EXPECT_EQ(Selected(), (std::vector<std::wstring>{L"Journal", L"Journal"}));
  tree.clickSelectionFilter(0);
  EXPECT_EQ(Selected().size(), 12u);  // the mail folders of both stores and their journals

  std::vector<std::shared_ptr<FolderNodeData>> unselected;
  tree.getUnselectedItems(nullptr, unselected);
  EXPECT_EQ(unselected.size(), 8u);
}

TEST_F(FolderTree, EmptyFoldersHideAndComeBack) {
  auto a = MakeStore(L"a.pst");
  tree.addStoreToFolderView(a);
  tree.setObjectValue(Find(tree, L"Calendar"), false, false, false);
  tree.setIgnoreEmptyFolders(true);
  EXPECT_EQ(Rows(tree), (std::vector<std::wstring>{L"a.pst", L"  Group", L"    Archive  [7]", L"  Inbox  [3]",
                                                    L"    People  [2]", L"  Journal", L"    Below journal  [4]",
                                                    L"  Notes  [1]", L"  Tasks  [1]"}));
  // An empty folder shown for its sub-folder is not collected.
  EXPECT_EQ(Selected(), (std::vector<std::wstring>{L"Archive", L"Inbox", L"People", L"Journal", L"Below journal",
                                                   L"Notes", L"Tasks"}));
  tree.setIgnoreEmptyFolders(false);
  EXPECT_EQ(Rows(tree).size(), 11u);
  EXPECT_FALSE(FolderViewController::payload(Find(tree, L"Calendar"))->isSelected());  // ticks kept

  // A store whose folders are all empty keeps its row, which says why it shows
  // nothing; a folder never counted is not taken for empty.
  auto empty = assettest::MakeOpenStore("", L"e.pst");
  empty->Root()->Add(L"Nothing", FolderTypeMail)->SetCount(0);
  tree.addStoreToFolderView(empty);
  auto uncounted = assettest::MakeOpenStore("", L"u.pst");
  uncounted->Root()->Add(L"Unknown", FolderTypeMail)->SetCount(-1);
  tree.addStoreToFolderView(uncounted);
  tree.setIgnoreEmptyFolders(true);
  ASSERT_EQ(tree.numberOfChildren(nullptr), 3u);
  EXPECT_EQ(tree.numberOfChildren(tree.child(nullptr, 1)), 0u);
  EXPECT_THAT(WStringToUTF8(tree.emptyNote(tree.child(nullptr, 1))), ::testing::HasSubstr("Hide empty folders"));
  EXPECT_EQ(tree.numberOfChildren(tree.child(nullptr, 2)), 1u);
  EXPECT_TRUE(tree.emptyNote(tree.child(nullptr, 2)).empty());
  EXPECT_TRUE(tree.emptyNote(tree.child(nullptr, 0)).empty());
}

// The kind boxes follow the folders shown: a kind whose only folders are
// hidden as empty has no box to tick, and gets it back, with its folders'
// ticks, once they show again.
TEST_F(FolderTree, KindBoxesFollowTheFoldersShown) {
  auto store = assettest::MakeOpenStore("", L"e.pst");
  auto root = store->Root();
  root->Add(L"Inbox", FolderTypeMail)->SetCount(2);
  root->Add(L"Tasks", FolderTypeTasks)->SetCount(0);
  root->Add(L"Notes", FolderTypeNotes)->SetCount(0);
  root->Add(L"Calendar", FolderTypeCalendar)->SetCount(0);
  tree.addStoreToFolderView(store);
  tree.setObjectValue(Find(tree, L"Calendar"), false, false, false);
  const int tasks = 3, notes = 4, calendars = 2;
  struct Row {
    bool hide;
    std::int32_t tasks, notes, calendars;
  };
  for (const Row& row : {Row{true, SelectionNoFolders, SelectionNoFolders, SelectionNoFolders},
                         Row{false, SelectionAll, SelectionAll, SelectionNone},
                         Row{true, SelectionNoFolders, SelectionNoFolders, SelectionNoFolders},
                         Row{false, SelectionAll, SelectionAll, SelectionNone}}) {
    SCOPED_TRACE(row.hide ? "hidden" : "shown");
    const int changes = view.changes;
    tree.setIgnoreEmptyFolders(row.hide);
    EXPECT_GT(view.changes, changes);  // the window's boxes are told
    EXPECT_EQ(tree.selectionFilter(tasks), row.tasks);
    EXPECT_EQ(tree.selectionFilter(notes), row.notes);
    EXPECT_EQ(tree.selectionFilter(calendars), row.calendars);
    for (int kind : {tasks, notes, calendars}) EXPECT_EQ(tree.hasFolders(kind), !row.hide) << kind;
    EXPECT_TRUE(tree.hasFolders(0));
    EXPECT_EQ(tree.selectionFilter(0), SelectionAll);
  }
}

// "Not selected" counts every unticked folder with items, also one of a kind
// whose other folders are ticked; an unticked folder with no items, or never
// counted, leaves nothing out.
TEST_F(FolderTree, KindsLeftOutCountEveryUntickedFolderWithItems) {
  struct Row {
    const char* name;
    std::function<void()> untick;
    std::vector<std::array<std::int64_t, 3>> expected;  // filter, items, folders
  };
  const auto rowAlone = [this](const wchar_t* name) { tree.setObjectValue(Find(tree, name), false, false, true); };
  const std::vector<Row> rows = {
      {"all ticked", [] {}, {}},
      {"a mail folder among ticked ones", [&] { rowAlone(L"Inbox"); }, {{0, 3, 1}}},
      {"two mail folders", [&] { rowAlone(L"Inbox"); rowAlone(L"Archive"); }, {{0, 10, 2}}},
      {"a whole kind", [&] { tree.clickSelectionFilter(1); }, {{1, 2, 1}}},
      {"a folder with its sub-folder of another kind", [&] { tree.setObjectValue(Find(tree, L"Inbox"), false, false, false); },
       {{0, 3, 1}, {1, 2, 1}}},
      {"empty and uncounted folders", [&] { rowAlone(L"Empty"); rowAlone(L"Calendar"); rowAlone(L"Uncounted"); }, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    tree.clear();
    auto store = MakeStore(L"a.pst");
    store->Root()->Add(L"Uncounted", FolderTypeMail)->SetCount(-1);
    tree.addStoreToFolderView(store);
    row.untick();
    std::vector<std::array<std::int64_t, 3>> got;
    for (const KindLeftOut& kind : tree.kindsLeftOut(store)) got.push_back({kind.filter, kind.items, kind.folders});
    EXPECT_EQ(got, row.expected);
  }
}

TEST_F(FolderTree, HeaderRowsToolTipsIconsAndRemoval) {
  auto a = MakeStore(L"a.pst");
  auto b = MakeStore(L"b.pst");
  tree.addStoreToFolderView(a);
  tree.addStoreToFolderView(b);
  auto rowA = tree.child(nullptr, 0);
  EXPECT_FALSE(tree.isGroupItem(rowA));
  EXPECT_EQ(tree.heightOfRow(rowA), 22);
  tree.setShowHeaderRows(true);
  EXPECT_TRUE(tree.isGroupItem(rowA));
  EXPECT_EQ(tree.heightOfRow(rowA), 36);
  EXPECT_EQ(tree.toolTip(rowA), L"tip a.pst");
  EXPECT_EQ(tree.toolTip(Find(tree, L"Inbox")), L"Ctrl + click to exclude subfolders from selection.");
  EXPECT_EQ(tree.toolTip(Find(tree, L"Tasks")), L"");
  EXPECT_EQ(tree.iconFor(Find(tree, L"Archive")), "icon4");  // ordinary sub-folders count as mail
  EXPECT_EQ(tree.iconFor(rowA), "icon9");

  // Context rows: the selection when the clicked row is in it, else the row alone.
  auto inbox = Find(tree, L"Inbox");
  EXPECT_EQ(FolderViewController::getContextRows(inbox, {rowA, inbox}), (std::vector<TreeNode::Ptr>{rowA, inbox}));
  EXPECT_EQ(FolderViewController::getContextRows(inbox, {rowA}), (std::vector<TreeNode::Ptr>{inbox}));
  EXPECT_TRUE(FolderViewController::getContextRows(nullptr, {rowA}).empty());

  // The close icon of a header row removes that file; the other keeps its ticks.
  tree.setObjectValue(tree.child(nullptr, 1)->childAtIndex(0), false, false, false);
  tree.setObjectValue(rowA, false, true, false);
  ASSERT_EQ(delegate.removed.size(), 1u);
  EXPECT_EQ(delegate.removed[0], a);
  EXPECT_EQ(tree.numberOfChildren(nullptr), 1u);
  EXPECT_FALSE(FolderViewController::payload(tree.child(nullptr, 0)->childAtIndex(0))->isSelected());
  EXPECT_TRUE(tree.hasOpenedStores());

  // A reload rebuilds the rows of the store: its folders keep their ticks, a new one comes ticked.
  b->Root()->Add(L"New", FolderTypeMail)->SetCount(1);
  tree.reloadStore(b);
  ASSERT_NE(Find(tree, L"New"), nullptr);
  EXPECT_EQ(Rows(tree).size(), 12u);
  EXPECT_FALSE(FolderViewController::payload(tree.child(nullptr, 0)->childAtIndex(0))->isSelected());
  EXPECT_TRUE(FolderViewController::payload(Find(tree, L"New"))->isSelected());
  tree.removeAllStores();
  EXPECT_FALSE(tree.hasOpenedStores());
  EXPECT_EQ(delegate.removed.size(), 2u);
}

}  // namespace
}  // namespace OrvaneConverter
