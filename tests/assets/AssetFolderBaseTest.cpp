/*
 * Checks the folder base class through a test store and its folders. It covers how a folder's path
 * and percent-encoded id follow from its place in the tree, how children stay sorted by id with
 * one per id, exact-match lookups and unique-name making. It also covers the status codes and
 * notifications of rename, move and delete. Most tests build a tree with MakeOpenStore, Root and
 * Add, then read the notifications in order through a NotificationRecorder's Drain. The later
 * tests use a temporary directory to check that a child's location, after name cleaning and link
 * resolution, stays inside the store's root directory.
 */
#include "assets/AssetFolderBase.h"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AssetTestStore.h"
#include "support/TestSupport.h"

namespace assettest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Collects each folder's name in list order, so a test can compare a child list's order with an
// ElementsAre list; these tests always pass true to GetName.
std::vector<std::wstring> Names(const std::vector<std::shared_ptr<IAssetFolder>>& folders) {
  std::vector<std::wstring> names;
  for (const auto& f : folders) names.push_back(f->GetName(true));
  return names;
}

// Each row pairs a folder with the path built from its ancestors' names and with the id that
// percent-encodes that path. A slash becomes %2F, a space %20, and each non-ASCII character its
// UTF-8 bytes, one escape per byte.
TEST(AssetFolderBase, PathsAndIds) {
  auto store = MakeOpenStore();
  auto root = store->Root();
  auto inbox = root->Add(L"Inbox");
  auto lists = inbox->Add(L"Lists");
  auto spaced = root->Add(L"A b");
  auto umlaut = root->Add(L"Gr\u00fc\u00dfe");
  const struct {
    const char* what;
    std::shared_ptr<TestFolder> folder;
    std::wstring path;
    std::string id;
    std::int32_t type;
  } rows[] = {
      {"root", root, L"/", "%2F", FolderTypeStoreRoot},
      {"first level", inbox, L"/Inbox/", "%2FInbox%2F", FolderTypeSubFolder},
      {"second level", lists, L"/Inbox/Lists/", "%2FInbox%2FLists%2F", FolderTypeSubFolder},
      {"space", spaced, L"/A b/", "%2FA%20b%2F", FolderTypeSubFolder},
      {"non-ASCII as UTF-8", umlaut, L"/Gr\u00fc\u00dfe/", "%2FGr%C3%BC%C3%9Fe%2F", FolderTypeSubFolder},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.folder->GetPath(), row.path);
    EXPECT_EQ(row.folder->GetId(), row.id);
    EXPECT_EQ(row.folder->GetFolderType(), row.type);
    // Every folder here is new, so its count is the -1 that uncounted folders keep, and its
    // attributes are 0.
    EXPECT_EQ(row.folder->GetAssetCount(), -1);
    EXPECT_EQ(row.folder->GetAttributes(), 0);
  }
  // Parent and store links are compared by pointer identity; the root has no parent.
  EXPECT_EQ(lists->GetParent(), std::static_pointer_cast<IAssetFolder>(inbox));
  EXPECT_EQ(lists->GetStore(), std::static_pointer_cast<IAssetStore>(store));
  EXPECT_EQ(root->GetParent(), nullptr);
}

// A folder given an empty name takes the last non-empty part of its location, so a trailing slash
// makes no difference. With no parent it is a root whatever that name is.
TEST(AssetFolderBase, NameFromLocationAndDefaults) {
  const struct {
    std::string location;
    std::wstring name;
  } rows[] = {{"/data/Mail/Inbox", L"Inbox"}, {"/data/Mail/Inbox/", L"Inbox"}, {"relative/Sent", L"Sent"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.location);
    // Both weak pointers are empty, so the folder belongs to no store and has no parent.
    auto folder = std::make_shared<TestFolder>(L"", row.location, std::weak_ptr<IAssetStoreMutable>(),
                                               std::weak_ptr<IAssetFolderMutable>());
    EXPECT_EQ(folder->GetName(true), row.name);
    EXPECT_EQ(folder->GetLocation(), row.location);
    EXPECT_EQ(folder->GetPath(), L"/");  // no parent: a root, whatever its name
    EXPECT_EQ(folder->GetFolderType(), FolderTypeStoreRoot);
  }
}

