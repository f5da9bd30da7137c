/*
 * Tests PSTAppointmentToICSConverter, which writes a message as a VEVENT or, after SetTask(true),
 * as a VTODO. Each test builds the message in memory from property lists, or walks a store file,
 * and resolves named tags against a name map. It then sets the host zone with ScopedZone and
 * renders through Convert. Texts are compared after MaskUUIDs puts "*" in place of generated
 * identifiers, often after unfolding. Losses() gathers one warning for each unit that could not be
 * read. The tests that read damaged data check that such a unit is left out while the rest of the
 * item is still written.
 */
#include "pim/PSTAppointmentToICSConverter.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "core/TextConversion.h"

#include "PimFixtureWalk.h"
#include "PimTestSupport.h"
#include "mime/PSTMessageToMIMEConverter.h"
#include "pim/PIMPropertySupport.h"
#include "support/FallbackReaderOff.h"
#include "support/MessageBuilder.h"
#include "support/ScopedZone.h"
#include "support/TestSupport.h"

#ifdef ORV_HAVE_LIBICAL
#include <libical/ical.h>
#endif

using namespace OrvaneMIMEEngineCommon;
using namespace orvtest;
using pimtest::MaskUUIDs;
using OrvaneStringUtilities::WStringToUTF8;

namespace {

// The named properties the writer reads, numbered from 0x8000 in this order.
const std::vector<NamedEntry>& Entries() {
  // The position of each entry fixes its id: the first gets 0x8000, the next 0x8001, and so on.
  // The enum below is built on that order, so moving an entry changes the ids the enum must hold.
  static const std::vector<NamedEntry> entries = {
    {pstdb::psetid_appointment, 0x820D, {}},  // 0x8000 start
    {pstdb::psetid_appointment, 0x820E, {}},  // 0x8001 end
    {pstdb::psetid_appointment, 0x8208, {}},  // 0x8002 location
    {pstdb::psetid_common, 0x8506, {}},       // 0x8003 private
    {pstdb::psetid_common, 0x8503, {}},       // 0x8004 reminder set
    {pstdb::psetid_common, 0x8501, {}},       // 0x8005 reminder minutes
    {pstdb::ps_public_strings, 0, L"Keywords"},  // 0x8006
    {pstdb::psetid_appointment, 0x8205, {}},  // 0x8007 busy status
    {pstdb::psetid_appointment, 0x8201, {}},  // 0x8008 sequence
    {pstdb::psetid_appointment, 0x8216, {}},  // 0x8009 recurrence blob
    {pstdb::psetid_appointment, 0x8234, {}},  // 0x800A zone description
    {pstdb::psetid_appointment, 0x8233, {}},  // 0x800B zone structure
    {pstdb::psetid_appointment, 0x8215, {}},  // 0x800C all day
    {pstdb::psetid_task, 0x8104, {}},         // 0x800D task start
    {pstdb::psetid_task, 0x8105, {}},         // 0x800E task due
    {pstdb::psetid_common, 0x8516, {}},       // 0x800F common start
    {pstdb::psetid_common, 0x8517, {}},       // 0x8010 common end
    {pstdb::psetid_task, 0x8101, {}},         // 0x8011 task status
    {pstdb::psetid_task, 0x8102, {}},         // 0x8012 percent complete
    {pstdb::psetid_task, 0x810F, {}},         // 0x8013 date completed
    {pstdb::psetid_task, 0x811C, {}},         // 0x8014 complete
    {pstdb::psetid_task, 0x8116, {}},         // 0x8015 task recurrence
    {pstdb::psetid_task, 0x8126, {}},         // 0x8016 recurring
  };
  return entries;
}
// Each tag carries the entry's id in its high 16 bits and a property type in its low 16. For
// example, kStart 0x80000040 is entry 0 with type 0x0040, and kKeywords 0x8006101F is entry 6 with
// type 0x101F.
enum : std::uint32_t {
  kStart = 0x80000040, kEnd = 0x80010040, kLocation = 0x8002001F, kPrivate = 0x8003000B, kReminderSet = 0x8004000B,
  kReminderMinutes = 0x80050003, kKeywords = 0x8006101F, kBusy = 0x80070003, kSequence = 0x80080003,
  kBlob = 0x80090102, kZoneName = 0x800A001F, kZone = 0x800B0102, kAllDay = 0x800C000B, kTaskStart = 0x800D0040,
  kTaskDue = 0x800E0040, kCommonStart = 0x800F0040, kCommonEnd = 0x80100040, kTaskStatus = 0x80110003,
  kPercentComplete = 0x80120005, kDateCompleted = 0x80130040, kTaskComplete = 0x8014000B,
  kTaskRecurrence = 0x80150102, kTaskRecurring = 0x8016000B,
};
constexpr std::int64_t kJan1 = 1577872800;  // 2020-01-01 10:00 UTC
// These tags lie outside the named range. The cases below show kCreated giving CREATED and
// DTSTAMP, kModified giving LAST-MODIFIED (and DTSTAMP when there is no creation time), and
// kImportance giving PRIORITY.
constexpr std::uint32_t kCreated = 0x30070040, kModified = 0x30080040, kImportance = 0x00170003;

// The map is built once, on first use, and shared by every call. The converter is new each time,
// so nothing from one render reaches the next. Convert must return 0 here, which is what it
// returns when no MIME copy is written.
std::string Render(const MessageSpec& spec, bool task = false) {
  static const auto map = MakeNameMap(Entries());
  PSTAppointmentToICSConverter c(false, true, 1252);
  c.ResolveNamedProperties(*map);
  c.SetTask(task);
  std::ostringstream out;
  EXPECT_EQ(c.Convert(out, nullptr, MakeMessage(spec), nullptr, nullptr, nullptr), 0);
  return MaskUUIDs(out.str());
}

// The opening that every masked event shares; the generated identifiers read "*".
const std::string kHead = "BEGIN:VEVENT\r\nUID:*\r\nX-ENTOURAGE_UUID:*";
using pimtest::Unfold;

// ResolvedTags follows the converter's own row order, not the order of Entries(). Its row 8 is the
// start (entry 0) and row 16 the keywords (entry 6). Row 14 names a property that is not in this
// map and resolves to 0, and row 0 needs no map at all.
TEST(AppointmentWriter, NamedPropertiesResolveAgainstTheMap) {
  PSTAppointmentToICSConverter c(false, true, 1252);
  c.ResolveNamedProperties(*MakeNameMap(Entries()));
  const auto& tags = c.ResolvedTags();
  EXPECT_EQ(tags[0], 0x0C1A001Fu);  // PS_MAPI ids answer themselves
  EXPECT_EQ(tags[8], 0x80000040u);
  EXPECT_EQ(tags[16], 0x8006101Fu);
  EXPECT_EQ(tags[14], 0u);  // duration: not in this map
}

// host names the zone that ScopedZone sets for the case. An expected value of "*" asks for a
// pattern check instead of an exact comparison.
struct EventCase {
  const char* name;
  const char* host;
  MessageSpec spec;
  std::string expected;
};

TEST(AppointmentWriter, EventsAsExactText) {
  const auto pacific = pimtest::Pacific().Bytes();
  // The definition the Pacific structure yields: standard time from the first Sunday of November
  // and daylight time from the second Sunday of March, both at 02:00, anchored in 1970 with
  // offsets -0800 and -0700. Its TZID is the cleaned zone name.
  const std::string pacificZone =
      "BEGIN:VTIMEZONE\r\nTZID:Pacific Time\r\n"
      "BEGIN:STANDARD\r\nDTSTART:19701101T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\r\n"
      "TZOFFSETFROM:-0700\r\nTZOFFSETTO:-0800\r\nEND:STANDARD\r\n"
      "BEGIN:DAYLIGHT\r\nDTSTART:19700308T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\r\n"
      "TZOFFSETFROM:-0800\r\nTZOFFSETTO:-0700\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";
  // 10:00 UTC on 1 January is 02:00 in Pacific standard time, so the item's zone wins over the
  // Indian host. The subject loses its control characters \x01 and \x05 and escapes its comma, and
  // the zone name loses its quotes, semicolon and comma. Without a zone, an all-day start at
  // 2019-12-31 19:00 UTC and an end at 2020-01-02 09:00 UTC round to the nearest UTC midnights, 1
  // and 2 January. Reminder minutes of 0xFFFFFFF1 read as -15, for which no TRIGGER is written.
  const EventCase cases[] = {
      {"subject and start on a UTC host: values in Z, no zone",
       "UTC",
       {{Str(0x0037001F, L"Hi"), Time(kCreated, kJan1), Time(kStart, kJan1)}},
       kHead + "\r\nSUMMARY:Hi\r\nCREATED:20200101T100000Z\r\nDTSTAMP:20200101T100000Z\r\nDTSTART:20200101T100000Z"
               "\r\nEND:VEVENT\r\n"},
      {"the item's zone gives TZID and its VTIMEZONE whatever the host",
       "Asia/Kolkata",
       {{Str(0x0037001F, L"\x01\x05Meet, now"), Time(kCreated, kJan1), Time(kStart, kJan1), Time(kEnd, kJan1 + 1800),
         Bin(kZone, pacific), Str(kZoneName, L"Pacific \"Time\";,")}},
       pacificZone + kHead +
           "\r\nSUMMARY:Meet\\, now\r\nCREATED:20200101T100000Z\r\nDTSTAMP:20200101T100000Z"
           "\r\nDTSTART;TZID=\"Pacific Time\":20200101T020000\r\nDTEND;TZID=\"Pacific Time\":20200101T023000"
           "\r\nEND:VEVENT\r\n"},
      {"all-day in the item's zone: dates of that zone",
       "Asia/Kolkata",
       {{Time(kModified, kJan1), Time(kStart, 1577865600), Time(kEnd, 1577952000),  // Pacific midnights
        
         Int(kAllDay, 1), Bin(kZone, pacific), Str(kZoneName, L"Pacific Time")}},
       pacificZone + kHead +
           "\r\nDTSTAMP:20200101T100000Z\r\nLAST-MODIFIED:20200101T100000Z"
           "\r\nDTSTART;VALUE=DATE:20200101\r\nDTEND;VALUE=DATE:20200102\r\nEND:VEVENT\r\n"},
      {"all-day without a zone: the nearest UTC midnight, east or west",
       "America/Los_Angeles",
       {{Time(kCreated, kJan1), Time(kStart, 1577836800 - 5 * 3600), Time(kEnd, 1577923200 + 9 * 3600),
         Int(kAllDay, 1)}},
       "*" + kHead.substr(0, 0)},
      {"flags, importance, sequence and categories",
       "UTC",
       {{Time(kCreated, kJan1), Int(kPrivate, 1), Int(kBusy, 1), Int(kImportance, 1), Int(kSequence, 3),
         Bin(kKeywords, MultiString({L"a,b", L"c"})), Str(kLocation, L"Room; 5")}},
       kHead + "\r\nCREATED:20200101T100000Z\r\nDTSTAMP:20200101T100000Z\r\nCLASS:PRIVATE\r\nTRANSP:OPAQUE"
               "\r\nPRIORITY:5\r\nSEQUENCE:3\r\nCATEGORIES:a\\,b,\r\n c\r\nLOCATION:Room\\; 5\r\nEND:VEVENT\r\n"},
      {"plain start and end dates when the appointment's own are missing",
       "UTC",
       {{Time(kCreated, kJan1), Time(0x00600040, kJan1), Time(0x00610040, kJan1 + 1800)}},
       kHead + "\r\nCREATED:20200101T100000Z\r\nDTSTAMP:20200101T100000Z\r\nDTSTART:20200101T100000Z"
               "\r\nDTEND:20200101T103000Z\r\nEND:VEVENT\r\n"},
      {"the appointment's own start and end before the plain ones",
       "UTC",
       {{Time(kCreated, kJan1), Time(0x00600040, kJan1), Time(0x00610040, kJan1 + 1800), Time(kStart, kJan1 + 60),
         Time(kEnd, kJan1 + 120)}},
       kHead + "\r\nCREATED:20200101T100000Z\r\nDTSTAMP:20200101T100000Z\r\nDTSTART:20200101T100100Z"
               "\r\nDTEND:20200101T100200Z\r\nEND:VEVENT\r\n"},
      {"public, free, low and high importance words",
       "UTC",
       {{Time(kCreated, kJan1), Int(kPrivate, 0), Int(kBusy, 0), Int(kImportance, 0)}},
       kHead + "\r\nCREATED:20200101T100000Z\r\nDTSTAMP:20200101T100000Z\r\nCLASS:PUBLIC\r\nTRANSP:TRANSPARENT"
               "\r\nPRIORITY:7\r\nEND:VEVENT\r\n"},
      {"reminder without minutes: an alarm without TRIGGER",
       "UTC",
       {{Time(kCreated, kJan1), Int(kReminderSet, 1)}},
       kHead + "\r\nCREATED:20200101T100000Z\r\nDTSTAMP:20200101T100000Z\r\nBEGIN:VALARM\r\nX-WR-ALARMUID:*"
               "\r\nACTION:DISPLAY\r\nDESCRIPTION:Reminder\r\nEND:VALARM\r\nEND:VEVENT\r\n"},
      {"negative reminder minutes have no TRIGGER form",
       "UTC",
       {{Time(kCreated, kJan1), Int(kReminderSet, 1), Int(kReminderMinutes, 0xFFFFFFF1)}},
       kHead + "\r\nCREATED:20200101T100000Z\r\nDTSTAMP:20200101T100000Z\r\nBEGIN:VALARM\r\nX-WR-ALARMUID:*"
               "\r\nACTION:DISPLAY\r\nDESCRIPTION:Reminder\r\nEND:VALARM\r\nEND:VEVENT\r\n"},
      {"reminder flag 0: no alarm; minutes: TRIGGER",
       "UTC",
       {{Time(kCreated, kJan1), Int(kReminderSet, 0), Int(kReminderMinutes, 15)}},
       kHead + "\r\nCREATED:20200101T100000Z\r\nDTSTAMP:20200101T100000Z\r\nEND:VEVENT\r\n"},
      {"body and organizer",
       "UTC",
       {{Time(kCreated, kJan1), Str(0x1000001F, L"Line1\r\nLine2;x"), Str(0x0C1A001F, L"Ann \"A\"\r\n"),
         Str(0x0C1E001F, L"SMTP"), Str(0x0C1F001F, L"ann@example.com")}},
       kHead + "\r\nCREATED:20200101T100000Z\r\nDTSTAMP:20200101T100000Z"
               "\r\nORGANIZER;CN=\"Ann 'A'\":MAILTO:ann@example.com\r\nDESCRIPTION:\r\n Line1\\nLine2\\;x"
               "\r\nEND:VEVENT\r\n"},
  };
  // The host zone is set before rendering because an item without a zone of its own is written in
  // the host's zone. In the other cases, importance 1 gives PRIORITY 5 and 0 gives 7, and busy
  // status 1 gives TRANSP:OPAQUE while 0 gives TRANSPARENT. The appointment's own start and end
  // win over the plain 0x00600040 and 0x00610040. The organizer's quotes become apostrophes, and
  // its trailing CR LF is dropped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedZone host(c.host);
    const std::string text = Render(c.spec);
    if (c.expected == "*") {
      // The host zone's VTIMEZONE comes from ICU.
      EXPECT_EQ(text.rfind("BEGIN:VTIMEZONE\r\nTZID:America/Los_Angeles\r\n", 0), 0u) << text;
      EXPECT_NE(text.find("END:VTIMEZONE\r\n" + kHead +
                          "\r\nCREATED:20200101T100000Z\r\nDTSTAMP:20200101T100000Z"
                          "\r\nDTSTART;VALUE=DATE:20200101\r\nDTEND;VALUE=DATE:20200102\r\nEND:VEVENT\r\n"),
                std::string::npos)
          << text;
    } else {
      // Everything else must match to the octet, folds included. The categories break after the
      // comma between two values, and the body starts on a continuation line of DESCRIPTION.
      EXPECT_EQ(text, c.expected);
    }
  }
}

