// The PST source store over a file built by the test: sibling folders of one
// name, damaged sub-folders and items, every message-class prefix, named
// properties, application-time dates and reply subjects, in every variant.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "PSTSyntheticStore.h"
#include "PSTTestDoubles.h"
#include "assets/pst/GenericPSTAsset.h"
#include "assets/pst/PSTCalendarAsset.h"
#include "assets/pst/PSTContactAsset.h"
#include "assets/pst/PSTEmailAsset.h"
#include "assets/pst/PSTJournalAsset.h"
#include "assets/pst/PSTNoteAsset.h"
#include "assets/pst/PSTTaskAsset.h"
#include "support/PSTStoreDump.h"
#include "support/TestSupport.h"

namespace {

using namespace OrvaneMIMEEngineCommon;
using ::testing::ElementsAre;

const std::wstring kDate = L"Tue, 21 Jun 2011 11:51 PM";

std::shared_ptr<PSTAssetStore> OpenStore(const std::filesystem::path& path) {
  auto store = std::make_shared<PSTAssetStore>(path.string(), L"", nullptr, 0, "");
  EXPECT_EQ(store->Open({}), StoreOpenResult::Loaded);
  return store;
}

struct Item {
  std::int32_t status = 0;
  std::int32_t kind = 0;
  std::int64_t weight = 0;
  std::wstring text, name;
  std::string messageId;
};

std::vector<Item> Items(const std::shared_ptr<IAssetFolder>& folder) {
  std::vector<Item> items;
  auto it = folder->CreateIterator(0, nullptr, nullptr, nullptr);
  for (it->Start(); it->HasMore(); it->Increment()) {
    auto r = it->Current();
    Item item{r->GetStatus(), 0, r->GetWeight(), {}, {}, {}};
    EXPECT_EQ(r->GetName(), "");
    if (auto a = r->GetAsset()) {
      item.kind = a->GetAssetType();
      item.text = a->GetDisplayText();
      item.name = a->GetItemName();
      if (auto mail = std::dynamic_pointer_cast<IEmailAsset>(a)) item.messageId = mail->GetMessageId();
    }
    items.push_back(item);
  }
  return items;
}

std::vector<std::wstring> ChildNames(const std::shared_ptr<IAssetFolder>& folder) {
  std::vector<std::wstring> names;
  for (const auto& child : folder->GetSubFolders()) names.push_back(child->GetName(true));
  return names;
}

class PSTSyntheticStoreTest : public ::testing::TestWithParam<pstdb::db_variant> {
 protected:
  std::filesystem::path Write(psttest::SyntheticOptions o = {}) {
    o.variant = GetParam();
    return psttest::WriteSyntheticStore(tmp_.path(), o, "store" + std::to_string(++n_) + ".pst");
  }
  orvtest::TempDir tmp_;
  int n_ = 0;
};

TEST_P(PSTSyntheticStoreTest, ListsEveryFolderOnceEachWithUniqueNamesAndReportsDamagedOnes) {
  auto store = OpenStore(Write());
  auto root = store->GetRootFolder(0);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->GetName(true), L"Store Root");
  EXPECT_EQ(root->GetFolderType(), FolderTypeStoreRoot);
  EXPECT_EQ(root->GetPath(), L"/");
  // Tasks, journal and notes are listed in an ordinary file too; the second
  // "Inbox" keeps its items and its sub-tree under a name of its own.
  // (Children come in the order of their ids, as in every folder.)
  EXPECT_THAT(ChildNames(root), ElementsAre(L"Calendar", L"Custom", L"Inbox (1)", L"Inbox", L"Journal", L"Notes",
                                            L"Tasks"));
  struct Row {
    const wchar_t* name;
    std::int32_t type;
    std::int64_t count;
  };
  const Row rows[] = {{L"Calendar", 1, 2}, {L"Custom", 7, 3}, {L"Inbox", 4, 6}, {L"Inbox (1)", 4, 1},
                      {L"Journal", 3, 1},  {L"Notes", 5, 2},  {L"Tasks", 6, 2}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(OrvaneStringUtilities::WStringToUTF8(row.name)));
    auto f = root->GetSubFolderByName(row.name);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->GetFolderType(), row.type);
    EXPECT_EQ(f->GetAssetCount(), row.count);
  }
  auto second = root->GetSubFolderByName(L"Inbox (1)");
  EXPECT_NE(second->GetId(), root->GetSubFolderByName(L"Inbox")->GetId());
  EXPECT_THAT(ChildNames(second), ElementsAre(L"Deep"));
  EXPECT_EQ(second->GetSubFolderByName(L"Deep")->GetPath(), L"/Inbox (1)/Deep/");
  EXPECT_THAT(Items(second)[0].text, ::testing::EndsWith(L"second inbox"));

  // The missing node and the unreadable bag are left out, one line each (a
  // row naming no node once no folder found by its parent link stands in for it).
  EXPECT_THAT(store->GetSkippedFolderReports(),
              ::testing::UnorderedElementsAre(L"Skipped damaged sub-folder of folder \"Store Root\" (node 0x8022): node 0x80e2: node "
                          L"or tag 0x80e2 not found",
                          L"Skipped damaged sub-folder of folder \"Store Root\" (node 0x8022): node 0x8102: invalid "
                          L"heap_sig"));
  // Listing is done once.
  EXPECT_EQ(root->GetSubFolderCount(), 7u);
  EXPECT_EQ(root->LoadSubFolders(), 0);
  EXPECT_EQ(store->GetSkippedFolderReports().size(), 2u);
}

