#pragma once
// Stands in for the folders of an output store that did not open: every item
// sent to it fails (and is counted), the first with an ERROR line naming the
// store, and the store itself is never used.
#include <memory>
#include <string>

#include "assets/AssetFolderBase.h"

namespace OrvaneMIMEEngineCommon {

class UnopenedStoreFolder : public AssetFolderBase {
 public:
  explicit UnopenedStoreFolder(const std::string& storePath);

  AddAssetResult AddAsset(std::shared_ptr<IAsset> asset, std::shared_ptr<IProgressPresenter> presenter,
                          std::shared_ptr<ILogger> logger, std::shared_ptr<ICancelable> cancelable,
                          const std::wstring& itemName) override;

 private:
  bool reported_ = false;
};

}  // namespace OrvaneMIMEEngineCommon
