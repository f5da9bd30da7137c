// Every contact, event, task and note of the fixtures rendered through the PST
// source store and its assets, with the values read through the property
// layer beside them, for the Python readers of tests/pim/check_pim_renderings.py
// (python3-vobject, python3-icalendar, libical, python3-recurring-ical-events,
// python3-dateutil). Run under three host zones: the output must not depend on
// the host. Hand-made recurrence blobs join the fixtures' ones, and every real
// blob is cut at every length.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "assets/pst/PSTAssetFolder.h"
#include "assets/pst/PSTAssetFolderIterator.h"
#include "assets/pst/PSTAssetSource.h"
#include "assets/pst/PSTAssetStore.h"
#include "core/ErrorOutput.h"
#include "core/TextConversion.h"
#include "pim/ICalTime.h"
#include "pim/PIMPropertySupport.h"
#include "pim/PSTAppointmentToICSConverter.h"
#include "pim/PimTestSupport.h"
#include "pim/RecurrencePattern.h"
#include "support/MessageBuilder.h"
#include "support/PropertyJson.h"
#include "support/ScopedZone.h"
#include "support/TestSupport.h"

namespace {

using namespace OrvaneMIMEEngineCommon;
using OrvaneStringUtilities::WStringToUTF8;

// Each of these files is opened and walked once under each of the three host zones.
const char* const kFixtures[] = {
    "72-contacts.pst",   "contacts.pst",   "contacts97-2002.pst",          "dist-list.pst",
    "passworded.pst",    "mixed-folders.pst", "sticky-notes.pst",          "mtnman1965@outlook.com.ost",
    "pstextractortest@outlook.com.ost", "unicode-cache.ost",
};
// Each .ics file is the writer's output placed between this head and END:VCALENDAR.
const char* const kCalendarHead = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Orvane//PIM rendering test//EN\r\n";

using orvtest::HexText;
using orvtest::JsonString;

// The shared JSON object, with times as the property layer reads them.
class JsonObject : public orvtest::JsonObject {
 public:
  // A tag of 0 means the named property did not resolve, so the key is left out. It is also left
  // out when no instant can be read. Otherwise the instant is written as a bare JSON number.
  void Time(const std::string& key, const pstdb::const_property_object& o, pstdb::prop_tag tag) {
    if (tag == 0) return;
    if (auto t = ReadPropInstant(o, tag)) Raw(key, std::to_string(*t));
  }
};

// Records the contact's values straight from the property bag, with the address-set named
// properties resolved through the source, so the readers can compare them with the rendered vCard.
void DescribeContact(JsonObject& j, PSTAssetSource& source) {
  const auto& bag = source.GetMessage()->get_property_bag();
  // The default type matches the low 16 bits of the fixed string tags below, so named string
  // properties are read the same way.
  auto named = [&](std::uint32_t id, std::uint16_t type = 0x001F) {
    return source.ResolveNamedProperty(pstdb::psetid_address, id, type);
  };
  const std::pair<const char*, pstdb::prop_tag> strings[] = {
      {"class", 0x001A001F}, {"subject", 0x0037001F}, {"display", 0x3001001F}, {"surname", 0x3A11001F}, {"given", 0x3A06001F},
      {"middle", 0x3A44001F}, {"prefix", 0x3A45001F}, {"suffix", 0x3A05001F}, {"company", 0x3A16001F},
      {"department", 0x3A18001F}, {"title", 0x3A17001F}, {"body", 0x1000001F},
      {"home_box", 0x3A5E001F}, {"home_street", 0x3A5D001F}, {"home_city", 0x3A59001F}, {"home_state", 0x3A5C001F},
      {"home_postal", 0x3A5B001F}, {"home_country", 0x3A5A001F},
      {"postal_box", 0x3A64001F}, {"postal_street", 0x3A63001F}, {"postal_city", 0x3A5F001F},
      {"postal_state", 0x3A62001F}, {"postal_postal", 0x3A61001F}, {"postal_country", 0x3A60001F},
      {"work_box", named(0x804A)}, {"work_street", named(0x8045)}, {"work_city", named(0x8046)},
      {"work_state", named(0x8047)}, {"work_postal", named(0x8048)}, {"work_country", named(0x8049)},
      {"email1_type", named(0x8082)}, {"email1", named(0x8083)}, {"email1_display", named(0x8084)},
      {"email2_type", named(0x8092)}, {"email2", named(0x8093)}, {"email2_display", named(0x8094)},
      {"email3_type", named(0x80A2)}, {"email3", named(0x80A3)}, {"email3_display", named(0x80A4)},
  };
  for (const auto& [key, tag] : strings) j.Str(key, bag, tag);
  // Builds a JSON object keyed by the decimal tag of each phone property present. The comma goes
  // before every entry but the first: with two tags present this gives {"t1": "a", "t2": "b"}, and
  // with none it gives {}.
  std::string tels = "{";
  for (pstdb::prop_tag tag : {0x3A1A001Fu, 0x3A09001Fu, 0x3A2F001Fu, 0x3A1C001Fu, 0x3A1E001Fu, 0x3A21001Fu, 0x3A2D001Fu,
                              0x3A25001Fu, 0x3A57001Fu, 0x3A08001Fu, 0x3A1B001Fu, 0x3A23001Fu, 0x3A24001Fu}) {
    if (!bag.has_property(tag)) continue;
    if (tels.size() > 1) tels += ", ";
    tels += JsonString(std::to_string(tag)) + ": " + JsonString(pstdb::read_prop_wstring(bag, tag));
  }
  j.Raw("tels", tels + "}");
  // The birthday is recorded both from the fixed tag and from the named property, so the readers
  // see both.
  j.Time("birthday", bag, 0x3A420040);
  j.Time("birthday_local", bag, named(0x80DE, 0x0040));
}

// Used for events and tasks alike. It records the appointment, task and common named properties,
// so the readers can check the iCalendar output against whichever of them the item has.
void DescribeEvent(JsonObject& j, PSTAssetSource& source) {
  const auto& bag = source.GetMessage()->get_property_bag();
  auto appt = [&](std::uint32_t id, std::uint16_t type) {
    return source.ResolveNamedProperty(pstdb::psetid_appointment, id, type);
  };
  j.Str("subject", bag, 0x0037001F);
  j.Time("start", bag, appt(0x820D, 0x0040));
  j.Time("end", bag, appt(0x820E, 0x0040));
  j.Int("all_day", bag, appt(0x8215, 0x000B));
  j.Bin("blob", bag, appt(0x8216, 0x0102));
  j.Bin("tz", bag, appt(0x8233, 0x0102));
  j.Str("tz_name", bag, appt(0x8234, 0x001F));
  j.Time("task_start", bag, source.ResolveNamedProperty(pstdb::psetid_task, 0x8104, 0x0040));
  j.Time("task_due", bag, source.ResolveNamedProperty(pstdb::psetid_task, 0x8105, 0x0040));
  j.Time("common_start", bag, source.ResolveNamedProperty(pstdb::psetid_common, 0x8516, 0x0040));
  j.Time("common_end", bag, source.ResolveNamedProperty(pstdb::psetid_common, 0x8517, 0x0040));
}

// Gathers one JSON object per rendered item, the ids of items that failed, and the recurrence
// blobs kept for CutBlobs. The counts are indexed by asset kind, and only indices 3 to 6 are used.
struct Exporter {
  std::filesystem::path dir;
  std::vector<std::string> items;  // JSON objects
  std::vector<std::string> failures;
  std::map<std::string, std::vector<std::uint8_t>> blobs;  // real recurrence blobs, by item
  int counts[9] = {};