TEST_P(PSTSyntheticStoreTest, MakesTheAssetOfEachKindWithItsTexts) {
  auto store = OpenStore(Write());
  auto root = store->GetRootFolder(0);
  struct Row {
    const wchar_t* folder;
    std::vector<Item> items;
  };
  const std::vector<Row> rows = {
      {L"Inbox",
       {{0, 2, 1, L"From : Ann Example <ann@example.com>\r\nDate : " + kDate + L"\r\nSubject : RE: hello", L"RE_ hello",
         "<id-1@example.com>"},
        // Application time (days since 1899) is read as a date, not an error.
        {0, 2, 1, L"From : Bob\r\nDate : " + kDate + L"\r\nSubject : signed", L"signed", ""},
        // A class in other case falls to the folder type: mail.
        {0, 2, 1, L"From : \r\nDate : \r\nSubject : lower case class", L"lower case class", ""},
        // A missing node and a broken heap cost their own item only.
        {2, 0, 0, L"", L"", ""},
        {2, 0, 0, L"", L"", ""},
        {0, 3, 1, L"\r\nContact\r\nName : Carol Contact", L"Carol Contact", ""}}},
      {L"Calendar",
       {{0, 4, 1, L"Calendar Event\r\nSubject : meeting\r\nStart Date : " + kDate, L"meeting", ""},
        {0, 4, 1, L"Calendar Event\r\nSubject : undated\r\nStart Date : ", L"undated", ""}}},
      {L"Tasks",
       {{0, 5, 1, L"Task:\r\nStart Date: " + kDate + L"\r\nSubject: task one", L"task one", ""},
        {0, 5, 1, L"Task:\r\nStart Date: " + kDate + L"\r\nSubject: task two", L"task two", ""}}},
      {L"Journal", {{0, 7, 1, L"Journal Entry\r\nLog Type Description: Phone call\r\nSubject: called", L"called", ""}}},
      // A message without a class takes the folder's kind.
      {L"Notes",
       {{0, 6, 1, L"Note\r\nSubject : sticky", L"sticky", ""}, {0, 6, 1, L"Note\r\nSubject : no class", L"no class", ""}}},
      // A class no prefix matches, in a plain sub-folder: mail.
      // ... mail when it has a subject, a sender, a recipient, a body, an
      // attachment or stored headers; else a generic item, never written.
      {L"Custom",
       {{0, 2, 1, L"From : \r\nDate : \r\nSubject : unknown class", L"unknown class", ""},
        {0, 8, 1, L"From : \r\nDate : " + kDate + L"\r\nSubject : ", L"Untitled", ""},
        {0, 2, 1, L"From : \r\nDate : \r\nSubject : ", L"Untitled", ""}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(OrvaneStringUtilities::WStringToUTF8(row.folder));
    const auto got = Items(root->GetSubFolderByName(row.folder));
    ASSERT_EQ(got.size(), row.items.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].status, row.items[i].status);
      EXPECT_EQ(got[i].kind, row.items[i].kind);
      EXPECT_EQ(got[i].weight, row.items[i].weight);
      EXPECT_EQ(got[i].text, row.items[i].text);
      EXPECT_EQ(got[i].name, row.items[i].name);
      EXPECT_EQ(got[i].messageId, row.items[i].messageId);
    }
  }
}

