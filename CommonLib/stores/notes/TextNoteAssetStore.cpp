/*
 * Builds a notes store over a directory tree of text files. Open gives OpenDirectoryTree a step
 * that makes the root TextNoteAssetFolder over the store path and recounts its files; only on a
 * zero result is the root installed and the sub-directories scanned. Every folder made here
 * carries the store's merge flag. The root and the default folder are marked default, and scanned
 * folders are not. The default notes folder is made lazily under folderTreeMutex and kept in
 * defaultFolder.
 */
#include "stores/notes/TextNoteAssetStore.h"

#include <filesystem>
#include <system_error>

#include "core/OVFileSystem.h"
#include "stores/DirectoryTreeScan.h"
#include "stores/notes/TextNoteAssetFolder.h"

namespace OrvaneMIMEEngineCommon {

namespace fs = std::filesystem;

TextNoteAssetStore::TextNoteAssetStore(const std::string& path, const std::string& defaultLocation,
                                       const std::wstring& displayName, bool mergeNotes,
                                       const std::string& databasePath)
    : DirectoryAssetStore(path, displayName.empty() ? std::wstring(L"Notes Store") : displayName,
                          StoreTypeVCardAndNotes, databasePath, defaultLocation),
      mergeNotes(mergeNotes) {}

TextNoteAssetStore::~TextNoteAssetStore() = default;

StoreOpenResult TextNoteAssetStore::Open(const StoreOpenOptions& options) {
  return OpenDirectoryTree(options, [&] {
    const std::string root = GetPath();
    auto rootFolder =
        std::make_shared<TextNoteAssetFolder>(root, Self(), std::weak_ptr<IAssetFolderMutable>(), mergeNotes, true);
    // A non-zero recount is returned at once, so a root whose files cannot be counted is never
    // installed and no scan runs.
    std::int32_t result = CountRootFiles(*rootFolder);
    if (result == 0) {
      // The root is installed before the scan, so a cancelled or failing scan still leaves it set;
      // VCFAssetStore installs its root only after a successful scan.
      SetRootFolder(rootFolder);
      result = ScanDirectory(root, rootFolder, options.presenter, options.cancelable);
    }
    return result;
  });
}

bool TextNoteAssetStore::AcceptsFolderType(std::int32_t folderType) { return folderType == FolderTypeNotes; }

std::shared_ptr<IAssetFolderMutable> TextNoteAssetStore::GetDefaultFolderMutable(std::int32_t assetKind,
                                                                                 bool create) {
  std::lock_guard<std::recursive_mutex> lock(folderTreeMutex);
  // Only a note request builds the folder; other kinds get whatever is held, which may be empty.
  // An empty result from MakeDefaultFolder leaves defaultFolder empty, so the next note request
  // tries again.
  if (assetKind == AssetKindNote && !defaultFolder)
    defaultFolder = std::static_pointer_cast<TextNoteAssetFolder>(MakeDefaultFolder(create, [&](const std::string& at) {
      return std::make_shared<TextNoteAssetFolder>(at, Self(), std::weak_ptr<IAssetFolderMutable>(), mergeNotes, true);
    }));
  return defaultFolder;
}

std::int32_t TextNoteAssetStore::ScanDirectory(const std::string& directory,
                                               const std::shared_ptr<AssetFolderBase>& parent,
                                               const std::shared_ptr<IProgressPresenter>& presenter,
                                               const std::shared_ptr<ICancelable>& cancelToken) {
  // shared_from_this needs the store to be owned by a shared_ptr before Open runs the scan.
  auto self = std::static_pointer_cast<IAssetStoreMutable>(shared_from_this());
  // Captures by reference, so the lambda is only valid while ScanDirectoryTree runs. The parent is
  // held weakly, since the folder's constructor takes a weak_ptr.
  auto makeFolder = [&](const std::string& path, const std::shared_ptr<AssetFolderBase>& folderParent) {
    return std::make_shared<TextNoteAssetFolder>(path, self,
                                                 std::static_pointer_cast<IAssetFolderMutable>(folderParent),
                                                 mergeNotes, false);
  };
  // Only the root is scanned from here; one made just now holds nothing.
  return ScanDirectoryTree(directory, parent, presenter, cancelToken, makeFolder, 0, !RootMadeNow());
}

}  // namespace OrvaneMIMEEngineCommon
