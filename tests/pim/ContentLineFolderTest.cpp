#include "pim/ContentLineFolder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using namespace OrvaneMIMEEngineCommon;

namespace {

// Folding one unit at a time, as it was written before runs were appended
// whole: the reference.
std::string ReferenceFold(const std::string& text) {
  std::string out;
  std::size_t column = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, 2, "\r\n") == 0) {
      out += "\r\n";
      column = 0;
      i += 2;
      continue;
    }
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t unit = 1;
    if (b == '\\' && i + 1 < text.size() && text[i + 1] != '\r' && static_cast<unsigned char>(text[i + 1]) < 0x80) {
      unit = 2;
    } else if (b >= 0xC0) {
      while (i + unit < text.size() && unit < 4 && (static_cast<unsigned char>(text[i + unit]) & 0xC0) == 0x80) ++unit;
    }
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

// Writers skip the folder for text that needs none: it must say so exactly
// when folding would change the text, a line of 75 octets fitting and one of
// 76 not, whatever units end it.
TEST(NeedsFolding, SaysWhetherFoldingChangesTheText) {
  std::mt19937 rng(17);
  const std::string pieces[] = {"a", "bcdef", std::string(20, 'x'), "\r\n", "\r", "\n", "\\", "\\,", "\\\r",
                                "\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x98\x80", "\x80", "\xC3", " "};
  for (int sample = 0; sample < 2000; ++sample) {
    std::string text;
    const std::size_t parts = rng() % 30;
    for (std::size_t k = 0; k < parts; ++k) text += pieces[rng() % std::size(pieces)];
    SCOPED_TRACE("sample " + std::to_string(sample));
    ASSERT_EQ(NeedsFolding(text), FoldContentLines(text) != text);
  }
  // A line of exactly 75 octets, whatever unit ends it, and the same with one more.
  for (const std::string last : {"a", "\\,", "\xC3\xA9", "\xE6\x97\xA5"}) {
    SCOPED_TRACE(last);
    const std::string line = std::string(75 - last.size(), 'a') + last;
    for (const std::string& text : {"X:1\r\n" + line + "\r\nY:2", "X:1\r\n" + line}) {
      EXPECT_FALSE(NeedsFolding(text));
      EXPECT_EQ(FoldContentLines(text), text);
    }
    EXPECT_TRUE(NeedsFolding("X:1\r\na" + line + "\r\nY:2"));
  }
}

// The folder of streamed text (a description read a chunk at a time, an
// attachment's base64) folds as the whole text would, wherever the pieces end:
// inside a CR LF, a UTF-8 character or an escape.
TEST(ContentLineFolder, PiecesOfAnySizeFoldAsTheWholeText) {
  std::mt19937 rng(23);
  const std::string pieces[] = {"a",      "bcdef", std::string(80, 'x'), "\r\n", "\r", "\n", "\\", "\\,", "\\\r",
                                "\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x98\x80", "\x80", "\xC3", "\xFF", " "};
  for (int sample = 0; sample < 200; ++sample) {
    std::string text;
    const std::size_t parts = rng() % 80;
    for (std::size_t k = 0; k < parts; ++k) text += pieces[rng() % std::size(pieces)];
    const std::string whole = ReferenceFold(text);
    for (std::size_t chunk : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(74), text.size() + 1}) {
      SCOPED_TRACE("sample " + std::to_string(sample) + " chunk " + std::to_string(chunk));
      ContentLineFolder folder;
      std::string out;
      for (std::size_t at = 0; at < text.size(); at += chunk) folder.Put(std::string_view(text).substr(at, chunk), out);
      folder.Finish(out);
      ASSERT_EQ(out, whole);
    }
  }
}

// A value that goes on a line its property name began: the name's octets count.
TEST(ContentLineFolder, StartsAtTheColumnTheLineHasReached) {
  struct Row {
    const char* name;
    std::size_t column;
    std::string in;
    std::string out;
  };
  const Row rows[] = {
      {"the line's room is what the column leaves", 70, "abcdefgh", "abcde\r\n fgh"},
      {"a full line folds before the first octet", 75, "ab", "\r\n ab"},
      {"a character that does not fit goes to the next line", 74, "\xC3\xA9", "\r\n \xC3\xA9"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ContentLineFolder folder(row.column);
    std::string out;
    folder.Put(row.in, out);
    folder.Finish(out);
    EXPECT_EQ(out, row.out);
  }
}

}  // namespace
