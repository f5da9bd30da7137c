/*
 * Checks the converter from stored contact messages to vCard 3.0 text by building messages from
 * property specs, converting them and comparing the whole card with its UUIDs masked. Render and
 * the distribution-list byte builders (OneOff, Wrapped, MultiBinary) produce in-memory messages,
 * while the fixture cases open stores, walk them and filter by message class. Named tags such as
 * kEmail1 reach the converter only through ResolveNamedProperties, which the cases call before
 * Convert wherever named properties are used. Besides the text, the cases check the converter's
 * loss records, which name what a card could not carry or read. Two cases also hand cards to the
 * Python vobject reader when it is installed.
 */
#include "pim/PSTContactToVCFConverter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "PimFixtureWalk.h"
#include "PimTestSupport.h"
#include "core/TextConversion.h"
#include "pim/PIMPropertySupport.h"
#include "pim/VCFToContactViewConverter.h"
#include "support/FallbackReaderOff.h"
#include "support/MessageBuilder.h"
#include "support/ScopedZone.h"
#include "support/TestSupport.h"

using namespace OrvaneMIMEEngineCommon;
using namespace orvtest;
using pimtest::MaskUUIDs;

namespace {

// Named properties the cases use, in a fixed order: the trailing comments show the name map giving
// each entry the ID 0x8000 plus its index, so inserting or reordering an entry shifts every
// constant in the enum below.
const std::vector<NamedEntry>& Entries() {
  static const std::vector<NamedEntry> entries = {
      {pstdb::psetid_address, 0x8022, {}},  // 0x8000 mailing-address selector
      {pstdb::psetid_address, 0x801A, {}},  // 0x8001 home label
      {pstdb::psetid_address, 0x801B, {}},  // 0x8002 work label
      {pstdb::psetid_address, 0x801C, {}},  // 0x8003 other label
      {pstdb::psetid_address, 0x8046, {}},  // 0x8004 work city
      {pstdb::psetid_address, 0x8082, {}},  // 0x8005 e-mail 1 type
      {pstdb::psetid_address, 0x8083, {}},  // 0x8006 e-mail 1 address
      {pstdb::psetid_address, 0x8084, {}},  // 0x8007 e-mail 1 original display name
      {pstdb::psetid_address, 0x8092, {}},  // 0x8008 e-mail 2 type
      {pstdb::psetid_address, 0x8093, {}},  // 0x8009 e-mail 2 address
      {pstdb::psetid_address, 0x8094, {}},  // 0x800A e-mail 2 original display name
      {pstdb::ps_public_strings, 0, L"Keywords"},  // 0x800B
      {pstdb::psetid_common, 0x8535, {}},   // 0x800C billing information
      {pstdb::psetid_address, 0x8055, {}},  // 0x800D distribution list members
      {pstdb::psetid_address, 0x8054, {}},  // 0x800E their one-off snapshots
  };
  return entries;
}
// Full property tags for the named entries: the high 16 bits are the mapped ID from Entries(), the
// low 16 bits the type the spec helpers write (0x0003 with Int, 0x001F with Str, 0x101F and 0x1102
// with Bin). For example, kEmail1 = 0x8006001F is entry index 6 written as a string.
enum : std::uint32_t {
  kSelector = 0x80000003, kHomeLabel = 0x8001001F, kWorkLabel = 0x8002001F, kOtherLabel = 0x8003001F,
  kWorkCity = 0x8004001F, kEmail1Type = 0x8005001F, kEmail1 = 0x8006001F, kEmail1Display = 0x8007001F,
  kEmail2Type = 0x8008001F, kEmail2 = 0x8009001F, kEmail2Display = 0x800A001F, kKeywords = 0x800B101F,
  kBilling = 0x800C001F, kListMembers = 0x800D1102, kListOneOffs = 0x800E1102,
};

// Converts one in-memory message with code page 1252 and the given extension mode, then masks
// every UUID so the UID line matches kHead's "UID:*". The name map is built once and shared by all
// calls. A non-zero Convert result fails the case, but the text is still returned so the
// comparison also reports.
std::string Render(const MessageSpec& spec, std::int32_t mode = 0) {
  static const auto map = MakeNameMap(Entries());
  PSTContactToVCFConverter c(mode, 1252, true);
  c.ResolveNamedProperties(*map);
  std::ostringstream out;
  EXPECT_EQ(c.Convert(out, MakeMessage(spec)), 0);
  return MaskUUIDs(out.str());
}

// kHead stops without a line break because each expected body begins with its own "\r\n".
const std::string kHead = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:*";
const std::string kEnd = "\r\nEND:VCARD\r\n";

bytes Bytes(const std::string& text) { return bytes(text.begin(), text.end()); }

// Copies the double's raw bits into the 8-byte value of an OLE date. For example, 43954.0 is
// 2020-05-03: 25569 days reach 1970-01-01 from 1899-12-30, and may3 / 86400 is 18385.
bytes OleDate(double days) {
  std::uint64_t bits;
  std::memcpy(&bits, &days, 8);
  return U64(bits);
}

// One expected card: a name for the trace, the message properties, and the exact text that must
// appear between the UID line and END:VCARD.
struct CardCase {
  const char* name;
  MessageSpec spec;
  std::string body;  // between the UID line and END
};

TEST(ContactWriter, CardsAsExactText) {
  // Pins the host zone to UTC for the whole table, so no card text depends on where the suite
  // runs.
  ScopedZone host("UTC");
  // The table fixes the card layout. N and FN are always present and come first. ',', ';' and '\'
  // are escaped with a backslash. kSelector 1 adds TYPE=PREF to the home ADR and LABEL, and 3 adds
  // it to the postal ones. TEL lines follow the converter's own order, not the spec's, so value 2
  // precedes value 1. Note lines come before the body, joined by an escaped \n. Gender 2 writes
  // "Male" and 0 writes nothing. A body that is empty or only blanks, tabs and line breaks writes
  // no NOTE.
  const CardCase cases[] = {
      {"no properties: N and FN are still there", {}, "\r\nN;CHARSET=UTF-8:;;;;\r\nFN;CHARSET=UTF-8:"},
      {"a given name alone names the card",
       {{Str(0x3A06001F, L"Ann")}},
       "\r\nN;CHARSET=UTF-8:;Ann;;;\r\nFN;CHARSET=UTF-8:Ann"},
      {"FN from the display name, escaped",
       {{Str(0x3001001F, L"Doe, John"), Str(0x3A11001F, L"Doe"), Str(0x3A06001F, L"John")}},
       "\r\nN;CHARSET=UTF-8:Doe;John;;;\r\nFN;CHARSET=UTF-8:Doe\\, John"},
      {"FN from the first e-mail address",
       {{Str(kEmail1Type, L"SMTP"), Str(kEmail1, L"a@b.org")}},
       "\r\nN;CHARSET=UTF-8:;;;;\r\nFN;CHARSET=UTF-8:a@b.org\r\nEMAIL;TYPE=INTERNET;CHARSET=UTF-8:a@b.org"},
      {"addresses, labels and the preferred one",
       {{Str(0x0037001F, L"X"), Int(kSelector, 1), Str(0x3A59001F, L"Paris"), Str(kHomeLabel, L"Home"),
         Str(kWorkCity, L"Rome"), Str(kWorkLabel, L"Office 1"), Str(0x3A5F001F, L"Oslo"), Str(kOtherLabel, L"Box")}},
       "\r\nN;CHARSET=UTF-8:;;;;\r\nFN;CHARSET=UTF-8:X"
       "\r\nADR;CHARSET=UTF-8;TYPE=HOME;TYPE=PREF:;;;Paris;;;\r\nLABEL;CHARSET=UTF-8;TYPE=HOME;TYPE=PREF:Home"
       "\r\nADR;CHARSET=UTF-8;TYPE=WORK:;;;Rome;;;\r\nLABEL;CHARSET=UTF-8;TYPE=WORK:Office 1"
       "\r\nADR;TYPE=POSTAL;CHARSET=UTF-8:;;;Oslo;;;\r\nLABEL;TYPE=POSTAL;CHARSET=UTF-8:Box"},
      {"postal address preferred; an empty ORG is left out",
       {{Str(0x0037001F, L"X"), Int(kSelector, 3), Str(0x3A5F001F, L"Oslo"), Str(kOtherLabel, L"Box"),
         Str(0x3A17001F, L"Boss"), Str(0x3A46001F, L"Pilot")}},
       "\r\nN;CHARSET=UTF-8:;;;;\r\nFN;CHARSET=UTF-8:X"
       "\r\nADR;TYPE=POSTAL;CHARSET=UTF-8;TYPE=PREF:;;;Oslo;;;\r\nLABEL;TYPE=POSTAL;CHARSET=UTF-8;TYPE=pref:Box"
       "\r\nTITLE;CHARSET=UTF-8:Boss\r\nROLE;CHARSET=UTF-8:Pilot"},
      {"organization, telephones and web pages in table order",
       {{Str(0x0037001F, L"X"), Str(0x3A16001F, L"Acme"), Str(0x3A4F001F, L"Bo"), Str(0x3A25001F, L"1"),
         Str(0x3A1A001F, L"2"), Str(0x3A51001F, L"http://a.org"), Str(0x3A24001F, L"3")}},
       "\r\nN;CHARSET=UTF-8:;;;;\r\nFN;CHARSET=UTF-8:X\r\nNICKNAME;CHARSET=UTF-8:Bo\r\nORG;CHARSET=UTF-8:Acme;"
       "\r\nTEL;TYPE=PREF;CHARSET=UTF-8:2\r\nTEL;TYPE=FAX,home;CHARSET=UTF-8:1\r\nTEL;TYPE=FAX,WORK;CHARSET=UTF-8:3"
       "\r\nURL;TYPE=WORK;CHARSET=UTF-8:http://a.org"},
      {"e-mail of another type: the original display name when it is an address",
       {{Str(0x0037001F, L"X"), Str(kEmail1Type, L"smtp"), Str(kEmail1, L"ignored"), Str(kEmail1Display, L"c@d.org"),
         Str(kEmail2Type, L"EX"), Str(kEmail2, L"/O=X"), Str(kEmail2Display, L"someone@nowhere")}},
       "\r\nN;CHARSET=UTF-8:;;;;\r\nFN;CHARSET=UTF-8:X\r\nEMAIL;TYPE=INTERNET;CHARSET=UTF-8:c@d.org"},
      {"categories are escaped one by one",
       {{Str(0x0037001F, L"X"), Bin(kKeywords, MultiString({L"a,b", L"c"}))}},
       "\r\nN;CHARSET=UTF-8:;;;;\r\nFN;CHARSET=UTF-8:X\r\nCATEGORIES;CHARSET=UTF-8:a\\,b,\r\n c"},
      {"keywords without values: the head alone",
       {{Str(0x0037001F, L"X"), Bin(kKeywords, MultiString({}))}},
       "\r\nN;CHARSET=UTF-8:;;;;\r\nFN;CHARSET=UTF-8:X\r\nCATEGORIES;CHARSET=UTF-8:"},
      {"note lines then the body: one escaped TEXT value, folded",
       {{Str(0x0037001F, L"X"), Str(0x3A43001F, L"Chess, go"), Int(0x3A4D0002, 2), Str(0x3A00001F, L"A1"),
         Bin(0x3A58101F, MultiString({L"Kim", L"Lee"})), Str(kBilling, L"B;1"), Str(0x1000001F, L"Hi\\there")}},
       "\r\nN;CHARSET=UTF-8:;;;;\r\nFN;CHARSET=UTF-8:X"
       "\r\nNOTE;CHARSET=UTF-8:Hobbies: Chess\\, go\\nGender: Male\\nChildren: Kim\\, Lee\\n"
       "\r\n Account: A1\\nBilling Information: B\\;1\\nHi\\\\there"},
      {"an empty body and no note lines: no NOTE, which would leave an empty line",
       {{Str(0x0037001F, L"X"), Str(0x1000001F, L"")}},
       "\r\nN;CHARSET=UTF-8:;;;;\r\nFN;CHARSET=UTF-8:X"},
      {"a body of one line break is no note",
       {{Str(0x0037001F, L"X"), Str(0x1000001F, L"\r\n")}},
       "\r\nN;CHARSET=UTF-8:;;;;\r\nFN;CHARSET=UTF-8:X"},
      {"a body of blanks, tabs and line breaks is no note",
       {{Str(0x0037001F, L"X"), Str(0x1000001F, L" \t\r\n \n")}},
       "\r\nN;CHARSET=UTF-8:;;;;\r\nFN;CHARSET=UTF-8:X"},
      {"a long label folds at 75 octets, never inside an escape or a character",
       {{Str(0x0037001F, L"X"),
         Str(kHomeLabel, L"Rue de la Paix 12, B\u00e2timent B; \u00c9tage 3, 75002 Paris, France (bureau principal)")}},
       "\r\nN;CHARSET=UTF-8:;;;;\r\nFN;CHARSET=UTF-8:X"
       "\r\nLABEL;CHARSET=UTF-8;TYPE=HOME:Rue de la Paix 12\\, B\xC3\xA2timent B\\; \xC3\x89tage 3\\, "
       "\r\n 75002 Paris\\, France (bureau principal)"},
      {"gender 0 writes nothing",
       {{Str(0x0037001F, L"X"), Int(0x3A4D0002, 0)}},
       "\r\nN;CHARSET=UTF-8:;;;;\r\nFN;CHARSET=UTF-8:X"},
  };
  // SCOPED_TRACE tags each failure with its case name, so one run reports every mismatching card
  // instead of stopping at the first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folding case works out as follows. "LABEL;CHARSET=UTF-8;TYPE=HOME:" is 30 octets. The
    // value up to "Paris\\, " brings the line to exactly 75 octets, with â and É each counted as
    // two and each escape as two. The next octet would be the 76th, so the line breaks there and
    // continues after "\r\n ".
    EXPECT_EQ(Render(c.spec), kHead + c.body + kEnd);
  }
}

