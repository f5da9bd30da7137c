#include "stores/OutputMSEStoreProvider.h"

#include <filesystem>

#include "assets/AssetFolderBase.h"
#include "core/OVFileSystem.h"
#include "core/TextConversion.h"
#include "stores/entourage/MSEAssetStore.h"

namespace OrvaneMIMEEngineCommon {

OutputMSEStoreProvider::OutputMSEStoreProvider(const std::string& root, const std::wstring& displayName,
                                               bool topFolderPerSourceStore, bool archivePerSourceStore)
    : root(root),
      topFolderPerSourceStore(topFolderPerSourceStore),
      archivePerSourceStore(archivePerSourceStore),
      displayName(displayName) {}

OutputMSEStoreProvider::~OutputMSEStoreProvider() = default;

std::shared_ptr<IAssetFolderMutable> OutputMSEStoreProvider::GetTargetFolder(std::shared_ptr<IAssetFolder> sourceFolder,
                                                                             std::shared_ptr<IAsset> asset,
                                                                             bool useDefaultFolder) {
  if (!sourceFolder || !asset) return nullptr;
  auto sourceStore = sourceFolder->GetStore();
  std::shared_ptr<MSEAssetStore> archive;
  auto found = archives.find(sourceStore);
  if (archives.empty() || (found == archives.end() && archivePerSourceStore)) {
    const auto failedKey = archivePerSourceStore ? sourceStore : nullptr;
    if (failed.count(failedKey)) return nullptr;
    const std::string path = MakeUniquePath(root, displayName, L"rge");
    archive = std::make_shared<MSEAssetStore>(path, UTF8ToWString(std::filesystem::path(path).filename().string()),
                                              ":memory:");
    if (archive->Open(nullptr, nullptr, nullptr, true, false, nullptr, nullptr) != 0) {
      // Remembered: a package per item would fill the folder with failed archives.
      failed.insert(failedKey);
      return nullptr;
    }
    archives.emplace(sourceStore, archive);
    stores.push_back(archive);
  } else if (archivePerSourceStore) {
    archive = found->second;
  } else {
    archive = archives.begin()->second;
  }

  const std::int32_t kind = asset->GetAssetType();
  if (kind == AssetKindContact || kind == AssetKindCalendarEvent || useDefaultFolder)
    return archive->GetDefaultFolderMutable(kind, true);
  if (topFolderPerSourceStore && !archivePerSourceStore) {
    auto top = topFolders.find(sourceStore);
    if (top == topFolders.end()) {
      auto archiveRoot = archive->GetRootFolderMutable();
      if (!archiveRoot) return nullptr;
      const std::wstring name = archiveRoot->MakeUniqueSubFolderName(sourceStore ? sourceStore->GetName() : L"", 4);
      top = topFolders.emplace(sourceStore, archiveRoot->CreateAssetFolder(name, FolderTypeSubFolder,
                                                                           sourceFolder->GetId()))
                .first;
    }
    if (!top->second) return nullptr;
    return archive->MapAssetFolderRelative(sourceFolder, top->second, true);
  }
  return archive->MapAssetFolder(sourceFolder, true);
}

std::vector<std::shared_ptr<IAssetStore>> OutputMSEStoreProvider::GetStores() { return stores; }

std::int32_t OutputMSEStoreProvider::CloseStores(std::shared_ptr<IProgressPresenter> presenter,
                                                 std::shared_ptr<ILogger> logger) {
  for (const auto& store : stores) {
    try {
      store->Close(presenter, logger);
    } catch (...) {
      // One archive that cannot close does not keep the others open.
    }
  }
  return 0;
}

}  // namespace OrvaneMIMEEngineCommon
