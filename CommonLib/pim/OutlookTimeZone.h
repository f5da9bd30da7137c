#pragma once
// The zone an event's times are written in: the appointment's own zone from
// its time-zone structure, or the host's. Either comes with the VTIMEZONE
// that iCalendar readers need to resolve a TZID.
#include <unicode/timezone.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace OrvaneMIMEEngineCommon {

struct EventTimeZone {
  std::shared_ptr<const icu::TimeZone> zone;
  // Empty for a zone without offset or daylight time: values are then UTC with "Z".
  std::string tzid;
  // "BEGIN:VTIMEZONE" ... "END:VTIMEZONE\r\n"; empty with an empty tzid.
  std::string vtimezone;
  bool itemZone = false;
};

// The zone of a TZSTRUCT (bias, standard and daylight bias, and the two
// transition dates as SYSTEMTIMEs), named by `description`. None when the
// structure is shorter than 48 bytes or its bias is not a plausible offset.
// A zone whose transition dates are absent or out of range has no daylight time.
// `fault` is set to why a structure that cannot be right was not taken, or was
// taken without its daylight time (dates out of range, a daylight bias past
// two hours); it is left as it was for a sound one.
std::optional<EventTimeZone> ZoneFromTZStruct(std::span<const std::uint8_t> tzstruct, const std::wstring& description,
                                              std::string* fault = nullptr);

// The host's default zone, its VTIMEZONE written by ICU (kept per zone id).
EventTimeZone HostEventTimeZone();

// A TZID made from a zone's description: without '"', '\', ';', ',' and
// control characters, trimmed; "Custom" when nothing is left.
std::string CleanTZID(const std::wstring& description);

}  // namespace OrvaneMIMEEngineCommon
