/*
 * Exercises the writable archive store end to end: a new .rge package gets its skeleton and folder
 * tree, contacts and events each go into a fresh numbered file, and each mail folder becomes a
 * directory holding one mbox that is stamped with type and creator codes when a write pass ends.
 * The output provider tests route source folders and items into one shared archive per provider.
 * They check that every source folder keeps its own archive folder however its name is cleaned,
 * and that items with no place are skipped or failed with a logged line. The last tests drive the
 * type-and-creator marking and the package skeleton writer directly. Helpers read the FinderInfo
 * extended attribute and probe whether the temporary file system keeps user attributes, so checks
 * on marks can be skipped where it does not.
 */
#include "stores/entourage/MSEAssetStore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <clocale>
#include <fstream>
#include <set>
#include <sstream>

#include "assets/AssetBases.h"
#include "core/ErrorCapture.h"
#include "core/ScopedEnv.h"
#include "core/OVFileSystem.h"
#include "core/OutputTree.h"
#include "core/TextConversion.h"
#include "assets/pst/PSTAssetStore.h"
#include "stores/ConversionDriver.h"
#include "stores/OutputMSEStoreProvider.h"
#include "stores/StoresTestDoubles.h"
#include "stores/TextAssets.h"
#include "stores/entourage/MSEArchiveFolders.h"
#include "stores/entourage/MSEArchivePackage.h"
#include "stores/entourage/MSEMailAssetFolder.h"
#include "support/TestSupport.h"

namespace OrvaneMIMEEngineCommon {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using storestest::Names;
using storestest::ReadFile;
using storestest::Render;
using storestest::TextContact;
using storestest::TextEvent;

// The 8 bytes of type and creator, or empty when the file system keeps none.
std::string Codes(const fs::path& p) {
  // The attribute is read into a 32-byte buffer and only its first 8 bytes, the type followed by
  // the creator, are returned; a failed read (n is -1) or a shorter value gives the empty string.
  char buffer[32];
  const ssize_t n = ::getxattr(p.c_str(), "user.com.apple.FinderInfo", buffer, sizeof buffer);
  return n >= 8 ? std::string(buffer, 8) : std::string();
}

// The 32 bytes of FinderInfo, or empty when the file system keeps no such attribute.
std::string FinderInfo(const fs::path& p) {
  // The 64-byte buffer leaves room for the full 32-byte value, so the attribute comes back exactly
  // as read; -1 from getxattr, as for a missing attribute, maps to empty.
  char buffer[64];
  ssize_t n = ::getxattr(p.c_str(), "user.com.apple.FinderInfo", buffer, sizeof buffer);
  return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}

// Writes a throwaway file and tries to set a user attribute on it; the result decides whether
// attribute checks run or skip. The probe is removed either way, so it never shows up in the
// directory listings the tests compare.
bool XattrSupported(const fs::path& dir) {
  const fs::path probe = dir / ".xattr-probe";
  storestest::WriteFile(probe, "x");
  const bool ok = ::setxattr(probe.c_str(), "user.orvtest", "1", 1, 0) == 0;
  fs::remove(probe);
  return ok;
}

// The reference skeleton files live in the resources folder one level above ORV_TESTS_SOURCE_DIR.
fs::path SourceResources() { return fs::path(ORV_TESTS_SOURCE_DIR).parent_path() / "resources"; }

// Smallest email asset: WriteMIME copies the given text unchanged, so mbox contents can be
// compared byte for byte, while every other output path reports failure and the size is 0.
class MailEntry : public EmailAssetBase {
 public:
  explicit MailEntry(std::string text) : text_(std::move(text)) {}
  bool WriteMIME(std::ostream& out) override {
    out << text_;
    return true;
  }
  bool WriteMIMEToDataStream(std::shared_ptr<OVDataStreamOut>) override { return false; }
  bool CopyToPSTMessage(pstdb::pst&, std::shared_ptr<pstdb::message>) override { return false; }
  std::int64_t GetSize() override { return 0; }

