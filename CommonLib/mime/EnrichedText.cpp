#include "mime/EnrichedText.h"

#include <cctype>
#include <cstddef>

#include "mime/ByteClasses.h"

namespace OrvaneMIMEEngineCommon {

namespace {

std::string Trimmed(const std::string& s) {
  std::size_t a = 0, b = s.size();
  while (a < b && IsAsciiWhiteSpace(std::uint8_t(s[a]))) ++a;
  while (b > a && IsAsciiWhiteSpace(std::uint8_t(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

// What a command writes between "<" and ">".
std::string TagOf(const std::string& command) {
  if (command == "bold") return "b";
  if (command == "/bold") return "/b";
  if (command == "italic") return "i";
  if (command == "/italic") return "/i";
  if (command == "fixed") return "tt";
  if (command == "/fixed") return "/tt";
  if (command == "excerpt") return "blockquote";
  if (command == "/excerpt") return "/blockquote";
  if (command == "nofill") return "pre";
  if (command == "/nofill") return "/pre";
  return "?" + command;
}

}  // namespace

bool ConvertEnrichedToHTML(const std::string& in, std::string& out) {
  int paramDepth = 0;
  int noFillDepth = 0;
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = in[i];
    if (c == '&') {
      out += "&amp;";
      ++i;
    } else if (c == '>') {
      out += "&gt;";
      ++i;
    } else if (c == '<') {
      if (i + 1 >= n) break;
      if (in[i + 1] == '<') {
        out += "&lt;";
        i += 2;
        continue;
      }
      const std::size_t close = in.find('>', i + 1);
      const std::size_t end = close == std::string::npos ? n : close;
      std::string command = Trimmed(in.substr(i + 1, end - i - 1));
      for (char& ch : command) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      // A command the input ends inside of is written as if it were closed.
      const std::size_t afterClose = close == std::string::npos ? n : close + 1;
      if (command == "/param") {
        out += ">";
        --paramDepth;
        i = afterClose;
      } else if (paramDepth > 0) {
        out += "&lt;" + command + "&gt;";
        i = afterClose;
      } else if (command == "param") {
        // The ">" stays unread and is written next as "&gt;", hiding the
        // parameter text inside the construct.
        out += "<?param ";
        ++paramDepth;
        i = end;
      } else {
        out += "<" + TagOf(command) + ">";
        if (command == "nofill") ++noFillDepth;
        if (command == "/nofill") --noFillDepth;
        i = afterClose;
      }
    } else if (c == '\n' && paramDepth <= 0 && noFillDepth <= 0) {
      // A run of line feeds, each with an optional CR after it. The line
      // end after the run is written even when its last LF had a CR, or text
      // with LF CR line ends would run its lines together.
      std::size_t count = 0;
      while (i < n && in[i] == '\n') {
        ++count;
        ++i;
        if (i < n && in[i] == '\r') ++i;
      }
      for (std::size_t k = 1; k < count; ++k) out += "<br>";
      if (i >= n) break;
      out += "\r\n";
    } else if (c == '\r') {
      ++i;
    } else if (c == '\n') {
      out += "\r\n";
      ++i;
    } else {
      out += c;
      ++i;
    }
  }
  return true;
}

}  // namespace OrvaneMIMEEngineCommon
