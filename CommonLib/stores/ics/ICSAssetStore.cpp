#include "stores/ics/ICSAssetStore.h"

#include <filesystem>
#include <system_error>

#include "core/OVFileSystem.h"
#include "core/TextConversion.h"
#include "stores/DirectoryTreeScan.h"
#include "stores/ics/ICSAssetFolder.h"

namespace OrvaneMIMEEngineCommon {

namespace fs = std::filesystem;

ICSAssetStore::ICSAssetStore(const std::string& path, const std::string& location, const std::wstring& displayName,
                             bool merge, const std::string& databasePath, bool tasks)
    : AssetStoreBase(path, displayName.empty() ? std::wstring(L"EML Store") : displayName, StoreTypeICalendar,
                     databasePath),
      mergeFlag(merge),
      location(location),
      taskFlag(tasks) {}

ICSAssetStore::~ICSAssetStore() = default;

std::int32_t ICSAssetStore::Open(std::shared_ptr<IProgressPresenter> presenter,
                                 std::shared_ptr<ICancelable> cancelToken, std::shared_ptr<ILogger> logger,
                                 bool writable, bool reload, std::shared_ptr<void> reserved1,
                                 std::shared_ptr<void> reserved2) {
  std::lock_guard<std::recursive_mutex> lock(storeMutex);
  if (isOpen) return 0;
  std::int32_t result = 2;
  try {
    result = AssetStoreBase::Open(presenter, cancelToken, logger, writable, reload, reserved1, reserved2);
    if (result == 0) {
      const std::string root = GetPath();
      if (writable) OVFileSystem::CreateFolderTree(OVPath(std::make_shared<OVFileSystem::OVPathTraitsFile>(), root));
      if (presenter) presenter->PostFilePath(UTF8ToWString(root));
      result = LoadFolderTree(presenter, cancelToken, logger);
      if (result == 0) {
        isOpen = true;
        PostOpenNotification();
      } else {
        SetRootFolder(nullptr);
      }
    }
  } catch (...) {
    result = 2;
  }
  cancelable.reset();
  return result;
}

bool ICSAssetStore::AcceptsFolderType(std::int32_t folderType) { return folderType == FolderTypeCalendar; }

std::int32_t ICSAssetStore::SetLocations(const std::vector<std::shared_ptr<ILocationBase>>& locations) {
  std::lock_guard<std::recursive_mutex> lock(storeMutex);
  if (auto rc = AssetStoreBase::SetLocations(locations)) return rc;
  location = GetPath();
  if (locations.size() > 1)
    if (auto second = std::dynamic_pointer_cast<StorageLocation>(locations[1])) location = second->GetLocalPath();
  return 0;
}

std::shared_ptr<IAssetFolderMutable> ICSAssetStore::GetDefaultFolderMutable(std::int32_t assetKind, bool create) {
  std::lock_guard<std::recursive_mutex> lock(folderTreeMutex);
  const bool makes = assetKind == AssetKindCalendarEvent || (taskFlag && assetKind == AssetKindTask);
  if (makes && !defaultFolder) {
    bool make = create;
    if (create) {
      OVFileSystem::CreateFolderTree(OVPath(std::make_shared<OVFileSystem::OVPathTraitsFile>(), location));
    } else {
      std::error_code ec;
      make = fs::exists(fs::status(location, ec));
    }
    if (make) {
      auto self = std::static_pointer_cast<IAssetStoreMutable>(shared_from_this());
      defaultFolder = std::make_shared<ICSAssetFolder>(location, self, std::weak_ptr<IAssetFolderMutable>(),
                                                       mergeFlag, true, taskFlag);
      defaultFolder->RefreshAssetCount();
      if (auto root = std::dynamic_pointer_cast<AssetFolderBase>(GetRootFolderMutable()))
        root->AddSubFolder(defaultFolder);
    }
  }
  return defaultFolder;
}

std::int32_t ICSAssetStore::LoadFolderTree(std::shared_ptr<IProgressPresenter> presenter,
                                           std::shared_ptr<ICancelable> cancelToken, std::shared_ptr<ILogger>) {
  auto self = std::static_pointer_cast<IAssetStoreMutable>(shared_from_this());
  auto root = std::make_shared<ICSAssetFolder>(GetPath(), self, std::weak_ptr<IAssetFolderMutable>(), mergeFlag,
                                               false, taskFlag);
  if (auto rc = root->RefreshAssetCount()) return rc;
  const std::int32_t rc = ScanFolderTree(GetPath(), root, presenter, cancelToken);
  SetRootFolder(root);
  return rc;
}

std::int32_t ICSAssetStore::ScanFolderTree(const std::string& directory, const std::shared_ptr<AssetFolderBase>& parent,
                                           const std::shared_ptr<IProgressPresenter>& presenter,
                                           const std::shared_ptr<ICancelable>& cancelToken) {
  auto self = std::static_pointer_cast<IAssetStoreMutable>(shared_from_this());
  auto makeFolder = [&](const std::string& path, const std::shared_ptr<AssetFolderBase>& folderParent) {
    return std::make_shared<ICSAssetFolder>(path, self, std::static_pointer_cast<IAssetFolderMutable>(folderParent),
                                            mergeFlag, false, taskFlag);
  };
  return ScanDirectoryTree(directory, parent, presenter, cancelToken, makeFolder);
}

}  // namespace OrvaneMIMEEngineCommon
