/*
 * Checks how a 48-byte time-zone structure becomes a zone with a TZID and VTIMEZONE text, how a
 * structure that cannot be right is reported, how a zone name is cleaned into a TZID, and what the
 * host's own zone gives. Each table case builds its bytes from a TZSpec, cuts them to a length and
 * calls ZoneFromTZStruct with the name L"Pacific". It then compares the result's fields and one
 * local time formatted through the returned zone. The host test swaps the process zone with
 * ScopedZone, so HostEventTimeZone reads the zone of the enclosing scope.
 */
#include "pim/OutlookTimeZone.h"

#include <gtest/gtest.h>

#include "PimTestSupport.h"
#include "pim/ICalTime.h"
#include "support/ScopedZone.h"

using namespace OrvaneMIMEEngineCommon;

namespace {

// A case with zone false expects no value and skips every other check. The TZID comes from the
// name passed in, not from the offsets: the India case at +05:30 still reads "Pacific". A UTC
// structure gives an empty TZID, so its values are written in Z.
TEST(OutlookTimeZone, StructuresBecomeZonesAndDefinitions) {
  struct Case {
    const char* name;
    pimtest::TZSpec spec;
    std::size_t cut;          // bytes kept of the structure
    bool zone;                // a zone comes out
    const char* tzid;         // "" for UTC values
    const char* vtimezone;    // "" for none
    std::time_t at;           // an instant, and its local time there
    const char* local;
  };
  const std::time_t jul1 = 1593604800;  // 2020-07-01 12:00 UTC
  // The local times follow from the bias in minutes, where UTC is local time plus the bias. At
  // jul1, 12:00 UTC, Pacific daylight time (-7) gives 05:00, India's -330 gives 17:30, and a bias
  // of 480 whose daylight rule was dropped gives 04:00. For Sydney, 1577880000 is 2020-01-01 12:00
  // UTC, and 23:00 shows the daylight offset of +11 in January.
  const Case cases[] = {
      {"Pacific, with daylight time", pimtest::Pacific(), 48, true, "Pacific", nullptr, jul1, "20200701T050000"},
      {"India: no transitions", {-330, 0, 0}, 48, true, "Pacific",
       "BEGIN:VTIMEZONE\r\nTZID:Pacific\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:+0530"
       "\r\nTZOFFSETTO:+0530\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n",
       jul1, "20200701T173000"},
      {"UTC: values in Z without a definition", {0, 0, -60}, 48, true, "", "", jul1, "20200701T120000"},
      {"transition dates out of range: no daylight time", {480, 0, -60, 13, 0, 1, 2, 3, 0, 2, 2}, 48, true, "Pacific",
       nullptr, jul1, "20200701T040000"},
      {"Sydney: daylight time across the new year", {-600, 0, -60, 4, 0, 1, 3, 10, 0, 1, 2}, 48, true, "Pacific",
       nullptr, 1577880000, "20200101T230000"},
      {"47 bytes", pimtest::Pacific(), 47, false, "", "", 0, ""},
      {"a bias of 20 hours", {1200, 0, -60}, 48, false, "", "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = c.spec.Bytes();
    // Cutting to 47 drops the final byte, and that case expects no zone at all.
    bytes.resize(c.cut);
    const auto z = ZoneFromTZStruct(bytes, L"Pacific");
    ASSERT_EQ(z.has_value(), c.zone);
    if (!z) continue;
    EXPECT_EQ(z->tzid, c.tzid);
    if (c.vtimezone) {
      EXPECT_EQ(z->vtimezone, c.vtimezone);
    }
    // Formatting through the returned zone turns a wrong offset or daylight rule into a different
    // wall-clock string.
    EXPECT_EQ(FormatLocalDateTime(c.at, *z->zone), c.local);
  }
}

// A structure that cannot be right says why; a sound one, with or without daylight time, says nothing.
TEST(OutlookTimeZone, StructuresThatCannotBeSayWhy) {
  struct Case {
    const char* name;
    pimtest::TZSpec spec;
    std::size_t cut;
    bool zone;
    const char* fault;
  };
  // A daylight rule that cannot stand still yields a zone, with standard time only, and its fault
  // ends in ": written without daylight time". A bias that makes no offset yields no zone at all.
  const Case cases[] = {
      {"Pacific", pimtest::Pacific(), 48, true, ""},
      {"no daylight time", {-330, 0, 0}, 48, true, ""},
      {"47 bytes", pimtest::Pacific(), 47, false, "its time-zone structure holds 47 of its 48 bytes"},
      {"a bias of 0x7FFFFFFF", {0x7FFFFFFF, 0, -60, 11, 0, 1, 2, 3, 0, 2, 2}, 48, false,
       "its bias of 2147483647 and standard bias of 0 minutes make no offset from UTC"},
      {"a transition in month 13", {480, 0, -60, 13, 0, 1, 2, 3, 0, 2, 2}, 48, true,
       "its daylight-time rule cannot be (a transition on month 3, day 2 of weekday 0 and month 13, day 1 of weekday "
       "0): written without daylight time"},
      {"a transition on weekday 9", {480, 0, -60, 11, 9, 1, 2, 3, 0, 2, 2}, 48, true,
       "its daylight-time rule cannot be (a transition on month 3, day 2 of weekday 0 and month 11, day 1 of weekday "
       "9): written without daylight time"},
      {"a daylight bias of 0x7FFFFFFF", {480, 0, 0x7FFFFFFF, 11, 0, 1, 2, 3, 0, 2, 2}, 48, true,
       "its daylight bias of 2147483647 minutes cannot be: written without daylight time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = c.spec.Bytes();
    bytes.resize(c.cut);
    std::string fault;
    const auto z = ZoneFromTZStruct(bytes, L"Pacific", &fault);
    EXPECT_EQ(z.has_value(), c.zone);
    EXPECT_EQ(fault, c.fault);
    // *c.fault is true only for a non-empty expected fault, so every zone returned together with a
    // fault must have lost its daylight time.
    if (z && *c.fault) {
      EXPECT_FALSE(z->zone->useDaylightTime());
    }
  }
}

// CleanTZID trims the outer spaces and drops double quotes, semicolons, commas, backslashes and
// line breaks, while it keeps parentheses and colons. When nothing is left, it answers "Custom".
TEST(OutlookTimeZone, TZIDKeepsNoQuoteOrSeparator) {
  EXPECT_EQ(CleanTZID(L" (UTC-08:00) \"Pacific\"; Time,\\\r\n "), "(UTC-08:00) Pacific Time");
  EXPECT_EQ(CleanTZID(L"\"\";,"), "Custom");
}

// A UTC host gives neither a TZID nor a VTIMEZONE, so times are written in Z. The inner scope
// ends, restoring the earlier zone, before the Berlin scope begins.
TEST(OutlookTimeZone, HostZone) {
  {
    orvtest::ScopedZone host("UTC");
    const auto z = HostEventTimeZone();
    EXPECT_EQ(z.tzid, "");
    EXPECT_EQ(z.vtimezone, "");
    EXPECT_FALSE(z.itemZone);
  }
  orvtest::ScopedZone host("Europe/Berlin");
  const auto z = HostEventTimeZone();
  EXPECT_EQ(z.tzid, "Europe/Berlin");
  EXPECT_EQ(z.vtimezone.rfind("BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\n", 0), 0u);
  // 15 is the length of "END:VTIMEZONE\r\n", so this checks that the text ends with it.
  EXPECT_EQ(z.vtimezone.substr(z.vtimezone.size() - 15), "END:VTIMEZONE\r\n");
  // Every line is a property line.
  std::size_t at = 0;
  while (at < z.vtimezone.size()) {
    const auto end = z.vtimezone.find("\r\n", at);
    // A line without a closing CR LF fails here, which also stops the loop from running on with
    // npos. Each line must hold a colon between its name and its value.
    ASSERT_NE(end, std::string::npos);
    EXPECT_NE(z.vtimezone.substr(at, end - at).find(':'), std::string::npos);
    at = end + 2;
  }
}

}  // namespace
