// Appointments whose series or zone blob cannot be right: written with what
// holds, each fault told on the item.
#include <gtest/gtest.h>

#include <sstream>

#include "PimTestSupport.h"
#include "pim/PSTAppointmentToICSConverter.h"
#include "support/MessageBuilder.h"
#include "support/ScopedZone.h"

using namespace OrvaneMIMEEngineCommon;
using namespace orvtest;
using pimtest::Unfold;

namespace {

// The named properties read here, numbered from 0x8000 in this order.
const std::vector<NamedEntry>& Entries() {
  // A function-local static, so every call returns the same vector; an entry's position fixes its
  // id, and the third entry is the 0x8002 that kBlob names.
  static const std::vector<NamedEntry> entries = {
      {pstdb::psetid_appointment, 0x820D, {}},  // 0x8000 start
      {pstdb::psetid_appointment, 0x820E, {}},  // 0x8001 end
      {pstdb::psetid_appointment, 0x8216, {}},  // 0x8002 recurrence blob
      {pstdb::psetid_appointment, 0x8234, {}},  // 0x8003 zone description
      {pstdb::psetid_appointment, 0x8233, {}},  // 0x8004 zone structure
  };
  return entries;
}
enum : std::uint32_t {
  // Each tag puts an id from Entries in the high 16 bits and a MAPI type in the low 16 bits:
  // 0x0040 is time, 0x0102 is binary and 0x001F is string. kBlob and kZone are the numbers the
  // expected warnings print.
  kStart = 0x80000040, kEnd = 0x80010040, kBlob = 0x80020102, kZoneName = 0x8003001F, kZone = 0x80040102,
};
constexpr std::uint32_t kCreated = 0x30070040;

// A series blob that cannot be right keeps what holds (the pattern, the
// instances its lists name), never invents a date, and tells each fault on the item.
TEST(DamagedSeries, KeepWhatHoldsAndAreTold) {
  // The host zone is pinned for the test's scope, so the zone row whose bias gives no offset
  // writes its times in a known zone whatever the machine's own zone is.
  ScopedZone host("Asia/Kolkata");
  pimtest::BlobSpec b;
  b.specific1 = 0x04;  // Tuesdays
  b.endType = 0x2022;
  b.count = 10;
  b.startDate = pimtest::Minutes(2016, 8, 2);
  // Offsets are minutes from midnight: 480 is 08:00 and 510 is 08:30. That is the same 30 minutes
  // as the 1800 seconds between the item's start and end below.
  b.startOffset = 8 * 60;
  b.endOffset = 8 * 60 + 30;
  // Of the three deleted dates, the last two are also modified. 9 August is plainly removed and 23
  // and 30 August are moved, so the sound row expects three EXDATE lines and three VEVENT blocks.
  b.deleted = {pimtest::Minutes(2016, 8, 9), pimtest::Minutes(2016, 8, 23), pimtest::Minutes(2016, 8, 30)};
  b.modified = {pimtest::Minutes(2016, 8, 23), pimtest::Minutes(2016, 8, 30)};
  pimtest::ExceptionSpec e1, e2;
  e1.start = pimtest::Minutes(2016, 8, 23, 9);
  e1.end = pimtest::Minutes(2016, 8, 23, 9, 30);
  e2.start = pimtest::Minutes(2016, 8, 30, 10);
  e2.end = pimtest::Minutes(2016, 8, 30, 10, 30);
  b.exceptions = {e1, e2};
  // Where the counts lie in this blob: the deleted and modified instance counts, the exception count.
  constexpr std::size_t kDeletedAt = 38, kModifiedAt = 54, kExceptionsAt = 90;
  // Takes the blob by value, so b.Blob() stays sound, and writes v little-endian over n bytes at
  // `at`. For example, patched(blob, 38, 4) puts 04 00 00 00 where the deleted count lies.
  const auto patched = [](bytes blob, std::size_t at, std::uint32_t v, std::size_t n = 4) {
    for (std::size_t k = 0; k < n; ++k) blob[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
    return blob;
  };
  // Changes a copy of b and builds its blob anew, so each row starts from the sound spec and no
  // row's change reaches the next row.
  const auto with = [&](auto change) {
    pimtest::BlobSpec c = b;
    change(c);
    return c.Blob();
  };
  // Every row adds ;WKST=SU except the row whose first day of the week is 9, where the week start
  // is dropped.
  const std::string rule = "RRULE:FREQ=WEEKLY;INTERVAL=1;BYDAY=TU;COUNT=10";
  const std::string unit = "WARNING: property 0x80020102 (recurrence): ";
  // An empty rule means no RRULE may appear at all. The exdates and events fields count EXDATE
  // lines and VEVENT blocks, and warnings is the exact ordered list of loss lines.
  struct Row {
    const char* name;
    bytes blob;
    bytes zone;
    std::string rule;  // "" for none
    std::size_t exdates, events;
    std::vector<std::string> warnings;
  };
  const bytes pacific = pimtest::Pacific().Bytes();
  // Adding 60 minutes to 9 August gives 01:00, which is no day start. The start date less 2880
  // minutes is 31 July, and adding 1440 to a modified date gives 24 August. Dropping a deleted
  // date leaves 2 EXDATE lines, while both exceptions still give events. The frequency 0x2010
  // prints in decimal as 8208.
  const Row rows[] = {
      {"sound", b.Blob(), pacific, rule + ";WKST=SU", 3, 3, {}},
      {"deleted count one more than its list", patched(b.Blob(), kDeletedAt, 4), pacific, rule + ";WKST=SU", 3, 3,
       {unit + "its deleted instance count 4 disagrees with the 3 dates its list holds"}},
      {"deleted count one less than its list", patched(b.Blob(), kDeletedAt, 2), pacific, rule + ";WKST=SU", 3, 3,
       {unit + "its deleted instance count 2 disagrees with the 3 dates its list holds"}},
      {"modified count one more than its list", patched(b.Blob(), kModifiedAt, 3), pacific, rule + ";WKST=SU", 3, 3,
       {unit + "its modified instance count 3 disagrees with the 2 dates its list holds"}},
      {"exception count one less than the modified instances", patched(b.Blob(), kExceptionsAt, 1, 2), pacific,
       rule + ";WKST=SU", 3, 3, {unit + "its exception count 1 disagrees with its 2 modified instances"}},
      // Counts the version after the lists confirms place them; the date that cannot be is left out alone.
      {"a modified date its deleted list lacks", with([](auto& c) { c.modified[0] += 1440; }), pacific,
       rule + ";WKST=SU", 3, 3, {unit + "its modified date 2016-08-24 is none of its deleted dates: it is left out"}},
      {"a modified date past the series' end, no day", with([](auto& c) { c.modified[0] = c.endDate + 1440; }),
       pacific, rule + ";WKST=SU", 3, 3,
       {unit + "its modified date 4501-01-01 23:59 is none of its deleted dates: it is left out"}},
      {"a deleted date that is no day", with([](auto& c) { c.deleted[0] += 60; }), pacific, rule + ";WKST=SU", 2, 3,
       {unit + "its deleted date 2016-08-09 01:00 is no day: it is left out"}},
      {"a deleted date before the series' start", with([](auto& c) { c.deleted[0] = c.startDate - 2880; }), pacific,
       rule + ";WKST=SU", 2, 3,
       {unit + "its deleted date 2016-07-31 comes before its start date 2016-08-02: it is left out"}},
      {"a period of 0", with([](auto& c) { c.period = 0; }), pacific, "", 0, 3,
       {unit + "its series cannot be written (weekly recurrence with interval 0): written as one event"}},
      {"an unknown frequency", with([](auto& c) { c.frequency = 0x2010; }), pacific, "", 0, 3,
       {unit + "its frequency 0x2010 is unknown",
        unit + "its series cannot be written (recurrence frequency 8208 with pattern type 1 has no iCalendar form): "
               "written as one event"}},
      {"an unknown pattern type", patched(b.Blob(), 6, 7, 2), pacific, "", 0, 3,
       {unit + "its pattern type 7 is unknown",
        unit + "its series cannot be written (recurrence frequency 8203 with pattern type 7 has no iCalendar form): "
               "written as one event"}},
      {"a first day of the week of 9", with([](auto& c) { c.firstDay = 9; }), pacific, rule, 3, 3,
       {unit + "its first day of the week 9 is no day: the series is written without it"}},
      {"a start after its end", with([](auto& c) { c.endDate = pimtest::Minutes(2016, 8, 1); }), pacific,
       rule + ";WKST=SU", 3, 3,
       {unit + "its start date 2016-08-02 and end date 2016-08-01 cannot both be right: the item's own start is "
               "written"}},
      {"a time-zone bias of 0x7FFFFFFF", b.Blob(), pimtest::TZSpec{0x7FFFFFFF, 0, -60}.Bytes(), rule + ";WKST=SU", 3, 3,
       {"WARNING: property 0x80040102 (time zone): its bias of 2147483647 and standard bias of 0 minutes make no "
        "offset from UTC: times are written in the host's zone"}},
  };
  // The map is made once, but each row gets its own converter, so losses never carry over from one
  // row to the next.
  const auto map = MakeNameMap(Entries());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PSTAppointmentToICSConverter c(false, true, 1252);
    c.ResolveNamedProperties(*map);
    // 0x0037001F is a string tag outside the named range. Start and end lie 1800 seconds apart,
    // matching the blob's 30-minute occurrence.
    MessageSpec spec{{Str(0x0037001F, L"Weekly"), Time(kCreated, 1470097599), Time(kStart, 1470150000),
                      Time(kEnd, 1470151800), Bin(kBlob, row.blob), Bin(kZone, row.zone), Str(kZoneName, L"Pacific")}};
    std::ostringstream out;
    c.Convert(out, nullptr, MakeMessage(spec), nullptr, nullptr, nullptr);
    // Unfolding joins the folded content lines, so a whole RRULE can be matched as one line.
    const std::string whole = Unfold(out.str());
    // Cutting before the first VEVENT keeps the VTIMEZONE block's own RRULE lines out of the
    // counts. If there is no VEVENT, find gives npos and substr throws std::out_of_range.
    const std::string text = whole.substr(whole.find("BEGIN:VEVENT"));  // the zone's own rules apart
    const auto count = [&](const std::string& what) {
      std::size_t n = 0;
      for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
      return n;
    };
    if (row.rule.empty()) {
      EXPECT_EQ(count("RRULE"), 0u) << text;
    } else {
      // CRLF on both sides makes the rule match only a whole line, so a ;WKST=SU still written in
      // the first-day row fails.
      EXPECT_NE(text.find("\r\n" + row.rule + "\r\n"), std::string::npos) << text;
    }
    EXPECT_EQ(count("\r\nEXDATE"), row.exdates) << text;
    EXPECT_EQ(count("BEGIN:VEVENT"), row.events) << text;
    // Never a date before the series': the instances the lists name, or none.
    EXPECT_EQ(text.find(":1601"), std::string::npos) << text;
    std::vector<std::string> lines;
    for (const auto& loss : c.Losses().Entries()) lines.push_back(LossLine(loss));
    // The warnings are compared as an ordered vector, so a missing, extra or reordered warning
    // fails the row.
    EXPECT_EQ(lines, row.warnings);
  }
}

}  // namespace
