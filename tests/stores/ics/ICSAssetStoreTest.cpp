/*
 * Tests the iCalendar directory store and its helpers. An ICSAssetStore opens over a directory as
 * either an event or a task store; its folders either write each item to a new numbered file
 * wrapped in kHeader and kFooter or, when merged, append the items of every BeginWrite/EndWrite
 * pass to one calendar file named after the folder, dropping time zones the file already holds.
 * Reading goes the other way: ICSCalendarEventAsset and ICSTaskAsset strip the calendar wrapper
 * from a file through ExtractCalendarComponents. The last tests check the zone helpers
 * CollectTimeZoneIds and DropKnownTimeZones, and hold the streaming TimeZoneDroppingBuffer to the
 * whole-text result under many ways of cutting the input into writes.
 */
#include "stores/ics/ICSAssetStore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <random>
#include <set>
#include <sstream>

#include "core/ErrorCapture.h"
#include "core/RewindableOutput.h"
#include "core/TextConversion.h"
#include "mime/MIMEBodyText.h"
#include "stores/StoresTestDoubles.h"
#include "stores/TextAssets.h"
#include "stores/ics/ICSAssetFolder.h"
#include "stores/ics/ICSCalendarEventAsset.h"
#include "stores/ics/ICSComponents.h"
#include "stores/ics/ICSTaskAsset.h"
#include "support/DescriptorFaults.h"
#include "support/TestSupport.h"
#include "support/TimeZoneOracle.h"

