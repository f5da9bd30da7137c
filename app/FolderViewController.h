#pragma once
// The folder tree's logic: one header row per loaded file with its folders
// below, a tick per row, five per-type selection boxes with a mixed state, the
// option that hides folders without items, and the ticked folders collected
// for a conversion. Main thread only; the view draws what it is told.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/FolderNodeData.h"
#include "app/TreeNode.h"
#include "assets/IAssetStore.h"

namespace OrvaneConverter {

// What the tree asks of the controller that loads the files.
class IStoreViewDelegate {
 public:
  virtual ~IStoreViewDelegate() = default;
  // An image name of the resources for a folder type (as the tree holds it) and a store type.
  virtual std::string getFolderIconNameForFolderType(std::int32_t folderType, std::int32_t storeType) = 0;
  virtual std::wstring getTooltipForStore(const std::shared_ptr<OrvaneMIMEEngineCommon::IAssetStore>& store) = 0;
  // Told after the store's row went.
  virtual void removedStoreFromView(const std::shared_ptr<OrvaneMIMEEngineCommon::IAssetStore>& store) = 0;
  // File names dragged over the tree / dropped on it.
  virtual bool validateDrop(const std::vector<std::string>& fileNames) { (void)fileNames; return false; }
  virtual bool acceptDrop(const std::vector<std::string>& fileNames) { (void)fileNames; return false; }
  virtual void performHeaderRowClickForStore(const std::shared_ptr<OrvaneMIMEEngineCommon::IAssetStore>& store) {
    (void)store;
  }
};

// The outline view.
class IFolderView {
 public:
  virtual ~IFolderView() = default;
  // The rows changed: show them again, every row expanded.
  virtual void reloadData() = 0;
  // Only ticks or visibility changed: redraw.
  virtual void updateDisplay() = 0;
  // A filter, flag or option changed.
  virtual void propertiesChanged() = 0;
};

// A kind of folder of which a selection leaves out folders with items.
struct KindLeftOut {
  int filter = 0;            // the type filter's index
  std::int64_t items = 0;    // counted items in its unticked folders
  std::int64_t folders = 0;  // its unticked folders with items
};

// Per-type selection state of a filter.
enum SelectionState : std::int32_t { SelectionNoFolders = -2, SelectionMixed = -1, SelectionNone = 0, SelectionAll = 1 };

class FolderViewController {
 public:
  static constexpr int kFilterCount = 5;  // mail, contacts, calendars, tasks, notes
  static std::int32_t FilterFolderType(int index);
  static constexpr int kRowHeight = 22, kHeaderRowHeight = 36;
  static constexpr int kIconSize = 18, kHeaderIconSize = 24;

  void setView(IFolderView* view) { view_ = view; }
  void setStoreViewDelegate(IStoreViewDelegate* delegate) { delegate_ = delegate; }
  IStoreViewDelegate* storeViewDelegate() const { return delegate_; }

  void addStoreToFolderView(const std::shared_ptr<OrvaneMIMEEngineCommon::IAssetStore>& store);
  void reloadStore(const std::shared_ptr<OrvaneMIMEEngineCommon::IAssetStore>& store);
  void removeStoreFromFolderView(const std::shared_ptr<OrvaneMIMEEngineCommon::IAssetStore>& store);
  void removeAllStores();
  void clear();
  void invalidateView();
  void updateDisplay();

  // Appends the ticked (or unticked) folders below node (none: the root) in display order.
  void getSelectedItems(const TreeNode::Ptr& node, std::vector<std::shared_ptr<FolderNodeData>>& out) const;
  void getUnselectedItems(const TreeNode::Ptr& node, std::vector<std::shared_ptr<FolderNodeData>>& out) const;
  // The rows a context-menu command applies to: all selected rows when the
  // clicked row is among them, else the clicked row alone; none without a click.
  static std::vector<TreeNode::Ptr> getContextRows(const TreeNode::Ptr& clicked,
                                                   const std::vector<TreeNode::Ptr>& selectedRows);