TEST_P(PSTSyntheticStoreTest, TypedAssetsAnswerTheirInterfacesAndWhatRenderersRelyOn) {
  auto store = OpenStore(Write());
  auto inbox = store->GetRootFolder(0)->GetSubFolderByName(L"Inbox");
  auto it = inbox->CreateIterator(0, nullptr, nullptr, nullptr);
  it->Start();
  auto asset = it->Current()->GetAsset();
  auto mail = std::dynamic_pointer_cast<PSTEmailAsset>(asset);
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->GetSize(), 1234);
  EXPECT_EQ(mail->GetAssetFlags(), 0);
  EXPECT_FALSE(std::dynamic_pointer_cast<IContactAsset>(asset));
  std::ostringstream sink;
  EXPECT_THROW(mail->ConvertToXML(sink), std::runtime_error);
  // What a renderer relies on.
  EXPECT_EQ(mail->GetStore(), store);
  EXPECT_EQ(mail->GetPSTFile(), store->GetPSTFile());
  EXPECT_EQ(mail->IsUnicodeStore(), GetParam() != pstdb::db_variant::ansi);
  EXPECT_EQ(mail->GetDefaultCodePage(), 1252);
  ASSERT_TRUE(mail->GetNameIdMap());
  EXPECT_EQ(mail->ResolveNamedProperty(pstdb::psetid_common, 0x8516, 0x0040), 0x80000040u);
  EXPECT_EQ(mail->ResolveNamedProperty(pstdb::psetid_log, 0x8712, 0x001F), 0x8001001Fu);
  EXPECT_EQ(mail->ResolveNamedProperty(pstdb::psetid_log, 0x9999, 0x001F), 0u);
  EXPECT_EQ(mail->GetMessage()->get_id(), 0x200044u);

  pstdb::pst& file = *store->GetPSTFile();
  EXPECT_FALSE(mail->CopyToPSTMessage(file, nullptr));  // no destination: failure, not an exception
  auto kinds = store->GetRootFolder(0);
  auto first = [&](const wchar_t* folder) {
    auto i = kinds->GetSubFolderByName(folder)->CreateIterator(0, nullptr, nullptr, nullptr);
    i->Start();
    return i->Current()->GetAsset();
  };
  auto contact = std::dynamic_pointer_cast<PSTContactAsset>([&] {
    auto i = inbox->CreateIterator(0, nullptr, nullptr, nullptr);
    for (i->Start(); i->HasMore(); i->Increment())
      if (auto a = i->Current()->GetAsset(); a && a->GetAssetType() == AssetKindContact) return a;
    return std::shared_ptr<IAsset>();
  }());
  ASSERT_TRUE(contact);
  EXPECT_EQ(contact->GetItemId(), "");
  EXPECT_EQ(contact->ConvertToXML(sink), 0);
  auto calendar = std::dynamic_pointer_cast<PSTCalendarAsset>(first(L"Calendar"));
  auto task = std::dynamic_pointer_cast<PSTTaskAsset>(first(L"Tasks"));
  auto note = std::dynamic_pointer_cast<PSTNoteAsset>(first(L"Notes"));
  auto journal = std::dynamic_pointer_cast<PSTJournalAsset>(first(L"Journal"));
  ASSERT_TRUE(calendar && task && note && journal);
  EXPECT_EQ(calendar->GetItemId(), "");
  for (IAsset* a : std::initializer_list<IAsset*>{calendar.get(), task.get(), note.get(), journal.get()}) {
    EXPECT_EQ(a->ConvertToXML(sink), 0);
    EXPECT_EQ(a->GetSize(), 0);  // no size property
  }
  EXPECT_FALSE(journal->CopyToPSTMessage(file, nullptr));
}

