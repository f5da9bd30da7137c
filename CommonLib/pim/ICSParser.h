#pragma once
// Reader of iCalendar text; knows VCALENDAR, VTIMEZONE, VEVENT and VALARM.
// Other components (VTODO, STANDARD, DAYLIGHT) are not tracked: their
// properties arrive with the enclosing known component still on top.
#include <cstdint>

#include "pim/ComponentParser.h"

namespace OrvaneMIMEEngineCommon {

class ICSParser : public ComponentParser<ICSComponents> {
 public:
  static constexpr std::int32_t kVCalendar = 0;
  static constexpr std::int32_t kVTimeZone = 1;
  static constexpr std::int32_t kVEvent = 2;
  static constexpr std::int32_t kVAlarm = 3;
};

}  // namespace OrvaneMIMEEngineCommon
