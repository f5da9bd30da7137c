/*
 * Checks VCardShowsSomething, which tells whether a card holds anything to display. A bare frame,
 * empty name parts, blanks, separators and PRODID, REV or UID lines count as nothing, while a name
 * part, FN, telephone, note or birthday counts.
 */
#include "pim/VCardContent.h"

#include <gtest/gtest.h>

#include <string>

namespace OrvaneMIMEEngineCommon {
namespace {

TEST(VCardContent, CardsWithAndWithoutAnythingToShow) {
  struct Case {
    const char* name;
    std::string body;  // between VERSION and END
    bool shows;
  };
  const Case cases[] = {
      {"frame, empty N and FN", "UID:1\r\nN;CHARSET=UTF-8:;;;;\r\nFN;CHARSET=UTF-8:\r\n", false},
      {"blanks and separators only", "N: ; ;\t;\r\nORG:;\r\nNOTE: \r\nPRODID:-//x//EN\r\nREV:2020\r\n", false},
      {"a given name", "N:;Ann;;;\r\nFN:\r\n", true},
      {"a display name alone", "N:;;;;\r\nFN:Staff\r\n", true},
      {"a telephone number", "N:;;;;\r\nTEL;TYPE=CELL:555\r\n", true},
      {"a folded note", "NOTE:\r\n  x\r\n", true},
      {"a quoted-printable note of the older form", "NOTE;ENCODING=QUOTED-PRINTABLE:=\r\n=41\r\n", true},
      {"a birthday", "BDAY:2020-05-03\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each body is framed as a version 3.0 card with CRLF breaks before the check.
    EXPECT_EQ(VCardShowsSomething("BEGIN:VCARD\r\nVERSION:3.0\r\n" + c.body + "END:VCARD\r\n"), c.shows);
  }
  // Text our reader cannot take, or that is no card, is kept rather than dropped.
  EXPECT_TRUE(VCardShowsSomething("BEGIN:VCARD\r\nN;:x\r\nEND:VCARD\r\n"));
  EXPECT_TRUE(VCardShowsSomething("text\r\n"));
}

}  // namespace
}  // namespace OrvaneMIMEEngineCommon
