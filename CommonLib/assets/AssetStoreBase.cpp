#include "assets/AssetStoreBase.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "assets/AssetFolderBase.h"
#include "assets/AssetNotifications.h"
#include "core/ErrorOutput.h"
#include "core/OVFileSystem.h"
#include "core/OutputTree.h"

namespace OrvaneMIMEEngineCommon {

// Asks for the folder sender id first, so folders always draw their id before stores, whichever of
// the two is requested first.
std::int64_t AssetStoreSenderTypeId() {
  AssetFolderSenderTypeId();  // folders take their id first
  static std::int64_t id = 0;
  NextNotificationSenderTypeId(id);
  return id;
}

namespace {
// Fix both sender ids at start-up, folders first, before any store exists.
const bool kSenderIdsFixed = [] {
  AssetStoreSenderTypeId();
  return true;
}();

// Local alias, so the walks below can use the shared limit unqualified.
constexpr std::size_t kMaxFolderDepth = AssetStoreBase::kMaxFolderDepth;

// Sums item counts over the subtree. The kind filter applies to each folder separately, but the
// walk always descends, so matching folders below a non-matching parent still count. Example with
// AssetKindAny: root 3, child -1, grandchild 2 gives 5. Folders deeper than kMaxFolderDepth are
// not visited.
std::int64_t TreeCount(const std::shared_ptr<IAssetFolder>& folder, std::int32_t kind, std::size_t depth) {
  std::int64_t total = 0;
  if (kind == AssetKindAny || FolderTypeToAssetKind(folder->GetFolderType()) == kind) {
    // -1 means "not counted yet": it is unknown, not minus one item.
    const std::int64_t own = folder->GetAssetCount();
    if (own > 0) total += own;
  }
  if (depth < kMaxFolderDepth)
    for (const auto& child : folder->GetSubFolders()) total += TreeCount(child, kind, depth + 1);
  return total;
}

// Pre-order search that returns the first folder with the id. A folder at the depth limit is still
// compared, but its children are not searched.
std::shared_ptr<IAssetFolderMutable> FindById(const std::string& id, const std::shared_ptr<IAssetFolderMutable>& folder,
                                              std::size_t depth) {
  if (folder->GetId() == id) return folder;
  if (depth >= kMaxFolderDepth) return nullptr;
  for (const auto& child : folder->GetSubFoldersMutable())
    if (auto found = FindById(id, child, depth + 1)) return found;
  return nullptr;
}
}  // namespace

// Here databasePath in the body and the flag below refer to the member, which is already
// normalised. Compared with the parameter instead, an empty argument would not count as in-memory.
AssetStoreBase::AssetStoreBase(const std::string& path, const std::wstring& displayName, std::int32_t storeType,
                               const std::string& databasePath)
    : path(path),
      displayName(displayName),
      storeType(storeType),
      databasePath(databasePath.empty() ? ":memory:" : databasePath),
      inMemoryDatabase_(this->databasePath == ":memory:") {
  (void)kSenderIdsFixed;
  // A file database is opened now, while an in-memory one waits until Database() first makes it.
  // The qualified call names the base version, which is the only one a constructor can reach
  // anyway.
  if (!inMemoryDatabase_) AssetStoreBase::OpenDatabase();
}

AssetStoreBase::~AssetStoreBase() = default;

std::int64_t AssetStoreBase::GetSenderTypeId() { return AssetStoreSenderTypeId(); }
std::wstring AssetStoreBase::GetName() { return displayName; }

std::string AssetStoreBase::GetPath() {
  std::lock_guard<std::mutex> lock(pathMutex_);
  return path;
}

std::int32_t AssetStoreBase::GetStoreType() { return storeType; }

// Creates the folder-state table now, or, for an in-memory database not yet made, marks it due so
// that it is created together with the database.
StoreOpenResult AssetStoreBase::Open(const StoreOpenOptions& options) {
  std::lock_guard<std::recursive_mutex> lock(storeMutex);
  bool due = false;
  {
    std::lock_guard<std::mutex> databaseLock(databaseMutex_);
    due = inMemoryDatabase_ && !inMemoryMade_;
    if (due) folderStateTableDue_ = true;  // made with the database
  }
  // The database lock has been released by this point; Database() may return null, and then no
  // table is created.
  if (!due)
    if (sqlite3* db = Database()) CreateFolderStateTable(db);
  // Only a weak reference to the token is kept. Open itself never sets isOpen.
  cancelable = options.cancelable;
  return IsSchemaOutdated() ? StoreOpenResult::Failed : StoreOpenResult::Loaded;
}

bool AssetStoreBase::IsOpen() { return isOpen.load(); }

// Prefix match on a path boundary. With root "/out/a", both "/out/a" and "/out/a/x" are below it,
// but "/out/ab" is not, because the next character is 'b'.
std::shared_ptr<OVFileSystem::OutputAnchor> AssetStoreBase::OutputFolderFor(const std::string& location) const {
  if (!outputFolder) return openedIn;
  const std::string& root = outputFolder->Text();
  const bool below = location.compare(0, root.size(), root) == 0 &&
                     (location.size() == root.size() || location[root.size()] == '/');
  return below ? outputFolder : openedIn;
}

// Returns 0 both when the store was already closed, with nothing posted, and after a real close.
std::int32_t AssetStoreBase::Close(std::shared_ptr<IProgressPresenter>, std::shared_ptr<ILogger>) {
  PollCancelable();
  std::lock_guard<std::recursive_mutex> lock(storeMutex);
  if (!isOpen) return 0;
  std::shared_ptr<IAssetStore> self = shared_from_this();  // throws before anything changes
  // The root is dropped before the flag clears and before the notification posts, all while the
  // store lock is held.
  SetRootFolder(nullptr);
  isOpen = false;
  PostNotification(std::make_shared<AssetStoreCloseNotification>(self));
  return 0;
}

// The folder type is ignored; a store has a single root.
std::shared_ptr<IAssetFolder> AssetStoreBase::GetRootFolder(std::int32_t) { return GetRootFolderMutable(); }

std::shared_ptr<IAssetFolder> AssetStoreBase::GetDefaultFolder(std::int32_t assetKind) {
  return GetDefaultFolderMutable(assetKind, false);
}

std::shared_ptr<IAssetFolder> AssetStoreBase::GetFolderById(const std::string& id) {
  return GetFolderMutableById(id);
}

std::shared_ptr<IAssetFolder> AssetStoreBase::GetFolderByPath(const std::vector<std::wstring>& names) {
  return GetFolderMutableByPath(names);
}

// False makes MapAssetFolderRelative match levels by name; a store class returns true to match
// them by id.
bool AssetStoreBase::MapsFoldersById() { return false; }

// Returns 2 when the store is open, when the list is empty, or when the first entry is not a
// StorageLocation. Only the first entry is used, and 0 means the path was replaced.
std::int32_t AssetStoreBase::SetLocations(const std::vector<std::shared_ptr<ILocationBase>>& locations) {
  std::lock_guard<std::recursive_mutex> lock(storeMutex);
  if (isOpen) return 2;
  if (locations.empty()) return 2;
  auto local = std::dynamic_pointer_cast<StorageLocation>(locations.front());
  if (!local) return 2;
  std::lock_guard<std::mutex> pathLock(pathMutex_);
  path = local->GetLocalPath();
  return 0;
}

std::shared_ptr<IAssetFolderMutable> AssetStoreBase::GetRootFolderMutable() {
  std::lock_guard<std::recursive_mutex> lock(folderTreeMutex);
  return rootFolder;
}

std::shared_ptr<IAssetFolderMutable> AssetStoreBase::GetDefaultFolderMutable(std::int32_t, bool) {
  throw std::runtime_error("IAssetFolderMutable::GetDefaultFolderMutable : Not implemented.");
}

std::shared_ptr<IAssetFolderMutable> AssetStoreBase::MapAssetFolder(std::shared_ptr<IAssetFolder> sourceFolder,
                                                                    bool create) {
  return MapAssetFolderRelative(std::move(sourceFolder), nullptr, create);
}

// Keys are "#" plus the id, or "@" plus the object's address when the id is empty. The prefixes
// keep the two apart: id "12" becomes "#12" and address 12 becomes "@12".
std::string AssetStoreBase::WalkKey(const std::shared_ptr<IAssetFolder>& folder) {
  const std::string id = folder->GetId();
  return id.empty() ? "@" + std::to_string(reinterpret_cast<std::uintptr_t>(folder.get())) : "#" + id;
}

// insert reports false for its second value when the key was already present, which means the
// folder was met before.
bool AssetStoreBase::MetBefore(const std::shared_ptr<IAssetFolder>& folder, std::unordered_set<std::string>& seen) {
  return !seen.insert(WalkKey(folder)).second;
}

// Collects the source's ancestors from the folder up to, but not including, the source store's
// root, leaf first. Replaying them in reverse below this store's root or `start` turns source
// root/A/B into A, then B. A cycle in the parents returns null.
std::shared_ptr<IAssetFolderMutable> AssetStoreBase::MapAssetFolderRelative(
    std::shared_ptr<IAssetFolder> source, std::shared_ptr<IAssetFolderMutable> start, bool create) {
  if (!source) return nullptr;

  // The chain lives in the source store: read it before taking this store's
  // locks, so two stores mapping into each other never wait on one another.
  struct Level {
    std::wstring name;
    std::int32_t type;
    std::string id;
  };
  std::vector<Level> chain;
  auto sourceStore = source->GetStore();
  // With no source store, sourceRoot is null, so the walk runs until GetParent gives null.
  auto sourceRoot = sourceStore ? sourceStore->GetRootFolder(source->GetFolderType()) : nullptr;
  std::shared_ptr<IAssetFolder> current = source;
  std::unordered_set<std::string> seen;
  while (current && current != sourceRoot) {
    if (MetBefore(current, seen)) {
      ErrorPrintf("ERROR: Folder chain leads back into itself in MapAssetFolderRelative\n");
      return nullptr;
    }
    const std::int32_t type = current->GetFolderType();
    std::wstring name;
    if (type == FolderTypeStoreRoot) {
      auto folderStore = current->GetStore();
      // A store-root level takes its store's display name where there is one.
      name = folderStore ? folderStore->GetName() : current->GetName(true);
    } else {
      name = current->GetName(true);
    }
    // Source names become output paths: never let one climb out of its parent.
    chain.push_back({AssetFolderBase::SafeFolderName(name), type, current->GetId()});
    current = current->GetParent();
  }
  // True only when the walk stopped at the source root. Ending on a null parent leaves this false,
  // and the error is logged below, but the gathered chain is still mapped.
  const bool reachedRoot = current != nullptr;
  const std::int32_t sourceType = source->GetFolderType();
  const std::string sourceId = source->GetId();

  // Store lock before tree lock, as everywhere else: the default-folder
  // fallback below runs store classes' code that takes the store lock.
  std::lock_guard<std::recursive_mutex> storeLock(storeMutex);
  std::lock_guard<std::recursive_mutex> treeLock(folderTreeMutex);
  // An empty chain, where the source is the root itself, returns `dest` unchanged.
  std::shared_ptr<IAssetFolderMutable> dest = start ? start : GetRootFolderMutable();
  if (!dest) return nullptr;
  if (!reachedRoot) ErrorPrintf("ERROR: Failed to traverse to root in MapAssetFolderRelative\n");

  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Level& level = *it;
    // Each level is looked up by id or by name, depending on MapsFoldersById.
    std::shared_ptr<IAssetFolderMutable> child = MapsFoldersById() ? dest->GetSubFolderMutableById(level.id)
                                                                   : dest->GetSubFolderMutableByName(level.name);
    // Creation tries three ways in turn: the level's own type and id, then the source folder's
    // type and id, and finally the default folder for the level's asset kind. Without `create`, a
    // missing level ends the mapping.
    if (!child && create) {
      child = dest->CreateAssetFolder(level.name, level.type, level.id);
      if (!child) child = dest->CreateAssetFolder(level.name, sourceType, sourceId);
      if (!child) {
        ErrorPrintf("ERROR: CreateAssetFolder failed - creating the folder in defaultfolder instead\n");
        if (auto fallback = GetDefaultFolderMutable(FolderTypeToAssetKind(level.type), true))
          child = fallback->CreateAssetFolder(level.name, level.type, level.id);
      }
    }
    dest = child;
    // Any level that is neither found nor created makes the whole result null.
    if (!dest) return nullptr;
  }
  return dest;
}