  // Writes the rendered text into dir and records its file name in the item. Only successful
  // renders reach here.
  void Add(JsonObject j, const std::string& file, const std::string& text) {
    std::ofstream(dir / file, std::ios::binary) << text;
    j.Raw("file", JsonString(file));
    items.push_back(j.Text());
  }

  void Walk(const std::string& fixture, const std::shared_ptr<IAssetFolder>& folder, int depth) {
    auto it = folder->CreateIterator(0, nullptr, nullptr, nullptr);
    for (it->Start(); it->HasMore(); it->Increment()) {
      auto asset = it->Current()->GetAsset();
      if (!asset) continue;
      const int kind = asset->GetAssetType();
      // Only kinds 3 to 6 are rendered; every other kind is passed over without being counted.
      if (kind < 3 || kind > 6) continue;
      auto* source = dynamic_cast<PSTAssetSource*>(asset.get());
      if (!source) continue;
      // The number after '#' is the count of items added so far. For example, "72-contacts.pst#3"
      // becomes the file name "72-contacts.pst_3" once '/', ' ', '@' and '#' are replaced.
      const std::string id = fixture + "#" + std::to_string(items.size());
      std::string name = id;
      for (char& c : name)
        if (c == '/' || c == ' ' || c == '@' || c == '#') c = '_';
      JsonObject j;
      j.Raw("fixture", JsonString(fixture));
      j.Raw("kind", std::to_string(kind));
      std::ostringstream out;
      bool ok = false;
      if (kind == 3) {
        ok = dynamic_cast<IContactAsset&>(*asset).WriteVCard(out, 0);
        DescribeContact(j, *source);
        if (ok) Add(j, name + ".vcf", out.str());
      } else if (kind == 4 || kind == 5) {
        ok = kind == 4 ? dynamic_cast<ICalendarEventAsset&>(*asset).WriteICalendar(out, nullptr, nullptr)
                       : dynamic_cast<ITaskAsset&>(*asset).WriteICalendar(out, nullptr, nullptr);
        DescribeEvent(j, *source);
        const auto& bag = source->GetMessage()->get_property_bag();
        const auto blobTag = source->ResolveNamedProperty(pstdb::psetid_appointment, 0x8216, 0x0102);
        // The blob is kept even when the render fails, so CutBlobs still exercises it.
        if (blobTag && bag.has_property(blobTag)) blobs[id] = bag.value_bytes(blobTag);
        if (ok) Add(j, name + ".ics", kCalendarHead + out.str() + "END:VCALENDAR\r\n");
      } else {
        ok = dynamic_cast<INoteAsset&>(*asset).WriteText(out);
        const auto& bag = source->GetMessage()->get_property_bag();
        j.Str("body", bag, 0x1000001F);
        j.Raw("html", bag.has_property(0x10130102) ? "true" : "false");
        if (ok) Add(j, name + ".txt", out.str());
      }
      // A success counts under its kind; a failure records the item's id instead.
      if (ok)
        ++counts[kind];
      else
        failures.push_back(id);
    }
    // Bounds the recursion into sub-folders at 64 levels.
    if (depth > 64) return;
    for (const auto& child : folder->GetSubFolders()) Walk(fixture, child, depth + 1);
  }

