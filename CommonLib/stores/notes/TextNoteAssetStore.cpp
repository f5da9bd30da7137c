#include "stores/notes/TextNoteAssetStore.h"

#include <filesystem>
#include <system_error>

#include "core/OVFileSystem.h"
#include "stores/DirectoryTreeScan.h"
#include "stores/notes/TextNoteAssetFolder.h"

namespace OrvaneMIMEEngineCommon {

namespace fs = std::filesystem;

TextNoteAssetStore::TextNoteAssetStore(const std::string& path, const std::string& defaultLocation,
                                       const std::wstring& displayName, bool mergeNotes,
                                       const std::string& databasePath)
    : AssetStoreBase(path, displayName.empty() ? std::wstring(L"Notes Store") : displayName, StoreTypeVCardAndNotes,
                     databasePath),
      mergeNotes(mergeNotes),
      defaultLocation(defaultLocation) {}

TextNoteAssetStore::~TextNoteAssetStore() = default;

std::int32_t TextNoteAssetStore::Open(std::shared_ptr<IProgressPresenter> presenter,
                                      std::shared_ptr<ICancelable> cancelToken, std::shared_ptr<ILogger>,
                                      bool writable, bool, std::shared_ptr<void>, std::shared_ptr<void>) {
  std::lock_guard<std::recursive_mutex> lock(storeMutex);
  if (isOpen) return 0;
  std::int32_t result = 2;
  try {
    const std::string root = GetPath();
    if (writable) OVFileSystem::CreateFolderTree(OVPath(std::make_shared<OVFileSystem::OVPathTraitsFile>(), root));
    auto self = std::static_pointer_cast<IAssetStoreMutable>(shared_from_this());
    auto rootFolder =
        std::make_shared<TextNoteAssetFolder>(root, self, std::weak_ptr<IAssetFolderMutable>(), mergeNotes, true);
    result = rootFolder->RefreshAssetCount();
    if (result == 0) {
      SetRootFolder(rootFolder);
      result = ScanDirectory(root, rootFolder, presenter, cancelToken);
      if (result == 0) {
        isOpen = true;
        PostOpenNotification();
      }
    }
  } catch (...) {
    result = 2;
  }
  cancelable.reset();
  return result;
}

bool TextNoteAssetStore::AcceptsFolderType(std::int32_t folderType) { return folderType == FolderTypeNotes; }

std::int32_t TextNoteAssetStore::SetLocations(const std::vector<std::shared_ptr<ILocationBase>>& locations) {
  std::lock_guard<std::recursive_mutex> lock(storeMutex);
  if (auto rc = AssetStoreBase::SetLocations(locations)) return rc;
  defaultLocation = GetPath();
  if (locations.size() > 1)
    if (auto second = std::dynamic_pointer_cast<StorageLocation>(locations[1]))
      defaultLocation = second->GetLocalPath();
  return 0;
}

std::shared_ptr<IAssetFolderMutable> TextNoteAssetStore::GetDefaultFolderMutable(std::int32_t assetKind,
                                                                                 bool create) {
  std::lock_guard<std::recursive_mutex> lock(folderTreeMutex);
  if (assetKind == AssetKindNote && !defaultFolder) {
    bool make = create;
    if (create) {
      OVFileSystem::CreateFolderTree(OVPath(std::make_shared<OVFileSystem::OVPathTraitsFile>(), defaultLocation));
    } else {
      std::error_code ec;
      make = fs::exists(fs::status(defaultLocation, ec));
    }
    if (make) {
      auto self = std::static_pointer_cast<IAssetStoreMutable>(shared_from_this());
      defaultFolder = std::make_shared<TextNoteAssetFolder>(defaultLocation, self,
                                                            std::weak_ptr<IAssetFolderMutable>(), mergeNotes, true);
      defaultFolder->RefreshAssetCount();
      if (auto root = std::dynamic_pointer_cast<AssetFolderBase>(GetRootFolderMutable()))
        root->AddSubFolder(defaultFolder);
    }
  }
  return defaultFolder;
}

std::int32_t TextNoteAssetStore::ScanDirectory(const std::string& directory,
                                               const std::shared_ptr<AssetFolderBase>& parent,
                                               const std::shared_ptr<IProgressPresenter>& presenter,
                                               const std::shared_ptr<ICancelable>& cancelToken) {
  auto self = std::static_pointer_cast<IAssetStoreMutable>(shared_from_this());
  auto makeFolder = [&](const std::string& path, const std::shared_ptr<AssetFolderBase>& folderParent) {
    return std::make_shared<TextNoteAssetFolder>(path, self,
                                                 std::static_pointer_cast<IAssetFolderMutable>(folderParent),
                                                 mergeNotes, false);
  };
  return ScanDirectoryTree(directory, parent, presenter, cancelToken, makeFolder);
}

}  // namespace OrvaneMIMEEngineCommon