// Children are ordered by id, not by name, and ids compare character by character.
TEST(AssetFolderBase, ChildrenInIdOrderOnePerIdSameStoreOnly) {
  auto store = MakeOpenStore();
  auto root = store->Root();
  auto zed = root->Add(L"Zed");
  root->Add(L"Alpha");
  root->Add(L"Al");
  root->Add(L"Al b");  // "%2FAl%20b" sorts before "%2FAl%2F"
  // '%' sorts below every letter, so Al, whose id goes on with '%2F', comes before Alpha. The
  // digit '0' in '%20' sorts below the 'F' in '%2F', so 'Al b' comes first of all.
  EXPECT_THAT(Names(root->GetSubFolders()), ElementsAre(L"Al b", L"Al", L"Alpha", L"Zed"));

  // This second Zed has the same id as the existing child. AddSubFolder still answers true but
  // keeps the first one: the count stays 4 and a name lookup returns the original object.
  auto duplicate = std::make_shared<TestFolder>(L"Zed", "", store, std::weak_ptr<IAssetFolderMutable>());
  EXPECT_TRUE(root->AddSubFolder(duplicate));
  EXPECT_EQ(root->GetSubFolderCount(), 4u);
  EXPECT_EQ(root->GetSubFolderMutableByName(L"Zed"), std::static_pointer_cast<IAssetFolderMutable>(zed));

  // A folder of another store is refused: false comes back, the count is unchanged and the
  // stranger gets no parent.
  auto other = MakeOpenStore();
  auto stranger = std::make_shared<TestFolder>(L"Stranger", "", other, std::weak_ptr<IAssetFolderMutable>());
  EXPECT_FALSE(root->AddSubFolder(stranger));
  EXPECT_EQ(root->GetSubFolderCount(), 4u);
  EXPECT_EQ(stranger->GetParent(), nullptr);
}

// Lookups by name and by id both compare exactly, so a change of letter case finds nothing.
TEST(AssetFolderBase, LookupsAreExact) {
  auto store = MakeOpenStore();
  auto root = store->Root();
  auto inbox = root->Add(L"Inbox");
  EXPECT_EQ(root->GetSubFolderByName(L"Inbox"), std::static_pointer_cast<IAssetFolder>(inbox));
  EXPECT_EQ(root->GetSubFolderByName(L"inbox"), nullptr);
  EXPECT_EQ(root->GetSubFolderById("%2FInbox%2F"), std::static_pointer_cast<IAssetFolder>(inbox));
  EXPECT_EQ(root->GetSubFolderById("%2Finbox%2F"), nullptr);
}

// A free name comes back unchanged. A taken name gets ' (n)' added, with n counting up from 1 past
// every variant already taken. 'inbox' is free, because comparison keeps letter case.
TEST(AssetFolderBase, MakeUniqueSubFolderName) {
  auto store = MakeOpenStore();
  auto root = store->Root();
  EXPECT_EQ(root->MakeUniqueSubFolderName(L"Inbox", 4), L"Inbox");
  root->Add(L"Inbox");
  EXPECT_EQ(root->MakeUniqueSubFolderName(L"Inbox", 4), L"Inbox (1)");
  root->Add(L"Inbox (1)");
  EXPECT_EQ(root->MakeUniqueSubFolderName(L"Inbox", 4), L"Inbox (2)");
  EXPECT_EQ(root->MakeUniqueSubFolderName(L"inbox", 4), L"inbox");
}

