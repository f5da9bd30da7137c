#include "stores/ics/ICSComponents.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>
#include <string_view>
#include <vector>

#include "stores/LineEndings.h"

namespace OrvaneMIMEEngineCommon {

namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

// Whether `text` holds `needle` (which starts with an ASCII letter) in any
// letter case; without an upper-cased copy of the whole item, which every item
// paid for.
// A needle with a colon is looked for at each colon of the text (memchr
// skips the rest), which most lines hold once.
bool ContainsIgnoringCase(std::string_view text, std::string_view needle) {
  if (text.size() < needle.size()) return false;
  const std::size_t colon = needle.find(':');
  if (colon != std::string_view::npos) {
    const char* const begin = text.data();
    const char* const last = begin + (text.size() - needle.size()) + colon;  // the last place the colon can be
    for (const char* p = begin + colon; p <= last;) {
      p = static_cast<const char*>(std::memchr(p, ':', static_cast<std::size_t>(last - p) + 1));
      if (p == nullptr) return false;
      if (EqualsIgnoringCase(std::string_view(p - colon, needle.size()), needle)) return true;
      ++p;
    }
    return false;
  }
  const char first = static_cast<char>(needle[0] | 0x20);  // the lower-case letter
  for (std::size_t at = 0; at + needle.size() <= text.size(); ++at)
    if (static_cast<char>(text[at] | 0x20) == first && EqualsIgnoringCase(text.substr(at, needle.size()), needle))
      return true;
  return false;
}

// "BEGIN:VEVENT" -> "VEVENT" when `line` is a BEGIN (or END) line, else empty.
std::string_view ComponentName(std::string_view line, std::string_view keyword) {
  if (!StartsWithIgnoringCase(line, keyword)) return {};
  return line.substr(keyword.size());
}

bool IsContinuation(std::string_view line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

std::vector<std::string> Lines(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  std::vector<unsigned char> line;
  while (ReadLineAnyEnding(in, line)) lines.emplace_back(line.begin(), line.end());
  return lines;
}

// The TZID of one VTIMEZONE component given as its lines (folded lines joined).
std::string TimeZoneId(const std::vector<std::string>& lines, std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i < end; ++i) {
    const std::string& line = lines[i];
    if (!StartsWithIgnoringCase(line, "TZID") || line.size() < 5 || (line[4] != ':' && line[4] != ';')) continue;
    std::string value = line;
    for (std::size_t j = i + 1; j < end && IsContinuation(lines[j]); ++j) value += lines[j].substr(1);
    const std::size_t colon = value.find(':');
    return colon == std::string::npos ? std::string() : value.substr(colon + 1);
  }
  return std::string();
}

}  // namespace

std::string ExtractCalendarComponents(const std::string& raw) {
  const std::vector<std::string> lines = Lines(raw);
  if (lines.empty() || !EqualsIgnoringCase(lines.front(), "BEGIN:VCALENDAR")) return raw;
  std::string out;
  out.reserve(raw.size());
  bool inCalendar = false;
  std::vector<std::string> open;  // components begun and not yet ended, outermost first
  bool keeping = false;           // whether the last line was kept, for its folded continuations
  // Components a damaged file leaves open are closed, so that a calendar
  // holding them (a merged file) stays well formed.
  const auto closeDownTo = [&](std::size_t depth) {
    while (open.size() > depth) {
      out.append("END:").append(open.back()).append("\r\n");
      open.pop_back();
    }
  };
  for (const std::string& line : lines) {
    if (IsContinuation(line)) {
      if (keeping) out.append(line).append("\r\n");
      continue;
    }
    keeping = false;
    const std::string_view begun = ComponentName(line, "BEGIN:");
    const std::string_view ended = ComponentName(line, "END:");
    if (EqualsIgnoringCase(begun, "VCALENDAR") || EqualsIgnoringCase(ended, "VCALENDAR")) {
      // Several calendars one after the other give all their components.
      closeDownTo(0);
      inCalendar = !begun.empty();
      continue;
    }
    if (!inCalendar) continue;
    if (begun.empty() && ended.empty() &&
        (StartsWithIgnoringCase(line, "BEGIN:") || StartsWithIgnoringCase(line, "END:")))
      continue;  // names no component
    if (!begun.empty()) {
      open.emplace_back(begun);
    } else if (!ended.empty()) {
      std::size_t match = open.size();
      while (match > 0 && !EqualsIgnoringCase(open[match - 1], ended)) --match;
      if (match == 0) continue;  // ends nothing that was begun
      closeDownTo(match);
      open.pop_back();
      out.append(line).append("\r\n");
      continue;
    } else if (open.empty()) {
      continue;  // a property of the calendar itself
    }
    out.append(line).append("\r\n");
    keeping = true;
  }
  closeDownTo(0);
  return out;
}

TimeZoneDroppingBuffer::TimeZoneDroppingBuffer(RewindableOutput& next, std::set<std::string>& known)
    : next_(next), known_(known), given_(known) {}

TimeZoneDroppingBuffer::int_type TimeZoneDroppingBuffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  Put(&ch, 1);
  return failed_ ? traits_type::eof() : c;
}

std::streamsize TimeZoneDroppingBuffer::xsputn(const char* s, std::streamsize n) {
  if (n <= 0) return 0;
  Put(s, static_cast<std::size_t>(n));
  return failed_ ? 0 : n;
}