// The top folder's items are counted as its table lists them, whatever count
// it stores: a listed item gets the wrapper (the root itself converts
// nothing), a stored count without items does not.
TEST_P(PSTSyntheticStoreTest, TopFolderWithItemsGetsAWrapperRoot) {
  struct Case {
    std::uint32_t storedCount;
    bool item;
  };
  for (const Case c : {Case{1, true}, Case{0, true}, Case{1, false}}) {
    SCOPED_TRACE(std::to_string(c.storedCount) + (c.item ? " with an item" : " without items"));
    psttest::SyntheticOptions o;
    o.topFolderCount = c.storedCount;
    o.topItem = c.item;
    auto store = OpenStore(Write(o));
    auto root = store->GetRootFolder(0);
    if (!c.item) {
      EXPECT_EQ(root->GetName(true), L"Store Root");
      EXPECT_EQ(root->GetAssetCount(), 0);
      EXPECT_EQ(ChildNames(root).size(), 7u);
      continue;
    }
    EXPECT_EQ(root->GetName(true), L"-- No Name --");
    EXPECT_EQ(root->GetFolderType(), FolderTypeStoreRoot);
    EXPECT_EQ(root->GetAssetCount(), -1);
    ASSERT_THAT(ChildNames(root), ElementsAre(L"Top of Personal Folders"));
    auto top = root->GetSubFolderByName(L"Top of Personal Folders");
    EXPECT_EQ(top->GetFolderType(), FolderTypeSubFolder);
    EXPECT_EQ(top->GetAssetCount(), 1);
    EXPECT_EQ(top->GetPath(), L"/Top of Personal Folders/");
    EXPECT_EQ(top->GetSubFolderCount(), 0u);  // not listed before asked for
    EXPECT_EQ(ChildNames(top).size(), 7u);
    const auto items = Items(top);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].kind, AssetKindEmail);

    // The wrapper has no items, no folder of the file, and takes nothing.
    auto it = root->CreateIterator(0, nullptr, nullptr, nullptr);
    EXPECT_EQ(it->Start(), 0);
    EXPECT_FALSE(it->HasMore());
    std::int64_t count = 0;
    EXPECT_EQ(it->GetCount(count), 0);
    EXPECT_EQ(count, -1);
    EXPECT_EQ(it->Current()->GetStatus(), QueryResultNoItem);
    auto wrapper = std::dynamic_pointer_cast<PSTAssetFolder>(root);
    EXPECT_FALSE(wrapper->CreateAssetFolder(L"New", FolderTypeMail, "id"));
    EXPECT_EQ(wrapper->AddAsset(nullptr, nullptr, nullptr, nullptr, L"").status, AddAssetError);
    EXPECT_EQ(wrapper->RefreshAssetCount(), 0);
    EXPECT_EQ(wrapper->GetAssetCount(), 0);
  }
}

// The root folder is the top one; the item its table lists (with no count
// stored) is kept in a folder of its own under a wrapper, as a top folder's.
TEST_P(PSTSyntheticStoreTest, OfflineCacheFileUsesTheRootFolderAndKeepsItsItem) {
  psttest::SyntheticOptions o;
  o.clientVersion = 12;
  auto store = OpenStore(Write(o));
  auto root = store->GetRootFolder(0);
  EXPECT_EQ(root->GetName(true), L"-- No Name --");
  ASSERT_THAT(ChildNames(root), ElementsAre(L"Root"));
  auto top = root->GetSubFolderByName(L"Root");
  EXPECT_EQ(top->GetAssetCount(), 1);
  EXPECT_THAT(ChildNames(top), ElementsAre(L"Top of Personal Folders"));
  const auto items = Items(top);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].kind, AssetKindEmail);  // a class of no kind with a mail's content, in a folder of mail
  EXPECT_EQ(items[0].text, L"From : Root Sender\r\nDate : " + kDate + L"\r\nSubject : root item");
  EXPECT_EQ(items[0].name, L"root item");
}

