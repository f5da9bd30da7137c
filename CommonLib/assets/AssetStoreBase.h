#pragma once
// AssetStoreBase: what every store shares — path, display name, store type,
// open flag, root folder, locks, the SQLite folder-state database, folder
// lookups, item counts, open/close notifications and the mirroring of a source
// folder's place onto this store's tree (MapAssetFolderRelative).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include <sqlite3.h>

#include "assets/IAssetStore.h"

namespace OrvaneMIMEEngineCommon {

// The sender type id that every store class reports.
std::int64_t AssetStoreSenderTypeId();

// Version of the folder-state schema written into every new database.
inline constexpr std::int32_t kFolderStateSchemaVersion = 180425;

// Reads the schema version row; 0 when missing, empty, unreadable or not a number.
std::int32_t ReadDBSchemaVersion(sqlite3* db);
// Creates the schema-version table and writes the current version.
void WriteDBSchemaVersion(sqlite3* db);
// Creates the folder-state table when it is missing.
void CreateFolderStateTable(sqlite3* db);

class AssetStoreBase : public IAssetStoreMutable, public std::enable_shared_from_this<AssetStoreBase> {
 public:
  // Folder levels that the tree walks counting and finding folders go down at
  // most: deeper than any real folder tree, and a damaged file whose folders
  // list their own ancestors as sub-folders would otherwise be walked without end.
  static constexpr std::size_t kMaxFolderDepth = 512;
  // What tells a folder from the others on one walk: its id, else the object.
  static std::string WalkKey(const std::shared_ptr<IAssetFolder>& folder);
  // Whether `folder` was met already on one walk (`seen` holds WalkKey's), and
  // adds it otherwise: a damaged file's folders may list their own ancestors,
  // so a walk up the parents stops at a folder met before, not at a depth.
  static bool MetBefore(const std::shared_ptr<IAssetFolder>& folder, std::unordered_set<std::string>& seen);

  // An empty database path means an in-memory database, as does exactly
  // ":memory:"; whatever exists on disk under that name is not consulted.
  AssetStoreBase(const std::string& path, const std::wstring& displayName, std::int32_t storeType,
                 const std::string& databasePath);
  ~AssetStoreBase() override;

  std::int64_t GetSenderTypeId() override;
  std::wstring GetName() override;
  std::string GetPath() override;
  std::int32_t GetStoreType() override;
  // The base part every store's open runs first: creates the folder-state
  // table, keeps the cancel token weakly; Failed when the schema is outdated.
  StoreOpenResult Open(const StoreOpenOptions& options) override;
  bool IsOpen() override;
  // Drops the folder tree and posts the store-closed notification (throws
  // std::bad_weak_ptr when the store is not held by a shared pointer); always 0.
  std::int32_t Close(std::shared_ptr<IProgressPresenter> presenter, std::shared_ptr<ILogger> logger) override;
  std::shared_ptr<IAssetFolder> GetRootFolder(std::int32_t folderType) override;
  std::shared_ptr<IAssetFolder> GetDefaultFolder(std::int32_t assetKind) override;
  bool AcceptsFolderType(std::int32_t folderType) override = 0;
  std::shared_ptr<IAssetFolder> GetFolderById(const std::string& id) override;
  std::shared_ptr<IAssetFolder> GetFolderByPath(const std::vector<std::wstring>& names) override;
  bool MapsFoldersById() override;
  std::int32_t SetLocations(const std::vector<std::shared_ptr<ILocationBase>>& locations) override;
  std::shared_ptr<IAssetFolderMutable> GetRootFolderMutable() override;
  // Throws std::runtime_error; every store class overrides it.
  std::shared_ptr<IAssetFolderMutable> GetDefaultFolderMutable(std::int32_t assetKind, bool create) override;
  std::shared_ptr<IAssetFolderMutable> MapAssetFolder(std::shared_ptr<IAssetFolder> sourceFolder,
                                                      bool create) override;
  std::shared_ptr<IAssetFolderMutable> MapAssetFolderRelative(std::shared_ptr<IAssetFolder> sourceFolder,
                                                              std::shared_ptr<IAssetFolderMutable> start,
                                                              bool create) override;
  std::shared_ptr<IAssetFolderMutable> GetFolderMutableById(const std::string& id) override;
  std::shared_ptr<IAssetFolderMutable> CreateFolderUnderId(const std::string& parentId, const std::wstring& name,
                                                           std::int32_t folderType, const std::string& id) override;
  std::shared_ptr<IAssetFolderMutable> GetFolderMutableByPath(const std::vector<std::wstring>& names) override;
  void PollCancelable() override;
  // Items of the given AssetKind over the folder tree (AssetKindAny: all).
  // Folders not counted yet add nothing. Answers the previous total at once
  // when another thread holds the store lock.
  std::int64_t CountAssets(std::int32_t assetKind) override;
  std::int32_t OpenDatabase() override;
  sqlite3* GetDatabase() override;
  std::vector<FolderStateChange> DiffFolderState() override;
  std::int32_t LoadFolderTree(std::shared_ptr<IProgressPresenter> presenter, std::shared_ptr<ICancelable> cancelable,
                              std::shared_ptr<ILogger> logger) override;
  void SaveFolderState(std::shared_ptr<IAssetStoreMutable> store) override;
  void ReservedA() override;
  void ReservedB() override;
  std::int32_t ReservedC() override;
  bool IsSchemaOutdated() override;
  void WriteSchemaVersion() override;
  // Takes over a table of the earlier layout, replacing old ids by new ones;
  // all or nothing, and the old table is dropped only when its rows were copied.
  void MigrateFolderState(const std::map<std::string, std::string>& oldToNewIds) override;
  std::int32_t ReservedD() override;
  // Throws std::runtime_error.
  void ReservedE() override;

