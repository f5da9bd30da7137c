#pragma once
// DirectoryAssetStore: the part the stores over a directory tree of item files
// with a default folder of their own (vCard, iCalendar, text notes) share.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "assets/AssetFolderBase.h"
#include "assets/AssetStoreBase.h"

namespace OrvaneMIMEEngineCommon {

class DirectoryAssetStore : public AssetStoreBase {
 public:
  // `defaultLocation` is the directory of the default folder.
  DirectoryAssetStore(const std::string& path, const std::wstring& displayName, std::int32_t storeType,
                      const std::string& databasePath, const std::string& defaultLocation);

  // While closed: the store path from the first location, the default folder's
  // directory from the second (else the first). 0 taken, 2 refused.
  std::int32_t SetLocations(const std::vector<std::shared_ptr<ILocationBase>>& locations) override;

 protected:
  // Runs `prepare` (when given), creates the root directory when writable and
  // runs `load`: 0 opened, else the first non-zero result, 2 on an exception.
  std::int32_t OpenDirectoryTree(bool writable, const std::function<std::int32_t()>& load,
                                 const std::function<std::int32_t()>& prepare = nullptr);
  // The default folder `make(defaultLocation)`, with its directory when
  // `create`, else only when the directory is there (empty otherwise);
  // counted and attached under the root when there is one.
  std::shared_ptr<AssetFolderBase> MakeDefaultFolder(
      bool create, const std::function<std::shared_ptr<AssetFolderBase>(const std::string& location)>& make);
  std::shared_ptr<IAssetStoreMutable> Self() {
    return std::static_pointer_cast<IAssetStoreMutable>(shared_from_this());
  }

  std::string defaultLocation;
};

}  // namespace OrvaneMIMEEngineCommon