namespace OrvaneMIMEEngineCommon {
namespace {

namespace fs = std::filesystem;
using orvtest::DropKnownTimeZones;
using storestest::Names;
using storestest::ReadFile;
using storestest::Render;
using storestest::TextEvent;
using storestest::TextTask;
using storestest::WriteFile;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// The exact wrapper the store writes around items; expected file contents are built from it.
const std::string kHeader = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Orvane//MIME Converter//EN\r\n";
const std::string kFooter = "END:VCALENDAR\r\n";

// UID and SUMMARY are both the given text, so each test item is distinct and easy to spot in a
// file.
std::string Event(const std::string& summary) {
  return "BEGIN:VEVENT\r\nUID:" + summary + "\r\nSUMMARY:" + summary + "\r\nEND:VEVENT\r\n";
}

// A minimal time zone block with a fixed offset; only its TZID varies, which is what zone dropping
// compares.
std::string Zone(const std::string& id) {
  return "BEGIN:VTIMEZONE\r\nTZID:" + id +
         "\r\nBEGIN:STANDARD\r\nDTSTART:16010101T000000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\n"
         "END:VTIMEZONE\r\n";
}

// Opens a writable store on dir, passing it as both paths; merge picks one calendar file per
// folder, and tasks makes it a task store.
std::shared_ptr<ICSAssetStore> OpenStore(const fs::path& dir, bool merge, bool tasks) {
  auto store = std::make_shared<ICSAssetStore>(dir.string(), dir.string(), L"", merge, ":memory:", tasks);
  EXPECT_EQ(store->Open({.writable = true}), StoreOpenResult::Loaded);
  return store;
}

AddAssetResult Add(const std::shared_ptr<IAssetFolderMutable>& folder, std::shared_ptr<IAsset> asset,
                   std::shared_ptr<ILogger> logger = nullptr) {
  return folder->AddAsset(std::move(asset), nullptr, std::move(logger), nullptr, L"");
}

TEST(ICSAssetStore, EventAndTaskStoresOpenOnNewDirectories) {
  orvtest::TempDir tmp;
  auto events = OpenStore(tmp.path() / "Calendar", false, false);
  auto tasks = OpenStore(tmp.path() / "Tasks", false, true);
  EXPECT_EQ(events->GetRootFolderMutable()->GetFolderType(), FolderTypeCalendar);
  EXPECT_EQ(tasks->GetRootFolderMutable()->GetFolderType(), FolderTypeTasks);
  for (const auto& store : {events, tasks}) {
    EXPECT_EQ(store->GetName(), L"EML Store");
    EXPECT_EQ(store->GetStoreType(), StoreTypeICalendar);
    // Both stores accept only calendar folders among these types, the task store included.
    for (std::int32_t type : {1, 2, 6, 7}) EXPECT_EQ(store->AcceptsFolderType(type), type == FolderTypeCalendar);
  }
  // Default folders: events for kind 4; tasks for kind 4 or 5; then any kind.
  EXPECT_FALSE(events->GetDefaultFolderMutable(AssetKindTask, true));
  auto eventDefault = events->GetDefaultFolderMutable(AssetKindCalendarEvent, true);
  ASSERT_TRUE(eventDefault);
  EXPECT_EQ(eventDefault->GetFolderType(), FolderTypeCalendar);
  // Once the event default exists, asking for a task without creating returns that same folder.
  EXPECT_EQ(events->GetDefaultFolderMutable(AssetKindTask, false), eventDefault);
  // The task store makes its Tasks folder even when asked for an event, and gives the same one for
  // tasks.
  auto taskDefault = tasks->GetDefaultFolderMutable(AssetKindCalendarEvent, true);
  ASSERT_TRUE(taskDefault);
  EXPECT_EQ(taskDefault->GetFolderType(), FolderTypeTasks);
  EXPECT_EQ(tasks->GetDefaultFolderMutable(AssetKindTask, true), taskDefault);
  EXPECT_EQ(taskDefault->GetName(true), L"Tasks");
}

TEST(ICSAssetStore, PresenterGetsThePathAndCancelLeavesNoRoot) {
  orvtest::TempDir tmp;
  WriteFile(tmp.path() / "Calendar" / "A" / "a.ics", kHeader + Event("a") + kFooter);
  auto presenter = std::make_shared<storestest::RecordingPresenter>();
  auto store = std::make_shared<ICSAssetStore>((tmp.path() / "Calendar").string(),
                                               (tmp.path() / "Calendar").string(), L"Cal", false, "", false);
  // The presenter doubles as the cancel check, so setting its canceled flag later stops the second
  // open.
  ASSERT_EQ(store->Open({.presenter = presenter, .cancelable = presenter, .writable = true}), StoreOpenResult::Loaded);
  ASSERT_GE(presenter->calls.size(), 2u);
  // The presenter must first get the store path, then the same path as a progress message.
  EXPECT_EQ(presenter->calls[0], L"PostFilePath " + UTF8ToWString((tmp.path() / "Calendar").string()));
  EXPECT_EQ(presenter->calls[1], L"PostProgressMessage " + UTF8ToWString((tmp.path() / "Calendar").string()));
  // The existing subdirectory A is loaded as a folder with its one file counted.
  EXPECT_EQ(store->GetRootFolderMutable()->GetSubFolderMutableByName(L"A")->GetAssetCount(), 1);

  auto cancelled = std::make_shared<ICSAssetStore>((tmp.path() / "Calendar").string(),
                                                   (tmp.path() / "Calendar").string(), L"", false, "", false);
  presenter->canceled = true;
  // A cancel during open leaves the store closed and without a root folder.
  EXPECT_EQ(cancelled->Open({.presenter = presenter, .cancelable = presenter, .writable = true}),
            StoreOpenResult::Cancelled);
  EXPECT_FALSE(cancelled->IsOpen());
  EXPECT_FALSE(cancelled->GetRootFolderMutable());
}

TEST(ICSAssetFolder, UnmergedItemsGetNewNumberedFiles) {
  orvtest::TempDir tmp;
  auto store = OpenStore(tmp.path() / "Calendar", false, false);
  // A folder requested as mail is still made as a calendar folder, and asking again by name
  // returns the same object.
  auto folder = store->GetRootFolderMutable()->CreateAssetFolder(L"Holidays", FolderTypeMail, "");
  ASSERT_TRUE(folder);
  EXPECT_EQ(store->GetRootFolderMutable()->CreateAssetFolder(L"Holidays", FolderTypeCalendar, ""), folder);
  EXPECT_EQ(folder->GetFolderType(), FolderTypeCalendar);
  const fs::path dir = tmp.path() / "Calendar" / "Holidays";
  EXPECT_EQ(Add(folder, std::make_shared<TextEvent>(L"Trip", Event("a"))).status, AddAssetWritten);
  // Items are numbered from 1 by one counter per folder, with the item name in front.
  EXPECT_EQ(ReadFile(dir / "Trip_1.ics"), kHeader + Event("a") + kFooter);
  // A failure keeps its own number, as the item's line tells it, and leaves no file.
  EXPECT_EQ(Add(folder, std::make_shared<TextEvent>(L"Trip", Event("b"), Render::PartialFail)).status, AddAssetError);
  EXPECT_EQ(Add(folder, std::make_shared<TextEvent>(L"Trip", Event("c"), Render::Throw)).status, AddAssetError);
  // A file that appeared meanwhile is never written into.
  WriteFile(dir / "Trip_4.ics", "keep me");
  // Number 4 is taken by the foreign file, so this item goes on to 5 and the counter continues
  // from there: Other gets 6, and Z later gets 7.
  EXPECT_EQ(Add(folder, std::make_shared<TextEvent>(L"Trip", Event("d"))).status, AddAssetWritten);
  EXPECT_EQ(ReadFile(dir / "Trip_4.ics"), "keep me");
  EXPECT_EQ(ReadFile(dir / "Trip_5.ics"), kHeader + Event("d") + kFooter);
  EXPECT_EQ(Add(folder, std::make_shared<TextEvent>(L"Other", Event("e"))).status, AddAssetWritten);
  EXPECT_THAT(Names(dir), ElementsAre("Other_6.ics", "Trip_1.ics", "Trip_4.ics", "Trip_5.ics"));
  // The count matches the four .ics files in the directory, the foreign Trip_4 included, not the
  // three items written.
  EXPECT_EQ(folder->GetAssetCount(), 4);
  // Repeated time zones of one item are kept once.
  Add(folder, std::make_shared<TextEvent>(L"Z", Zone("Europe/Paris") + Zone("Europe/Paris") + Event("f")));
  // The second Paris block is dropped, so the file holds the zone once, then the event.
  EXPECT_EQ(ReadFile(dir / "Z_7.ics"), kHeader + Zone("Europe/Paris") + Event("f") + kFooter);
}

TEST(ICSAssetFolder, KindsEachFolderTakes) {
  struct Row {
    const char* name;
    bool taskFolder;
    std::shared_ptr<IAsset> asset;
    std::int32_t status;
  };
  const std::string todo = "BEGIN:VTODO\r\nSUMMARY:t\r\nEND:VTODO\r\n";
  // Each row opens a fresh store of the given kind: only the matching kind is written, while a
  // mismatched kind, a contact or a null asset is skipped and leaves no file and no count.
  const std::vector<Row> rows = {
      {"event in calendar", false, std::make_shared<TextEvent>(L"e", Event("e")), AddAssetWritten},
      {"task in tasks", true, std::make_shared<TextTask>(L"t", todo), AddAssetWritten},
      {"task in calendar", false, std::make_shared<TextTask>(L"t", todo), AddAssetSkipped},
      {"event in tasks", true, std::make_shared<TextEvent>(L"e", Event("e")), AddAssetSkipped},
      {"contact", false, std::make_shared<storestest::TextContact>(L"c", "BEGIN:VCARD\r\n"), AddAssetSkipped},
      {"nothing", true, nullptr, AddAssetSkipped},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    orvtest::TempDir tmp;
    auto store = OpenStore(tmp.path() / "s", false, row.taskFolder);
    auto root = store->GetRootFolderMutable();
    EXPECT_EQ(Add(root, row.asset).status, row.status);
    EXPECT_EQ(Names(tmp.path() / "s").size(), row.status == AddAssetWritten ? 1u : 0u);
    EXPECT_EQ(root->GetAssetCount(), row.status == AddAssetWritten ? 1 : 0);
  }
}

// Checks that a merged file is one calendar holding exactly these items.
void ExpectOneCalendar(const fs::path& file, const std::vector<std::string>& items) {
  // Builds the single header, every item in order, then the single footer, and compares the whole
  // file.
  std::string expected = kHeader;
  for (const auto& item : items) expected += item;
  EXPECT_EQ(ReadFile(file), expected + kFooter);
}

// Writes a first attempt, takes it back as a writer that starts over does,
// then writes its text.
class RestartingEvent : public CalendarAssetBase {
 public:
  RestartingEvent(std::string first, std::string text) : first_(std::move(first)), text_(std::move(text)) {
    itemName = L"Trip";
  }
  // Writes first_, then looks up the stream's rewindable layer; without one, or if the rewind
  // fails, the item reports failure. The stream state is cleared after the rewind, before text_ is
  // written, in case the first attempt left it failed.
  bool WriteICalendar(std::ostream& out, const void*, const void*) override {
    out << first_;
    RewindableOutput* rewind = RewindableOutput::Of(out);
    if (!rewind || !rewind->Rewind()) return false;
    out.clear();
    out << text_;
    return true;
  }
  bool CopyToPSTMessage(pstdb::pst&, std::shared_ptr<pstdb::message>) override { return false; }
  std::int32_t ConvertToXML(std::ostream&) override { return 0; }
  // The size counts only the final text.
  std::int64_t GetSize() override { return static_cast<std::int64_t>(text_.size()); }

