// The content-line parser against python3-icalendar on hand-written vCard and
// iCalendar text covering folds, encodings and quoted parameters.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "ContentLineOracle.h"
#include "support/TestSupport.h"

namespace {

// Folds that split UTF-8 characters mid-sequence, including one fold with a tab. A
// quoted-printable NOTE whose soft breaks join lines, one continuation starting with a space.
// Padded and unpadded base64, and ENCODING=B, which the script does not decode, so the parser's
// value must match the raw text.
const char kCard[] =
    "BEGIN:VCARD\r\n"
    "VERSION:3.0\r\n"
    "N;CHARSET=UTF-8:Doe;John;Q.;Dr.;Jr.\r\n"
    "FN;CHARSET=UTF-8:caf\xC3\r\n \xA9 \xE6\x97\r\n \xA5\xF0\x9F\r\n \x98\x80 tab-fold\t\r\n\tend\r\n"
    "ORG;CHARSET=UTF-8:Acme\\, Inc.;Sales\r\n"
    "TEL;TYPE=WORK,VOICE;CHARSET=UTF-8:+1 555 0100\r\n"
    "TEL;TYPE=FAX,home;CHARSET=UTF-8:+1 555 0101\r\n"
    "ADR;CHARSET=UTF-8;TYPE=HOME;TYPE=PREF:;;1 Main St\\nApt 2;Springfield;IL;62701;USA\r\n"
    "EMAIL;TYPE=INTERNET;CHARSET=UTF-8:john@example.com\r\n"
    "NOTE;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:=\r\n"
    "Line one=0D=0ALine two=\r\n"
    " starts with a blank =3D =c3=a9 =E6=97=A5=\r\n"
    "=F0=9F=98=80 done\r\n"
    "PHOTO;ENCODING=BASE64;TYPE=JPEG:\r\n"
    " /9j/4AAQSkZJRgABAQEASABIAAD/2wBDAAMCAgMCAgMDAwMEAwMEBQgFBQQEBQoHBwYIDAoMDAsKCwsNDhIQDQ4RDgsLEBYQERMUFRUV\r\n"
    " DA8XGBYUGBIUFRT/2w==\r\n"
    "X-UNPADDED;ENCODING=BASE64:QUJDREU\r\n"
    "X-RAW;ENCODING=B;TYPE=JPEG:QUJD\r\n"
    "X-EMPTY:\r\n"
    "item1.X-ABLABEL:_$!<Assistant>!$_\r\n"
    "UID:abc\\,def\r\n"
    "END:VCARD\r\n";

// LF-only line ends, quoted TZID and CN values holding ';', ',' and ':', folds after "mailto:" and
// inside a UTF-8 character, and an empty LOCATION.
const char kCalendar[] =
    "BEGIN:VCALENDAR\n"
    "VERSION:2.0\n"
    "BEGIN:VEVENT\n"
    "DTSTART;TZID=\"(UTC-08:00) Pacific Time (US & Canada)\":20240305T090000\n"
    "DTEND;TZID=America/Los_Angeles:20240305T100000\n"
    "ORGANIZER;CN=\"Front Desk\":MAILTO:desk@example.com\n"
    "ATTENDEE;ROLE=REQ-PARTICIPANT;CN=\"Doe; John, Jr.\";RSVP=TRUE:mailto:john@example.com\n"
    "ATTENDEE;CN=\"O'Brien: Pat\";PARTSTAT=NEEDS-ACTION:mailto:\n pat@example.com\n"
    "ATTENDEE;CN=Front Desk Two:mailto:desk2@example.com\n"
    "SUMMARY:Team \xE6\x97\n \xA5 sync\\, weekly\n"
    "DESCRIPTION:line1\\nline2 and a long text that goes on and on until it has to be fo\n lded\n"
    "LOCATION:\n"
    "RRULE:FREQ=WEEKLY;COUNT=10;BYDAY=TU\n"
    "END:VEVENT\n"
    "END:VCALENDAR\n";

// Skips when python3-icalendar is missing. The files are written in binary so CR LF pairs and
// split byte sequences reach disk unchanged. An empty report means every line matched.
TEST(ContentLineOracleTest, HandWrittenFilesMatchPythonIcalendar) {
  if (!pimtest::OracleAvailable()) GTEST_SKIP() << "python3-icalendar is not installed";
  orvtest::TempDir dir;
  const auto card = dir.path() / "hand.vcf";
  const auto calendar = dir.path() / "hand_lf.ics";
  std::ofstream(card, std::ios::binary) << kCard;
  std::ofstream(calendar, std::ios::binary) << kCalendar;
  EXPECT_EQ(pimtest::CompareWithOracle({card, calendar}, dir.path()), "");
}

}  // namespace
