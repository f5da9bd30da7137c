#include "core/DateUtils.h"

#include <unicode/calendar.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace OrvaneMIMEEngineCommon {
namespace {

constexpr std::int64_t kSecondsFrom1601To1970 = 11644473600LL;

UDate ToUDate(const std::time_t* time) { return static_cast<double>(*time) * 1000.0; }

// Milliseconds back to seconds, truncated toward zero; a value no time_t can
// hold (a lenient parse of a silly year) reads as a failed parse.
std::time_t FromUDate(UDate date) {
  double seconds = std::trunc(date / 1000.0);
  if (!(std::fabs(seconds) < 9.0e18)) return 0;
  return static_cast<std::time_t>(seconds);
}

// A formatter is costly to build (tens of microseconds: symbols, calendars,
// number formats) and cheap to use: each thread keeps the ones it built, keyed
// by pattern and locale, and a formatter for the default zone follows a change
// of the default zone.
struct CachedFormat {
  std::string pattern;
  std::string locale;
  bool explicitZone = false;
  icu::UnicodeString zoneId;  // the default zone's id when it was last set
  std::unique_ptr<icu::SimpleDateFormat> format;
};

icu::SimpleDateFormat* CachedFormatter(const char* pattern, const icu::Locale* locale, const icu::TimeZone* zone) {
  thread_local std::vector<CachedFormat> cache;
  const icu::Locale& use = locale ? *locale : icu::Locale::getDefault();
  const char* localeName = use.getName();
  CachedFormat* entry = nullptr;
  for (auto& c : cache)
    if (c.explicitZone == (zone != nullptr) && c.pattern == pattern && c.locale == localeName) entry = &c;
  if (!entry) {
    UErrorCode status = U_ZERO_ERROR;
    auto format = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString(pattern, -1, US_INV), use, status);
    if (U_FAILURE(status)) return nullptr;
    icu::UnicodeString id;
    format->getTimeZone().getID(id);
    cache.push_back({pattern, localeName, zone != nullptr, id, std::move(format)});
    entry = &cache.back();
  }
  if (zone) {
    entry->format->setTimeZone(*zone);
  } else {
    std::unique_ptr<icu::TimeZone> current(icu::TimeZone::createDefault());
    icu::UnicodeString id;
    if (current) current->getID(id);
    if (current && id != entry->zoneId) {
      entry->format->adoptTimeZone(current.release());
      entry->zoneId = id;
    }
  }
  return entry->format.get();
}

// Formats time with pattern; false when ICU reports a failure.
bool Format(const char* pattern, const icu::Locale* locale, const icu::TimeZone* zone, const std::time_t* time,
            icu::UnicodeString& out) {
  if (time == nullptr) return false;
  icu::SimpleDateFormat* format = CachedFormatter(pattern, locale, zone);
  if (!format) return false;
  format->format(ToUDate(time), out);
  return !out.isBogus();
}