// The root folder lists first a folder holding none of the file's messages,
// and the message store names no top: the root folder is taken for the top,
// told in the file's block and on every item, whose folder path is in doubt.
TEST_P(PSTSyntheticStoreTest, RootTakenForTheTopIsToldOnEveryItem) {
  psttest::SyntheticOptions o;
  o.emptyFirstFolder = true;
  auto store = OpenStore(Write(o));
  const std::string change =
      "the root folder (node 0x122) was taken for the top of the folder tree in place of node 0x8202, which holds "
      "none of the file's messages";
  std::string reports;
  for (const auto& line : store->GetSkippedFolderReports()) reports += OrvaneStringUtilities::WStringToUTF8(line) + "\n";
  EXPECT_THAT(reports, ::testing::HasSubstr(change)) << reports;
  auto root = store->GetRootFolder(0);
  ASSERT_THAT(ChildNames(root), ElementsAre(L"Root"));
  auto top = root->GetSubFolderByName(L"Root");
  EXPECT_THAT(ChildNames(top), ElementsAre(L"Empty first", L"Top of Personal Folders"));
  std::size_t items = 0;
  std::vector<std::shared_ptr<IAssetFolder>> pending{top};
  while (!pending.empty()) {
    auto folder = pending.back();
    pending.pop_back();
    for (const auto& child : folder->GetSubFolders()) pending.push_back(child);
    auto it = folder->CreateIterator(0, nullptr, nullptr, nullptr);
    for (it->Start(); it->HasMore(); it->Increment()) {
      auto asset = it->Current()->GetAsset();
      if (!asset) continue;  // the synthetic file's damaged items
      ++items;
      const auto losses = asset->TakeLosses();
      EXPECT_TRUE(std::any_of(losses.begin(), losses.end(), [&](const ItemLoss& loss) {
        return loss.lost && loss.why == change + ": its folder path may not be the file's";
      })) << OrvaneStringUtilities::WStringToUTF8(asset->GetDisplayText());
    }
  }
  EXPECT_GT(items, 10u);
}

TEST_P(PSTSyntheticStoreTest, WithoutANamedPropertyMapTaskAndJournalTextsLeaveTheirLineEmpty) {
  psttest::SyntheticOptions o;
  o.withNameMap = false;
  auto store = OpenStore(Write(o));
  auto root = store->GetRootFolder(0);
  EXPECT_EQ(Items(root->GetSubFolderByName(L"Tasks"))[0].text, L"Task:\r\nStart Date: \r\nSubject: task one");
  EXPECT_EQ(Items(root->GetSubFolderByName(L"Journal"))[0].text,
            L"Journal Entry\r\nLog Type Description: \r\nSubject: called");
}