// With no root, RetrieveFolderMutableLocal logs an error and returns null.
std::shared_ptr<IAssetFolderMutable> AssetStoreBase::GetFolderMutableById(const std::string& id) {
  std::lock_guard<std::recursive_mutex> lock(folderTreeMutex);
  return RetrieveFolderMutableLocal(id, GetRootFolderMutable());
}

// Returns null for an unknown parent. The name is made path-safe before creation.
std::shared_ptr<IAssetFolderMutable> AssetStoreBase::CreateFolderUnderId(const std::string& parentId,
                                                                         const std::wstring& name,
                                                                         std::int32_t folderType,
                                                                         const std::string& id) {
  auto parentFolder = GetFolderMutableById(parentId);
  if (!parentFolder) return nullptr;
  return parentFolder->CreateAssetFolder(AssetFolderBase::SafeFolderName(name), folderType, id);
}

// An empty list returns the root. The first name that is not found leaves null for the rest of the
// walk.
std::shared_ptr<IAssetFolderMutable> AssetStoreBase::GetFolderMutableByPath(const std::vector<std::wstring>& names) {
  std::lock_guard<std::recursive_mutex> lock(folderTreeMutex);
  auto current = GetRootFolderMutable();
  for (const auto& name : names) {
    if (!current) break;
    current = current->GetSubFolderMutableByName(name);
  }
  return current;
}