// Copies text NUL-terminated into buffer, cut at a whole UTF-8 character so
// the terminator always fits.
void CopyTerminated(const std::string& text, char* buffer, std::size_t capacity) {
  if (buffer == nullptr || capacity == 0) return;
  std::size_t n = text.size();
  if (n > capacity - 1) {
    n = capacity - 1;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

std::string ToUTF8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// The common shape of an iCalendar date or date-time (all digits, every field
// in its range) is read without a pattern: the fields go straight into a
// calendar of the zone, as the pattern parse would set them, and the
// calendars are kept per thread (building a date format and loading a zone
// cost far more than the reading). Anything else is left to the pattern.
bool ReadICalFields(const std::string& value, bool withTime, std::int32_t fields[6]) {
  static constexpr std::size_t kStarts[6] = {0, 4, 6, 9, 11, 13};
  static constexpr std::size_t kWidths[6] = {4, 2, 2, 2, 2, 2};
  static constexpr std::int32_t kMin[6] = {1, 1, 1, 0, 0, 0};
  static constexpr std::int32_t kMax[6] = {9999, 12, 31, 23, 59, 59};
  const int count = withTime ? 6 : 3;
  for (int f = 0; f < 6; ++f) fields[f] = 0;
  for (int f = 0; f < count; ++f) {
    std::int32_t n = 0;
    for (std::size_t i = kStarts[f]; i < kStarts[f] + kWidths[f]; ++i) {
      const char c = value[i];
      if (c < '0' || c > '9') return false;
      n = n * 10 + (c - '0');
    }
    if (n < kMin[f] || n > kMax[f]) return false;
    fields[f] = n;
  }
  return true;
}

struct ICalCalendars {
  std::unique_ptr<icu::Calendar> utc;
  std::unique_ptr<icu::Calendar> host;
  std::map<std::string, std::unique_ptr<icu::Calendar>> zones;  // null: an id the zone library does not know
};

std::unique_ptr<icu::Calendar> MakeCalendar(icu::TimeZone* adoptedZone) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(adoptedZone, icu::Locale::getUS(), status));
  if (U_FAILURE(status)) return nullptr;
  return calendar;
}

// The calendar of the host's default zone, which a caller may change between calls.
icu::Calendar* HostCalendar(ICalCalendars& calendars) {
  std::unique_ptr<icu::TimeZone> host(icu::TimeZone::createDefault());
  if (!host) return nullptr;
  if (calendars.host && calendars.host->getTimeZone() == *host) return calendars.host.get();
  calendars.host = MakeCalendar(host.release());
  return calendars.host.get();
}

bool ParseICalFieldsInZone(const std::string& value, const std::string& tzid, bool utc, std::time_t& result) {
  std::int32_t f[6];
  if (!ReadICalFields(value, value.size() != 8, f)) return false;
  thread_local ICalCalendars calendars;
  icu::Calendar* calendar = nullptr;
  if (utc) {
    if (!calendars.utc) calendars.utc = MakeCalendar(icu::TimeZone::getGMT()->clone());
    calendar = calendars.utc.get();
  } else if (!tzid.empty()) {
    auto found = calendars.zones.find(tzid);
    if (found == calendars.zones.end()) {
      // Ids come from the files read: keep the table small.
      if (calendars.zones.size() >= 64) calendars.zones.clear();
      std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(tzid)));
      if (!zone) return false;
      std::unique_ptr<icu::Calendar> zoned;
      if (*zone != icu::TimeZone::getUnknown()) {
        zoned = MakeCalendar(zone.release());
        if (!zoned) return false;
      }
      found = calendars.zones.emplace(tzid, std::move(zoned)).first;
    }
    calendar = found->second ? found->second.get() : HostCalendar(calendars);
  } else {
    calendar = HostCalendar(calendars);
  }
  if (!calendar) return false;
  calendar->clear();
  calendar->set(f[0], f[1] - 1, f[2], f[3], f[4], f[5]);
  UErrorCode status = U_ZERO_ERROR;
  const UDate date = calendar->getTime(status);
  if (U_FAILURE(status)) return false;
  result = FromUDate(date);
  return true;
}

}  // namespace

std::int32_t GetLocalUTCOffsetSeconds() {
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
  return zone ? zone->getRawOffset() / 1000 : 0;
}

namespace {

// Days since 1970-01-01 to a proleptic Gregorian date.
void CivilFromDays(std::int64_t days, std::int64_t& year, int& month, int& day) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t dayOfEra = days - era * 146097;
  const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t shifted = (5 * dayOfYear + 2) / 153;
  day = static_cast<int>(dayOfYear - (153 * shifted + 2) / 5 + 1);
  month = static_cast<int>(shifted < 10 ? shifted + 3 : shifted - 9);
  year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0); }

// The fields of an instant in a zone as ICU's Gregorian calendar has them,
// without building one: only for years 1583-9999 (ICU's calendar is Julian
// before 1582) and offsets of whole minutes (ICU writes seconds of an offset
// too); false for the rest.
struct LocalFields {
  int weekday = 0;  // 0 = Sunday
  int day = 0, month = 0, year = 0;
  int hour = 0, minute = 0, second = 0;
  std::int64_t offsetMinutes = 0;
};

