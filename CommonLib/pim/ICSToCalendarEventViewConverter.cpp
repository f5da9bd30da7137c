/*
 * Fills a CalendarEventView from iCalendar text as ICSParser delivers it. OnProperty reads only
 * the properties of an innermost VEVENT, overwriting single-valued fields and appending attendees
 * and search text. Reset clears both the parser state and the view, so each Parse starts from an
 * empty view. Addresses and times go through the two static helpers, which read the CN and TZID
 * parameters through ParameterText.
 */
#include "pim/ICSToCalendarEventViewConverter.h"

#include <tuple>

#include "core/DateUtils.h"
#include "core/TextConversion.h"

namespace OrvaneMIMEEngineCommon {

namespace {

using detail::EqualsIgnoreAsciiCase;

// The value of the first parameter with this name, enclosing double quotes
// removed; empty when there is none.
std::string ParameterText(const ContentLineParameters& parameters, std::string_view upperName) {
  for (const auto& [name, value] : parameters) {
    if (!EqualsIgnoreAsciiCase(name, upperName)) continue;
    // A quoted value keeps its quotes through the line parser. `""` is an
    // empty name, not two quote characters.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') return value.substr(1, value.size() - 2);
    return value;
  }
  return {};
}

}  // namespace

void ICSToCalendarEventViewConverter::Reset() {
  ICSParser::Reset();
  // Assigning a default view through the base reference clears every event field without touching
  // the parser state.
  static_cast<CalendarEventView&>(*this) = CalendarEventView{};
}

std::pair<std::wstring, std::wstring> ICSToCalendarEventViewConverter::ParseCalendarAddress(
    const ContentLineParameters& parameters, const std::string& value) {
  const std::string name = ParameterText(parameters, "CN");
  std::string address = UnescapeStructuredValue(value);
  // The prefix is matched in any case after unescaping: "MAILTO:a@b" and "mailto:a@b" both give
  // "a@b".
  if (address.size() >= 7 && EqualsIgnoreAsciiCase(std::string_view(address).substr(0, 7), "MAILTO:"))
    address.erase(0, 7);
  return {UTF8ToWString(name), UTF8ToWString(address)};
}

std::int64_t ICSToCalendarEventViewConverter::ParseEventDateTime(const ContentLineParameters& parameters,
                                                                 const std::string& value) {
  return ParseICalDateTime(value, ParameterText(parameters, "TZID"));
}

void ICSToCalendarEventViewConverter::OnProperty(const ContentLineEvent& event, const std::string& value) {
  // A VALARM inside a VEVENT is pushed with its own code, so its properties, such as an alarm
  // DESCRIPTION, are skipped here.
  if (componentStack.empty() || componentStack.back() != kVEvent) return;
  const std::string& name = event.name;
  if (EqualsIgnoreAsciiCase(name, "ORGANIZER")) {
    std::tie(organizerName, organizerAddress) = ParseCalendarAddress(event.parameters, value);
  } else if (EqualsIgnoreAsciiCase(name, "ATTENDEE")) {
    attendees.push_back(ParseCalendarAddress(event.parameters, value));
  } else if (EqualsIgnoreAsciiCase(name, "UID")) {
    // Kept as the raw value bytes: not unescaped and not converted to wide text.
    uid = value;
  } else if (EqualsIgnoreAsciiCase(name, "LOCATION")) {
    location = UTF8ToWString(UnescapeStructuredValue(value));
    searchText += location;
    searchText += L'\n';
  } else if (EqualsIgnoreAsciiCase(name, "SUMMARY")) {
    summary = UTF8ToWString(UnescapeStructuredValue(value));
  } else if (EqualsIgnoreAsciiCase(name, "DESCRIPTION")) {
    description = UTF8ToWString(UnescapeStructuredValue(value));
    searchText += description;
    searchText += L'\n';
  } else if (EqualsIgnoreAsciiCase(name, "RRULE")) {
    dateOnlyOrRecurring = true;
    recurrenceRule = UTF8ToWString(UnescapeStructuredValue(value));
  } else if (EqualsIgnoreAsciiCase(name, "DTSTART")) {
    // An eight-byte value is taken as a DATE with no time part.
    if (value.size() == 8) dateOnlyOrRecurring = true;
    start = ParseEventDateTime(event.parameters, value);
  } else if (EqualsIgnoreAsciiCase(name, "DTEND")) {
    if (value.size() == 8) dateOnlyOrRecurring = true;
    end = ParseEventDateTime(event.parameters, value);
  }
}

}  // namespace OrvaneMIMEEngineCommon
