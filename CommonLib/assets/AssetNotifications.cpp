/*
 * Gives every store and folder notification class a numeric type id and builds those notifications
 * from a store plus the folder data each kind carries. ClassTypeId keeps one static id per class
 * and hands it to NextNotificationTypeId on every call. A namespace-scope initializer asks for all
 * eight ids in a fixed order during static initialization, so the values do not depend on which
 * notification is posted first. Each constructor passes the store to OVStoreNotificationBase.
 * PostNotification forwards the finished object to the process-wide OVNotificationCenter.
 */
#include "assets/AssetNotifications.h"

#include <utility>

namespace OrvaneMIMEEngineCommon {

namespace {
// Each class keeps its id in a static filled from the process-wide counter on first use.
template <class Tag>
std::int64_t ClassTypeId() {
  // Each template instantiation has its own static, so every Tag class keeps its own id, starting
  // at 0.
  static std::int64_t id = 0;
  NextNotificationTypeId(id);
  return id;
}

// Fix every notification id before any store exists, so the values are stable
// for the run whatever is posted first.
const bool kTypeIdsFixed = [] {
  // The order of these calls is the order in which the classes draw from the counter, so
  // reordering them changes every later id.
  ClassTypeId<OVStoreNotificationBase>();
  ClassTypeId<AssetStoreOpenNotification>();
  ClassTypeId<AssetStoreCloseNotification>();
  ClassTypeId<AssetFolderCreateNotification>();
  ClassTypeId<AssetFolderDeleteNotification>();
  ClassTypeId<AssetFolderAttributeUpdateNotification>();
  ClassTypeId<AssetFolderMoveNotification>();
  ClassTypeId<AssetStoreUpdateContentNotification>();
  return true;
}();
}  // namespace

// The same store fills both members: the strong sender returned by GetSender and the weak pointer
// returned by GetStore. It is copied rather than moved because it is used twice.
OVStoreNotificationBase::OVStoreNotificationBase(std::shared_ptr<IAssetStore> store)
    : sender(store), notifiedStore(store) {}

std::int64_t OVStoreNotificationBase::GetTypeId() { return ClassTypeId<OVStoreNotificationBase>(); }
std::int64_t AssetStoreOpenNotification::GetTypeId() { return ClassTypeId<AssetStoreOpenNotification>(); }
std::int64_t AssetStoreCloseNotification::GetTypeId() { return ClassTypeId<AssetStoreCloseNotification>(); }

// The folder is kept only as a weak pointer, so a null folder yields an already expired one.
AssetFolderCreateNotification::AssetFolderCreateNotification(std::shared_ptr<IAssetStore> store,
                                                             std::shared_ptr<IAssetFolder> folder)
    : OVStoreNotificationBase(std::move(store)), folder(folder) {}
std::int64_t AssetFolderCreateNotification::GetTypeId() { return ClassTypeId<AssetFolderCreateNotification>(); }

// Only the id travels, moved in, since a deleted folder may no longer exist as an object.
AssetFolderDeleteNotification::AssetFolderDeleteNotification(std::shared_ptr<IAssetStore> store, std::string folderId)
    : OVStoreNotificationBase(std::move(store)), folderId(std::move(folderId)) {}
std::int64_t AssetFolderDeleteNotification::GetTypeId() { return ClassTypeId<AssetFolderDeleteNotification>(); }

// The folder is held weakly and its id is stored beside it, so a listener can still identify the
// folder after the weak pointer expires.
AssetFolderAttributeUpdateNotification::AssetFolderAttributeUpdateNotification(std::shared_ptr<IAssetStore> store,
                                                                               std::shared_ptr<IAssetFolder> folder,
                                                                               std::string folderId)
    : OVStoreNotificationBase(std::move(store)), folder(folder), folderId(std::move(folderId)) {}
std::int64_t AssetFolderAttributeUpdateNotification::GetTypeId() {
  return ClassTypeId<AssetFolderAttributeUpdateNotification>();
}

AssetFolderMoveNotification::AssetFolderMoveNotification(std::shared_ptr<IAssetStore> store,
                                                         std::shared_ptr<IAssetFolder> folder)
    : OVStoreNotificationBase(std::move(store)), folder(folder) {}
std::int64_t AssetFolderMoveNotification::GetTypeId() { return ClassTypeId<AssetFolderMoveNotification>(); }

// The set is moved in; it is ordered and holds each folder id at most once.
AssetStoreUpdateContentNotification::AssetStoreUpdateContentNotification(std::shared_ptr<IAssetStore> store,
                                                                         std::set<std::string> folderIds)
    : OVStoreNotificationBase(std::move(store)), folderIds(std::move(folderIds)) {}
std::int64_t AssetStoreUpdateContentNotification::GetTypeId() {
  return ClassTypeId<AssetStoreUpdateContentNotification>();
}

// The cast only mentions the flag; the ids themselves were fixed when this file's statics were
// initialized.
void PostNotification(std::shared_ptr<IOVNotification> notification) {
  (void)kTypeIdsFixed;
  OVNotificationCenter::Instance().Notify(std::move(notification));
}

}  // namespace OrvaneMIMEEngineCommon
