/*
 * Converts instants, as seconds since 1970 that may be negative, to iCalendar date and date-time
 * text, and reads Outlook date properties back into such instants. CivilFromSeconds splits the
 * seconds into a proleptic Gregorian date and time, and FormatInto lays that out in the caller's
 * buffer. The public formatters first choose UTC, an ICU zone's offset or a rounded UTC date, then
 * format. ICalTimeStyle selects the path that FormatICalValue and AppendICalProperty take: all-day
 * dates, local times with a TZID, or UTC ending in "Z".
 */
#include "pim/ICalTime.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>

#include "core/DateUtils.h"

namespace OrvaneMIMEEngineCommon {

namespace {

// FILETIME counts 100-nanosecond ticks from 1601-01-01, and this is the number of ticks up to
// 1970-01-01; it is subtracted before dividing down to seconds.
constexpr std::int64_t kFiletimeEpochOffset = 116444736000000000LL;
constexpr std::int64_t kDay = 86400;

// Rounds toward negative infinity, where C++ division truncates toward zero. FloorDiv(-1, 86400)
// gives -1, so one second before 1970 falls on 1969-12-31 with 86399 seconds left, which is
// 23:59:59.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
};

// Days since 1970-01-01 to a proleptic Gregorian date.
Civil CivilFromSeconds(std::int64_t seconds) {
  const std::int64_t days = FloorDiv(seconds, kDay);
  const std::int64_t secs = seconds - days * kDay;
  // Moves the origin so each year starts on March 1 and belongs to an era of 146097 days (400
  // years). February then ends the year, so a leap day only lengthens the year's tail.
  const std::int64_t z = days + 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts months from March: 0 to 9 are March to December, and 10 and 11 are January and
  // February of the next civil year, so the year is raised by one for months 1 and 2.
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return {y, m, d, static_cast<unsigned>(secs / 3600), static_cast<unsigned>(secs / 60 % 60),
          static_cast<unsigned>(secs % 60)};
}

void PutDigits(char* at, unsigned value, int count) {
  for (int i = count - 1; i >= 0; --i, value /= 10) at[i] = static_cast<char>('0' + value % 10);
}

// Writes the date, or date and time, into `out` (room for 64 bytes); returns its length.
std::size_t FormatInto(char* out, std::int64_t seconds, bool dateOnly, bool dashes = false) {
  const Civil c = CivilFromSeconds(seconds);
  // Years 0 to 9999 fit the four digits written by hand. Negative or five-digit years go through
  // snprintf, whose %04lld widens as needed.
  if (c.year >= 0 && c.year <= 9999) {
    // Written by hand: every date and time of an item passed through snprintf.
    char* p = out;
    PutDigits(p, static_cast<unsigned>(c.year), 4);
    p += 4;
    if (dateOnly && dashes) *p++ = '-';
    PutDigits(p, c.month, 2);
    p += 2;
    if (dateOnly && dashes) *p++ = '-';
    PutDigits(p, c.day, 2);
    p += 2;
    if (!dateOnly) {
      *p++ = 'T';
      PutDigits(p, c.hour, 2);
      PutDigits(p + 2, c.minute, 2);
      PutDigits(p + 4, c.second, 2);
      p += 6;
    }
    return static_cast<std::size_t>(p - out);
  }
  int n;
  if (dateOnly)
    n = std::snprintf(out, 64, dashes ? "%04lld-%02u-%02u" : "%04lld%02u%02u", static_cast<long long>(c.year), c.month,
                      c.day);
  else
    n = std::snprintf(out, 64, "%04lld%02u%02uT%02u%02u%02u", static_cast<long long>(c.year), c.month, c.day, c.hour,
                      c.minute, c.second);
  // A cut-short snprintf still reports the full length it wanted, so the result is clamped to the
  // 63 characters actually in the buffer.
  return n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), 63);
}

std::string Format(std::int64_t seconds, bool dateOnly, bool dashes = false) {
  char buffer[64];
  return std::string(buffer, FormatInto(buffer, seconds, dateOnly, dashes));
}

std::int32_t OffsetAt(std::time_t instant, const icu::TimeZone& zone) {
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t raw = 0, dst = 0;
  zone.getOffset(static_cast<UDate>(instant) * 1000.0, false, raw, dst, status);
  return U_FAILURE(status) ? 0 : (raw + dst) / 1000;
}

}  // namespace

std::unique_ptr<icu::TimeZone> CreateHostZone() { return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createDefault()); }

bool IsUTCLike(const icu::TimeZone& zone) { return zone.getRawOffset() == 0 && !zone.useDaylightTime(); }

