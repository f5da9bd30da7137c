/*
 * Checks how VCFToContactViewConverter turns vCard bytes into one contact view. Parse fills the
 * name, organization, title, note and uid, type-keyed lists of phones, e-mails and addresses, and
 * a summary and a search text. Each Parse call starts from an empty view, and all cards in one
 * input land in that view. Parse returns 0 on success and 2 on the invalid base64 tested here,
 * keeping what was read before the failing line.
 */
#include "pim/VCFToContactViewConverter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace OrvaneMIMEEngineCommon {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

std::shared_ptr<OVVectorData> Bytes(const std::string& text) {
  return std::make_shared<OVVectorData>(std::make_shared<std::vector<unsigned char>>(text.begin(), text.end()));
}

// Wraps body in a version 3.0 card frame with CRLF breaks, so each body line must carry its own
// CRLF.
std::string Card(const std::string& body) { return "BEGIN:VCARD\r\nVERSION:3.0\r\n" + body + "END:VCARD\r\n"; }

TEST(VCFToContactViewConverterTest, FieldsOfOneCard) {
  VCFToContactViewConverter view;
  const std::string text = Card(
      "N;CHARSET=UTF-8:Doe;John;Quincy;Dr.;Jr.\r\n"
      "FN;CHARSET=UTF-8:John Doe\r\n"
      "ORG;CHARSET=UTF-8:Acme\\, Inc.;Sales\r\n"
      "TITLE;CHARSET=UTF-8:Chief \\; Boss\r\n"
      "TEL;TYPE=WORK,VOICE;CHARSET=UTF-8:+1 555 0100\r\n"
      "TEL;TYPE=CELL;CHARSET=UTF-8:+1 555 0101\r\n"
      "TEL:+1 555 0102\r\n"
      "TEL;TYPE=WORK:+1 555 0103\r\n"
      "EMAIL;TYPE=INTERNET;CHARSET=UTF-8:john@example.com\r\n"
      "ADR;CHARSET=UTF-8;TYPE=HOME;TYPE=PREF:;;1 Main St\\nApt 2;Springfield;IL;62701;USA\r\n"
      "ADR;TYPE=WORK:;;;;;;\r\n"
      "NOTE;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:=\r\nLine one=0D=0ALine two=\r\n =3D caf=C3=A9=\r\n\\, done\r\n"
      "BDAY:1970-01-01\r\nX-GENDER:Male\r\nitem1.TEL:999\r\n"
      "UID:abc\\,def\r\n");
  EXPECT_EQ(view.Parse(Bytes(text)), 0);
  // N is read first and its parts come out as prefix, given, additional, family and suffix; the
  // shorter FN that follows does not replace it.
  EXPECT_EQ(view.fullName, L"Dr. John Quincy Doe Jr.");
  EXPECT_EQ(view.organization, L"Acme, Inc.");
  EXPECT_EQ(view.title, L"Chief ; Boss");
  // A TEL with no TYPE lands under Home, WORK under Work even beside VOICE, and CELL under Other,
  // while the grouped item1.TEL is not collected.
  EXPECT_THAT(view.phones, UnorderedElementsAre(Pair(VCardTypeCode::Home, ElementsAre(L"+1 555 0102")),
                                                Pair(VCardTypeCode::Work, ElementsAre(L"+1 555 0100", L"+1 555 0103")),
                                                Pair(VCardTypeCode::Other, ElementsAre(L"+1 555 0101"))));
  // TYPE=INTERNET puts the address under Other, while an untyped EMAIL goes to Home, as
  // TwoCardsGoIntoOneView shows.
  EXPECT_THAT(view.emails, ElementsAre(Pair(VCardTypeCode::Other, ElementsAre(L"john@example.com"))));
  // The empty leading parts are dropped and the rest are joined with newlines, the escaped \n
  // becoming one; an ADR with only empty parts still adds an empty entry.
  EXPECT_THAT(view.addresses, ElementsAre(Pair(VCardTypeCode::Home, ElementsAre(L"1 Main St\nApt 2\nSpringfield\nIL\n62701\nUSA")),
                                          Pair(VCardTypeCode::Work, ElementsAre(L""))));
  EXPECT_EQ(view.note, L"Line one\r\nLine two = café, done");
  // The uid keeps its backslash, unlike the unescaped text fields.
  EXPECT_EQ(view.uid, "abc\\,def");
  // The summary holds names, phones in input order and e-mails; addresses, note, title and
  // organization stay out of it.
  EXPECT_EQ(view.summaryText,
            L"Name: Dr. John Quincy Doe Jr.\nPhone: +1 555 0100\nPhone: +1 555 0101\nPhone: +1 555 0102\n"
            L"Phone: +1 555 0103\nE-Mail: john@example.com\n");
  // The search text adds addresses and the note, each entry ending in a newline, so the empty Work
  // address leaves a blank line.
  EXPECT_EQ(view.searchText,
            L"Dr. John Quincy Doe Jr.\n+1 555 0100\n+1 555 0101\n+1 555 0102\n+1 555 0103\njohn@example.com\n"
            L"1 Main St\nApt 2\nSpringfield\nIL\n62701\nUSA\n\nLine one\r\nLine two = café, done\n");
}

