/*
 * Declares the notifications posted when a store opens or closes, when a folder is created,
 * deleted, moved or has its attributes changed, and when folder content is written. Every kind
 * derives from OVStoreNotificationBase, which answers GetSender and GetStore. Each kind overrides
 * GetTypeId, so a listener can tell the kinds apart by id before casting. Deletions carry only an
 * id, attribute updates carry both a folder and an id, and content updates carry a set of ids.
 */
#pragma once
// The change notifications of stores and folders. In every notification the
// sender is the store; store and folder are held weakly so a pending
// notification does not keep a closed store's folders alive.
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "assets/IAssetStore.h"
#include "core/OVNotification.h"

namespace OrvaneMIMEEngineCommon {

// Common base: the store as sender and as a weak pointer, plus its own type id.
class OVStoreNotificationBase : public IOVNotification {
 public:
  explicit OVStoreNotificationBase(std::shared_ptr<IAssetStore> store);
  // Returns the stored shared sender, which keeps that object alive as long as the notification
  // lives.
  std::shared_ptr<IOVNotificationSender> GetSender() override { return sender; }
  std::int64_t GetTypeId() override;
  // Callers must lock the result and handle null once the store has been released.
  virtual std::weak_ptr<IAssetStore> GetStore() { return notifiedStore; }

 protected:
  std::shared_ptr<IOVNotificationSender> sender;
  std::weak_ptr<IAssetStore> notifiedStore;
};

class AssetStoreOpenNotification : public OVStoreNotificationBase {
 public:
  using OVStoreNotificationBase::OVStoreNotificationBase;
  std::int64_t GetTypeId() override;
};

class AssetStoreCloseNotification : public OVStoreNotificationBase {
 public:
  using OVStoreNotificationBase::OVStoreNotificationBase;
  std::int64_t GetTypeId() override;
};

// Carries the newly created folder.
class AssetFolderCreateNotification : public OVStoreNotificationBase {
 public:
  AssetFolderCreateNotification(std::shared_ptr<IAssetStore> store, std::shared_ptr<IAssetFolder> folder);
  std::int64_t GetTypeId() override;
  // Lock the result before use; it is empty once the folder is gone.
  virtual std::weak_ptr<IAssetFolder> GetFolder() { return folder; }

 protected:
  std::weak_ptr<IAssetFolder> folder;
};

class AssetFolderDeleteNotification : public OVStoreNotificationBase {
 public:
  // Built with only the removed folder's id.
  AssetFolderDeleteNotification(std::shared_ptr<IAssetStore> store, std::string folderId);
  std::int64_t GetTypeId() override;
  // Id of the removed folder.
  const std::string& FolderId() const { return folderId; }

 protected:
  std::string folderId;
};

// Used for folder attribute changes; GetFolderId still answers after the folder weak pointer has
// expired.
class AssetFolderAttributeUpdateNotification : public OVStoreNotificationBase {
 public:
  AssetFolderAttributeUpdateNotification(std::shared_ptr<IAssetStore> store, std::shared_ptr<IAssetFolder> folder,
                                         std::string folderId);
  std::int64_t GetTypeId() override;
  virtual std::weak_ptr<IAssetFolder> GetFolder() { return folder; }
  // Returns a copy of the id.
  virtual std::string GetFolderId() { return folderId; }

 protected:
  std::weak_ptr<IAssetFolder> folder;
  std::string folderId;
};

// Carries the moved folder, weakly.
class AssetFolderMoveNotification : public OVStoreNotificationBase {
 public:
  AssetFolderMoveNotification(std::shared_ptr<IAssetStore> store, std::shared_ptr<IAssetFolder> folder);
  std::int64_t GetTypeId() override;
  virtual std::weak_ptr<IAssetFolder> GetFolder() { return folder; }

 protected:
  std::weak_ptr<IAssetFolder> folder;
};

// One notification can cover several folders at once.
class AssetStoreUpdateContentNotification : public OVStoreNotificationBase {
 public:
  AssetStoreUpdateContentNotification(std::shared_ptr<IAssetStore> store, std::set<std::string> folderIds);
  std::int64_t GetTypeId() override;
  // Ids of the folders whose content was written.
  const std::set<std::string>& FolderIds() const { return folderIds; }

 protected:
  std::set<std::string> folderIds;
};

// Wraps and hands a notification to the process-wide centre.
void PostNotification(std::shared_ptr<IOVNotification> notification);

}  // namespace OrvaneMIMEEngineCommon
