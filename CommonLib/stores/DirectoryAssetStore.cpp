/*
 * Opens stores laid over a directory tree and makes their default folder. Open passes
 * OpenDirectoryTree two callbacks: the base open as the prepare step, and a load that builds the
 * skeleton, posts the store path and loads the folder tree. OpenDirectoryTree runs both under the
 * store mutex. When the store is writable, it creates the root directory and anchors output on it,
 * then maps the load's code through LoadResult. rootMadeNow_ stays true from root creation until
 * the load ends, so CountRootFiles, called during the load, can skip listing a directory just
 * made.
 */
#include "stores/DirectoryAssetStore.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/OVFileSystem.h"
#include "core/OutputTree.h"
#include "stores/DirectoryAssetFolder.h"
#include "core/PathDisplay.h"
#include "core/TextConversion.h"

namespace OrvaneMIMEEngineCommon {

namespace fs = std::filesystem;

namespace {

// A folder-tree load's code: 0 loaded, 1 cancelled, any other a failed recount.
StoreOpenResult LoadResult(std::int32_t code) {
  // For example, a load returning 2 gives Failed, as does any negative code.
  if (code == 0) return StoreOpenResult::Loaded;
  return code == 1 ? StoreOpenResult::Cancelled : StoreOpenResult::Failed;
}

}  // namespace

DirectoryAssetStore::DirectoryAssetStore(const std::string& path, const std::wstring& displayName,
                                         std::int32_t storeType, const std::string& databasePath,
                                         const std::string& defaultLocation)
    : AssetStoreBase(path, displayName, storeType, databasePath), defaultLocation(defaultLocation) {}

std::int32_t DirectoryAssetStore::SetLocations(const std::vector<std::shared_ptr<ILocationBase>>& locations) {
  std::lock_guard<std::recursive_mutex> lock(storeMutex);
  // A nonzero code from the base, a refusal, returns with defaultLocation untouched.
  if (auto rc = AssetStoreBase::SetLocations(locations)) return rc;
  defaultLocation = GetPath();
  // The store path is the fallback: a second location that is not a StorageLocation leaves it as
  // the default directory.
  if (locations.size() > 1)
    if (auto second = std::dynamic_pointer_cast<StorageLocation>(locations[1]))
      defaultLocation = second->GetLocalPath();
  return 0;
}

StoreOpenResult DirectoryAssetStore::Open(const StoreOpenOptions& options) {
  return OpenDirectoryTree(
      options,
      [&] {
        if (options.writable) MakeSkeleton();
        if (options.presenter) options.presenter->PostFilePath(PathToDisplay(GetPath()));
        return LoadFolderTree(options.presenter, options.cancelable, options.logger);
      },
      [&] { return AssetStoreBase::Open(options); }, true);
}

StoreOpenResult DirectoryAssetStore::OpenDirectoryTree(const StoreOpenOptions& options,
                                                       const std::function<std::int32_t()>& load,
                                                       const std::function<StoreOpenResult()>& prepare,
                                                       bool dropOnCancel) {
  const bool writable = options.writable;
  // Without dropOnCancel no token is kept, so a cancel seen after the load leaves the tree in
  // place.
  const std::shared_ptr<ICancelable> cancelToken = dropOnCancel ? options.cancelable : nullptr;
  std::lock_guard<std::recursive_mutex> lock(storeMutex);
  // An open store returns at once, running neither callback and leaving openedIn, madeNew and
  // openError_ as they were.
  if (isOpen) return StoreOpenResult::Loaded;
  openedIn = options.outputFolder;  // read by the folders of an open store: set only before it opens
  madeNew = writable && options.madeNew;
  openError_ = 0;
  StoreOpenResult result = StoreOpenResult::Failed;
  try {
    result = prepare ? prepare() : StoreOpenResult::Loaded;
    if (madeNew) {
      // The caller has just made the root, so CreateFolderTree is skipped and the root still
      // counts as made now.
      rootMadeNow_ = true;  // the caller's, just made
    } else if (result == StoreOpenResult::Loaded && writable &&
               !OVFileSystem::CreateFolderTree(options.outputFolder.get(),
                                               OVPath(std::make_shared<OVFileSystem::OVPathTraitsFile>(), GetPath()),
                                               &rootMadeNow_)) {
      // Nothing can be written below it: its items fail with this cause,
      // not with a file said to be missing in it.
      openError_ = errno;
      result = StoreOpenResult::Failed;
    }
    if (result == StoreOpenResult::Loaded) {
      if (writable) {
        // Output goes through the root's descriptor from now on (or that of the folder it lies in).
        outputFolder = OVFileSystem::AnchorOutputFolder(options.outputFolder, GetPath(), true);
        // When anchoring fails, output falls back to the options' folder.
        if (!outputFolder) outputFolder = options.outputFolder;
      }
      result = LoadResult(load());
      // The flag is only meaningful during load, so it is cleared right after.
      rootMadeNow_ = false;
      if (cancelToken && cancelToken->IsCanceled()) {
        // A cancelled open leaves no tree, whole or half loaded, behind.
        SetRootFolder(nullptr);
        // A cancel that meets an already failed or cancelled load keeps that result.
        if (result == StoreOpenResult::Loaded) result = StoreOpenResult::Cancelled;
      }
      if (result == StoreOpenResult::Loaded) {
        isOpen = true;
        PostOpenNotification();
      }
    }
  } catch (...) {
    // Cleared here as well, so a later call never sees the flag left true by a throwing load.
    rootMadeNow_ = false;
    result = StoreOpenResult::Failed;
  }
  // Reached on every path except the early return for an already open store.
  cancelable.reset();
  return result;
}

std::shared_ptr<AssetFolderBase> DirectoryAssetStore::MakeDefaultFolder(
    bool create, const std::function<std::shared_ptr<AssetFolderBase>(const std::string& location)>& make) {
  bool made = create;
  if (create) {
    OVFileSystem::CreateFolderTree(OutputFolderFor(defaultLocation).get(),
                                   OVPath(std::make_shared<OVFileSystem::OVPathTraitsFile>(), defaultLocation));
  } else {
    std::error_code ec;
    // A status error leaves the status not found, so exists is false and no folder is made.
    made = fs::exists(fs::status(defaultLocation, ec));
  }
  if (!made) return nullptr;
  std::shared_ptr<AssetFolderBase> folder = make(defaultLocation);
  // The folder is counted before it is attached, so the root only ever receives a counted child.
  folder->RefreshAssetCount();
  if (auto root = std::dynamic_pointer_cast<AssetFolderBase>(GetRootFolderMutable())) root->AddSubFolder(folder);
  return folder;
}

std::int32_t DirectoryAssetStore::CountRootFiles(DirectoryAssetFolder& root) {
  // A root that was not made now holds files from before and must be listed.
  if (!RootMadeNow()) return root.RefreshAssetCount();
  root.CountNoFiles();
  return 0;
}

}  // namespace OrvaneMIMEEngineCommon
