#pragma once
// Store interfaces: IAssetStore is the read side, IAssetStoreMutable adds the
// operations that change a store. Behaviour lives in AssetStoreBase.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "assets/AssetCoreTypes.h"
#include "assets/IAssetFolder.h"

struct sqlite3;

namespace OrvaneMIMEEngineCommon {

namespace OVFileSystem {
class OutputAnchor;
}

// What a store is opened with.
struct StoreOpenOptions {
  std::shared_ptr<IProgressPresenter> presenter = nullptr;
  std::shared_ptr<ICancelable> cancelable = nullptr;
  std::shared_ptr<ILogger> logger = nullptr;
  bool writable = false;
  bool reload = false;
  // The folder a writable store lies in, held by its descriptor: the store
  // makes and opens everything below it through it, never by its path alone.
  // Null: the store's path is taken as given.
  std::shared_ptr<OVFileSystem::OutputAnchor> outputFolder = nullptr;
  // The caller has just made the store's folder, empty: everything below it
  // is the store's own making, and an entry found at a name the store is
  // about to make was put there by someone else (the next free name is taken).
  bool madeNew = false;
};

// What a store's Open answers.
enum class StoreOpenResult : std::int32_t {
  Loaded = 0,
  Cancelled = 1,
  Failed = 2,
};

// Names a place a store lives.
class ILocationBase : public std::enable_shared_from_this<ILocationBase> {
 public:
  virtual ~ILocationBase() = default;
};

// A location on the local file system.
class StorageLocation : public ILocationBase {
 public:
  explicit StorageLocation(std::string localPath) : localPath_(std::move(localPath)) {}
  // The path as UTF-8.
  virtual std::string GetLocalPath() const { return localPath_; }

 private:
  std::string localPath_;
};

enum FolderStateChangeKind : std::int32_t {
  FolderStateNew = 0,      // detail: the folder's own id
  FolderStateGone = 1,     // detail empty
  FolderStateRenamed = 2,  // detail: the new name in UTF-8
  FolderStateMoved = 3,    // detail: the id of the new parent
};

// One entry of DiffFolderState's result.
struct FolderStateChange {
  std::string folderId;
  std::string detail;
  std::int32_t kind = FolderStateNew;
};

class IAssetStore : public IOVNotificationSender {
 public:
  ~IAssetStore() override = default;
  virtual std::wstring GetName() = 0;
  // The store's file or root directory (UTF-8).
  virtual std::string GetPath() = 0;
  // A StoreTypeCode.
  virtual std::int32_t GetStoreType() = 0;
  virtual StoreOpenResult Open(const StoreOpenOptions& options) = 0;
  virtual bool IsOpen() = 0;
  // Always 0.
  virtual std::int32_t Close(std::shared_ptr<IProgressPresenter> presenter, std::shared_ptr<ILogger> logger) = 0;
  virtual std::shared_ptr<IAssetFolder> GetRootFolder(std::int32_t folderType) = 0;
  virtual std::shared_ptr<IAssetFolder> GetDefaultFolder(std::int32_t assetKind) = 0;
  virtual bool AcceptsFolderType(std::int32_t folderType) = 0;
  virtual std::shared_ptr<IAssetFolder> GetFolderById(const std::string& id) = 0;
  virtual std::shared_ptr<IAssetFolder> GetFolderByPath(const std::vector<std::wstring>& names) = 0;
  virtual bool MapsFoldersById() = 0;
  // 0 when the path was taken over, 2 when refused.
  virtual std::int32_t SetLocations(const std::vector<std::shared_ptr<ILocationBase>>& locations) = 0;
};

class IAssetStoreMutable : public IAssetStore {
 public:
  ~IAssetStoreMutable() override = default;
  virtual std::shared_ptr<IAssetFolderMutable> GetRootFolderMutable() = 0;
  virtual std::shared_ptr<IAssetFolderMutable> GetDefaultFolderMutable(std::int32_t assetKind, bool create) = 0;
  virtual std::shared_ptr<IAssetFolderMutable> MapAssetFolder(std::shared_ptr<IAssetFolder> sourceFolder,
                                                              bool create) = 0;
  // The folder of this store that mirrors sourceFolder's place in its own
  // store, below `start` (this store's root when empty); missing levels are
  // created when `create` is set. Empty when it cannot be found or made.
  virtual std::shared_ptr<IAssetFolderMutable> MapAssetFolderRelative(std::shared_ptr<IAssetFolder> sourceFolder,
                                                                      std::shared_ptr<IAssetFolderMutable> start,
                                                                      bool create) = 0;
  virtual std::shared_ptr<IAssetFolderMutable> GetFolderMutableById(const std::string& id) = 0;
  virtual std::shared_ptr<IAssetFolderMutable> CreateFolderUnderId(const std::string& parentId,
                                                                   const std::wstring& name, std::int32_t folderType,
                                                                   const std::string& id) = 0;
  virtual std::shared_ptr<IAssetFolderMutable> GetFolderMutableByPath(const std::vector<std::wstring>& names) = 0;
  virtual void PollCancelable() = 0;
  virtual std::int64_t CountAssets(std::int32_t assetKind) = 0;
  virtual std::int32_t OpenDatabase() = 0;
  virtual sqlite3* GetDatabase() = 0;
  virtual std::vector<FolderStateChange> DiffFolderState() = 0;
  virtual std::int32_t LoadFolderTree(std::shared_ptr<IProgressPresenter> presenter,
                                      std::shared_ptr<ICancelable> cancelable, std::shared_ptr<ILogger> logger) = 0;
  virtual void SaveFolderState(std::shared_ptr<IAssetStoreMutable> store) = 0;
  virtual void ReservedA() = 0;
  virtual void ReservedB() = 0;
  virtual std::int32_t ReservedC() = 0;
  virtual bool IsSchemaOutdated() = 0;
  virtual void WriteSchemaVersion() = 0;
  virtual void MigrateFolderState(const std::map<std::string, std::string>& oldToNewIds) = 0;
  virtual std::int32_t ReservedD() = 0;
  virtual void ReservedE() = 0;
};

}  // namespace OrvaneMIMEEngineCommon
