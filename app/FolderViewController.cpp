/*
 * Keeps the folder tree of the opened stores: an invisible root with no payload, one row per
 * store, and below each row that store's folders, filled recursively with a FolderNodeData each.
 * Ticks live on the payloads. setObjectValue, setSelectionFilter and the hold-off calls change
 * them, and updateAllItemStatusForContainerClass then works out, for each of the kind filters,
 * whether its folders are all, none or mixed ticked, and whether anything is ticked at all. Hiding
 * empty folders marks nodes not live, and collection and filter states skip those. The view and
 * the delegate are optional: each call to them is skipped when absent.
 */
#include "app/FolderViewController.h"

#include <algorithm>
#include <map>

#include "assets/AssetTypes.h"
#include "assets/pst/PSTAssetFolder.h"

namespace OrvaneConverter {

using namespace OrvaneMIMEEngineCommon;

namespace {
constexpr std::size_t kMaxDepth = 512;  // a damaged file's folders may list their own ancestors
}

std::int32_t FolderViewController::FilterFolderType(int index) {
  static const std::int32_t kTypes[kFilterCount] = {FolderTypeMail, FolderTypeContacts, FolderTypeCalendar,
                                                    FolderTypeTasks, FolderTypeNotes};
  // Indexes 0 to 4 map to mail, contacts, calendar, tasks and notes; any other index gives 0.
  return index >= 0 && index < kFilterCount ? kTypes[index] : 0;
}

std::shared_ptr<FolderNodeData> FolderViewController::payload(const TreeNode::Ptr& node) {
  // A null node, or a node whose payload is not a FolderNodeData (such as the invisible root),
  // gives null.
  return node ? std::dynamic_pointer_cast<FolderNodeData>(node->nodeData()) : nullptr;
}

void FolderViewController::changed() {
  if (view_) view_->propertiesChanged();
}

void FolderViewController::reload() {
  if (view_) view_->reloadData();
}

// Depth past kMaxDepth ends the recursion, so a folder that lists its own ancestor stops there
// instead of recursing without end.
void FolderViewController::populateTreeForAssetFolder(const std::shared_ptr<IAssetFolder>& folder,
                                                      const TreeNode::Ptr& parent, std::size_t depth) {
  // Journal folders get rows too: their entries have no output, but a run names each in its log.
  if (!folder || depth > kMaxDepth) return;
  auto node = TreeNode::treeNodeWithData(std::make_shared<FolderNodeData>(folder));
  for (const auto& sub : folder->GetSubFolders()) populateTreeForAssetFolder(sub, node, depth + 1);
  // The node is attached to its parent only once its whole subtree is built.
  parent->addChild(node);
}

// The shared tail after a store is added or read again: re-mark empty folders, reload the view,
// and recompute every kind filter, since the store-root type chooses them all.
void FolderViewController::storeChanged() {
  updateEmptyFolderStatus(root_);
  reload();
  updateAllItemStatusForContainerClass(FolderTypeStoreRoot);
  hasOpenedStores_ = true;
  changed();
}

void FolderViewController::addStoreToFolderView(const std::shared_ptr<IAssetStore>& store) {
  if (!store) return;
  // The invisible root is made on the first store, and clear drops it.
  if (!root_) root_ = TreeNode::treeNodeWithData(nullptr);
  populateTreeForAssetFolder(store->GetRootFolder(FolderTypeStoreRoot), root_);
  storeChanged();
}

TreeNode::Ptr FolderViewController::findStoreRow(const std::shared_ptr<IAssetStore>& store) const {
  if (!root_ || !store) return nullptr;
  for (const auto& row : root_->allchildren()) {
    auto data = payload(row);
    // Rows are matched by the store object's identity; only rows directly under the root are
    // searched, and the first match wins.
    if (data && data->getFolder()->GetStore().get() == store.get()) return row;
  }
  return nullptr;
}

// A folder across two readings of its file: its node in a personal-folder
// file (its name changes with the code page), else its path.
static std::string FolderIdentity(const std::shared_ptr<IAssetFolder>& folder) {
  // A personal-folder node id is prefixed with "node "; other folders use their id.
  if (auto pst = std::dynamic_pointer_cast<PSTAssetFolder>(folder))
    if (const auto node = pst->GetNodeId()) return "node " + std::to_string(*node);
  return folder->GetId();
}

void FolderViewController::reloadStore(const std::shared_ptr<IAssetStore>& store) {
  auto row = findStoreRow(store);
  if (!row) return;
  // The file's folders read again (with another code page) keep their ticks.
  std::map<std::string, std::pair<bool, bool>> ticks;  // id: selected, held off
  // allchildren covers hidden rows too, so folders hidden as empty keep their ticks as well.
  for (const auto& child : row->allchildren())
    forEachFolder(child, [&](FolderNodeData& data) {
      ticks[FolderIdentity(data.getFolder())] = {data.isSelected(), data.isHeldOff()};
    });
  row->removeAllChildren();
  // The store row keeps its own payload and tick; its new sub-folders start at depth 1, as they
  // would below the root.
  row->setIsLeaf(true);
  auto rootFolder = store->GetRootFolder(FolderTypeStoreRoot);
  if (rootFolder)
    for (const auto& sub : rootFolder->GetSubFolders()) populateTreeForAssetFolder(sub, row, 1);
  // A folder not found in the earlier reading keeps FolderNodeData's defaults: ticked, not held
  // off.
  for (const auto& child : row->allchildren())
    forEachFolder(child, [&](FolderNodeData& data) {
      const auto kept = ticks.find(FolderIdentity(data.getFolder()));
      if (kept == ticks.end()) return;
      data.setIsSelected(kept->second.first);
      data.setIsHeldOff(kept->second.second);
    });
  storeChanged();
}

void FolderViewController::removeStoreFromFolderView(const std::shared_ptr<IAssetStore>& store) {
  if (auto row = findStoreRow(store)) {
    root_->removeChild(row);
    reload();
    updateAllItemStatusForContainerClass(FolderTypeStoreRoot);
    // The delegate hears of the removal only after the row is gone and the filters are recomputed.
    if (delegate_) delegate_->removedStoreFromView(store);
  }
  // Recomputed even when the store had no row.
  hasOpenedStores_ = root_ && root_->numberOfChildren() > 0;
  changed();
}

void FolderViewController::removeAllStores() {
  if (!root_) return;
  for (const auto& row : root_->children())
    if (auto data = payload(row)) removeStoreFromFolderView(data->getFolder()->GetStore());
}

void FolderViewController::clear() {
  // Every store is forgotten at once, without telling the delegate of each.
  root_.reset();
  reload();
}

void FolderViewController::invalidateView() { reload(); }

void FolderViewController::updateDisplay() {
  if (view_) view_->updateDisplay();
}

void FolderViewController::collect(const TreeNode::Ptr& node, bool selected,
                                   std::vector<std::shared_ptr<FolderNodeData>>& out) const {
  if (!node) return;
  auto data = payload(node);
  // Store rows never count. When empty folders are hidden, folders counted zero are left out,
  // while uncounted ones (-1) still count.
  if (data && data->isSelected() == selected && data->folderType() != FolderTypeStoreRoot &&
      !(ignoreEmptyFolders_ && data->contentCount() == 0))
    out.push_back(data);
  // A hidden child is skipped together with its whole subtree.
  for (const auto& child : node->allchildren())
    if (child->isLive()) collect(child, selected, out);
}

void FolderViewController::getSelectedItems(const TreeNode::Ptr& node,
                                             std::vector<std::shared_ptr<FolderNodeData>>& out) const {
  // A null node means the whole tree.
  collect(node ? node : root_, true, out);
}

void FolderViewController::getUnselectedItems(const TreeNode::Ptr& node,
                                               std::vector<std::shared_ptr<FolderNodeData>>& out) const {
  collect(node ? node : root_, false, out);
}

std::vector<TreeNode::Ptr> FolderViewController::getContextRows(const TreeNode::Ptr& clicked,
                                                                const std::vector<TreeNode::Ptr>& selectedRows) {
  if (!clicked) return {};
  // A right click on one of the selected rows acts on the whole selection; otherwise it acts on
  // the clicked row alone.
  if (containsObjectIdenticalTo(selectedRows, clicked)) return selectedRows;
  return {clicked};
}

std::size_t FolderViewController::numberOfChildren(const TreeNode::Ptr& item) const {
  // A null item stands for the invisible root, which has 0 children before the first store.
  if (!item) return root_ ? root_->numberOfChildren() : 0;
  return item->numberOfChildren();
}

TreeNode::Ptr FolderViewController::child(const TreeNode::Ptr& item, std::size_t index) const {
  const TreeNode::Ptr& node = item ? item : root_;
  return node ? node->childAtIndex(index) : nullptr;
}

bool FolderViewController::isItemExpandable(const TreeNode::Ptr& item) const {
  // The top level (null item) is always expandable.
  return !item || item->numberOfChildren() > 0;
}

bool FolderViewController::isStoreRow(const TreeNode::Ptr& item) const {
  auto data = payload(item);
  return data && data->folderType() == FolderTypeStoreRoot;
}

std::wstring FolderViewController::toolTip(const TreeNode::Ptr& item) const {
  auto data = payload(item);
  if (!data) return std::wstring();
  if (isGroupItem(item)) {
    std::wstring tip = delegate_ ? delegate_->getTooltipForStore(data->getFolder()->GetStore()) : std::wstring();
    // The note is added only for a store row that has nothing to show (see emptyNote).
    if (const std::wstring note = emptyNote(item); !note.empty()) tip += L"\n\nThis file shows " + note + L".";
    return tip;
  }
  if (item->numberOfChildren() > 0) return L"Ctrl + click to exclude subfolders from selection.";
  return std::wstring();
}

std::wstring FolderViewController::emptyNote(const TreeNode::Ptr& item) const {
  if (!isStoreRow(item)) return std::wstring();
  // A store with 3 folders, all hidden as empty, gives "no folder with items; untick "Hide empty
  // folders" to see its 3 folders".
  const std::size_t folders = item->allchildren().size();
  if (folders == 0) return L"no folders to convert";
  if (item->numberOfChildren() > 0) return std::wstring();
  return L"no folder with items; untick \"Hide empty folders\" to see its " + std::to_wstring(folders) +
         (folders == 1 ? L" folder" : L" folders");
}

std::string FolderViewController::iconFor(const TreeNode::Ptr& item) const {
  auto data = payload(item);
  if (!data) return std::string();
  // The icon name is asked of the delegate once and cached; setShowHeaderRows clears the cache.
  if (data->iconRep().empty() && delegate_) {
    auto store = data->getFolder()->GetStore();
    data->setIconRep(delegate_->getFolderIconNameForFolderType(data->folderType(), store ? store->GetStoreType() : 0));
  }
  return data->iconRep();
}

void FolderViewController::setObjectValue(const TreeNode::Ptr& item, bool value, bool fullWidth,
                                          bool excludeChildren) {
  auto data = payload(item);
  if (!data || locked_) return;
  // With header rows shown, a full-width click is the row's close box: unticking it removes the
  // whole store from the view.
  if (fullWidth && showHeaderRows_) {
    // The close icon of a header row.
    data->setIsSelected(value);
    if (!value) removeStoreFromFolderView(data->getFolder()->GetStore());
    return;
  }
  // FolderTypeSubFolder matches every row. excludeChildren, the Ctrl + click the tooltip names,
  // changes the clicked row alone.
  setSelectedForTreeNode(item, value, FolderTypeSubFolder, !excludeChildren);
  // The rows below may be of every kind: each kind's box follows them.
  updateAllItemStatusForContainerClass(excludeChildren ? data->folderType() : FolderTypeSubFolder);
  updateDisplay();
}

void FolderViewController::setSelectedForTreeNode(const TreeNode::Ptr& node, bool value, std::int32_t folderType,
                                                  bool includeChildren) {
  const TreeNode::Ptr& at = node ? node : root_;
  if (!at) return;
  if (auto data = payload(at); data && (folderType == FolderTypeSubFolder || folderType == data->folderType())) {
    data->setIsSelected(value);
    data->setIsHeldOff(false);  // the user's choice now
  }
  if (!includeChildren) return;
  for (const auto& child : at->children()) setSelectedForTreeNode(child, value, folderType, true);
}

// The node's own state counts only when its type matches. Live children are merged, ignoring those
// with no folders of the type: All with All stays All, All with None gives Mixed.
std::int32_t FolderViewController::getSelectedForTreeNode(const TreeNode::Ptr& node, std::int32_t folderType) const {
  const TreeNode::Ptr& at = node ? node : root_;
  if (!at) return SelectionNoFolders;
  auto data = payload(at);
  std::int32_t result = SelectionNoFolders;
  if (data && data->folderType() == folderType) result = data->isSelected() ? SelectionAll : SelectionNone;
  for (const auto& child : at->allchildren()) {
    if (!child->isLive()) continue;
    const std::int32_t sub = getSelectedForTreeNode(child, folderType);
    if (sub == SelectionNoFolders) continue;
    if (result == SelectionNoFolders)
      result = sub;
    else if (result != sub)
      return SelectionMixed;
    // Once the state is mixed, no further child can change it, so the loop stops.
    if (result == SelectionMixed) return SelectionMixed;
  }
  return result;
}

void FolderViewController::updateAllItemStatusForContainerClass(std::int32_t folderType) {
  // While the flag is set, setSelectionFilter ignores calls, so writing filters_ here cannot send
  // ticks back into the tree.
  isSelfUpdating_ = true;
  for (int i = 0; i < kFilterCount; ++i) {
    // Sub-folder, type 8 and store-root recompute every kind; any other type recomputes only its
    // own filter.
    const bool chosen = folderType == FolderTypeSubFolder || folderType == 8 || folderType == FolderTypeStoreRoot ||
                        folderType == FilterFolderType(i);
    if (!chosen) continue;
    filters_[static_cast<std::size_t>(i)] = getSelectedForTreeNode(nullptr, FilterFolderType(i));
    // has_ records whether a kind has at least one live folder.
    has_[static_cast<std::size_t>(i)] = filters_[static_cast<std::size_t>(i)] != SelectionNoFolders;
  }
  updateHasSelectedFolders();
  isSelfUpdating_ = false;
  changed();
}

void FolderViewController::updateHasSelectedFolders() {
  hasSelectedFolders_ = false;
  // A kind counts as ticked when it has folders and is all or mixed ticked.
  for (std::size_t i = 0; i < kFilterCount; ++i)
    if (has_[i] && filters_[i] != SelectionNone) hasSelectedFolders_ = true;
}

void FolderViewController::clickSelectionFilter(int index) {
  if (index < 0 || index >= kFilterCount) return;
  // A filter that is fully ticked is unticked; any other state, mixed included, becomes fully
  // ticked.
  setSelectionFilter(index, filters_[static_cast<std::size_t>(index)] == SelectionAll ? SelectionNone : SelectionAll);
}

void FolderViewController::setSelectionFilter(int index, std::int32_t value) {
  // Mixed is a computed state only, so a request to set it is ignored.
  if (isSelfUpdating_ || locked_ || index < 0 || index >= kFilterCount || value == SelectionMixed) return;
  filters_[static_cast<std::size_t>(index)] = value;
  // Every folder of the filter's kind under the root takes the new tick, and its hold-off is
  // cleared.
  setSelectedForTreeNode(nullptr, value != 0, FilterFolderType(index), true);
  updateDisplay();
  updateHasSelectedFolders();
  changed();
}

void FolderViewController::forEachFolder(const TreeNode::Ptr& node,
                                         const std::function<void(FolderNodeData&)>& visit) const {
  if (!node) return;
  if (auto data = payload(node)) visit(*data);
  for (const auto& child : node->allchildren()) forEachFolder(child, visit);
}

void FolderViewController::holdOffFoldersOfType(std::int32_t folderType, const std::shared_ptr<IAssetStore>& store) {
  bool changedAny = false;
  // A store limits the search to its own row; without one, every store is searched. Only ticked
  // folders of the type are held off.
  forEachFolder(store ? findStoreRow(store) : root_, [&](FolderNodeData& data) {
    if (data.folderType() != folderType || !data.isSelected()) return;
    data.setIsSelected(false);
    data.setIsHeldOff(true);
    changedAny = true;
  });
  // Nothing unticked means no refresh.
  if (!changedAny) return;
  updateAllItemStatusForContainerClass(folderType);
  updateDisplay();
}

void FolderViewController::releaseFoldersOfType(std::int32_t folderType) {
  bool changedAny = false;
  // Release covers every store, and it reticks only folders that were held off, not ones the user
  // unticked.
  forEachFolder(root_, [&](FolderNodeData& data) {
    if (data.folderType() != folderType || !data.isHeldOff()) return;
    data.setIsHeldOff(false);
    data.setIsSelected(true);
    changedAny = true;
  });
  if (!changedAny) return;
  updateAllItemStatusForContainerClass(folderType);
  updateDisplay();
}

std::vector<KindLeftOut> FolderViewController::kindsLeftOut(const std::shared_ptr<IAssetStore>& store) const {
  // Two unticked contact folders with 10 and 5 items give one entry: items 15, folders 2, filter
  // 1. Folders with 0 items or never counted add nothing.
  std::array<KindLeftOut, kFilterCount> kinds{};
  const TreeNode::Ptr from = store ? findStoreRow(store) : root_;
  if (!from) return {};
  // Every unticked folder with items counts, also where other folders of its kind are ticked.
  forEachFolder(from, [&](FolderNodeData& data) {
    for (int i = 0; i < kFilterCount; ++i) {
      const auto at = static_cast<std::size_t>(i);
      if (data.folderType() != FilterFolderType(i) || data.isSelected() || data.contentCount() <= 0) continue;
      kinds[at].items += data.contentCount();
      ++kinds[at].folders;
    }
  });
  std::vector<KindLeftOut> out;
  for (int i = 0; i < kFilterCount; ++i) {
    const auto at = static_cast<std::size_t>(i);
    // Kinds with nothing left out are dropped, so an empty result means every folder with items is
    // ticked.
    if (kinds[at].items == 0) continue;
    kinds[at].filter = i;
    out.push_back(kinds[at]);
  }
  return out;
}

void FolderViewController::setIgnoreEmptyFolders(bool ignore) {
  ignoreEmptyFolders_ = ignore;
  // Live marks are redone before the reload, so the view shows the new set at once.
  updateEmptyFolderStatus(root_);
  reload();
  // The kind boxes follow the folders shown: a kind whose folders come back is offered again.
  updateAllItemStatusForContainerClass(FolderTypeStoreRoot);
}

void FolderViewController::setShowHeaderRows(bool show) {
  if (show == showHeaderRows_) return;
  showHeaderRows_ = show;
  // Store rows change size: their icons are resolved again.
  if (root_)
    for (const auto& row : root_->allchildren())
      if (auto data = payload(row)) data->setIconRep(std::string());
  reload();
  // Show or hide header rows changes no tick, but the flag is worked out again from the current
  // filter states.
  updateHasSelectedFolders();
  changed();
}

void FolderViewController::updateEmptyFolderStatus(const TreeNode::Ptr& node) {
  if (!node) return;
  // Hiding marks from the bottom up; showing makes every node live again.
  if (ignoreEmptyFolders_)
    markEmptyChildrenForTreeNode(node);
  else
    unMarkEmptyChildrenForTreeNode(node);
}

bool FolderViewController::markEmptyChildrenForTreeNode(const TreeNode::Ptr& node) {
  bool anyLive = false;
  for (const auto& child : node->allchildren())
    if (child->isLive() && markEmptyChildrenForTreeNode(child)) anyLive = true;
  auto data = payload(node);
  // The invisible root and every file's row stay: hiding a whole file would
  // leave the user nothing to see of it. A folder never counted is not known to be empty.
  const bool live = !data || data->folderType() == FolderTypeStoreRoot || data->contentCount() != 0 || anyLive;
  node->setIsLive(live);
  return live;
}

void FolderViewController::unMarkEmptyChildrenForTreeNode(const TreeNode::Ptr& node) {
  // Every node in the subtree becomes live, hidden ones included.
  node->setIsLive(true);
  for (const auto& child : node->allchildren()) unMarkEmptyChildrenForTreeNode(child);
}

}  // namespace OrvaneConverter
