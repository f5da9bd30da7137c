/*
 * Serves an Entourage archive package as a store. LoadFolderTree builds a root holding a Mail
 * folder tree, a contacts folder and a calendar folder from the package's sub-directories, then
 * caches those three top folders. GetDefaultFolderMutable and MapAssetFolder hand the cached
 * folders out. For output, MakeSkeleton or GetDefaultFolderMutable create the sub-directories, and
 * BuildPackage writes the package files once per store. Source folders of the calendar and
 * contacts types map to the single folder of their kind; every other type is placed under Mail by
 * its path.
 */
#include "stores/entourage/MSEAssetStore.h"

#include <filesystem>
#include <system_error>

#include "assets/AssetFolderBase.h"
#include "core/OVFileSystem.h"
#include "core/OutputTree.h"
#include "core/PathDisplay.h"
#include "core/TextConversion.h"
#include "stores/entourage/MSEArchiveFolders.h"
#include "stores/entourage/MSEArchivePackage.h"
#include "stores/entourage/MSEMailAssetFolder.h"

namespace OrvaneMIMEEngineCommon {

namespace fs = std::filesystem;

namespace {

// A path whose status cannot be read counts as missing, and no exception escapes.
bool Exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

// Makes the directory and any missing parents through the output anchor; any result of
// CreateFolderTree is discarded.
void MakeDirectoryTree(const OVFileSystem::OutputAnchor* anchor, const fs::path& path) {
  OVFileSystem::CreateFolderTree(anchor, OVPath(std::make_shared<OVFileSystem::OVPathTraitsFile>(), path.string()));
}

}  // namespace

MSEAssetStore::MSEAssetStore(const std::string& packagePath, const std::wstring& displayName,
                             const std::string& databasePath)
    : DirectoryAssetStore(packagePath, displayName.empty() ? std::wstring(L"Entourage Archive") : displayName,
                          StoreTypeEntourageArchive, databasePath, packagePath) {}

// Drops the three cached folder handles, calendar, contacts and mail in that order, before the
// base store is destroyed.
MSEAssetStore::~MSEAssetStore() {
  calendarFolder.reset();
  contactsFolder.reset();
  mailFolder.reset();
}

void MSEAssetStore::MakeSkeleton() {
  const fs::path package(GetPath());
  // When the package was not made new, Mail, Contacts and Calendar are made as trees and existing
  // ones are left alone. In a new package each must be created new, and the first that cannot be
  // stops the loop before the package files are written.
  for (const char* sub : {"Mail", "Contacts", "Calendar"}) {
    if (!MadeNew()) {
      MakeDirectoryTree(outputFolder.get(), package / sub);
    } else if (const int error = OVFileSystem::CreateNewFolder(outputFolder.get(), (package / sub).string())) {
      // In a package made just now, a folder found there is someone else's: this is no archive of ours.
      packageError_ = error;
      return;
    }
  }
  BuildPackage();
}

int MSEAssetStore::BuildPackage() {
  // A negative packageError_ means not yet tried. The first call writes the package files and
  // stores 0 or errno; later calls return that result without writing again, including an error
  // stored by MakeSkeleton.
  if (packageError_ < 0) packageError_ = CreateArchivePackage(outputFolder.get(), GetPath()) ? 0 : errno;
  return packageError_;
}

bool MSEAssetStore::AcceptsFolderType(std::int32_t folderType) {
  // Only the calendar and contacts folder types are accepted.
  return folderType == FolderTypeCalendar || folderType == FolderTypeContacts;
}

std::int32_t MSEAssetStore::LoadFolderTree(std::shared_ptr<IProgressPresenter> presenter,
                                           std::shared_ptr<ICancelable> cancelToken, std::shared_ptr<ILogger>) {
  auto self = std::static_pointer_cast<IAssetStoreMutable>(shared_from_this());
  const fs::path package(GetPath());
  auto root = std::make_shared<MSEMailAssetFolder>(package.string(), L"", self, std::weak_ptr<IAssetFolderMutable>(),
                                                   false);
  // The same root seen through the mutable-folder interface: it is the parent of Mail and of the
  // contacts and calendar folders, and finally the store's root.
  auto rootRef = std::static_pointer_cast<IAssetFolderMutable>(std::static_pointer_cast<AssetFolderBase>(root));
  auto mail = std::make_shared<MSEMailAssetFolder>((package / "Mail").string(), L"", self, rootRef, true);
  // Mail is attached whether or not its directory exists, so the root always has a Mail child.
  root->AddSubFolder(mail);
  // A package the run has just made holds no mailbox of ours yet: what another
  // process put there is not taken as one.
  if (!RootMadeNow() && Exists(package / "Mail"))
    if (auto rc = LoadMailTree((package / "Mail").string(), mail, presenter, cancelToken)) return rc;
  // A non-zero result from the contacts folder ends the load before any root is set.
  if (Exists(package / "Contacts"))
    if (auto rc = LoadContactsFolder((package / "Contacts").string(), root)) return rc;
  if (Exists(package / "Calendar")) LoadCalendarFolder((package / "Calendar").string(), root);
  {
    std::lock_guard<std::recursive_mutex> lock(folderTreeMutex);
    // Looked up by name among the root's children, so a kind that was not added leaves its cache
    // null until GetDefaultFolderMutable creates it.
    mailFolder = root->GetSubFolderMutableByName(L"Mail");
    contactsFolder = root->GetSubFolderMutableByName(L"Contacts");
    calendarFolder = root->GetSubFolderMutableByName(L"Calendar");
  }
  SetRootFolder(rootRef);
  return 0;
}

std::int32_t MSEAssetStore::LoadMailTree(const std::string& directory, const std::shared_ptr<AssetFolderBase>& parent,
                                         const std::shared_ptr<IProgressPresenter>& presenter,
                                         const std::shared_ptr<ICancelable>& cancelToken, std::size_t depth) {
  // Depth counts from 0 at the Mail directory. Every sub-directory is kept, empty or not, and
  // attached before its own children are read.
  if (depth >= kMaxFolderDepth) return 0;  // a link loop ends here
  if (presenter) presenter->PostProgressMessage(PathToDisplay(directory));
  std::int32_t result = 0;
  try {
    auto self = std::static_pointer_cast<IAssetStoreMutable>(shared_from_this());
    const auto parentRef = std::static_pointer_cast<IAssetFolderMutable>(parent);
    for (const auto& entry : fs::directory_iterator(directory)) {
      // Cancellation returns 1 at once and leaves the folders already attached.
      if (cancelToken && cancelToken->IsCanceled()) return 1;
      if (!entry.is_directory()) continue;
      auto folder = std::make_shared<MSEMailAssetFolder>(entry.path().string(), L"", self, parentRef, false);
      parent->AddSubFolder(folder);
      if (auto rc = folder->RefreshAssetCount()) return rc;
      if (auto rc = LoadMailTree(entry.path().string(), folder, presenter, cancelToken, depth + 1)) return rc;
    }
  } catch (const std::exception&) {
    // A directory that cannot be listed ends its walk with what was found.
  }
  return result;
}

std::int32_t MSEAssetStore::LoadContactsFolder(const std::string& directory,
                                               const std::shared_ptr<AssetFolderBase>& root) {
  auto self = std::static_pointer_cast<IAssetStoreMutable>(shared_from_this());
  auto folder = std::make_shared<MSEVCFAssetFolder>(directory, self, std::static_pointer_cast<IAssetFolderMutable>(root));
  const std::int32_t rc = folder->RefreshAssetCount();
  // The folder is attached only when its recount returns 0; any other result is passed to
  // LoadFolderTree.
  if (rc == 0) root->AddSubFolder(folder);
  return rc;
}

std::int32_t MSEAssetStore::LoadCalendarFolder(const std::string& directory,
                                               const std::shared_ptr<AssetFolderBase>& root) {
  auto self = std::static_pointer_cast<IAssetStoreMutable>(shared_from_this());
  auto folder = std::make_shared<MSEICSAssetFolder>(directory, self, std::static_pointer_cast<IAssetFolderMutable>(root));
  // Added whatever its recount returns; this method always returns 0.
  folder->RefreshAssetCount();
  root->AddSubFolder(folder);
  return 0;
}

std::shared_ptr<IAssetFolderMutable> MSEAssetStore::GetDefaultFolderMutable(std::int32_t assetKind, bool create) {
  std::lock_guard<std::recursive_mutex> lock(folderTreeMutex);
  // With create, the package directory, its files (once per store) and the directory of the wanted
  // kind are made first. A folder already cached is never replaced.
  if (create) {
    const fs::path package(GetPath());
    MakeDirectoryTree(outputFolder.get(), package);
    BuildPackage();
    auto root = std::dynamic_pointer_cast<AssetFolderBase>(GetRootFolderMutable());
    auto self = std::static_pointer_cast<IAssetStoreMutable>(shared_from_this());
    if (root) {
      const auto rootRef = std::static_pointer_cast<IAssetFolderMutable>(root);
      if (assetKind == AssetKindContact && !contactsFolder) {
        MakeDirectoryTree(outputFolder.get(), package / "Contacts");
        auto folder = std::make_shared<MSEVCFAssetFolder>((package / "Contacts").string(), self, rootRef);
        // Counted now, so numbering starts after the files already there.
        folder->RefreshAssetCount();
        root->AddSubFolder(folder);
        contactsFolder = root->GetSubFolderMutableByName(L"Contacts");
      } else if (assetKind == AssetKindCalendarEvent && !calendarFolder) {
        MakeDirectoryTree(outputFolder.get(), package / "Calendar");
        auto folder = std::make_shared<MSEICSAssetFolder>((package / "Calendar").string(), self, rootRef);
        folder->RefreshAssetCount();
        root->AddSubFolder(folder);
        calendarFolder = root->GetSubFolderMutableByName(L"Calendar");
      } else if (assetKind != AssetKindContact && assetKind != AssetKindCalendarEvent && !mailFolder) {
        MakeDirectoryTree(outputFolder.get(), package / "Mail");
        auto folder = std::make_shared<MSEMailAssetFolder>((package / "Mail").string(), L"", self, rootRef, true);
        root->AddSubFolder(folder);
        mailFolder = root->GetSubFolderMutableByName(L"Mail");
      }
    }
  }
  // Without create, or without a root, the result is the cached folder and may be null.
  if (assetKind == AssetKindCalendarEvent) return calendarFolder;
  if (assetKind == AssetKindContact) return contactsFolder;
  return mailFolder;
}

std::shared_ptr<IAssetFolderMutable> MSEAssetStore::MapAssetFolder(std::shared_ptr<IAssetFolder> sourceFolder,
                                                                   bool create) {
  if (!sourceFolder) return nullptr;
  const std::int32_t type = sourceFolder->GetFolderType();
  std::shared_ptr<IAssetFolderMutable> mail;
  {
    std::lock_guard<std::recursive_mutex> lock(folderTreeMutex);
    // Returned as cached, and null when that folder was never loaded or made; the create flag is
    // used only for mail folders.
    if (type == FolderTypeCalendar) return calendarFolder;
    if (type == FolderTypeContacts) return contactsFolder;
    mail = mailFolder;
  }
  if (!mail) return nullptr;
  // The Mail folder copied under the lock is used after the lock is released;
  // MapAssetFolderRelative resolves the source folder's place below Mail.
  return MapAssetFolderRelative(std::move(sourceFolder), std::move(mail), create);
}

}  // namespace OrvaneMIMEEngineCommon
