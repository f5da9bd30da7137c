/*
 * Checks the store base class through test stores: construction, open and close, notification
 * order through the main queue, folder lookup by id and by path, and asset counting. Most of the
 * file covers MapAssetFolderRelative, which rebuilds a source folder's chain of ancestors inside
 * an output store. Helper types override one step of a folder or store: a folder whose loads never
 * end, parents that form a loop, and a root that refuses most creates. They drive tree walks past
 * the depth limit, cycle detection and the default-folder fallback. Other tests hold the store
 * mutex on another thread, or close the store during a mapping, to check that counting does not
 * wait and that mapping and closing do not deadlock.
 */
#include "assets/AssetStoreBase.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "AssetTestStore.h"
#include "support/TestSupport.h"

namespace assettest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A cancel token that never cancels but counts how often it is polled, so a test can see Close
// poll the token kept from Open.
class CountingCancel : public ICancelable {
 public:
  bool IsCanceled() override {
    ++asked;
    return false;
  }
  void Cancel() override {}
  int asked = 0;
};

// Source tree used by the mapping tests:
//   root (9) / Mail (4) / Projects (7) / Alpha (4), plus Contacts (2)
struct SourceTree {
  // Members start up in the order they are declared, so each folder is added under one made on an
  // earlier line.
  std::shared_ptr<TestStore> store = MakeOpenStore("", L"Source PST");
  std::shared_ptr<TestFolder> root = store->Root();
  std::shared_ptr<TestFolder> mail = root->Add(L"Mail", FolderTypeMail);
  std::shared_ptr<TestFolder> projects = mail->Add(L"Projects", FolderTypeSubFolder);
  std::shared_ptr<TestFolder> alpha = projects->Add(L"Alpha", FolderTypeMail);
  std::shared_ptr<TestFolder> contacts = root->Add(L"Contacts", FolderTypeContacts);
};

// A new store is closed and has no root, yet it already holds an in-memory database.
// LoadFolderTree and both reserved calls answer 0.
TEST(AssetStoreBase, ConstructedClosedWithEmptyTree) {
  auto store = std::make_shared<TestStore>("/some/where", L"Name");
  EXPECT_FALSE(store->IsOpen());
  EXPECT_EQ(store->GetRootFolderMutable(), nullptr);
  EXPECT_EQ(store->GetName(), L"Name");
  EXPECT_EQ(store->GetPath(), "/some/where");
  EXPECT_EQ(store->GetStoreType(), StoreTypeEML);
  EXPECT_FALSE(store->MapsFoldersById());
  EXPECT_TRUE(store->IsInMemoryDatabase());
  EXPECT_NE(store->GetDatabase(), nullptr);
  EXPECT_EQ(store->ReservedC(), 0);
  EXPECT_EQ(store->ReservedD(), 0);
  EXPECT_EQ(store->LoadFolderTree(nullptr, nullptr, nullptr), 0);
}

// Bare overrides only AcceptsFolderType, so these calls show the base behaviour: two calls throw
// runtime_error with fixed texts.
TEST(AssetStoreBase, BaseGetDefaultFolderMutableThrowsTheFixedText) {
  struct Bare : AssetStoreBase {
    Bare() : AssetStoreBase("", L"", 0, "") {}
    bool AcceptsFolderType(std::int32_t) override { return false; }
  };
  auto bare = std::make_shared<Bare>();
  EXPECT_THAT([&] { bare->GetDefaultFolderMutable(AssetKindEmail, true); },
              ::testing::ThrowsMessage<std::runtime_error>(
                  ::testing::StrEq("IAssetFolderMutable::GetDefaultFolderMutable : Not implemented.")));
  EXPECT_THAT([&] { bare->ReservedE(); },
              ::testing::ThrowsMessage<std::runtime_error>(::testing::StrEq("Need to implement in derived class.")));
  // Posting needs the store held by a shared pointer.
  Bare unshared;
  // bad_weak_ptr is what shared_from_this throws on an object that no shared_ptr owns.
  EXPECT_THROW(unshared.PostOpenNotification(), std::bad_weak_ptr);
}

