/*
 * Presents a directory tree of iCalendar files as a store whose folders are all ICSAssetFolder
 * objects built with the store's merge and task flags. Open runs the base open and then
 * LoadFolderTree. LoadFolderTree builds a root over the store path, recounts it with
 * CountRootFiles, scans below it through ScanDirectoryTree and installs the root.
 * GetDefaultFolderMutable builds the default folder only on demand, under folderTreeMutex, and
 * keeps it in defaultFolder.
 */
#include "stores/ics/ICSAssetStore.h"

#include <filesystem>
#include <system_error>

#include "core/OVFileSystem.h"
#include "core/PathDisplay.h"
#include "core/TextConversion.h"
#include "stores/DirectoryTreeScan.h"
#include "stores/ics/ICSAssetFolder.h"

namespace OrvaneMIMEEngineCommon {

namespace fs = std::filesystem;

ICSAssetStore::ICSAssetStore(const std::string& path, const std::string& location, const std::wstring& displayName,
                             bool merge, const std::string& databasePath, bool tasks)
    : DirectoryAssetStore(path, displayName.empty() ? std::wstring(L"EML Store") : displayName, StoreTypeICalendar,
                          databasePath, location),
      mergeFlag(merge),
      taskFlag(tasks) {}

ICSAssetStore::~ICSAssetStore() = default;

StoreOpenResult ICSAssetStore::Open(const StoreOpenOptions& options) {
  auto prepare = [&] { return AssetStoreBase::Open(options); };
  auto load = [&] {
    if (options.presenter) options.presenter->PostFilePath(PathToDisplay(GetPath()));
    const std::int32_t result = LoadFolderTree(options.presenter, options.cancelable, options.logger);
    // LoadFolderTree installs its root even when the scan reports cancellation or a failed
    // recount, so this reset is what keeps a partial tree from staying on the store.
    if (result != 0) SetRootFolder(nullptr);
    return result;
  };
  return OpenDirectoryTree(options, load, prepare);
}

bool ICSAssetStore::AcceptsFolderType(std::int32_t folderType) { return folderType == FolderTypeCalendar; }

std::shared_ptr<IAssetFolderMutable> ICSAssetStore::GetDefaultFolderMutable(std::int32_t assetKind, bool create) {
  std::lock_guard<std::recursive_mutex> lock(folderTreeMutex);
  // Events always qualify, and tasks only in the task store. For example, a task kind asked of the
  // event store makes nothing and gets whatever default folder already exists, possibly null.
  const bool makes = assetKind == AssetKindCalendarEvent || (taskFlag && assetKind == AssetKindTask);
  // Once set, the cached folder is returned for every kind, and `create` no longer matters.
  if (makes && !defaultFolder)
    defaultFolder = std::static_pointer_cast<ICSAssetFolder>(MakeDefaultFolder(create, [&](const std::string& at) {
      // Unlike scanned folders, the default folder has no parent and passes true where they pass
      // false.
      return std::make_shared<ICSAssetFolder>(at, Self(), std::weak_ptr<IAssetFolderMutable>(), mergeFlag, true,
                                              taskFlag);
    }));
  return defaultFolder;
}

std::int32_t ICSAssetStore::LoadFolderTree(std::shared_ptr<IProgressPresenter> presenter,
                                           std::shared_ptr<ICancelable> cancelToken, std::shared_ptr<ILogger>) {
  auto self = std::static_pointer_cast<IAssetStoreMutable>(shared_from_this());
  auto root = std::make_shared<ICSAssetFolder>(GetPath(), self, std::weak_ptr<IAssetFolderMutable>(), mergeFlag,
                                               false, taskFlag);
  // A non-zero recount returns before any scan, so no root is installed.
  if (auto rc = CountRootFiles(*root)) return rc;
  const std::int32_t rc = ScanFolderTree(GetPath(), root, presenter, cancelToken);
  // The root is set even when the scan returned non-zero (for example 1 on cancel), leaving Open
  // to clear it.
  SetRootFolder(root);
  return rc;
}

std::int32_t ICSAssetStore::ScanFolderTree(const std::string& directory, const std::shared_ptr<AssetFolderBase>& parent,
                                           const std::shared_ptr<IProgressPresenter>& presenter,
                                           const std::shared_ptr<ICancelable>& cancelToken) {
  auto self = std::static_pointer_cast<IAssetStoreMutable>(shared_from_this());
  auto makeFolder = [&](const std::string& path, const std::shared_ptr<AssetFolderBase>& folderParent) {
    // Each child gets its scan parent and the same merge and task flags as the root.
    return std::make_shared<ICSAssetFolder>(path, self, std::static_pointer_cast<IAssetFolderMutable>(folderParent),
                                            mergeFlag, false, taskFlag);
  };
  // Only the root is scanned from here; one made just now holds nothing.
  return ScanDirectoryTree(directory, parent, presenter, cancelToken, makeFolder, 0, !RootMadeNow());
}

}  // namespace OrvaneMIMEEngineCommon