 private:
  std::string text_;
};

// Opens a writable archive at the package path; EXPECT records a failure but still returns the
// store, so the test can go on.
std::shared_ptr<MSEAssetStore> OpenArchive(const fs::path& package) {
  auto store = std::make_shared<MSEAssetStore>(package.string(), L"", ":memory:");
  EXPECT_EQ(store->Open({.writable = true}), StoreOpenResult::Loaded);
  return store;
}

// Numbering writes the count in base ten with the letters A to J as digits over the template's
// trailing zeros: 0 gives A, 9 gives J, 10 gives BA, and 1234567 gives BCDEFGH, leaving one 0 of
// the eight in front.
TEST(MSEArchiveFileName, LetterDigits) {
  struct Case {
    std::int64_t count;
    const wchar_t* name;
  } cases[] = {{0, L"OUTLOOKEXPORTEDADR0000000A"},
               {9, L"OUTLOOKEXPORTEDADR0000000J"},
               {10, L"OUTLOOKEXPORTEDADR000000BA"},
               {1234567, L"OUTLOOKEXPORTEDADR0BCDEFGH"}};
  for (const auto& c : cases) EXPECT_EQ(MSEArchiveFileName(L"OUTLOOKEXPORTEDADR00000000", c.count), c.name);
}

TEST(MSEAssetStore, NewArchiveLayoutTreeAndReopen) {
  orvtest::TempDir tmp;
  const fs::path package = tmp.path() / "A.rge";
  auto store = OpenArchive(package);
  EXPECT_EQ(store->GetName(), L"Entourage Archive");
  EXPECT_EQ(store->GetStoreType(), StoreTypeEntourageArchive);
  EXPECT_THAT(Names(package), ElementsAre("Archive.xml", "Calendar", "Contacts", "Contents", "Mail"));
  EXPECT_THAT(Names(package / "Contents"), ElementsAre("Info.plist", "PkgInfo"));
  EXPECT_EQ(ReadFile(package / "Archive.xml"), ReadFile(SourceResources() / "Entourage_Archive.xml"));
  auto root = store->GetRootFolderMutable();
  // The root has three subfolders, Mail among them, matching the three directories next to the
  // skeleton files.
  EXPECT_EQ(root->GetSubFolderCount(), 3u);
  auto contacts = store->GetDefaultFolderMutable(AssetKindContact, false);
  auto calendar = store->GetDefaultFolderMutable(AssetKindCalendarEvent, false);
  ASSERT_TRUE(contacts && calendar);
  EXPECT_EQ(contacts->GetAssetCount(), 0);
  EXPECT_EQ(calendar->GetAssetCount(), 0);
  // Tasks have no folder of their own here; asking for their default without creating one gives
  // the Mail folder.
  EXPECT_EQ(store->GetDefaultFolderMutable(AssetKindTask, false), root->GetSubFolderMutableByName(L"Mail"));
  EXPECT_TRUE(store->AcceptsFolderType(FolderTypeCalendar));
  EXPECT_TRUE(store->AcceptsFolderType(FolderTypeContacts));
  // A mail-type folder is refused at the root even though the Mail subtree holds mailboxes.
  EXPECT_FALSE(store->AcceptsFolderType(FolderTypeMail));
  // A second Open on an already open store reports Loaded and keeps the same root object rather
  // than rebuilding the tree.
  EXPECT_EQ(store->Open({.writable = true}), StoreOpenResult::Loaded);
  EXPECT_EQ(store->GetRootFolderMutable(), root);
}

TEST(MSEAssetStore, ContactsAndEventsGetNewNumberedFilesOnly) {
  orvtest::TempDir tmp;
  const fs::path package = tmp.path() / "A.rge";
  // Five files already, and the name that the sixth would take already there too.
  for (const char* name : {"x1", "x2", "x3", "x4", "x5"}) {
    fs::create_directories(package / "Contacts");
    std::ofstream(package / "Contacts" / name) << "old";
  }
  // Five existing files make the next count 5, which names the file ending in F; that name is
  // taken, so the contact must move on to G and leave the foreign file as it was.
  std::ofstream(package / "Contacts" / "OUTLOOKEXPORTEDADR0000000F") << "taken";
  auto store = OpenArchive(package);
  auto contacts = store->GetDefaultFolderMutable(AssetKindContact, true);
  const std::string card = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:A\r\nEND:VCARD\r\n";
  EXPECT_EQ(contacts->AddAsset(std::make_shared<TextContact>(L"a", card), nullptr, nullptr, nullptr, L"").status, 0);
  EXPECT_EQ(ReadFile(package / "Contacts" / "OUTLOOKEXPORTEDADR0000000F"), "taken");
  EXPECT_EQ(ReadFile(package / "Contacts" / "OUTLOOKEXPORTEDADR0000000G"), card);
  // A failed contact leaves no file.
  EXPECT_EQ(contacts->AddAsset(std::make_shared<TextContact>(L"b", card, Render::PartialFail), nullptr, nullptr,
                               nullptr, L"")
                .status,
            AddAssetError);
  // The five old files plus F and G make seven; the failed contact added none.
  EXPECT_EQ(Names(package / "Contacts").size(), 7u);

  auto calendar = store->GetDefaultFolderMutable(AssetKindCalendarEvent, true);
  const std::string event = "BEGIN:VEVENT\r\nUID:1\r\nEND:VEVENT\r\n";
  // Eleven events in an empty Calendar directory use counts 0 to 10, so the names run from A to
  // BA, and BA sorts last because 0 comes before B.
  for (int i = 0; i < 11; ++i)
    ASSERT_EQ(calendar->AddAsset(std::make_shared<TextEvent>(L"e", event), nullptr, nullptr, nullptr, L"").status, 0);
  const auto names = Names(package / "Calendar");
  ASSERT_EQ(names.size(), 11u);
  EXPECT_EQ(names.front(), "OUTLOOKEXPORTEDCAL0000000A");
  EXPECT_EQ(names.back(), "OUTLOOKEXPORTEDCAL000000BA");
  const std::string first = ReadFile(package / "Calendar" / names.front());
  // Each event file is a complete calendar: it starts with the VCALENDAR line, and the event text
  // is followed directly by the closing line.
  EXPECT_EQ(first.rfind("BEGIN:VCALENDAR\r\n", 0), 0u);
  EXPECT_NE(first.find(event + "END:VCALENDAR\r\n"), std::string::npos);
}

TEST(MSEMailAssetFolder, MailboxesPerDirectoryStampedAndClosedAtEndWrite) {
  orvtest::TempDir tmp;
  const fs::path package = tmp.path() / "A.rge";
  auto store = OpenArchive(package);
  auto mail = store->GetDefaultFolderMutable(AssetKindEmail, true);
  auto inbox = mail->CreateAssetFolder(L"Inbox", FolderTypeMail, "");
  ASSERT_TRUE(inbox);
  auto work = inbox->CreateAssetFolder(L"Work", FolderTypeMail, "");
  ASSERT_TRUE(work);
  // Creating a mail folder makes its directory and an mbox named after it right away, for nested
  // folders too.
  EXPECT_TRUE(fs::is_regular_file(package / "Mail" / "Inbox" / "Work" / "Work.mbox"));
  const fs::path file = package / "Mail" / "Inbox" / "Inbox.mbox";
  const std::string entry = "From - x\nSubject: s\n\nbody\n\n";
  // Each pass opens the mailbox with BeginWrite and closes it with EndWrite; the second pass
  // appends, so the file then holds the entry twice.
  for (int pass = 0; pass < 2; ++pass) {
    inbox->BeginWrite(nullptr, nullptr, nullptr);
    EXPECT_EQ(inbox->AddAsset(std::make_shared<MailEntry>(entry), nullptr, nullptr, nullptr, L"").status, 0);
    inbox->EndWrite(nullptr, nullptr, nullptr);
    EXPECT_EQ(ReadFile(file), pass == 0 ? entry : entry + entry);
    const std::string codes = Codes(file);
    // Codes returns empty where the file system keeps no user attributes, and the check is then
    // left out.
    if (!codes.empty()) {
      EXPECT_EQ(codes, "MBOXOPIM");
    }
  }
  // Reopened: the tree is rebuilt from the directories.
  store->Close(nullptr, nullptr);
  // A fresh store over the same package has only the directories to go by, so finding Inbox and
  // Work again shows the tree is read back from disk.
  auto again = OpenArchive(package);
  auto reMail = again->GetRootFolderMutable()->GetSubFolderMutableByName(L"Mail");
  ASSERT_TRUE(reMail);
  auto reInbox = reMail->GetSubFolderMutableByName(L"Inbox");
  ASSERT_TRUE(reInbox);
  EXPECT_TRUE(reInbox->GetSubFolderMutableByName(L"Work"));
  EXPECT_EQ(reInbox->GetFolderType(), FolderTypeMail);
}

// A mailbox moved away and another file put at its name before its pass
// ends: neither gets the mark (the run no longer holds either as its own at
// that name), and the message written to the moved one counts lost.
TEST(MSEMailAssetFolder, AReplacedMailboxGetsNoMark) {
  orvtest::TempDir tmp;
  // This test relies on the marks being absent, which only means something where attributes can be
  // kept, so it skips otherwise.
  if (!XattrSupported(tmp.path())) GTEST_SKIP() << "the temporary folder's file system keeps no user attributes";
  const fs::path package = tmp.path() / "A.rge";
  auto store = OpenArchive(package);
  auto mail = store->GetDefaultFolderMutable(AssetKindEmail, true);
  auto inbox = mail->CreateAssetFolder(L"Inbox", FolderTypeMail, "");
  ASSERT_TRUE(inbox);
  const fs::path file = package / "Mail" / "Inbox" / "Inbox.mbox";
  const fs::path away = tmp.path() / "away.mbox";
  inbox->BeginWrite(nullptr, nullptr, nullptr);
  ASSERT_EQ(inbox->AddAsset(std::make_shared<MailEntry>("From - x\nA: b\n\n"), nullptr, nullptr, nullptr, L"").status,
            0);
  // The swap happens between AddAsset and EndWrite, while the pass still holds the mailbox as its
  // own.
  fs::rename(file, away);
  storestest::WriteFile(file, "theirs");
  inbox->EndWrite(nullptr, nullptr, nullptr);
  EXPECT_EQ(FinderInfo(file), "");
  EXPECT_EQ(FinderInfo(away), "");
  EXPECT_EQ(ReadFile(file), "theirs");
  // The entry written before the swap went to the file now outside the package, so it is reported
  // as one lost item.
  EXPECT_EQ(inbox->TakeLostItems().count, 1);
}

TEST(MSEMailAssetFolder, ManyFoldersKeepNoFilesOpen) {
  orvtest::TempDir tmp;
  auto store = OpenArchive(tmp.path() / "A.rge");
  auto mail = store->GetDefaultFolderMutable(AssetKindEmail, true);
  // Counts the entries of /proc/self/fd, one per open descriptor of the process (the iterator's
  // own included), so this test relies on Linux.
  auto openFiles = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  // The output tree keeps a few folders not in use open: after the first
  // folders, the count does not grow with them.
  std::size_t settled = 0;
  for (int i = 0; i < 50; ++i) {
    // The baseline is taken once ten folders have been used and the tree's small set of kept-open
    // folders is full; one leaked descriptor per folder would add forty more by the end.
    if (i == 10) settled = openFiles();
    auto folder = mail->CreateAssetFolder(L"F" + std::to_wstring(i), FolderTypeMail, "");
    folder->BeginWrite(nullptr, nullptr, nullptr);
    folder->AddAsset(std::make_shared<MailEntry>("From - x\nA: b\n\n"), nullptr, nullptr, nullptr, L"");
    folder->EndWrite(nullptr, nullptr, nullptr);
  }
  EXPECT_EQ(openFiles(), settled);
}

TEST(OutputMSEStoreProvider, RoutesItemsIntoOneArchivePerProvider) {
  orvtest::TempDir tmp;
  auto source = assettest::MakeOpenStore("/data/a.pst", L"a.pst");
  auto root = source->Root();
  auto inbox = root->Add(L"Inbox", FolderTypeMail);
  auto tasks = root->Add(L"Tasks", FolderTypeTasks);
  auto calendar = root->Add(L"Calendar", FolderTypeCalendar);
  fs::create_directories(tmp.path() / "Converted Entourage Archive.rge");  // taken: the next name is used

  auto provider = std::make_shared<OutputMSEStoreProvider>(tmp.path().string(), L"Converted Entourage Archive",
                                                           false, false);
  // Nothing is open yet, so closing returns 0.
  EXPECT_EQ(provider->CloseStores(nullptr, nullptr), 0);
  auto mailTarget = provider->GetTargetFolder(inbox, std::make_shared<MailEntry>("x"), false);
  ASSERT_TRUE(mailTarget);
  // Because the plain name was taken, the package gets the suffix (1) before the .rge extension.
  const fs::path package = tmp.path() / "Converted Entourage Archive (1).rge";
  EXPECT_EQ(mailTarget->GetLocation(), (package / "Mail" / "Inbox").string());
  auto contact = std::make_shared<TextContact>(L"c", "BEGIN:VCARD\r\nEND:VCARD\r\n");
  // The target follows the item's kind, not the source folder: a contact offered from the mail
  // Inbox still lands in Contacts.
  EXPECT_EQ(provider->GetTargetFolder(inbox, contact, false)->GetLocation(), (package / "Contacts").string());
  auto event = std::make_shared<TextEvent>(L"e", "BEGIN:VEVENT\r\nEND:VEVENT\r\n");
  EXPECT_EQ(provider->GetTargetFolder(calendar, event, false)->GetLocation(), (package / "Calendar").string());

  // A task offered to the mirror of its folder is passed over, not failed.
  auto task = std::make_shared<storestest::TextTask>(L"t", "BEGIN:VTODO\r\nEND:VTODO\r\n");
  // A task still gets a target, the Mail folder tasks fall back to, and it is AddAsset that
  // answers Skipped with a reason, so the item is reported rather than failed.
  auto taskTarget = provider->GetTargetFolder(tasks, task, false);
  ASSERT_TRUE(taskTarget);
  const AddAssetResult added = taskTarget->AddAsset(task, nullptr, nullptr, nullptr, L"");
  EXPECT_EQ(added.status, AddAssetSkipped);
  EXPECT_EQ(added.reason, L"the Entourage archive has no place for tasks.");

  // A second source store shares the archive.
  auto other = assettest::MakeOpenStore("/data/b.pst", L"b.pst");
  auto otherInbox = other->Root()->Add(L"Other", FolderTypeMail);
  // An item from a different source store is routed into the same archive, so the provider still
  // holds a single store.
  ASSERT_TRUE(provider->GetTargetFolder(otherInbox, std::make_shared<MailEntry>("x"), false));
  ASSERT_EQ(provider->GetStores().size(), 1u);
  EXPECT_EQ(provider->CloseStores(nullptr, nullptr), 0);
  // CloseStores closes the archive but leaves it in the provider's list.
  EXPECT_FALSE(provider->GetStores()[0]->IsOpen());
}

// Each source folder gets an archive folder of its own, found again by the
// source folder and never by a name that cleaning may have changed: dots taken
// for an extension, names cut for length, marks that cleaning removes, two
// names that clean to one. Mail in a calendar folder goes to a mail folder.
TEST(OutputMSEStoreProvider, OneArchiveFolderPerSourceFolderWhateverItsName) {
  orvtest::TempDir tmp;
  auto source = assettest::MakeOpenStore("/data/a.pst", L"a.pst");
  auto root = source->Root();
  const std::wstring longName(300, L'L');
  std::vector<std::shared_ptr<IAssetFolder>> folders;
  // The names cover an extension-like dot, path parts, characters the file system rejects, an
  // invisible direction mark, two names past a length limit that share their first 300 characters,
  // and one calendar folder.
  const std::vector<std::wstring> names = {L"Projects 2020.21", L"Projects 2020", L".", L"..", L"../../x",
                                           L"Invoice \u202Efdp.exe", L"Invoice fdp.exe", L"a:b", L"a?b", longName,
                                           longName + L"M", L"Meetings"};
  for (const std::wstring& name : names) {
    auto folder = root->Add(name, name == L"Meetings" ? FolderTypeCalendar : FolderTypeMail);
    folders.push_back(folder);
    // Sub is a child of the dotted folder, so the list holds thirteen folders and checks that
    // nesting survives the dot.
    if (name == L"Projects 2020.21") folders.push_back(folder->Add(L"Sub", FolderTypeMail));
  }
  auto provider = std::make_shared<OutputMSEStoreProvider>(tmp.path().string(), L"Converted Entourage Archive",
                                                           false, false);
  const fs::path mail = tmp.path() / "Converted Entourage Archive.rge" / "Mail";
  std::set<std::shared_ptr<IAssetFolderMutable>> targets;
  std::set<std::string> files;
  // Round 0 writes one message through each target; round 1 asks again for every folder and must
  // get the very same target object, showing lookup is by source folder and not by cleaned name.
  for (int round = 0; round < 2; ++round) {
    for (const auto& folder : folders) {
      SCOPED_TRACE(WStringToUTF8(folder->GetName(true)));
      auto target = provider->GetTargetFolder(folder, std::make_shared<MailEntry>("From - x\nA: b\n\n"), false);
      ASSERT_TRUE(target);
      if (round == 1) {
        EXPECT_TRUE(targets.count(target)) << "a second folder for the same source folder";
        continue;
      }
      targets.insert(target);
      target->BeginWrite(folder, nullptr, nullptr);
      EXPECT_EQ(target->AddAsset(std::make_shared<MailEntry>("From - x\nA: b\n\n"), nullptr, nullptr, nullptr, L"")
                    .status,
                AddAssetWritten);
      target->EndWrite(folder, nullptr, nullptr);
      // The data file path is taken from the target itself, so each folder's mbox can be checked
      // wherever cleaning put it.
      const fs::path file = std::dynamic_pointer_cast<MBOXAssetFolder>(target)->GetDataFilePath();
      files.insert(file.string());
      const auto inside = fs::relative(file, mail);
      // The path relative to Mail must not be empty or start with .., either of which would mean
      // the file landed outside Mail.
      EXPECT_FALSE(inside.empty() || *inside.begin() == "..") << file;
      EXPECT_EQ(ReadFile(file), "From - x\nA: b\n\n") << file;
    }
  }
  // Thirteen distinct targets and thirteen distinct files: no two source folders share an archive
  // folder, even when their names clean to the same text.
  EXPECT_EQ(targets.size(), folders.size());
  EXPECT_EQ(files.size(), folders.size());
  // The names as made: the dot kept, the twins told apart, nothing made twice.
  EXPECT_THAT(Names(mail), ::testing::IsSupersetOf({"Projects 2020.21", "Projects 2020", "Meetings", "a_b", "a_b (1)",
                                                    "Invoice fdp.exe", "Invoice fdp.exe (1)"}));
  EXPECT_TRUE(fs::exists(mail / "Projects 2020.21" / "Sub" / "Sub.mbox"));
  std::size_t top = 0;
  for (const auto& entry : fs::directory_iterator(mail)) top += entry.is_directory();
  // The twelve top-level source folders, the calendar one included, give twelve directories
  // directly under Mail; Sub sits inside its parent and is not counted here.
  EXPECT_EQ(top, names.size());
  provider->CloseStores(nullptr, nullptr);
}

// An archive whose package cannot be made fails its items with an ERROR line
// instead of leaving them without a folder.
TEST(OutputMSEStoreProvider, ArchiveThatCannotBeMadeFailsItsItems) {
  const fs::path blocked = "/proc/orvtest-no-such-folder";  // nothing can be made there, even by root
  auto source = assettest::MakeOpenStore("/data/a.pst", L"a.pst");
  auto inbox = source->Root()->Add(L"Inbox", FolderTypeMail);
  auto provider = std::make_shared<OutputMSEStoreProvider>(blocked.string(), L"Converted Entourage Archive", false,
                                                           false);
  auto logger = std::make_shared<storestest::RecordingLogger>();
  // The provider hands out a target even though the package cannot be made; the failure shows when
  // an item is added.
  auto target = provider->GetTargetFolder(inbox, std::make_shared<MailEntry>("x"), false);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->AddAsset(std::make_shared<MailEntry>("x"), nullptr, logger, nullptr, L"").status, AddAssetError);
  // A second item from the same folder gets the same target back.
  EXPECT_EQ(provider->GetTargetFolder(inbox, std::make_shared<MailEntry>("y"), false), target);
  // Exactly one ERROR line is logged, naming the package path and the system's error text.
  EXPECT_THAT(logger->Texts(), ElementsAre(L"ERROR : Failed to open output store at " +
                                           UTF8ToWString((blocked / "Converted Entourage Archive.rge").string()) +
                                           L" (No such file or directory)"));
  // A store that failed to open is not kept in the provider's list.
  EXPECT_TRUE(provider->GetStores().empty());
}

