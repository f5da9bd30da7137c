/*
 * Tests the date helpers: RFC 2822, display, iCalendar, ctime and ISO formatting, iCalendar and
 * pattern parsing, and the conversion of Outlook minutes since 1601. A parameterised suite sets
 * the process zone with ScopedZone for each row of kHostZones and compares every call that takes
 * no zone against that row's strings. The other tests pin the host zone to UTC or Berlin, check
 * that short caller buffers are cut and terminated, and compare formatting and parsing against
 * ICU's own SimpleDateFormat over fixed and pseudo-random instants.
 */
#include "core/DateUtils.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/ScopedZone.h"

using namespace OrvaneMIMEEngineCommon;
using orvtest::ScopedZone;

namespace {

// The unique_ptr takes ownership of the zone that ICU allocates for the invariant-character ID.
std::unique_ptr<icu::TimeZone> Zone(const char* id) {
  return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createTimeZone(icu::UnicodeString(id, -1, US_INV)));
}

// The buffer is pre-filled with 'x' and read back as a C string, so the result is whatever the
// formatter wrote up to its terminator.
std::string ICal(std::time_t t, const icu::TimeZone* zone, bool dateOnly) {
  char buffer[32];
  std::memset(buffer, 'x', sizeof buffer);
  FormatICalDateTime(&t, buffer, sizeof buffer, zone, dateOnly);
  return buffer;
}

// A nullptr zone means the host zone, as the per-zone ctime rows show. "untouched" survives only
// if the formatter writes nothing.
std::string CTime(std::time_t t, const icu::TimeZone* zone = nullptr) {
  char buffer[256] = "untouched";
  FormatCTimeDate(&t, buffer, sizeof buffer, zone);
  return buffer;
}

// Takes no zone, so the date is the host's. The New York row shows kEarlyJan1 turning into
// 2019-12-31.
std::string ISO(std::time_t t) {
  char buffer[32] = "untouched";
  FormatISODate(&t, buffer, sizeof buffer);
  return buffer;
}

constexpr std::time_t kNoonJan1 = 1577880000;    // 2020-01-01 12:00:00 UTC
constexpr std::time_t kNoonJul1 = 1593604800;    // 2020-07-01 12:00:00 UTC
// 02:00 UTC is chosen so that a zone five hours behind UTC is still on the previous day.
constexpr std::time_t kEarlyJan1 = 1577844000;   // 2020-01-01 02:00:00 UTC
constexpr std::time_t kJan5Of2025 = 1736035200;  // 2025-01-05 00:00:00 UTC

// Everything that depends on the host's zone, in one zone per row.
struct HostZoneCase {
  const char* tz;
  std::int32_t rawOffset;  // seconds, standard time
  // The offset in effect on kNoonJul1; a July value must be parsed with it. It equals rawOffset
  // for UTC.
  std::int32_t summerOffset;
  const char* rfc2822;     // kNoonJan1, no zone
  const wchar_t* display;  // kNoonJan1, no zone
  // Same as display with the numeric offset appended, from FormatDisplayDate with its third
  // argument true.
  const wchar_t* displayWithZone;
  // No zone is passed, so the local time carries no 'Z' suffix.
  const char* ical;  // kNoonJan1, no zone
  const char* ctime;
  // Also yields the date-only iCalendar expectation once its two hyphens are stripped.
  const char* isoEarly;  // kEarlyJan1
};

// One zone with no offset, one east and one west of UTC, both with summer time. New York's −5 h
// moves kEarlyJan1 into 2019.
const HostZoneCase kHostZones[] = {
    {"UTC", 0, 0, "Wed, 01 Jan 2020 12:00:00 +0000", L"Wed, 01 Jan 2020 12:00 PM", L"Wed, 01 Jan 2020 12:00 PM +0000",
     "20200101T120000", "Wed Jan 01 12:00:00 2020", "2020-01-01"},
    {"Europe/Berlin", 3600, 7200, "Wed, 01 Jan 2020 13:00:00 +0100", L"Wed, 01 Jan 2020 01:00 PM",
     L"Wed, 01 Jan 2020 01:00 PM +0100", "20200101T130000", "Wed Jan 01 13:00:00 2020", "2020-01-01"},
    {"America/New_York", -18000, -14400, "Wed, 01 Jan 2020 07:00:00 -0500", L"Wed, 01 Jan 2020 07:00 AM",
     L"Wed, 01 Jan 2020 07:00 AM -0500", "20200101T070000", "Wed Jan 01 07:00:00 2020", "2019-12-31"},
};

