#pragma once
// Texts taken from items, shown on one line of the log or the progress display.
#include <string>

namespace OrvaneMIMEEngineCommon {

// Text taken from an item (a subject, a name) made fit for one line of the log
// or the progress display: line breaks and other control characters (C0, DEL,
// C1, U+2028, U+2029) become visible escapes ("\r", "\n", "\t", "\0", "\x1B",
// "\u2028"), so no item can write lines of its own.
std::wstring EscapeControlCharacters(const std::wstring& text);
// The same of a text the caller gives up (a path just built): with nothing to escape, it is
// the text itself, not a copy.
std::wstring EscapeControlCharacters(std::wstring&& text);

}  // namespace OrvaneMIMEEngineCommon