TEST(ContactWriter, ExtensionModes) {
  // The same contact in two extension modes: an assistant, a spouse, gender 1, a child, two
  // telephone numbers and a language value.
  MessageSpec spec{{Str(0x0037001F, L"X"), Str(0x3A30001F, L"Al, B"), Str(0x3A48001F, L"Sue"), Int(0x3A4D0002, 1),
                    Bin(0x3A58101F, MultiString({L"Kim"})), Str(0x3A2E001F, L"555"), Str(0x3A1F001F, L"777"),
                    Str(0x3A0C001F, L"fr")}};
  const std::string head = kHead + "\r\nN;CHARSET=UTF-8:;;;;\r\nFN;CHARSET=UTF-8:X";
  // Mode 2 writes X- properties and an assistant TEL for the related people and gender. The
  // language and other telephone number stay in the NOTE, and gender 1 is written as FEMALE.
  EXPECT_EQ(Render(spec, 2),
            head + "\r\nX-ASSISTANT;CHARSET=UTF-8:Al\\, B\r\nX-GENDER:FEMALE\r\nX-SPOUSE;CHARSET=UTF-8:Sue"
                   "\r\nX-CHILD;CHARSET=UTF-8:Kim\r\nTEL;CHARSET=UTF-8;type=assistant:555"
                   "\r\nNOTE;CHARSET=UTF-8:Language: fr\\nOther Telephone Number: 777" + kEnd);
  // Mode 1 gives each related name and telephone number its own ITEMn group, numbered 1 to 5 in
  // output order, with an X-ABLABEL. Gender, children and language go to the NOTE, so the child
  // appears both as ITEM3 and as "Children: Kim".
  EXPECT_EQ(Render(spec, 1),
            head + "\r\nITEM1.X-ABRELATEDNAMES:Al, B\r\nITEM1.X-ABLABEL:_$!<Assistant>!$_"
                   "\r\nITEM2.X-ABRELATEDNAMES:Sue\r\nITEM2.X-ABLABEL:_$!<Spouse>!$_"
                   "\r\nITEM3.X-ABRELATEDNAMES:Kim\r\nITEM3.X-ABLABEL:_$!<Child>!$_"
                   "\r\nITEM4.TEL:555\r\nITEM4.X-ABLABEL:Assistant Telephone"
                   "\r\nITEM5.TEL:777\r\nITEM5.X-ABLABEL:Other Telephone"
                   "\r\nNOTE;CHARSET=UTF-8:Gender: Female\\nChildren: Kim\\nLanguage: fr" + kEnd);
}

