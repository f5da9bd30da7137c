/*
 * Checks FoldContentLines two ways: against a fixed table, and against ReferenceFold on 500 seeded
 * random texts. ReferenceFold walks the text one unit at a time. A unit is a CRLF, a backslash
 * with the ASCII byte after it, or a UTF-8 lead byte with up to three continuation bytes. Before
 * any unit that would take the line past 75 bytes, it starts a new line with CRLF and a space.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "pim/PIMPropertySupport.h"

using namespace OrvaneMIMEEngineCommon;

namespace {

// Folding one unit at a time, as it was written before runs were appended
// whole: the reference.
std::string ReferenceFold(const std::string& text) {
  std::string out;
  std::size_t column = 0;
  for (std::size_t i = 0; i < text.size();) {
    // Only the CRLF pair resets the column; a lone CR or LF is an ordinary byte.
    if (text.compare(i, 2, "\r\n") == 0) {
      out += "\r\n";
      column = 0;
      i += 2;
      continue;
    }
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t unit = 1;
    // A backslash before a CR or a non-ASCII byte stays a unit of its own, so the UTF-8 character
    // after it is still kept whole.
    if (b == '\\' && i + 1 < text.size() && text[i + 1] != '\r' && static_cast<unsigned char>(text[i + 1]) < 0x80) {
      unit = 2;
    } else if (b >= 0xC0) {
      while (i + unit < text.size() && unit < 4 && (static_cast<unsigned char>(text[i + unit]) & 0xC0) == 0x80) ++unit;
    }
    // The leading space counts as column 1, and no fold comes until a byte follows it. 150 letters
    // give 75, then a space plus 74, then a space plus one.
    if (column > 1 && column + unit > 75) {
      out += "\r\n ";
      column = 1;
    }
    out.append(text, i, unit);
    column += unit;
    i += unit;
  }
  return out;
}

TEST(FoldContentLines, Table) {
  struct Row {
    const char* name;
    std::string in;
    std::string out;
  };
  const Row rows[] = {
      {"short", "NOTE:x\r\n", "NOTE:x\r\n"},
      {"150 letters", std::string(150, 'a'), std::string(75, 'a') + "\r\n " + std::string(74, 'a') + "\r\n a"},
      {"no fold inside an escape", std::string(74, 'a') + "\\,b", std::string(74, 'a') + "\r\n \\,b"},
      {"no fold inside a UTF-8 character", std::string(73, 'a') + "\xE6\x97\xA5", std::string(73, 'a') + "\r\n \xE6\x97\xA5"},
      // A backslash left as it is (a parameter value) is no escape of the character after it.
      {"no fold inside a UTF-8 character after a backslash", std::string(73, 'a') + "\\\xC3\xA9",
       std::string(73, 'a') + "\\\r\n \xC3\xA9"},
      {"a lone LF does not end the line", std::string(70, 'a') + "\n" + std::string(10, 'b'),
       std::string(70, 'a') + "\n" + std::string(4, 'b') + "\r\n " + std::string(6, 'b')},
      {"a lone CR counts as one", std::string(74, 'a') + "\rb", std::string(74, 'a') + "\r\r\n b"},
      {"empty", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(FoldContentLines(row.in), row.out);
    EXPECT_EQ(ReferenceFold(row.in), row.out);
  }
}

TEST(FoldContentLines, MatchesTheUnitWiseFoldOnRandomTexts) {
  // The fixed seed makes every sample reproducible. The pieces include stray continuation and lead
  // bytes, a backslash before CR, and an 80-byte run.
  std::mt19937 rng(11);
  const std::string pieces[] = {"a",      "bcdef", std::string(80, 'x'), "\r\n", "\r", "\n", "\\", "\\,", "\\\r",
                                "\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x98\x80", "\x80", "\xC3", "\xFF", " "};
  for (int sample = 0; sample < 500; ++sample) {
    std::string text;
    const std::size_t parts = rng() % 80;
    for (std::size_t k = 0; k < parts; ++k) text += pieces[rng() % std::size(pieces)];
    SCOPED_TRACE("sample " + std::to_string(sample));
    ASSERT_EQ(FoldContentLines(text), ReferenceFold(text));
  }
}

}  // namespace
