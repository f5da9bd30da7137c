/*
 * Tests ICSToCalendarEventViewConverter, whose Parse reads iCalendar text handed over as shared
 * bytes and returns 0 when it reads. It fills public fields from the event lines. A later VEVENT
 * overrides the fields it sets, and fields only an earlier one set stay. The tests cover
 * unescaping, start times in Unix seconds under TZID, UTC, date and floating forms, the flag for
 * dates and recurrence, the reset between calls, and the static ParseCalendarAddress.
 */
#include "pim/ICSToCalendarEventViewConverter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace OrvaneMIMEEngineCommon {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Pair = std::pair<std::wstring, std::wstring>;

std::shared_ptr<OVVectorData> Bytes(const std::string& text) {
  return std::make_shared<OVVectorData>(std::make_shared<std::vector<unsigned char>>(text.begin(), text.end()));
}

// Wraps the body in one calendar and one event; each body line must end with its own CRLF.
std::string Event(const std::string& body) {
  return "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\n" + body + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

TEST(ICSToCalendarEventViewConverterTest, FieldsOfOneEvent) {
  ICSToCalendarEventViewConverter view;
  // Covers a folded ATTENDEE line, a CN quoted because it holds ; and a comma, an uppercase
  // MAILTO, and a quoted TZID.
  const std::string text = Event(
      "UID:abc\\,def\r\n"
      "SUMMARY:Team \xE6\x97\xA5 sync\r\n"
      "DESCRIPTION:line1\\nline2\r\n"
      "LOCATION:Room 1\\, floor 2\r\n"
      "DTSTART:20240305T090000Z\r\n"
      "DTEND;TZID=\"America/Los_Angeles\":20240305T100000\r\n"
      "ORGANIZER;CN=\"Front Desk\":MAILTO:desk@example.com\r\n"
      "ATTENDEE;ROLE=REQ-PARTICIPANT;CN=\"Doe; John, Jr.\";RSVP=TRUE:mailto:john@example.com\r\n"
      "ATTENDEE;CN=Front Desk:mailto:\r\n desk2@example.com\r\n"
      "ATTENDEE:MAILTO:bare@example.com\r\n");
  EXPECT_EQ(view.Parse(Bytes(text)), 0);
  // UID is kept as written, escape and all, while SUMMARY, DESCRIPTION and LOCATION are unescaped.
  EXPECT_EQ(view.uid, "abc\\,def");
  EXPECT_EQ(view.summary, L"Team 日 sync");
  EXPECT_EQ(view.description, L"line1\nline2");
  EXPECT_EQ(view.location, L"Room 1, floor 2");
  // Each description and location value followed by a newline, in the order the lines come.
  EXPECT_EQ(view.searchText, L"line1\nline2\nRoom 1, floor 2\n");
  EXPECT_EQ(view.start, 1709629200);        // 2024-03-05 09:00 UTC
  EXPECT_EQ(view.end, 1709629200 + 9 * 3600);  // 10:00 in Los Angeles (PST) is 18:00 UTC
  EXPECT_EQ(view.organizerName, L"Front Desk");
  EXPECT_EQ(view.organizerAddress, L"desk@example.com");
  EXPECT_THAT(view.attendees, ElementsAre(Pair{L"Doe; John, Jr.", L"john@example.com"},
                                          Pair{L"Front Desk", L"desk2@example.com"}, Pair{L"", L"bare@example.com"}));
  // DTEND is a time rather than a date and there is no RRULE, so the flag stays clear.
  EXPECT_FALSE(view.dateOnlyOrRecurring);
  EXPECT_TRUE(view.recurrenceRule.empty());
}

TEST(ICSToCalendarEventViewConverterTest, DateTimes) {
  // The host zone (TZ) applies to DATE values, floating times and unknown zone ids.
  struct Case {
    const char* name;
    std::string line;
    std::int64_t expected;
    bool dateOnly;
  };
  // The date, unknown-zone and floating rows expect UTC values, so they hold when the host zone is
  // UTC. Kolkata's 12:00 is 06:30 UTC, 19800 seconds earlier. Unreadable values give a start of 0,
  // yet Parse still returns 0.
  const Case cases[] = {
      {"date", "DTSTART;VALUE=DATE:20240401", 1711929600, true},
      {"UTC", "DTSTART:20240401T120000Z", 1711972800, false},
      {"known zone", "DTSTART;TZID=Asia/Kolkata:20240401T120000", 1711972800 - 5 * 3600 - 1800, false},
      {"known zone quoted", "DTSTART;TZID=\"Asia/Kolkata\":20240401T120000", 1711972800 - 5 * 3600 - 1800, false},
      {"unknown zone", "DTSTART;TZID=\"(UTC-08:00) Pacific Time\":20240401T120000", 1711972800, false},
      {"floating", "DTSTART:20240401T120000", 1711972800, false},
      {"four digits", "DTSTART:2024", 0, false},
      {"garbage", "DTSTART:2024xx01T120000", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ICSToCalendarEventViewConverter view;
    EXPECT_EQ(view.Parse(Bytes(Event(c.line + "\r\n"))), 0);
    EXPECT_EQ(view.start, c.expected);
    EXPECT_EQ(view.dateOnlyOrRecurring, c.dateOnly);
  }
}

TEST(ICSToCalendarEventViewConverterTest, RecurrenceAndDateEndSetTheFlag) {
  ICSToCalendarEventViewConverter view;
  EXPECT_EQ(view.Parse(Bytes(Event("DTSTART:20240101T090000Z\r\nRRULE:FREQ=WEEKLY;BYDAY=TU\\,WE\r\n"))), 0);
  EXPECT_TRUE(view.dateOnlyOrRecurring);
  EXPECT_EQ(view.recurrenceRule, L"FREQ=WEEKLY;BYDAY=TU,WE");

  // Reusing the view: a date-only DTEND sets the flag on its own, and the earlier call's rule is
  // gone.
  EXPECT_EQ(view.Parse(Bytes(Event("DTSTART:20240101T090000Z\r\nDTEND:20240102\r\n"))), 0);
  EXPECT_TRUE(view.dateOnlyOrRecurring);
  EXPECT_TRUE(view.recurrenceRule.empty());
}

TEST(ICSToCalendarEventViewConverterTest, OnlyTheInnermostVEventCounts) {
  ICSToCalendarEventViewConverter view;
  // The second event's summary and start win, and the LOCATION that only the first event set
  // stays. The attendees of both events add up. The VALARM and VTODO descriptions reach neither
  // description nor searchText.
  const std::string text =
      "BEGIN:VCALENDAR\r\nSUMMARY:calendar\r\nBEGIN:VTIMEZONE\r\nTZID:X\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
      "END:STANDARD\r\nEND:VTIMEZONE\r\n"
      "BEGIN:VEVENT\r\nSUMMARY:first\r\nLOCATION:A\r\nATTENDEE:mailto:a\r\nDTSTART:20240101T000000Z\r\n"
      "BEGIN:VALARM\r\nDESCRIPTION:Reminder\r\nSUMMARY:alarm\r\nEND:VALARM\r\nEND:VEVENT\r\n"
      "BEGIN:VTODO\r\nSUMMARY:task\r\nDESCRIPTION:todo\r\nEND:VTODO\r\n"
      "BEGIN:VEVENT\r\nSUMMARY:second\r\nDESCRIPTION:B\r\nATTENDEE:mailto:b\r\nDTSTART:20240102T000000Z\r\n"
      "END:VEVENT\r\nEND:VCALENDAR\r\n";
  EXPECT_EQ(view.Parse(Bytes(text)), 0);
  EXPECT_EQ(view.summary, L"second");
  EXPECT_EQ(view.start, 1704153600);
  EXPECT_EQ(view.location, L"A");
  EXPECT_EQ(view.description, L"B");
  EXPECT_EQ(view.searchText, L"A\nB\n");
  EXPECT_THAT(view.attendees, ElementsAre(Pair{L"", L"a"}, Pair{L"", L"b"}));
}

TEST(ICSToCalendarEventViewConverterTest, TodoOnlyLeavesTheViewEmpty) {
  ICSToCalendarEventViewConverter view;
  EXPECT_EQ(view.Parse(Bytes("BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nSUMMARY:task\r\nDTSTART:20240101\r\nEND:VTODO\r\n"
                             "END:VCALENDAR\r\n")),
            0);
  EXPECT_TRUE(view.summary.empty());
  EXPECT_EQ(view.start, 0);
  EXPECT_FALSE(view.dateOnlyOrRecurring);
}

TEST(ICSToCalendarEventViewConverterTest, ParseResetsAndFailureKeepsEarlierFields) {
  ICSToCalendarEventViewConverter view;
  EXPECT_EQ(view.Parse(Bytes(Event("SUMMARY:old\r\nRRULE:FREQ=DAILY\r\nATTENDEE:mailto:x\r\n"))), 0);
  // The text has no END lines and an empty parameter value on LOCATION. Parse returns 2, keeps the
  // summary read before the bad line, sets nothing after it, and clears what the earlier call set.
  EXPECT_EQ(view.Parse(Bytes("BEGIN:VEVENT\r\nSUMMARY:new\r\nLOCATION;X=:y\r\nDESCRIPTION:lost\r\n")), 2);
  EXPECT_EQ(view.summary, L"new");
  EXPECT_TRUE(view.location.empty());
  EXPECT_TRUE(view.description.empty());
  EXPECT_TRUE(view.attendees.empty());
  EXPECT_FALSE(view.dateOnlyOrRecurring);
}

TEST(ICSToCalendarEventViewConverterTest, CalendarAddress) {
  struct Case {
    const char* name;
    ContentLineParameters parameters;
    std::string value;
    Pair expected;
  };
  // CN matches regardless of case and the first one wins, and a lone quote character is kept. The
  // name stays escaped, while the address is unescaped after a mailto prefix of any case.
  const Case cases[] = {
      {"quoted name", {{"CN", "\"Front Desk\""}}, "MAILTO:desk", {L"Front Desk", L"desk"}},
      {"first CN wins", {{"cn", "A"}, {"CN", "B"}}, "mailto:a@b", {L"A", L"a@b"}},
      {"no CN", {{"ROLE", "CHAIR"}}, "mailto:x", {L"", L"x"}},
      {"empty quoted name", {{"CN", "\"\""}}, "mailto:x", {L"", L"x"}},
      {"single quote character kept", {{"CN", "\""}}, "x", {L"\"", L"x"}},
      {"name not unescaped", {{"CN", "a\\,b"}}, "mailto:a\\,b", {L"a\\,b", L"a,b"}},
      {"no mailto", {}, "urn:uuid:1", {L"", L"urn:uuid:1"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ICSToCalendarEventViewConverter::ParseCalendarAddress(c.parameters, c.value), c.expected) << c.name;
}

}  // namespace
}  // namespace OrvaneMIMEEngineCommon