// RFC 5545 reads PRIORITY 1-4 as high, 5 as medium and 6-9 as low.
TEST(AppointmentWriter, ImportanceBecomesThePriorityOfItsRank) {
  ScopedZone host("UTC");
  struct Row {
    const char* name;
    std::uint32_t importance;
    std::string priority;
  };
  // 0, 1 and 2 give 7, 5 and 1, and any other value is read as 1.
  const Row rows[] = {
      {"low", 0, "7"}, {"normal", 1, "5"}, {"high", 2, "1"}, {"a value Outlook does not set reads as normal", 3, "5"}};
  for (const bool task : {false, true}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(task ? "task, " : "event, ") + row.name);
      const std::string text = Render({{Time(kCreated, kJan1), Int(kImportance, row.importance)}}, task);
      const auto at = text.find("\r\nPRIORITY:");
      ASSERT_NE(at, std::string::npos) << text;
      // The line runs from the match to the next CR LF, so a longer value such as 50 would fail
      // the comparison.
      EXPECT_EQ(text.substr(at, text.find("\r\n", at + 2) - at), "\r\nPRIORITY:" + row.priority);
      // Searching again past the match shows that PRIORITY appears only once.
      EXPECT_EQ(text.find("\r\nPRIORITY:", at + 2), std::string::npos) << text;
    }
  }
}

// With no zone in the item, the host's zone gives both the VTIMEZONE ahead of the event and the
// TZID of its start: 10:00 UTC is 02:00 in Los Angeles in January.
TEST(AppointmentWriter, HostZoneWithoutItemZone) {
  ScopedZone host("America/Los_Angeles");
  const std::string text = Render({{Time(kCreated, kJan1), Time(kStart, kJan1)}});
  const auto at = text.find("END:VTIMEZONE\r\nBEGIN:VEVENT");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_NE(text.find("\r\nDTSTART;TZID=\"America/Los_Angeles\":20200101T020000\r\n"), std::string::npos) << text;
}

TEST(AppointmentWriter, AttendeesFromTheRecipientTable) {
  ScopedZone host("UTC");
  // A value of 0 for 0x0063000B gives every ATTENDEE RSVP=FALSE; the items later in this file that
  // lack it get RSVP=TRUE.
  MessageSpec spec{{Time(kCreated, kJan1), Int(0x0063000B, 0)}};
  spec.recipients = {
      {Int(0x0C150003, 1), Str(0x3001001F, L"Bob\r\n \"B\""), Str(0x3002001F, L"SMTP"), Str(0x3003001F, L"bob@x.org"),
       Int(0x5FFF0003, 3)},
      {Int(0x0C150003, 1), Str(0x3001001F, L"Me"), Int(0x5FFD0003, 0x3)},  // the organizer's own row
      {Int(0x0C150003, 3), Int(0x0FFE0003, 8), Str(0x3001001F, L"Team"), Str(0x3002001F, L"EX"),
       Str(0x3003001F, L"/O=X/CN=TEAM"), Str(0x39FE001F, L"team@x.org"), Int(0x5FFF0003, 4)},
      {Int(0x0C150003, 3), Str(0x3001001F, L"Room"), Str(0x3003001F, L"room@x.org"), Int(0x5FFF0003, 2)},
      {Str(0x3001001F, L"No type"), Str(0x3003001F, L"n@x.org")},
      {Int(0x0C150003, 2), Str(0x3002001F, L"ex"), Str(0x3003001F, L"/O=X"), Str(0x5FF6001F, L"o@x.org")},
  };
  // Row by row: type 1 with status 3 gives REQ-PARTICIPANT and ACCEPTED. The row whose 0x5FFD0003
  // holds 3 is the organizer's and writes no ATTENDEE. Type 3 gives REQ-PARTICIPANT with
  // CUTYPE=RESOURCE, or GROUP when 0x0FFE0003 is 8, and status 4 gives DECLINED while 2 gives
  // TENTATIVE. A row with no type has no ROLE, and type 2 gives OPT-PARTICIPANT, with no CN when
  // no name is held. Directory-path rows take 0x39FE001F or 0x5FF6001F instead. Folds fall at 75
  // octets wherever they land, even inside MAILTO.
  EXPECT_EQ(Render(spec),
            kHead +
                "\r\nCREATED:20200101T100000Z\r\nDTSTAMP:20200101T100000Z"
                "\r\nATTENDEE;ROLE=REQ-PARTICIPANT;CN=\"Bob 'B'\";RSVP=FALSE;PARTSTAT=ACCEPTED:MAI\r\n LTO:bob@x.org"
                "\r\nATTENDEE;ROLE=REQ-PARTICIPANT;CN=\"Team\";RSVP=FALSE;PARTSTAT=DECLINED;CUTYPE\r\n =GROUP:MAILTO:team@x.org"
                "\r\nATTENDEE;ROLE=REQ-PARTICIPANT;CN=\"Room\";RSVP=FALSE;PARTSTAT=TENTATIVE;CUTYP\r\n E=RESOURCE:MAILTO:room@x.org"
                "\r\nATTENDEE;CN=\"No type\";RSVP=FALSE:MAILTO:n@x.org"
                "\r\nATTENDEE;ROLE=OPT-PARTICIPANT;RSVP=FALSE:MAILTO:o@x.org"
                "\r\nEND:VEVENT\r\n");
}

