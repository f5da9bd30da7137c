#pragma once
// The output-store provider of the Entourage archive: one archive package
// (display name + ".rge", the next free name when taken) per source store or
// shared by all, made and opened on the first item; contacts go to its
// Contacts folder, calendar events to Calendar, everything else to the mirror
// of the source folder under Mail.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "assets/IOutputStoreProvider.h"

namespace OrvaneMIMEEngineCommon {

class MSEAssetStore;

class OutputMSEStoreProvider : public IOutputStoreProvider {
 public:
  OutputMSEStoreProvider(const std::string& root, const std::wstring& displayName, bool topFolderPerSourceStore,
                         bool archivePerSourceStore);
  ~OutputMSEStoreProvider() override;

  // Empty when no folder can be given (an archive that failed to open stays
  // failed: its store's later items get no folder and no further package).
  std::shared_ptr<IAssetFolderMutable> GetTargetFolder(std::shared_ptr<IAssetFolder> sourceFolder,
                                                       std::shared_ptr<IAsset> asset, bool useDefaultFolder) override;
  std::vector<std::shared_ptr<IAssetStore>> GetStores() override;
  // Closes every archive made; always 0.
  std::int32_t CloseStores(std::shared_ptr<IProgressPresenter> presenter, std::shared_ptr<ILogger> logger) override;

 private:
  std::string root;
  std::map<std::shared_ptr<IAssetStore>, std::shared_ptr<MSEAssetStore>> archives;
  std::map<std::shared_ptr<IAssetStore>, std::shared_ptr<IAssetFolderMutable>> topFolders;
  std::set<std::shared_ptr<IAssetStore>> failed;
  bool topFolderPerSourceStore;
  bool archivePerSourceStore;
  std::vector<std::shared_ptr<IAssetStore>> stores;
  std::wstring displayName;
};

}  // namespace OrvaneMIMEEngineCommon