// A long note as vCard 3.0 TEXT: escaped, folded at 75 octets between whole
// UTF-8 characters, and read back to the same text by our reader and vobject.
const std::wstring kJapanese = [] {
  // 20 rounds of ten kana give 200 characters, each 3 octets in UTF-8, so every fold must fall on
  // a multiple of 3 within the kana.
  std::wstring text;
  for (int i = 0; i < 20; ++i) text += L"\u3042\u3044\u3046\u3048\u304a\u304b\u304d\u304f\u3051\u3053";  // あ..こ
  return text;
}();
// The body uses "\r\n" line breaks and every character vCard TEXT must escape, so escaping,
// line-break translation and folding are all exercised at once.
const MessageSpec kLongNote{{Str(0x0037001F, L"X"), Str(0x3A43001F, L"Go"),
                             Str(0x1000001F, L"Line one, with a comma; a semicolon\r\nA backslash \\ here\r\n" + kJapanese)}};
// What a reader must get back: the hobby note line first, then the body with each "\r\n" turned
// into "\n".
const std::wstring kLongNoteText = L"Hobbies: Go\nLine one, with a comma; a semicolon\nA backslash \\ here\n" + kJapanese;

TEST(ContactWriter, LongNoteIsEscapedAndFoldedText) {
  const std::string card = Render(kLongNote);
  // The first physical line is exactly 75 octets: 19 for the property name and colon, then 56 for
  // the escaped value up to "A ba". The second line is the fold blank, 17 octets of escaped text
  // and 19 kana (57 octets), also 75. Each later full line is the blank plus 24 kana, 73 octets,
  // since a 25th would make 76. The 200 kana split as 19 + 7 × 24 + 13.
  EXPECT_EQ(card, kHead + "\r\nN;CHARSET=UTF-8:;;;;\r\nFN;CHARSET=UTF-8:X"
                          "\r\nNOTE;CHARSET=UTF-8:Hobbies: Go\\nLine one\\, with a comma\\; a semicolon\\nA ba"
                          "\r\n ckslash \\\\ here\\nあいうえおかきくけこあいうえおかきくけ"
                          "\r\n こあいうえおかきくけこあいうえおかきくけこあいう"
                          "\r\n えおかきくけこあいうえおかきくけこあいうえおかき"
                          "\r\n くけこあいうえおかきくけこあいうえおかきくけこあ"
                          "\r\n いうえおかきくけこあいうえおかきくけこあいうえお"
                          "\r\n かきくけこあいうえおかきくけこあいうえおかきくけ"
                          "\r\n こあいうえおかきくけこあいうえおかきくけこあいう"
                          "\r\n えおかきくけこあいうえおかきくけこあいうえおかき"
                          "\r\n くけこあいうえおかきくけこ" + kEnd);
  VCFToContactViewConverter view;
  // The card bytes go to the project's own reader; 0 means the card parsed.
  ASSERT_EQ(view.Parse(std::make_shared<OVVectorData>(std::make_shared<std::vector<unsigned char>>(card.begin(), card.end()))), 0);
  // The reader must unfold, unescape and rejoin the note to exactly the text stored.
  EXPECT_EQ(view.note, kLongNoteText);
}