void TimeZoneDroppingBuffer::Put(const char* s, std::size_t n) {
  if (n == 0 || failed_) return;
  any_ = true;
  last_ = s[n - 1];
  const char* const end = s + n;
  // The next CR and LF at or after `s`, each found by memchr and looked for
  // again only once `s` has passed it: every byte is scanned once per kind.
  const char* nextCR = nullptr;
  const char* nextLF = nullptr;
  const auto next = [&](const char*& found, char c) {
    if (found == nullptr || found < s) {
      found = static_cast<const char*>(std::memchr(s, c, static_cast<std::size_t>(end - s)));
      if (found == nullptr) found = end;
    }
    return found;
  };
  // Whole lines that go on as they came are handed on together, uncopied:
  // `passed` is where the run of them begins (null when none is waiting).
  const char* passed = nullptr;
  while (s < end) {
    if (pendingCR_) {
      pendingCR_ = false;
      if (*s == '\n') {
        ++s;
        EndLine("\r\n");
        continue;
      }
      EndLine("\r");
    }
    const char* const stop = std::min(next(nextCR, '\r'), next(nextLF, '\n'));
    if (line_.empty() && PassesUnchanged(std::string_view(s, static_cast<std::size_t>(stop - s)), stop, end)) {
      if (passed == nullptr) passed = s;
      s = stop + 2;
      continue;
    }
    if (passed != nullptr) {
      Emit(std::string_view(passed, static_cast<std::size_t>(s - passed)));
      passed = nullptr;
    }
    line_.append(s, stop);
    if (stop == end) break;
    if (*stop == '\n')
      EndLine("\n");
    else
      pendingCR_ = true;
    s = stop + 1;
  }
  if (passed != nullptr) Emit(std::string_view(passed, static_cast<std::size_t>(s - passed)));
}

bool TimeZoneDroppingBuffer::PassesUnchanged(std::string_view line, const char* stop, const char* end) const {
  // EndLine would write such a line and its CR LF as they are: it ends in CR
  // LF, nothing is held before it, and it begins no time zone.
  if (end - stop < 2 || stop[0] != '\r' || stop[1] != '\n' || inZone_ || !held_.empty()) return false;
  return zonesSeen_ ? !EqualsIgnoringCase(line, "BEGIN:VTIMEZONE") : !ContainsIgnoringCase(line, "BEGIN:VTIMEZONE");
}

void TimeZoneDroppingBuffer::EndLine(std::string_view ending) {
  if (!zonesSeen_ && ContainsIgnoringCase(line_, "BEGIN:VTIMEZONE")) {
    zonesSeen_ = true;
    for (const auto& held : held_) {
      Emit(held.text);
      Emit("\r\n");
    }
    held_.clear();
  }
  if (!zonesSeen_) {
    // Lines ended by CR LF are the same either way; the first other one waits.
    if (held_.empty() && ending == "\r\n") {
      Emit(line_);
      Emit(ending);
    } else {
      held_.push_back({line_, ending});
    }
  } else if (inZone_) {
    zone_.push_back(line_);
    if (EqualsIgnoringCase(line_, "END:VTIMEZONE")) EndZone(true);
  } else if (EqualsIgnoringCase(line_, "BEGIN:VTIMEZONE")) {
    inZone_ = true;
    zone_.assign(1, line_);
  } else {
    Emit(line_);
    Emit("\r\n");
  }
  line_.clear();
}

void TimeZoneDroppingBuffer::EndZone(bool ended) {
  const std::string id = TimeZoneId(zone_, 0, ended ? zone_.size() - 1 : zone_.size());
  if (id.empty() || known_.insert(id).second)
    for (const std::string& line : zone_) {
      Emit(line);
      Emit("\r\n");
    }
  zone_.clear();
  inZone_ = false;
}

void TimeZoneDroppingBuffer::Emit(std::string_view bytes) {
  if (failed_ || bytes.empty()) return;
  if (next_.sputn(bytes.data(), static_cast<std::streamsize>(bytes.size())) != static_cast<std::streamsize>(bytes.size()))
    failed_ = true;
}

bool TimeZoneDroppingBuffer::Finish() {
  if (any_ && last_ != '\n') Put("\r\n", 2);
  if (pendingCR_) {
    pendingCR_ = false;
    EndLine("\r");
  }
  if (inZone_) EndZone(false);
  for (const auto& held : held_) {
    Emit(held.text);
    Emit(held.ending);
  }
  held_.clear();
  return !failed_;
}

bool TimeZoneDroppingBuffer::CanRewind() const { return next_.CanRewind(); }

bool TimeZoneDroppingBuffer::Rewind() {
  known_ = given_;
  line_.clear();
  pendingCR_ = false;
  last_ = 0;
  any_ = false;
  zonesSeen_ = false;
  held_.clear();
  inZone_ = false;
  zone_.clear();
  failed_ = !next_.Rewind();
  return !failed_;
}

void CollectTimeZoneIds(const std::string& text, std::set<std::string>& known) {
  std::istringstream in(text);
  CollectTimeZoneIds(in, known);
}

void CollectTimeZoneIds(std::istream& in, std::set<std::string>& known) {
  std::vector<std::string> zone;  // lines after BEGIN:VTIMEZONE, while inside one
  bool inside = false;
  std::vector<unsigned char> raw;
  while (ReadLineAnyEnding(in, raw)) {
    std::string line(raw.begin(), raw.end());
    if (!inside) {
      inside = EqualsIgnoringCase(line, "BEGIN:VTIMEZONE");
      zone.clear();
    } else if (EqualsIgnoringCase(line, "END:VTIMEZONE")) {
      if (std::string id = TimeZoneId(zone, 0, zone.size()); !id.empty()) known.insert(std::move(id));
      inside = false;
    } else {
      zone.push_back(std::move(line));
    }
  }
  // A time zone the text leaves open runs to its end.
  if (inside)
    if (std::string id = TimeZoneId(zone, 0, zone.size()); !id.empty()) known.insert(std::move(id));
}

}  // namespace OrvaneMIMEEngineCommon
