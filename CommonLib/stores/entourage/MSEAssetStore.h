#pragma once
// MSEAssetStore: an Entourage / Outlook for Mac archive package (".rge"):
// Archive.xml and Contents/ from the program's resources, Mail/ mirroring the
// source's mail folders as mailboxes, Contacts/ one vCard file per contact,
// Calendar/ one iCalendar file per event.
#include <cstdint>
#include <memory>
#include <string>

#include "stores/DirectoryAssetStore.h"

namespace OrvaneMIMEEngineCommon {

class AssetFolderBase;

class MSEAssetStore : public DirectoryAssetStore {
 public:
  // Store type 2; an empty name gives "Entourage Archive".
  MSEAssetStore(const std::string& packagePath, const std::wstring& displayName, const std::string& databasePath);
  ~MSEAssetStore() override;

  // Calendar and contacts folders are placed by type.
  bool AcceptsFolderType(std::int32_t folderType) override;
  // Calendar for events, Contacts for contacts, Mail for the rest; made
  // (and counted) first when `create` is set.
  std::shared_ptr<IAssetFolderMutable> GetDefaultFolderMutable(std::int32_t assetKind, bool create) override;
  // Calendar and contacts source folders to the archive's one folder of that
  // type (empty when not made yet); every other folder mirrored under Mail.
  std::shared_ptr<IAssetFolderMutable> MapAssetFolder(std::shared_ptr<IAssetFolder> sourceFolder,
                                                      bool create) override;
  // 0 when the package's own files (Archive.xml, Contents) were made new for
  // this store, else why not (errno, or a code of FileErrorText); -1 before it
  // is opened for writing.
  int PackageError() const { return packageError_; }
  std::int32_t LoadFolderTree(std::shared_ptr<IProgressPresenter> presenter, std::shared_ptr<ICancelable> cancelable,
                              std::shared_ptr<ILogger> logger) override;

  std::int32_t LoadMailTree(const std::string& directory, const std::shared_ptr<AssetFolderBase>& parent,
                            const std::shared_ptr<IProgressPresenter>& presenter,
                            const std::shared_ptr<ICancelable>& cancelable, std::size_t depth = 0);
  std::int32_t LoadContactsFolder(const std::string& directory, const std::shared_ptr<AssetFolderBase>& root);
  std::int32_t LoadCalendarFolder(const std::string& directory, const std::shared_ptr<AssetFolderBase>& root);

 protected:
  // A writable archive: Mail, Contacts, Calendar and the package's files.
  void MakeSkeleton() override;

 private:
  std::shared_ptr<IAssetFolderMutable> mailFolder;
  std::shared_ptr<IAssetFolderMutable> contactsFolder;
  std::shared_ptr<IAssetFolderMutable> calendarFolder;
  int packageError_ = -1;
  // Makes the package's own files once; PackageError after.
  int BuildPackage();
};

}  // namespace OrvaneMIMEEngineCommon