// The token is copied out under the store lock, and IsCanceled runs after the lock is released;
// its answer is discarded.
void AssetStoreBase::PollCancelable() {
  std::shared_ptr<ICancelable> token;
  {
    std::lock_guard<std::recursive_mutex> lock(storeMutex);
    token = cancelable.lock();
  }
  if (token) (void)token->IsCanceled();
}

// Because the mutex is recursive, a thread that already holds the store lock still gets it here.
// Only other threads get the cached value.
std::int64_t AssetStoreBase::CountAssets(std::int32_t assetKind) {
  std::unique_lock<std::recursive_mutex> storeLock(storeMutex, std::try_to_lock);
  if (!storeLock.owns_lock()) return cachedAssetCount.load();
  std::lock_guard<std::recursive_mutex> treeLock(folderTreeMutex);
  // A closed store resets the cache to 0. An open store with no root leaves the cache unchanged.
  if (!isOpen) {
    cachedAssetCount = 0;
  } else if (auto root = GetRootFolderMutable()) {
    cachedAssetCount = TreeCount(root, assetKind, 0);
  }
  return cachedAssetCount.load();
}

sqlite3* AssetStoreBase::GetDatabase() { return Database(); }

// The base version loads nothing and reports 0.
std::int32_t AssetStoreBase::LoadFolderTree(std::shared_ptr<IProgressPresenter>, std::shared_ptr<ICancelable>,
                                            std::shared_ptr<ILogger>) {
  return 0;
}

