#pragma once
// An output-store provider answers, for the export driver, which output folder
// receives an item of a source folder; it owns the output stores of one run.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "assets/IAssetStore.h"

namespace OrvaneMIMEEngineCommon {

class IOutputStoreProvider {
 public:
  virtual ~IOutputStoreProvider() = default;
  // The same folder object for items that go to the same place; empty when the
  // item cannot be placed.
  virtual std::shared_ptr<IAssetFolderMutable> GetTargetFolder(std::shared_ptr<IAssetFolder> sourceFolder,
                                                               std::shared_ptr<IAsset> asset,
                                                               bool useDefaultFolder) = 0;
  // The stores created so far.
  virtual std::vector<std::shared_ptr<IAssetStore>> GetStores() = 0;
  // Closes every store created so far; always 0.
  virtual std::int32_t CloseStores(std::shared_ptr<IProgressPresenter> presenter,
                                   std::shared_ptr<ILogger> logger) = 0;
  // The writer the output folders of this provider use for an item of the
  // asset kind, for rendering it ahead; RenderForm::None (the default): none
  // is known, and the driver renders nothing ahead for this provider's run.
  virtual RenderRequest RenderAheadFor(std::int32_t assetKind) {
    (void)assetKind;
    return {};
  }
  // Why the folder this provider's stores go in (or, while it is not made,
  // the folder it goes in) takes no new entry: the errno (EPERM for an
  // immutable folder, EACCES, EROFS, ENOSPC), 0 when it takes them or when
  // that is not known. Asked by the driver after the output refused an item.
  virtual int OutputRefusal() { return 0; }
};

// What the provider of one source store's output is made from, whatever the
// output format.
struct OutputStoreRequest {
  std::string root;  // the store's output folder (not made yet)
  std::vector<std::int32_t> mergeTypeList;          // kinds written to one file per output folder
  std::vector<std::int32_t> defaultFolderTypeList;  // kinds sent to their store's default folder
  // The run's output folder, through which the stores are made and written.
  std::shared_ptr<OVFileSystem::OutputAnchor> outputFolder;
  // `root` is to be made new, when the first store needs it, under its name or
  // the next free one: nothing found there is taken for the store's folder.
  bool newRoot = false;
};

// Makes an output format's provider; each format's own folder has one.
using OutputProviderMaker = std::shared_ptr<IOutputStoreProvider> (*)(const OutputStoreRequest& request);

}  // namespace OrvaneMIMEEngineCommon
