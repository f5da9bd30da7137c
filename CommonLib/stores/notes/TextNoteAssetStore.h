#pragma once
// TextNoteAssetStore: a directory tree of text files as a store of notes. Its
// root directory and every sub-directory holding notes (directly or below)
// are TextNoteAssetFolder objects; the default notes folder is made on request.
#include <cstdint>
#include <memory>
#include <string>

#include "stores/DirectoryAssetStore.h"

namespace OrvaneMIMEEngineCommon {

class AssetFolderBase;
class TextNoteAssetFolder;

class TextNoteAssetStore : public DirectoryAssetStore {
 public:
  // Store type 11; an empty name gives "Notes Store". `defaultLocation` is the
  // directory of the default notes folder.
  TextNoteAssetStore(const std::string& path, const std::string& defaultLocation, const std::wstring& displayName,
                     bool mergeNotes, const std::string& databasePath);
  ~TextNoteAssetStore() override;

  // Creates the root directory when writable, builds the root and scans the
  // tree: Loaded, Cancelled, or Failed (a failing recount, an exception).
  // The folder-state table is not made.
  StoreOpenResult Open(const StoreOpenOptions& options) override;
  // Notes folders only.
  bool AcceptsFolderType(std::int32_t folderType) override;
  // Made on a note request (with its directory when `create`), then answered
  // for every kind.
  std::shared_ptr<IAssetFolderMutable> GetDefaultFolderMutable(std::int32_t assetKind, bool create) override;

 private:
  // 0, 1 when cancelled, or a folder's non-zero recount.
  std::int32_t ScanDirectory(const std::string& directory, const std::shared_ptr<AssetFolderBase>& parent,
                             const std::shared_ptr<IProgressPresenter>& presenter,
                             const std::shared_ptr<ICancelable>& cancelable);

  bool mergeNotes;
  std::shared_ptr<TextNoteAssetFolder> defaultFolder;
};

}  // namespace OrvaneMIMEEngineCommon
