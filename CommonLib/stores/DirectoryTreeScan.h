#pragma once
// The folder-tree scan of the stores over directory trees of item files: every
// directory below the store that holds counted items, directly or further
// down, becomes a folder of the store's own class.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "assets/AssetFolderBase.h"
#include "assets/AssetStoreBase.h"
#include "core/TextConversion.h"

namespace OrvaneMIMEEngineCommon {

// Scans `directory` below `parent`: 0, 1 when cancelled, or a folder's non-zero
// recount. `makeFolder(path, parent)` builds the folder of one entry. A level
// that cannot be listed ends quietly with what it attached. `list` false posts
// the directory only (one made just now is empty).
template <class MakeFolder>
std::int32_t ScanDirectoryTree(const std::string& directory, const std::shared_ptr<AssetFolderBase>& parent,
                               const std::shared_ptr<IProgressPresenter>& presenter,
                               const std::shared_ptr<ICancelable>& cancelable, MakeFolder& makeFolder,
                               std::size_t depth = 0, bool list = true) {
  if (depth >= AssetStoreBase::kMaxFolderDepth) return 0;  // a link loop ends here
  try {
    if (presenter) presenter->PostProgressMessage(UTF8ToWString(directory));
    if (!list) return 0;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
      if (cancelable && cancelable->IsCanceled()) return 1;
      // Plain files make no folder: they could only count nothing.
      std::error_code ec;
      if (!entry.is_directory(ec)) continue;
      const std::string path = entry.path().string();
      std::shared_ptr<AssetFolderBase> folder = makeFolder(path, parent);
      if (auto rc = folder->RefreshAssetCount()) return rc;
      if (auto rc = ScanDirectoryTree(path, folder, presenter, cancelable, makeFolder, depth + 1)) return rc;
      if (folder->GetAssetCount() != 0 || folder->GetSubFolderCount() != 0) parent->AddSubFolder(folder);
    }
  } catch (const std::exception&) {
    // A directory that cannot be listed adds nothing; its siblings go on.
  }
  return 0;
}

}  // namespace OrvaneMIMEEngineCommon