// gtest finds this overload by argument-dependent lookup and prints a failing parameter as its
// zone ID.
void PrintTo(const HostZoneCase& c, std::ostream* os) { *os << c.tz; }

class DateInHostZone : public ::testing::TestWithParam<HostZoneCase> {};

TEST_P(DateInHostZone, FormatsAndParsesInTheHostZone) {
  const HostZoneCase& c = GetParam();
  // Every call below that is given no zone reads this zone, until the scope ends.
  ScopedZone zone(c.tz);
  // An owned GMT clone for the checks whose answer must not depend on the host zone.
  std::unique_ptr<icu::TimeZone> gmt(icu::TimeZone::getGMT()->clone());

  // The raw offset, not the current one. Berlin gives 3600 whatever the season.
  EXPECT_EQ(GetLocalUTCOffsetSeconds(), c.rawOffset);

  EXPECT_EQ(FormatRFC2822Date(&kNoonJan1), c.rfc2822);
  EXPECT_EQ(FormatRFC2822Date(&kNoonJan1, gmt.get()), "Wed, 01 Jan 2020 12:00:00 +0000");

  EXPECT_EQ(FormatDisplayDate(&kNoonJan1), c.display);
  EXPECT_EQ(FormatDisplayDate(&kNoonJan1, nullptr, true), c.displayWithZone);
  EXPECT_EQ(FormatDisplayDate(&kNoonJan1, gmt.get(), true), L"Wed, 01 Jan 2020 12:00 PM +0000");

  EXPECT_EQ(ICal(kNoonJan1, nullptr, false), c.ical);
  EXPECT_EQ(ICal(kNoonJan1, nullptr, true), "20200101");
  EXPECT_EQ(ICal(kNoonJan1, gmt.get(), false), "20200101T120000Z");
  // Erasing index 7 before index 4 keeps index 4 pointing at the first hyphen, so "2019-12-31"
  // becomes "20191231".
  EXPECT_EQ(ICal(kEarlyJan1, nullptr, true), std::string(c.isoEarly).erase(7, 1).erase(4, 1));

  EXPECT_EQ(CTime(kNoonJan1), c.ctime);
  EXPECT_EQ(CTime(kNoonJan1, gmt.get()), "Wed Jan 01 12:00:00 2020");
  EXPECT_EQ(ISO(kEarlyJan1), c.isoEarly);

  // Values without 'Z' and without a known TZID are read in the host's zone.
  EXPECT_EQ(ParseICalDateTime("20200101T120000", ""), kNoonJan1 - c.rawOffset);
  // An unknown TZID falls back to the host zone, exactly like an empty one.
  EXPECT_EQ(ParseICalDateTime("20200101T120000", "No/Such_Zone"), kNoonJan1 - c.rawOffset);
  // A date-only value reads as local midnight: in Berlin, 1577880000 − 43200 − 3600 = 1577833200.
  EXPECT_EQ(ParseICalDateTime("20200101", ""), kNoonJan1 - 12 * 3600 - c.rawOffset);
  // July uses the summer offset, so in Berlin the result is 1593604800 − 7200.
  EXPECT_EQ(ParseICalDateTime("20200701T120000", ""), kNoonJul1 - c.summerOffset);
  // Zone-independent readings.
  EXPECT_EQ(ParseICalDateTime("20200101T120000Z", "America/New_York"), kNoonJan1);
  // Noon in New York is 17:00 UTC: 1577880000 + 5 × 3600 = 1577898000, whatever the host zone.
  EXPECT_EQ(ParseICalDateTime("20200101T120000", "America/New_York"), 1577898000);
  // Tokyo is UTC+9, so midnight there on Jan 1 is 15:00 UTC on Dec 31.
  EXPECT_EQ(ParseICalDateTime("20200101", "Asia/Tokyo"), kNoonJan1 - 12 * 3600 - 9 * 3600);

  // The build date: __DATE__ pads a one-digit day with a blank.
  EXPECT_EQ(ParseDateWithPattern("Jan  5 2025", "MMM dd yyyy"), kJan5Of2025 - c.rawOffset);
  // The zero-padded day must parse the same as the blank-padded one.
  EXPECT_EQ(ParseDateWithPattern("Jan 05 2025", "MMM dd yyyy"), kJan5Of2025 - c.rawOffset);
  // 1797033600 is 2026-12-12 00:00 UTC, shifted by the host's raw offset.
  EXPECT_EQ(ParseDateWithPattern("Dec 12 2026", "MMM dd yyyy"), 1797033600 - c.rawOffset);
}