// Close on a store that was never opened answers 0 and posts nothing. After an Open with a token,
// Close polls it once, drops the root and leaves nothing to count.
TEST(AssetStoreBase, OpenCloseAndNotifications) {
  NotificationRecorder recorder;
  auto store = std::make_shared<TestStore>();
  EXPECT_EQ(store->Close(nullptr, nullptr), 0);  // never opened: nothing posted
  EXPECT_TRUE(recorder.Drain().empty());

  auto cancel = std::make_shared<CountingCancel>();
  ASSERT_EQ(store->Open({.cancelable = cancel}), StoreOpenResult::Loaded);
  EXPECT_TRUE(store->IsOpen());
  ASSERT_NE(store->GetRootFolderMutable(), nullptr);
  EXPECT_EQ(store->Close(nullptr, nullptr), 0);
  EXPECT_EQ(cancel->asked, 1);  // Close polls the kept token
  EXPECT_FALSE(store->IsOpen());
  EXPECT_EQ(store->GetRootFolderMutable(), nullptr);
  EXPECT_EQ(store->CountAssets(AssetKindAny), 0);

  // Exactly two notifications arrive, open and then close. Each names the store as sender and
  // holds it weakly.
  auto delivered = recorder.Drain();
  ASSERT_EQ(delivered.size(), 2u);
  auto opened = As<AssetStoreOpenNotification>(delivered[0]);
  auto closed = As<AssetStoreCloseNotification>(delivered[1]);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(closed);
  for (const auto& n : {std::static_pointer_cast<OVStoreNotificationBase>(opened),
                        std::static_pointer_cast<OVStoreNotificationBase>(closed)}) {
    EXPECT_EQ(n->GetSender(), std::static_pointer_cast<IOVNotificationSender>(store));
    EXPECT_EQ(n->GetStore().lock(), std::static_pointer_cast<IAssetStore>(store));
  }
  // A closed store opens again.
  EXPECT_EQ(store->OpenPlain(), StoreOpenResult::Loaded);
  EXPECT_TRUE(store->IsOpen());
}

// Each operation here only queues its notification; Drain delivers all eight in call order. The
// rename and SetAttributes both post attribute updates under the new id. EndWrite posts a content
// update with the moved folder's id, and Close posts last.
TEST(AssetStoreBase, NotificationsArriveThroughTheMainQueueInOrder) {
  NotificationRecorder recorder;
  auto store = MakeOpenStore();
  auto root = store->Root();
  auto made = root->CreateAssetFolder(L"Made", FolderTypeMail, "%2FMade%2F");
  auto other = root->Add(L"Other");
  made->Rename(L"Renamed");
  made->SetAttributes(0x10);
  made->MoveTo(other);
  made->EndWrite(nullptr, nullptr, nullptr);
  made->Delete();
  store->Close(nullptr, nullptr);
  EXPECT_TRUE(recorder.received.empty());  // nothing runs before the queue is drained

  auto delivered = recorder.Drain();
  ASSERT_EQ(delivered.size(), 8u);
  EXPECT_TRUE(As<AssetStoreOpenNotification>(delivered[0]));
  auto created = As<AssetFolderCreateNotification>(delivered[1]);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->GetFolder().lock(), std::static_pointer_cast<IAssetFolder>(made));
  auto renamed = As<AssetFolderAttributeUpdateNotification>(delivered[2]);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->GetFolderId(), "%2FRenamed%2F");
  auto attributes = As<AssetFolderAttributeUpdateNotification>(delivered[3]);
  ASSERT_TRUE(attributes);
  EXPECT_EQ(attributes->GetFolderId(), "%2FRenamed%2F");
  EXPECT_TRUE(As<AssetFolderMoveNotification>(delivered[4]));
  auto content = As<AssetStoreUpdateContentNotification>(delivered[5]);
  ASSERT_TRUE(content);
  EXPECT_EQ(content->FolderIds(), std::set<std::string>{"%2FOther%2FRenamed%2F"});
  auto deleted = As<AssetFolderDeleteNotification>(delivered[6]);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->FolderId(), "%2FOther%2FRenamed%2F");
  EXPECT_TRUE(As<AssetStoreCloseNotification>(delivered[7]));
  for (const auto& n : delivered)
    EXPECT_EQ(n->GetSender(), std::static_pointer_cast<IOVNotificationSender>(store));  // always the store
}

