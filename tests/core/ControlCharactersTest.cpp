/*
 * Runs EscapeControlCharacters over a table of wide strings. Line breaks, tab, NUL, other C0 and
 * C1 controls, DEL and U+2028/U+2029 must come out as visible backslash escapes, while other text
 * passes unchanged. Each row runs once on a const string and once on a temporary.
 */
#include "core/ControlCharacters.h"

#include <gtest/gtest.h>

using namespace OrvaneMIMEEngineCommon;

namespace {

// Texts from items shown on one line: nothing in them can start a line.
TEST(EscapeControlCharacters, LineBreaksAndControlsBecomeVisible) {
  struct Row {
    const char* name;
    std::wstring in, out;
  };
  // The edge row pairs each escaped bound (0x1F, 0x7F, 0x9F, U+2028, U+2029) with an unescaped
  // neighbour (0x7E, 0xA0, U+2027, U+202A). The tab-and-NUL input needs an explicit length of 5,
  // or the wide literal would end at its NUL.
  const Row rows[] = {
      {"plain text unchanged", L"Re: caf\u00E9 \\n", L"Re: caf\u00E9 \\n"},
      {"CR LF", L"Hello\r\nX-Injected: yes", L"Hello\\r\\nX-Injected: yes"},
      {"tab and NUL", std::wstring(L"a\tb\0c", 5), L"a\\tb\\0c"},
      {"other C0, DEL and C1", L"\x1B[2J\x7F\x85", L"\\x1B[2J\\x7F\\x85"},
      {"line and paragraph separators", L"a\u2028b\u2029c", L"a\\u2028b\\u2029c"},
      {"empty", L"", L""},
      {"the edges of each range", L"\x1F \x7E\x7F\x9F\xA0\u2027\u2028\u2029\u202A",
       L"\\x1F \x7E\\x7F\\x9F\xA0\u2027\\u2028\\u2029\u202A"},
      {"long, none", std::wstring(40, L'x'), std::wstring(40, L'x')},
      {"long, beyond ASCII but none", std::wstring(20, L'\u00E9') + std::wstring(20, L'\u65E5'),
       std::wstring(20, L'\u00E9') + std::wstring(20, L'\u65E5')},
      {"long, in a later block", std::wstring(20, L'x') + L"\n" + std::wstring(19, L'x'),
       std::wstring(20, L'x') + L"\\n" + std::wstring(19, L'x')},
      {"long, in the tail after the blocks", std::wstring(33, L'x') + L"\x85",
       std::wstring(33, L'x') + L"\\x85"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(EscapeControlCharacters(row.in), row.out);
    EXPECT_EQ(EscapeControlCharacters(std::wstring(row.in)), row.out);  // a text given up
  }
}

}  // namespace