INSTANTIATE_TEST_SUITE_P(Zones, DateInHostZone, ::testing::ValuesIn(kHostZones),
                         [](const auto& info) {
                           std::string name = info.param.tz;
                           // gtest test names allow only letters, digits and underscores, so
                           // "America/New_York" becomes "America_New_York".
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

TEST(DateUtils, GetLocalUTCOffsetSecondsIgnoresSummerTime) {
  ScopedZone zone("Europe/Berlin");
  // Whatever the date today, the raw (winter) offset.
  EXPECT_EQ(GetLocalUTCOffsetSeconds(), 3600);
}

// With the host in UTC, the passed zone alone decides the suffix. GMT and UTC give 'Z', and
// date-only values carry none.
TEST(DateUtils, ICalendarZoneChoosesTheZSuffix) {
  ScopedZone host("UTC");
  auto london = Zone("Europe/London");
  auto tokyo = Zone("Asia/Tokyo");
  auto utc = Zone("UTC");
  const std::time_t zero = 0;
  EXPECT_EQ(ICal(zero, icu::TimeZone::getGMT(), false), "19700101T000000Z");
  EXPECT_EQ(ICal(zero, icu::TimeZone::getGMT(), true), "19700101");
  EXPECT_EQ(ICal(zero, utc.get(), false), "19700101T000000Z");
  // Raw offset 0 but daylight saving: a local time, no 'Z'.
  EXPECT_EQ(ICal(kNoonJul1, london.get(), false), "20200701T130000");
  EXPECT_EQ(ICal(kNoonJan1, london.get(), false), "20200101T120000");
  // Tokyo adds nine hours to 12:00 UTC, so the time is 21:00, written without 'Z'.
  EXPECT_EQ(ICal(kNoonJan1, tokyo.get(), false), "20200101T210000");
  EXPECT_EQ(ICal(kNoonJan1, tokyo.get(), true), "20200101");
  EXPECT_EQ(FormatRFC2822Date(&zero, icu::TimeZone::getGMT()), "Thu, 01 Jan 1970 00:00:00 +0000");
  // The default nullptr zone reads the host zone, which is UTC here.
  EXPECT_EQ(CTime(zero), "Thu Jan 01 00:00:00 1970");
}

TEST(DateUtils, OutlookMinutes) {
  // Minute 0 is 1601-01-01 00:00 UTC, 11644473600 s before the Unix epoch; 194074560 minutes × 60
  // is exactly that span.
  EXPECT_EQ(Minutes1601ToUnixTime(0), -11644473600LL);
  EXPECT_EQ(Minutes1601ToUnixTime(194074560), 0);
  // The largest 32-bit count must not overflow: 4294967295 × 60 needs 64-bit arithmetic.
  EXPECT_EQ(Minutes1601ToUnixTime(0xFFFFFFFFu), 4294967295LL * 60 - 11644473600LL);

  // 26297280 = 18262 days × 1440. 18262 days is 50 years of 365 days plus 12 leap days, from 1970
  // to 2020.
  const std::uint32_t minutes = 194074560 + 26297280;  // 2020-01-01 00:00 UTC
  char buffer[32];
  FormatICalDateTimeFromMinutes(&minutes, buffer, sizeof buffer, icu::TimeZone::getGMT(), false);
  EXPECT_STREQ(buffer, "20200101T000000Z");
  FormatICalDateTimeFromMinutes(&minutes, buffer, sizeof buffer, icu::TimeZone::getGMT(), true);
  EXPECT_STREQ(buffer, "20200101");
}

TEST(DateUtils, ParseICalDateTimeRejectsOtherShapes) {
  // The host is Berlin and the TZID is Paris, both non-zero offsets. A 'Z' value reading as
  // kNoonJan1 therefore shows that 'Z' overrides both, and any text after the 'Z' is ignored.
  ScopedZone host("Europe/Berlin");
  struct Row {
    const char* value;
    std::time_t expected;
  };
  const Row rows[] = {
      {"20200101T120000Z", kNoonJan1},
      {"20200101T120000Zjunk", kNoonJan1},
      {"", 0},
      {"2020-01-01", 0},           // 10 characters
      {"20200101X120000", 0},      // no 'T' at index 8
      {"202001011", 0},            // 9 to 14 characters
      {"20200101T1200", 0},
      {"20200101T12000", 0},
      {"abcdefgh", 0},             // right length, unreadable
      {"abcdefghTijklmn", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(ParseICalDateTime(row.value, "Europe/Paris"), row.expected);
  }
}

TEST(DateUtils, ParseDateWithPatternFailuresGiveZero) {
  ScopedZone host("UTC");
  EXPECT_EQ(ParseDateWithPattern("not a date", "MMM dd yyyy"), 0);
  EXPECT_EQ(ParseDateWithPattern("", "yyyy-MM-dd"), 0);
  // A date-only pattern in UTC gives midnight: 1577880000 − 43200 = 1577836800.
  EXPECT_EQ(ParseDateWithPattern("2020-01-01", "yyyy-MM-dd"), kNoonJan1 - 12 * 3600);
}

// The build date is the compiler's __DATE__, whose one-digit days are padded with a blank.
TEST(DateUtils, BuildDatesReadWhateverTheDefaultLocale) {
  struct Row {
    const char* text;
    std::time_t expected;
  };
  // 1709164800 is the leap day 2024-02-29 at 00:00 UTC.
  const Row rows[] = {
      {"Jan  5 2025", kJan5Of2025},
      {"Dec 12 2026", 1797033600},
      {"Feb 29 2024", 1709164800},
  };
  ScopedZone host("UTC");
  // French month abbreviations differ from English ones. Getting the same instants under a French
  // default locale shows that the parse does not follow the default locale.
  for (const icu::Locale& locale : {icu::Locale::getUS(), icu::Locale::getFrance()}) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(locale, status);  // the scoped zone restores the locale
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(locale.getName()) + " " + row.text);
      EXPECT_EQ(ParseDateWithPattern(row.text, "MMM dd yyyy"), row.expected);
    }
  }
}

