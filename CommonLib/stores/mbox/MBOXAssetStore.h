#pragma once
// MBOXAssetStore: a tree of mailboxes under one directory (mode 1: Apple Mail
// mailbox archive, each mailbox a package Name.mbox/mbox; mode 6: plain
// Name.mbox files), the sub-mailboxes of Name.mbox in a directory Name beside
// it. A store path that is itself a mailbox opens as a one-mailbox store.
#include <cstdint>
#include <memory>
#include <string>

#include "stores/DirectoryAssetStore.h"

namespace OrvaneMIMEEngineCommon {

class MBOXAssetFolder;

class MBOXAssetStore : public DirectoryAssetStore {
 public:
  // mode is the store type (1 or 6); an empty name gives "Apple Mail Mailbox
  // Archive" in mode 1 and "MBOX Store" otherwise.
  MBOXAssetStore(const std::string& path, const std::wstring& displayName, const std::string& databasePath,
                 std::int32_t mode);
  ~MBOXAssetStore() override;

  // False: no source folder type is placed by type in this store.
  bool AcceptsFolderType(std::int32_t folderType) override;
  // The root for e-mail, nothing for other kinds.
  std::shared_ptr<IAssetFolderMutable> GetDefaultFolderMutable(std::int32_t assetKind, bool create) override;
  std::int32_t LoadFolderTree(std::shared_ptr<IProgressPresenter> presenter, std::shared_ptr<ICancelable> cancelable,
                              std::shared_ptr<ILogger> logger) override;

 private:
  // Two passes: the mailboxes of the directory, then its sub-directories into
  // the mailbox of the same name (made when missing). 0, 1 when cancelled, or
  // a count's non-zero result.
  std::int32_t LoadMailboxDirectory(const std::string& directory, const std::shared_ptr<MBOXAssetFolder>& parent,
                                    const std::shared_ptr<IProgressPresenter>& presenter,
                                    const std::shared_ptr<ICancelable>& cancelable, std::size_t depth);
};

// True when the file at `path` (UTF-8) begins with "From " or is empty; false
// when it cannot be opened as a file.
bool IsMboxFile(const std::string& path);

}  // namespace OrvaneMIMEEngineCommon
