#pragma once
// Outlook's recurrence blob (the AppointmentRecurrencePattern of MS-OXOCAL) read
// with bounds checks, and turned into the RRULE, EXDATE and RDATE lines of an
// iCalendar master event plus the modified occurrences written as events of
// their own. Nothing here throws on a damaged blob: fields that do not fit read
// as 0 and arrays with unlikely counts are not read.
#include <unicode/timezone.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/TextEncoding.h"
#include "pim/ICalTime.h"

namespace OrvaneMIMEEngineCommon {

// The RecurrencePattern part of the blob. Times are minutes since 1601 as
// wall-clock time of the appointment's zone.
struct _RecurrencePatternStruct {
  std::uint16_t readerVersion = 0, writerVersion = 0, recurFrequency = 0, patternType = 0, calendarType = 0;
  std::uint32_t firstDateTime = 0, period = 0, slidingFlag = 0;
  std::uint32_t patternSpecific1 = 0;  // day-of-week mask or day of the month
  std::uint32_t patternSpecific2 = 0;  // N of "the Nth weekday" (5 is the last)
  std::uint32_t endType = 0, occurrenceCount = 0, firstDayOfWeek = 0;
  std::uint32_t deletedInstanceCount = 0;
  std::optional<std::vector<std::uint32_t>> deletedInstanceDates;
  std::uint32_t modifiedInstanceCount = 0;
  std::optional<std::vector<std::uint32_t>> modifiedInstanceDates;
  std::uint32_t startDate = 0, endDate = 0;
  std::vector<std::uint8_t> remaining;  // kept only when the caller does not continue after it
  // Why fields of the blob cannot be right, one text each ("its deleted
  // instance count 3 disagrees with the 2 dates its list holds"); what they
  // touch was read from where the data lies, or left out.
  std::vector<std::string> faults;
  bool listsPlaced = false;  // the instance lists and dates were found where they can be
};

// One ExceptionInfo record with the overrides it announces, and the wide
// texts of its ExtendedException when the blob has one.
struct ExceptionRecord {
  std::uint32_t startDateTime = 0, endDateTime = 0, originalStartDate = 0;
  std::uint16_t overrideFlags = 0;
  std::optional<std::string> subject;  // 8-bit, in the writer's code page
  std::uint32_t meetingType = 0, reminderDelta = 0, reminderSet = 0;
  std::optional<std::string> location;
  std::uint32_t busyStatus = 0, attachment = 0, subType = 0, appointmentColor = 0;
  std::optional<std::u16string> wideSubject, wideLocation;
};

struct AppointmentRecurrenceStruct {
  std::shared_ptr<_RecurrencePatternStruct> pattern;
  std::uint32_t readerVersion2 = 0, writerVersion2 = 0, startTimeOffset = 0, endTimeOffset = 0;
  std::uint16_t exceptionCount = 0;
  std::optional<std::vector<ExceptionRecord>> exceptions;
  std::vector<std::uint8_t> reservedBlock1;
  bool extendedExceptionsRead = false;
  std::vector<std::uint8_t> reservedBlock2;
  std::vector<std::uint8_t> remaining;
};

// One modified occurrence: its instants and the subject and location its
// exception overrides.
struct ModifiedInstanceSpan {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::optional<std::wstring> subject;
  std::optional<std::wstring> location;
};
using ModifiedInstanceSpans = std::shared_ptr<std::vector<ModifiedInstanceSpan>>;

// An appointment's pattern is followed by the appointment's part, whose
// first field is a known version: the instance lists are placed by it. A
// damaged blob is read where its data lies, each fault told in `faults`.
std::shared_ptr<_RecurrencePatternStruct> ParseRecurrencePattern(std::size_t length, const std::uint8_t* blob,
                                                                 std::size_t* consumed = nullptr);
std::optional<AppointmentRecurrenceStruct> ParseAppointmentRecurrencePattern(std::size_t length,
                                                                             const std::uint8_t* blob);

// Writes the series lines; returns the modified occurrences (none with the
// RDATE switch, which lists them as RDATE periods instead). A pattern that
// iCalendar cannot express, or whose values are out of range, writes no RRULE
// and no EXDATE and reports an "ERROR: " line; its modified occurrences are
// still returned.
ModifiedInstanceSpans WriteRecurrenceRule(const AppointmentRecurrenceStruct& recurrence, const ICalTimeStyle& style,
                                          std::ostream& out, bool rdate);
// Parses the blob and writes its lines; an empty blob writes nothing.
ModifiedInstanceSpans WriteRecurrence(std::ostream& out, bool rdate, std::size_t length, const std::uint8_t* blob,
                                      const ICalTimeStyle& style = {});

// The RRULE text alone ("FREQ=..."), empty when the pattern is not valid.
std::string RecurrenceRuleText(const AppointmentRecurrenceStruct& recurrence, const ICalTimeStyle& style,
                               std::string* error = nullptr);

// Appends "SU", "MO" ... for the set bits 0 to 6, joined by ",".
void AppendByDayList(std::uint32_t mask, std::string& text);

}  // namespace OrvaneMIMEEngineCommon
