#pragma once
// The output-store provider of the Apple Mail mailbox archive, EML and mbox
// outputs with their vCard, iCalendar and text-note companions: it makes each
// output store on the first item of its kind, under "Mails", "Contacts",
// "Calendar", "Notes" or "Tasks" below its root, and places every item in an
// output folder that mirrors its source folder (or the store's default folder).
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "assets/AssetTypes.h"
#include "assets/IOutputStoreProvider.h"
#include "assets/RenderAhead.h"

namespace OrvaneMIMEEngineCommon {

// How one format of this provider writes e-mail; each such format's own folder
// gives its description.
struct GeneralFormatMail {
  std::int32_t formatCode = StoreTypeEML;  // the mail store's StoreTypeCode
  // Makes the mail store at `path`, named `name`; nullptr: the format writes no e-mail.
  std::shared_ptr<IAssetStoreMutable> (*makeStore)(const std::string& path, const std::wstring& name) = nullptr;
  RenderForm mailForm = RenderForm::None;  // what the mail store's folders write
  std::int32_t vCardFormat = 0;            // the contacts store's format flag (1: Apple Mail's)
};

class OutputGeneralFormatStoreProvider : public IOutputStoreProvider,
                                         public std::enable_shared_from_this<OutputGeneralFormatStoreProvider> {
 public:
  // `mail` is the format's: its code and mail store. The five output paths
  // are fixed here (made unique, not created). The stores are made and
  // written through `outputFolder`, the folder the root lies in, when given
  // (StoreOpenOptions::outputFolder).
  OutputGeneralFormatStoreProvider(const std::string& rootPath, GeneralFormatMail mail,
                                   std::vector<std::int32_t> mergeTypeList,
                                   std::vector<std::int32_t> defaultFolderTypeList, bool topFolderPerSourceStore,
                                   std::shared_ptr<OVFileSystem::OutputAnchor> outputFolder = nullptr);
  ~OutputGeneralFormatStoreProvider() override;

  std::shared_ptr<IAssetFolderMutable> GetTargetFolder(std::shared_ptr<IAssetFolder> sourceFolder,
                                                       std::shared_ptr<IAsset> asset, bool useDefaultFolder) override;
  std::vector<std::shared_ptr<IAssetStore>> GetStores() override;
  std::int32_t CloseStores(std::shared_ptr<IProgressPresenter> presenter, std::shared_ptr<ILogger> logger) override;
  RenderRequest RenderAheadFor(std::int32_t assetKind) override;
  int OutputRefusal() override;

  // Makes and opens the store of an asset kind on first use: 0 when it is
  // there and open, non-zero when the kind has no store or it cannot open.
  std::int32_t CreateStoreForType(std::int32_t assetKind);

  // True when this provider has an output store for the kind in the format.
  static bool HasStoreFor(std::int32_t assetKind, std::int32_t formatCode);

  // The root is made new when the first store needs it (OutputStoreRequest::newRoot).
  void MakeRootNew(bool fresh) { newRoot = fresh; }

  // The output directory of a kind (empty for kinds without one).
  std::string GetOutputPath(std::int32_t assetKind) const;

 protected:
  // The one factory of output stores: the store of the kind at the path, or
  // empty when this build has none for it.
  virtual std::shared_ptr<IAssetStoreMutable> MakeStore(std::int32_t assetKind, const std::string& path, bool merge);

 private:
  static constexpr std::size_t kKinds = 5;  // e-mail, contact, calendar event, task, note
  struct Output {
    std::string path;
    std::shared_ptr<IAssetStoreMutable> store;
    std::shared_ptr<IAssetFolderMutable> failedOpen;  // stands in for a store that did not open
    std::map<std::shared_ptr<IAssetStore>, std::shared_ptr<IAssetFolderMutable>> folderMap;
    // The last source folder mirrored and its output folder, for the next items
    // of the folder: kept only when mapping the folder again would find the
    // same output folder without making or reporting anything.
    std::shared_ptr<IAssetFolder> lastSource;
    std::shared_ptr<IAssetFolderMutable> lastTarget;
  };
  static int Slot(std::int32_t assetKind);
  // Makes the kind's store folder under its name or the next free one and
  // sets its path: 0, or the errno.
  int MakeStoreFolder(int slot);
  bool Merges(std::int32_t assetKind) const;
  bool GoesToDefaultFolder(std::int32_t assetKind) const;

  std::string rootPath;
  bool newRoot = false;
  bool rootMade = false;
  std::array<Output, kKinds> outputs;
  std::shared_ptr<OVFileSystem::OutputAnchor> outputFolder;
  std::vector<std::int32_t> mergeTypeList;
  std::vector<std::int32_t> defaultFolderTypeList;
  GeneralFormatMail mail;
  bool topFolderPerSourceStore;
};

}  // namespace OrvaneMIMEEngineCommon