  // ---- the outline view's data source and delegate ----
  TreeNode::Ptr rootNode() const { return root_; }
  std::size_t numberOfChildren(const TreeNode::Ptr& item) const;
  TreeNode::Ptr child(const TreeNode::Ptr& item, std::size_t index) const;
  bool isItemExpandable(const TreeNode::Ptr& item) const;
  bool isStoreRow(const TreeNode::Ptr& item) const;
  bool isGroupItem(const TreeNode::Ptr& item) const { return showHeaderRows_ && isStoreRow(item); }
  int heightOfRow(const TreeNode::Ptr& item) const { return isGroupItem(item) ? kHeaderRowHeight : kRowHeight; }
  std::wstring toolTip(const TreeNode::Ptr& item) const;
  // Why a file's row shows no folder below it; empty when it shows some.
  std::wstring emptyNote(const TreeNode::Ptr& item) const;
  // The row's icon name, resolved through the delegate on first use.
  std::string iconFor(const TreeNode::Ptr& item) const;
  // A click on a row's box. fullWidth: the close icon of a header row;
  // excludeChildren: the modifier that limits the tick to the row itself.
  void setObjectValue(const TreeNode::Ptr& item, bool value, bool fullWidth, bool excludeChildren);

  // ---- ticks and filters ----
  void setSelectedForTreeNode(const TreeNode::Ptr& node, bool value, std::int32_t folderType, bool includeChildren);
  std::int32_t getSelectedForTreeNode(const TreeNode::Ptr& node, std::int32_t folderType) const;
  void updateAllItemStatusForContainerClass(std::int32_t folderType);
  void updateHasSelectedFolders();
  // A click on a per-type box: off and mixed go to on, on goes to off.
  void clickSelectionFilter(int index);
  // Sets a filter as the user would; a mixed value is not taken.
  void setSelectionFilter(int index, std::int32_t value);
  // Unticks every ticked folder of a type (hidden ones too) and marks it held
  // off; releasing ticks the held ones again, so a format without a place for
  // a kind takes nothing of the user's choice with it.
  // With a store: only that file's folders.
  void holdOffFoldersOfType(std::int32_t folderType,
                            const std::shared_ptr<OrvaneMIMEEngineCommon::IAssetStore>& store = nullptr);
  void releaseFoldersOfType(std::int32_t folderType);
  // The kinds of which a folder with items is not ticked, whether or not other
  // folders of the kind are; with a store, in that file alone.
  std::vector<KindLeftOut> kindsLeftOut(const std::shared_ptr<OrvaneMIMEEngineCommon::IAssetStore>& store = nullptr) const;

  std::int32_t selectionFilter(int index) const { return filters_.at(static_cast<std::size_t>(index)); }
  bool hasFolders(int index) const { return has_.at(static_cast<std::size_t>(index)); }
  bool hasOpenedStores() const { return hasOpenedStores_; }
  bool hasSelectedFolders() const { return hasSelectedFolders_; }
  // Locked: clicks on boxes, filters and close icons change nothing.
  void setLocked(bool locked) { locked_ = locked; }
  bool isLocked() const { return locked_; }
  bool ignoreEmptyFolders() const { return ignoreEmptyFolders_; }
  void setIgnoreEmptyFolders(bool ignore);
  bool showHeaderRows() const { return showHeaderRows_; }
  void setShowHeaderRows(bool show);

  // ---- building ----
  void populateTreeForAssetFolder(const std::shared_ptr<OrvaneMIMEEngineCommon::IAssetFolder>& folder,
                                  const TreeNode::Ptr& parent, std::size_t depth = 0);
  void updateEmptyFolderStatus(const TreeNode::Ptr& node);
  bool markEmptyChildrenForTreeNode(const TreeNode::Ptr& node);
  void unMarkEmptyChildrenForTreeNode(const TreeNode::Ptr& node);

  static std::shared_ptr<FolderNodeData> payload(const TreeNode::Ptr& node);

 private:
  void forEachFolder(const TreeNode::Ptr& node, const std::function<void(FolderNodeData&)>& visit) const;
  TreeNode::Ptr findStoreRow(const std::shared_ptr<OrvaneMIMEEngineCommon::IAssetStore>& store) const;
  void collect(const TreeNode::Ptr& node, bool selected, std::vector<std::shared_ptr<FolderNodeData>>& out) const;
  void storeChanged();
  void reload();
  void changed();

  IFolderView* view_ = nullptr;
  IStoreViewDelegate* delegate_ = nullptr;
  TreeNode::Ptr root_;
  bool isSelfUpdating_ = false;
  bool locked_ = false;
  bool ignoreEmptyFolders_ = false;
  bool showHeaderRows_ = false;
  std::array<std::int32_t, kFilterCount> filters_{SelectionNoFolders, SelectionNoFolders, SelectionNoFolders,
                                                  SelectionNoFolders, SelectionNoFolders};
  std::array<bool, kFilterCount> has_{};
  bool hasOpenedStores_ = false;
  bool hasSelectedFolders_ = false;
};

}  // namespace OrvaneConverter
