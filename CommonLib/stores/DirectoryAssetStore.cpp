#include "stores/DirectoryAssetStore.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/OVFileSystem.h"
#include "stores/DirectoryAssetFolder.h"
#include "core/PathDisplay.h"
#include "core/TextConversion.h"

namespace OrvaneMIMEEngineCommon {

namespace fs = std::filesystem;

DirectoryAssetStore::DirectoryAssetStore(const std::string& path, const std::wstring& displayName,
                                         std::int32_t storeType, const std::string& databasePath,
                                         const std::string& defaultLocation)
    : AssetStoreBase(path, displayName, storeType, databasePath), defaultLocation(defaultLocation) {}

std::int32_t DirectoryAssetStore::SetLocations(const std::vector<std::shared_ptr<ILocationBase>>& locations) {
  std::lock_guard<std::recursive_mutex> lock(storeMutex);
  if (auto rc = AssetStoreBase::SetLocations(locations)) return rc;
  defaultLocation = GetPath();
  if (locations.size() > 1)
    if (auto second = std::dynamic_pointer_cast<StorageLocation>(locations[1]))
      defaultLocation = second->GetLocalPath();
  return 0;
}

std::int32_t DirectoryAssetStore::Open(std::shared_ptr<IProgressPresenter> presenter,
                                       std::shared_ptr<ICancelable> cancelToken, std::shared_ptr<ILogger> logger,
                                       bool writable, bool reload, std::shared_ptr<void> reserved1,
                                       std::shared_ptr<void> reserved2) {
  return OpenDirectoryTree(
      writable,
      [&] {
        if (writable) MakeSkeleton();
        if (presenter) presenter->PostFilePath(PathToDisplay(GetPath()));
        return LoadFolderTree(presenter, cancelToken, logger);
      },
      [&] { return AssetStoreBase::Open(presenter, cancelToken, logger, writable, reload, reserved1, reserved2); },
      cancelToken);
}

std::int32_t DirectoryAssetStore::OpenDirectoryTree(bool writable, const std::function<std::int32_t()>& load,
                                                    const std::function<std::int32_t()>& prepare,
                                                    const std::shared_ptr<ICancelable>& cancelToken) {
  std::lock_guard<std::recursive_mutex> lock(storeMutex);
  if (isOpen) return 0;
  openError_ = 0;
  std::int32_t result = 2;
  try {
    result = prepare ? prepare() : 0;
    if (result == 0 && writable &&
        !OVFileSystem::CreateFolderTree(OVPath(std::make_shared<OVFileSystem::OVPathTraitsFile>(), GetPath()),
                                        &rootMadeNow_)) {
      // Nothing can be written below it: its items fail with this cause,
      // not with a file said to be missing in it.
      openError_ = errno;
      result = 2;
    }
    if (result == 0) {
      if (writable) {
        // Output goes through the root's descriptor from now on (or that of the folder above it).
        outputAnchor_ = OVFileSystem::AnchorOutputFolder(GetPath());
      }
      result = load();
      rootMadeNow_ = false;
      if (cancelToken && cancelToken->IsCanceled()) {
        // A cancelled open leaves no tree, whole or half loaded, behind.
        SetRootFolder(nullptr);
        if (result == 0) result = 1;
      }
      if (result == 0) {
        isOpen = true;
        PostOpenNotification();
      }
    }
  } catch (...) {
    rootMadeNow_ = false;
    result = 2;
  }
  cancelable.reset();
  return result;
}

std::shared_ptr<AssetFolderBase> DirectoryAssetStore::MakeDefaultFolder(
    bool create, const std::function<std::shared_ptr<AssetFolderBase>(const std::string& location)>& make) {
  bool made = create;
  if (create) {
    OVFileSystem::CreateFolderTree(OVPath(std::make_shared<OVFileSystem::OVPathTraitsFile>(), defaultLocation));
  } else {
    std::error_code ec;
    made = fs::exists(fs::status(defaultLocation, ec));
  }
  if (!made) return nullptr;
  std::shared_ptr<AssetFolderBase> folder = make(defaultLocation);
  folder->RefreshAssetCount();
  if (auto root = std::dynamic_pointer_cast<AssetFolderBase>(GetRootFolderMutable())) root->AddSubFolder(folder);
  return folder;
}

std::int32_t DirectoryAssetStore::CountRootFiles(DirectoryAssetFolder& root) {
  if (!RootMadeNow()) return root.RefreshAssetCount();
  root.CountNoFiles();
  return 0;
}

}  // namespace OrvaneMIMEEngineCommon