void AssetStoreBase::ReservedA() {}
void AssetStoreBase::ReservedB() {}
std::int32_t AssetStoreBase::ReservedC() { return 0; }
std::int32_t AssetStoreBase::ReservedD() { return 0; }
// Every store class must override this one.
void AssetStoreBase::ReservedE() { throw std::runtime_error("Need to implement in derived class."); }

void AssetStoreBase::SetRootFolder(std::shared_ptr<IAssetFolderMutable> root) {
  std::shared_ptr<IAssetFolderMutable> old;
  {
    std::lock_guard<std::recursive_mutex> lock(folderTreeMutex);
    // The old tree moves into `old`, which is declared outside the block, so it is released only
    // after the lock is dropped.
    old = std::move(rootFolder);
    rootFolder = std::move(root);
  }
  // `old` (maybe the whole tree) goes here, outside the lock.
}

void AssetStoreBase::PostOpenNotification() {
  // shared_from_this throws std::bad_weak_ptr when the store is not owned by a shared pointer.
  PostNotification(std::make_shared<AssetStoreOpenNotification>(shared_from_this()));
}

// A null start is logged and returns null, rather than being dereferenced in FindById.
std::shared_ptr<IAssetFolderMutable> AssetStoreBase::RetrieveFolderMutableLocal(
    const std::string& id, std::shared_ptr<IAssetFolderMutable> start) {
  if (!start) {
    ErrorPrintf("ERROR: RetrieveFolderMutableLocal got a null folder to look\n");
    return nullptr;
  }
  return FindById(id, start, 0);
}

}  // namespace OrvaneMIMEEngineCommon
