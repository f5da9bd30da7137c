#pragma once
// The fields of a calendar event read from the VEVENT components of an
// iCalendar text.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pim/ICSParser.h"

namespace OrvaneMIMEEngineCommon {

struct CalendarEventView {
  std::wstring organizerName;
  std::wstring organizerAddress;  // without "mailto:"
  std::wstring summary;
  std::wstring description;
  std::wstring location;
  std::wstring recurrenceRule;  // the RRULE text as written
  std::int64_t start = 0;       // seconds since 1970
  std::int64_t end = 0;
  std::vector<std::pair<std::wstring, std::wstring>> attendees;  // (name, address) in text order
  std::string uid;                   // the value bytes as they are
  bool dateOnlyOrRecurring = false;  // an RRULE, or a DATE start or end
  std::wstring searchText;           // every location and description, each followed by a line feed
};

// Parse an iCalendar text, then read the view. Properties count only while a
// VEVENT is the innermost open component; the last event's fields win, while
// attendees and the search text collect over all of them.
class ICSToCalendarEventViewConverter : public ICSParser, public CalendarEventView {
 public:
  void OnProperty(const ContentLineEvent& event, const std::string& value) override;
  void OnBeginComponent(std::int32_t) override {}
  void OnEndComponent(std::int32_t) override {}
  void Reset() override;

  // (CN parameter without enclosing quotes, unescaped value without "mailto:")
  static std::pair<std::wstring, std::wstring> ParseCalendarAddress(const ContentLineParameters& parameters,
                                                                    const std::string& value);
  // The value read in the TZID parameter's zone (the host's zone when the
  // zone library does not know it, UTC for a "Z" value); 0 when unreadable.
  static std::int64_t ParseEventDateTime(const ContentLineParameters& parameters, const std::string& value);
};

}  // namespace OrvaneMIMEEngineCommon