 private:
  std::string first_;
  std::string text_;
};

TEST(ICSAssetFolder, AnItemThatStartsOverKeepsOneHeader) {
  // A first attempt held whole, and one large enough that part of it reached the file already.
  for (const std::size_t firstSize : {std::size_t{100}, std::size_t{700} << 10}) {
    for (const bool merge : {false, true}) {
      SCOPED_TRACE(std::to_string(firstSize) + (merge ? " merged" : ""));
      orvtest::TempDir tmp;
      auto store = OpenStore(tmp.path() / "Calendar", merge, false);
      auto folder = store->GetRootFolderMutable()->CreateAssetFolder(L"Holidays", FolderTypeCalendar, "");
      folder->BeginWrite(nullptr, nullptr, nullptr);
      EXPECT_EQ(Add(folder, std::make_shared<TextEvent>(L"Trip", Event("a"))).status, AddAssetWritten);
      const std::string first = Event(std::string(firstSize, 'x'));
      EXPECT_EQ(Add(folder, std::make_shared<RestartingEvent>(first, Event("b"))).status, AddAssetWritten);
      folder->EndWrite(nullptr, nullptr, nullptr);
      const fs::path dir = tmp.path() / "Calendar" / "Holidays";
      // Either way the first attempt must vanish and item b appear once, with no second header.
      if (merge) {
        ExpectOneCalendar(dir / "Holidays.ics", {Event("a"), Event("b")});
      } else {
        EXPECT_EQ(ReadFile(dir / "Trip_1.ics"), kHeader + Event("a") + kFooter);
        EXPECT_EQ(ReadFile(dir / "Trip_2.ics"), kHeader + Event("b") + kFooter);
      }
    }
  }
}

TEST(ICSAssetFolder, MergedDefaultFolderOverSeveralPasses) {
  orvtest::TempDir tmp;
  auto store = OpenStore(tmp.path() / "Calendar", true, false);
  auto folder = store->GetDefaultFolderMutable(AssetKindCalendarEvent, true);
  std::vector<std::string> items;
  // Three passes of two items each; the expected file collects them in the order written.
  for (int pass = 0; pass < 3; ++pass) {
    ASSERT_TRUE(folder->BeginWrite(nullptr, nullptr, nullptr));
    for (int i = 0; i < 2; ++i) {
      items.push_back(Event("p" + std::to_string(pass) + "i" + std::to_string(i)));
      EXPECT_EQ(Add(folder, std::make_shared<TextEvent>(L"x", items.back())).status, AddAssetWritten);
    }
    // A failed item leaves nothing in the merged file.
    EXPECT_EQ(Add(folder, std::make_shared<TextEvent>(L"x", Event("bad"), Render::PartialFail)).status, AddAssetError);
    folder->EndWrite(nullptr, nullptr, nullptr);
  }
  // A merged default folder writes only one file, named after the store directory.
  EXPECT_THAT(Names(tmp.path() / "Calendar"), ElementsAre("Calendar.ics"));
  ExpectOneCalendar(tmp.path() / "Calendar" / "Calendar.ics", items);
  // Six items are counted; the three failed ones add nothing.
  EXPECT_EQ(folder->GetAssetCount(), 6);
}

// The closing line of a later pass fails: the whole file lacks its end, so
// every item in it, those of the earlier pass too, is written incomplete.
TEST(ICSAssetFolder, AMergedFileLackingItsEndCostsEveryItemInIt) {
  // Fault injection on descriptors is unavailable under a sanitizer, so the test skips there.
  if (!orvtest::DescriptorFaultsAvailable()) GTEST_SKIP() << "no descriptor faults under a sanitizer";
  orvtest::TempDir tmp;
  auto store = OpenStore(tmp.path() / "Calendar", true, false);
  auto folder = store->GetDefaultFolderMutable(AssetKindCalendarEvent, true);
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(folder->BeginWrite(nullptr, nullptr, nullptr));
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(Add(folder, std::make_shared<TextEvent>(L"x", Event(std::to_string(pass) + std::to_string(i)))).status,
                AddAssetWritten);
    if (pass == 1)
      ASSERT_TRUE(orvtest::FailNextOn(tmp.path() / "Calendar" / "Calendar.ics", orvtest::FaultAt::Write, ENOSPC));
    folder->EndWrite(nullptr, nullptr, nullptr);
  }
  // Confirms the armed fault was actually hit; otherwise the loss checks below would prove
  // nothing.
  ASSERT_TRUE(orvtest::FaultMet());
  const LostItems lost = folder->TakeLostItems();
  // Two items from each pass make 4 lost, all marked incomplete with the injected error.
  EXPECT_EQ(lost.count, 4);
  EXPECT_TRUE(lost.incomplete);
  EXPECT_EQ(lost.error, ENOSPC);
}

TEST(ICSAssetFolder, MergedFolderAlternatingWithAnotherReopensEachTime) {
  orvtest::TempDir tmp;
  auto store = OpenStore(tmp.path() / "Calendar", true, false);
  auto a = store->GetRootFolderMutable()->CreateAssetFolder(L"Work", FolderTypeCalendar, "");
  auto b = store->GetRootFolderMutable()->CreateAssetFolder(L"Home", FolderTypeCalendar, "");
  std::vector<std::string> work, home;
  // Work and Home take turns in each of three rounds, so each file is closed and reopened between
  // passes yet keeps a single wrapper.
  for (int round = 0; round < 3; ++round) {
    for (auto* list : {&work, &home}) {
      auto folder = list == &work ? a : b;
      folder->BeginWrite(nullptr, nullptr, nullptr);
      list->push_back(Event((list == &work ? "w" : "h") + std::to_string(round)));
      Add(folder, std::make_shared<TextEvent>(L"x", list->back()));
      folder->EndWrite(nullptr, nullptr, nullptr);
    }
  }
  ExpectOneCalendar(tmp.path() / "Calendar" / "Work" / "Work.ics", work);
  ExpectOneCalendar(tmp.path() / "Calendar" / "Home" / "Home.ics", home);
}

// A merged file found where the run's own goes, whatever it holds, is never
// taken for the run's: it is left as it was, and the run's own is made under
// the next free name.
TEST(ICSAssetFolder, AMergedFileLeftByOthersIsLeftAlone) {
  // Six earlier contents, from a complete calendar to an empty file, including LF endings, no
  // footer, only a footer and a stray END.
  const std::vector<std::string> found = {kHeader + Event("o") + kFooter, "BEGIN:VCALENDAR\nVERSION:2.0\nEND:VCALENDAR\n",
                                          kHeader + Event("o"), "END", kFooter, ""};
  for (const std::string& before : found) {
    SCOPED_TRACE(before);
    orvtest::TempDir tmp;
    WriteFile(tmp.path() / "Calendar" / "Calendar.ics", before);
    auto store = OpenStore(tmp.path() / "Calendar", true, false);
    auto folder = store->GetDefaultFolderMutable(AssetKindCalendarEvent, true);
    folder->BeginWrite(nullptr, nullptr, nullptr);
    EXPECT_EQ(Add(folder, std::make_shared<TextEvent>(L"x", Event("n"))).status, AddAssetWritten);
    folder->EndWrite(nullptr, nullptr, nullptr);
    // The earlier file is left byte for byte, and the run's calendar goes to Calendar (1).ics.
    EXPECT_EQ(ReadFile(tmp.path() / "Calendar" / "Calendar.ics"), before);
    EXPECT_EQ(ReadFile(tmp.path() / "Calendar" / "Calendar (1).ics"), kHeader + Event("n") + kFooter);
  }
}

TEST(ICSAssetFolder, MergedFileKeepsOneTimeZonePerId) {
  orvtest::TempDir tmp;
  auto store = OpenStore(tmp.path() / "Calendar", true, false);
  auto folder = store->GetDefaultFolderMutable(AssetKindCalendarEvent, true);
  folder->BeginWrite(nullptr, nullptr, nullptr);
  Add(folder, std::make_shared<TextEvent>(L"x", Zone("Paris") + Event("a")));
  // Paris is already in the file from item a, so b keeps only Tokyo.
  Add(folder, std::make_shared<TextEvent>(L"x", Zone("Paris") + Zone("Tokyo") + Event("b")));
  folder->EndWrite(nullptr, nullptr, nullptr);
  folder->BeginWrite(nullptr, nullptr, nullptr);
  // Tokyo was written in the first pass, so item c is written without any zone.
  Add(folder, std::make_shared<TextEvent>(L"x", Zone("Tokyo") + Event("c")));
  folder->EndWrite(nullptr, nullptr, nullptr);
  // A later pass knows the zones the file holds.
  folder->BeginWrite(nullptr, nullptr, nullptr);
  // Paris is dropped again, and the new Lima zone is kept.
  Add(folder, std::make_shared<TextEvent>(L"x", Zone("Paris") + Zone("Lima") + Event("d")));
  folder->EndWrite(nullptr, nullptr, nullptr);
  ExpectOneCalendar(tmp.path() / "Calendar" / "Calendar.ics",
                    {Zone("Paris") + Event("a"), Zone("Tokyo") + Event("b"), Event("c"), Zone("Lima") + Event("d")});
}

TEST(ICSAssetFolder, CountsAndIteratesIcsFiles) {
  for (bool tasks : {false, true}) {
    SCOPED_TRACE(tasks ? "task folder" : "calendar folder");
    orvtest::TempDir tmp;
    const fs::path dir = tmp.path() / "s";
    const std::string body = tasks ? "BEGIN:VTODO\r\nSUMMARY:t\r\nEND:VTODO\r\n" : Event("a");
    // Only a.ics and B.ICS count: the extension matches in any letter case, while the .txt file,
    // the hidden file and the subdirectory are left out.
    WriteFile(dir / "a.ics", kHeader + body + kFooter);
    WriteFile(dir / "B.ICS", kHeader + body + kFooter);
    WriteFile(dir / "notes.txt", "x");
    WriteFile(dir / ".hidden.ics", "x");
    fs::create_directories(dir / "x");
    auto store = OpenStore(dir, false, tasks);
    auto root = store->GetRootFolderMutable();
    EXPECT_EQ(root->GetAssetCount(), 2);
    // Asking for an iterator with 1 gives none.
    EXPECT_EQ(root->CreateIterator(1, nullptr, nullptr, nullptr), nullptr);
    auto it = root->CreateIterator(0, nullptr, nullptr, nullptr);
    it->Start();
    int seen = 0;
    for (; it->HasMore(); it->Increment()) {
      auto asset = it->Current()->GetAsset();
      ASSERT_TRUE(asset);
      // Each file yields an asset of the folder's kind, as the matching concrete class.
      EXPECT_EQ(asset->GetAssetType(), tasks ? AssetKindTask : AssetKindCalendarEvent);
      EXPECT_EQ(static_cast<bool>(std::dynamic_pointer_cast<ICSTaskAsset>(asset)), tasks);
      EXPECT_EQ(static_cast<bool>(std::dynamic_pointer_cast<ICSCalendarEventAsset>(asset)), !tasks);
      ++seen;
    }
    EXPECT_EQ(seen, 2);
    // Written back into a folder of the same kind: wrapped once.
    auto copy = tasks ? std::shared_ptr<IAsset>(std::make_shared<ICSTaskAsset>((dir / "a.ics").string()))
                      : std::shared_ptr<IAsset>(std::make_shared<ICSCalendarEventAsset>((dir / "a.ics").string()));
    auto out = OpenStore(tmp.path() / "out", false, tasks);
    EXPECT_EQ(Add(out->GetRootFolderMutable(), copy).status, AddAssetWritten);
    // The file's own wrapper is stripped on reading, so the copy is wrapped once; the empty item
    // name gives the file name _1.ics.
    EXPECT_EQ(ReadFile(tmp.path() / "out" / "_1.ics"), kHeader + body + kFooter);
  }
}

TEST(ICSComponents, ComponentsAreKeptWithoutTheCalendarWrapper) {
  struct Row {
    const char* name;
    std::string file;
    std::string kept;
  };
  const std::string zone = "BEGIN:VTIMEZONE\nTZID:Z\nBEGIN:STANDARD\nTZOFFSETTO:+0100\nEND:STANDARD\nEND:VTIMEZONE\n";
  const std::string two = "VERSION:2.0\nPRODID:x\n" + zone +
                          "BEGIN:VEVENT\nSUMMARY:A\nEND:VEVENT\nBEGIN:VEVENT\nSUMMARY:B\nEND:VEVENT\nEND:VCALENDAR\n";
  const std::string zoneCrLf =
      "BEGIN:VTIMEZONE\r\nTZID:Z\r\nBEGIN:STANDARD\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  const std::string bothEvents =
      zoneCrLf + "BEGIN:VEVENT\r\nSUMMARY:A\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nSUMMARY:B\r\nEND:VEVENT\r\n";
  // Each row pairs a file with the components kept once the calendar wrapper and its properties
  // are removed. Kept components come out with CR LF endings and unclosed ones are closed, while
  // text that never opens a recognized wrapper (a blank after BEGIN, binary data) is kept as it
  // was.
  const std::vector<Row> rows = {
      {"events and time zone", "BEGIN:VCALENDAR\n" + two, bothEvents},
      {"lower-case wrapper", "begin:vcalendar\n" + two, bothEvents},
      {"blank after BEGIN", "BEGIN:VCALENDAR \n" + two, "BEGIN:VCALENDAR \n" + two},
      {"to-do with alarm",
       "BEGIN:VCALENDAR\r\nMETHOD:PUBLISH\r\nBEGIN:VTODO\r\nSUMMARY:long\r\n  folded\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\n"
       "END:VALARM\r\nEND:VTODO\r\nEND:VCALENDAR\r\n",
       "BEGIN:VTODO\r\nSUMMARY:long\r\n  folded\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nEND:VALARM\r\nEND:VTODO\r\n"},
      {"folded calendar property", "BEGIN:VCALENDAR\r\nX-WR-CALNAME:a\r\n b\r\nBEGIN:VEVENT\r\nEND:VEVENT\r\n",
       "BEGIN:VEVENT\r\nEND:VEVENT\r\n"},
      {"unclosed event", "BEGIN:VCALENDAR\nBEGIN:VEVENT\nSUMMARY:cut", "BEGIN:VEVENT\r\nSUMMARY:cut\r\nEND:VEVENT\r\n"},
      {"calendar closed inside an event",
       "BEGIN:VCALENDAR\nBEGIN:VEVENT\nBEGIN:VALARM\nEND:VCALENDAR\nBEGIN:VCALENDAR\nBEGIN:VTODO\nEND:VALARM\nEND:VTODO\n",
       "BEGIN:VEVENT\r\nBEGIN:VALARM\r\nEND:VALARM\r\nEND:VEVENT\r\nBEGIN:VTODO\r\nEND:VTODO\r\n"},
      {"event ended around an open alarm", "BEGIN:VCALENDAR\nBEGIN:VEVENT\nBEGIN:VALARM\nEND:VEVENT\n",
       "BEGIN:VEVENT\r\nBEGIN:VALARM\r\nEND:VALARM\r\nEND:VEVENT\r\n"},
      {"no event", "BEGIN:VCALENDAR\nVERSION:2.0\nEND:VCALENDAR\n", ""},
      {"two calendars",
       "BEGIN:VCALENDAR\nBEGIN:VEVENT\nEND:VEVENT\nEND:VCALENDAR\nBEGIN:VCALENDAR\nBEGIN:VTODO\nEND:VTODO\nEND:VCALENDAR\n",
       "BEGIN:VEVENT\r\nEND:VEVENT\r\nBEGIN:VTODO\r\nEND:VTODO\r\n"},
      {"stray END lines", "BEGIN:VCALENDAR\nEND:VEVENT\nEND:VCALENDAR\nEND:VCALENDAR\n", ""},
      {"empty", "", ""},
      {"binary", std::string("\0\xFF\r", 3), std::string("\0\xFF\r", 3)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The same file is also read through both asset classes, each written twice to show the file
    // is read again rather than used up.
    EXPECT_EQ(ExtractCalendarComponents(row.file), row.kept);
    orvtest::TempDir tmp;
    WriteFile(tmp.path() / "e.ics", row.file);
    for (std::shared_ptr<IAsset> asset : {std::shared_ptr<IAsset>(std::make_shared<ICSCalendarEventAsset>(
                                              (tmp.path() / "e.ics").string())),
                                          std::shared_ptr<IAsset>(
                                              std::make_shared<ICSTaskAsset>((tmp.path() / "e.ics").string()))}) {
      std::ostringstream out;
      if (auto event = std::dynamic_pointer_cast<ICalendarEventAsset>(asset)) {
        EXPECT_TRUE(event->WriteICalendar(out, nullptr, nullptr));
        EXPECT_TRUE(event->WriteICalendar(out, nullptr, nullptr));
        EXPECT_EQ(event->GetItemId(), "");
      } else {
        auto task = std::dynamic_pointer_cast<ITaskAsset>(asset);
        EXPECT_TRUE(task->WriteICalendar(out, nullptr, nullptr));
        EXPECT_TRUE(task->WriteICalendar(out, nullptr, nullptr));
      }
      EXPECT_EQ(out.str(), row.kept + row.kept);
      // The size is the raw file size, wrapper included, not the size of what is written.
      EXPECT_EQ(asset->GetSize(), static_cast<std::int64_t>(row.file.size()));
      EXPECT_EQ(asset->GetItemName(), L"");
      EXPECT_EQ(asset->GetDisplayText(), L"");
      EXPECT_EQ(asset->ConvertToXML(out), 0);
    }
  }
}

TEST(ICSComponents, UnreadableFilesAreFailedItems) {
  orvtest::TempDir tmp;
  std::ostringstream out;
  // A missing file fails the write and has size 0.
  ICSCalendarEventAsset event((tmp.path() / "missing.ics").string());
  EXPECT_FALSE(event.WriteICalendar(out, nullptr, nullptr));
  EXPECT_EQ(event.GetSize(), 0);
  ICSTaskAsset task((tmp.path() / "missing.ics").string());
  EXPECT_FALSE(task.WriteICalendar(out, nullptr, nullptr));
  // Read-only files are read.
  WriteFile(tmp.path() / "ro.ics", kHeader + Event("r") + kFooter);
  // Only owner read permission is left, so the reader must open the file read-only.
  fs::permissions(tmp.path() / "ro.ics", fs::perms::owner_read);
  ICSCalendarEventAsset readOnly((tmp.path() / "ro.ics").string());
  EXPECT_TRUE(readOnly.WriteICalendar(out, nullptr, nullptr));
  EXPECT_EQ(out.str(), Event("r"));
}


// A calendar or task file that is not a regular one is refused before a byte
// is read (a pipe without a writer would hold the walk for ever), and the
// error line says why.
TEST(ICSComponents, APipeOrAFolderIsRefusedWithItsCause) {
  orvtest::TempDir tmp;
  // Inputs such as a pipe or a directory, each with the cause text its error line must show.
  auto rows = storestest::UnreadableInputs(".ics");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path path = tmp.path() / row.name;
    row.make(path);
    std::ostringstream out;
    orvtest::ErrorCapture errors;
    // Construction already checks the path: both error lines appear before any write, the calendar
    // one first.
    ICSCalendarEventAsset event(path.string());
    ICSTaskAsset task(path.string());
    EXPECT_EQ(errors.Text(), "ERROR: Cannot read calendar file " + path.string() + " (" + row.cause + ")\n" +
                                 "ERROR: Cannot read task file " + path.string() + " (" + row.cause + ")\n");
    EXPECT_FALSE(event.WriteICalendar(out, nullptr, nullptr));
    EXPECT_FALSE(task.WriteICalendar(out, nullptr, nullptr));
    EXPECT_TRUE(out.str().empty());
  }
}

TEST(ICSComponents, TimeZoneIdsAreCollectedFromTextAndStreamsAlike) {
  struct Row {
    const char* name;
    std::string text;
    std::set<std::string> ids;
  };
  // Folded TZID lines are unfolded, a zone left open still counts, and a TZID outside a VTIMEZONE
  // is ignored.
  const std::vector<Row> rows = {
      {"two zones, CR LF", kHeader + Zone("A") + Zone("B") + kFooter, {"A", "B"}},
      {"LF only, lower case", "begin:vtimezone\ntzid:L\nend:vtimezone\n", {"L"}},
      {"folded TZID", "BEGIN:VTIMEZONE\r\nTZID:Euro\r\n pe/X\r\nEND:VTIMEZONE\r\n", {"Europe/X"}},
      {"left open at the end", "BEGIN:VTIMEZONE\r\nTZID:Open\r\n", {"Open"}},
      {"a TZID outside any zone", "BEGIN:VEVENT\r\nTZID:No\r\nEND:VEVENT\r\n", {}},
      {"no TZID", "BEGIN:VTIMEZONE\r\nEND:VTIMEZONE\r\n", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::set<std::string> fromText;
    // The string and stream forms must agree.
    CollectTimeZoneIds(row.text, fromText);
    EXPECT_EQ(fromText, row.ids);
    std::istringstream in(row.text);
    std::set<std::string> fromStream;
    CollectTimeZoneIds(in, fromStream);
    EXPECT_EQ(fromStream, row.ids);
  }
}

// A zone is found in any letter case; text without one comes back as it was,
// line ends and all.
TEST(ICSComponents, KnownTimeZonesAreDroppedInAnyLetterCase) {
  struct Row {
    const char* name;
    std::string text;
    std::string kept;
  };
  // With L known, text without a zone line comes back unchanged, LF endings included; once one is
  // present, the output is rewritten with CR LF lines, known zones removed and new ones and
  // partial lines kept.
  const std::vector<Row> rows = {
      {"no zone, LF only, near misses", "BEGIN:VEVENT\nX:begin:vtimezon\nbEND:VEVENT\n",
       "BEGIN:VEVENT\nX:begin:vtimezon\nbEND:VEVENT\n"},
      {"known zone in lower case", "begin:vtimezone\ntzid:L\nend:vtimezone\nBEGIN:VEVENT\n", "BEGIN:VEVENT\r\n"},
      {"new zone in mixed case after a B", "Begin:VEVENT\r\nbEgIn:VTimeZone\r\nTZID:N\r\nEND:VTIMEZONE\r\n",
       "Begin:VEVENT\r\nbEgIn:VTimeZone\r\nTZID:N\r\nEND:VTIMEZONE\r\n"},
      {"zone line first and cut off last", "BEGIN:VTIMEZONE\nTZID:L\nEND:VTIMEZONE\n:BEGIN:VTIMEZON",
       ":BEGIN:VTIMEZON\r\n"},
      {"only a cut-off zone line, colons early", ":::\nBEGIN:VTIMEZON", ":::\nBEGIN:VTIMEZON"},
      {"zone line last, no line end", "X:1\nBEGIN:VTIMEZONE", "X:1\r\nBEGIN:VTIMEZONE\r\n"},
      {"shorter than the zone line", "BEGIN:", "BEGIN:"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::set<std::string> known{"L"};
    EXPECT_EQ(DropKnownTimeZones(row.text, known), row.kept);
  }
}

// The streamed form gives what DropKnownTimeZones gives for the whole item
// with the line end a folder adds, however the text is cut into writes (one
// byte at a time puts a cut everywhere, CR LF pairs too), and knows the same
// zones after it.
TEST(ICSComponents, StreamedTimeZoneDroppingGivesWhatTheWholeTextGives) {
  const std::vector<std::string> texts = {
      "",
      Event("plain"),
      Zone("L") + Event("known zone first"),
      Zone("N") + Event("new zone") + Zone("N") + Zone("L"),
      "BEGIN:VEVENT\nX:begin:vtimezon\nbEND:VEVENT\n",
      "BEGIN:VEVENT\r\nA:1\nB:2\rC:3\r\n" + Zone("N") + "END:VEVENT",
      "BEGIN:VEVENT\r\nA:1\nB:2\r",
      "X:1\nBEGIN:VTIMEZONE",
      "BEGIN:VTIMEZONE\r\nTZID:L\r\nEND:VTIMEZONE\r\n:BEGIN:VTIMEZON",
      "begin:vtimezone\r\nTZID;X=1:N\r\n ew\r\nend:vtimezone\r\n" + Zone("New"),
      "BEGIN:VTIMEZONE\r\nTZID:open\r\nBEGIN:STANDARD\r\n",
      "DESCRIPTION:mentions BEGIN:VTIMEZONE\nEND:VEVENT\n",
      "BEGIN:VTIMEZONE\r\nEND:VTIMEZONE\r\nBEGIN:VTIMEZONE\nEND:VTIMEZONE\n",
      "\r\n\r\n\n\r\r",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    std::string item = text;
    // Adds the CR LF a folder puts after an item whose last line has no end, so the expected text
    // matches what the buffer gives at Finish.
    if (!item.empty() && item.back() != '\n') item += "\r\n";
    std::set<std::string> expectedKnown{"L"};
    const std::string expected = DropKnownTimeZones(item, expectedKnown);
    // text.size() + 1 sends the whole text in one write, while 1, 2, 3 and 7 cut it at every
    // offset and at staggered ones.
    for (const std::size_t piece : {text.size() + 1, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}}) {
      SCOPED_TRACE(piece);
      std::string got;
      StringOutputBuffer sink(got);
      std::set<std::string> known{"L"};
      TimeZoneDroppingBuffer dropping(sink, known);
      for (std::size_t at = 0; at < text.size(); at += piece)
        dropping.sputn(text.data() + at, static_cast<std::streamsize>(std::min(piece, text.size() - at)));
      // Finish passes on whatever the buffer still holds, including a last line without its end.
      ASSERT_TRUE(dropping.Finish());
      EXPECT_EQ(got, expected);
      // Zones learned while streaming must equal those the whole-text call learned.
      EXPECT_EQ(known, expectedKnown);
    }
  }
}

// Texts made of whole CR LF lines (which go on in runs, uncopied) mixed with
// the lines that stop such a run: other line ends, zones known and new, zone
// lines in other letter cases or inside another line, cut into writes of
// random sizes.
TEST(ICSComponents, StreamedTimeZoneDroppingOfMixedTextsInRandomPiecesGivesWhatTheWholeTextGives) {
  // The fixed seed keeps the 300 samples the same on every run, so a failure can be reproduced.
  std::mt19937 rng(5);
  const std::vector<std::string> pieces = {
      "A:1\r\n", "SUMMARY:a somewhat longer line\r\n", "\r\n", "B:2\n", "C:3\r", Zone("L"), Zone("N"),
      "begin:vtimezone\r\nTZID:Q\r\nend:vtimezone\r\n", "X:mentions BEGIN:VTIMEZONE\r\n", "BEGIN:VTIMEZONE\r\n",
      "END:VTIMEZONE\r\n", "TZID:P\r\n", "BEGIN:VEVENT\r\n", "END:VEVENT\r\n"};
  for (int sample = 0; sample < 300; ++sample) {
    std::string text;
    // Each sample joins 0 to 11 pieces chosen at random.
    for (std::size_t k = rng() % 12; k > 0; --k) text += pieces[rng() % pieces.size()];
    SCOPED_TRACE("sample " + std::to_string(sample) + ": " + text);
    std::string item = text;
    if (!item.empty() && item.back() != '\n') item += "\r\n";
    std::set<std::string> expectedKnown{"L"};
    const std::string expected = DropKnownTimeZones(item, expectedKnown);
    std::string got;
    StringOutputBuffer sink(got);
    std::set<std::string> known{"L"};
    TimeZoneDroppingBuffer dropping(sink, known);
    for (std::size_t at = 0; at < text.size();) {
      // Writes are 1 to 60 bytes long and never run past the end of the text.
      const std::size_t piece = std::min<std::size_t>(1 + rng() % 60, text.size() - at);
      dropping.sputn(text.data() + at, static_cast<std::streamsize>(piece));
      at += piece;
    }
    ASSERT_TRUE(dropping.Finish());
    // ASSERT stops at the first bad sample, so its trace is not buried under later ones.
    ASSERT_EQ(got, expected);
    ASSERT_EQ(known, expectedKnown);
  }
}

// A rewind (an item starting over) takes back what went on and starts from
// the zones known before the item.
TEST(ICSComponents, StreamedTimeZoneDroppingRewindsToTheZonesKnownBefore) {
  const std::string text = Zone("N") + "BEGIN:VEVENT\nSUMMARY:a\n";
  std::string got;
  StringOutputBuffer sink(got);
  std::set<std::string> known{"L"};
  TimeZoneDroppingBuffer dropping(sink, known);
  dropping.sputn(text.data(), static_cast<std::streamsize>(text.size()));
  // Writing zone N adds it to the known set at once.
  EXPECT_EQ(known, (std::set<std::string>{"L", "N"}));
  ASSERT_TRUE(dropping.CanRewind());
  // Rewind empties the output and puts the known set back to L alone.
  ASSERT_TRUE(dropping.Rewind());
  EXPECT_EQ(got, "");
  EXPECT_EQ(known, std::set<std::string>{"L"});
  // The second write gives what the whole-text call gives, as if the first had never happened.
  dropping.sputn(text.data(), static_cast<std::streamsize>(text.size()));
  ASSERT_TRUE(dropping.Finish());
  std::set<std::string> expectedKnown{"L"};
  EXPECT_EQ(got, DropKnownTimeZones(text, expectedKnown));
  EXPECT_EQ(known, expectedKnown);
}

}  // namespace
}  // namespace OrvaneMIMEEngineCommon
