/*
 * Fails every item sent to it with a fixed reason and errno, reported through ReportOutputFailure,
 * and hands itself back for any sub-folder asked of it, so a whole sub-tree of a failed output
 * store or folder shares one failure. ForStore builds the reason for a store that did not open.
 */
#include "stores/UnwritableFolder.h"

#include "core/OVFileSystem.h"
#include "core/PathDisplay.h"
#include "core/TextConversion.h"
#include "stores/OutputFile.h"

namespace OrvaneMIMEEngineCommon {

UnwritableFolder::UnwritableFolder(const std::wstring& name, const std::string& location,
                                   std::weak_ptr<IAssetStoreMutable> store, std::weak_ptr<IAssetFolderMutable> parent,
                                   std::wstring reason, int error)
    : AssetFolderBase(name, location, std::move(store), std::move(parent), false),
      reason_(std::move(reason)),
      error_(error) {}

std::shared_ptr<UnwritableFolder> UnwritableFolder::ForStore(const std::string& storePath, int error) {
  std::wstring reason = L"ERROR : Failed to open output store at " + PathToDisplay(storePath);
  // An unknown cause (error 0) leaves the bare message; otherwise the errno's text goes in
  // brackets after the path.
  if (error != 0) reason += L" (" + UTF8ToWString(FileErrorText(error)) + L")";
  return std::make_shared<UnwritableFolder>(L"", storePath, std::weak_ptr<IAssetStoreMutable>(),
                                            std::weak_ptr<IAssetFolderMutable>(), std::move(reason), error);
}

AddAssetResult UnwritableFolder::AddAsset(std::shared_ptr<IAsset>, std::shared_ptr<IProgressPresenter>,
                                          std::shared_ptr<ILogger> logger, std::shared_ptr<ICancelable>,
                                          const std::wstring&) {
  // The cause goes to the driver too: a read-only or full disk ends the run.
  return ReportOutputFailure(logger, reason_, error_);
}

std::shared_ptr<IAssetFolderMutable> UnwritableFolder::CreateAssetFolder(const std::wstring&, std::int32_t,
                                                                         const std::string&) {
  // Returning itself rather than a new child lets callers such as MailFolderFor detect the failure
  // by comparing the result with the parent.
  return std::static_pointer_cast<IAssetFolderMutable>(shared_from_this());
}

}  // namespace OrvaneMIMEEngineCommon