// Rename answers 0 for a rename to the current name. It answers 2 for a name a sibling already
// has, and for the root. None of these three posts a notification.
TEST(AssetFolderBase, RenameOutcomes) {
  auto store = MakeOpenStore();
  auto root = store->Root();
  auto mail = root->Add(L"Mail");
  auto sub = mail->Add(L"Sub");
  auto deep = sub->Add(L"Deep");
  root->Add(L"Taken");
  root->Add(L"Nb");

  NotificationRecorder recorder;
  EXPECT_EQ(mail->Rename(L"Mail"), 0);
  EXPECT_EQ(mail->Rename(L"Taken"), 2);
  EXPECT_EQ(root->Rename(L"New Root"), 2);
  EXPECT_TRUE(recorder.Drain().empty());

  // A real rename rebuilds the path and id of the folder and of every descendant. It places the
  // folder again among its siblings, so 'A Mail' now comes first, and the store's id lookup finds
  // the new ids.
  EXPECT_EQ(mail->Rename(L"A Mail"), 0);
  EXPECT_EQ(mail->GetPath(), L"/A Mail/");
  EXPECT_EQ(sub->GetPath(), L"/A Mail/Sub/");
  EXPECT_EQ(deep->GetId(), "%2FA%20Mail%2FSub%2FDeep%2F");
  // The parent keeps its children in id order after the rename.
  EXPECT_THAT(Names(root->GetSubFolders()), ElementsAre(L"A Mail", L"Nb", L"Taken"));
  EXPECT_EQ(store->GetFolderMutableById("%2FA%20Mail%2FSub%2F"), std::static_pointer_cast<IAssetFolderMutable>(sub));

  // The rename posts exactly one attribute-update notification, for the renamed folder under its
  // new id. The descendants, whose ids also changed, get none.
  auto delivered = recorder.Drain();
  ASSERT_EQ(delivered.size(), 1u);
  auto update = As<AssetFolderAttributeUpdateNotification>(delivered[0]);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->GetFolderId(), "%2FA%20Mail%2F");
  EXPECT_EQ(update->GetFolder().lock(), std::static_pointer_cast<IAssetFolder>(mail));
}

// MoveTo answers 0 and posts nothing when the folder already sits under the target. It answers 2
// for a name clash under the target, for a null target, and for the folder itself or one of its
// descendants as target.
TEST(AssetFolderBase, MoveOutcomes) {
  auto store = MakeOpenStore();
  auto root = store->Root();
  auto a = root->Add(L"A");
  auto b = root->Add(L"B");
  auto child = a->Add(L"Child");
  auto grandChild = child->Add(L"Grand");
  b->Add(L"Child");  // a clash under B
  auto c = root->Add(L"C");

  NotificationRecorder recorder;
  CapturedErrors errors;
  EXPECT_EQ(child->MoveTo(a), 0);  // already there
  EXPECT_EQ(errors.Text(), "");
  EXPECT_EQ(child->MoveTo(b), 2);
  // Only the clash writes an error line: the folder as name[id], then the target's id.
  EXPECT_EQ(errors.Text(), "ERROR: Couldn't move folder Child[%2FA%2FChild%2F] under %2FB%2F\n");
  EXPECT_EQ(child->MoveTo(nullptr), 2);
  // Under itself or its own sub-tree: refused, the tree stays whole.
  EXPECT_EQ(child->MoveTo(child), 2);
  EXPECT_EQ(child->MoveTo(grandChild), 2);
  EXPECT_EQ(a->GetSubFolderMutableByName(L"Child"), std::static_pointer_cast<IAssetFolderMutable>(child));
  EXPECT_TRUE(recorder.Drain().empty());

  // A valid move takes the folder out of A, gives it C as parent, rebuilds its descendants' paths
  // and posts one move notification, for the moved folder only.
  EXPECT_EQ(child->MoveTo(c), 0);
  EXPECT_EQ(a->GetSubFolderCount(), 0u);
  EXPECT_EQ(grandChild->GetPath(), L"/C/Child/Grand/");
  EXPECT_EQ(child->GetParent(), std::static_pointer_cast<IAssetFolder>(c));
  auto delivered = recorder.Drain();
  ASSERT_EQ(delivered.size(), 1u);
  auto move = As<AssetFolderMoveNotification>(delivered[0]);
  ASSERT_TRUE(move);
  EXPECT_EQ(move->GetFolder().lock(), std::static_pointer_cast<IAssetFolder>(child));
}

