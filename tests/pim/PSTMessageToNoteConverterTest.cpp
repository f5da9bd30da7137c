/*
 * Tests that the note converter writes a message's body as UTF-8 text, picking one body when
 * several are present and decoding 8-bit text by the applicable code page or a meta charset. It
 * also checks that notes without words or with an unreadable body produce the expected output and
 * loss lines. Messages are built from specs with MakeMessage and converted with the encoding found
 * for a file code page. The table-driven test trims surrounding line breaks before comparing, and
 * the second test runs while a FallbackReaderOff object is alive.
 */
#include "pim/PSTMessageToNoteConverter.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/TextEncoding.h"
#include "support/FallbackReaderOff.h"
#include "support/MessageBuilder.h"

using namespace orvtest;

namespace {

// Returns what the converter wrote. A nonzero return only records a test failure, so the text is
// still returned and the caller's comparison also runs.
std::string Note(const MessageSpec& spec, int fileCodePage = 1252) {
  PSTMessageToNoteConverter c;
  std::ostringstream out;
  EXPECT_EQ(c.Convert(*MakeMessage(spec), OrvaneStringUtilities::FindEncodingByCodePage(fileCodePage), out), 0);
  return out.str();
}

// Copies each char of s into bytes, so escapes such as \xE9 in the HTML cases reach the message as
// single raw bytes rather than being re-encoded.
bytes Bytes(const std::string& s) { return bytes(s.begin(), s.end()); }

TEST(NoteConverter, BodiesAsUTF8) {
  struct Case {
    const char* name;
    MessageSpec spec;
    int fileCodePage;
    std::string text;
  };
  // Each case pairs a spec with the file code page and the expected UTF-8 text. Cases with two
  // bodies fix which one wins: plain over HTML, HTML over RTF, and RTF over a plain body of only
  // blanks.
  const Case cases[] = {
      {"wide body", {{Str(0x1000001F, L"Caf\u00e9 \U0001F600\r\nline")}}, 1252, "Caf\xC3\xA9 \xF0\x9F\x98\x80\r\nline"},
      {"8-bit body in the file's code page", {{Bin(0x1000001E, {'C', 'a', 'f', 0xE9})}}, 1252, "Caf\xC3\xA9"},
      {"8-bit body in its own code page", {{Int(0x3FDE0003, 1251), Bin(0x1000001E, {0xC4, 0xE0})}}, 1252,
       "\xD0\x94\xD0\xB0"},
      {"both bodies: the plain one", {{Str(0x1000001F, L"plain"), Bin(0x10130102, Bytes("<p>html</p>"))}}, 1252,
       "plain"},
      {"HTML only, in its internet code page",
       {{Int(0x3FDE0003, 1252), Bin(0x10130102, Bytes("<html><body><p>Caf\xE9</p></body></html>"))}}, 1252,
       "Caf\xC3\xA9"},
      {"HTML only, by its meta charset",
       {{Bin(0x10130102, Bytes("<html><head><meta charset=\"windows-1252\"></head><body>na\xEFve</body></html>"))}},
       1252, "na\xC3\xAFve"},
      {"HTML only, UTF-8 otherwise", {{Bin(0x10130102, Bytes("<b>\xC3\xA9t\xC3\xA9</b>"))}}, 1252, "\xC3\xA9t\xC3\xA9"},
      {"RTF only", {{Bin(0x10090102, ltptest::mela_stream("{\\rtf1\\ansi a pretty yellow sticky note\\par}"))}},
       1252, "a pretty yellow sticky note"},
      {"a plain body of blanks gives way to the RTF",
       {{Str(0x1000001F, L"\r\n"), Bin(0x10090102, ltptest::mela_stream("{\\rtf1\\ansi words\\par}"))}}, 1252,
       "words"},
      {"HTML before RTF",
       {{Bin(0x10130102, Bytes("<p>html</p>")), Bin(0x10090102, ltptest::mela_stream("{\\rtf1\\ansi rtf\\par}"))}},
       1252, "html"},
      {"no body at all", {{Str(0x0037001F, L"subject")}}, 1252, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = Note(c.spec, c.fileCodePage);
    // The HTML conversion may end a block with a line break.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    while (!text.empty() && (text.front() == '\n' || text.front() == '\r')) text.erase(0, 1);
    EXPECT_EQ(text, c.text);
  }
}

// A note without words is written empty, as it is, with nothing recorded; a
// note whose text no reader can make is empty too, and its text is recorded lost.
TEST(NoteConverter, EmptyNotesAndNotesWithoutAText) {
  struct Row {
    const char* name;
    MessageSpec spec;
    std::string text;
    std::vector<std::string> losses;
  };
  // Its only content is a non-breaking space, so it has no words.
  const std::string emptyPage = "<html><body><p>&nbsp;</p></body></html>";
  // The first row expects its blank plain body written exactly as given, with no loss recorded.
  // The last row expects empty output and exactly one warning.
  const Row rows[] = {
      {"a plain body of blanks and bodies without words",
       {{Str(0x1000001F, L" \r\n"), Bin(0x10130102, Bytes(emptyPage)),
         Bin(0x10090102, ltptest::mela_stream("{\\rtf1\\ansi\\pard\\~\\par}"))}},
       " \r\n", {}},
      {"an RTF body without words", {{Bin(0x10090102, ltptest::mela_stream("{\\rtf1\\ansi\\par}"))}}, "", {}},
      {"an HTML body no reader can read", {{Bin(0x10130102, Bytes(orvtest::HeavyPage("sticky")))}}, "",
       {"WARNING: the note's text: the HTML body could not be made into text"}},
  };
  // Declared outside the loop so it is in effect for every row.
  FallbackReaderOff off;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh converter per row, so Losses holds only this row's entries.
    PSTMessageToNoteConverter c;
    std::ostringstream out;
    EXPECT_EQ(c.Convert(*MakeMessage(row.spec), OrvaneStringUtilities::FindEncodingByCodePage(1252), out), 0);
    EXPECT_EQ(out.str(), row.text);
    std::vector<std::string> lines;
    // Each loss is rendered with LossLine so rows compare against exact warning text.
    for (const auto& loss : c.Losses().Entries()) lines.push_back(OrvaneMIMEEngineCommon::LossLine(loss));
    EXPECT_EQ(lines, row.losses);
  }
}

}  // namespace