bool LocalFieldsByHand(std::time_t time, const icu::TimeZone* zone, LocalFields& out) {
  constexpr std::int64_t kLimit = 253402300799LL;  // 9999-12-31 23:59:59 UTC
  if (time < -12212553600LL || time > kLimit) return false;  // before 1583, after 9999
  std::unique_ptr<icu::TimeZone> owned;
  if (zone == nullptr) {
    owned.reset(icu::TimeZone::createDefault());
    if (!owned) return false;
    zone = owned.get();
  }
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t raw = 0, dst = 0;
  zone->getOffset(ToUDate(&time), false, raw, dst, status);
  if (U_FAILURE(status)) return false;
  const std::int64_t offsetMs = static_cast<std::int64_t>(raw) + dst;
  if (offsetMs % 60000 != 0 || offsetMs <= -86400000 || offsetMs >= 86400000) return false;
  const std::int64_t local = static_cast<std::int64_t>(time) + offsetMs / 1000;
  const std::int64_t days = FloorDiv(local, 86400);
  const std::int64_t seconds = local - days * 86400;
  std::int64_t year = 0;
  CivilFromDays(days, year, out.month, out.day);
  if (year < 1583 || year > 9999) return false;
  out.year = static_cast<int>(year);
  out.weekday = static_cast<int>((days + 4) - FloorDiv(days + 4, 7) * 7);  // 1970-01-01 was a Thursday
  out.hour = static_cast<int>(seconds / 3600);
  out.minute = static_cast<int>(seconds / 60 % 60);
  out.second = static_cast<int>(seconds % 60);
  out.offsetMinutes = offsetMs / 60000;
  return true;
}