// AllTypeIds must list distinct, non-zero ids and give the same list each time. Sender type ids
// belong to the class, not the instance: every store shares one and every folder another, folders
// 1 and stores 2.
TEST(AssetStoreBase, TypeIdsAreDistinctAndStable) {
  auto ids = NotificationRecorder::AllTypeIds();
  std::set<std::int64_t> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), ids.size());
  EXPECT_EQ(distinct.count(0), 0u);
  EXPECT_EQ(NotificationRecorder::AllTypeIds(), ids);

  auto a = MakeOpenStore();
  auto b = std::make_shared<TestStore>("", L"Another");
  EXPECT_EQ(a->GetSenderTypeId(), b->GetSenderTypeId());
  EXPECT_EQ(a->Root()->GetSenderTypeId(), a->Root()->Add(L"x")->GetSenderTypeId());
  EXPECT_NE(a->GetSenderTypeId(), a->Root()->GetSenderTypeId());
  // Fixed at start-up, folders first.
  EXPECT_EQ(a->Root()->GetSenderTypeId(), 1);
  EXPECT_EQ(a->GetSenderTypeId(), 2);
}

// GetFolderByPath walks names below the root with exact case, and the root's own name is not part
// of the list. A second Projects under Contacts is reached by its full id, which shows ids are
// whole paths rather than names.
TEST(AssetStoreBase, FindFoldersByIdAndPath) {
  SourceTree tree;
  auto& store = tree.store;
  auto dupInbox = tree.contacts->Add(L"Projects");
  const struct {
    const char* what;
    std::vector<std::wstring> path;
    std::shared_ptr<TestFolder> expected;
  } pathRows[] = {
      {"empty list is the root", {}, tree.root},
      {"one level", {L"Mail"}, tree.mail},
      {"three levels", {L"Mail", L"Projects", L"Alpha"}, tree.alpha},
      {"letter case matters", {L"mail"}, nullptr},
      {"missing middle level", {L"Mail", L"Nope", L"Alpha"}, nullptr},
      {"root's own name is not part of it", {L"Root", L"Mail"}, nullptr},
  };
  for (const auto& row : pathRows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(store->GetFolderByPath(row.path), std::static_pointer_cast<IAssetFolder>(row.expected));
  }
  EXPECT_EQ(store->GetFolderById("%2FMail%2FProjects%2FAlpha%2F"), std::static_pointer_cast<IAssetFolder>(tree.alpha));
  EXPECT_EQ(store->GetFolderById("%2F"), std::static_pointer_cast<IAssetFolder>(tree.root));
  EXPECT_EQ(store->GetFolderById("%2FContacts%2FProjects%2F"), std::static_pointer_cast<IAssetFolder>(dupInbox));
  EXPECT_EQ(store->GetFolderById("%2Fnothing%2F"), nullptr);

  // The new child's id extends its parent's id; an unknown parent id gives null.
  auto made = store->CreateFolderUnderId("%2FMail%2F", L"New", FolderTypeMail, "");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->GetId(), "%2FMail%2FNew%2F");
  EXPECT_EQ(store->CreateFolderUnderId("%2Fnothing%2F", L"New", FolderTypeMail, ""), nullptr);

  // After Close there is no root, so a lookup logs the null-folder error and returns null.
  store->Close(nullptr, nullptr);
  CapturedErrors errors;
  EXPECT_EQ(store->GetFolderById("%2F"), nullptr);
  EXPECT_EQ(errors.Text(), "ERROR: RetrieveFolderMutableLocal got a null folder to look\n");
}

// CountAssets adds up counts over the whole tree, and for a given kind only in folders of that
// kind. For Any: 1+10+3+5+7 = 26, with the -1 folder left out. For Email: Inbox 10 plus Sent 5 =
// 15, so neither the root nor Plain counts as e-mail. For Contact 7, and for Task 0 as no task
// folder exists.
TEST(AssetStoreBase, CountAssets) {
  auto store = MakeOpenStore();
  auto root = store->Root();
  root->SetCount(1);
  auto inbox = root->Add(L"Inbox", FolderTypeMail);
  inbox->SetCount(10);
  auto plain = inbox->Add(L"Plain", FolderTypeSubFolder);
  plain->SetCount(3);
  auto sent = root->Add(L"Sent", FolderTypeMail);
  sent->SetCount(5);
  auto contacts = root->Add(L"Contacts", FolderTypeContacts);
  contacts->SetCount(7);
  auto uncounted = root->Add(L"Uncounted mail", FolderTypeMail);  // stays -1
  ASSERT_EQ(uncounted->GetAssetCount(), -1);
  const struct {
    std::int32_t kind;
    std::int64_t total;
  } rows[] = {
      {AssetKindAny, 26},  // the uncounted folder adds nothing rather than minus one
      {AssetKindEmail, 15},
      {AssetKindContact, 7},
      {AssetKindTask, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.kind);
    EXPECT_EQ(store->CountAssets(row.kind), row.total);
  }
  store->Close(nullptr, nullptr);
  EXPECT_EQ(store->CountAssets(AssetKindAny), 0);
}