// Exchange items name their sender and attendees by directory path and keep
// the SMTP address beside it: the address is written wherever the item holds
// one, the path only where it holds none. An SMTP address that cannot be read
// is recorded, and the next one the item holds is taken.
TEST(AppointmentWriter, OrganizerAndAttendeesTakeTheSmtpAddressTheItemHolds) {
  // Every case starts from the same sender entry: a name, "EX" as the address type and a directory
  // path. The organizer's address must therefore come from elsewhere in the item or fall back to
  // that path.
  ScopedZone host("UTC");
  const std::wstring path = L"/O=FIRST ORGANIZATION/OU=EXCHANGE/CN=RECIPIENTS/CN=ANN";
  const std::vector<Prop> exchangeSender = {Str(0x0C1A001F, L"Ann"), Str(0x0C1E001F, L"EX"), Str(0x0C1F001F, path)};
  struct Case {
    const char* name;
    std::vector<Prop> organizer;  // beside the Exchange sender's entry
    std::vector<std::vector<Prop>> rows;
    std::string lines;
    std::vector<std::string> losses;
  };
  // The organizer's address comes from the first of these that holds one. The order is 0x5D01001F,
  // then 0x5D02001F, then the 0x39FE001F of the recipient row whose 0x5FFD0003 marks the
  // organizer, then the item's own 0x39FE001F. After those come 0x403E001F, passed over in the
  // case where it names localhost, then 0x5FF6001F, and last the path. An empty string counts as
  // missing. Attendee rows likewise take 0x39FE001F or 0x5FF6001F, or another readable address,
  // over their path.
  const Case cases[] = {
      {"the sender's SMTP address before the one it was sent for",
       {Str(0x5D01001F, L"ann@x.org"), Str(0x5D02001F, L"boss@x.org")},
       {{Str(0x3001001F, L"Bob"), Str(0x3003001F, L"/O=X/CN=BOB"), Str(0x39FE001F, L"bob@x.org")}},
       "\r\nORGANIZER;CN=\"Ann\":MAILTO:ann@x.org\r\nATTENDEE;CN=\"Bob\";RSVP=TRUE:MAILTO:bob@x.org",
       {}},
      {"the one it was sent for when the sender's is missing or empty",
       {Str(0x5D01001F, L""), Str(0x5D02001F, L"boss@x.org")},
       {{Str(0x3001001F, L"Bob"), Str(0x3002001F, L"EX"), Str(0x3003001F, L"/O=X/CN=BOB"),
         Str(0x5FF6001F, L"b@x.org")}},
       "\r\nORGANIZER;CN=\"Ann\":MAILTO:boss@x.org\r\nATTENDEE;CN=\"Bob\";RSVP=TRUE:MAILTO:b@x.org",
       {}},
      {"an unreadable SMTP address is recorded and the next one taken",
       {Int(0x5D01001F, 0x7FE0), Str(0x5D02001F, L"boss@x.org")},
       {{Str(0x3001001F, L"Bob"), Int(0x39FE001F, 0x7FE0), Str(0x3003001F, L"bob@x.org")}},
       "\r\nORGANIZER;CN=\"Ann\":MAILTO:boss@x.org\r\nATTENDEE;CN=\"Bob\";RSVP=TRUE:MAILTO:bob@x.org",
       {"WARNING: property 0x5D01001F: " + pimtest::UnreadableHeapItem("0x200024"),
        "WARNING: property 0x39FE001F: " + pimtest::UnreadableHeapItem("0x692")}},
      {"the organizer's own recipient row holds it",
       {},
       {{Str(0x3001001F, L"Ann"), Str(0x3003001F, L"/O=X/CN=ANN"), Str(0x39FE001F, L"ann@x.org"), Int(0x5FFD0003, 3)},
        {Str(0x3001001F, L"Bob"), Str(0x3003001F, L"/O=X/CN=BOB"), Str(0x39FE001F, L"bob@x.org")}},
       "\r\nORGANIZER;CN=\"Ann\":MAILTO:ann@x.org\r\nATTENDEE;CN=\"Bob\";RSVP=TRUE:MAILTO:bob@x.org",
       {}},
      {"the one it was sent for before the organizer's own row",
       {Str(0x5D02001F, L"boss@x.org")},
       {{Str(0x3001001F, L"Ann"), Str(0x39FE001F, L"ann@x.org"), Int(0x5FFD0003, 3)}},
       "\r\nORGANIZER;CN=\"Ann\":MAILTO:boss@x.org",
       {}},
      {"the organizer's own row before the SMTP address beside the sender's entry",
       {Str(0x39FE001F, L"sender@x.org")},
       {{Str(0x39FE001F, L"ann@x.org"), Int(0x5FFD0003, 3)}},
       "\r\nORGANIZER;CN=\"Ann\":MAILTO:ann@x.org",
       {}},
      {"the sender's Exchange entry resolved: the SMTP address beside it first",
       {Str(0x39FE001F, L"sender@x.org"), Str(0x403E001F, L"alt@x.org")},
       {},
       "\r\nORGANIZER;CN=\"Ann\":MAILTO:sender@x.org",
       {}},
      {"then a further address that is one",
       {Str(0x403E001F, L"alt@x.org"), Str(0x5FF6001F, L"shown@x.org")},
       {},
       "\r\nORGANIZER;CN=\"Ann\":MAILTO:alt@x.org",
       {}},
      {"then the display name when it is an address and the further one is not",
       {Str(0x403E001F, L"alt@localhost"), Str(0x5FF6001F, L"shown@x.org")},
       {},
       "\r\nORGANIZER;CN=\"Ann\":MAILTO:shown@x.org",
       {}},
      {"no SMTP address held: the directory path, the name in CN",
       {},
       {{Str(0x3001001F, L"Bob"), Str(0x3002001F, L"EX"), Str(0x3003001F, L"/O=X/CN=BOB")}},
       "\r\nORGANIZER;CN=\"Ann\":MAILTO:" + WStringToUTF8(path) +
           "\r\nATTENDEE;CN=\"Bob\";RSVP=TRUE:MAILTO:/O=X/CN=BOB",
       {}},
  };
  const auto map = MakeNameMap(Entries());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageSpec spec{exchangeSender};
    // The case's properties follow the sender's three, so the item holds all of them.
    spec.props.insert(spec.props.end(), c.organizer.begin(), c.organizer.end());
    spec.recipients = c.rows;
    PSTAppointmentToICSConverter converter(false, true, 1252);
    converter.ResolveNamedProperties(*map);
    std::ostringstream out;
    ASSERT_EQ(converter.Convert(out, nullptr, MakeMessage(spec), nullptr, nullptr, nullptr), 0);
    // Unfolding first lets an expected line match however it was folded. It must be followed
    // directly by END:VEVENT, so nothing is written after it.
    const std::string text = Unfold(MaskUUIDs(out.str()));
    EXPECT_NE(text.find(c.lines + "\r\nEND:VEVENT"), std::string::npos) << text;
    // Each warning names the unreadable property and the node whose heap item is missing, which
    // differs between a property of the message and one in a recipient row.
    std::vector<std::string> losses;
    for (const auto& loss : converter.Losses().Entries()) losses.push_back(LossLine(loss));
    EXPECT_EQ(losses, c.losses);
  }
}

bytes AsBytes(const std::string& text) { return bytes(text.begin(), text.end()); }

// Outlook keeps many bodies only as HTML or as compressed RTF: without a
// plain body their text is the DESCRIPTION. A form that cannot be read is
// recorded and the next one is tried.
TEST(AppointmentWriter, DescriptionFromTheHtmlOrRtfBodyWithoutAPlainOne) {
  // The body forms are tried in order: plain, then HTML, then RTF. A plain body made only of line
  // ends counts as none. HTML gives its paragraphs as lines and leaves out the style sheet in the
  // head, and DESCRIPTION escapes the semicolon. A form whose read fails adds a warning that names
  // the property and the form, and then the next form is tried.
  ScopedZone host("UTC");
  const std::string html = "<html><head><style>p {color: red}</style></head><body><p>One; two</p><p>Three</p></body></html>";
  // The converter reads rtf as compressed RTF whose text is "Vanilla task, not started".
  const auto rtf = ltptest::mela_stream("{\\rtf1\\ansi Vanilla task, not started\\par}");
  struct Case {
    const char* name;
    std::vector<Prop> props;
    std::string description;  // unfolded, empty for none
    std::vector<std::string> losses;
    bool readerOff = false;  // the fallback HTML reader cannot be loaded
  };
  // Four bytes are too few for a compressed-RTF header, so that case writes no DESCRIPTION and
  // records the reason. The last case turns off the fallback HTML reader, and its page then yields
  // no text from any reader.
  const Case cases[] = {
      {"the plain body first", {Str(0x1000001F, L"Plain"), Bin(0x10130102, AsBytes(html)), Bin(0x10090102, rtf)},
       "Plain", {}},
      {"a plain body of line ends alone gives way", {Str(0x1000001F, L"\r\n"), Bin(0x10130102, AsBytes(html))},
       "One\\; two\\nThree", {}},
      {"HTML before RTF", {Bin(0x10130102, AsBytes(html)), Bin(0x10090102, rtf)}, "One\\; two\\nThree", {}},
      {"RTF alone", {Bin(0x10090102, rtf)}, "Vanilla task\\, not started", {}},
      {"an unreadable HTML body gives way to the RTF one", {Int(0x10130102, 0x7FE0), Bin(0x10090102, rtf)},
       "Vanilla task\\, not started",
       {"WARNING: property 0x10130102 (HTML body): " + pimtest::UnreadableHeapItem("0x200024")}},
      {"a damaged RTF body is recorded", {Bin(0x10090102, AsBytes("LZFu"))}, "",
       {"WARNING: property 0x10090102 (RTF body): Invalid compressed-RTF header"}},
      {"a body no reader can make into text is recorded", {Bin(0x10130102, AsBytes(HeavyPage("agenda")))}, "",
       {"WARNING: description: the HTML body could not be made into text"}, true},
  };
  const auto map = MakeNameMap(Entries());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageSpec spec{c.props};
    spec.props.push_back(Time(kCreated, kJan1));
    PSTAppointmentToICSConverter converter(false, true, 1252);
    converter.ResolveNamedProperties(*map);
    std::ostringstream out;
    {
      // The optional keeps the reader off only while Convert runs; leaving the scope turns it back
      // on for the next case.
      std::optional<FallbackReaderOff> off;
      if (c.readerOff) off.emplace();
      ASSERT_EQ(converter.Convert(out, nullptr, MakeMessage(spec), nullptr, nullptr, nullptr), 0);
    }
    const std::string text = Unfold(MaskUUIDs(out.str()));
    // Everything after DTSTAMP must be the DESCRIPTION, when one is expected, followed by the end
    // of the event.
    const std::string head = "\r\nDTSTAMP:20200101T100000Z";
    EXPECT_EQ(text.substr(text.find(head) + head.size()),
              (c.description.empty() ? "" : "\r\nDESCRIPTION:" + c.description) + "\r\nEND:VEVENT\r\n");
    std::vector<std::string> losses;
    for (const auto& loss : converter.Losses().Entries()) losses.push_back(LossLine(loss));
    EXPECT_EQ(losses, c.losses);
  }
}