// Deleting the root is refused with 2. Deleting a child answers 0 and takes it out of its parent
// at once. EndWrite on the root then posts a content update naming the root's id, and it arrives
// after the delete notification.
TEST(AssetFolderBase, DeleteAndEndWrite) {
  auto store = MakeOpenStore();
  auto root = store->Root();
  auto gone = root->Add(L"Gone");
  NotificationRecorder recorder;
  EXPECT_EQ(root->Delete(), 2);
  EXPECT_EQ(gone->Delete(), 0);
  EXPECT_EQ(root->GetSubFolderByName(L"Gone"), nullptr);
  root->EndWrite(nullptr, nullptr, nullptr);

  auto delivered = recorder.Drain();
  ASSERT_EQ(delivered.size(), 2u);
  auto del = As<AssetFolderDeleteNotification>(delivered[0]);
  ASSERT_TRUE(del);
  EXPECT_EQ(del->FolderId(), "%2FGone%2F");
  auto content = As<AssetStoreUpdateContentNotification>(delivered[1]);
  ASSERT_TRUE(content);
  EXPECT_EQ(content->FolderIds(), std::set<std::string>{"%2F"});
}

// With the store gone, a folder still renames, moves and deletes and still posts a notification
// for each. Those notifications have no sender and an expired store pointer.
TEST(AssetFolderBase, NotificationsOfAFolderWhoseStoreIsGone) {
  auto store = MakeOpenStore();
  auto root = store->Root();
  auto child = root->Add(L"Child");
  auto other = root->Add(L"Other");
  RunMainQueueUntilEmpty();  // a queued open notification would keep the store alive
  store.reset();             // the tree lives on through our references
  ASSERT_EQ(child->GetStore(), nullptr);
  NotificationRecorder recorder;
  EXPECT_EQ(child->Rename(L"Renamed"), 0);
  EXPECT_EQ(child->MoveTo(other), 0);
  EXPECT_EQ(child->Delete(), 0);
  auto delivered = recorder.Drain();
  ASSERT_EQ(delivered.size(), 3u);
  for (const auto& n : delivered) {
    EXPECT_EQ(n->GetSender(), nullptr);
    EXPECT_EQ(std::static_pointer_cast<OVStoreNotificationBase>(n)->GetStore().lock(), nullptr);
  }
  auto deleted = As<AssetFolderDeleteNotification>(delivered[2]);
  ASSERT_TRUE(deleted);
  // The delete notification carries the id as it stood after both the rename and the move.
  EXPECT_EQ(deleted->FolderId(), "%2FOther%2FRenamed%2F");
}

// These calls pin down the fixed answers for asset operations on this folder. BeginWrite reports
// true and RefreshAssetCount 0. AddAsset reports an error status with an empty id, CreateIterator
// gives null, and GetAssetById and ReservedC answer 2.
TEST(AssetFolderBase, BaseOperationAnswers) {
  auto store = MakeOpenStore();
  auto root = store->Root();
  EXPECT_TRUE(root->BeginWrite(nullptr, nullptr, nullptr));
  auto added = root->AddAsset(nullptr, nullptr, nullptr, nullptr, L"item");
  EXPECT_EQ(added.status, AddAssetError);
  EXPECT_EQ(added.id, "");
  EXPECT_EQ(root->CreateIterator(0, nullptr, nullptr, nullptr), nullptr);
  std::shared_ptr<IAsset> asset;
  EXPECT_EQ(root->GetAssetById("x", 0, nullptr, asset), 2);
  EXPECT_EQ(root->RefreshAssetCount(), 0);
  EXPECT_EQ(root->ReservedC(), 2);
}

