/*
 * Test doubles for the asset model: a folder class that grows its tree in memory, or as
 * directories when it has a location, and a variant that joins raw names into child paths. A store
 * hands out one root of either kind when it opens. There are also helpers that capture the
 * diagnostic stream and record notifications. A test makes a TestStore, opens it with OpenPlain or
 * MakeOpenStore, then grows Root() through Add or CreateAssetFolder; each child holds weak links
 * to the store and its parent. CapturedErrors and NotificationRecorder swap in or register on
 * construction and restore or deactivate on destruction, so their lifetimes must sit inside the
 * test.
 */
#pragma once
// A small store and folder of our own for the asset-model tests: folders are
// directories under the store's path when it has one, and the folder class
// finds or creates children the way the output folders do.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "assets/AssetFolderBase.h"
#include "assets/AssetNotifications.h"
#include "assets/AssetStoreBase.h"
#include "core/ErrorOutput.h"
#include "core/MainQueue.h"
#include "core/TextConversion.h"

namespace assettest {

using namespace OrvaneMIMEEngineCommon;

class TestFolder : public AssetFolderBase {
 public:
  TestFolder(const std::wstring& name, const std::string& location, std::weak_ptr<IAssetStoreMutable> store,
             std::weak_ptr<IAssetFolderMutable> parent, std::int32_t type = 0)
      : AssetFolderBase(name, location, std::move(store), std::move(parent), false) {
    // Zero keeps the folderType left by the base constructor; any other value overrides it, which
    // is how Add and CreateAssetFolder pass a type through.
    if (type != 0) folderType = type;
  }

  // Sets the asset count directly, so tests can stage counts without adding assets.
  void SetCount(std::int64_t count) { assetCount = count; }

  // Adds a child object without going through CreateAssetFolder.
  std::shared_ptr<TestFolder> Add(const std::wstring& childName, std::int32_t type = 0) {
    // The child gets no location and skips both the created count and the base CreateAssetFolder
    // step that the override below runs.
    auto child = std::make_shared<TestFolder>(childName, std::string(), store, weak_from_this_mutable(), type);
    AddSubFolder(child);
    return child;
  }

  std::shared_ptr<IAssetFolderMutable> CreateAssetFolder(const std::wstring& childName, std::int32_t type,
                                                         const std::string& id) override {
    // An existing child of the same name is returned as is, so repeated calls with one name yield
    // one folder, no new directory and no extra count.
    if (auto existing = GetSubFolderMutableByName(childName)) return existing;
    std::string childLocation;
    // Only a folder with a location maps children to directories; a folder with an empty location
    // makes children with empty locations too.
    if (!location.empty()) {
      childLocation = ChildLocation(childName);
      // An empty result from ChildLocation makes the call return null before any directory or
      // child exists.
      if (childLocation.empty()) return nullptr;
      std::filesystem::create_directories(childLocation);
    }
    auto child = std::make_shared<TestFolder>(childName, childLocation, store, weak_from_this_mutable(), type);
    ++createdCount();
    AddSubFolder(child);
    // The child is already attached and the base call's return value is discarded, so the method
    // returns the child it made whatever the base returns.
    AssetFolderBase::CreateAssetFolder(childName, type, id);
    return child;
  }

  // Folders made through CreateAssetFolder, over all test folders.
  static int& createdCount() {
    // Function-local static shared by every TestFolder and CarelessFolder and never reset here, so
    // tests must compare readings taken before and after.
    static int count = 0;
    return count;
  }

 protected:
  // Virtual so a subclass can change how child paths are built; the default delegates to
  // MakeChildLocation with this folder's location.
  virtual std::string ChildLocation(const std::wstring& childName) { return MakeChildLocation(location, childName); }

  std::weak_ptr<IAssetFolderMutable> weak_from_this_mutable() {
    // shared_from_this needs the folder to be owned by a shared_ptr already; on a folder made any
    // other way it throws std::bad_weak_ptr.
    return std::static_pointer_cast<IAssetFolderMutable>(shared_from_this());
  }
};

// A careless folder class that joins raw names into paths (and creates
// nothing on disk): the base part of CreateAssetFolder must refuse what escapes.
class CarelessFolder : public TestFolder {
 public:
  using TestFolder::TestFolder;
  // Skips the lookup of an existing child and the name check, attaches the child first, passes the
  // child's own id instead of the given one, and returns whatever the base returns.
  std::shared_ptr<IAssetFolderMutable> CreateAssetFolder(const std::wstring& childName, std::int32_t type,
                                                         const std::string&) override {
    // operator/ on a raw name gives location/../x for a name such as ../x, and an absolute name
    // replaces location entirely.
    const std::string childLocation = (std::filesystem::path(location) / WStringToUTF8(childName)).string();
    auto child = std::make_shared<CarelessFolder>(childName, childLocation, store, weak_from_this_mutable(), type);
    AddSubFolder(child);
    return AssetFolderBase::CreateAssetFolder(childName, type, child->GetId());
  }
};

// Store of type EML whose Open builds the root itself; careless makes the root a CarelessFolder,
// and children it makes through CreateAssetFolder are CarelessFolders too.
class TestStore : public AssetStoreBase {
 public:
  explicit TestStore(const std::string& path = std::string(), const std::wstring& name = L"Test Store",
                     const std::string& databasePath = std::string(), bool careless = false)
      : AssetStoreBase(path, name, StoreTypeEML, databasePath), careless_(careless) {}