// A test store whose open makes a root of the given folder class.
template <class Folder>
struct StoreWithRoot : TestStore {
  // The store mutex is held for the whole swap, so the root and isOpen change together; the
  // options are ignored.
  StoreOpenResult Open(const StoreOpenOptions&) override {
    std::lock_guard<std::recursive_mutex> lock(storeMutex);
    SetRootFolder(std::make_shared<Folder>(L"Root", "", weak_from_this(), std::weak_ptr<IAssetFolderMutable>()));
    isOpen = true;
    return StoreOpenResult::Loaded;
  }
};

// A folder whose every load finds one more sub-folder, as a damaged file whose
// folders list their own ancestors would.
struct EndlessFolder : TestFolder {
  using TestFolder::TestFolder;
  // Only the first call adds a child. That child is of the same class, so loading it adds another,
  // and the chain grows one level with each load; each level holds one item.
  std::int32_t LoadSubFolders() override {
    std::lock_guard<std::recursive_mutex> lock(folderMutex);
    if (!subFoldersLoaded) {
      subFoldersLoaded = true;
      auto child = std::make_shared<EndlessFolder>(L"Again", "", store, weak_from_this_mutable(), FolderTypeMail);
      child->SetCount(1);
      AddSubFolder(child);
    }
    return 0;
  }
};

// Every walk over this tree stops at kMaxFolderDepth levels. Counting reaches exactly that many
// items, a lookup of an absent id ends with null, and saving then diffing the folder state finds
// no difference.
TEST(AssetStoreBase, TreeWalksEndOnAnEndlessTree) {
  auto store = std::make_shared<StoreWithRoot<EndlessFolder>>();
  store->OpenPlain();
  const auto levels = static_cast<std::int64_t>(AssetStoreBase::kMaxFolderDepth);
  EXPECT_EQ(store->CountAssets(AssetKindAny), levels);  // every level below the root holds one item
  EXPECT_EQ(store->GetFolderById("%2Fnowhere%2F"), nullptr);
  store->SaveFolderState(store);
  EXPECT_EQ(store->DiffFolderState().size(), 0u);

  // A source chain deeper than that is mirrored whole: depth alone drops no folder.
  std::shared_ptr<IAssetFolder> deepest = store->Root();
  // Step down levels+1 times, one past the limit, to reach a folder deeper than any walk goes.
  for (std::int64_t i = 0; i <= levels; ++i) deepest = deepest->GetSubFolders().front();
  auto output = MakeOpenStore("", L"Output");
  std::shared_ptr<IAssetFolder> mirrored = output->MapAssetFolderRelative(deepest, nullptr, true);
  ASSERT_NE(mirrored, nullptr);
  std::int64_t depth = 0;
  // Count the mirrored folder's ancestors up to the output root; levels+1 means every source level
  // was copied.
  for (auto at = mirrored; at && at != output->GetRootFolder(0); at = at->GetParent()) ++depth;
  EXPECT_EQ(depth, levels + 1);
}

// A folder whose parents lead back into it (a damaged file's loop).
struct LoopingParent : TestFolder {
  using TestFolder::TestFolder;
  // Only the parent link is overridden. up is weak, so a and b pointing at each other own nothing.
  std::shared_ptr<IAssetFolder> GetParent() override { return up.lock(); }
  std::weak_ptr<IAssetFolder> up;
};

