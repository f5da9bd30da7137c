#pragma once
// The merged calendar's time-zone rule over a whole text at once, written
// apart from the streamed TimeZoneDroppingBuffer it checks: the VTIMEZONE
// components whose TZID is already known (or came earlier in the text) are
// dropped, the TZIDs of those kept are learnt, and the text comes back with
// CR LF line ends; a text without a time zone comes back unchanged.
#include <cctype>
#include <set>
#include <string>
#include <vector>

namespace orvtest {

inline std::string UpperASCII(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The lines of a text ended by CR LF, LF or CR; a last line without an ending
// is a line too.
inline std::vector<std::string> CalendarLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') {
      line += text[i];
      continue;
    }
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    lines.push_back(line);
    line.clear();
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// The TZID value of the zone in lines [begin, end), folded lines joined.
inline std::string ZoneId(const std::vector<std::string>& lines, std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i < end; ++i) {
    const std::string upper = UpperASCII(lines[i]);
    if (upper.rfind("TZID", 0) != 0 || upper.size() < 5 || (upper[4] != ':' && upper[4] != ';')) continue;
    std::string value = lines[i];
    for (std::size_t j = i + 1; j < end && !lines[j].empty() && (lines[j][0] == ' ' || lines[j][0] == '\t'); ++j)
      value += lines[j].substr(1);
    const std::size_t colon = value.find(':');
    return colon == std::string::npos ? std::string() : value.substr(colon + 1);
  }
  return std::string();
}

inline std::string DropKnownTimeZones(const std::string& text, std::set<std::string>& known) {
  if (UpperASCII(text).find("BEGIN:VTIMEZONE") == std::string::npos) return text;
  const std::vector<std::string> lines = CalendarLines(text);
  std::string out;
  for (std::size_t i = 0; i < lines.size();) {
    if (UpperASCII(lines[i]) != "BEGIN:VTIMEZONE") {
      out += lines[i++] + "\r\n";
      continue;
    }
    std::size_t end = i + 1;
    while (end < lines.size() && UpperASCII(lines[end]) != "END:VTIMEZONE") ++end;
    const std::size_t stop = end < lines.size() ? end + 1 : end;
    const std::string id = ZoneId(lines, i, end);
    if (id.empty() || known.insert(id).second)
      for (std::size_t j = i; j < stop; ++j) out += lines[j] + "\r\n";
    i = stop;
  }
  return out;
}

}  // namespace orvtest