  StoreOpenResult Open(const StoreOpenOptions& options) override {
    // Recursive so code already holding storeMutex can call Open; a second Open returns Loaded
    // without replacing the root.
    std::lock_guard<std::recursive_mutex> lock(storeMutex);
    if (isOpen) return StoreOpenResult::Loaded;
    // A base open that does not load, such as the Failed the tests expect for an unopenable or
    // outdated database, is returned before any root is built.
    if (auto base = AssetStoreBase::Open(options); base != StoreOpenResult::Loaded) return base;
    std::shared_ptr<TestFolder> root;
    if (careless_)
      root = std::make_shared<CarelessFolder>(L"Root", path, weak_from_this(), std::weak_ptr<IAssetFolderMutable>());
    else
      root = std::make_shared<TestFolder>(L"Root", path, weak_from_this(), std::weak_ptr<IAssetFolderMutable>());
    // The root is attached and isOpen set before the open notification is posted.
    SetRootFolder(root);
    isOpen = true;
    PostOpenNotification();
    return StoreOpenResult::Loaded;
  }

  StoreOpenResult OpenPlain() { return Open({.writable = true}); }

  // Null until a root is set, or when the root is not a TestFolder.
  std::shared_ptr<TestFolder> Root() { return std::dynamic_pointer_cast<TestFolder>(GetRootFolderMutable()); }

  bool AcceptsFolderType(std::int32_t) override { return true; }

  std::recursive_mutex& StoreMutex() { return storeMutex; }

  // Looks for a child named Default under the root, ignoring the requested type; creation goes
  // through the root's CreateAssetFolder, so a file-backed store also gets a directory. Without a
  // root it returns null.
  std::shared_ptr<IAssetFolderMutable> GetDefaultFolderMutable(std::int32_t, bool create) override {
    auto root = GetRootFolderMutable();
    if (!root) return nullptr;
    if (auto existing = root->GetSubFolderMutableByName(L"Default")) return existing;
    return create ? root->CreateAssetFolder(L"Default", FolderTypeSubFolder, std::string()) : nullptr;
  }

 private:
  bool careless_;
};

// A load failure fails the current test without stopping it, and the store is still returned.
inline std::shared_ptr<TestStore> MakeOpenStore(const std::string& path = std::string(),
                                                const std::wstring& name = L"Test Store") {
  auto store = std::make_shared<TestStore>(path, name);
  EXPECT_EQ(store->OpenPlain(), StoreOpenResult::Loaded);
  return store;
}

// Lines written to the diagnostic stream while the object lives.
class CapturedErrors {
 public:
  // Points ErrorOutput at an anonymous temporary file; the destructor restores the previous
  // stream, so nested captures must end in reverse order.
  CapturedErrors() : old_(ErrorOutput), file_(std::tmpfile()) { ErrorOutput = file_; }
  ~CapturedErrors() {
    ErrorOutput = old_;
    std::fclose(file_);
  }
  // Reads from the start on every call, so each call returns all text captured since construction.
  std::string Text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string text;
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text.append(buf, n);
    return text;
  }

 private:
  FILE* old_;
  FILE* file_;
};

// Records the notifications of the seven asset kinds in delivery order.
class NotificationRecorder : public IOVNotificationObserver {
 public:
  NotificationRecorder() {
    RunMainQueueUntilEmpty();  // nothing earlier tests left behind
    auto& centre = OVNotificationCenter::Instance();
    // One observer entry per kind from AllTypeIds; the entries are kept so the destructor can
    // switch them off.
    for (auto id : AllTypeIds()) entries_.push_back(centre.AddObserver(id, this));
  }
  ~NotificationRecorder() override {
    // Entries are switched off rather than removed, then the main queue is run once more before
    // the recorder goes away.
    for (auto& entry : entries_) entry->active = false;
    RunMainQueueUntilEmpty();
  }
  void OnNotification(std::shared_ptr<IOVNotification> notification) override { received.push_back(notification); }

  // Delivers what is queued and hands it over.
  std::vector<std::shared_ptr<IOVNotification>> Drain() {
    // Posted notifications reach OnNotification only when the main queue runs, so the queue is run
    // before handing over.
    RunMainQueueUntilEmpty();
    auto out = std::move(received);
    // A moved-from vector is valid but not guaranteed empty, so it is cleared before new
    // notifications arrive.
    received.clear();
    return out;
  }

  static std::vector<std::int64_t> AllTypeIds() {
    // Type ids are read from throwaway instances with null payloads; only GetTypeId is called on
    // them.
    return {AssetStoreOpenNotification(nullptr).GetTypeId(),
            AssetStoreCloseNotification(nullptr).GetTypeId(),
            AssetFolderCreateNotification(nullptr, nullptr).GetTypeId(),
            AssetFolderDeleteNotification(nullptr, "").GetTypeId(),
            AssetFolderAttributeUpdateNotification(nullptr, nullptr, "").GetTypeId(),
            AssetFolderMoveNotification(nullptr, nullptr).GetTypeId(),
            AssetStoreUpdateContentNotification(nullptr, {}).GetTypeId()};
  }

  std::vector<std::shared_ptr<IOVNotification>> received;

 private:
  std::vector<std::shared_ptr<OVNotificationObserverEntry>> entries_;
};

template <class T>
std::shared_ptr<T> As(const std::shared_ptr<IOVNotification>& n) {
  // Null when the notification is not a T, so a test can check the kind and reach its fields in
  // one step.
  return std::dynamic_pointer_cast<T>(n);
}

}  // namespace assettest