TEST(DateUtils, CallerBuffersAreCutAndTerminated) {
  // Every call here gets a short size. Size 10 keeps 9 characters plus the NUL, size 0 writes
  // nothing at all (not even a terminator), ISO with 5 keeps the year, and iCalendar with 9 keeps
  // the date but drops "T120000Z".
  ScopedZone host("UTC");
  char buffer[16];
  std::memset(buffer, 'x', sizeof buffer);
  FormatCTimeDate(&kNoonJan1, buffer, 10);
  EXPECT_STREQ(buffer, "Wed Jan 0");

  std::memset(buffer, 'x', sizeof buffer);
  FormatCTimeDate(&kNoonJan1, buffer, 0);
  EXPECT_EQ(buffer[0], 'x');

  std::memset(buffer, 'x', sizeof buffer);
  FormatISODate(&kNoonJan1, buffer, 5);
  EXPECT_STREQ(buffer, "2020");

  std::memset(buffer, 'x', sizeof buffer);
  FormatICalDateTime(&kNoonJan1, buffer, 9, icu::TimeZone::getGMT(), false);
  EXPECT_STREQ(buffer, "20200101");
}

// The quick reading of well-formed values agrees with the pattern parse it
// stands in for, in every kind of zone and across daylight-saving changes
// (a skipped and a repeated local hour), and follows a change of host zone.
TEST(DateUtils, ParseICalDateTimeMatchesThePatternParse) {
  // An independent reference built on a US-locale SimpleDateFormat. An 8-character value uses the
  // date-only pattern, a 'Z' at index 15 means GMT, and otherwise the TZID's zone applies. With
  // nullptr the formatter's default zone is used, which must match the host zone for the
  // comparison to hold.
  auto reference = [](const std::string& value, const char* zoneId) -> std::time_t {
    UErrorCode status = U_ZERO_ERROR;
    const char* pattern = value.size() == 8 ? "yyyyMMdd" : "yyyyMMdd'T'HHmmss";
    icu::SimpleDateFormat format(icu::UnicodeString(pattern, -1, US_INV), icu::Locale::getUS(), status);
    if (value.size() >= 16 && value[15] == 'Z')
      format.setTimeZone(*icu::TimeZone::getGMT());
    else if (zoneId)
      format.setTimeZone(*Zone(zoneId));
    const UDate date = format.parse(icu::UnicodeString::fromUTF8(value), status);
    // Failure maps to 0, the same value ParseICalDateTime returns. ICU milliseconds are divided
    // down to seconds.
    return U_FAILURE(status) ? 0 : static_cast<std::time_t>(date / 1000);
  };
  // US skipped and repeated hours (10 Mar, 3 Nov 2024), European ones (31 Mar, 27 Oct 2024), a
  // leap day, the impossible 31 Feb and 31 Sep, years 1 and 9999, a 'Z' value and date-only
  // values. Whatever the reference makes of each, the function must agree.
  const char* values[] = {"20240310T023000", "20241103T013000", "20240331T023000", "20241027T023000",
                          "20240229T120000", "20240231T120000", "00010101T000000", "99991231T235959",
                          "20240101T000000Z", "20240704", "19000101", "20240931"};
  for (const char* host : {"UTC", "America/Los_Angeles", "Asia/Kolkata", "Europe/Berlin"}) {
    ScopedZone zone(host);
    for (const char* value : values) {
      SCOPED_TRACE(std::string(host) + " " + value);
      EXPECT_EQ(ParseICalDateTime(value, ""), reference(value, nullptr));
      EXPECT_EQ(ParseICalDateTime(value, "No/Such_Zone"), reference(value, nullptr));
      // Lord_Howe shifts by half an hour in summer. Etc/GMT+5 is a fixed offset with no daylight
      // saving.
      for (const char* id : {"America/New_York", "Europe/London", "Australia/Lord_Howe", "Etc/GMT+5"})
        EXPECT_EQ(ParseICalDateTime(value, id), reference(value, id));
    }
  }
}