TEST(AppointmentWriter, DescriptionNoteTextNeedsContent) {
  // The note passed to Convert is added only when the item has content: a body, or an entry in the
  // spec's second list whose 0x7FFD0003 is 0 rather than 2. Without content, DESCRIPTION stays
  // empty; with content, the body and the escaped note each take a continuation line. One
  // converter renders all four items, so this choice must not carry over from one Convert to the
  // next.
  ScopedZone host("UTC");
  const auto map = MakeNameMap(Entries());
  PSTAppointmentToICSConverter c(false, true, 1252);
  c.ResolveNamedProperties(*map);
  const std::wstring note = L"n;1";
  auto render = [&](const MessageSpec& spec) {
    std::ostringstream out;
    c.Convert(out, nullptr, MakeMessage(spec), nullptr, &note, nullptr);
    const std::string s = out.str();
    const auto at = s.find("\r\nDESCRIPTION:");
    // Returns the text from DESCRIPTION to the end of the event, or "" when no DESCRIPTION is
    // written.
    return at == std::string::npos ? std::string() : s.substr(at, s.find("\r\nEND:VEVENT") - at);
  };
  EXPECT_EQ(render({{Time(kCreated, kJan1)}}), "\r\nDESCRIPTION:");
  EXPECT_EQ(render({{Time(kCreated, kJan1), Str(0x1000001F, L"Body")}}), "\r\nDESCRIPTION:\r\n Body\r\n n\\;1");
  MessageSpec hiddenOnly{{Time(kCreated, kJan1)}, {{Int(0x7FFD0003, 2)}}};
  EXPECT_EQ(render(hiddenOnly), "\r\nDESCRIPTION:");
  MessageSpec visible{{Time(kCreated, kJan1)}, {{Int(0x7FFD0003, 0)}}};
  EXPECT_EQ(render(visible), "\r\nDESCRIPTION:\r\n n\\;1");
}

TEST(AppointmentWriter, RecurringMasterAndModifiedOccurrences) {
  // The host is in India, yet every time is written in the item's Pacific zone. kStart 1470150000
  // is 2016-08-02 15:00 UTC, which is 08:00 Pacific daylight time and matches the blob's start
  // offset of 480 minutes. The end offset of 510 gives 08:30. The blob's values come out as
  // FREQ=WEEKLY, BYDAY=TU and COUNT=10.
  ScopedZone host("Asia/Kolkata");
  pimtest::BlobSpec b;
  b.frequency = 0x200B;
  b.type = 1;
  b.specific1 = 0x04;
  b.endType = 0x2022;
  b.count = 10;
  b.startDate = pimtest::Minutes(2016, 8, 2);
  b.startOffset = 8 * 60;
  b.endOffset = 8 * 60 + 30;
  // All three deleted dates go to EXDATE, the two modified ones included. Each modified one is
  // then written again as an event of its own after the master.
  b.deleted = {pimtest::Minutes(2016, 8, 9), pimtest::Minutes(2016, 8, 23), pimtest::Minutes(2016, 8, 30)};
  b.modified = {pimtest::Minutes(2016, 8, 23), pimtest::Minutes(2016, 8, 30)};
  pimtest::ExceptionSpec e1, e2;
  e1.start = pimtest::Minutes(2016, 8, 23, 9);
  e1.end = pimtest::Minutes(2016, 8, 23, 9, 30);
  e1.original = pimtest::Minutes(2016, 8, 23, 8);
  // e1 sets flags 0x0010 together with a location and reads Hall; e2 sets neither and keeps the
  // master's Room.
  e1.flags = 0x0010;
  e1.location = "Hall";
  e1.wideLocation = u"Hall";
  e2.start = pimtest::Minutes(2016, 8, 30, 10);
  e2.end = pimtest::Minutes(2016, 8, 30, 10, 30);
  e2.original = pimtest::Minutes(2016, 8, 30, 8);
  b.exceptions = {e1, e2};
  const std::int64_t created = 1470097599;  // 2016-08-02 00:26:39 UTC
  MessageSpec spec{{Str(0x0037001F, L"Weekly"), Time(kCreated, created), Time(kStart, 1470150000),
                    Time(kEnd, 1470151800), Str(kLocation, L"Room"), Bin(kBlob, b.Blob()),
                    Bin(kZone, pimtest::Pacific().Bytes()), Str(kZoneName, L"Pacific")}};
  // The attachment appears only on the master, not on the two occurrences.
  spec.attachments = {{Str(0x3707001F, L"agenda.txt"), Bin(0x37010102, bytes{'A'})}};
  const std::string text = Render(spec);
  const std::string common = "\r\nSUMMARY:Weekly\r\nCREATED:20160802T002639Z\r\nDTSTAMP:20160802T002639Z";
  const std::string master = kHead + common +
                             "\r\nDTSTART;TZID=\"Pacific\":20160802T080000\r\nDTEND;TZID=\"Pacific\":20160802T083000"
                             "\r\nLOCATION:Room\r\nRRULE:FREQ=WEEKLY;INTERVAL=1;BYDAY=TU;COUNT=10;WKST=SU"
                             "\r\nEXDATE;TZID=\"Pacific\":20160809T080000\r\nEXDATE;TZID=\"Pacific\":20160823T080000"
                             "\r\nEXDATE;TZID=\"Pacific\":20160830T080000"
                             "\r\nATTACH;FMTTYPE=application/octet-stream;ENCODING=BASE64;VALUE=BINARY;X-FILE"
                             "\r\n NAME=agenda.txt:QQ==\r\nEND:VEVENT\r\n";
  const std::string first = kHead + common +
                            "\r\nDTSTART;TZID=\"Pacific\":20160823T090000\r\nDTEND;TZID=\"Pacific\":20160823T093000"
                            "\r\nLOCATION:Hall\r\nEND:VEVENT\r\n";
  const std::string second = kHead + common +
                             "\r\nDTSTART;TZID=\"Pacific\":20160830T100000\r\nDTEND;TZID=\"Pacific\":20160830T103000"
                             "\r\nLOCATION:Room\r\nEND:VEVENT\r\n";
  // The occurrences follow the master directly, in date order. Each repeats SUMMARY, CREATED and
  // DTSTAMP but has neither RRULE nor EXDATE.
  EXPECT_EQ(text.substr(text.find("BEGIN:VEVENT")), master + first + second);
}

// RFC 5545: 75 octets a line, parameters included, never splitting a character.
TEST(AppointmentWriter, EveryLineFoldsAtSeventyFiveOctets) {
  // Every kind of line is pushed past 75 octets: the zone name, summary, organizer and attendee
  // parameters, description, location, categories and an attachment's X-FILENAME. Shape reports
  // the longest physical line and whether any fold splits a UTF-8 character. The unfolded text
  // must then hold each logical line whole.
  ScopedZone host("UTC");
  const std::wstring name = L"Zoë Ünïcödé Pérsön with a long name " + std::wstring(20, L'\u65E5');
  const std::wstring summary = std::wstring(66, L'a') + L"\U0001F600" + std::wstring(90, L'b') + L";,\\";
  // The 100 é are 200 octets of two-octet characters, so several folds fall where a byte-wise cut
  // would split one.
  const std::wstring body = L"First line\r\n" + std::wstring(100, L'\u00E9') + std::wstring(100, L'x');
  const std::wstring zone = L"(UTC-08:00) Pacific Time (US & Canada) with a name longer than one line";
  MessageSpec spec{{Str(0x0037001F, summary), Time(kCreated, kJan1), Time(kStart, kJan1), Str(0x0C1A001F, name),
                    Str(0x0C1E001F, L"SMTP"), Str(0x0C1F001F, L"organizer.with.a.long.address@subdomain.example.com"),
                    Str(kLocation, std::wstring(80, L'\u00FC')), Str(0x1000001F, body),
                    Bin(kKeywords, MultiString({std::wstring(90, L'c'), L"d"})), Bin(kZone, pimtest::Pacific().Bytes()),
                    Str(kZoneName, zone)}};
  spec.recipients = {{Int(0x0C150003, 1), Str(0x3001001F, name), Str(0x3002001F, L"SMTP"),
                      Str(0x3003001F, L"attendee.with.a.long.address@example.com"), Int(0x5FFF0003, 3)}};
  // Backslashes stay as they are in a parameter value; the character after one is still whole.
  std::wstring fileName = L"a file name that goes on " + std::wstring(30, L'\u00E4');
  // Each round adds backslash, é, x, backslash, é. The parameter value keeps the backslashes, and
  // the é after each one must still not be split by a fold.
  for (int i = 0; i < 20; ++i) fileName += L"\\\u00E9x\\\u00E9";
  spec.attachments = {{Str(0x3707001F, fileName + L".bin"),
                       Bin(0x37010102, bytes(300, 0xAB))}};
  const std::string text = Render(spec);
  const auto shape = pimtest::Shape(text);
  EXPECT_LE(shape.longest, 75u) << text;
  EXPECT_FALSE(shape.foldInsideCharacter) << text;
  const std::string unfolded = Unfold(text);
  const std::string nameText = WStringToUTF8(name), zoneText = WStringToUTF8(zone);
  // The summary's last three characters come out escaped as \;\,\\, and the other lines appear as
  // given.
  for (const std::string& line :
       {"\r\nTZID:" + zoneText + "\r\n",
        "\r\nSUMMARY:" + WStringToUTF8(summary.substr(0, summary.size() - 3)) + "\\;\\,\\\\\r\n",
        "\r\nDTSTART;TZID=\"" + zoneText + "\":20200101T020000\r\n",
        "\r\nORGANIZER;CN=\"" + nameText + "\":MAILTO:organizer.with.a.long.address@subdomain.example.com\r\n",
        "\r\nATTENDEE;ROLE=REQ-PARTICIPANT;CN=\"" + nameText +
            "\";RSVP=TRUE;PARTSTAT=ACCEPTED:MAILTO:attendee.with.a.long.address@example.com\r\n",
        "\r\nDESCRIPTION:First line\\n" + WStringToUTF8(body.substr(12)) + "\r\n",
        "\r\nLOCATION:" + WStringToUTF8(std::wstring(80, L'\u00FC')) + "\r\n",
        "\r\nCATEGORIES:" + std::string(90, 'c') + ",d\r\n"})
    EXPECT_NE(unfolded.find(line), std::string::npos) << line << "\nin\n" << text;
  // AttachLines parses each ATTACH line into its parameters and its decoded base64 value.
  const auto attached = pimtest::AttachLines(text);
  ASSERT_EQ(attached.size(), 1u);
  EXPECT_EQ(attached[0].parameters,
            ";FMTTYPE=application/octet-stream;ENCODING=BASE64;VALUE=BINARY;X-FILENAME=" + WStringToUTF8(fileName + L".bin"));
  EXPECT_EQ(attached[0].data, bytes(300, 0xAB));
}