TEST(ContactWriter, LongNoteReadByVobject) {
  // Skips rather than fails where python3 or vobject is absent.
  if (std::system("/usr/bin/python3 -c 'import vobject' 2>/dev/null") != 0) GTEST_SKIP() << "python3-vobject missing";
  orvtest::TempDir tmp;
  const auto card = tmp.path() / "card.vcf", note = tmp.path() / "note.txt";
  // The card is written in binary so its "\r\n" line ends reach the reader unchanged.
  std::ofstream(card, std::ios::binary) << Render(kLongNote);
  // Strict: no quoted-printable, the card validated as vCard 3.0.
  const std::string command =
      "/usr/bin/python3 -c 'import sys, vobject; c = vobject.readOne(open(sys.argv[1], encoding=\"utf-8\").read(), "
      "validate=True); open(sys.argv[2], \"w\", encoding=\"utf-8\", newline=\"\").write(c.note.value)' \"" +
      card.string() + "\" \"" + note.string() + "\"";
  ASSERT_EQ(std::system(command.c_str()), 0);
  // The reader's note must match the expected text byte for byte, as UTF-8.
  EXPECT_EQ(orvtest::ReadFile(note), OrvaneStringUtilities::WStringToUTF8(kLongNoteText));
}

// Outlook keeps a birthday as the writer's local midnight: the date must not
// depend on the writer's zone or on ours.
TEST(ContactWriter, BirthdayKeepsItsDateInEveryZone) {
  // 18385 days × 86400 seconds, midnight UTC.
  const std::int64_t may3 = 1588464000;  // 2020-05-03 00:00 UTC
  struct Stored {
    const char* name;
    Prop birthday;
  };
  // Local midnight of 2020-05-03 in each zone: 07:00 UTC in Los Angeles (UTC−7 in May), and the
  // previous day at 18:30 in Kolkata (UTC+5:30) and 15:00 in Tokyo (UTC+9). Kolkata and Tokyo fall
  // on May 2 in UTC, so taking the UTC date alone would fail them.
  const Stored stored[] = {
      {"written in Los Angeles", Time(0x3A420040, may3 + 7 * 3600)},
      {"written in Kolkata", Time(0x3A420040, may3 - 5 * 3600 - 1800)},
      {"written in Tokyo", Time(0x3A420040, may3 - 9 * 3600)},
      {"an OLE date", Bin(0x3A420007, OleDate(43954.0))},
  };
  // The host zones run from UTC−7 to Auckland's UTC+12 in May, so the converter's reading of the
  // stored time cannot lean on the host zone either.
  for (const char* zone : {"UTC", "America/Los_Angeles", "Asia/Kolkata", "Pacific/Auckland"}) {
    ScopedZone host(zone);
    for (const auto& s : stored) {
      SCOPED_TRACE(std::string(zone) + ", " + s.name);
      // The anniversary is always Los Angeles midnight. It becomes a NOTE line, while the birthday
      // becomes BDAY.
      MessageSpec spec{{Str(0x0037001F, L"X"), s.birthday, Time(0x3A410040, may3 + 7 * 3600)}};
      EXPECT_EQ(Render(spec), kHead + "\r\nN;CHARSET=UTF-8:;;;;\r\nFN;CHARSET=UTF-8:X\r\nBDAY:2020-05-03"
                                      "\r\nNOTE;CHARSET=UTF-8:Anniversary: 2020-05-03" + kEnd);
    }
  }
}