// Only what can break or leave a path changes. '.' and '..' get a leading underscore, a slash
// becomes the division slash U+2215 and a backslash an underscore. NUL characters are dropped, and
// an empty or all-space name becomes Untitled. Three dots is not a special path part, so it stays
// as it is.
TEST(AssetFolderBase, SafeFolderName) {
  const struct {
    std::wstring raw;
    std::wstring safe;
  } rows[] = {
      {L"Inbox", L"Inbox"},
      {L"Caf\u00e9: notes", L"Caf\u00e9: notes"},  // only what can break a path changes
      {L"..", L"_.."},
      {L".", L"_."},
      {L"a/b", L"a\u2215b"},
      {L"/abs", L"\u2215abs"},
      {L"a\\b", L"a_b"},
      {L"", L"Untitled"},
      {L"   ", L"Untitled"},
      {std::wstring(L"a\0b", 3), L"ab"},
      {L"...", L"..."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(WStringToUTF8(row.raw));
    EXPECT_EQ(AssetFolderBase::SafeFolderName(row.raw), row.safe);
  }
}

// Every dangerous name still yields a folder, but its location sits directly under the root
// directory and exists on disk.
TEST(AssetFolderBase, ChildLocationsStayUnderTheStoreRoot) {
  orvtest::TempDir dir;
  const auto rootDir = dir.path() / "out";
  std::filesystem::create_directories(rootDir);
  auto store = MakeOpenStore(rootDir.string());
  auto root = store->Root();
  for (const std::wstring name : {L"..", L"a/b", L"/abs", L"", L".", L"../../etc"}) {
    SCOPED_TRACE(WStringToUTF8(name));
    auto child = root->CreateAssetFolder(name, FolderTypeMail, "");
    ASSERT_TRUE(child);
    const std::filesystem::path location(child->GetLocation());
    EXPECT_EQ(location.parent_path(), rootDir);
    EXPECT_TRUE(std::filesystem::is_directory(location));
  }
  // Nothing appeared beside the store's root.
  std::vector<std::filesystem::path> beside;
  // The temporary directory still holds only the root, so no name made anything beside it.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) beside.push_back(entry.path());
  EXPECT_THAT(beside, ElementsAre(rootDir));

  // A symbolic link inside the root that points out of it is no way out either.
  std::filesystem::create_directory_symlink(dir.path(), rootDir / "link");
  // The path runs through a link that points back to the temporary directory, so once resolved it
  // lies outside. A '..' after a part that does not exist yet still resolves inside, and a '..'
  // that climbs to a sibling does not.
  EXPECT_FALSE(root->IsInsideStoreRoot((rootDir / "link" / "x").string()));
  EXPECT_TRUE(root->IsInsideStoreRoot((rootDir / "x" / ".." / "y").string()));
  EXPECT_FALSE(root->IsInsideStoreRoot((rootDir / ".." / "out2").string()));
  EXPECT_FALSE(root->IsInsideStoreRoot("/etc"));
}

// The root is resolved once and kept while it names the same directory: a root
// moved away and replaced by a link to another directory is resolved again.
TEST(AssetFolderBase, ARootReplacedByALinkIsResolvedAgain) {
  orvtest::TempDir dir;
  const auto rootDir = dir.path() / "out";
  const auto moved = dir.path() / "moved";
  const auto elsewhere = dir.path() / "elsewhere";
  std::filesystem::create_directories(rootDir);
  std::filesystem::create_directories(elsewhere);
  auto store = MakeOpenStore(rootDir.string());
  auto root = store->Root();
  // Before the swap, paths are judged against the real out directory.
  EXPECT_TRUE(root->IsInsideStoreRoot((rootDir / "a").string()));
  EXPECT_FALSE(root->IsInsideStoreRoot((elsewhere / "a").string()));

  // Once out is moved away and replaced by a link to elsewhere, the root names another directory
  // and is resolved again. Paths under the link and under elsewhere now count as inside, and the
  // moved original no longer does.
  std::filesystem::rename(rootDir, moved);
  std::filesystem::create_directory_symlink(elsewhere, rootDir);
  EXPECT_TRUE(root->IsInsideStoreRoot((rootDir / "b").string()));
  EXPECT_TRUE(root->IsInsideStoreRoot((elsewhere / "b").string()));
  EXPECT_FALSE(root->IsInsideStoreRoot((moved / "b").string()));
}

// Folders below the root are looked at afresh for every new child: a folder
// made earlier and then swapped for a link that leads out of the root gives no
// way out, while a link that stays inside is still followed. Other stores'
// roots checked in between change none of this.
TEST(AssetFolderBase, AFolderSwappedForALinkIsNoWayOut) {
  orvtest::TempDir dir;
  namespace fs = std::filesystem;
  const auto rootDir = dir.path() / "out";
  const auto outside = dir.path() / "outside";
  fs::create_directories(rootDir);
  fs::create_directories(outside / "b");
  auto store = MakeOpenStore(rootDir.string());
  // This second store's checks, before and after the changes below, show that its root does not
  // affect this store's answers.
  auto otherStore = MakeOpenStore((dir.path() / "other").string());
  fs::create_directories(dir.path() / "other");
  auto root = store->Root();
  auto a = root->CreateAssetFolder(L"a", FolderTypeMail, "");
  ASSERT_TRUE(a);
  auto b = a->CreateAssetFolder(L"b", FolderTypeMail, "");
  ASSERT_TRUE(b);
  EXPECT_TRUE(otherStore->Root()->IsInsideStoreRoot((dir.path() / "other" / "x").string()));
  // b exists and lies inside, so a path below it that is not made yet is still inside.
  EXPECT_TRUE(root->IsInsideStoreRoot((rootDir / "a" / "b" / "c").string()));

  // a, which holds b, is replaced by a link that leads out. The cases for the rows are then built:
  // an inner link to kept, a link deep in kept that leads out, a dangling link that leads out, and
  // two plain files.
  fs::rename(rootDir / "a", dir.path() / "a-moved");
  fs::create_directory_symlink(outside, rootDir / "a");
  fs::create_directories(rootDir / "kept" / "d");
  fs::create_directory_symlink(rootDir / "kept", rootDir / "inner");
  fs::create_directory_symlink(outside, rootDir / "kept" / "d" / "out");
  fs::create_directory_symlink(outside / "nowhere", rootDir / "dangling");
  {
    std::ofstream(rootDir / "file.eml") << "x";
    std::ofstream(rootDir / "kept" / "d" / "file.eml") << "x";
  }
  EXPECT_TRUE(otherStore->Root()->IsInsideStoreRoot((dir.path() / "other" / "y").string()));
  const struct {
    const char* what;
    fs::path candidate;
    bool inside;
    bool missing;  // when inside: reported as not there yet
  } rows[] = {
      {"under the swapped folder", rootDir / "a" / "b" / "new", false, false},
      {"the swapped folder itself", rootDir / "a", false, false},
      {"a link that stays inside", rootDir / "inner" / "d" / "new", true, false},  // not looked at part by part
      {"a link deeper down that leads out", rootDir / "kept" / "d" / "out" / "new", false, false},
      {"a link that leads out to nothing yet", rootDir / "dangling", false, false},
      {"below a link that leads out to nothing yet", rootDir / "dangling" / "new", false, false},
      {"a file at the end", rootDir / "file.eml", true, false},
      {"a file deeper down", rootDir / "kept" / "d" / "file.eml", true, false},
      {"a folder deeper down", rootDir / "kept" / "d", true, false},
      {"a new folder deeper down", rootDir / "kept" / "d" / "new", true, true},
      {"nothing made yet", rootDir / "kept" / "x" / "y", true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // missing starts opposite to the expected value, so a call that never writes it fails the
    // check on inside rows.
    bool missing = !row.missing;
    EXPECT_EQ(root->IsInsideStoreRoot(row.candidate.string(), &missing), row.inside);
    if (row.inside) {
      EXPECT_EQ(missing, row.missing);
    }
  }
  // b's location now runs through the swapped link, so making c under it fails and nothing appears
  // in the outside directory.
  EXPECT_EQ(b->CreateAssetFolder(L"c", FolderTypeMail, ""), nullptr);
  EXPECT_FALSE(fs::exists(outside / "b" / "c"));
}

// A root named through a link is still checked below it part by part: its
// folders are inside, a link below it that leads out is not.
TEST(AssetFolderBase, ARootNamedThroughALink) {
  orvtest::TempDir dir;
  namespace fs = std::filesystem;
  fs::create_directories(dir.path() / "real" / "out" / "a" / "b");
  fs::create_directories(dir.path() / "outside");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "via");
  fs::create_directory_symlink(dir.path() / "outside", dir.path() / "real" / "out" / "a" / "away");
  const fs::path rootDir = dir.path() / "via" / "out";
  auto store = MakeOpenStore(rootDir.string());
  auto root = store->Root();
  // An existing folder reports missing as false, and a child not made yet reports true.
  bool missing = false;
  EXPECT_TRUE(root->IsInsideStoreRoot((rootDir / "a" / "b").string(), &missing));
  EXPECT_FALSE(missing);
  EXPECT_TRUE(root->IsInsideStoreRoot((rootDir / "a" / "b" / "new").string(), &missing));
  EXPECT_TRUE(missing);
  // away is a link below the root that leads to outside, so anything under it is outside.
  EXPECT_FALSE(root->IsInsideStoreRoot((rootDir / "a" / "away" / "new").string()));
  // Folders made through the linked root land in the real directory.
  auto a = root->CreateAssetFolder(L"a", FolderTypeMail, "");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->CreateAssetFolder(L"c", FolderTypeMail, ""));
  EXPECT_TRUE(fs::is_directory(dir.path() / "real" / "out" / "a" / "c"));
}