// Attachments go inline, base64, each decoding to its bytes (an OLE object's
// its storage); hidden ones and those without data of their own are left out;
// events and tasks alike, before the alarm.
TEST(AppointmentWriter, VisibleAttachmentsAreInlineAndByteExact) {
  // A name holding ";" is quoted. A 0x7FFD0003 of 2 hides an attachment, while 4 does not. With no
  // type, or a type that is not one, the type is application/octet-stream. The name comes from
  // 0x3707001F, else 0x3704001F, else 0x3001001F, with quotes turned into apostrophes and CR LF
  // dropped. A 0x37050003 of 2 has no data, while 6 is an OLE storage under 0x3701000D, named "OLE
  // object" when nothing else names it. Rows with empty parameters must give no ATTACH line.
  ScopedZone host("UTC");
  bytes data(1000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  bytes storage(20000);  // more than one data block
  // The i / 256 term shifts the pattern every 256 bytes. Plain i * 7 repeats every 256 bytes, so
  // blocks read in the wrong order could still match.
  for (std::size_t i = 0; i < storage.size(); ++i) storage[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  const std::string common = ";ENCODING=BASE64;VALUE=BINARY";
  struct Row {
    const char* name;
    std::vector<Prop> props;
    std::string parameters;  // empty: no line
    bytes data;
  };
  const Row rows[] = {
      {"a type, and a name that must be quoted",
       {Str(0x370E001F, L"image/png"), Str(0x3707001F, L"a;b.png"), Bin(0x37010102, data)},
       ";FMTTYPE=image/png" + common + ";X-FILENAME=\"a;b.png\"",
       data},
      {"hidden", {Int(0x7FFD0003, 2), Str(0x3707001F, L"hidden.png"), Bin(0x37010102, data)}, "", {}},
      {"neither type nor name", {Bin(0x37010102, bytes{1, 2, 3})}, ";FMTTYPE=application/octet-stream" + common,
       bytes{1, 2, 3}},
      {"a type that is not one, the short file name, other flags",
       {Int(0x7FFD0003, 4), Str(0x370E001F, L"not a type"), Str(0x3704001F, L"short.txt"), Bin(0x37010102, bytes{'h', 'i'})},
       ";FMTTYPE=application/octet-stream" + common + ";X-FILENAME=short.txt",
       bytes{'h', 'i'}},
      {"by reference: no data of its own", {Int(0x37050003, 2), Str(0x3707001F, L"link.url")}, "", {}},
      {"the display name, a quote and a line break in it",
       {Str(0x3001001F, L"say \"hi\"\r\n"), Bin(0x37010102, bytes(57, 'x'))},
       ";FMTTYPE=application/octet-stream" + common + ";X-FILENAME=say 'hi'",
       bytes(57, 'x')},
      {"an OLE object, named by its file name",
       {Int(0x37050003, 6), Str(0x3001001F, L"Picture (Device Independent Bitmap)"), Str(0x3707001F, L"ATT51928"),
        Bin(0x3701000D, storage)},
       ";FMTTYPE=application/octet-stream" + common + ";X-FILENAME=ATT51928",
       storage},
      {"an OLE object with its display name alone",
       {Int(0x37050003, 6), Str(0x3001001F, L"Picture (Metafile)"), Bin(0x3701000D, bytes{1, 2, 3})},
       ";FMTTYPE=application/octet-stream" + common + ";X-FILENAME=Picture (Metafile)",
       bytes{1, 2, 3}},
      {"an OLE object without a name", {Int(0x37050003, 6), Bin(0x3701000D, bytes{9})},
       ";FMTTYPE=application/octet-stream" + common + ";X-FILENAME=OLE object",
       bytes{9}},
      {"an OLE object without its storage", {Int(0x37050003, 6), Str(0x3707001F, L"ATT00001")}, "", {}},
  };
  // The reminder gives a VALARM to check ATTACH against, and kTaskStart gives the task a date. The
  // same spec serves both events and tasks.
  MessageSpec spec{{Time(kCreated, kJan1), Int(kReminderSet, 1), Time(kTaskStart, kJan1)}};
  std::vector<const Row*> expected;
  for (const auto& row : rows) {
    spec.attachments.push_back(row.props);
    // Only rows that are expected to appear are kept, in table order, which is the order their
    // ATTACH lines must take.
    if (!row.parameters.empty()) expected.push_back(&row);
  }
  for (const bool task : {false, true}) {
    SCOPED_TRACE(task ? "task" : "event");
    const std::string text = Render(spec, task);
    const auto attached = pimtest::AttachLines(text);
    ASSERT_EQ(attached.size(), expected.size()) << text;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(expected[i]->name);
      EXPECT_EQ(attached[i].parameters, expected[i]->parameters);
      EXPECT_TRUE(attached[i].base64Ok);
      EXPECT_EQ(attached[i].data, expected[i]->data);
    }
    // The last ATTACH must come before the alarm begins.
    EXPECT_LT(text.rfind("\r\nATTACH;"), text.find("\r\nBEGIN:VALARM"));
    EXPECT_LE(pimtest::Shape(text).longest, 75u);
  }
}

// A message attached to a meeting goes as the message the mail converter writes.
TEST(AppointmentWriter, AnEmbeddedMessageIsAttachedAsMessageRfc822) {
  // An attachment method (0x37050003) of 5 marks an embedded message. It is written through the
  // mail converter as message/rfc822, named from its display name plus .eml.
  ScopedZone host("UTC");
  auto node = ltptest::make_pc(0x200024, ToPC({Str(0x0037001F, L"Meet"), Time(kCreated, kJan1)}));
  // The data object is {node id, size} of the subnode holding the message.
  auto props = ToPC({Int(0x37050003, 5), Str(0x3001001F, L"Minutes")});
  // E1 02 00 00 read little-endian is 0x2E1, the id of the subnode added below; the size is 0.
  props.emplace(props.begin() + 1, 0x3701, pstdb::prop_type_object, 0, bytes{0xE1, 0x02, 0, 0, 0, 0, 0, 0}, true);
  auto attachment = ltptest::make_pc(0x8025, props);
  attachment->add_subnode(ltptest::make_pc(0x2E1, ToPC({Str(0x001A001F, L"IPM.Note"), Str(0x0037001F, L"Minutes"),
                                                        Str(0x1000001F, L"What was said")})));
  node->add_subnode(attachment);
  // The attachment table lists node 0x8025 with method 5, and the converter reaches the attachment
  // through this row.
  node->add_subnode(MakeTable(pstdb::nid_attachment_table, {0x37050003}, {{0x8025, {Int(0x37050003, 5)}}}));
  const auto map = MakeNameMap(Entries());
  PSTAppointmentToICSConverter c(false, true, 1252);
  c.ResolveNamedProperties(*map);
  std::ostringstream out;
  EXPECT_EQ(c.Convert(out, nullptr, std::make_shared<pstdb::message>(node, nullptr), nullptr, nullptr, nullptr), 0);
  const auto attached = pimtest::AttachLines(out.str());
  ASSERT_EQ(attached.size(), 1u) << out.str();
  EXPECT_EQ(attached[0].parameters, ";FMTTYPE=message/rfc822;ENCODING=BASE64;VALUE=BINARY;X-FILENAME=Minutes.eml");
  const std::string message(attached[0].data.begin(), attached[0].data.end());
  EXPECT_NE(message.find("Subject: Minutes\r\n"), std::string::npos) << message;
  EXPECT_NE(message.find("What was said"), std::string::npos) << message;
  EXPECT_TRUE(c.Losses().Empty());
}

// An attachment whose data cannot be read is left out with a warning; the
// others and the event are written.
TEST(AppointmentWriter, AnUnreadableAttachmentCostsOnlyItself) {
  // The attachment table lists lost.bin first, so its warning says attachment 1; kept.bin, listed
  // second, is still written.
  ScopedZone host("UTC");
  const auto map = MakeNameMap(Entries());
  PSTAppointmentToICSConverter c(false, true, 1252);
  c.ResolveNamedProperties(*map);
  // The data of "lost.bin" lives in a subnode the file no longer has.
  auto lostProps = ToPC({Int(0x37050003, 1), Str(0x3707001F, L"lost.bin")});
  // The data property points at subnode 0x5F.
  lostProps.insert(lostProps.begin(), ltptest::pc_prop(0x3701, 0x0102, 0, bytes(100, 7), true, 0x5F));
  const auto whole = ltptest::make_pc(0x8045, lostProps);
  // page(0) copies only the node's own bytes. The node rebuilt from it below has no subnodes, so
  // 0x5F cannot be found.
  const auto page = whole->page(0);
  auto node = ltptest::make_pc(0x200024, ToPC({Str(0x0037001F, L"Meet"), Time(kCreated, kJan1)}));
  node->add_subnode(ltptest::make_pc(
      0x8025, ToPC({Int(0x37050003, 1), Str(0x3707001F, L"kept.bin"), Bin(0x37010102, bytes{'k'})})));
  node->add_subnode(std::make_shared<pstdb::memory_node>(0x8045, std::vector<bytes>{bytes(page.begin(), page.end())}));
  node->add_subnode(MakeTable(pstdb::nid_attachment_table, {0x37050003},
                              {{0x8045, {Int(0x37050003, 1)}}, {0x8025, {Int(0x37050003, 1)}}}));
  std::ostringstream out;
  EXPECT_EQ(c.Convert(out, nullptr, std::make_shared<pstdb::message>(node, nullptr), nullptr, nullptr, nullptr), 0);
  const std::string text = out.str();
  EXPECT_NE(text.find("\r\nSUMMARY:Meet\r\n"), std::string::npos) << text;
  const auto attached = pimtest::AttachLines(text);
  ASSERT_EQ(attached.size(), 1u) << text;
  EXPECT_EQ(attached[0].data, bytes{'k'});
  std::vector<std::string> lines;
  for (const auto& loss : c.Losses().Entries()) lines.push_back(LossLine(loss));
  EXPECT_EQ(lines, std::vector<std::string>{"WARNING: attachment 1 (lost.bin): node or tag 0x5f not found"});
}

TEST(AppointmentWriter, TasksAreTodosWithTheirDates) {
  // may1 + 7 h is 07:00 UTC, which is midnight in Los Angeles, and may1 - 5 h is 19:00 UTC on 30
  // April. Both give 20200501, the nearest UTC midnight, whatever the host zone. A start after the
  // due date is dropped, the none date counts as no date, and a reminder without a date writes no
  // alarm.
  ScopedZone host("America/Los_Angeles");
  const std::int64_t may1 = 1588291200, may5 = 1588636800;  // UTC midnights
  const std::int64_t none = 32503680000LL * 4;              // far past year 4500
  struct TaskCase {
    const char* name;
    MessageSpec spec;
    std::string dates;  // the lines between DTSTAMP and CLASS
  };
  const TaskCase cases[] = {
      {"task dates, stored as local midnights west of UTC",
       {{Time(kTaskStart, may1 + 7 * 3600), Time(kTaskDue, may5 + 7 * 3600), Int(kReminderSet, 1),
         Int(kReminderMinutes, 0)}},
       "\r\nDTSTART;VALUE=DATE:20200501\r\nDUE;VALUE=DATE:20200505"},
      {"common dates when the task ones are missing; east of UTC",
       {{Time(kCommonStart, may1 - 5 * 3600), Time(kCommonEnd, may5 - 5 * 3600)}},
       "\r\nDTSTART;VALUE=DATE:20200501\r\nDUE;VALUE=DATE:20200505"},
      {"a task due on the day it starts keeps its start",
       {{Time(kTaskStart, may5), Time(kTaskDue, may5)}},
       "\r\nDTSTART;VALUE=DATE:20200505\r\nDUE;VALUE=DATE:20200505"},
      {"a start after the due date is left out",
       {{Time(kTaskStart, may5), Time(kTaskDue, may1)}},
       "\r\nDUE;VALUE=DATE:20200501"},
      {"Outlook's none date and a reminder without a date",
       {{Time(kTaskStart, none), Int(kReminderSet, 1)}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageSpec spec = c.spec;
    spec.props.push_back(Time(kCreated, kJan1));
    spec.props.push_back(Int(kPrivate, 0));
    spec.props.push_back(Int(kBusy, 2));
    // kStart is in every case, yet no DTSTART comes from it: a task reads only its task or common
    // dates. kBusy likewise writes no TRANSP line for a task.
    spec.props.push_back(Time(kStart, kJan1));
    std::string text = Render(spec, true);
    text = text.substr(text.find("BEGIN:VTODO"));
    std::string expected = "BEGIN:VTODO\r\nUID:*\r\nX-ENTOURAGE_UUID:*\r\nCREATED:20200101T100000Z"
                           "\r\nDTSTAMP:20200101T100000Z" +
                           c.dates + "\r\nCLASS:PUBLIC";
    // Only the first case has both a date and reminder minutes, and its 0 gives TRIGGER:-PT0M.
    const bool alarm = c.dates.size() > 0 && std::string(c.name).find("task dates") == 0;
    if (alarm)
      expected += "\r\nBEGIN:VALARM\r\nX-WR-ALARMUID:*\r\nTRIGGER:-PT0M\r\nACTION:DISPLAY\r\nDESCRIPTION:Reminder\r\nEND:VALARM";
    expected += "\r\nEND:VTODO\r\n";
    EXPECT_EQ(text, expected);
  }
}

// Outlook's status, share done and date completed become STATUS,
// PERCENT-COMPLETE and COMPLETED.
TEST(AppointmentWriter, TasksKeepTheirState) {
  // Status values 0 to 4 give NEEDS-ACTION, IN-PROCESS, COMPLETED, IN-PROCESS and CANCELLED; any
  // other value gives none, and the complete flag alone gives COMPLETED. The share is a fraction:
  // 0.75 gives 75, while a value above 1, below 0 or NaN gives no line. COMPLETED is written in
  // UTC and only for a finished task with a real date, so may5 + 7 h gives 20200505T070000Z.
  ScopedZone host("America/Los_Angeles");
  const std::int64_t may5 = 1588636800;          // a UTC midnight
  const std::int64_t none = 32503680000LL * 4;  // far past year 4500
  // The percentage is stored as the 8 bytes of a double, so the fraction's bit pattern is written
  // as it is.
  auto done = [](double fraction) { return Bin(kPercentComplete, U64(std::bit_cast<std::uint64_t>(fraction))); };
  struct StateCase {
    const char* name;
    std::vector<Prop> props;
    std::string lines;  // between DTSTAMP and CLASS
  };
  const StateCase cases[] = {
      {"not started", {Int(kTaskStatus, 0), done(0)}, "\r\nSTATUS:NEEDS-ACTION\r\nPERCENT-COMPLETE:0"},
      {"three quarters done", {Int(kTaskStatus, 1), done(0.75)}, "\r\nSTATUS:IN-PROCESS\r\nPERCENT-COMPLETE:75"},
      {"complete, with the day it was done",
       {Int(kTaskStatus, 2), done(1), Int(kTaskComplete, 1), Time(kDateCompleted, may5 + 7 * 3600)},
       "\r\nSTATUS:COMPLETED\r\nPERCENT-COMPLETE:100\r\nCOMPLETED:20200505T070000Z"},
      {"the complete flag alone", {Int(kTaskComplete, 1)}, "\r\nSTATUS:COMPLETED"},
      {"waiting on someone else", {Int(kTaskStatus, 3), Int(kTaskComplete, 0)}, "\r\nSTATUS:IN-PROCESS"},
      {"deferred", {Int(kTaskStatus, 4)}, "\r\nSTATUS:CANCELLED"},
      {"a date completed of an unfinished task", {Int(kTaskStatus, 1), Time(kDateCompleted, may5)},
       "\r\nSTATUS:IN-PROCESS"},
      {"Outlook's none as the date completed", {Int(kTaskStatus, 2), Time(kDateCompleted, none)},
       "\r\nSTATUS:COMPLETED"},
      {"an unknown status, a share above the whole", {Int(kTaskStatus, 9), done(1.5)}, ""},
      {"a share that is no number", {done(std::nan(""))}, ""},
      {"a share below nothing", {done(-0.25)}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageSpec spec{c.props};
    spec.props.push_back(Time(kCreated, kJan1));
    spec.props.push_back(Int(kPrivate, 0));
    const std::string text = Render(spec, true);
    EXPECT_EQ(text.substr(text.find("BEGIN:VTODO")),
              "BEGIN:VTODO\r\nUID:*\r\nX-ENTOURAGE_UUID:*\r\nCREATED:20200101T100000Z\r\nDTSTAMP:20200101T100000Z" +
                  c.lines + "\r\nCLASS:PUBLIC\r\nEND:VTODO\r\n");
  }
}

// A task repeats by a pattern of its own (an appointment's without the part
// after it); its days make UNTIL and EXDATE dates, whatever the host's zone.
// The pattern of a blob without exceptions: all but the appointment's last 26 bytes.
bytes TaskPattern(const pimtest::BlobSpec& b) {
  bytes blob = b.Blob();
  blob.resize(blob.size() - 26);
  return blob;
}

// Day 1 of every month from 1 April 2018 until 6 March 2019.
pimtest::BlobSpec MonthlyOnTheFirst() {
  pimtest::BlobSpec monthly;
  monthly.frequency = 0x200C;
  monthly.type = 2;
  monthly.specific1 = 1;
  monthly.endType = 0x2021;
  monthly.count = 12;
  monthly.startDate = pimtest::Minutes(2018, 4, 1);
  monthly.endDate = pimtest::Minutes(2019, 3, 6);
  return monthly;
}

// Five Mondays from 4 May 2020.
pimtest::BlobSpec FiveMondays() {
  pimtest::BlobSpec weekly;
  weekly.specific1 = 0x02;
  weekly.endType = 0x2022;
  weekly.count = 5;
  weekly.startDate = pimtest::Minutes(2020, 5, 4);
  return weekly;
}

// The monthly pattern gives FREQ=MONTHLY and BYMONTHDAY=1, with UNTIL as a date. The weekly one
// has no recurring flag at all, yet it still repeats and lists its deleted Monday as a DATE
// EXDATE. A recurring flag of 0, a pattern of only 7 bytes, or a series stored under the
// appointment's blob tag gives no RRULE.
TEST(AppointmentWriter, TasksRepeatByTheirOwnPattern) {
  ScopedZone host("America/Los_Angeles");
  const auto pattern = TaskPattern;
  const pimtest::BlobSpec monthly = MonthlyOnTheFirst();
  pimtest::BlobSpec weekly = FiveMondays();  // the second one deleted
  weekly.deleted = {pimtest::Minutes(2020, 5, 11)};
  const bytes monthlyPattern = pattern(monthly);
  // The first 7 bytes of a pattern, which are too few to read.
  const bytes cut(monthlyPattern.begin(), monthlyPattern.begin() + 7);
  struct SeriesCase {
    const char* name;
    std::vector<Prop> props;
    std::string lines;  // between CLASS and the end
  };
  const SeriesCase cases[] = {
      {"monthly until a day", {Bin(kTaskRecurrence, monthlyPattern), Int(kTaskRecurring, 1)},
       "\r\nRRULE:FREQ=MONTHLY;INTERVAL=1;BYMONTHDAY=1;UNTIL=20190306;WKST=SU"},
      {"weekly with a deleted occurrence, no recurring flag", {Bin(kTaskRecurrence, pattern(weekly))},
       "\r\nRRULE:FREQ=WEEKLY;INTERVAL=1;BYDAY=MO;COUNT=5;WKST=SU\r\nEXDATE;VALUE=DATE:20200511"},
      {"no longer recurring", {Bin(kTaskRecurrence, monthlyPattern), Int(kTaskRecurring, 0)}, ""},
      {"a pattern cut short", {Bin(kTaskRecurrence, cut), Int(kTaskRecurring, 1)}, ""},
      {"an appointment's series is not a task's", {Bin(kBlob, monthly.Blob())}, ""},
  };
  const std::int64_t april1 = 1522566000;  // 2018-04-01 00:00 in Los Angeles
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageSpec spec{c.props};
    spec.props.push_back(Time(kCreated, kJan1));
    spec.props.push_back(Time(kTaskDue, april1));
    spec.props.push_back(Int(kPrivate, 0));
    const std::string text = Render(spec, true);
    // DUE leads the compared text, and the series lines, when written, come right after CLASS.
    EXPECT_EQ(text.substr(text.find("\r\nDUE")),
              "\r\nDUE;VALUE=DATE:20180401\r\nCLASS:PUBLIC" + c.lines + "\r\nEND:VTODO\r\n");
  }
}

// The first `n` days of a task's series as libical's iterator unfolds them
// from its DTSTART, as calendars built on it do; none when it refuses the
// series, nullopt without libical.
std::optional<std::vector<std::string>> SeriesDays(const std::string& todo, int n) {
#ifdef ORV_HAVE_LIBICAL
  // libical needs a whole calendar, so the VTODO is wrapped in one with the required VERSION and
  // PRODID.
  const std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:test\r\n" + todo + "END:VCALENDAR\r\n";
  icalcomponent* calendar = icalparser_parse_string(text.c_str());
  std::vector<std::string> days;
  // A text that cannot be parsed gives an empty list, not nullopt, so the caller's comparison
  // fails instead of being skipped.
  if (!calendar) return days;
  icalcomponent* task = icalcomponent_get_first_component(calendar, ICAL_VTODO_COMPONENT);
  icalproperty* rule = task ? icalcomponent_get_first_property(task, ICAL_RRULE_PROPERTY) : nullptr;
  // The iterator unfolds the RRULE from the task's DTSTART. Without a VTODO or an RRULE it stays
  // null, and the list stays empty.
  icalrecur_iterator* series =
      rule ? icalrecur_iterator_new(icalproperty_get_rrule(rule), icalcomponent_get_dtstart(task)) : nullptr;
  for (int i = 0; series && i < n; ++i) {
    const icaltimetype day = icalrecur_iterator_next(series);
    // A null time marks the end of the series, which may come before n days.
    if (icaltime_is_null_time(day)) break;
    days.push_back(icaltime_as_ical_string(day));
  }
  if (series) icalrecur_iterator_free(series);
  // Freeing the calendar frees the components and properties taken from it; the iterator is freed
  // on its own.
  icalcomponent_free(calendar);
  return days;
#else
  (void)todo;
  (void)n;
  return std::nullopt;
#endif
}

// A repeating task always has a start: readers unfold a series from DTSTART,
// so one due on the day it starts, or without a start of its own, still
// repeats for them.
TEST(AppointmentWriter, RepeatingTasksAlwaysStartTheirSeries) {
  // A task due on the day it starts keeps that day as DTSTART. Without a start, or with a start
  // after the due date, DTSTART is the due date; a task that does not repeat drops such a late
  // start instead. With no dates at all, DTSTART is the pattern's first day, 4 May 2020, and no
  // DUE is written. april3 is two days after april1.
  ScopedZone host("America/Los_Angeles");
  const auto pattern = TaskPattern;
  const pimtest::BlobSpec monthly = MonthlyOnTheFirst();
  const pimtest::BlobSpec weekly = FiveMondays();
  const Prop everyMonth = Bin(kTaskRecurrence, pattern(monthly));
  const std::int64_t april1 = 1522566000;  // 2018-04-01 00:00 in Los Angeles
  const std::int64_t april3 = april1 + 2 * 86400;
  struct StartCase {
    const char* name;
    std::vector<Prop> props;
    std::string dates;  // the lines between DTSTAMP and CLASS
    std::vector<std::string> days;
  };
  const std::vector<std::string> months = {"20180401", "20180501", "20180601"};
  const StartCase cases[] = {
      {"due on the day it starts",
       {Time(kTaskStart, april1), Time(kTaskDue, april1), everyMonth, Int(kTaskRecurring, 1)},
       "\r\nDTSTART;VALUE=DATE:20180401\r\nDUE;VALUE=DATE:20180401", months},
      {"no start: the due date", {Time(kTaskDue, april1), everyMonth}, "\r\nDTSTART;VALUE=DATE:20180401\r\nDUE;VALUE=DATE:20180401",
       months},
      {"a start after the due date: the due date", {Time(kTaskStart, april3), Time(kTaskDue, april1), everyMonth},
       "\r\nDTSTART;VALUE=DATE:20180401\r\nDUE;VALUE=DATE:20180401", months},
      {"no dates at all: the pattern's first day", {Bin(kTaskRecurrence, pattern(weekly))},
       "\r\nDTSTART;VALUE=DATE:20200504", {"20200504", "20200511", "20200518"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageSpec spec{c.props};
    spec.props.push_back(Time(kCreated, kJan1));
    spec.props.push_back(Int(kPrivate, 0));
    const std::string text = Render(spec, true);
    const std::size_t stamp = text.find("\r\nDTSTAMP:20200101T100000Z");
    ASSERT_NE(stamp, std::string::npos) << text;
    const std::size_t dates = stamp + std::strlen("\r\nDTSTAMP:20200101T100000Z");
    EXPECT_EQ(text.substr(dates, text.find("\r\nCLASS:") - dates), c.dates);
    // Every case must still repeat.
    EXPECT_NE(text.find("\r\nRRULE:"), std::string::npos) << text;
    const auto days = SeriesDays(text.substr(text.find("BEGIN:VTODO")), 3);
    // Without libical there is nothing to unfold, and the days are not checked.
    if (days) EXPECT_EQ(*days, c.days);
  }
}

TEST(AppointmentWriter, DatesStoredAsOleDatesAreRead) {
  ScopedZone host("UTC");
  // 43831.5 days after 1899-12-30 is 2020-01-01 12:00.
  double days = 43831.5;
  std::uint64_t bits;
  std::memcpy(&bits, &days, 8);
  // 0x80000007 shares the start's id, 0x8000, but has type 0x0007 in the low half. The start is
  // still found and read as a day count, which gives 12:00 UTC.
  MessageSpec spec{{Time(kCreated, kJan1), Bin(0x80000007, U64(bits))}};
  EXPECT_NE(Render(spec).find("\r\nDTSTART:20200101T120000Z\r\n"), std::string::npos);
}

// Units that cannot be read cost themselves, not the event: the categories of
// a file cut short (their value subnode is gone), a subject whose heap item is
// missing, and one attendee row of two.
TEST(AppointmentWriter, UnreadableUnitsAreLeftOutAndRecorded) {
  // The subject's value names a heap item that is not there. The categories, 80 names of 30
  // characters, live in subnode 0x5F, which is dropped below, and the second recipient row's name
  // cannot be read. Each of these gives one warning, and the event is still written with its other
  // lines.
  ScopedZone host("UTC");
  const auto map = MakeNameMap(Entries());
  PSTAppointmentToICSConverter c(false, true, 1252);
  c.ResolveNamedProperties(*map);
  const auto categories = MultiString(std::vector<std::wstring>(80, L"a category name of some length"));
  auto node = ltptest::make_pc(0x200024, {{0x0037, 0x001F, 0x7FE0},
                                          {0x3007, 0x0040, 0, U64(Filetime(kJan1)), true},
                                          {0x8000, 0x0040, 0, U64(Filetime(kJan1)), true},
                                          {0x8006, 0x101F, 0, categories, true, 0x5F}});
  const auto page = node->page(0);
  // Rebuilding the node from its first page alone drops subnode 0x5F but keeps the property that
  // points at it. The recipient table is then added as the node's only subnode.
  auto cut = std::make_shared<pstdb::memory_node>(0x200024, std::vector<bytes>{bytes(page.begin(), page.end())});
  cut->add_subnode(MakeTable(pstdb::nid_recipient_table, {0x3001001F, 0x3003001F, 0x0C150003},
                             {{0, {Str(0x3001001F, L"Good Person"), Str(0x3003001F, L"good@example.com"),
                                   Int(0x0C150003, 1)}},
                              {1, {Int(0x3001001F, 0x7FE0), Str(0x3003001F, L"lost@example.com"),
                                   Int(0x0C150003, 1)}}}));
  std::ostringstream out;
  EXPECT_EQ(c.Convert(out, nullptr, std::make_shared<pstdb::message>(cut, nullptr), nullptr, nullptr, nullptr), 0);
  const std::string text = Unfold(MaskUUIDs(out.str()));
  EXPECT_NE(text.find(kHead + "\r\nCREATED:20200101T100000Z\r\nDTSTAMP:20200101T100000Z\r\nDTSTART"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\r\nATTENDEE;ROLE=REQ-PARTICIPANT;CN=\"Good Person\";RSVP=TRUE:MAILTO:good@example.com"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("lost@example.com"), std::string::npos);
  EXPECT_EQ(text.find("CATEGORIES"), std::string::npos);
  EXPECT_EQ(text.find("SUMMARY"), std::string::npos);
  std::vector<std::string> lines;
  for (const auto& loss : c.Losses().Entries()) lines.push_back(LossLine(loss));
  // Rows count from 1, so the second row is recipient row 2. The warnings come in the order the
  // converter reads the units.
  EXPECT_EQ(lines, (std::vector<std::string>{"WARNING: property 0x0037001F: " + pimtest::UnreadableHeapItem("0x200024"),
                                             "WARNING: property 0x8006101F (categories): node or tag 0x5f not found",
                                             "WARNING: recipient row 2: " + pimtest::UnreadableHeapItem("0x692")}));
}

}  // namespace

namespace {

TEST(AppointmentWriter, MimeCopyOnlyForEventsWithContent) {
  // When a MIME stream is given and the item has content (here, a body), Convert returns 2 and
  // writes a MIME copy whose subject carries the prefix. A bare item returns 0 and leaves the
  // stream empty, and the ICS text is written both times. The same converter serves both calls.
  ScopedZone host("UTC");
  const auto map = MakeNameMap(Entries());
  PSTAppointmentToICSConverter c(false, true, 1252);
  c.ResolveNamedProperties(*map);
  const std::wstring prefix = L"Fwd: ";
  std::ostringstream ics, mime;
  auto withBody = MakeMessage({{Str(0x0037001F, L"Hi"), Time(kCreated, kJan1), Str(0x1000001F, L"Body text")}});
  EXPECT_EQ(c.Convert(ics, &mime, withBody, &prefix, nullptr, nullptr), 2);
  EXPECT_NE(mime.str().find("Subject: Fwd: Hi"), std::string::npos) << mime.str();
  EXPECT_NE(mime.str().find("Body text"), std::string::npos);
  EXPECT_NE(ics.str().find("\r\nSUMMARY:Hi\r\n"), std::string::npos);

  std::ostringstream ics2, mime2;
  auto bare = MakeMessage({{Str(0x0037001F, L"Hi"), Time(kCreated, kJan1)}});
  EXPECT_EQ(c.Convert(ics2, &mime2, bare, &prefix, nullptr, nullptr), 0);
  EXPECT_EQ(mime2.str(), "");
}

}  // namespace

namespace {

// The meetings of a real file with attachments: every visible attachment by
// value comes out as one ATTACH line whose bytes are those our reader gives.
TEST(AppointmentWriter, FixtureMeetingAttachmentsComeOutByteExact) {
  // ORV_REQUIRE_FIXTURES and the existence check skip the test when the store file is missing.
  ORV_REQUIRE_FIXTURES();
  const auto path = orvtest::FixturesDir() / "pstextractortest@outlook.com.ost";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " missing";
  ScopedZone host("UTC");
  pstdb::pst file(path.wstring(), true);
  std::map<std::wstring, std::size_t> attachedBySubject;
  pimtest::WalkStore(file, [&](const std::wstring&, const std::wstring& cls,
                               const std::shared_ptr<pstdb::message>& message) {
    if (!pimtest::StartsWithClass(cls, L"IPM.Appointment")) return;
    std::vector<bytes> expected;
    if (message->has_attachment_table()) {
      for (auto it = message->attachment_begin_iterator(), end = message->attachment_end_iterator(); it != end; ++it) {
        const auto attachment = pstdb::attachment_row_dereference(it);
        auto& bag = attachment->get_property_bag();
        // The expected data is what the reader gives for each visible attachment that has data and
        // a method of 1. It is kept in table order, the order the ATTACH lines must take.
        if (IsVisibleAttachment(bag) && bag.has_property(0x37010102) && bag.value_u32(0x37050003) == 1)
          expected.push_back(bag.value_bytes(0x37010102));
      }
    }
    // Meetings without such attachments are skipped.
    if (expected.empty()) return;
    const std::wstring subject = pstdb::read_prop_wstring(message->get_property_bag(), 0x0037001F);
    SCOPED_TRACE(WStringToUTF8(subject));
    PSTAppointmentToICSConverter c(false, true, 1252);
    // Here the name map is the file's own.
    c.ResolveNamedProperties(file);
    std::ostringstream out;
    ASSERT_EQ(c.Convert(out, nullptr, message, nullptr, nullptr, nullptr), 0);
    EXPECT_TRUE(c.Losses().Empty());
    const auto attached = pimtest::AttachLines(out.str());
    ASSERT_EQ(attached.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_TRUE(attached[i].base64Ok);
      EXPECT_EQ(attached[i].data, expected[i]) << "attachment " << i + 1;
    }
    EXPECT_LE(pimtest::Shape(out.str()).longest, 75u);
    attachedBySubject[subject] = attached.size();
  });
  // operator[] gives 0 for a subject never seen, so a walk that missed either meeting fails here.
  EXPECT_EQ(attachedBySubject[L"meeting with attachments"], 3u);
  EXPECT_EQ(attachedBySubject[L"meeting with attachments (jpg, pdf, text)"], 3u);
}

// mtnman's "fully loaded task" repeats on day 1 of every month until
// 6 March 2019 and is three quarters done, as python-icalendar reads it; it
// starts on the day it is due, and its series unfolds from there. "basic task"
// keeps its start too.
TEST(AppointmentWriter, FixtureTaskKeepsItsSeriesAndState) {
  // Every task in the file is rendered and kept by subject; when two tasks share a subject, the
  // later one replaces the earlier.
  ORV_REQUIRE_FIXTURES();
  const auto path = orvtest::FixturesDir() / "mtnman1965@outlook.com.ost";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " missing";
  ScopedZone host("UTC");
  pstdb::pst file(path.wstring(), true);
  std::map<std::wstring, std::string> texts;
  pimtest::WalkStore(file, [&](const std::wstring&, const std::wstring& cls,
                               const std::shared_ptr<pstdb::message>& message) {
    if (!pimtest::StartsWithClass(cls, L"IPM.Task")) return;
    PSTAppointmentToICSConverter c(false, true, 1252);
    c.ResolveNamedProperties(file);
    c.SetTask(true);
    std::ostringstream out;
    ASSERT_EQ(c.Convert(out, nullptr, message, nullptr, nullptr, nullptr), 0);
    EXPECT_TRUE(c.Losses().Empty());
    texts[pstdb::read_prop_wstring(message->get_property_bag(), pstdb::tag_subject)] = out.str();
  });
  const std::string text = texts[L"fully loaded task"];
  const std::string unfolded = Unfold(text);
  // DTSTART equals DUE (1 April 2018), followed by the status and the percentage, in this order on
  // consecutive lines.
  for (const char* line : {"\r\nDTSTART;VALUE=DATE:20180401\r\nDUE;VALUE=DATE:20180401\r\nSTATUS:IN-PROCESS"
                           "\r\nPERCENT-COMPLETE:75\r\n",
                           "\r\nRRULE:FREQ=MONTHLY;INTERVAL=1;BYMONTHDAY=1;UNTIL=20190306;WKST=SU\r\n"})
    EXPECT_NE(unfolded.find(line), std::string::npos) << line << "\nin\n" << text;
  // The series must unfold from DTSTART as the first days of April, May and June.
  if (const auto days = SeriesDays(text.substr(text.find("BEGIN:VTODO")), 3))
    EXPECT_EQ(*days, (std::vector<std::string>{"20180401", "20180501", "20180601"}));
  const std::string basic = Unfold(texts[L"basic task"]);
  EXPECT_NE(basic.find("\r\nDTSTART;VALUE=DATE:20180306\r\nDUE;VALUE=DATE:20180306\r\n"), std::string::npos)
      << basic;

  // python-icalendar reads the same text, and the script prints the frequency, month day, UNTIL,
  // percentage and status on one line. No result means the module is missing, so the test is
  // skipped after the checks above have already run.
  const auto read = orvtest::ReadTodoWithPythonICalendar(
      text,
      "rule = todo['RRULE']\n"
      "print(rule['FREQ'][0], rule['BYMONTHDAY'][0], rule['UNTIL'][0].isoformat(), "
      "int(todo['PERCENT-COMPLETE']), todo['STATUS'])\n");
  if (!read) GTEST_SKIP() << "python3-icalendar missing";
  EXPECT_EQ(*read, "MONTHLY 1 2019-03-06 75 IN-PROCESS\n");
}

}  // namespace

namespace {

// True only for a present, non-empty string, since an empty address counts as none.
bool HoldsText(const pstdb::const_property_object& o, pstdb::prop_tag tag) {
  return o.has_property(tag) && !pstdb::read_prop_wstring(o, tag).empty();
}

// The appointments and tasks of two Exchange files: an ORGANIZER or ATTENDEE
// is a directory path (no "@") only where the item holds no SMTP address for
// that person, and a body held only as HTML or RTF becomes the DESCRIPTION.
TEST(AppointmentWriter, FixtureAddressesAndBodiesAreTheOnesTheItemsHold) {
  // For each organizer and attendee line of every item, a value with no "@" after MAILTO: is
  // allowed only where the item holds no SMTP address for that person, matched by order.
  ORV_REQUIRE_FIXTURES();
  ScopedZone host("UTC");
  // Per file and subject, the unfolded lines of every item with that subject.
  std::map<std::string, std::set<std::string>> lines;
  // values counts the lines checked; requiring more than 300 below stops a walk that finds little
  // from passing.
  std::size_t values = 0;
  for (const char* name : {"mtnman1965@outlook.com.ost", "pstextractortest@outlook.com.ost"}) {
    const auto path = orvtest::FixturesDir() / name;
    // One missing file skips the whole test, including any file already walked.
    if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " missing";
    pstdb::pst file(path.wstring(), true);
    pimtest::WalkStore(file, [&](const std::wstring&, const std::wstring& cls,
                                 const std::shared_ptr<pstdb::message>& message) {
      const bool task = pimtest::StartsWithClass(cls, L"IPM.Task");
      if (!task && !pimtest::StartsWithClass(cls, L"IPM.Appointment")) return;
      const auto& bag = message->get_property_bag();
      const std::string subject =
          bag.has_property(0x0037001F) ? WStringToUTF8(pstdb::read_prop_wstring(bag, 0x0037001F)) : "";
      SCOPED_TRACE(std::string(name) + ": " + subject);
      PSTAppointmentToICSConverter c(false, true, 1252);
      c.ResolveNamedProperties(file);
      c.SetTask(task);
      std::ostringstream out;
      ASSERT_EQ(c.Convert(out, nullptr, message, nullptr, nullptr, nullptr), 0);
      EXPECT_TRUE(c.Losses().Empty());
      // The SMTP addresses each person has in the item: the organizer's, then
      // each attendee's in table order.
      bool organizerSmtp = HoldsText(bag, 0x5D01001F) || HoldsText(bag, 0x5D02001F);
      std::vector<bool> attendeeSmtp;
      if (message->has_recipient_table()) {
        for (auto it = message->recipients_from_first_row(), end = message->recipients_past_last_row(); it != end;
             ++it) {
          const auto row = pstdb::recipient_row_dereference(it);
          const bool smtp = HoldsText(*row, 0x39FE001F);
          // Bit 0x2 of 0x5FFD0003 marks the organizer's own row, which writes no ATTENDEE. Every
          // other row is an attendee, in table order.
          if (row->has_property(0x5FFD0003) && (row->value_u32(0x5FFD0003) & 0x2))
            organizerSmtp = organizerSmtp || smtp;
          else
            attendeeSmtp.push_back(smtp);
        }
      }
      std::size_t attendee = 0;
      std::istringstream text(Unfold(out.str()));
      for (std::string line; std::getline(text, line, '\n');) {
        // getline splits on LF, so the CR of each CR LF is removed here.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines[std::string(name) + ": " + subject].insert(line);
        const bool organizer = line.rfind("ORGANIZER", 0) == 0;
        if (!organizer && line.rfind("ATTENDEE", 0) != 0) continue;
        // ATTENDEE lines are matched to attendee rows by position, and a line past the last row
        // counts as holding no address.
        const bool holds = organizer ? organizerSmtp : attendee < attendeeSmtp.size() && attendeeSmtp[attendee];
        if (!organizer) ++attendee;
        ++values;
        // No "@" after MAILTO: means a directory path was written, which is allowed only where no
        // SMTP address is held.
        if (line.find('@', line.find(":MAILTO:")) == std::string::npos) EXPECT_FALSE(holds) << line;
      }
      // Each attendee row must give exactly one ATTENDEE line.
      EXPECT_EQ(attendee, attendeeSmtp.size());
    });
  }
  EXPECT_GT(values, 300u);
  struct Expected {
    const char* item;
    const char* line;
  } expected[] = {
      {"mtnman1965@outlook.com.ost: Tax Day", "ORGANIZER;CN=\"Mountain Man\":MAILTO:mtnman1965@outlook.com"},
      {"pstextractortest@outlook.com.ost: repeats for 3 days",
       "ORGANIZER;CN=\"pstextractortest@outlook.com\":MAILTO:pstextractortest@outlook.com"},
      // HTML only (36,564 bytes of it).
      {"pstextractortest@outlook.com.ost: repeats for 3 days",
       "DESCRIPTION:Occurs every day effective 8/10/2021 until 8/12/2021 from 12:00 PM to 12:30 PM"},
      // RTF only.
      {"mtnman1965@outlook.com.ost: basic task", "DESCRIPTION:Vanilla task\\, not started"},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.item);
    // The line must be among the item's lines; a subject that was never rendered gives an empty
    // set and fails.
    EXPECT_EQ(lines[e.item].count(e.line), 1u);
  }
}

}  // namespace
