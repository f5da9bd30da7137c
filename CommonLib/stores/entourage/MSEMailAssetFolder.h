#pragma once
// MSEMailAssetFolder: a mail folder of the Entourage archive: a directory
// holding one plain mailbox named after it (Mail/Inbox/Inbox.mbox), its
// sub-folders directories inside it. At the end of each writing pass the
// mailbox is closed and marked with type 'MBOX' and creator 'OPIM'.
#include <memory>
#include <string>

#include "stores/mbox/MBOXAssetFolder.h"

namespace OrvaneMIMEEngineCommon {

class MSEMailAssetFolder : public MBOXAssetFolder {
 public:
  // Type 4 when the mailbox exists already, else the mailbox folder's rule.
  MSEMailAssetFolder(const std::string& location, const std::wstring& name, std::weak_ptr<IAssetStoreMutable> store,
                     std::weak_ptr<IAssetFolderMutable> parent, bool isDefaultFolder);
  ~MSEMailAssetFolder() override;

  // Only the base behaviour: the mailbox is opened by the first message.
  bool BeginWrite(std::shared_ptr<IAssetFolder> sourceFolder, std::shared_ptr<IProgressPresenter> presenter,
                  std::shared_ptr<ILogger> logger) override;
  // Closes the mailbox (so its data is on disk before anything is reported),
  // then stamps its type and creator when it exists.
  void EndWrite(std::shared_ptr<IAssetFolder> sourceFolder, std::shared_ptr<IProgressPresenter> presenter,
                std::shared_ptr<ILogger> logger) override;
  // E-mails as any mailbox; contacts and events to the archive's folders;
  // kinds the archive has no folder for are skipped (2) and logged.
  AddAssetResult AddAsset(std::shared_ptr<IAsset> asset, std::shared_ptr<IProgressPresenter> presenter,
                          std::shared_ptr<ILogger> logger, std::shared_ptr<ICancelable> cancelable,
                          const std::wstring& itemName) override;
  // A child MSEMailAssetFolder at the directory given (nothing appended).
  std::shared_ptr<MBOXAssetFolder> MakeChildFolder(const std::string& location, const std::wstring& name,
                                                   std::weak_ptr<IAssetStoreMutable> store,
                                                   std::weak_ptr<IAssetFolderMutable> parent,
                                                   bool isDefaultFolder) override;
};

}  // namespace OrvaneMIMEEngineCommon