// The folders the front end leaves out, converted all the same: their items
// are skipped and reported, and the run is neither an error nor a plain success.
TEST(OutputMSEStoreProvider, TasksNotesAndJournalOfRealFilesAreSkipped) {
  ORV_REQUIRE_FIXTURES();
  for (const char* name : {"mtnman1965@outlook.com.ost", "mixed-folders.pst"}) {
    SCOPED_TRACE(name);
    orvtest::TempDir tmp;
    auto store = std::make_shared<PSTAssetStore>(orvtest::Fixture(name).string(), L"source", nullptr, 0, "");
    ASSERT_EQ(store->Open({}), StoreOpenResult::Loaded);
    std::vector<std::shared_ptr<IAssetFolder>> folders;
    std::vector<std::shared_ptr<IAssetFolder>> walk = {store->GetRootFolder(0)};
    std::int64_t items = 0;
    // Breadth-first walk: children are appended to the same vector while it is read by index, so
    // the index stays valid as the vector grows.
    for (std::size_t i = 0; i < walk.size(); ++i) {
      for (const auto& child : walk[i]->GetSubFolders()) walk.push_back(child);
      const std::int32_t type = walk[i]->GetFolderType();
      // Only task, note and journal folders are gathered; their items are totaled, with a negative
      // count taken as 0.
      if (type == FolderTypeTasks || type == FolderTypeNotes || type == FolderTypeJournal) {
        folders.push_back(walk[i]);
        items += std::max<std::int64_t>(0, walk[i]->GetAssetCount());
      }
    }
    // mixed-folders.pst has the folders, but our reader finds no item in them.
    if (std::string(name) != "mixed-folders.pst") {
      ASSERT_GT(items, 0);
    }
    auto provider = std::make_shared<OutputMSEStoreProvider>(tmp.path().string(), L"Converted Entourage Archive",
                                                             false, false);
    auto logger = std::make_shared<storestest::RecordingLogger>();
    // All gathered folders go through the conversion driver with the provider as output and the
    // recording logger taking every line.
    const ConversionResult result = RunConversion(
        folders, {.totalFolders = static_cast<std::int64_t>(folders.size()), .logger = logger, .provider = provider});
    provider->CloseStores(nullptr, logger);
    store->Close(nullptr, nullptr);
    // Skipped items make the run completed-with-failures while the failed count stays 0; with no
    // items the run is a plain success.
    EXPECT_EQ(result.status, items > 0 ? ExportCompletedWithFailures : ExportSuccess);
    EXPECT_EQ(result.skipped, items);
    EXPECT_EQ(result.failed, 0);
    const auto texts = logger->Texts();
    // Tasks and notes reach the archive's mail folder, which passes them over;
    // journal entries have no folder at all.
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [](const std::wstring& line) {
                              return line.starts_with(L"WARNING: Skipped (not converted): the Entourage archive has "
                                                      L"no place for ") ||
                                     line.starts_with(L"WARNING: Skipped (not converted): the chosen output format "
                                                      L"has no place for this kind of item.");
                            }),
              items);
    // The fixture with the .ost extension must log exactly one folder-mapping failure; the other
    // logs none.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), std::wstring(L"Failed to map this folder for current asset.")),
              std::string(name) == "mtnman1965@outlook.com.ost" ? 1 : 0);
  }
}

