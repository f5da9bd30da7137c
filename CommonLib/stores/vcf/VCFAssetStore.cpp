#include "stores/vcf/VCFAssetStore.h"

#include <filesystem>
#include <system_error>

#include "core/OVFileSystem.h"
#include "stores/DirectoryTreeScan.h"
#include "stores/vcf/VCFAssetFolder.h"

namespace OrvaneMIMEEngineCommon {

namespace fs = std::filesystem;

VCFAssetStore::VCFAssetStore(const std::string& path, const std::string& location, const std::wstring& displayName,
                             std::int32_t formatFlag, bool mergeContacts, const std::string& databasePath)
    : AssetStoreBase(path, displayName.empty() ? std::wstring(L"VCF Store") : displayName,
                     StoreTypeVCardAndNotes, databasePath),
      mergeContacts(mergeContacts),
      formatFlag(formatFlag),
      location(location) {}

VCFAssetStore::~VCFAssetStore() = default;

std::int32_t VCFAssetStore::Open(std::shared_ptr<IProgressPresenter> presenter,
                                 std::shared_ptr<ICancelable> cancelToken, std::shared_ptr<ILogger> logger,
                                 bool writable, bool, std::shared_ptr<void>, std::shared_ptr<void>) {
  std::lock_guard<std::recursive_mutex> lock(storeMutex);
  if (isOpen) return 0;
  std::int32_t result = 2;
  try {
    if (writable)
      OVFileSystem::CreateFolderTree(OVPath(std::make_shared<OVFileSystem::OVPathTraitsFile>(), GetPath()));
    result = LoadFolderTree(presenter, cancelToken, logger);
    if (result == 0) {
      isOpen = true;
      PostOpenNotification();
    }
  } catch (...) {
    result = 2;
  }
  cancelable.reset();
  return result;
}

bool VCFAssetStore::AcceptsFolderType(std::int32_t folderType) { return folderType == FolderTypeContacts; }

std::int32_t VCFAssetStore::SetLocations(const std::vector<std::shared_ptr<ILocationBase>>& locations) {
  std::lock_guard<std::recursive_mutex> lock(storeMutex);
  if (auto rc = AssetStoreBase::SetLocations(locations)) return rc;
  location = GetPath();
  if (locations.size() > 1)
    if (auto second = std::dynamic_pointer_cast<StorageLocation>(locations[1])) location = second->GetLocalPath();
  return 0;
}

std::shared_ptr<IAssetFolderMutable> VCFAssetStore::GetDefaultFolderMutable(std::int32_t assetKind, bool create) {
  std::lock_guard<std::recursive_mutex> lock(folderTreeMutex);
  if (assetKind == AssetKindContact && !defaultFolder) {
    bool make = create;
    if (create) {
      OVFileSystem::CreateFolderTree(OVPath(std::make_shared<OVFileSystem::OVPathTraitsFile>(), location));
    } else {
      std::error_code ec;
      make = fs::exists(fs::status(location, ec));
    }
    if (make) {
      auto self = std::static_pointer_cast<IAssetStoreMutable>(shared_from_this());
      defaultFolder = std::make_shared<VCFAssetFolder>(location, self, std::weak_ptr<IAssetFolderMutable>(),
                                                       formatFlag, mergeContacts, true);
      defaultFolder->RefreshAssetCount();
      if (auto root = std::dynamic_pointer_cast<AssetFolderBase>(GetRootFolderMutable()))
        root->AddSubFolder(defaultFolder);
    }
  }
  return defaultFolder;
}

std::int32_t VCFAssetStore::LoadFolderTree(std::shared_ptr<IProgressPresenter> presenter,
                                           std::shared_ptr<ICancelable> cancelToken, std::shared_ptr<ILogger>) {
  auto self = std::static_pointer_cast<IAssetStoreMutable>(shared_from_this());
  auto root = std::make_shared<VCFAssetFolder>(GetPath(), self, std::weak_ptr<IAssetFolderMutable>(), formatFlag,
                                               mergeContacts, true);
  if (auto rc = root->RefreshAssetCount()) return rc;
  const std::int32_t rc = ScanFolderTree(GetPath(), root, presenter, cancelToken);
  if (rc == 0) SetRootFolder(root);
  return rc;
}

std::int32_t VCFAssetStore::ScanFolderTree(const std::string& directory, const std::shared_ptr<AssetFolderBase>& parent,
                                           const std::shared_ptr<IProgressPresenter>& presenter,
                                           const std::shared_ptr<ICancelable>& cancelToken) {
  auto self = std::static_pointer_cast<IAssetStoreMutable>(shared_from_this());
  auto makeFolder = [&](const std::string& path, const std::shared_ptr<AssetFolderBase>& folderParent) {
    return std::make_shared<VCFAssetFolder>(path, self, std::static_pointer_cast<IAssetFolderMutable>(folderParent),
                                            formatFlag, mergeContacts, false);
  };
  return ScanDirectoryTree(directory, parent, presenter, cancelToken, makeFolder);
}

}  // namespace OrvaneMIMEEngineCommon
