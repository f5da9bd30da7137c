#pragma once
// Stands in for an output folder, or the folders of an output store, that
// could not be made or opened: every item sent to it fails (and is counted)
// with the cause, logged above the item's ERROR line, and its sub-folders are
// itself, so everything below it fails the same way.
#include <memory>
#include <string>

#include "assets/AssetFolderBase.h"

namespace OrvaneMIMEEngineCommon {

class UnwritableFolder : public AssetFolderBase {
 public:
  // `reason` says what failed, `error` is its errno (0 when none is known).
  UnwritableFolder(const std::wstring& name, const std::string& location, std::weak_ptr<IAssetStoreMutable> store,
                   std::weak_ptr<IAssetFolderMutable> parent, std::wstring reason, int error);
  // For an output store at `storePath` that did not open.
  static std::shared_ptr<UnwritableFolder> ForStore(const std::string& storePath, int error);

  AddAssetResult AddAsset(std::shared_ptr<IAsset> asset, std::shared_ptr<IProgressPresenter> presenter,
                          std::shared_ptr<ILogger> logger, std::shared_ptr<ICancelable> cancelable,
                          const std::wstring& itemName) override;
  std::shared_ptr<IAssetFolderMutable> CreateAssetFolder(const std::wstring& name, std::int32_t folderType,
                                                         const std::string& id) override;

 private:
  std::wstring reason_;
  int error_;
};

}  // namespace OrvaneMIMEEngineCommon