TEST(HFSCodes, FinderInfoAttribute) {
  orvtest::TempDir dir;
  const fs::path mbox = dir.path() / "Inbox.mbox";
  storestest::WriteFile(mbox, "x");
  if (!XattrSupported(dir.path())) GTEST_SKIP() << "the temporary folder's file system keeps no user attributes";
  // Opens the file read-only, sets type and creator through the descriptor, and carries errno from
  // the marking call across close so the caller can check the cause.
  const auto mark = [](const fs::path& path, std::uint32_t type) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && SetHFSTypeAndCreator(fd, type, kHFSCreatorOPIM);
    const int error = errno;
    if (fd >= 0) ::close(fd);
    errno = error;
    return ok;
  };
  EXPECT_TRUE(mark(mbox, kHFSTypeMBOX));
  // FinderInfo is 32 bytes: the 8 bytes of type and creator, then 24 zero bytes.
  EXPECT_EQ(FinderInfo(mbox), std::string("MBOXOPIM") + std::string(24, '\0'));
  // Marking again replaces the type in place.
  EXPECT_TRUE(mark(mbox, kHFSTypeTEXT));
  EXPECT_EQ(FinderInfo(mbox).substr(0, 8), "TEXTOPIM");
  // A file with a second name (a hard link planted in a mailbox's place) is left untouched.
  const fs::path outside = dir.path() / "outside.txt", linked = dir.path() / "Linked.mbox";
  storestest::WriteFile(outside, "x");
  // After the hard link, both names point to one file with a link count of 2.
  fs::create_hard_link(outside, linked);
  EXPECT_FALSE(mark(linked, kHFSTypeMBOX));
  // The refusal shows in errno as kErrorOtherNames, and the file under its other name carries no
  // attribute.
  EXPECT_EQ(errno, kErrorOtherNames);
  EXPECT_EQ(FinderInfo(outside), "");
}

