#pragma once
// The pieces of iCalendar text the iCalendar folders and assets move around:
// the components between a calendar's BEGIN and END lines, and the time-zone
// definitions one calendar file must hold only once per TZID.
#include <istream>
#include <set>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "core/RewindableOutput.h"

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

// Drops from text streamed through it to `next` a line at a time the
// VTIMEZONE components whose TZID is in `known` (or came earlier in the text)
// and adds the TZIDs of those kept to `known`. A text that shows a time zone
// comes out with CR LF line ends, any other as it was; Finish adds a CR LF
// when the text does not end with LF. Held meanwhile: a line, a time zone
// until its END line, and, when a line ends other than in CR LF before the
// text has shown a time zone, the text from there until one shows (which
// makes every line end CR LF) or the text ends. It rewinds when `next` can:
// back to its start, with `known` as it was given.
class TimeZoneDroppingBuffer : public RewindableOutput {
 public:
  TimeZoneDroppingBuffer(RewindableOutput& next, std::set<std::string>& known);

  // Ends the text and hands on what is held; false when `next` failed.
  bool Finish();

  bool CanRewind() const override;
  bool Rewind() override;

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;

 private:
  struct HeldLine {
    std::string text;
    std::string_view ending;
  };
  void Put(const char* s, std::size_t n);
  // Whether `line`, ended at `stop` (before `end`), would be handed on
  // unchanged with its line end by EndLine, nothing being held.
  bool PassesUnchanged(std::string_view line, const char* stop, const char* end) const;
  // The line in `line_` ended by `ending` ("\r\n", "\n", "\r").
  void EndLine(std::string_view ending);
  void EndZone(bool ended);
  void Emit(std::string_view bytes);

  RewindableOutput& next_;
  std::set<std::string>& known_;
  const std::set<std::string> given_;
  std::string line_;
  bool pendingCR_ = false;  // the last byte was CR: an LF may follow
  char last_ = 0;
  bool any_ = false;
  bool zonesSeen_ = false;  // the text holds "BEGIN:VTIMEZONE": every line ends CR LF
  std::vector<HeldLine> held_;  // lines kept back until that is known
  bool inZone_ = false;
  std::vector<std::string> zone_;
  bool failed_ = false;
};

// Adds the TZIDs of the VTIMEZONE components of the text (any line ends) to `known`.
void CollectTimeZoneIds(const std::string& text, std::set<std::string>& known);
// The same for text read a line at a time: only the time zones are held.
void CollectTimeZoneIds(std::istream& in, std::set<std::string>& known);

}  // namespace OrvaneMIMEEngineCommon
