#pragma once
// Instants as vCard and iCalendar values, and the dates and times Outlook
// stores: FILETIMEs, OLE dates, and the wall-clock minutes of recurrence blobs.
#include <unicode/timezone.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "core/TextEncoding.h"
#include "pstdb/ltp/property_bag.h"

namespace OrvaneMIMEEngineCommon {

// How times of one event are written: local times of `zone` carrying `tzid`,
// UTC times ending in "Z" when `tzid` is empty, or dates for an all-day item.
// Wall-clock minutes of a recurrence blob are read in `zone` (the host's
// default zone when none).
struct ICalTimeStyle {
  const icu::TimeZone* zone = nullptr;
  std::string tzid;
  bool allDay = false;
  // The zone is the item's own; without it an all-day date is the nearest UTC midnight's.
  bool itemZone = false;
  // Code page of the 8-bit exception subjects and locations of a recurrence blob.
  OrvaneStringUtilities::TextEncodingInfoPtr textEncoding;
};

std::unique_ptr<icu::TimeZone> CreateHostZone();
// Raw offset 0 and no daylight-saving time.
bool IsUTCLike(const icu::TimeZone& zone);

// The instant of a wall-clock time (minutes since 1601) in `zone`.
std::time_t LocalMinutesToInstant(std::uint32_t minutes1601, const icu::TimeZone& zone);

// "yyyyMMdd'T'HHmmss" of the instant in `zone`, or "yyyyMMdd" with dateOnly.
std::string FormatLocalDateTime(std::time_t instant, const icu::TimeZone& zone, bool dateOnly = false);
// "yyyyMMdd'T'HHmmss'Z'"; appended to `out` by the second.
std::string FormatUTCDateTime(std::time_t instant);
void AppendUTCDateTime(std::string& out, std::time_t instant);
// The date of a local midnight stored by a writer in an unknown zone: the UTC
// date of the instant rounded to the nearest UTC midnight ("yyyyMMdd", or
// "yyyy-MM-dd" with dashes).
std::string NearestUTCDate(std::time_t instant, bool withDashes = false);
// The date of a wall-clock minute count, "yyyyMMdd".
std::string FormatMinutesAsDate(std::uint32_t minutes1601);

// The value alone, and "NAME" with its parameters, ":" and the value.
std::string FormatICalValue(std::time_t instant, const ICalTimeStyle& style);
std::string FormatICalProperty(const char* name, std::time_t instant, const ICalTimeStyle& style);
// The same property appended to `out`.
void AppendICalProperty(std::string& out, const char* name, std::time_t instant, const ICalTimeStyle& style);

// A date property as seconds since 1970: a FILETIME (type 0x0040, truncated
// toward zero) or an OLE date (type 0x0007, days since 1899-12-30). None when
// the property is missing, of another type, or not a finite date.
std::optional<std::int64_t> ReadPropInstant(const pstdb::const_property_object& object, pstdb::prop_tag tag);
// The same for a property already found present, without looking it up again.
std::optional<std::int64_t> ReadPresentPropInstant(const pstdb::const_property_object& object, pstdb::prop_tag tag);

// Outlook's "no date": 4501-01-01 and later (stored as year 4500 or more).
bool IsOutlookNoneDate(std::int64_t instant);

}  // namespace OrvaneMIMEEngineCommon