// Following parents from a goes b, a, b and never reaches the root. Mapping must notice the
// repeat, log it and return null.
TEST(AssetStoreBase, ASourceChainThatLeadsBackIntoItselfIsRefused) {
  auto source = MakeOpenStore("", L"Source");
  auto a = std::make_shared<LoopingParent>(L"A", "", source, source->Root(), FolderTypeMail);
  auto b = std::make_shared<LoopingParent>(L"B", "", source, source->Root(), FolderTypeMail);
  a->up = b;
  b->up = a;
  auto output = MakeOpenStore("", L"Output");
  CapturedErrors errors;
  EXPECT_EQ(output->MapAssetFolderRelative(a, nullptr, true), nullptr);
  EXPECT_THAT(errors.Text(), HasSubstr("leads back into itself"));
}

// While another thread holds the store mutex, CountAssets returns the last finished total at once
// instead of waiting. Once the lock is free, a fresh count shows the new value.
TEST(AssetStoreBase, CountAssetsDoesNotWaitForABusyStore) {
  auto store = MakeOpenStore();
  auto inbox = store->Root()->Add(L"Inbox", FolderTypeMail);
  inbox->SetCount(4);
  ASSERT_EQ(store->CountAssets(AssetKindAny), 4);
  inbox->SetCount(9);
  std::promise<void> locked, release;
  // The promises fix the order: the main thread counts only after the holder has the lock, and the
  // holder lets go only after that count.
  std::thread holder([&] {
    std::lock_guard<std::recursive_mutex> lock(store->StoreMutex());
    locked.set_value();
    release.get_future().wait();
  });
  locked.get_future().wait();
  EXPECT_EQ(store->CountAssets(AssetKindAny), 4);  // the previous total, at once
  release.set_value();
  holder.join();
  EXPECT_EQ(store->CountAssets(AssetKindAny), 9);
}

// Four threads map the same three-level chain fifty times each. The test expects the same folder
// object from all of them and exactly three folders made, so no level is made twice.
TEST(AssetStoreBase, ConcurrentMappingMakesEachFolderOnce) {
  SourceTree source;
  auto output = MakeOpenStore("", L"Output");
  const int before = TestFolder::createdCount();
  std::vector<std::future<std::shared_ptr<IAssetFolderMutable>>> results;
  for (int i = 0; i < 4; ++i)
    results.push_back(std::async(std::launch::async, [&] {
      std::shared_ptr<IAssetFolderMutable> last;
      for (int n = 0; n < 50; ++n) last = output->MapAssetFolderRelative(source.alpha, nullptr, true);
      return last;
    }));
  auto first = results[0].get();
  ASSERT_TRUE(first);
  for (std::size_t i = 1; i < results.size(); ++i) EXPECT_EQ(results[i].get(), first);
  EXPECT_EQ(TestFolder::createdCount() - before, 3);
}

// SetLocations takes the first entry only when it is a StorageLocation and the store is closed. An
// empty list, another location type or an open store gives 2 and leaves the path unchanged.
TEST(AssetStoreBase, SetLocations) {
  auto store = std::make_shared<TestStore>("/old");
  struct OtherLocation : ILocationBase {};
  const struct {
    const char* what;
    std::vector<std::shared_ptr<ILocationBase>> locations;
    std::int32_t result;
    std::string path;
  } rows[] = {
      {"empty list", {}, 2, "/old"},
      {"not a storage location", {std::make_shared<OtherLocation>()}, 2, "/old"},
      {"first entry taken", {std::make_shared<StorageLocation>("/new"), std::make_shared<StorageLocation>("/x")},
       0, "/new"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(store->SetLocations(row.locations), row.result);
    EXPECT_EQ(store->GetPath(), row.path);
  }
  store->OpenPlain();
  EXPECT_EQ(store->SetLocations({std::make_shared<StorageLocation>("/open")}), 2);
  EXPECT_EQ(store->GetPath(), "/new");
}

TEST(AssetStoreBase, MapAssetFolderRelativeMirrorsTheSourceChain) {
  SourceTree source;
  orvtest::TempDir dir;
  auto output = MakeOpenStore(dir.path().string(), L"Output");
  auto outRoot = output->Root();

  const int before = TestFolder::createdCount();
  // Mapping Alpha makes Mail, Projects and Alpha in the output. Each level copies its source
  // folder's type, and each gets a directory on disk.
  auto mapped = output->MapAssetFolderRelative(source.alpha, nullptr, true);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(TestFolder::createdCount() - before, 3);
  EXPECT_EQ(mapped->GetPath(), L"/Mail/Projects/Alpha/");
  EXPECT_EQ(mapped->GetFolderType(), FolderTypeMail);
  EXPECT_EQ(output->GetFolderByPath({L"Mail"})->GetFolderType(), FolderTypeMail);
  EXPECT_EQ(output->GetFolderByPath({L"Mail", L"Projects"})->GetFolderType(), FolderTypeSubFolder);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "Mail" / "Projects" / "Alpha"));

  // The second time everything is found by name; the same object comes back.
  EXPECT_EQ(output->MapAssetFolderRelative(source.alpha, nullptr, true), mapped);
  EXPECT_EQ(output->MapAssetFolder(source.alpha, true), mapped);
  EXPECT_EQ(TestFolder::createdCount() - before, 3);

  // A sibling reuses the existing levels.
  auto contacts = output->MapAssetFolderRelative(source.contacts, nullptr, true);
  ASSERT_TRUE(contacts);
  EXPECT_EQ(contacts->GetFolderType(), FolderTypeContacts);
  EXPECT_EQ(TestFolder::createdCount() - before, 4);

  // The source root maps to the start folder, or to the root without one.
  EXPECT_EQ(output->MapAssetFolderRelative(source.root, nullptr, true), std::static_pointer_cast<IAssetFolderMutable>(outRoot));
  auto start = output->GetFolderMutableByPath({L"Mail"});
  EXPECT_EQ(output->MapAssetFolderRelative(source.root, start, true), start);
  // Relative to a start folder the chain goes below it.
  auto below = output->MapAssetFolderRelative(source.mail, start, true);
  ASSERT_TRUE(below);
  EXPECT_EQ(below->GetPath(), L"/Mail/Mail/");
  EXPECT_EQ(output->MapAssetFolderRelative(nullptr, nullptr, true), nullptr);
}