TEST_P(PSTSyntheticStoreTest, IteratorWalksOnceAndNeverThrowsPastTheEnd) {
  auto store = OpenStore(Write());
  auto folder = std::dynamic_pointer_cast<PSTAssetFolder>(store->GetRootFolder(0)->GetSubFolderByName(L"Inbox"));
  EXPECT_FALSE(folder->CreateIterator(1, nullptr, nullptr, nullptr));
  auto it = std::dynamic_pointer_cast<PSTAssetFolderIterator>(folder->CreateIterator(0, nullptr, nullptr, nullptr));
  ASSERT_TRUE(it);
  EXPECT_FALSE(it->IsPositioned());
  EXPECT_EQ(it->Current()->GetStatus(), QueryResultNoItem);  // before Start
  EXPECT_EQ(it->NoOp(), 0);
  EXPECT_EQ(it->Start(), 0);
  EXPECT_EQ(it->Start(), 0);  // no second step
  EXPECT_EQ(it->Current()->GetAsset()->GetItemName(), L"RE_ hello");
  std::int64_t count = 0;
  EXPECT_EQ(it->GetCount(count), 0);
  EXPECT_EQ(count, 6);
  for (int i = 0; i < 3; ++i) it->Increment();
  auto missing = it->Current();
  EXPECT_EQ(missing->GetStatus(), QueryResultNoItem);
  EXPECT_FALSE(missing->GetAsset());
  EXPECT_EQ(missing->GetWeight(), 0);
  EXPECT_EQ(it->GetLastItemError(), L"item 4 of folder \"Inbox\" could not be read: node or tag 0x2000a4 not found");
  // What the driver logs under the item's ERROR line: its node (no row holds its subject) and the cause.
  EXPECT_EQ(missing->GetDeliveryFailure().item, L"node 0x2000a4");
  EXPECT_EQ(missing->GetDeliveryFailure().cause, L"node or tag 0x2000a4 not found");
  EXPECT_TRUE(it->HasMore());  // the iterator goes on past a damaged item
  for (int i = 0; i < 3; ++i) it->Increment();
  EXPECT_FALSE(it->HasMore());
  auto end = it->Current();
  EXPECT_EQ(end->GetStatus(), QueryResultNoItem);
  EXPECT_EQ(end->GetWeight(), 0);
  EXPECT_EQ(it->GetLastItemError(), L"");
  EXPECT_EQ(end->GetDeliveryFailure().item + end->GetDeliveryFailure().cause, L"");
  it->Increment();
  EXPECT_FALSE(it->HasMore());

  // A folder whose tables are missing: no items, no error.
  auto deep = store->GetRootFolder(0)->GetSubFolderByName(L"Inbox (1)")->GetSubFolderByName(L"Deep");
  EXPECT_TRUE(Items(deep).empty());
}

TEST_P(PSTSyntheticStoreTest, DefaultFoldersAndFolderCreationOnAReadOnlyFile) {
  auto store = OpenStore(Write());
  auto inbox = store->GetDefaultFolderMutable(AssetKindEmail, false);
  ASSERT_TRUE(inbox);
  EXPECT_EQ(inbox->GetName(true), L"Inbox");
  EXPECT_EQ(store->GetDefaultFolder(AssetKindCalendarEvent)->GetName(true), L"Calendar");
  // Exact names: "Task" and "Note" are not "Tasks" and "Notes".
  EXPECT_FALSE(store->GetDefaultFolderMutable(AssetKindTask, false));
  EXPECT_FALSE(store->GetDefaultFolderMutable(AssetKindNote, false));
  EXPECT_TRUE(store->GetDefaultFolderMutable(AssetKindJournal, false));
  EXPECT_FALSE(store->GetDefaultFolderMutable(AssetKindContact, false));
  EXPECT_FALSE(store->GetDefaultFolderMutable(AssetKindAny, true));
  EXPECT_FALSE(store->GetDefaultFolderMutable(AssetKindGeneric, true));
  // With create: the existing child, the same object.
  EXPECT_EQ(store->GetDefaultFolderMutable(AssetKindEmail, true), inbox);
  auto root = store->GetRootFolderMutable();
  EXPECT_EQ(root->CreateAssetFolder(L"Inbox", FolderTypeMail, "x"), inbox);
  // A store opened read-only creates nothing.
  EXPECT_FALSE(store->GetDefaultFolderMutable(AssetKindTask, true));
  EXPECT_EQ(inbox->AddAsset(nullptr, nullptr, nullptr, nullptr, L"").status, AddAssetError);
  EXPECT_TRUE(inbox->BeginWrite(nullptr, nullptr, nullptr));
  auto pstInbox = std::dynamic_pointer_cast<PSTAssetFolder>(inbox);
  EXPECT_THAT([&] { pstInbox->MapFileName(L"x"); },
              ::testing::ThrowsMessage<std::runtime_error>(
                  ::testing::StrEq("PSTAssetFolder::MapFileName : Not implemented.")));
  EXPECT_THAT([&] { pstInbox->ShouldHandleThisFile("x"); },
              ::testing::ThrowsMessage<std::runtime_error>(
                  ::testing::StrEq("PSTAssetFolder::ShouldHandleThisFile : Not implemented.")));
  EXPECT_TRUE(store->AcceptsFolderType(FolderTypeJournal));
  EXPECT_TRUE(store->AcceptsFolderType(12345));
}