constexpr char kDayNames[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr char kMonthNames[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The fields below are written by hand, not by snprintf (about 3,000
// instructions a call, and dates are made for every item): the by-hand paths
// only ever see years 1583-9999 and hours, minutes and seconds of a day.
char* PutText(char* p, const char* text) {
  while (*text != '\0') *p++ = *text++;
  return p;
}

// A value of 0-99 as two digits.
char* PutTwoDigits(char* p, int value) {
  *p++ = static_cast<char>('0' + value / 10);
  *p++ = static_cast<char>('0' + value % 10);
  return p;
}

// "Wed, 01 Jan 2020 " from the fields.
char* PutDayMonthYear(char* p, const LocalFields& f) {
  p = PutText(p, kDayNames[f.weekday]);
  p = PutText(p, ", ");
  p = PutTwoDigits(p, f.day);
  *p++ = ' ';
  p = PutText(p, kMonthNames[f.month - 1]);
  *p++ = ' ';
  p = PutTwoDigits(p, f.year / 100);
  p = PutTwoDigits(p, f.year % 100);
  *p++ = ' ';
  return p;
}

// " +hhmm" / " -hhmm" as ICU's "ZZZ" writes a whole-minute offset.
int FormatOffset(char* text, std::size_t capacity, std::int64_t offsetMinutes) {
  const std::int64_t minutes = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  if (minutes < 100 * 60 && capacity > 6) {
    char* p = text;
    *p++ = ' ';
    *p++ = offsetMinutes < 0 ? '-' : '+';
    p = PutTwoDigits(p, static_cast<int>(minutes / 60));
    p = PutTwoDigits(p, static_cast<int>(minutes % 60));
    *p = '\0';
    return static_cast<int>(p - text);
  }
  return std::snprintf(text, capacity, " %c%02d%02d", offsetMinutes < 0 ? '-' : '+', static_cast<int>(minutes / 60),
                       static_cast<int>(minutes % 60));
}

// What ICU's US formatter writes for the RFC 2822 pattern, without building one.
bool FormatRFC2822ByHand(std::time_t time, const icu::TimeZone* zone, std::string& out) {
  LocalFields f;
  if (!LocalFieldsByHand(time, zone, f)) return false;
  char text[48];
  char* p = PutDayMonthYear(text, f);
  p = PutTwoDigits(p, f.hour);
  *p++ = ':';
  p = PutTwoDigits(p, f.minute);
  *p++ = ':';
  p = PutTwoDigits(p, f.second);
  int n = static_cast<int>(p - text);
  const int m = FormatOffset(text + n, sizeof text - static_cast<std::size_t>(n), f.offsetMinutes);
  if (m <= 0 || n + m >= static_cast<int>(sizeof text)) return false;
  out.assign(text, static_cast<std::size_t>(n + m));
  return true;
}

// Locales whose names and markers for the display pattern are the English
// ones written below: the only ones done by hand (a log line per item needed a
// date formatter, whose first build loads ICU's locale data: more than
// converting a small file's worth of messages).
bool DisplayDateInEnglish(const icu::Locale& locale) {
  const char* name = locale.getName();
  return std::strcmp(name, "en_US_POSIX") == 0 || std::strcmp(name, "en_US") == 0 || std::strcmp(name, "en") == 0;
}

// "EEE',' dd MMM yyyy hh':'mm a" (+ " ZZZ") as ICU writes it in English.
bool FormatDisplayByHand(std::time_t time, const icu::TimeZone* zone, bool withZone, std::wstring& out) {
  if (!DisplayDateInEnglish(icu::Locale::getDefault())) return false;
  LocalFields f;
  if (!LocalFieldsByHand(time, zone, f)) return false;
  const int hour12 = f.hour % 12 == 0 ? 12 : f.hour % 12;
  char text[48];
  char* p = PutDayMonthYear(text, f);
  p = PutTwoDigits(p, hour12);
  *p++ = ':';
  p = PutTwoDigits(p, f.minute);
  p = PutText(p, f.hour < 12 ? " AM" : " PM");
  int n = static_cast<int>(p - text);
  if (withZone) {
    const int m = FormatOffset(text + n, sizeof text - static_cast<std::size_t>(n), f.offsetMinutes);
    if (m <= 0 || n + m >= static_cast<int>(sizeof text)) return false;
    n += m;
  }
  out.assign(text, text + n);  // ASCII
  return true;
}

}  // namespace

std::string FormatRFC2822Date(const std::time_t* time, const icu::TimeZone* zone) {
  if (time == nullptr) return {};
  if (std::string fast; FormatRFC2822ByHand(*time, zone, fast)) return fast;
  icu::UnicodeString text;
  if (!Format("EEE',' dd MMM yyyy HH':'mm':'ss ZZZ", &icu::Locale::getUS(), zone, time, text)) return {};
  return ToUTF8(text);  // ASCII: English names and digits
}

std::wstring FormatDisplayDate(const std::time_t* time, const icu::TimeZone* zone, bool withZone) {
  if (time == nullptr) return {};
  if (std::wstring fast; FormatDisplayByHand(*time, zone, withZone, fast)) return fast;
  icu::UnicodeString text;
  const char* pattern = withZone ? "EEE',' dd MMM yyyy hh':'mm a ZZZ" : "EEE',' dd MMM yyyy hh':'mm a";
  if (!Format(pattern, nullptr, zone, time, text)) return {};
  std::wstring out;
  for (int32_t i = 0; i < text.length();) {
    UChar32 c = text.char32At(i);
    out.push_back(static_cast<wchar_t>(c));
    i += U16_LENGTH(c);
  }
  return out;
}

void FormatICalDateTime(const std::time_t* time, char* buffer, std::size_t capacity, const icu::TimeZone* zone,
                        bool dateOnly) {
  const bool utc = zone != nullptr && zone->getRawOffset() == 0 && !zone->useDaylightTime();
  const char* pattern = dateOnly ? "yyyyMMdd" : utc ? "yyyyMMdd'T'HHmmss'Z'" : "yyyyMMdd'T'HHmmss";
  icu::UnicodeString text;
  if (!Format(pattern, &icu::Locale::getUS(), zone, time, text)) return;
  CopyTerminated(ToUTF8(text), buffer, capacity);
}

void FormatICalDateTimeFromMinutes(const std::uint32_t* minutes1601, char* buffer, std::size_t capacity,
                                   const icu::TimeZone* zone, bool dateOnly) {
  if (minutes1601 == nullptr) return;
  std::time_t time = Minutes1601ToUnixTime(*minutes1601);
  FormatICalDateTime(&time, buffer, capacity, zone, dateOnly);
}

std::time_t Minutes1601ToUnixTime(std::uint32_t minutes1601) {
  return static_cast<std::time_t>(static_cast<std::int64_t>(minutes1601) * 60 - kSecondsFrom1601To1970);
}

std::time_t ParseICalDateTime(const std::string& value, const std::string& tzid) {
  const char* pattern;
  bool utc = false;
  if (value.size() == 8) {
    pattern = "yyyyMMdd";
  } else if (value.size() >= 15 && value[8] == 'T') {
    pattern = "yyyyMMdd'T'HHmmss";
    utc = value.size() >= 16 && value[15] == 'Z';
  } else {
    return 0;
  }

  std::time_t fast = 0;
  if (ParseICalFieldsInZone(value, tzid, utc, fast)) return fast;

  UErrorCode status = U_ZERO_ERROR;
  icu::SimpleDateFormat format(icu::UnicodeString(pattern, -1, US_INV), icu::Locale::getUS(), status);
  if (U_FAILURE(status)) return 0;
  if (utc) {
    format.setTimeZone(*icu::TimeZone::getGMT());
  } else if (!tzid.empty()) {
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(tzid)));
    if (!zone)
      format.setTimeZone(*icu::TimeZone::getGMT());
    else if (*zone != icu::TimeZone::getUnknown())
      format.setTimeZone(*zone);
    // an unknown id keeps the default zone the format started with
  }
  status = U_ZERO_ERROR;
  UDate date = format.parse(icu::UnicodeString::fromUTF8(value), status);
  if (U_FAILURE(status)) return 0;
  return FromUDate(date);
}

