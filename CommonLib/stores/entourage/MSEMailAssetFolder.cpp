#include "stores/entourage/MSEMailAssetFolder.h"

#include <filesystem>
#include <system_error>

#include "core/OrvaneLogger.h"
#include "core/TextConversion.h"
#include "stores/entourage/MSEArchivePackage.h"

namespace OrvaneMIMEEngineCommon {

namespace fs = std::filesystem;

namespace {

std::string MailboxOf(const std::string& location) {
  const fs::path dir(location);
  return (dir / (dir.filename().string() + ".mbox")).string();
}

// A mail folder is a directory: its name is the whole directory name. The
// mailbox rule (the stem) would take "Projects 2020.21" for "Projects 2020",
// and the folder would not be found again by the name it was made with.
std::wstring NameOf(const std::string& location, const std::wstring& name) {
  if (!name.empty()) return name;
  return UTF8ToWString(fs::path(location).filename().string());
}

}  // namespace

MSEMailAssetFolder::MSEMailAssetFolder(const std::string& location, const std::wstring& name,
                                       std::weak_ptr<IAssetStoreMutable> store,
                                       std::weak_ptr<IAssetFolderMutable> parent, bool isDefaultFolder)
    : MBOXAssetFolder(location, NameOf(location, name), false, std::move(store), std::move(parent), isDefaultFolder) {
  dataFilePath = MailboxOf(location);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(dataFilePath, ec))) folderType = FolderTypeMail;
}

MSEMailAssetFolder::~MSEMailAssetFolder() = default;

bool MSEMailAssetFolder::BeginWrite(std::shared_ptr<IAssetFolder> sourceFolder,
                                    std::shared_ptr<IProgressPresenter> presenter, std::shared_ptr<ILogger> logger) {
  return AssetFolderBase::BeginWrite(std::move(sourceFolder), std::move(presenter), std::move(logger));
}

void MSEMailAssetFolder::EndWrite(std::shared_ptr<IAssetFolder> sourceFolder,
                                  std::shared_ptr<IProgressPresenter> presenter, std::shared_ptr<ILogger> logger) {
  // Marked through the descriptor, only while the mailbox is still the run's
  // own at its name: one found moved or replaced (and told so) is left alone.
  if (const int fd = HeldDataFileInPlace(); fd >= 0) SetHFSTypeAndCreator(fd, kHFSTypeMBOX, kHFSCreatorOPIM);
  // Closed here, not at destruction: the data is on disk when the pass ends,
  // and an archive of thousands of folders does not run out of open files.
  EndAppendPass(logger);
  AssetFolderBase::EndWrite(std::move(sourceFolder), std::move(presenter), std::move(logger));
}

AddAssetResult MSEMailAssetFolder::AddAsset(std::shared_ptr<IAsset> asset,
                                            std::shared_ptr<IProgressPresenter> presenter,
                                            std::shared_ptr<ILogger> logger, std::shared_ptr<ICancelable> cancelable,
                                            const std::wstring& itemName) {
  if (asset) {
    const std::int32_t kind = asset->GetAssetType();
    if (kind != AssetKindEmail && kind != AssetKindContact && kind != AssetKindCalendarEvent) {
      // Tasks, notes, journal entries and other items have no place in the
      // archive: passed over, not failed, and the driver says so.
      const wchar_t* what = kind == AssetKindTask ? L"tasks" : kind == AssetKindNote ? L"notes"
                            : kind == AssetKindJournal ? L"journal entries" : L"this kind of item";
      return {AddAssetSkipped, std::string(), std::wstring(L"the Entourage archive has no place for ") + what + L"."};
    }
  }
  return MBOXAssetFolder::AddAsset(std::move(asset), std::move(presenter), std::move(logger), std::move(cancelable),
                                   itemName);
}

std::shared_ptr<MBOXAssetFolder> MSEMailAssetFolder::MakeChildFolder(const std::string& childLocation,
                                                                     const std::wstring& childName,
                                                                     std::weak_ptr<IAssetStoreMutable> childStore,
                                                                     std::weak_ptr<IAssetFolderMutable> parent,
                                                                     bool childIsDefault) {
  return std::make_shared<MSEMailAssetFolder>(childLocation, childName, std::move(childStore), std::move(parent),
                                              childIsDefault);
}

}  // namespace OrvaneMIMEEngineCommon