// With create false nothing is made and null comes back, even though the chain does not exist yet.
TEST(AssetStoreBase, MapAssetFolderRelativeWithoutCreate) {
  SourceTree source;
  auto output = MakeOpenStore("", L"Output");
  const int before = TestFolder::createdCount();
  EXPECT_EQ(output->MapAssetFolderRelative(source.alpha, nullptr, false), nullptr);
  EXPECT_EQ(TestFolder::createdCount(), before);
  EXPECT_EQ(output->Root()->GetSubFolderCount(), 0u);
  output->Close(nullptr, nullptr);
  EXPECT_EQ(output->MapAssetFolderRelative(source.alpha, nullptr, true), nullptr);  // no root to start from
}

// The walk up from Inner never reaches the source store's root, so it logs an error. Mapping still
// goes on and names the root-type level after the source store.
TEST(AssetStoreBase, MapAssetFolderRelativeDetachedChain) {
  auto sourceStore = MakeOpenStore("", L"Lost PST");
  // A chain whose top is a root-type folder that is not the store's root.
  auto detachedTop = std::make_shared<TestFolder>(L"ignored", "", sourceStore, std::weak_ptr<IAssetFolderMutable>());
  auto inner = detachedTop->Add(L"Inner", FolderTypeMail);
  auto output = MakeOpenStore("", L"Output");
  CapturedErrors errors;
  auto mapped = output->MapAssetFolderRelative(inner, nullptr, true);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(errors.Text(), "ERROR: Failed to traverse to root in MapAssetFolderRelative\n");
  EXPECT_EQ(mapped->GetPath(), L"/Lost PST/Inner/");  // the root-type level is named after its store
}

// A root that makes only its "Default" child, so mapping falls back to the
// store's default folder; `beforeRefusing` runs each time it refuses.
struct RefusingFolder : TestFolder {
  using TestFolder::TestFolder;
  // Any name other than Default is refused, so only the fallback route creates anything.
  std::shared_ptr<IAssetFolderMutable> CreateAssetFolder(const std::wstring& n, std::int32_t t,
                                                         const std::string& id) override {
    if (n == L"Default") return TestFolder::CreateAssetFolder(n, t, id);
    if (beforeRefusing) beforeRefusing();
    return nullptr;
  }
  // An optional hook run before each refusal; the deadlock test uses it to start Close at that
  // moment.
  std::function<void()> beforeRefusing;
};

// Its default folder is looked up under the store lock, as mailbox stores do.
struct RefusingStore : StoreWithRoot<RefusingFolder> {
  // With the store mutex taken here, the fallback needs that lock while the mapping already holds
  // the tree. That is the opposite of Close's order.
  std::shared_ptr<IAssetFolderMutable> GetDefaultFolderMutable(std::int32_t kind, bool create) override {
    std::lock_guard<std::recursive_mutex> lock(storeMutex);
    return TestStore::GetDefaultFolderMutable(kind, create);
  }
};

