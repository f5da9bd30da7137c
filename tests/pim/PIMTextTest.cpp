/*
 * Tests the escaping and folding of text for iCalendar property values from four sources: wide
 * strings (EscapeAndFoldPIMText), byte chunks (PIMTextEscaper feeding ContentLineFolder), input
 * streams in a given encoding (WriteFoldedEscapedText) and a property object
 * (AppendPropertyTextUTF8). Any line end becomes \n, and a comma, semicolon or backslash gains a
 * backslash. Folded output breaks with CR LF and a space before a line passes 75 octets, never
 * inside a UTF-8 character or an escape. A reference escaper that works one byte at a time checks
 * the streaming one on random texts cut at many points.
 */
#include "pim/PIMText.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>

#include "mime/EncoderTestSupport.h"
#include "pim/ContentLineFolder.h"

// A property object of the shape the property layer offers, for
// AppendPropertyTextUTF8 (which finds read_prop_wstring by argument lookup).
namespace fakeprops {
struct PropertyObject {
  std::map<std::uint32_t, std::wstring> strings;
  bool has_property(std::uint32_t tag) const { return strings.count(tag) != 0; }
};
// at throws for a tag that is not held. The "missing" row expects no output and no exception,
// which shows that AppendPropertyTextUTF8 asks has_property before it reads.
std::wstring read_prop_wstring(const PropertyObject& object, std::uint32_t tag) {
  return object.strings.at(tag);
}
}  // namespace fakeprops