std::time_t LocalMinutesToInstant(std::uint32_t minutes1601, const icu::TimeZone& zone) {
  const std::time_t wall = Minutes1601ToUnixTime(minutes1601);
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t raw = 0, dst = 0;
  // With local set to true, the wall-clock seconds are read as a local time in `zone`, and
  // subtracting the offset gives UTC. For example, 12:00 in a zone at +01:00 becomes 11:00 UTC. If
  // ICU fails, the wall time is taken as UTC.
  zone.getOffset(static_cast<UDate>(wall) * 1000.0, true, raw, dst, status);
  if (U_FAILURE(status)) return wall;
  return wall - (raw + dst) / 1000;
}

std::string FormatLocalDateTime(std::time_t instant, const icu::TimeZone& zone, bool dateOnly) {
  return Format(static_cast<std::int64_t>(instant) + OffsetAt(instant, zone), dateOnly);
}

std::string FormatUTCDateTime(std::time_t instant) {
  std::string text;
  AppendUTCDateTime(text, instant);
  return text;
}

void AppendUTCDateTime(std::string& out, std::time_t instant) {
  char buffer[65];
  std::size_t n = FormatInto(buffer, instant, false);
  buffer[n++] = 'Z';
  out.append(buffer, n);
}

std::string NearestUTCDate(std::time_t instant, bool withDashes) {
  // Adding half a day before flooring rounds to the nearest UTC midnight. For example,
  // 1970-01-01T23:00Z is 82800 s; adding 43200 gives 126000, which floors to day 1, so the result
  // is "19700102".
  const std::int64_t midnight = FloorDiv(static_cast<std::int64_t>(instant) + kDay / 2, kDay) * kDay;
  return Format(midnight, true, withDashes);
}

std::string FormatMinutesAsDate(std::uint32_t minutes1601) { return Format(Minutes1601ToUnixTime(minutes1601), true); }

std::string FormatICalValue(std::time_t instant, const ICalTimeStyle& style) {
  if (style.allDay) {
    // The local date is used only when the zone is the item's own; any other all-day value is
    // rounded to the nearest UTC midnight.
    if (style.itemZone && style.zone) return FormatLocalDateTime(instant, *style.zone, true);
    return NearestUTCDate(instant);
  }
  if (style.tzid.empty()) return FormatUTCDateTime(instant);
  if (style.zone) return FormatLocalDateTime(instant, *style.zone);
  return FormatLocalDateTime(instant, *CreateHostZone());
}

std::string FormatICalProperty(const char* name, std::time_t instant, const ICalTimeStyle& style) {
  std::string line;
  AppendICalProperty(line, name, instant, style);
  return line;
}

void AppendICalProperty(std::string& out, const char* name, std::time_t instant, const ICalTimeStyle& style) {
  out += name;
  if (style.allDay)
    out += ";VALUE=DATE";
  else if (!style.tzid.empty())
    out.append(";TZID=\"").append(style.tzid).append("\"");
  out += ':';
  if (!style.allDay && style.tzid.empty())
    AppendUTCDateTime(out, instant);
  else
    out += FormatICalValue(instant, style);
}

std::optional<std::int64_t> ReadPropInstant(const pstdb::const_property_object& object, pstdb::prop_tag tag) {
  if (!object.has_property(tag)) return std::nullopt;
  return ReadPresentPropInstant(object, tag);
}

std::optional<std::int64_t> ReadPresentPropInstant(const pstdb::const_property_object& object, pstdb::prop_tag tag) {
  const std::uint16_t type = object.value_type(tag);
  if (type == pstdb::prop_type_systime) {
    const auto value = static_cast<std::int64_t>(object.value_u64(tag));
    // Division truncates toward zero, so a pre-1970 FILETIME that is not a whole second moves
    // toward 1970.
    return (value - kFiletimeEpochOffset) / 10000000;
  }
  if (type == pstdb::prop_type_apptime) {
    const double days = std::bit_cast<double>(object.value_u64(tag));
    // Days since 1899-12-30, the fraction being the time of day; years 100 to 9999.
    if (!std::isfinite(days) || days < -657434.0 || days > 2958466.0) return std::nullopt;
    // 25569 days separate 1899-12-30 from 1970-01-01, so 25569.5 gives 43200, noon on 1970-01-01;
    // llround rounds halves away from zero.
    return static_cast<std::int64_t>(std::llround((days - 25569.0) * 86400.0));
  }
  return std::nullopt;
}

// The civil year is what is tested, so every instant from 4500-01-01 on counts.
bool IsOutlookNoneDate(std::int64_t instant) { return CivilFromSeconds(instant).year >= 4500; }

}  // namespace OrvaneMIMEEngineCommon
