/*
 * Builds the folder tree of an EML store from its directory tree. LoadFolderTree counts the store
 * directory's own files, picks the root and starts ScanDirectory. ScanDirectory walks the
 * sub-directories depth first, recounting each one and attaching it to its parent only after its
 * own children are known. Every folder holds a weak reference to the store taken through
 * shared_from_this, so the store must already be owned by a shared_ptr when the tree is loaded.
 */
#include "stores/eml/EMLAssetStore.h"

#include <filesystem>

#include "core/PathDisplay.h"
#include "core/TextConversion.h"
#include "stores/eml/EMLAssetFolder.h"

namespace OrvaneMIMEEngineCommon {

namespace fs = std::filesystem;

// The path is passed both as the store's location and as the base's last argument; an empty
// display name becomes "EML Store".
EMLAssetStore::EMLAssetStore(const std::string& path, const std::wstring& displayName, bool keepEmptyFolders,
                             const std::string& databasePath)
    : DirectoryAssetStore(path, displayName.empty() ? std::wstring(L"EML Store") : displayName, StoreTypeEML,
                          databasePath, path),
      keepEmptyFolders(keepEmptyFolders) {}

EMLAssetStore::~EMLAssetStore() = default;

bool EMLAssetStore::AcceptsFolderType(std::int32_t folderType) { return folderType == FolderTypeMail; }

// Runs under the folder-tree lock; e-mail gets the current root and every other kind gets null.
std::shared_ptr<IAssetFolderMutable> EMLAssetStore::GetDefaultFolderMutable(std::int32_t assetKind, bool) {
  std::lock_guard<std::recursive_mutex> lock(folderTreeMutex);
  if (assetKind != AssetKindEmail) return nullptr;
  return GetRootFolderMutable();
}

std::int32_t EMLAssetStore::LoadFolderTree(std::shared_ptr<IProgressPresenter> presenter,
                                           std::shared_ptr<ICancelable> cancelToken, std::shared_ptr<ILogger>) {
  auto self = std::static_pointer_cast<IAssetStoreMutable>(shared_from_this());
  const std::string root = GetPath();
  auto directoryRoot = std::make_shared<EMLAssetFolder>(root, self, std::weak_ptr<IAssetFolderMutable>(), true);
  // A non-zero count result ends the load before any root is set.
  if (auto rc = CountRootFiles(*directoryRoot)) return rc;
  std::shared_ptr<AssetFolderBase> top = directoryRoot;
  // Example: a store directory with 3 .eml files and a sub-directory Inbox gives a nameless root
  // holding the store folder (3 items) and Inbox side by side. With no files there, the store
  // folder itself is the root and Inbox is its child.
  if (directoryRoot->GetAssetCount() > 0) {
    // Items in the store directory itself: a nameless root holds its folder
    // and, beside it, its sub-directories.
    auto wrapper = std::make_shared<EMLAssetFolder>(std::string(), self, std::weak_ptr<IAssetFolderMutable>(), true);
    wrapper->AddSubFolder(directoryRoot);
    top = wrapper;
  }
  SetRootFolder(top);
  // A root the run has just made is only posted, not listed, so nothing found in it is read as a
  // folder.
  return ScanDirectory(root, top, presenter, cancelToken, 0, !RootMadeNow());
}

std::int32_t EMLAssetStore::ScanDirectory(const std::string& directory, const std::shared_ptr<AssetFolderBase>& parent,
                                          const std::shared_ptr<IProgressPresenter>& presenter,
                                          const std::shared_ptr<ICancelable>& cancelToken, std::size_t depth,
                                          bool list) {
  // Depth counts from 0 at the store directory and grows by one per level.
  if (depth >= kMaxFolderDepth) return 0;  // a link loop in the tree ends here
  try {
    if (presenter) presenter->PostProgressMessage(PathToDisplay(directory));
    if (!list) return 0;
    auto self = std::static_pointer_cast<IAssetStoreMutable>(shared_from_this());
    for (const auto& entry : fs::directory_iterator(directory)) {
      // Cancellation returns 1 at once, and every level above passes it up; folders attached so
      // far stay in place.
      if (cancelToken && cancelToken->IsCanceled()) return 1;
      if (!entry.is_directory()) continue;
      auto folder = std::make_shared<EMLAssetFolder>(entry.path().string(), self,
                                                     std::static_pointer_cast<IAssetFolderMutable>(parent), false);
      if (auto rc = folder->RefreshAssetCount()) return rc;
      if (auto rc = ScanDirectory(entry.path().string(), folder, presenter, cancelToken, depth + 1)) return rc;
      // Checked after the recursion, so a directory whose only content is a kept sub-directory is
      // kept too; with keepEmptyFolders every directory is added.
      if (keepEmptyFolders || folder->GetAssetCount() != 0 || folder->GetSubFolderCount() != 0)
        parent->AddSubFolder(folder);
    }
  } catch (const std::exception&) {
    // A directory that cannot be listed counts as empty; its siblings go on.
  }
  return 0;
}

}  // namespace OrvaneMIMEEngineCommon