namespace OrvaneMIMEEngineCommon {
namespace {

using encodertest::ChoppyDevice;
using encodertest::EncodedSample;
using encodertest::Encoding;
using encodertest::SampleTexts;
using encodertest::Samples;
using encodertest::SplitLines;
using encodertest::Utf8;
using OrvaneStringUtilities::GetUTF8Encoding;

// The "NOTE:" already in out is not counted: the first fold follows 75 octets of the text itself,
// so that line holds 80 octets in all. Each continuation line holds the space plus 74 octets. With
// 74 letters before it, an é (2 octets in UTF-8) or an escaped comma (2 octets) would end at 76,
// so the fold comes before it.
TEST(EscapeAndFoldPIMTextTest, Table) {
  struct Row {
    const char* name;
    std::wstring in;
    std::string out;
  };
  const Row rows[] = {
      {"LF", L"line1\nline2", "line1\\nline2"},
      {"CR LF", L"line1\r\nline2", "line1\\nline2"},
      {"lone CR", L"line1\rline2", "line1\\nline2"},
      {"two line ends", L"a\r\n\r\nb\n\nc", "a\\n\\nb\\n\\nc"},
      {"specials", L"a,b;c\\d:e", "a\\,b\\;c\\\\d:e"},
      {"150 letters: 75 octets a line, the space of a continuation line counted", std::wstring(150, L'x'),
       std::string(75, 'x') + "\r\n " + std::string(74, 'x') + "\r\n " + "x"},
      {"no fold inside a UTF-8 character", std::wstring(74, L'a') + L"é",
       std::string(74, 'a') + "\r\n " + "\xC3\xA9"},
      {"no fold inside an escape", std::wstring(74, L'a') + L",", std::string(74, 'a') + "\r\n \\,"},
      {"empty", L"", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string out = "NOTE:";
    EscapeAndFoldPIMText(row.in, out);
    EXPECT_EQ(out, "NOTE:" + row.out);
  }
}

// Joining each sample with CR LF plus ';' and with LF plus ',' puts both line-end forms right
// before an escape. The output is split at each fold, and every piece must be valid UTF-8, which
// fails if a fold cuts a character. The pieces joined together must equal the escaped text built
// separately below.
TEST(EscapeAndFoldPIMTextTest, UnfoldsToEscapedTextWithShortPieces) {
  for (const auto& [name, text] : SampleTexts()) {
    SCOPED_TRACE(name);
    std::wstring withBreaks = text + L"\r\n;" + text + L"\n," + text;
    std::string out;
    EscapeAndFoldPIMText(withBreaks, out);
    std::vector<std::string> pieces = SplitLines(out, "\r\n ");
    std::string unfolded;
    for (const std::string& piece : pieces) {
      // A continuation line begins with the space the split took off.
      EXPECT_LE(piece.size() + (&piece == &pieces.front() ? 0 : 1), 75u);
      EXPECT_TRUE(g_utf8_validate(piece.data(), static_cast<gssize>(piece.size()), nullptr));
      unfolded += piece;
    }
    // Only the three specials are prefixed here. Each joint's line end becomes a single \n, which
    // gives \n\; and \n\, between the copies.
    std::string escaped;
    for (char c : Utf8(text)) {
      if (c == ',' || c == ';' || c == '\\') escaped += '\\';
      escaped += c;
    }
    EXPECT_EQ(unfolded, escaped + "\\n\\;" + escaped + "\\n\\," + escaped);
  }
}

// The escaper one byte at a time, as it was written before plain runs were
// appended whole: the reference for streams cut anywhere.
std::string ReferencePIMEscape(const std::string& in, bool fold) {
  std::string out;
  // count is the number of octets on the current output line, including the leading space of a
  // continuation line.
  std::size_t count = 0;
  // afterCR lets an LF right after a CR be skipped, so CR LF yields one \n, just as a lone CR or a
  // lone LF does.
  bool afterCR = false;
  // pending gathers a UTF-8 sequence until need bytes are held, so a fold can fall only before or
  // after a whole character.
  std::string pending;
  std::size_t need = 0;
  auto emit = [&](const std::string& unit) {
    // count > 0 keeps a fold off an empty line. After a fold, count is 1 for the space. For
    // example, after 75 letters the 76th folds and leaves count at 2.
    if (fold && count > 0 && count + unit.size() > 75) {
      out += "\r\n ";
      count = 1;  // the space
    }
    out += unit;
    count += unit.size();
  };
  for (unsigned char b : in) {
    // The flag lasts for one byte only: when a CR is followed by anything but an LF, that byte
    // goes to the normal branches.
    if (afterCR) {
      afterCR = false;
      if (b == '\n') continue;
    }
    // A continuation byte (10xxxxxx) extends the sequence, which is emitted once it is complete.
    // Any other byte ends a short sequence, which is emitted as it stands before the byte is
    // handled: \xC3 followed by 'a' gives \xC3 and then a.
    if (!pending.empty()) {
      if ((b & 0xC0) == 0x80) {
        pending += static_cast<char>(b);
        if (pending.size() == need) emit(pending), pending.clear();
        continue;
      }
      emit(pending), pending.clear();
    }
    if (b == '\r' || b == '\n') {
      afterCR = b == '\r';
      emit("\\n");
    } else if (b == ',' || b == ';' || b == '\\') {
      emit(std::string{'\\', static_cast<char>(b)});
    } else if (b >= 0xC0 && b < 0xF8) {
      pending = std::string(1, static_cast<char>(b));
      need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    } else {
      emit(std::string(1, static_cast<char>(b)));
    }
  }
  // A sequence cut off by the end of the input is still emitted, so no input byte is lost.
  if (!pending.empty()) emit(pending);
  return out;
}

// Each text joins 0 to 59 random pieces and mixes runs longer than a line, escapes, every line-end
// form, whole, stray and truncated UTF-8, NUL and tab. Each text is fed in chunks of 1, 3 and 74
// bytes and in one chunk, both folded and not. That way the state the escaper carries between Put
// calls gets cut at every kind of point. The fixed seed makes a failing sample repeatable.
TEST(PIMTextEscaperTest, MatchesTheByteWiseEscaperInAnyPieces) {
  std::mt19937 rng(7);
  const std::string pieces[] = {"a", "bc", "0123456789", std::string(80, 'x'), ",", ";", "\\", "\r", "\n",
                                "\r\n", "\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x98\x80", "\x80", "\xC3", "\xFF",
                                std::string(1, '\0'), "\t"};
  for (int sample = 0; sample < 300; ++sample) {
    std::string text;
    const std::size_t parts = rng() % 60;
    for (std::size_t k = 0; k < parts; ++k) text += pieces[rng() % std::size(pieces)];
    for (bool fold : {true, false}) {
      // text.size() + 1 puts the whole text into one Put call; an empty text makes no Put call at
      // all.
      for (std::size_t chunk : {std::size_t(1), std::size_t(3), std::size_t(74), text.size() + 1}) {
        SCOPED_TRACE("sample " + std::to_string(sample) + " fold " + std::to_string(fold) + " chunk " +
                     std::to_string(chunk));
        PIMTextEscaper escaper;
        ContentLineFolder folder;
        std::string out;
        for (std::size_t at = 0; at < text.size(); at += chunk) {
          std::string escaped;
          escaper.Put(reinterpret_cast<const unsigned char*>(text.data()) + at, std::min(chunk, text.size() - at),
                      escaped);
          if (fold)
            folder.Put(escaped, out);
          else
            out += escaped;
        }
        escaper.Finish(out);
        if (fold) folder.Finish(out);
        ASSERT_EQ(out, ReferencePIMEscape(text, fold));
      }
    }
  }
}

// The return value tells whether any text was written. An empty value, a lone CR LF or NUL bytes
// alone give false and no output. A trailing NUL is dropped, each line-end form becomes \n, and
// 150 letters fold as in the wide-string table.
TEST(WriteFoldedEscapedTextTest, Table) {
  struct Row {
    const char* name;
    std::string value;
    bool written;
    std::string out;
  };
  const Row rows[] = {
      {"empty", "", false, ""},
      {"only CR LF", "\r\n", false, ""},
      {"only terminators", std::string(8, '\0'), false, ""},
      {"comma", "a,b", true, "a\\,b"},
      {"line ends", "one\r\ntwo\nthree\rfour", true, "one\\ntwo\\nthree\\nfour"},
      {"trailing NUL dropped", std::string("text\0", 5), true, "text"},
      {"150 letters", std::string(150, 'x'), true,
       std::string(75, 'x') + "\r\n " + std::string(74, 'x') + "\r\n " + "x"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::istringstream in(row.value);
    std::ostringstream out;
    EXPECT_EQ(WriteFoldedEscapedText(in, GetUTF8Encoding(), out), row.written);
    EXPECT_EQ(out.str(), row.out);
  }
  // Unfolded, for a caller that folds whole lines.
  std::istringstream in(std::string(150, 'x') + ";");
  std::ostringstream out;
  // With folding off, the 152-octet result stays on one line.
  EXPECT_TRUE(WriteFoldedEscapedText(in, GetUTF8Encoding(), out, false));
  EXPECT_EQ(out.str(), std::string(150, 'x') + "\\;");
}

// ChoppyDevice hands out at most step bytes per read. With steps of 1 and 511, multibyte
// characters are split between reads, and the decoder must carry them over. The expected text
// turns each LF of the sample's UTF-8 into \n and prefixes the three specials.
TEST(WriteFoldedEscapedTextTest, UnfoldsToTheEscapedTextAcrossReads) {
  for (const EncodedSample& sample : Samples()) {
    for (std::size_t step : {std::size_t(1), std::size_t(511), std::size_t(1 << 20)}) {
      SCOPED_TRACE(std::string(sample.name) + " step " + std::to_string(step));
      ChoppyDevice device(sample.bytes, step);
      std::ostringstream out;
      ASSERT_TRUE(WriteFoldedEscapedText(device, Encoding(sample.codePage), out));
      std::string unfolded;
      const auto pieces = SplitLines(out.str(), "\r\n ");
      for (const std::string& piece : pieces) {
        // A continuation line begins with the space the split took off.
        EXPECT_LE(piece.size() + (&piece == &pieces.front() ? 0 : 1), 75u);
        EXPECT_TRUE(g_utf8_validate(piece.data(), static_cast<gssize>(piece.size()), nullptr));
        unfolded += piece;
      }
      std::string expected;
      for (char c : sample.utf8) {
        if (c == '\n') {
          expected += "\\n";
          continue;
        }
        if (c == ',' || c == ';' || c == '\\') expected += '\\';
        expected += c;
      }
      EXPECT_EQ(unfolded, expected);
    }
  }
}

// Each row appends one property after "LOCATION:" with code page 1252. Escaping turns CR LF, a
// lone LF and a lone CR into \n and prefixes semicolon, comma and backslash; double quotes stay as
// they are. Unescaped text is only converted, so ü becomes C3 BC. A tag that is not held and an
// empty string both add nothing.
TEST(AppendPropertyTextUTF8Test, Table) {
  fakeprops::PropertyObject object;
  object.strings[0x3001001F] = L"Main St. 1; Room 2\r\nBuilding \"A\", ü";
  object.strings[0x3002001F] = L"";
  // Giving the length 8 keeps the NUL and "here" in the string. The escaped row shows that the
  // output stops at the NUL.
  object.strings[0x3003001F] = std::wstring(L"cut\0here", 8);
  object.strings[0x3004001F] = L"a\nb\rc\\d";
  struct Row {
    const char* name;
    std::uint32_t tag;
    bool escape;
    std::string out;
  };
  const Row rows[] = {
      {"escaped", 0x3001001F, true, "Main St. 1\\; Room 2\\nBuilding \"A\"\\, \xC3\xBC"},
      {"plain", 0x3001001F, false, "Main St. 1; Room 2\r\nBuilding \"A\", \xC3\xBC"},
      {"missing", 0x3FFF001F, true, ""},
      {"empty", 0x3002001F, true, ""},
      {"escaped stops at NUL", 0x3003001F, true, "cut"},
      {"lone LF and CR", 0x3004001F, true, "a\\nb\\nc\\\\d"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string out = "LOCATION:";
    AppendPropertyTextUTF8(out, object, row.tag, 1252, row.escape);
    EXPECT_EQ(out, "LOCATION:" + row.out);
  }
}

}  // namespace
}  // namespace OrvaneMIMEEngineCommon
