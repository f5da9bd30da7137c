// Every fixture's contacts, appointments, tasks and notes through the outputs:
// the headless command in the EML (merge options off and on), mbox and Apple
// Mail formats, and the Apple Mail archive's companions with the notes and
// tasks folders (which the folder tree leaves out) through the driver. Each output file is compared with what the items' own renderings
// give, parsed by python3-vobject, python3-icalendar and libical, and read
// back through the stores into a new output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "app/ExportRun.h"
#include "app/HeadlessConvert.h"
#include "assets/AssetFolderBase.h"
#include "assets/pst/PSTAssetStore.h"
#include "core/OVFileSystem.h"
#include "core/TextConversion.h"
#include "pim/VCardContent.h"
#include "stores/ConversionDriver.h"
#include "stores/OutputGeneralFormatStoreProvider.h"
#include "stores/ics/ICSAssetFolder.h"
#include "stores/ics/ICSAssetStore.h"
#include "stores/ics/ICSComponents.h"
#include "stores/mbox/MBOXOutputFormat.h"
#include "stores/notes/TextNoteAssetStore.h"
#include "stores/vcf/VCFAssetStore.h"
#include "support/TestSupport.h"
#include "support/TimeZoneOracle.h"

#ifdef ORV_HAVE_LIBICAL
#include <libical/ical.h>
#endif

