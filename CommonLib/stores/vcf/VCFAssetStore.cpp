/*
 * Builds a contacts store over a directory tree of vCard files. Open passes LoadFolderTree to
 * OpenDirectoryTree. LoadFolderTree makes a root VCFAssetFolder over the store path, recounts its
 * files and scans the sub-directories with ScanFolderTree. The root is installed only when both
 * steps gave 0. Every folder made here gets formatFlag as its vcardOption and the store's merge
 * flag. The default contacts folder is made once, on request, under folderTreeMutex.
 */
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
    : DirectoryAssetStore(path, displayName.empty() ? std::wstring(L"VCF Store") : displayName,
                          StoreTypeVCardAndNotes, databasePath, location),
      mergeContacts(mergeContacts),
      formatFlag(formatFlag) {}

VCFAssetStore::~VCFAssetStore() = default;

StoreOpenResult VCFAssetStore::Open(const StoreOpenOptions& options) {
  return OpenDirectoryTree(options,
                           [&] { return LoadFolderTree(options.presenter, options.cancelable, options.logger); });
}

bool VCFAssetStore::AcceptsFolderType(std::int32_t folderType) { return folderType == FolderTypeContacts; }

std::shared_ptr<IAssetFolderMutable> VCFAssetStore::GetDefaultFolderMutable(std::int32_t assetKind, bool create) {
  std::lock_guard<std::recursive_mutex> lock(folderTreeMutex);
  // Only a contact request builds the folder; other kinds get the held pointer, which may be
  // empty. An empty result from MakeDefaultFolder is kept, so a later contact request tries again.
  if (assetKind == AssetKindContact && !defaultFolder)
    defaultFolder = std::static_pointer_cast<VCFAssetFolder>(MakeDefaultFolder(create, [&](const std::string& at) {
      return std::make_shared<VCFAssetFolder>(at, Self(), std::weak_ptr<IAssetFolderMutable>(), formatFlag,
                                              mergeContacts, true);
    }));
  return defaultFolder;
}

// The logger is not used.
std::int32_t VCFAssetStore::LoadFolderTree(std::shared_ptr<IProgressPresenter> presenter,
                                           std::shared_ptr<ICancelable> cancelToken, std::shared_ptr<ILogger>) {
  auto self = std::static_pointer_cast<IAssetStoreMutable>(shared_from_this());
  auto root = std::make_shared<VCFAssetFolder>(GetPath(), self, std::weak_ptr<IAssetFolderMutable>(), formatFlag,
                                               mergeContacts, true);
  // A non-zero recount of the root's files ends the load before any scan, with no root installed.
  if (auto rc = CountRootFiles(*root)) return rc;
  const std::int32_t rc = ScanFolderTree(GetPath(), root, presenter, cancelToken);
  // A cancelled scan (1) or a folder's failing recount leaves the store with no root installed.
  if (rc == 0) SetRootFolder(root);
  return rc;
}

// The 0 passed to ScanDirectoryTree matches the ScanDirectory step of TextNoteAssetStore.
std::int32_t VCFAssetStore::ScanFolderTree(const std::string& directory, const std::shared_ptr<AssetFolderBase>& parent,
                                           const std::shared_ptr<IProgressPresenter>& presenter,
                                           const std::shared_ptr<ICancelable>& cancelToken) {
  auto self = std::static_pointer_cast<IAssetStoreMutable>(shared_from_this());
  // Captures by reference, so the lambda is only valid during ScanDirectoryTree. The
  // static_pointer_cast result converts to the weak_ptr the constructor takes, so each child holds
  // its parent weakly. Scanned folders are never default folders.
  auto makeFolder = [&](const std::string& path, const std::shared_ptr<AssetFolderBase>& folderParent) {
    return std::make_shared<VCFAssetFolder>(path, self, std::static_pointer_cast<IAssetFolderMutable>(folderParent),
                                            formatFlag, mergeContacts, false);
  };
  // Only the root is scanned from here; one made just now holds nothing.
  return ScanDirectoryTree(directory, parent, presenter, cancelToken, makeFolder, 0, !RootMadeNow());
}

}  // namespace OrvaneMIMEEngineCommon
