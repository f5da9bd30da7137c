#pragma once
// ICSAssetStore: a directory tree of iCalendar files as an asset store, in two
// variants: the event store, whose folders hold calendar events, and the task
// store, whose folders hold tasks. Every folder is an ICSAssetFolder; the
// default folder is made on request.
#include <cstdint>
#include <memory>
#include <string>

#include "stores/DirectoryAssetStore.h"

namespace OrvaneMIMEEngineCommon {

class AssetFolderBase;
class ICSAssetFolder;

class ICSAssetStore : public DirectoryAssetStore {
 public:
  // Store type 12; an empty name gives "EML Store" (never shown). `location` is
  // the directory of the default folder; `tasks` makes the task store.
  ICSAssetStore(const std::string& path, const std::string& location, const std::wstring& displayName,
                bool merge, const std::string& databasePath, bool tasks);
  ~ICSAssetStore() override;

  // The base part, the root directory when writable, the path to the
  // presenter, then the tree: Loaded, Cancelled, or Failed (a failing recount,
  // an exception). A failed load leaves the store without a root.
  StoreOpenResult Open(const StoreOpenOptions& options) override;
  // Calendar folders only, in both variants.
  bool AcceptsFolderType(std::int32_t folderType) override;
  // Made for kind 4 (and 5 in the task store), with its directory when
  // `create`; then answered for every kind.
  std::shared_ptr<IAssetFolderMutable> GetDefaultFolderMutable(std::int32_t assetKind, bool create) override;
  // Root folder over the store path, then the scan; the root is installed
  // whatever the scan answered.
  std::int32_t LoadFolderTree(std::shared_ptr<IProgressPresenter> presenter, std::shared_ptr<ICancelable> cancelable,
                              std::shared_ptr<ILogger> logger) override;

  // 0, 1 when cancelled, or a folder's non-zero recount.
  std::int32_t ScanFolderTree(const std::string& directory, const std::shared_ptr<AssetFolderBase>& parent,
                              const std::shared_ptr<IProgressPresenter>& presenter,
                              const std::shared_ptr<ICancelable>& cancelable);

  bool IsTaskStore() const { return taskFlag; }

 private:
  bool mergeFlag;
  std::shared_ptr<ICSAssetFolder> defaultFolder;
  bool taskFlag;
};

}  // namespace OrvaneMIMEEngineCommon