// Only one attachment becomes the PHOTO; every other one that holds something
// is named as left out, before or after the photo, a second photo included.
TEST(ContactWriter, PhotoFromTheFirstContactPictureWithData) {
  // The 8-byte PNG signature padded with 0x41 to 60 bytes encodes to 80 base64 characters.
  bytes png{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  png.resize(60, 0x41);
  // Only attachment 3 has both the picture flag (0x7FFF000B) and data, so it becomes the PHOTO.
  // Attachment 1 has data without the flag, 4 and 5 have data, and 6 has a display name, so each
  // is reported. Attachment 2 has the flag but no data and is skipped silently.
  MessageSpec spec{{Str(0x0037001F, L"X")},
                   {{Int(0x37050003, 1), Bin(0x37010102, {1, 2, 3})},              // not a contact picture
                    {Int(0x37050003, 1), Int(0x7FFF000B, 1)},                      // a picture without data
                    {Int(0x37050003, 1), Int(0x7FFF000B, 1), Bin(0x37010102, png)},
                    {Int(0x7FFF000B, 1), Bin(0x37010102, {0xFF, 0xD8, 0xFF})},     // a second picture
                    {Int(0x37050003, 1), Str(0x3707001F, L"rickroll.jpg"), Bin(0x37010102, {0xFF, 0xD8})},
                    {Int(0x37050003, 5), Str(0x3001001F, L"a message")}}};
  PSTContactToVCFConverter converter(0, 1252, true);
  converter.ResolveNamedProperties(*MakeNameMap(Entries()));
  std::ostringstream out;
  ASSERT_EQ(converter.Convert(out, MakeMessage(spec)), 0);
  // One run of base64 folded like any other value: 74 characters after each fold's blank.
  const std::string b64 =
      "iVBORw0KGgpBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQU\r\n FBQUFB";
  EXPECT_EQ(MaskUUIDs(out.str()),
            kHead + "\r\nN;CHARSET=UTF-8:;;;;\r\nFN;CHARSET=UTF-8:X\r\nPHOTO;ENCODING=B;TYPE=PNG:\r\n " + b64 + kEnd);
  const std::string why = ": a vCard has no place for an attachment other than the contact's photo";
  std::vector<std::string> lines;
  // Losses list attachments by their 1-based position, adding the name when one is stored;
  // attachments 2 and 3 are absent from the list.
  for (const auto& loss : converter.Losses().Entries()) lines.push_back(LossLine(loss));
  EXPECT_EQ(lines, (std::vector<std::string>{"WARNING: attachment 1" + why, "WARNING: attachment 4" + why,
                                             "WARNING: attachment 5 (rickroll.jpg)" + why,
                                             "WARNING: attachment 6 (a message)" + why}));
  // AnyLost must agree with the list being non-empty.
  EXPECT_TRUE(converter.Losses().AnyLost());
}

TEST(ContactWriter, EightBitBodyFollowsItsCodePage) {
  // The named-property map is skipped here because no named tag is used.
  PSTContactToVCFConverter c(0, 1252, false);
  // 0x3FDE0003 holds 1251, and only decoding by it rather than the converter's 1252 yields the
  // Cyrillic word expected below.
  MessageSpec spec{{Str(0x0037001F, L"X"), Int(0x3FDE0003, 1251)}};
  // "Привет" in windows-1251, stored as an 8-bit body.
  spec.props.push_back(Bin(0x1000001E, {0xCF, 0xF0, 0xE8, 0xE2, 0xE5, 0xF2}));
  std::ostringstream out;
  c.Convert(out, MakeMessage(spec));
  // END:VCARD is included in the match, so the NOTE must be the card's last property.
  EXPECT_NE(out.str().find("\r\nNOTE;CHARSET=UTF-8:\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\r\nEND:VCARD"),
            std::string::npos)
      << out.str();
}

// Gives each recorded loss as its warning line, in the order the converter recorded them.
std::vector<std::string> LossLines(const ItemLosses& losses) {
  std::vector<std::string> lines;
  for (const auto& loss : losses.Entries()) lines.push_back(LossLine(loss));
  return lines;
}

// A property that cannot be read costs that property, not the card: a name
// whose heap item is missing, and the categories of a file cut short, whose
// value subnode is gone.
TEST(ContactWriter, AnUnreadablePropertyIsLeftOutAndRecorded) {
  const auto map = MakeNameMap(Entries());
  PSTContactToVCFConverter c(0, 1252, true);
  c.ResolveNamedProperties(*map);
  // 80 copies of a 30-character name; the ASSERT checks the size instead of assuming it.
  const auto categories = MultiString(std::vector<std::wstring>(80, L"a category name of some length"));
  ASSERT_GT(categories.size(), 3600u);  // too large for a heap item: it lives in a subnode
  // Builds property context node 0x200024. The given-name entry refers to heap item 0x7FE0 without
  // a value to back it, and the categories are placed in subnode 0x5F.
  const auto whole = ltptest::make_pc(0x200024, {{0x0037, 0x001F, 0, UTF16(L"Ann Lossy"), true},
                                                 {0x3A06, 0x001F, 0x7FE0},
                                                 {0x3A11, 0x001F, 0, UTF16(L"Lossy"), true},
                                                 {0x800B, 0x101F, 0, categories, true, 0x5F}});
  const auto page = whole->page(0);
  // Only page 0 is copied into a node with no subnodes, so subnode 0x5F is gone while the names
  // stored on the page still read.
  auto cut = std::make_shared<pstdb::memory_node>(0x200024, std::vector<bytes>{bytes(page.begin(), page.end())});
  std::ostringstream out;
  // Neither unreadable property may fail the conversion.
  EXPECT_EQ(c.Convert(out, std::make_shared<pstdb::message>(cut, nullptr)), 0);
  // N takes the surname and FN the subject. The given name slot stays empty and CATEGORIES is left
  // out.
  EXPECT_EQ(MaskUUIDs(out.str()), kHead + "\r\nN;CHARSET=UTF-8:Lossy;;;;\r\nFN;CHARSET=UTF-8:Ann Lossy" + kEnd);
  // One loss per unreadable property, in tag order, the named one carrying its label.
  EXPECT_THAT(LossLines(c.Losses()),
              testing::ElementsAre("WARNING: property 0x3A06001F: " + pimtest::UnreadableHeapItem("0x200024"),
                                   "WARNING: property 0x800B101F (categories): node or tag 0x5f not found"));
}

}  // namespace