void FormatCTimeDate(const std::time_t* time, char* buffer, std::int32_t capacity, const icu::TimeZone* zone) {
  if (capacity <= 0) return;
  icu::UnicodeString text;
  if (!Format("EEE MMM dd HH':'mm':'ss yyyy", nullptr, zone, time, text)) return;
  CopyTerminated(ToUTF8(text), buffer, static_cast<std::size_t>(capacity));
}

void FormatISODate(const std::time_t* time, char* buffer, std::int32_t capacity) {
  if (capacity <= 0) return;
  icu::UnicodeString text;
  if (!Format("yyyy'-'MM'-'dd", nullptr, nullptr, time, text)) return;
  CopyTerminated(ToUTF8(text), buffer, static_cast<std::size_t>(capacity));
}

std::time_t ParseDateWithPattern(const std::string& text, const std::string& pattern) {
  const icu::UnicodeString pat = icu::UnicodeString::fromUTF8(pattern);
  const icu::UnicodeString value = icu::UnicodeString::fromUTF8(text);
  UErrorCode status = U_ZERO_ERROR;
  icu::SimpleDateFormat format(pat, status);
  if (U_SUCCESS(status)) {
    UDate date = format.parse(value, status);
    if (U_SUCCESS(status)) return FromUDate(date);
  }
  // The texts we parse (the compiler's __DATE__) have English month names,
  // which a French or German default locale cannot read.
  status = U_ZERO_ERROR;
  icu::SimpleDateFormat english(pat, icu::Locale::getUS(), status);
  if (U_FAILURE(status)) return 0;
  UDate date = english.parse(value, status);
  return U_SUCCESS(status) ? FromUDate(date) : 0;
}

}  // namespace OrvaneMIMEEngineCommon