// With careless set, '..' is refused rather than renamed, so the names here are not cleaned first.
// The root check alone keeps children inside.
TEST(AssetFolderBase, BasePartRefusesAChildOutsideTheRoot) {
  orvtest::TempDir dir;
  const auto rootDir = dir.path() / "out";
  std::filesystem::create_directories(rootDir);
  auto store = std::make_shared<TestStore>(rootDir.string(), L"Careless", "", /*careless=*/true);
  ASSERT_EQ(store->OpenPlain(), StoreOpenResult::Loaded);
  auto root = store->GetRootFolderMutable();
  const struct {
    std::wstring name;
    bool kept;
  } rows[] = {{L"fine", true}, {L"..", false}, {L"/abs", false}, {L"../sibling", false}, {L"a/../b", true},
               {L"not-made-yet/../../sibling", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(WStringToUTF8(row.name));
    CapturedErrors errors;
    auto before = root->GetSubFolderCount();
    auto child = root->CreateAssetFolder(row.name, FolderTypeMail, "");
    EXPECT_EQ(child != nullptr, row.kept);
    // A refused name adds no child and logs an error that mentions the store's root.
    EXPECT_EQ(root->GetSubFolderCount(), before + (row.kept ? 1 : 0));
    if (!row.kept) {
      EXPECT_THAT(errors.Text(), HasSubstr("outside the store's root"));
    }
  }
}

}  // namespace
}  // namespace assettest
