#pragma once
// Paths are bytes: the system takes any name, UTF-8 or not. They are shown
// (log, console, window) through this, never converted back from what is shown.
#include <string>

namespace OrvaneMIMEEngineCommon {

// A path as one line of text to show: its UTF-8 decoded, each byte that is
// not part of a valid UTF-8 sequence shown as "\xHH" (two upper-case hex
// digits, the form control characters are escaped in), and control characters
// escaped as EscapeControlCharacters does. Never throws on any byte.
std::wstring PathToDisplay(const std::string& path);
// The same text as UTF-8.
std::string PathToDisplayUTF8(const std::string& path);

}  // namespace OrvaneMIMEEngineCommon
