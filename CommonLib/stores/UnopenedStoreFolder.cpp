/*
 * Turns every item sent to the folders of an unopened output store into a counted failure, logging
 * one ERROR line with the store's displayed path.
 */
#include "stores/UnopenedStoreFolder.h"

#include "core/ControlCharacters.h"
#include "core/OrvaneLogger.h"
#include "core/PathDisplay.h"
#include "core/TextConversion.h"

namespace OrvaneMIMEEngineCommon {

UnopenedStoreFolder::UnopenedStoreFolder(const std::string& storePath)
    : AssetFolderBase(L"", storePath, std::weak_ptr<IAssetStoreMutable>(), std::weak_ptr<IAssetFolderMutable>(),
                      false) {}

AddAssetResult UnopenedStoreFolder::AddAsset(std::shared_ptr<IAsset>, std::shared_ptr<IProgressPresenter>,
                                             std::shared_ptr<ILogger> logger, std::shared_ptr<ICancelable>,
                                             const std::wstring&) {
  if (logger && !reported_)
    logger->Log(L"ERROR : Failed to open output store at " + PathToDisplay(location), false,
                true);
  // Set even when no logger came, so only the first call can log, and only if it had a logger.
  reported_ = true;
  return {AddAssetError, std::string()};
}

}  // namespace OrvaneMIMEEngineCommon
