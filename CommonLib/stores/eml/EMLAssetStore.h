#pragma once
// EMLAssetStore: a directory tree of .eml files as an asset store; every
// directory is a mail folder (EMLAssetFolder), every .eml file one e-mail.
#include <cstdint>
#include <memory>
#include <string>

#include "stores/DirectoryAssetStore.h"

namespace OrvaneMIMEEngineCommon {

class EMLAssetFolder;
class AssetFolderBase;

class EMLAssetStore : public DirectoryAssetStore {
 public:
  // Store type 7; an empty name gives "EML Store". Without keepEmptyFolders,
  // directories holding no item and no kept sub-directory are left out.
  EMLAssetStore(const std::string& path, const std::wstring& displayName, bool keepEmptyFolders,
                const std::string& databasePath);
  ~EMLAssetStore() override;

  // Mail folders only.
  bool AcceptsFolderType(std::int32_t folderType) override;
  // The root for e-mail, nothing for other kinds; `create` is not needed.
  std::shared_ptr<IAssetFolderMutable> GetDefaultFolderMutable(std::int32_t assetKind, bool create) override;
  std::int32_t LoadFolderTree(std::shared_ptr<IProgressPresenter> presenter, std::shared_ptr<ICancelable> cancelable,
                              std::shared_ptr<ILogger> logger) override;

 private:
  // 0, 1 when cancelled, or a folder's non-zero recount result. `list` false
  // posts the directory only (one made just now is empty).
  std::int32_t ScanDirectory(const std::string& directory, const std::shared_ptr<AssetFolderBase>& parent,
                             const std::shared_ptr<IProgressPresenter>& presenter,
                             const std::shared_ptr<ICancelable>& cancelable, std::size_t depth, bool list = true);

  bool keepEmptyFolders;
};

}  // namespace OrvaneMIMEEngineCommon