namespace OrvaneConverter {
namespace {

using namespace OrvaneMIMEEngineCommon;
namespace fs = std::filesystem;
using orvtest::DropKnownTimeZones;

// Reads the whole file as bytes; a file that does not open reads as an empty string rather than
// throwing, so comparing it with an expected file simply fails.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Values made afresh at each rendering (random UIDs, stamps of the current time).
std::string Masked(const std::string& text) {
  // Matches a whole property line starting with one of these names, plus any folded continuation
  // lines (CRLF and a space), and keeps only the name and its separator. For example,
  // "\nUID:abc\r\n def\r\n" becomes "\nUID:(made)\r\n". Parameters after ';' are masked with the
  // value, and the final CRLF stays because the value stops before '\r'.
  static const std::regex made("(^|\n)(UID|DTSTAMP|X-ENTOURAGE_UUID|X-WR-ALARMUID)([;:])[^\r\n]*(\r\n [^\r\n]*)*");
  return std::regex_replace(text, made, "$1$2$3(made)");
}

// Runs the headless command with temporary output and error streams that are then closed unread,
// so only the exit status comes back.
int Headless(const std::vector<std::string>& args) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  const int status = RunHeadless(args, out, err);
  std::fclose(out);
  std::fclose(err);
  return status;
}

// Names of the .pst and .ost files in the fixtures directory, sorted so the instances keep a
// stable order. When there are none, a single placeholder name means the suite still has one
// instance rather than none.
std::vector<std::string> FixtureNames() {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code, a missing directory gives an empty list instead of throwing.
  for (const auto& entry : fs::directory_iterator(orvtest::FixturesDir(), ec)) {
    const std::string ext = entry.path().extension().string();
    if (entry.is_regular_file() && (ext == ".pst" || ext == ".ost")) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  if (names.empty()) names.push_back("(no fixtures)");
  return names;
}

// Walks parents from the folder up to, but not including, `root`, then builds the path outermost
// first from cleaned folder names. For example, root/Inbox/Sub gives "Inbox/Sub", and `root`
// itself gives an empty path.
fs::path MirroredDirectory(const std::shared_ptr<IAssetFolder>& folder, const std::shared_ptr<IAssetFolder>& root) {
  std::vector<std::wstring> names;
  for (auto f = folder; f && f != root; f = f->GetParent()) names.push_back(f->GetName(true));
  fs::path dir;
  for (auto it = names.rbegin(); it != names.rend(); ++it)
    dir /= ToNarrowString(CleanFileName(AssetFolderBase::SafeFolderName(*it)));
  return dir;
}

// One item rendered as its output folder will write it.
struct Rendered {
  std::string fileName;  // the item name as a path element
  // The item's rendering exactly as its own writer produced it.
  std::string text;
};

// Per output kind, per directory below that kind's output folder, the items in order.
using Expected = std::map<std::int32_t, std::map<fs::path, std::vector<Rendered>>>;

// Renders every readable item of each folder in iteration order, keyed by kind and by directory.
// With `defaultFolders`, all items of a kind fall into the empty directory, which is the kind's
// output folder itself. Otherwise each item goes under the folder's mirrored path. An item counts
// only when its asset's type and its interface agree and its writer succeeds.
Expected Render(const std::shared_ptr<IAssetFolder>& root, const std::vector<std::shared_ptr<IAssetFolder>>& folders,
                bool defaultFolders) {
  Expected expected;
  for (const auto& folder : folders) {
    const fs::path dir = defaultFolders ? fs::path() : MirroredDirectory(folder, root);
    auto it = folder->CreateIterator(0, nullptr, nullptr, nullptr);
    // A folder whose iterator cannot be made or started contributes no items.
    if (!it || it->Start() != 0) continue;
    for (; it->HasMore(); it->Increment()) {
      auto item = it->Current();
      auto asset = item && item->GetStatus() == 0 ? item->GetAsset() : nullptr;
      if (!asset) continue;
      std::ostringstream out;
      bool ok = false;
      const std::int32_t kind = asset->GetAssetType();
      if (auto contact = std::dynamic_pointer_cast<IContactAsset>(asset); contact && kind == AssetKindContact)
        ok = contact->WriteVCard(out, 0);
      else if (auto event = std::dynamic_pointer_cast<ICalendarEventAsset>(asset); event && kind == AssetKindCalendarEvent)
        ok = event->WriteICalendar(out, nullptr, nullptr);
      else if (auto task = std::dynamic_pointer_cast<ITaskAsset>(asset); task && kind == AssetKindTask)
        ok = task->WriteICalendar(out, nullptr, nullptr);
      else if (auto note = std::dynamic_pointer_cast<INoteAsset>(asset); note && kind == AssetKindNote)
        ok = note->WriteText(out);
      // A card with nothing to show is skipped by the vCard folders.
      if (ok && kind == AssetKindContact && !VCardShowsSomething(out.str())) continue;
      // The expected file name comes from the item name made safe as a single path element.
      if (ok) expected[kind][dir].push_back({ToNarrowString(SafePathElement(asset->GetItemName())), out.str()});
    }
  }
  return expected;
}

// The merged calendar of these items: one header, the items with each time zone once, one closing line.
std::string MergedCalendar(const std::vector<Rendered>& items) {
  // One set shared by every item, so a time zone that an earlier item already carried is left out
  // of the later ones.
  std::set<std::string> zones;
  std::string text = kCalendarHeader;
  for (const auto& item : items) text += DropKnownTimeZones(item.text, zones);
  return text + kCalendarFooter;
}

// A fresh set for each item: each single calendar keeps every time zone it uses.
std::string SingleCalendar(const Rendered& item) {
  std::set<std::string> zones;
  return kCalendarHeader + DropKnownTimeZones(item.text, zones) + kCalendarFooter;
}

// The files with this extension anywhere below `dir`, by path relative to it.
std::map<fs::path, std::string> Files(const fs::path& dir, const std::string& ext) {
  // A missing directory gives an empty map, which equals the expectation when nothing of that kind
  // was wanted.
  std::map<fs::path, std::string> files;
  if (!fs::exists(dir)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file() && entry.path().extension() == ext)
      files[entry.path().lexically_relative(dir)] = ReadFile(entry.path());
  return files;
}

// Splits the text after each "END:VCARD\r\n" (11 characters), and each card keeps its own end
// line. Any text after the last end line becomes a final card. For example,
// "A…END:VCARD\r\nB…END:VCARD\r\n" gives two cards, and an empty text gives none.
std::vector<std::string> Cards(const std::string& text) {
  std::vector<std::string> cards;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find("END:VCARD\r\n", at);
    if (end == std::string::npos) {
      cards.push_back(Masked(text.substr(at)));
      break;
    }
    cards.push_back(Masked(text.substr(at, end + 11 - at)));
    at = end + 11;
  }
  return cards;
}

void CheckWithPython(const fs::path& dir, const fs::path& report) {
  // The script's standard output and errors both go to `report`, which is printed if the script
  // exits with a nonzero status.
  const std::string command = "/usr/bin/python3 \"" + std::string(ORV_APP_TEST_SCRIPTS) + "/check_pim_tree.py\" \"" +
                              dir.string() + "\" > \"" + report.string() + "\" 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << ReadFile(report);
}

// libical reads the calendar without an error property and finds it within
// the restrictions of its method.
void CheckWithLibical(const std::string& text) {
#ifdef ORV_HAVE_LIBICAL
  icalcomponent* calendar = icalparser_parse_string(text.c_str());
  ASSERT_TRUE(calendar);
  // The restriction check adds X-LIC-ERROR properties to the component for each violation, so
  // searching the serialised text for that name catches both parse and restriction errors.
  icalrestriction_check(calendar);
  char* out = icalcomponent_as_ical_string_r(calendar);
  const std::string checked(out ? out : "");
  std::free(out);
  icalcomponent_free(calendar);
  // The streamed text is only built when the expectation fails, so `find` there always has a match
  // to start from.
  EXPECT_EQ(checked.find("X-LIC-ERROR"), std::string::npos) << checked.substr(checked.find("X-LIC-ERROR"), 300);
#else
  (void)text;
#endif
}

class CompanionOutputs : public ::testing::TestWithParam<std::string> {
 protected:
  // Skips when the fixtures directory is missing or the store does not load. Either way, the tests
  // only run against an opened store and its root folder.
  void SetUp() override {
    if (!fs::is_directory(orvtest::FixturesDir())) GTEST_SKIP() << "real Outlook fixtures not found";
    file = orvtest::Fixture(GetParam());
    store = std::make_shared<PSTAssetStore>(file.string(), L"source", nullptr, 0, "");
    if (store->Open({}) != StoreOpenResult::Loaded) GTEST_SKIP() << "does not open";
    root = store->GetRootFolder(0);
  }
  void TearDown() override {
    // A skip before the store was made leaves it null, so it is only closed when it exists.
    if (store) store->Close(nullptr, nullptr);
  }