  // An event made here from a hand-made blob, rendered by the writer itself.
  void AddHandMade(const std::string& name, const pimtest::BlobSpec& spec, std::int64_t start, std::int64_t end) {
    using namespace orvtest;
    // Built once on the first call and shared by every later hand-made event.
    static const auto map = MakeNameMap({{pstdb::psetid_appointment, 0x820D, {}},
                                         {pstdb::psetid_appointment, 0x820E, {}},
                                         {pstdb::psetid_appointment, 0x8216, {}},
                                         {pstdb::psetid_appointment, 0x8233, {}},
                                         {pstdb::psetid_appointment, 0x8234, {}}});
    const auto blob = spec.Blob();
    const auto tz = pimtest::Pacific().Bytes();
    auto message = MakeMessage({{Str(0x0037001F, std::wstring(name.begin(), name.end())), Time(0x80000040, start),
                                 Time(0x80010040, end), Bin(0x80020102, blob), Bin(0x80030102, tz),
                                 Str(0x8004001F, L"Pacific Standard Time")}});
    PSTAppointmentToICSConverter converter(false, true, 1252);
    converter.ResolveNamedProperties(*map);
    std::ostringstream out;
    // Renders through the converter directly, with no store, so the blob's rendering can be
    // checked without a fixture.
    converter.Convert(out, nullptr, message, nullptr, nullptr, nullptr);
    JsonObject j;
    j.Raw("fixture", JsonString("hand-made"));
    j.Raw("kind", "4");
    j.Raw("subject", JsonString(name));
    j.Raw("start", std::to_string(start));
    j.Raw("end", std::to_string(end));
    // The blob and zone bytes go into the JSON as hex, so the readers can decode them next to the
    // rendered file.
    j.Raw("blob", JsonString(HexText(blob)));
    j.Raw("tz", JsonString(HexText(tz)));
    Add(j, "hand-made_" + name + ".ics", kCalendarHead + out.str() + "END:VCALENDAR\r\n");
    // Keyed apart from the fixture ids, so the hand-made blob is also cut by CutBlobs.
    blobs["hand-made " + name] = blob;
  }

