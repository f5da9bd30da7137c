#pragma once
// DirectoryAssetStore: the part the stores over a directory tree of item files
// share: one opening procedure for all of them (EML, mbox, Entourage, vCard,
// iCalendar, text notes), and the default folder of those with one of their own
// (vCard, iCalendar, text notes).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "assets/AssetFolderBase.h"
#include "assets/AssetStoreBase.h"
#include "core/OVFileSystem.h"

namespace OrvaneMIMEEngineCommon {

class DirectoryAssetFolder;

class DirectoryAssetStore : public AssetStoreBase {
 public:
  // `defaultLocation` is the directory of the default folder.
  DirectoryAssetStore(const std::string& path, const std::wstring& displayName, std::int32_t storeType,
                      const std::string& databasePath, const std::string& defaultLocation);

  // While closed: the store path from the first location, the default folder's
  // directory from the second (else the first). 0 taken, 2 refused.
  std::int32_t SetLocations(const std::vector<std::shared_ptr<ILocationBase>>& locations) override;
  // The open of a store whose whole tree LoadFolderTree builds (EML, mbox,
  // Entourage): the base part, the root directory and MakeSkeleton when
  // writable, the store path posted to the presenter, the load. Cancelled
  // drops the tree; Failed on an exception, or when the base part or the load
  // failed. Never throws.
  StoreOpenResult Open(const StoreOpenOptions& options) override;
  // Why the last open failed, as an errno: its root directory could not be
  // made; 0 when it opened or failed for another reason.
  int OpenError() const { return openError_; }

 protected:
  // What a writable store makes in its new root before the load; nothing here.
  virtual void MakeSkeleton() {}
  // Runs `prepare` (when given), creates the root directory when writable and
  // runs `load` (a folder-tree load's code: 0, 1 when cancelled, else failed):
  // Loaded, else the first result that is not, Failed on an exception or a
  // root directory that cannot be made (OpenError says why). The root is made
  // and held through the options' output folder. With `dropOnCancel`, when the
  // options' cancel token reports a cancel after the load, the tree is dropped
  // and the result is Cancelled (or the load's own result when not Loaded).
  StoreOpenResult OpenDirectoryTree(const StoreOpenOptions& options, const std::function<std::int32_t()>& load,
                                    const std::function<StoreOpenResult()>& prepare = nullptr,
                                    bool dropOnCancel = false);
  // The default folder `make(defaultLocation)`, with its directory when
  // `create`, else only when the directory is there (empty otherwise);
  // counted and attached under the root when there is one.
  std::shared_ptr<AssetFolderBase> MakeDefaultFolder(
      bool create, const std::function<std::shared_ptr<AssetFolderBase>(const std::string& location)>& make);
  // True during the load of an open that made the root directory just now: it
  // is empty (MakeSkeleton aside), so the load need not list it.
  bool RootMadeNow() const { return rootMadeNow_; }
  // The root folder's count of its files: none, without listing, when the open
  // made the root just now; else RefreshAssetCount's result.
  std::int32_t CountRootFiles(DirectoryAssetFolder& root);
  std::shared_ptr<IAssetStoreMutable> Self() {
    return std::static_pointer_cast<IAssetStoreMutable>(shared_from_this());
  }

  std::string defaultLocation;

 private:
  bool rootMadeNow_ = false;
  int openError_ = 0;
};

}  // namespace OrvaneMIMEEngineCommon
