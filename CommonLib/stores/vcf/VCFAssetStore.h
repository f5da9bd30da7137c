#pragma once
// VCFAssetStore: a directory tree of vCard files as an asset store. Its root
// directory and every sub-directory holding contacts (directly or below) are
// VCFAssetFolder objects; it makes its default contacts folder on request.
#include <cstdint>
#include <memory>
#include <string>

#include "stores/DirectoryAssetStore.h"

namespace OrvaneMIMEEngineCommon {

class AssetFolderBase;
class VCFAssetFolder;

class VCFAssetStore : public DirectoryAssetStore {
 public:
  // Store type 11; an empty name gives "VCF Store". `location` is the
  // directory of the default folder. Every folder gets the format flag (the
  // option of its WriteVCard calls) and the merge flag.
  VCFAssetStore(const std::string& path, const std::string& location, const std::wstring& displayName,
                std::int32_t formatFlag, bool mergeContacts, const std::string& databasePath);
  ~VCFAssetStore() override;

  // Creates the root directory when writable and loads the tree: Loaded,
  // Cancelled, or Failed (a failing recount, an exception). The folder-state
  // table is not made.
  StoreOpenResult Open(const StoreOpenOptions& options) override;
  // Contacts folders only.
  bool AcceptsFolderType(std::int32_t folderType) override;
  // Made on a contact request (with its directory when `create`), then
  // answered for every kind; attached under the root when there is one.
  std::shared_ptr<IAssetFolderMutable> GetDefaultFolderMutable(std::int32_t assetKind, bool create) override;
  // Root folder over the store path, then the scan; the root is installed only
  // when the scan succeeded.
  std::int32_t LoadFolderTree(std::shared_ptr<IProgressPresenter> presenter, std::shared_ptr<ICancelable> cancelable,
                              std::shared_ptr<ILogger> logger) override;

  // 0, 1 when cancelled, or a folder's non-zero recount.
  std::int32_t ScanFolderTree(const std::string& directory, const std::shared_ptr<AssetFolderBase>& parent,
                              const std::shared_ptr<IProgressPresenter>& presenter,
                              const std::shared_ptr<ICancelable>& cancelable);

 private:
  bool mergeContacts;
  std::int32_t formatFlag;
  std::shared_ptr<VCFAssetFolder> defaultFolder;
};

}  // namespace OrvaneMIMEEngineCommon
