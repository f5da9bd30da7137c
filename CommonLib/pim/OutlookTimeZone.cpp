/*
 * Turns an Outlook time-zone structure into an ICU zone plus the VTIMEZONE text that iCalendar
 * needs, and does the same for the host's default zone. ZoneFromTZStruct reads the biases and the
 * two SYSTEMTIME transition dates, derives the standard and daylight offsets in minutes, and
 * decides whether a yearly daylight rule is usable. It then builds a SimpleTimeZone and a
 * VTIMEZONE whose observances start in 1970 and repeat through an RRULE. HostEventTimeZone has ICU
 * write its VTIMEZONE and caches the text per zone id under a mutex.
 */
#include "pim/OutlookTimeZone.h"

#include <unicode/simpletz.h>
#include <unicode/vtzone.h>

#include <cstdio>
#include <map>
#include <mutex>

#include "core/TextConversion.h"
#include "pstdb/ndb/byte_reader.h"

namespace OrvaneMIMEEngineCommon {

namespace {

struct SystemTime {
  std::uint16_t year = 0, month = 0, dayOfWeek = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
  // A yearly rule: the day-th (5 = last) dayOfWeek of month at hour:minute.
  bool IsYearlyRule() const {
    // Requires a zero year, month 1 to 12, weekday 0 (Sunday) to 6, occurrence 1 to 5, and a valid
    // hour and minute.
    return year == 0 && month >= 1 && month <= 12 && dayOfWeek <= 6 && day >= 1 && day <= 5 && hour <= 23 &&
           minute <= 59;
  }
};

// Eight 16-bit fields, 16 bytes. The structure holds two of them, each after a 2-byte year, which
// with three 4-byte biases makes the 48 bytes checked below.
SystemTime ReadSystemTime(pstdb::byte_reader& r) {
  SystemTime t;
  t.year = r.u16();
  t.month = r.u16();
  t.dayOfWeek = r.u16();
  t.day = r.u16();
  t.hour = r.u16();
  t.minute = r.u16();
  t.second = r.u16();
  t.millis = r.u16();
  return t;
}

// Turns minutes into sign, hours and minutes: -300 gives "-0500".
std::string Offset(std::int32_t minutes) {
  char buffer[16];
  const char sign = minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  std::snprintf(buffer, sizeof buffer, "%c%02d%02d", sign, minutes / 60, minutes % 60);
  return buffer;
}

// Day of the month of the day-th (5 = last) dayOfWeek of a month of 1970.
unsigned OnsetDay1970(const SystemTime& t) {
  static const unsigned kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  unsigned daysBefore = 0;
  for (unsigned m = 1; m < t.month; ++m) daysBefore += kMonthDays[m - 1];
  const unsigned firstWeekday = (4 + daysBefore) % 7;  // 1970-01-01 was a Thursday
  // For example, March with Sunday and occurrence 2: 59 days come before March, and (4 + 59) % 7 =
  // 0, so the first Sunday is day 1 and one 7-day step gives 8. For occurrence 5 (last), steps
  // continue while the month has room: 1, 8, 15, 22, 29.
  unsigned day = 1 + (t.dayOfWeek + 7 - firstWeekday) % 7;
  for (unsigned n = 1; n < t.day && day + 7 <= kMonthDays[t.month - 1]; ++n) day += 7;
  return day;
}

std::string Observance(const char* kind, const SystemTime& t, std::int32_t fromMinutes, std::int32_t toMinutes) {
  static const char* const kDays[7] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
  char start[32];
  std::snprintf(start, sizeof start, "1970%02u%02uT%02u%02u00", static_cast<unsigned>(t.month), OnsetDay1970(t),
                static_cast<unsigned>(t.hour), static_cast<unsigned>(t.minute));
  std::string text = std::string("BEGIN:") + kind + "\r\nDTSTART:" + start;
  // BYDAY is the occurrence plus the weekday code, such as "2SU", or "-1SU" for the last one.
  text += "\r\nRRULE:FREQ=YEARLY;BYMONTH=" + std::to_string(t.month) + ";BYDAY=" +
          (t.day == 5 ? std::string("-1") : std::to_string(t.day)) + kDays[t.dayOfWeek];
  text += "\r\nTZOFFSETFROM:" + Offset(fromMinutes) + "\r\nTZOFFSETTO:" + Offset(toMinutes);
  text += std::string("\r\nEND:") + kind + "\r\n";
  return text;
}

}  // namespace

std::string CleanTZID(const std::wstring& description) {
  std::wstring kept;
  for (wchar_t c : description) {
    if (c == L'"' || c == L'\\' || c == L';' || c == L',' || c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) continue;
    kept += c;
  }
  const auto first = kept.find_first_not_of(L' ');
  if (first == std::wstring::npos) return "Custom";
  kept = kept.substr(first, kept.find_last_not_of(L' ') - first + 1);
  return OrvaneStringUtilities::WStringToUTF8(kept);
}

std::optional<EventTimeZone> ZoneFromTZStruct(std::span<const std::uint8_t> tzstruct, const std::wstring& description,
                                              std::string* fault) {
  const auto told = [fault](std::string why) {
    if (fault) *fault = std::move(why);
  };
  if (tzstruct.size() < 48) {
    told("its time-zone structure holds " + std::to_string(tzstruct.size()) + " of its 48 bytes");
    return std::nullopt;
  }
  pstdb::byte_reader r(tzstruct, "time-zone structure");
  // Biases are read unsigned and reinterpreted as signed, since zones east of UTC have negative
  // biases.
  const auto bias = static_cast<std::int32_t>(r.u32());
  const auto standardBias = static_cast<std::int32_t>(r.u32());
  const auto daylightBias = static_cast<std::int32_t>(r.u32());
  r.u16();  // wStandardYear
  const SystemTime standardDate = ReadSystemTime(r);
  r.u16();  // wDaylightYear
  const SystemTime daylightDate = ReadSystemTime(r);
  // UTC = local + bias, in minutes.
  const std::int64_t standardMinutes = -(static_cast<std::int64_t>(bias) + standardBias);
  const std::int64_t daylightMinutes = -(static_cast<std::int64_t>(bias) + daylightBias);
  // An offset past 16 hours either way rejects the whole structure; the faults told later only
  // drop daylight time.
  if (standardMinutes < -16 * 60 || standardMinutes > 16 * 60) {
    told("its bias of " + std::to_string(bias) + " and standard bias of " + std::to_string(standardBias) +
         " minutes make no offset from UTC");
    return std::nullopt;
  }
  const std::int64_t savings = daylightMinutes - standardMinutes;
  // Dates that are not absent (month 0) but no yearly rule, or a daylight
  // bias no zone has, cannot be: the zone is kept without daylight time.
  const auto noRule = [](const SystemTime& t) { return t.month != 0 && t.year == 0 && !t.IsYearlyRule(); };
  if (noRule(standardDate) || noRule(daylightDate))
    told("its daylight-time rule cannot be (a transition on month " + std::to_string(daylightDate.month) + ", day " +
         std::to_string(daylightDate.day) + " of weekday " + std::to_string(daylightDate.dayOfWeek) + " and month " +
         std::to_string(standardDate.month) + ", day " + std::to_string(standardDate.day) + " of weekday " +
         std::to_string(standardDate.dayOfWeek) + "): written without daylight time");
  else if (standardDate.IsYearlyRule() && daylightDate.IsYearlyRule() && (savings > 120 || savings < -120))
    told("its daylight bias of " + std::to_string(daylightBias) + " minutes cannot be: written without daylight time");
  // If either date fails as a rule, the savings is outside 1 to 120 minutes, or both transitions
  // fall on the same day, the zone is standard-only. A savings of zero or up to -120 takes this
  // path without any fault being told.
  const bool daylight = standardDate.IsYearlyRule() && daylightDate.IsYearlyRule() && savings > 0 && savings <= 120 &&
                        !(standardDate.month == daylightDate.month && standardDate.day == daylightDate.day &&
                          standardDate.dayOfWeek == daylightDate.dayOfWeek);

  EventTimeZone ez;
  ez.itemZone = true;
  ez.tzid = CleanTZID(description);
  const icu::UnicodeString id = icu::UnicodeString::fromUTF8(ez.tzid);
  const auto rawMs = static_cast<std::int32_t>(standardMinutes * 60000);
  if (!daylight) {
    ez.zone = std::make_shared<icu::SimpleTimeZone>(rawMs, id);
  } else {
    UErrorCode status = U_ZERO_ERROR;
    auto dayInMonth = [](const SystemTime& t) { return static_cast<int8_t>(t.day == 5 ? -1 : t.day); };
    // ICU takes 0-based months, 1-based weekdays (Sunday = 1), -1 for the last occurrence, and
    // transition times in milliseconds of wall time.
    auto zone = std::make_shared<icu::SimpleTimeZone>(
        rawMs, id, static_cast<int8_t>(daylightDate.month - 1), dayInMonth(daylightDate),
        static_cast<int8_t>(daylightDate.dayOfWeek + 1), (daylightDate.hour * 60 + daylightDate.minute) * 60000,
        icu::SimpleTimeZone::WALL_TIME, static_cast<int8_t>(standardDate.month - 1), dayInMonth(standardDate),
        static_cast<int8_t>(standardDate.dayOfWeek + 1), (standardDate.hour * 60 + standardDate.minute) * 60000,
        icu::SimpleTimeZone::WALL_TIME, static_cast<std::int32_t>(savings * 60000), status);
    if (U_FAILURE(status)) return std::nullopt;
    ez.zone = zone;
  }
  // The zone is kept, but no VTIMEZONE is made.
  if (!daylight && standardMinutes == 0) {
    ez.tzid.clear();  // written as UTC
    return ez;
  }
  std::string text = "BEGIN:VTIMEZONE\r\nTZID:" + ez.tzid + "\r\n";
  const auto stdMin = static_cast<std::int32_t>(standardMinutes);
  const auto dstMin = static_cast<std::int32_t>(daylightMinutes);
  if (!daylight) {
    text += "BEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:" + Offset(stdMin) +
            "\r\nTZOFFSETTO:" + Offset(stdMin) + "\r\nEND:STANDARD\r\n";
  } else {
    // STANDARD goes from the daylight offset to the standard one, and DAYLIGHT goes back.
    text += Observance("STANDARD", standardDate, dstMin, stdMin);
    text += Observance("DAYLIGHT", daylightDate, stdMin, dstMin);
  }
  text += "END:VTIMEZONE\r\n";
  ez.vtimezone = std::move(text);
  return ez;
}

EventTimeZone HostEventTimeZone() {
  std::shared_ptr<const icu::TimeZone> zone(icu::TimeZone::createDefault());
  EventTimeZone ez;
  ez.zone = zone;
  if (zone->getRawOffset() == 0 && !zone->useDaylightTime()) return ez;
  icu::UnicodeString id;
  zone->getID(id);
  std::string tzid;
  id.toUTF8String(tzid);

  // Text is cached per zone id, empty text included when ICU has no VTIMEZONE or cannot write one,
  // so the lookup is not repeated. The lock stays held while ICU writes.
  static std::mutex mutex;
  static std::map<std::string, std::string> cache;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = cache.find(tzid);
  if (it == cache.end()) {
    std::string text;
    std::unique_ptr<icu::VTimeZone> vtz(icu::VTimeZone::createVTimeZoneByID(id));
    if (vtz) {
      UErrorCode status = U_ZERO_ERROR;
      icu::UnicodeString written;
      // The rules in force from 1970 on, as for an item's own zone.
      vtz->write(0.0, written, status);
      if (U_SUCCESS(status)) {
        std::string raw;
        written.toUTF8String(raw);
        // Some ICU versions write a bare zone-version line; only property lines are kept.
        std::size_t at = 0;
        while (at < raw.size()) {
          auto end = raw.find("\r\n", at);
          if (end == std::string::npos) end = raw.size();
          const std::string line = raw.substr(at, end - at);
          // A last line without a CRLF is kept too, and once `at` passes the end the loop stops.
          if (line.find(':') != std::string::npos) text += line + "\r\n";
          at = end + 2;
        }
      }
    }
    it = cache.emplace(tzid, text).first;
  }
  if (it->second.empty()) {
    ez.tzid.clear();  // no definition to refer to: write UTC
    return ez;
  }
  ez.tzid = tzid;
  ez.vtimezone = it->second;
  return ez;
}

}  // namespace OrvaneMIMEEngineCommon