INSTANTIATE_TEST_SUITE_P(Variants, PSTSyntheticStoreTest,
                         ::testing::Values(pstdb::db_variant::ansi, pstdb::db_variant::unicode,
                                           pstdb::db_variant::ost2013),
                         [](const auto& info) {
                           return info.param == pstdb::db_variant::ansi      ? std::string("ANSI")
                                  : info.param == pstdb::db_variant::unicode ? std::string("Unicode")
                                                                             : std::string("FourK");
                         });

// Class prefixes: exact case, whole prefix, in order.
TEST(PSTAssetFolderIterator, AssetKindOfMessageClass) {
  struct Row {
    const wchar_t* messageClass;
    std::int32_t kind;
  };
  const Row rows[] = {
      {L"IPM.Note", 2},          {L"IPM.Note.SMIME", 2},     {L"IPM.NoteX", 2},  {L"ipm.note", 0},
      {L"IPM.Not", 0},           {L"IPM.Appointment", 4},    {L"IPM.Contact", 3}, {L"IPM.Activity", 7},
      {L"IPM.StickyNote", 6},    {L"IPM.Task", 5},           {L"IPM.Task.Custom", 5}, {L"IPM.TASK", 0},
      {L"IPM.DistList", 0},      {L"IPM.Schedule.Meeting.Request", 0}, {L"", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(OrvaneStringUtilities::WStringToUTF8(row.messageClass));
    EXPECT_EQ(PSTAssetFolderIterator::AssetKindOfMessageClass(row.messageClass), row.kind);
  }
}

TEST(PSTAssetFolderIterator, AssetKindOfFolderType) {
  const std::pair<std::int32_t, std::int32_t> rows[] = {{7, 2}, {4, 2}, {1, 4}, {2, 3}, {3, 7},
                                                        {5, 6}, {6, 5}, {9, 8}, {0, 8}, {8, 8}};
  for (const auto& [type, kind] : rows) EXPECT_EQ(PSTAssetFolderIterator::AssetKindOfFolderType(type), kind) << type;
}

TEST(PSTAssetFolder, ContainerClassesAndFolderTypes) {
  struct Row {
    const wchar_t* containerClass;
    std::int32_t type;
  };
  const Row rows[] = {
      {L"IPF.Note", 4},        {L"IPF.Imap", 4},    {L"IPF.Appointment", 1}, {L"IPF.Contact", 2},
      {L"IPF.Journal", 3},     {L"IPF.StickyNote", 5}, {L"IPF.Task", 6},    {L"IPF.Note.Custom", 0},
      {L"ipf.note", 0},        {L"IPF.Contact.MOC.QuickContacts", 0}, {L"", 0},
  };
  for (const auto& row : rows)
    EXPECT_EQ(PSTAssetFolder::FolderTypeOfContainerClass(row.containerClass), row.type)
        << OrvaneStringUtilities::WStringToUTF8(row.containerClass);
  const std::pair<std::int32_t, const wchar_t*> back[] = {{1, L"IPF.Appointment"}, {2, L"IPF.Contact"},
                                                          {3, L"IPF.Journal"},     {4, L"IPF.Note"},
                                                          {5, L"IPF.StickyNote"},  {6, L"IPF.Task"},
                                                          {7, L""},                {9, L""}};
  for (const auto& [type, cls] : back) EXPECT_EQ(PSTAssetFolder::ContainerClassOfFolderType(type), cls) << type;
  EXPECT_EQ(PSTAssetFolder::ReadDisplayName(nullptr), L"-- No Name --");
}

}  // namespace
