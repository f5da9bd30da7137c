#pragma once
// Date texts written and read by the engine, all through ICU. Times are
// seconds since 1970 (time_t, 64-bit). A zone argument is optional and stays
// the caller's; without one ICU's default zone (the host's) is used. Nothing
// here throws or reports a bad date.
#include <unicode/timezone.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace OrvaneMIMEEngineCommon {

// Raw offset of the default zone from UTC in seconds, daylight saving not applied.
std::int32_t GetLocalUTCOffsetSeconds();

// "EEE',' dd MMM yyyy HH':'mm':'ss ZZZ" in English: Thu, 01 Jan 1970 00:00:00 +0000.
std::string FormatRFC2822Date(const std::time_t* time, const icu::TimeZone* zone = nullptr);

// "EEE',' dd MMM yyyy hh':'mm a" in the default locale, " ZZZ" appended when
// withZone is set. Empty when ICU fails.
std::wstring FormatDisplayDate(const std::time_t* time, const icu::TimeZone* zone = nullptr, bool withZone = false);

// iCalendar DATE ("yyyyMMdd") or DATE-TIME ("yyyyMMdd'T'HHmmss"); the
// DATE-TIME ends in 'Z' when the zone is UTC-like (raw offset 0, no daylight
// saving). Written NUL-terminated into buffer, cut to fit; 32 bytes suffice.
void FormatICalDateTime(const std::time_t* time, char* buffer, std::size_t capacity, const icu::TimeZone* zone = nullptr,
                        bool dateOnly = false);
void FormatICalDateTimeFromMinutes(const std::uint32_t* minutes1601, char* buffer, std::size_t capacity,
                                   const icu::TimeZone* zone = nullptr, bool dateOnly = false);

// Outlook minutes since 1601-01-01 00:00 UTC to seconds since 1970.
std::time_t Minutes1601ToUnixTime(std::uint32_t minutes1601);

// Reads "yyyyMMdd" or "yyyyMMdd'T'HHmmss" (UTC when followed by 'Z', else in
// the zone named by tzid, the default zone when tzid is empty or unknown).
// 0 for any other shape or a failed parse.
std::time_t ParseICalDateTime(const std::string& value, const std::string& tzid);

// "EEE MMM dd HH':'mm':'ss yyyy" in the default locale, UTF-8, NUL-terminated
// into buffer and cut at whole characters to fit. Buffer untouched on failure.
void FormatCTimeDate(const std::time_t* time, char* buffer, std::int32_t capacity, const icu::TimeZone* zone = nullptr);

// "yyyy'-'MM'-'dd" in the default zone, as FormatCTimeDate.
void FormatISODate(const std::time_t* time, char* buffer, std::int32_t capacity);

// Parses text with an ICU pattern in the default locale and zone; 0 when ICU
// cannot read it. Runs of blanks match runs of blanks, so "MMM dd yyyy" reads
// __DATE__'s space-padded day ("Jan  5 2025"). A text the default locale
// cannot read is tried again with English names.
std::time_t ParseDateWithPattern(const std::string& text, const std::string& pattern);

}  // namespace OrvaneMIMEEngineCommon
