#pragma once
// The pieces of iCalendar text the iCalendar folders and assets move around:
// the components between a calendar's BEGIN and END lines, and the time-zone
// definitions one calendar file must hold only once per TZID.
#include <istream>
#include <set>
#include <string>

namespace OrvaneMIMEEngineCommon {

// The wrapper of every iCalendar file written.
inline constexpr char kCalendarHeader[] = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Orvane//MIME Converter//EN\r\n";
inline constexpr char kCalendarFooter[] = "END:VCALENDAR\r\n";

// Every component of the calendars in `raw` (events, to-dos with their alarms,
// time zones ...), each line ended by CR LF and folded lines kept as they are;
// the VCALENDAR lines and the calendars' own properties are dropped. Text that
// does not begin with a BEGIN:VCALENDAR line is answered unchanged. A
// component left open gets its END line; an END line that ends nothing begun
// is dropped. Never throws but std::bad_alloc.
std::string ExtractCalendarComponents(const std::string& raw);

// Drops from CR LF text the VTIMEZONE components whose TZID is in `known` (or
// came earlier in the text) and adds the TZIDs of those kept to `known`.
std::string DropKnownTimeZones(const std::string& text, std::set<std::string>& known);

// Adds the TZIDs of the VTIMEZONE components of the text (any line ends) to `known`.
void CollectTimeZoneIds(const std::string& text, std::set<std::string>& known);
// The same for text read a line at a time: only the time zones are held.
void CollectTimeZoneIds(std::istream& in, std::set<std::string>& known);

}  // namespace OrvaneMIMEEngineCommon