  // Every real blob cut at every length: nothing throws, and each RRULE written is kept for the readers.
  void CutBlobs() {
    // A set, so each rule is kept once and written in sorted order.
    std::set<std::string> rules;
    FILE* old = ErrorOutput;
    // Diagnostics from the cut blobs are sent to /dev/null while cutting and restored afterwards.
    ErrorOutput = std::fopen("/dev/null", "w");
    for (const auto& [id, blob] : blobs) {
      // n runs from 0 to the full size inclusive, so both the empty blob and the whole blob are
      // tried.
      for (std::size_t n = 0; n <= blob.size(); ++n) {
        std::vector<std::uint8_t> cut(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(n));
        std::ostringstream out;
        ICalTimeStyle style;
        WriteRecurrence(out, false, cut.size(), cut.data(), style);
        std::istringstream lines(out.str());
        std::string line;
        while (std::getline(lines, line))
          if (line.rfind("RRULE:", 0) == 0) rules.insert(line.substr(6, line.find('\r') - 6));
      }
    }
    std::fclose(ErrorOutput);
    ErrorOutput = old;
    std::ofstream list(dir / "cut_rules.txt", std::ios::binary);
    for (const auto& r : rules) list << r << "\n";
  }
};

// Fills the frequency, period and end type with fixed values. The caller supplies the type, both
// specific fields and the count; the handMade lambda then sets the dates and offsets.
pimtest::BlobSpec Monthly(std::uint16_t type, std::uint32_t s1, std::uint32_t s2, std::uint32_t count) {
  pimtest::BlobSpec b;
  b.frequency = 0x200C;
  b.type = type;
  b.period = 1;
  b.specific1 = s1;
  b.specific2 = s2;
  b.endType = 0x2022;
  b.count = count;
  return b;
}

TEST(PSTPimRendering, EveryFixtureItemReadsBackEqualToTheStore) {
  ORV_REQUIRE_FIXTURES();
  // Skips when any of the Python modules the checker imports is missing.
  if (std::system("/usr/bin/python3 -c 'import vobject, icalendar, recurring_ical_events, dateutil' 2>/dev/null") != 0)
    GTEST_SKIP() << "python3-vobject, python3-icalendar, python3-recurring-ical-events or python3-dateutil missing";
  for (const char* zone : {"UTC", "America/Los_Angeles", "Asia/Kolkata"}) {
    SCOPED_TRACE(zone);
    // Each loop runs under its own host zone, so three sets of files are built and checked
    // separately.
    orvtest::ScopedZone host(zone);
    orvtest::TempDir tmp;
    Exporter e;
    e.dir = tmp.path();
    for (const char* fixture : kFixtures) {
      auto store = std::make_shared<PSTAssetStore>(orvtest::Fixture(fixture).string(), L"", nullptr, 0, "");
      ASSERT_EQ(store->Open({}), StoreOpenResult::Loaded) << fixture;
      e.Walk(fixture, store->GetRootFolder(0), 0);
      store->Close(nullptr, nullptr);
    }
    // The stream part is evaluated only if the check fails, that is, when there is at least one
    // failure.
    EXPECT_TRUE(e.failures.empty()) << e.failures.front();
    EXPECT_GE(e.counts[3], 90);  // contacts
    EXPECT_GE(e.counts[4], 300);  // appointments
    EXPECT_GE(e.counts[5], 2);    // tasks
    EXPECT_GE(e.counts[6], 4);    // notes

    // Month end, days 29 to 31, the Nth and the last weekday, an UNTIL that keeps its last occurrence.
    const std::uint32_t jan31 = pimtest::Minutes(2021, 1, 31);
    // Times are in minutes: a timed event starts at 9 * 60 = 540 (09:00) and ends 60 minutes
    // later. The first instant is that local time in the Pacific zone, and the event ends 3600
    // seconds after it.
    auto handMade = [&](const std::string& name, pimtest::BlobSpec b, std::uint32_t startDate, bool allDayLike = false) {
      b.startDate = startDate;
      b.startOffset = allDayLike ? 0 : 9 * 60;
      b.endOffset = b.startOffset + 60;
      // Only a blob whose end type is 0x2021 keeps the end date set by its caller; every other
      // blob gets the fixed value.
      b.endDate = b.endType == 0x2021 ? b.endDate : 0x5AE980DF;
      const std::time_t first = LocalMinutesToInstant(startDate + b.startOffset,
                                                      *ZoneFromTZStruct(pimtest::Pacific().Bytes(), L"P")->zone);
      e.AddHandMade(name, b, first, first + 3600);
    };
    handMade("month-end", Monthly(4, 31, 0, 14), jan31);
    handMade("day-29", Monthly(2, 29, 0, 14), pimtest::Minutes(2021, 1, 29));
    handMade("day-30", Monthly(2, 30, 0, 14), pimtest::Minutes(2021, 1, 30));
    handMade("day-31", Monthly(2, 31, 0, 14), jan31);
    handMade("second-tuesday", Monthly(3, 0x04, 2, 12), pimtest::Minutes(2021, 1, 12));
    handMade("last-friday", Monthly(3, 0x20, 5, 12), pimtest::Minutes(2021, 1, 29));
    handMade("first-weekday", Monthly(3, 0x3E, 1, 12), pimtest::Minutes(2021, 2, 1));
    // Starts from the Monthly helper's fields, then changes the frequency and period.
    pimtest::BlobSpec yearly = Monthly(2, 29, 0, 6);
    yearly.frequency = 0x200D;
    yearly.period = 12;
    yearly.firstDateTime = 31 * 1440;  // February
    handMade("yearly-feb-29", yearly, pimtest::Minutes(2024, 2, 29));
    pimtest::BlobSpec until;
    until.frequency = 0x200B;
    until.type = 1;
    until.specific1 = 0x0A;  // Monday and Wednesday
    until.endType = 0x2021;
    until.endDate = pimtest::Minutes(2021, 3, 31);
    until.deleted = {pimtest::Minutes(2021, 3, 15)};
    handMade("until-kept", until, pimtest::Minutes(2021, 3, 1));
    // The same weekly days as until-kept, but ended by a count of eight.
    pimtest::BlobSpec dst = until;  // across the March change of Pacific time
    dst.endType = 0x2022;
    dst.count = 8;
    handMade("across-dst", dst, pimtest::Minutes(2021, 3, 8));

    // Runs after every hand-made event has been added, so their blobs are cut too.
    e.CutBlobs();
    {
      std::ofstream json(tmp.path() / "items.json", std::ios::binary);
      json << "[\n";
      for (std::size_t i = 0; i < e.items.size(); ++i) json << (i ? ",\n" : "") << e.items[i];
      json << "\n]\n";
    }
    // The checker reads the directory, and its stdout and stderr both go to report.txt.
    const std::string command = "/usr/bin/python3 \"" + std::string(ORV_TESTS_SOURCE_DIR) +
                                "/pim/check_pim_renderings.py\" \"" + tmp.path().string() + "\" > \"" +
                                (tmp.path() / "report.txt").string() + "\" 2>&1";
    const int status = std::system(command.c_str());
    // When the variable is set, the whole directory is copied under the zone's name, with '/'
    // replaced: "America/Los_Angeles" becomes "America_Los_Angeles".
    if (const char* keep = std::getenv("ORV_PIM_EXPORT_DIR")) {
      std::string name = zone;
      for (char& c : name)
        if (c == '/') c = '_';
      std::filesystem::copy(tmp.path(), std::filesystem::path(keep) / name,
                            std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    }
    std::ifstream reportFile(tmp.path() / "report.txt");
    std::stringstream report;
    report << reportFile.rdbuf();
    // A nonzero status from the checker fails the test, and the report is shown with it.
    EXPECT_EQ(status, 0) << report.str();
  }
}

}  // namespace
