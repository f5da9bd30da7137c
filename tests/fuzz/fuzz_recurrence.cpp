// Outlook recurrence blobs over arbitrary bytes: parsed bounded, and written
// as RRULE / EXDATE / RDATE lines in each time style (an item zone read from
// the same bytes as a time-zone structure, UTC, all-day, the host zone), with
// and without the RDATE form. Nothing may throw or read past the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sstream>

#include "core/ErrorOutput.h"
#include "pim/ICalTime.h"
#include "pim/OutlookTimeZone.h"
#include "pim/RecurrencePattern.h"

using namespace OrvaneMIMEEngineCommon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Invalid patterns report an ERROR line each; keep the fuzzer's log readable.
  static FILE* quiet = [] {
    FILE* f = std::fopen("/dev/null", "w");
    if (f) ErrorOutput = f;
    return f;
  }();
  (void)quiet;

  ParseRecurrencePattern(size, data);
  std::size_t used = 0;
  ParseRecurrencePattern(size, data, &used);
  if (used > size) __builtin_trap();

  // The bytes as a time-zone structure too: its zone then reads the blob's times.
  const auto zone = ZoneFromTZStruct(std::span<const std::uint8_t>(data, size), L"Fuzz \"zone\";");
  std::unique_ptr<icu::TimeZone> gmt(icu::TimeZone::getGMT()->clone());
  ICalTimeStyle styles[4];
  styles[0].zone = gmt.get();
  if (zone) {
    styles[1].zone = zone->zone.get();
    styles[1].tzid = zone->tzid;
    styles[1].itemZone = true;
  }
  styles[2].zone = gmt.get();
  styles[2].allDay = true;
  // styles[3]: the host zone.
  for (const auto& style : styles) {
    for (bool rdate : {false, true}) {
      std::ostringstream out;
      auto spans = WriteRecurrence(out, rdate, size, data, style);
      if (rdate && spans) __builtin_trap();
    }
  }
  return 0;
}