// A later FN or N replaces the kept name only when it measures longer, and every name taken adds
// its own Name line to the summary, so a rejected one leaves no trace.
TEST(VCFToContactViewConverterTest, LongerNameWins) {
  struct Case {
    const char* name;
    std::string lines;
    std::wstring fullName;
    std::wstring summary;
  };
  const Case cases[] = {
      {"longer FN replaces", "FN:Jo\r\nFN:Joanna\r\n", L"Joanna", L"Name: Jo\nName: Joanna\n"},
      {"shorter FN ignored", "FN:Joanna\r\nFN:Jo\r\n", L"Joanna", L"Name: Joanna\n"},
      {"N of two parts", "N:Doe;John\r\n", L"John Doe", L"Name: John Doe\n"},
      {"N longer than FN", "FN:J. Doe\r\nN:Doe;John;;;\r\n", L"John Doe", L"Name: J. Doe\nName: John Doe\n"},
      {"N with extra parts", "N:Doe;John;;;;extra;more\r\n", L"John Doe", L"Name: John Doe\n"},
      // Measured in UTF-8 bytes against characters: same character count, more bytes.
      {"non-ASCII replaced by same length", "FN:Jos\xC3\xA9\r\nFN:Jos\xC3\xA9\r\n", L"José", L"Name: José\nName: José\n"},
      {"escaped FN", "FN:Doe\\, John\r\n", L"Doe, John", L"Name: Doe, John\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VCFToContactViewConverter view;
    EXPECT_EQ(view.Parse(Bytes(Card(c.lines))), 0);
    EXPECT_EQ(view.fullName, c.fullName);
    EXPECT_EQ(view.summaryText, c.summary);
  }
}

TEST(VCFToContactViewConverterTest, AddressComponentsAreUnescapedOnce) {
  // A backslash the card holds as "\\" survives, and "\\n" stays text.
  VCFToContactViewConverter view;
  EXPECT_EQ(view.Parse(Bytes(Card("ADR:;;C:\\\\dir\\\\n 1;Town\\;North;;;\r\n"))), 0);
  // No TYPE puts the address under Home; the escaped semicolon stays inside its component instead
  // of splitting it.
  EXPECT_THAT(view.addresses, ElementsAre(Pair(VCardTypeCode::Home, ElementsAre(L"C:\\dir\\n 1\nTown;North"))));
}

TEST(VCFToContactViewConverterTest, TwoCardsGoIntoOneView) {
  VCFToContactViewConverter view;
  const std::string text = Card("FN:A\r\nTEL:1\r\nNOTE:first\r\nTITLE:t1\r\nORG:o1\r\nUID:u1\r\n") +
                           Card("FN:Bee\r\nTEL:2\r\nEMAIL:b@x\r\nNOTE:a\\nb\r\nTITLE:t2\r\nORG:o2\r\nUID:u2\r\n");
  EXPECT_EQ(view.Parse(Bytes(text)), 0);
  // Lists and the summary collect from both cards and the longer FN wins, while note, title,
  // organization and uid take the last card's value.
  EXPECT_EQ(view.fullName, L"Bee");
  EXPECT_THAT(view.phones, ElementsAre(Pair(VCardTypeCode::Home, ElementsAre(L"1", L"2"))));
  EXPECT_THAT(view.emails, ElementsAre(Pair(VCardTypeCode::Home, ElementsAre(L"b@x"))));
  EXPECT_EQ(view.note, L"a\nb");
  EXPECT_EQ(view.title, L"t2");
  EXPECT_EQ(view.organization, L"o2");
  EXPECT_EQ(view.uid, "u2");
  EXPECT_EQ(view.summaryText, L"Name: A\nPhone: 1\nName: Bee\nPhone: 2\nE-Mail: b@x\n");
}

// The second Parse clears what the first one set; its invalid base64 PHOTO makes it return 2
// before TEL:2 is read, while FN:Al, read earlier, stays.
TEST(VCFToContactViewConverterTest, ParseResetsAndFailureKeepsEarlierFields) {
  VCFToContactViewConverter view;
  EXPECT_EQ(view.Parse(Bytes(Card("FN:Someone long\r\nTEL:1\r\nUID:x\r\n"))), 0);
  EXPECT_EQ(view.Parse(Bytes("BEGIN:VCARD\r\nFN:Al\r\nPHOTO;ENCODING=BASE64:AB!=\r\nTEL:2\r\n")), 2);
  EXPECT_EQ(view.fullName, L"Al");
  EXPECT_TRUE(view.phones.empty());
  EXPECT_TRUE(view.uid.empty());
  EXPECT_EQ(view.summaryText, L"Name: Al\n");
}

// LF-only breaks, folds cutting through a three-byte and a four-byte UTF-8 character, and no final
// break still give whole wide characters.
TEST(VCFToContactViewConverterTest, CardWithFoldedUtf8AndLfLineEnds) {
  VCFToContactViewConverter view;
  EXPECT_EQ(view.Parse(Bytes("BEGIN:VCARD\nFN:\xE6\x97\n \xA5\xE6\x9C\xAC\n \xF0\x9F\x98\n \x80\nEND:VCARD")), 0);
  EXPECT_EQ(view.fullName, L"日本😀");
}

}  // namespace
}  // namespace OrvaneMIMEEngineCommon