// Instants where a hand-made rendering could go wrong: the Julian calendar
// before 1583, five-digit years, the epoch, leap days, and random ones from
// 1601 to 2200.
std::vector<std::time_t> ReferenceTimes(int randomCount) {
  // −12219292800 is 1582-10-15, where ICU's calendar switches from Julian to Gregorian.
  // −12212553600 is 1583-01-01, 253402300800 starts year 10000 and −62135596800 is year 1.
  std::vector<std::time_t> times = {0,           -1,          1,           951782400,    951868800,
                                    1583020800,  1583107199,  -2208988800, -11644473600, -12212553600,
                                    -12212553601, -12219292800, -12219292801, 253402300799, 253402300800,
                                    253402387199, 946684799,  4102444800,  -62135596800, 1711846800,
                                    1577880000 - 12 * 3600, 1577880000 - 11 * 3600};  // midnight and 1 AM
  // A fixed seed makes the random instants the same on every run.
  std::uint64_t seed = 88172645463325252ULL;
  for (int i = 0; i < randomCount; ++i) {
    // xorshift64 with shifts 13, 7 and 17, written as one comma expression.
    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
    // 18934560000 s is 600 years of 365.25 days, counted from the 1601 epoch at −11644473600.
    times.push_back(static_cast<std::time_t>(seed % 18934560000ULL) - 11644473600LL);
  }
  return times;
}

