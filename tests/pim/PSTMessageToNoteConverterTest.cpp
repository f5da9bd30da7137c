#include "pim/PSTMessageToNoteConverter.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/TextEncoding.h"
#include "support/MessageBuilder.h"

using namespace orvtest;

namespace {

std::string Note(const MessageSpec& spec, int fileCodePage = 1252) {
  PSTMessageToNoteConverter c;
  std::ostringstream out;
  EXPECT_EQ(c.Convert(*MakeMessage(spec), OrvaneStringUtilities::FindEncodingByCodePage(fileCodePage), out), 0);
  return out.str();
}

bytes Bytes(const std::string& s) { return bytes(s.begin(), s.end()); }

TEST(NoteConverter, BodiesAsUTF8) {
  struct Case {
    const char* name;
    MessageSpec spec;
    int fileCodePage;
    std::string text;
  };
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

}  // namespace
