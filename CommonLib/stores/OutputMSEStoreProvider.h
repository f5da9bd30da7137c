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
#include <utility>
#include <vector>

#include "assets/IOutputStoreProvider.h"

namespace OrvaneMIMEEngineCommon {

class MSEAssetStore;

class OutputMSEStoreProvider : public IOutputStoreProvider {
 public:
  // The archives are made and written through `outputFolder`, the folder
  // `root` lies in, when given (StoreOpenOptions::outputFolder).
  OutputMSEStoreProvider(const std::string& root, const std::wstring& displayName, bool topFolderPerSourceStore,
                         bool archivePerSourceStore, std::shared_ptr<OVFileSystem::OutputAnchor> outputFolder = nullptr);
  ~OutputMSEStoreProvider() override;
  // The root is made new when the first archive needs it (OutputStoreRequest::newRoot).
  void MakeRootNew(bool fresh) { newRoot = fresh; }

  // An archive that failed to open stays failed: its store's items go to a
  // stand-in folder that fails them, and no further package is made.
  std::shared_ptr<IAssetFolderMutable> GetTargetFolder(std::shared_ptr<IAssetFolder> sourceFolder,
                                                       std::shared_ptr<IAsset> asset, bool useDefaultFolder) override;
  std::vector<std::shared_ptr<IAssetStore>> GetStores() override;
  // Closes every archive made; always 0.
  std::int32_t CloseStores(std::shared_ptr<IProgressPresenter> presenter, std::shared_ptr<ILogger> logger) override;
  RenderRequest RenderAheadFor(std::int32_t assetKind) override;
  int OutputRefusal() override;

 private:
  // The archive folder of `source` below `base`, made (with its ancestors)
  // on first use under a name no other source folder has there.
  std::shared_ptr<IAssetFolderMutable> MailFolderFor(const std::shared_ptr<IAssetFolder>& source,
                                                     const std::shared_ptr<IAssetFolderMutable>& base);

  std::string root;
  bool newRoot = false;
  std::shared_ptr<OVFileSystem::OutputAnchor> outputFolder;
  // Archive folders by source store and source folder id, and the set of them.
  std::map<std::pair<std::shared_ptr<IAssetStore>, std::string>, std::shared_ptr<IAssetFolderMutable>> mailFolders;
  std::set<std::shared_ptr<IAssetFolderMutable>> mailFoldersMade;
  std::map<std::shared_ptr<IAssetStore>, std::shared_ptr<MSEAssetStore>> archives;
  std::map<std::shared_ptr<IAssetStore>, std::shared_ptr<IAssetFolderMutable>> topFolders;
  // Stand-ins for archives that failed to open, by the key their archive would have had.
  std::map<std::shared_ptr<IAssetStore>, std::shared_ptr<IAssetFolderMutable>> failed;
  bool topFolderPerSourceStore;
  bool archivePerSourceStore;
  std::vector<std::shared_ptr<IAssetStore>> stores;
  std::wstring displayName;
};

}  // namespace OrvaneMIMEEngineCommon