std::string ICUFormat(const char* pattern, const icu::Locale& locale, const icu::TimeZone& zone, std::time_t t) {
  UErrorCode status = U_ZERO_ERROR;
  icu::SimpleDateFormat format(icu::UnicodeString(pattern, -1, US_INV), locale, status);
  format.setTimeZone(zone);
  icu::UnicodeString text;
  // time_t seconds become ICU's UDate milliseconds.
  format.format(static_cast<UDate>(t) * 1000.0, text);
  std::string out;
  return text.toUTF8String(out);
}

std::string ToUTF8(const std::wstring& text) {
  icu::UnicodeString u;
  // Each wchar_t is appended as one whole code point.
  for (wchar_t c : text) u.append(static_cast<UChar32>(c));
  std::string out;
  return u.toUTF8String(out);
}

TEST(DateUtils, RFC2822DatesAreWhatICUWrites) {
  // ICU's own rendering is the reference: zones with half and quarter hours,
  // offsets with seconds (local mean time before standard zones), summer time
  // on either side of the equator.
  const std::vector<std::time_t> times = ReferenceTimes(400);
  for (const char* id : {"UTC", "America/Los_Angeles", "Asia/Kolkata", "Asia/Kathmandu", "Australia/Adelaide",
                         "Australia/Lord_Howe", "America/St_Johns", "Pacific/Kiritimati", "Pacific/Niue",
                         "Asia/Tokyo", "Europe/Amsterdam", "America/Sao_Paulo", "Africa/Monrovia"}) {
    const auto zone = Zone(id);
    // The host zone is set to the same ID, so the call without a zone must match the explicit one.
    ScopedZone host(id);
    for (const std::time_t t : times) {
      SCOPED_TRACE(std::string(id) + " " + std::to_string(t));
      // ZZZ writes the offset as +HHMM. Offsets carrying seconds, as in local mean time, are what
      // the comparison exercises.
      const std::string expected = ICUFormat("EEE',' dd MMM yyyy HH':'mm':'ss ZZZ", icu::Locale::getUS(), *zone, t);
      EXPECT_EQ(FormatRFC2822Date(&t, zone.get()), expected);
      EXPECT_EQ(FormatRFC2822Date(&t), expected);
    }
  }
}

TEST(DateUtils, DisplayDatesAreWhatICUWritesInTheDefaultLocale) {
  // English locales are written by hand, the others by ICU: both must read as
  // ICU's formatter for the default locale writes them.
  const std::vector<std::time_t> times = ReferenceTimes(150);
  for (const char* localeName : {"en_US_POSIX", "en_US", "en", "en_GB", "en_AU", "fr_FR", "ja_JP"}) {
    for (const char* id : {"UTC", "America/Los_Angeles", "Asia/Kathmandu", "Australia/Lord_Howe", "Africa/Monrovia"}) {
      const auto zone = Zone(id);
      ScopedZone host(id);
      const icu::Locale locale(localeName);
      UErrorCode status = U_ZERO_ERROR;
      icu::Locale::setDefault(locale, status);  // the scoped zone restores the locale
      for (const std::time_t t : times) {
        SCOPED_TRACE(std::string(localeName) + " " + id + " " + std::to_string(t));
        // hh with a gives a 12-hour clock and the locale's own AM/PM marker.
        const std::string plain = ICUFormat("EEE',' dd MMM yyyy hh':'mm a", locale, *zone, t);
        const std::string zoned = ICUFormat("EEE',' dd MMM yyyy hh':'mm a ZZZ", locale, *zone, t);
        // The four calls cover nullptr against explicit zone and plain against zoned. All must
        // match because the host zone equals the explicit one.
        EXPECT_EQ(ToUTF8(FormatDisplayDate(&t)), plain);
        EXPECT_EQ(ToUTF8(FormatDisplayDate(&t, zone.get())), plain);
        EXPECT_EQ(ToUTF8(FormatDisplayDate(&t, nullptr, true)), zoned);
        EXPECT_EQ(ToUTF8(FormatDisplayDate(&t, zone.get(), true)), zoned);
      }
    }
  }
}

}  // namespace