// Creating Mail under the root is refused, so mapping logs an error and makes Mail under the
// store's Default folder instead.
TEST(AssetStoreBase, MapAssetFolderRelativeFallsBackToTheDefaultFolder) {
  SourceTree source;
  auto output = std::make_shared<RefusingStore>();
  output->OpenPlain();
  CapturedErrors errors;
  auto mapped = output->MapAssetFolderRelative(source.mail, nullptr, true);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->GetPath(), L"/Default/Mail/");
  EXPECT_EQ(errors.Text(), "ERROR: CreateAssetFolder failed - creating the folder in defaultfolder instead\n");
}

TEST(AssetStoreBase, MappingWhileTheStoreClosesDoesNotDeadlock) {
  using namespace std::chrono_literals;
  SourceTree source;
  auto output = std::make_shared<RefusingStore>();
  output->OpenPlain();
  auto root = std::dynamic_pointer_cast<RefusingFolder>(output->GetRootFolderMutable());
  ASSERT_TRUE(root);
  std::future<std::int32_t> closed;
  root->beforeRefusing = [&] {
    // valid() keeps the hook from starting a second Close on the next refusal.
    if (closed.valid()) return;
    // Close (store lock, then tree lock) starts while the mapping holds the
    // tree; the mapping's fallback then needs the store lock.
    closed = std::async(std::launch::async, [&] { return output->Close(nullptr, nullptr); });
    // The wait gives Close time to take the store lock and block on the tree before the mapping
    // goes on to its fallback.
    closed.wait_for(200ms);
  };
  CapturedErrors errors;
  auto mapped = std::async(std::launch::async, [&] { return output->MapAssetFolderRelative(source.mail, nullptr, true); });
  // A deadlock detector, not a bound on speed: a deadlock never ends, so the limit is far off.
  if (mapped.wait_for(300s) != std::future_status::ready) {
    std::fprintf(stderr, "MapAssetFolderRelative and Close deadlocked\n");
    std::_Exit(1);  // the blocked threads cannot be joined
  }
  auto folder = mapped.get();
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->GetPath(), L"/Default/Mail/");
  // Both finish: the mapping falls back to Default/Mail, and Close answers 0 with the store
  // closed.
  ASSERT_TRUE(closed.valid());
  EXPECT_EQ(closed.get(), 0);
  EXPECT_FALSE(output->IsOpen());
}

// Each dangerous name, with a '..' child below it, maps to a two-level chain. The chain's deeper
// location sits two levels under the output directory and exists. Mapping again returns the same
// folder, and at most two folders are made for each name.
TEST(AssetStoreBase, MapAssetFolderRelativeKeepsUnsafeNamesInsideTheOutput) {
  orvtest::TempDir dir;
  const auto outDir = dir.path() / "out";
  std::filesystem::create_directories(outDir);
  auto sourceStore = MakeOpenStore("", L"Source");
  auto output = MakeOpenStore(outDir.string(), L"Output");
  for (const std::wstring name : {L"..", L"a/b", L"/abs", L"", L".", L"../../escape"}) {
    SCOPED_TRACE(WStringToUTF8(name));
    auto top = sourceStore->Root()->Add(name, FolderTypeMail);
    auto below = top->Add(L"..", FolderTypeMail);
    const int before = TestFolder::createdCount();
    auto mapped = output->MapAssetFolderRelative(below, nullptr, true);
    ASSERT_TRUE(mapped);
    const std::filesystem::path location(mapped->GetLocation());
    EXPECT_EQ(location.parent_path().parent_path(), outDir);
    EXPECT_TRUE(std::filesystem::is_directory(location));
    EXPECT_EQ(output->MapAssetFolderRelative(below, nullptr, true), mapped);
    EXPECT_LE(TestFolder::createdCount() - before, 2);
  }
  // Afterwards the temporary directory holds only out, so no name made anything beside it.
  std::vector<std::filesystem::path> beside;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) beside.push_back(entry.path());
  EXPECT_THAT(beside, ElementsAre(outDir));
}

}  // namespace
}  // namespace assettest