// The skeleton is built into the program: a resources folder without it (or
// none at all, as for a copy of the executable alone) changes nothing.
TEST(CreateArchivePackage, WritesTheBuiltInSkeletonAndKeepsExistingFiles) {
  orvtest::TempDir empty;
  // The resources folder points at an empty directory, so the files written must come from the
  // skeleton built into the program.
  orvtest::ScopedEnv resources("ORV_RESOURCES_DIR", empty.path().c_str());
  // The current locale is copied into a string because setlocale's returned pointer may be
  // overwritten by the next call, and it is needed for the restore.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  std::setlocale(LC_ALL, "C");  // the package path is not ASCII
  orvtest::TempDir dir;
  const fs::path package = dir.path() / "\xE6\x97\xA5\xE6\x9C\xAC.rge";
  fs::create_directory(package);
  // With a package folder that exists but is empty, every skeleton file is created and the call
  // succeeds.
  EXPECT_TRUE(CreateArchivePackage(nullptr, package.string()));
  EXPECT_EQ(ReadFile(package / "Archive.xml"), ReadFile(SourceResources() / "Entourage_Archive.xml"));
  EXPECT_EQ(ReadFile(package / "Contents" / "Info.plist"), ReadFile(SourceResources() / "Entourage_Info.plist"));
  // PkgInfo holds the package's own 8 type-and-creator characters.
  EXPECT_EQ(ReadFile(package / "Contents" / "PkgInfo"), "BNDLOPIM");
  if (XattrSupported(dir.path())) {
    EXPECT_EQ(FinderInfo(package / "Archive.xml").substr(0, 8), "TEXTOPIM");
  }

  // Files already there are left as they are, and never taken as the archive's own.
  storestest::WriteFile(package / "Archive.xml", "mine");
  storestest::WriteFile(package / "Contents" / "PkgInfo", "mine too");
  // errno is cleared first, so the EEXIST seen afterwards can only come from this call.
  errno = 0;
  // The second call finds its files already there: it fails with EEXIST and overwrites none of
  // them.
  EXPECT_FALSE(CreateArchivePackage(nullptr, package.string()));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(ReadFile(package / "Archive.xml"), "mine");
  EXPECT_EQ(ReadFile(package / "Contents" / "PkgInfo"), "mine too");
  // The caller's locale is restored before the failure cases, which use ASCII paths.
  std::setlocale(LC_ALL, saved.c_str());

  // A package that cannot be filled says so.
  EXPECT_FALSE(CreateArchivePackage(nullptr, (dir.path() / "missing" / "x.rge").string()));
  // Replacing Info.plist with a directory leaves no way to create the file at that name, so the
  // call must fail.
  fs::remove(package / "Contents" / "Info.plist");
  fs::create_directory(package / "Contents" / "Info.plist");
  EXPECT_FALSE(CreateArchivePackage(nullptr, package.string()));
}

// The package's files are made through the output folder's descriptor: a
// package folder swapped for a link takes none of them, and nothing lands
// where the link leads.
TEST(CreateArchivePackage, APackageFolderSwappedForALinkTakesNothing) {
  orvtest::TempDir dir;
  const fs::path out = dir.path() / "out";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(out / "a.rge");
  fs::create_directories(outside);
  // Anchoring opens the out folder and keeps its descriptor, so later work is done relative to
  // that folder rather than by path.
  const auto anchor = OVFileSystem::AnchorOutputFolder(nullptr, out.string());
  ASSERT_TRUE(anchor);
  fs::remove(out / "a.rge");
  // After anchoring, the package directory is swapped for a link to a folder outside.
  fs::create_directory_symlink(outside, out / "a.rge");
  orvtest::ErrorCapture errors;
  EXPECT_FALSE(CreateArchivePackage(anchor.get(), (out / "a.rge").string()));
  // The outside folder must stay empty: no skeleton file may land where the link leads.
  EXPECT_TRUE(fs::is_empty(outside));
}

}  // namespace
}  // namespace OrvaneMIMEEngineCommon