  // Replaces the root folder (may be empty) under the folder-tree lock.
  void SetRootFolder(std::shared_ptr<IAssetFolderMutable> root);
  // Posts the store-opened notification; store classes call it once their open succeeded.
  void PostOpenNotification();
  // Depth-first search by id from `start`.
  std::shared_ptr<IAssetFolderMutable> RetrieveFolderMutableLocal(const std::string& id,
                                                                  std::shared_ptr<IAssetFolderMutable> start);
  // True when the database lives in memory.
  bool IsInMemoryDatabase() const { return inMemoryDatabase_; }
  // The held folder the store's output at `location` is reached through: its
  // own root for a place below it, else the folder it was opened in; null
  // for a store that writes nothing or was given none.
  std::shared_ptr<OVFileSystem::OutputAnchor> OutputFolderFor(const std::string& location) const;
  // Whether the store was opened on a folder made for it just now
  // (StoreOpenOptions::madeNew): everything below it is its own making.
  bool MadeNew() const { return madeNew; }

 protected:
  std::recursive_mutex folderTreeMutex;
  std::string path;
  std::wstring displayName;
  std::int32_t storeType;
  std::atomic<bool> isOpen{false};
  std::string databasePath;
  std::recursive_mutex storeMutex;
  std::weak_ptr<ICancelable> cancelable;
  std::atomic<std::int64_t> cachedAssetCount{0};
  // Set by a store class while it opens, before it makes any folder: the
  // folder it was opened in (StoreOpenOptions::outputFolder) and its own root.
  std::shared_ptr<OVFileSystem::OutputAnchor> openedIn;
  std::shared_ptr<OVFileSystem::OutputAnchor> outputFolder;
  bool madeNew = false;  // set with openedIn

 private:
  struct SqliteClose {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
  };

  void SaveFolderRows(sqlite3* db, const std::shared_ptr<IAssetFolder>& folder, const std::string& rootId,
                      std::size_t depth);
  void CompareFolder(sqlite3* db, const std::shared_ptr<IAssetFolder>& folder, const std::string& rootId,
                     std::vector<FolderStateChange>& changes, std::size_t depth);

  std::shared_ptr<IAssetFolderMutable> rootFolder;  // written only through SetRootFolder
  // The database, made on first use when it lives in memory: making and filling
  // it costs more than a small conversion's other work, and most runs never
  // read it. Null when it could not be opened.
  sqlite3* Database();
  std::int32_t OpenDatabaseLocked();

  std::mutex databaseMutex_;  // guards database and the two flags below
  std::unique_ptr<sqlite3, SqliteClose> database;
  bool inMemoryMade_ = false;       // an in-memory database was made (or tried)
  bool folderStateTableDue_ = false;  // Open asked for the folder-state table before it was made
  bool inMemoryDatabase_ = false;
  std::mutex pathMutex_;  // path may change through SetLocations while others read it
};

}  // namespace OrvaneMIMEEngineCommon