namespace {

// ---- distribution lists ----

// A one-off entry ID: flags, the one-off provider, version, flags (0x8000
// Unicode, 0x0001 no rich text), then name, address type and address.
bytes OneOff(const std::wstring& name, const std::wstring& type, const std::wstring& address, bool unicode = true) {
  // The first 22 bytes are the four flag bytes, the provider bytes and the version, with the two
  // version bytes zero.
  bytes b = {0, 0, 0, 0, 0x81, 0x2B, 0x1F, 0xA4, 0xBE, 0xA3, 0x10, 0x19, 0x9D, 0x6E, 0x00, 0xDD, 0x01, 0x0F, 0x54, 0x02,
             0, 0};
  // 0x8001 marks the three strings as UTF-16, and 0x0001 as 8-bit.
  ltptest::append16(b, unicode ? 0x8001 : 0x0001);
  // Name, address type and address follow one another, each ended by a NUL of its own width.
  for (const auto* text : {&name, &type, &address}) {
    if (unicode) {
      const bytes u = UTF16(*text);
      b.insert(b.end(), u.begin(), u.end());
      b.push_back(0);
      b.push_back(0);
    } else {
      // Keeps only the low byte of each character, so 8-bit entries are meant only for text whose
      // characters fit in one byte.
      for (wchar_t c : *text) b.push_back(static_cast<std::uint8_t>(c));
      b.push_back(0);
    }
  }
  return b;
}
// A wrapped entry ID around `embedded`.
bytes Wrapped(std::uint8_t type, const bytes& embedded) {
  // Four zero flag bytes and the provider bytes, then the type byte, then the embedded entry.
  bytes b = {0, 0, 0, 0, 0xC0, 0x91, 0xAD, 0xD3, 0x51, 0x9D, 0xCF, 0x11, 0xA4, 0xA9, 0x00, 0xAA, 0x00, 0x47, 0xFA, 0xA4,
             type};
  b.insert(b.end(), embedded.begin(), embedded.end());
  return b;
}
// Lays values out as a count, then one 32-bit offset per value measured from the start, then the
// bytes. For example, values of 3 and 5 bytes give count 2, offsets 12 and 15, and 20 bytes in
// all.
bytes MultiBinary(const std::vector<bytes>& values) {
  bytes b;
  ltptest::append32(b, static_cast<std::uint32_t>(values.size()));
  std::uint32_t offset = 4 + 4 * static_cast<std::uint32_t>(values.size());
  for (const auto& v : values) {
    ltptest::append32(b, offset);
    offset += static_cast<std::uint32_t>(v.size());
  }
  for (const auto& v : values) b.insert(b.end(), v.begin(), v.end());
  return b;
}
// A member entry pointing at a message of a file that is not there: the
// snapshot has to name it.
bytes ElsewhereContact() {
  // A 24-byte entry with 0x200064 at offset 20, wrapped with type 0xC3. Only the snapshot list can
  // then supply this member's name and address.
  bytes entry(24, 0);
  entry[4] = 0x42;
  ltptest::put32(entry, 20, 0x200064);
  return Wrapped(0xC3, entry);
}

// Every list card starts this way: the subject escaped in both N and FN, then the group KIND line.
const std::string kListHead = kHead + "\r\nN;CHARSET=UTF-8:Team\\, A;;;;\r\nFN;CHARSET=UTF-8:Team\\, A"
                                      "\r\nX-ADDRESSBOOKSERVER-KIND:group";

TEST(ContactWriter, DistributionListMembers) {
  const Prop listClass = Str(0x001A001F, L"IPM.DistList");
  const Prop subject = Str(0x0037001F, L"Team, A");
  struct ListCase {
    const char* name;
    std::vector<Prop> props;
    std::string body;  // after the KIND line
  };
  // MEMBER lines come first with mailto URIs, then one ITEMn EMAIL and label pair per member. In
  // the first case, the unresolvable member leaves the two snapshots as the members. A member
  // whose address type is not SMTP gets no URI and is named in the NOTE. A member with an empty
  // name is labelled with its address, and characters such as the blank and ';' are
  // percent-encoded in the URI.
  const ListCase cases[] = {
      {"members from their one-off snapshots, names labelled and escaped",
       {listClass, subject,
        Bin(kListMembers, MultiBinary({ElsewhereContact(), OneOff(L"Doe, Jo", L"SMTP", L"jo@x.org")})),
        Bin(kListOneOffs, MultiBinary({OneOff(L"Ann", L"SMTP", L"ann@x.org"), OneOff(L"Doe, Jo", L"SMTP", L"jo@x.org")}))},
       "\r\nX-ADDRESSBOOKSERVER-MEMBER:mailto:ann@x.org\r\nX-ADDRESSBOOKSERVER-MEMBER:mailto:jo@x.org"
       "\r\nITEM1.EMAIL;TYPE=INTERNET;CHARSET=UTF-8:ann@x.org\r\nITEM1.X-ABLABEL;CHARSET=UTF-8:Ann"
       "\r\nITEM2.EMAIL;TYPE=INTERNET;CHARSET=UTF-8:jo@x.org\r\nITEM2.X-ABLABEL;CHARSET=UTF-8:Doe\\, Jo"},
      {"members alone: plain, wrapped and 8-bit one-off entries",
       {listClass, subject,
        Bin(kListMembers, MultiBinary({OneOff(L"B", L"SMTP", L"b@x.org", false),
                                       Wrapped(0x00, OneOff(L"C", L"SMTP", L"c@x.org"))}))},
       "\r\nX-ADDRESSBOOKSERVER-MEMBER:mailto:b@x.org\r\nX-ADDRESSBOOKSERVER-MEMBER:mailto:c@x.org"
       "\r\nITEM1.EMAIL;TYPE=INTERNET;CHARSET=UTF-8:b@x.org\r\nITEM1.X-ABLABEL;CHARSET=UTF-8:B"
       "\r\nITEM2.EMAIL;TYPE=INTERNET;CHARSET=UTF-8:c@x.org\r\nITEM2.X-ABLABEL;CHARSET=UTF-8:C"},
      {"a member without an e-mail address is named in the NOTE; odd characters are escaped in the URI",
       {listClass, subject,
        Bin(kListOneOffs, MultiBinary({OneOff(L"Ex", L"EX", L"/o=Org/cn=ex"), OneOff(L"", L"SMTP", L"a b;c@x.org")}))},
       "\r\nX-ADDRESSBOOKSERVER-MEMBER:mailto:a%20b%3Bc@x.org"
       "\r\nITEM1.EMAIL;TYPE=INTERNET;CHARSET=UTF-8:a b\\;c@x.org\r\nITEM1.X-ABLABEL;CHARSET=UTF-8:a b\\;c@x.org"
       "\r\nNOTE;CHARSET=UTF-8:Member: Ex (EX:/o=Org/cn=ex)"},
      {"no members: the group alone", {listClass, subject}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every list card must be exactly the head, its case body and END.
    EXPECT_EQ(Render(MessageSpec{c.props}), kListHead + c.body + kEnd);
  }
}

TEST(ContactWriter, DamagedMemberListIsRecordedAndTheCardStays) {
  static const auto map = MakeNameMap(Entries());
  PSTContactToVCFConverter c(0, 1252, true);
  c.ResolveNamedProperties(*map);
  std::ostringstream out;
  // Two values whose offsets run past the property's end.
  bytes broken = {2, 0, 0, 0, 12, 0, 0, 0, 0xFF, 0, 0, 0};
  ASSERT_EQ(c.Convert(out, MakeMessage({{Str(0x001A001F, L"IPM.DistList"), Str(0x0037001F, L"Team, A"),
                                         Bin(kListMembers, broken)}})),
            0);
  // The members are dropped but the group card is still written complete.
  EXPECT_EQ(MaskUUIDs(out.str()), kListHead + kEnd);
  EXPECT_FALSE(c.Losses().Empty());
}

// The one-off members property says it holds 65536 values in a few bytes:
// only it is lost, and the members property still names every member.
TEST(ContactWriter, DamagedOneOffMembersLeaveTheMembersOfTheOtherProperty) {
  static const auto map = MakeNameMap(Entries());
  PSTContactToVCFConverter c(0, 1252, true);
  c.ResolveNamedProperties(*map);
  bytes oneOffs = MultiBinary({OneOff(L"Ann", L"SMTP", L"ann@x.org"), OneOff(L"Jo", L"SMTP", L"jo@x.org")});
  // Only the count is overwritten, so the offsets and bytes of the two values stay intact.
  ltptest::put32(oneOffs, 0, 65536);
  std::ostringstream out;
  ASSERT_EQ(c.Convert(out, MakeMessage({{Str(0x001A001F, L"IPM.DistList"), Str(0x0037001F, L"Team, A"),
                                         Bin(kListMembers, MultiBinary({OneOff(L"Ann", L"SMTP", L"ann@x.org"),
                                                                        Wrapped(0x00, OneOff(L"Jo", L"SMTP",
                                                                                             L"jo@x.org"))})),
                                         Bin(kListOneOffs, oneOffs)}})),
            0);
  EXPECT_EQ(MaskUUIDs(out.str()),
            kListHead +
                "\r\nX-ADDRESSBOOKSERVER-MEMBER:mailto:ann@x.org\r\nX-ADDRESSBOOKSERVER-MEMBER:mailto:jo@x.org"
                "\r\nITEM1.EMAIL;TYPE=INTERNET;CHARSET=UTF-8:ann@x.org\r\nITEM1.X-ABLABEL;CHARSET=UTF-8:Ann"
                "\r\nITEM2.EMAIL;TYPE=INTERNET;CHARSET=UTF-8:jo@x.org\r\nITEM2.X-ABLABEL;CHARSET=UTF-8:Jo" +
                kEnd);
  // The snapshot property's failure is the only loss; the members come from the other property,
  // including the wrapped entry.
  ASSERT_EQ(c.Losses().Entries().size(), 1u);
  EXPECT_EQ(LossLine(c.Losses().Entries()[0]),
            "WARNING: " + PropertyUnit(kListOneOffs, "distribution list one-off members") +
                ": multi-valued property: 65536 values in " + std::to_string(oneOffs.size()) + " bytes");
}

TEST(ContactWriter, DistributionListReadByVobject) {
  if (std::system("/usr/bin/python3 -c 'import vobject' 2>/dev/null") != 0) GTEST_SKIP() << "python3-vobject missing";
  orvtest::TempDir tmp;
  const auto card = tmp.path() / "list.vcf", seen = tmp.path() / "seen.txt";
  std::ofstream(card, std::ios::binary) << Render(MessageSpec{
      {Str(0x001A001F, L"IPM.DistList"), Str(0x0037001F, L"Team, A"),
       Bin(kListOneOffs, MultiBinary({OneOff(L"Ann \u00c9", L"SMTP", L"ann@x.org"), OneOff(L"Doe, Jo", L"SMTP", L"jo@x.org")}))}});
  // Joins FN, KIND, every MEMBER, every EMAIL as group=value and every label with "|", so one
  // comparison covers the grouping vobject sees.
  const std::string command =
      "/usr/bin/python3 -c 'import sys, vobject; c = vobject.readOne(open(sys.argv[1], encoding=\"utf-8\").read(), "
      "validate=True); open(sys.argv[2], \"w\", encoding=\"utf-8\").write(\"|\".join([c.fn.value, "
      "c.x_addressbookserver_kind.value] + [m.value for m in c.contents[\"x-addressbookserver-member\"]] + "
      "[e.group + \"=\" + e.value for e in c.contents[\"email\"]] + [l.value for l in c.contents[\"x-ablabel\"]]))' \"" +
      card.string() + "\" \"" + seen.string() + "\"";
  ASSERT_EQ(std::system(command.c_str()), 0);
  // É comes back as its UTF-8 bytes, and the escaped comma in the label is unescaped by the
  // reader.
  EXPECT_EQ(orvtest::ReadFile(seen), "Team, A|group|mailto:ann@x.org|mailto:jo@x.org|ITEM1=ann@x.org|ITEM2=jo@x.org|"
                                     "Ann \xC3\x89|Doe, Jo");
}

// A note held only as HTML or RTF is the NOTE, after the note lines; one no
// reader can make into text is recorded lost.
TEST(ContactWriter, NoteFromTheHtmlOrRtfBodyWithoutAPlainOne) {
  const std::string html = "<p>Never gonna</p><p>give you up</p>";
  struct Case {
    const char* name;
    std::vector<Prop> props;
    std::string note;
    // Losses default to none, so only the failing case lists one.
    std::vector<std::string> losses = {};
    // When readerOff is set, a FallbackReaderOff stays alive for the Convert call alone.
    bool readerOff = false;  // the fallback HTML reader cannot be loaded
  } cases[] = {
      {"HTML", {Bin(0x10130102, bytes(html.begin(), html.end()))}, "\r\nNOTE;CHARSET=UTF-8:Never gonna\\ngive you up"},
      {"RTF, after a note line",
       {Str(0x3A43001F, L"Golf"), Bin(0x10090102, ltptest::mela_stream("{\\rtf1\\ansi Never gonna let you down\\par}"))},
       "\r\nNOTE;CHARSET=UTF-8:Hobbies: Golf\\nNever gonna let you down"},
      {"HTML no reader can make into text, after a note line",
       {Str(0x3A43001F, L"Golf"), Bin(0x10130102, Bytes(HeavyPage("run around")))},
       "\r\nNOTE;CHARSET=UTF-8:Hobbies: Golf", {"WARNING: note: the HTML body could not be made into text"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageSpec spec{c.props};
    spec.props.push_back(Str(0x0037001F, L"Ed"));
    PSTContactToVCFConverter converter(0, 1252, true);
    converter.ResolveNamedProperties(*MakeNameMap(Entries()));
    std::ostringstream out;
    {
      // The optional lives in the inner block, so the reader is off only during this conversion
      // and back on before the next case.
      std::optional<FallbackReaderOff> off;
      if (c.readerOff) off.emplace();
      ASSERT_EQ(converter.Convert(out, MakeMessage(spec)), 0);
    }
    // The subject "Ed" is added to every case, so FN is always Ed. The note line, when present,
    // precedes the converted body.
    EXPECT_EQ(MaskUUIDs(out.str()), kHead + "\r\nN;CHARSET=UTF-8:;;;;\r\nFN;CHARSET=UTF-8:Ed" + c.note + kEnd);
    std::vector<std::string> lines;
    for (const auto& loss : converter.Losses().Entries()) lines.push_back(LossLine(loss));
    EXPECT_EQ(lines, c.losses);
  }
}

// "Ed Pfromer" of a real file keeps his note in RTF alone, and an attachment
// besides his photo, which the card names as left out.
TEST(ContactWriter, EdPfromerOfARealFile) {
  // Skipped unless the fixture stores are available.
  ORV_REQUIRE_FIXTURES();
  pstdb::pst file(orvtest::Fixture("mtnman1965@outlook.com.ost").wstring(), true);
  std::size_t cards = 0;
  pimtest::WalkStore(file, [&](const std::wstring& path, const std::wstring& cls,
                               const std::shared_ptr<pstdb::message>& m) {
    // The Recipient Cache below holds another "Ed Pfromer": an address alone.
    if (cls != L"IPM.Contact" || !path.ends_with(L"/IPM_SUBTREE/Contacts")) return;
    const auto& bag = m->get_property_bag();
    // Reads the display name only when it exists, so other contacts are skipped without a read.
    if (!bag.has_property(0x3001001F) || pstdb::read_prop_wstring(bag, 0x3001001F) != L"Ed Pfromer") return;
    PSTContactToVCFConverter c(0, 1252, true);
    c.ResolveNamedProperties(file);
    std::ostringstream out;
    c.Convert(out, m);
    ++cards;
    // The card is unfolded first, so the substring checks do not depend on where folds fall.
    const std::string card = Unfolded(out.str());
    EXPECT_THAT(card, ::testing::HasSubstr("\r\nNOTE;CHARSET=UTF-8:Never gonna let you down\r\n"));
    EXPECT_THAT(card, ::testing::HasSubstr("\r\nPHOTO;ENCODING=B;TYPE=JPEG:"));
    std::vector<std::string> lines;
    for (const auto& loss : c.Losses().Entries()) lines.push_back(LossLine(loss));
    EXPECT_EQ(lines, std::vector<std::string>{"WARNING: attachment 2 (rickroll.jpg): a vCard has no place for an "
                                              "attachment other than the contact's photo"});
  });
  // Exactly one matching contact must be converted, so a wrong filter cannot pass silently.
  EXPECT_EQ(cards, 1u);
}

TEST(ContactWriter, DistributionListOfARealFile) {
  ORV_REQUIRE_FIXTURES();
  for (const char* name : {"dist-list.pst", "passworded.pst"}) {
    SCOPED_TRACE(name);
    pstdb::pst file(orvtest::Fixture(name).wstring(), true);
    // Each list converted overwrites the card, so the comparison sees the last list the walk
    // visits.
    std::string card;
    pimtest::WalkStore(file, [&](const std::wstring&, const std::wstring& cls, const std::shared_ptr<pstdb::message>& m) {
      if (cls != L"IPM.DistList") return;
      PSTContactToVCFConverter c(0, 1252, true);
      c.ResolveNamedProperties(file);
      std::ostringstream out;
      c.Convert(out, m);
      card = MaskUUIDs(out.str());
    });
    // The first member points at the file's contact; the others are kept in the list.
    EXPECT_EQ(card, kHead + "\r\nN;CHARSET=UTF-8:test dist list;;;;\r\nFN;CHARSET=UTF-8:test dist list"
                            "\r\nX-ADDRESSBOOKSERVER-KIND:group"
                            "\r\nX-ADDRESSBOOKSERVER-MEMBER:mailto:contact1@rjohnson.id.au"
                            "\r\nX-ADDRESSBOOKSERVER-MEMBER:mailto:dist1@rjohnson.id.au"
                            "\r\nX-ADDRESSBOOKSERVER-MEMBER:mailto:dist2@rjohnson.id.au"
                            "\r\nITEM1.EMAIL;TYPE=INTERNET;CHARSET=UTF-8:contact1@rjohnson.id.au"
                            "\r\nITEM1.X-ABLABEL;CHARSET=UTF-8:contact name 1"
                            "\r\nITEM2.EMAIL;TYPE=INTERNET;CHARSET=UTF-8:dist1@rjohnson.id.au"
                            "\r\nITEM2.X-ABLABEL;CHARSET=UTF-8:dist name 1"
                            "\r\nITEM3.EMAIL;TYPE=INTERNET;CHARSET=UTF-8:dist2@rjohnson.id.au"
                            "\r\nITEM3.X-ABLABEL;CHARSET=UTF-8:dist name 2" + kEnd);
  }
}

// A list copies the name and address of the contact a member points at: a
// block of that contact whose CRC does not match its bytes (a byte of its
// e-mail address changed, the CRC left as it was) is the list's loss too.
TEST(ContactWriter, AListTellsADamagedBlockOfAMembersContact) {
  ORV_REQUIRE_FIXTURES();
  TempDir tmp;
  const auto damaged = tmp.path() / "dist-list.pst";
  {
    std::string bytes = ReadFile(Fixture("dist-list.pst"));
    // The ASSERT makes sure the write really changes the byte, so the damaged file differs from
    // the fixture.
    ASSERT_NE(bytes.at(95822), 0x2c);
    bytes.at(95822) = 0x2c;  // in block 0xd74
    std::ofstream(damaged, std::ios::binary) << bytes;
  }
  struct Row {
    std::filesystem::path file;
    const char* member;
    std::vector<std::string> losses;
  };
  // The fixture must record no loss. In the damaged copy the changed address is still written, and
  // the loss is reported against list member 1.
  const Row rows[] = {{Fixture("dist-list.pst"), "contact1@rjohnson.id.au", {}},
                      {damaged, "conkact1@rjohnson.id.au", {"WARNING: list member 1: block 0xd74: stored CRC "}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file.string());
    pstdb::pst file(row.file.wstring(), true);
    std::size_t lists = 0;
    pimtest::WalkStore(file, [&](const std::wstring&, const std::wstring& cls, const std::shared_ptr<pstdb::message>& m) {
      if (cls != L"IPM.DistList") return;
      ++lists;
      PSTContactToVCFConverter c(0, 1252, true);
      c.ResolveNamedProperties(file);
      std::ostringstream out;
      c.Convert(out, m);
      EXPECT_THAT(out.str(), ::testing::HasSubstr(std::string("\r\nX-ADDRESSBOOKSERVER-MEMBER:mailto:") + row.member));
      std::vector<std::string> lines;
      // Keeps the first 48 characters, exactly through "stored CRC ", so the CRC values that
      // follow are not compared.
      for (const auto& loss : c.Losses().Entries()) lines.push_back(LossLine(loss).substr(0, 48));
      EXPECT_EQ(lines, row.losses);
    });
    // Each store must hold exactly one list, or the rows would not be checked.
    EXPECT_EQ(lists, 1u);
  }
}

}  // namespace