  fs::path file;
  std::shared_ptr<PSTAssetStore> store;
  std::shared_ptr<IAssetFolder> root;
};

// Renders the expectations once in both layouts, then runs four headless conversions into fresh
// directories. Each run compares every vCard and calendar written with the renderings.
TEST_P(CompanionOutputs, HeadlessRunsWriteEveryContactAndEvent) {
  struct Run {
    const char* format;
    bool merge;        // the merge options given
    bool appleLayout;  // merged default folders: Contacts/Contacts.vcf, Calendar/Calendar.ics
  };
  const auto selection = SelectAllFolders(root);
  const Expected mirrored = Render(root, selection, false);
  const Expected flat = Render(root, selection, true);
  for (const Run& run : {Run{"eml", false, false}, Run{"eml", true, false}, Run{"mbox", false, false},
                         Run{"apple", false, true}}) {
    SCOPED_TRACE(std::string(run.format) + (run.merge ? " merged" : ""));
    const Expected& expected = run.appleLayout ? flat : mirrored;
    // The Apple layout merges whatever options are given.
    const bool merge = run.merge || run.appleLayout;
    orvtest::TempDir tmp;
    std::vector<std::string> args = {"--convert", file.string(), "--format", run.format, "--out", tmp.path().string()};
    if (run.merge) args.insert(args.end(), {"--merge-contacts", "--merge-calendar"});
    Headless(args);
    fs::path out;
    // Takes the directory found below "Converted Data" as this run's output root.
    for (const auto& entry : fs::directory_iterator(tmp.path() / "Converted Data"))
      if (entry.is_directory()) out = entry.path();
    // A merged file is named after its folder; the default folder is the kind's output folder.
    auto mergedName = [](const fs::path& dir, const char* kindDirectory, const char* ext) {
      // For example, an empty directory gives "Contacts.vcf" at the top of the kind's folder, and
      // "Inbox/Sub" gives "Inbox/Sub/Sub.vcf".
      return dir / ((dir.empty() ? std::string(kindDirectory) : dir.filename().string()) + ext);
    };

    // Contacts: per output folder, the vCards of the source folders it stands for.
    std::map<fs::path, std::vector<std::string>> cards;
    for (const auto& [path, text] : Files(out / "Contacts", ".vcf")) {
      if (merge) {
        EXPECT_EQ(path, mergedName(path.parent_path(), "Contacts", ".vcf"));
      }
      // Cards are grouped by the directory they were written in, to compare with the renderings of
      // the same mirrored folder.
      for (auto& card : Cards(text)) cards[path.parent_path()].push_back(card);
    }
    std::map<fs::path, std::vector<std::string>> wanted;
    if (expected.count(AssetKindContact))
      for (const auto& [dir, items] : expected.at(AssetKindContact))
        for (const auto& item : items) wanted[dir].push_back(Masked(item.text));
    // Unmerged cards are read in file-name order, not item order, so both sides are sorted. A
    // merged file keeps item order and is compared unsorted.
    if (!merge) {
      // One file per name: their order is the directory's.
      for (auto& [dir, list] : cards) std::sort(list.begin(), list.end());
      for (auto& [dir, list] : wanted) std::sort(list.begin(), list.end());
    }
    EXPECT_EQ(cards, wanted);

    // Appointments: the wrapper around each item's text, numbered in order; or one calendar per folder.
    std::map<fs::path, std::string> calendars;
    if (expected.count(AssetKindCalendarEvent)) {
      for (const auto& [dir, items] : expected.at(AssetKindCalendarEvent)) {
        if (merge) {
          calendars[mergedName(dir, "Calendar", ".ics")] = Masked(MergedCalendar(items));
        } else {
          // Unmerged calendars are named after the item with its 1-based position in the
          // directory, for example "Meeting_1.ics" and "Meeting_2.ics" for two items in one
          // folder.
          for (std::size_t i = 0; i < items.size(); ++i)
            calendars[dir / (items[i].fileName + "_" + std::to_string(i + 1) + ".ics")] =
                Masked(SingleCalendar(items[i]));
        }
      }
    }
    auto written = Files(out / "Calendar", ".ics");
    for (auto& [path, text] : written) {
      // libical checks the text as written, before masking alters it.
      CheckWithLibical(text);
      text = Masked(text);
    }
    EXPECT_EQ(written, calendars);
    // The Python parsers run only when something was written to check.
    if (!written.empty() || !cards.empty()) CheckWithPython(out, tmp.path() / "python.txt");
  }
}

TEST_P(CompanionOutputs, AppleArchiveCompanionsAndReadingThemBack) {
  // Every folder, notes and tasks folders too (the folder tree leaves them out).
  std::vector<std::shared_ptr<IAssetFolder>> folders;
  // Depth-first, every descendant of `root` is taken, parents before children; nesting deeper than
  // 64 levels is ignored.
  std::function<void(const std::shared_ptr<IAssetFolder>&, int)> collect = [&](const auto& folder, int depth) {
    if (depth > 64) return;
    for (const auto& child : folder->GetSubFolders()) {
      folders.push_back(child);
      collect(child, depth + 1);
    }
  };
  collect(root, 0);
  // Flat rendering: the archive writes each kind to its default folder, so every item is expected
  // in the empty directory.
  const Expected expected = Render(root, folders, true);

  orvtest::TempDir tmp;
  auto provider = std::make_shared<OutputGeneralFormatStoreProvider>(
      tmp.path().string(), AppleMailArchiveMailOutput(),
      std::vector<std::int32_t>{AssetKindContact, AssetKindCalendarEvent, AssetKindTask},
      std::vector<std::int32_t>{AssetKindCalendarEvent, AssetKindContact, AssetKindTask, AssetKindNote}, false);
  // The files are read only after the conversion has run and the provider's stores are closed.
  RunConversion(folders, {.totalFolders = static_cast<std::int64_t>(folders.size()), .provider = provider});
  provider->CloseStores(nullptr, nullptr);

  auto items = [&](std::int32_t kind) {
    // A kind with no items in the top directory gives an empty list, so its checks below are
    // skipped.
    return expected.count(kind) && expected.at(kind).count("") ? expected.at(kind).at("") : std::vector<Rendered>{};
  };
  // What the fixtures are known to hold, so that none of the checks below runs empty.
  struct Known {
    const char* file;
    std::int32_t kind;
    std::size_t count;
  };
  // Counts checked only for the fixture being run, so that a fixture known to hold these items
  // cannot pass with the later checks skipped.
  for (const Known& known : {Known{"sticky-notes.pst", AssetKindNote, 3}, Known{"72-contacts.pst", AssetKindContact, 72},
                             Known{"mtnman1965@outlook.com.ost", AssetKindNote, 1},
                             Known{"mtnman1965@outlook.com.ost", AssetKindTask, 2},
                             Known{"mixed-folders.pst", AssetKindContact, 1},
                             Known{"mixed-folders.pst", AssetKindCalendarEvent, 1}})
    if (GetParam() == known.file) {
      EXPECT_EQ(items(known.kind).size(), known.count) << known.kind;
    }
  // Contacts/Contacts.vcf, Calendar/Calendar.ics, Tasks/Tasks.ics: one merged file each.
  const auto contacts = items(AssetKindContact);
  if (!contacts.empty()) {
    std::string all;
    for (const auto& item : contacts) all += item.text;
    // The merged file must equal the item renderings concatenated in order, and it must be the
    // only vCard file there.
    EXPECT_EQ(Masked(ReadFile(tmp.path() / "Contacts" / "Contacts.vcf")), Masked(all));
    EXPECT_EQ(Files(tmp.path() / "Contacts", ".vcf").size(), 1u);
  }
  for (const auto& [kind, name] : {std::pair{AssetKindCalendarEvent, "Calendar"}, std::pair{AssetKindTask, "Tasks"}}) {
    const auto list = items(kind);
    if (list.empty()) continue;
    const std::string text = ReadFile(tmp.path() / name / (std::string(name) + ".ics"));
    EXPECT_EQ(Masked(text), Masked(MergedCalendar(list))) << name;
    CheckWithLibical(text);
    EXPECT_EQ(Files(tmp.path() / name, ".ics").size(), 1u);
  }
  // Notes: one file each, the byte-order mark and the note's text.
  std::map<fs::path, std::string> notes;
  const auto noteItems = items(AssetKindNote);
  for (std::size_t i = 0; i < noteItems.size(); ++i)
    notes[noteItems[i].fileName + "_" + std::to_string(i + 1) + ".txt"] = "\xEF\xBB\xBF" + noteItems[i].text;
  EXPECT_EQ(Files(tmp.path() / "Notes", ".txt"), notes);
  if (!contacts.empty() || !items(AssetKindCalendarEvent).empty() || !items(AssetKindTask).empty())
    CheckWithPython(tmp.path(), tmp.path() / "python.txt");

  // Read back: each store yields one asset per file, and writing them again
  // gives the same vCard and note texts and the same calendars.
  const fs::path again = tmp.path() / "again";
  if (!contacts.empty()) {
    // Reads the merged contacts file back as one asset and writes it into a new writable store
    // below `again`.
    auto back = std::make_shared<VCFAssetStore>((tmp.path() / "Contacts").string(), "", L"", 0, false, "");
    ASSERT_EQ(back->Open({}), StoreOpenResult::Loaded);
    auto copy = std::make_shared<VCFAssetStore>((again / "Contacts").string(), "", L"", 0, false, "");
    ASSERT_EQ(copy->Open({.writable = true}), StoreOpenResult::Loaded);
    auto it = back->GetRootFolder(0)->CreateIterator(0, nullptr, nullptr, nullptr);
    int n = 0;
    for (it->Start(); it->HasMore(); it->Increment(), ++n)
      EXPECT_EQ(copy->GetRootFolderMutable()->AddAsset(it->Current()->GetAsset(), nullptr, nullptr, nullptr, L"").status,
                AddAssetWritten);
    // One merged file yields exactly one asset.
    EXPECT_EQ(n, 1);
    // The rewritten file, at "Contacts.vcf.vcf" in the copy, must match the original byte for
    // byte.
    EXPECT_EQ(ReadFile(again / "Contacts" / "Contacts.vcf.vcf"), ReadFile(tmp.path() / "Contacts" / "Contacts.vcf"));
  }
  for (const auto& [kind, name] : {std::pair{AssetKindCalendarEvent, "Calendar"}, std::pair{AssetKindTask, "Tasks"}}) {
    if (items(kind).empty()) continue;
    const bool tasks = kind == AssetKindTask;
    auto back = std::make_shared<ICSAssetStore>((tmp.path() / name).string(), "", L"", false, "", tasks);
    ASSERT_EQ(back->Open({}), StoreOpenResult::Loaded);
    auto copy = std::make_shared<ICSAssetStore>((again / name).string(), (again / name).string(), L"", true, "", tasks);
    ASSERT_EQ(copy->Open({.writable = true}), StoreOpenResult::Loaded);
    // The adds are bracketed by BeginWrite and EndWrite on the kind's default folder, and the file
    // is compared only after EndWrite.
    auto target = copy->GetDefaultFolderMutable(kind, true);
    target->BeginWrite(nullptr, nullptr, nullptr);
    auto it = back->GetRootFolder(0)->CreateIterator(0, nullptr, nullptr, nullptr);
    int n = 0;
    for (it->Start(); it->HasMore(); it->Increment(), ++n)
      EXPECT_EQ(target->AddAsset(it->Current()->GetAsset(), nullptr, nullptr, nullptr, L"").status, AddAssetWritten);
    target->EndWrite(nullptr, nullptr, nullptr);
    EXPECT_EQ(n, 1);
    // A byte-for-byte match of the merged calendar or tasks file after one read and write.
    EXPECT_EQ(ReadFile(again / name / (std::string(name) + ".ics")),
              ReadFile(tmp.path() / name / (std::string(name) + ".ics")));
  }
  if (!noteItems.empty()) {
    auto back = std::make_shared<TextNoteAssetStore>((tmp.path() / "Notes").string(), "", L"", false, "");
    ASSERT_EQ(back->Open({}), StoreOpenResult::Loaded);
    auto copy = std::make_shared<TextNoteAssetStore>((again / "Notes").string(), "", L"", false, "");
    ASSERT_EQ(copy->Open({.writable = true}), StoreOpenResult::Loaded);
    auto it = back->GetRootFolder(0)->CreateIterator(0, nullptr, nullptr, nullptr);
    std::size_t n = 0;
    // The add statuses are not checked here. Only the count of assets and the resulting texts are
    // compared.
    for (it->Start(); it->HasMore(); it->Increment(), ++n)
      copy->GetRootFolderMutable()->AddAsset(it->Current()->GetAsset(), nullptr, nullptr, nullptr, L"");
    EXPECT_EQ(n, noteItems.size());
    // Compared as multisets of contents: file names in the copy may differ, but each note's text
    // must come back once.
    std::multiset<std::string> before, after;
    for (const auto& [path, text] : Files(tmp.path() / "Notes", ".txt")) before.insert(text);
    for (const auto& [path, text] : Files(again / "Notes", ".txt")) after.insert(text);
    EXPECT_EQ(after, before);
  }
}

// Fixture names become test names with every non-alphanumeric character replaced by '_', as test
// names require; for example "72-contacts.pst" becomes "72_contacts_pst".
INSTANTIATE_TEST_SUITE_P(Fixtures, CompanionOutputs, ::testing::ValuesIn(FixtureNames()), [](const auto& info) {
  std::string name = info.param;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
});

}  // namespace
}  // namespace OrvaneConverter
