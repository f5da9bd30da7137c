/*
 * Drives VCardLineParser through its C-style interface and records every handler call as a string,
 * so tests can compare whole call sequences. Each test creates a parser, gives it user data and
 * two handlers, feeds bytes in pieces with the last flagged final, then frees it. Each content
 * line is reported as its name with parameters, then the decoded value in chunks, then an end
 * call. Feed returns 1 while parsing goes on and 0 once a byte fails.
 */
#include "pim/VCardLineParser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace OrvaneMIMEEngineCommon {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Every handler call, in order: "P<line as NAME;PARAM=value;BARE>", "V<bytes>", "E".
struct Recorder {
  std::vector<std::string> calls;
  // Last Feed result; it stays -1 only when the recorder never went through FeedPieces.
  int result = -1;

  // The lines whose value ended, as NAME;PARAM=value;BARE:value.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::string current;
    for (const std::string& call : calls) {
      if (call[0] == 'P') {
        current = call.substr(1) + ":";
      } else if (call[0] == 'V') {
        current += call.substr(1);
      } else {
        // V calls append to the line the last P opened, and a line is taken only here, at its E
        // call.
        lines.push_back(current);
      }
    }
    return lines;
  }
};

// Walks the parameter array up to the entry with a null name; a parameter with a null value is
// bare and gets no equals sign.
void OnProperty(void* userData, const char* name, const VCardParameter* parameters) {
  std::string call = std::string("P") + name;
  for (const VCardParameter* p = parameters; p->name; ++p) {
    call += ';';
    call += p->name;
    if (p->value) call += std::string("=") + p->value;
  }
  static_cast<Recorder*>(userData)->calls.push_back(call);
}

// A null byte pointer marks the value's end and must come with count 0; every other call must
// carry at least one byte, so an empty chunk fails the test.
void OnValue(void* userData, const unsigned char* bytes, std::int32_t count) {
  auto* recorder = static_cast<Recorder*>(userData);
  if (!bytes) {
    EXPECT_EQ(count, 0);
    recorder->calls.push_back("E");
    return;
  }
  EXPECT_GT(count, 0);
  recorder->calls.push_back("V" + std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(count)));
}

// Feeds `input` in pieces cut at the given positions; the last piece is final.
Recorder FeedPieces(const std::string& input, std::vector<std::size_t> cuts = {}) {
  Recorder recorder;
  VCardLineParser* parser = VCardLineParser::Create();
  EXPECT_NE(parser, nullptr);
  VCardLineParser::SetUserData(parser, &recorder);
  VCardLineParser::SetPropertyHandler(parser, &OnProperty);
  VCardLineParser::SetValueHandler(parser, &OnValue);
  const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
  // The input end becomes the final cut, so the last piece runs to the end and is the one flagged
  // final; a cut at 0 gives an empty first piece.
  cuts.push_back(input.size());
  std::size_t from = 0;
  // Starts at 1 so the loop runs; a 0 from any Feed stops feeding and stays in result for the test
  // to check.
  recorder.result = 1;
  for (std::size_t i = 0; i < cuts.size() && recorder.result; ++i) {
    const bool last = i + 1 == cuts.size();
    recorder.result =
        VCardLineParser::Feed(parser, bytes + from, static_cast<std::int32_t>(cuts[i] - from), last ? 1 : 0);
    from = cuts[i];
  }
  VCardLineParser::Free(parser);
  return recorder;
}

struct LineCase {
  const char* name;
  std::string input;
  std::vector<std::string> lines;  // as Recorder::Lines renders them
  // 1 means every feed succeeded, and 0 means feeding stopped at a failing byte.
  int result = 1;
};

const std::vector<LineCase>& LineCases() {
  // The expectations fix these rules. White space before a value, inside a name or after an equals
  // sign is dropped. A fold removes the break and one space or tab, even inside a UTF-8 character.
  // A break inside a parameter value with no blank after it continues the line. An empty parameter
  // name or value fails.
  static const std::vector<LineCase> cases = {
      // Values and white space
      {"value keeps inner and trailing spaces", "SUMMARY:  Hello  World ", {"SUMMARY:Hello  World "}},
      {"colon inside the value", "ATTENDEE;CN=Front Desk:mailto:desk", {"ATTENDEE;CN=Front Desk:mailto:desk"}},
      {"tab inside a parameter value", "X;CN=a\tb:v", {"X;CN=a\tb:v"}},
      {"leading input white space", "  \t\r\nA:1", {"A:1"}},
      {"empty value", "X:\r\nY;P=1:", {"X:", "Y;P=1:"}},
      {"empty lines and lines without a colon", "\r\n\r\nNOCOLON\r\n\nA:1\r\n\r\n", {"A:1"}},
      {"LF-only line ends", "A:1\nB;P=x:2\nC:3", {"A:1", "B;P=x:2", "C:3"}},
      {"last line without a break", "A:1\r\nB:2", {"A:1", "B:2"}},
      {"name white space dropped", "SUM MARY:x", {"SUMMARY:x"}},
      // Unfolding: the break and exactly one space or tab vanish
      {"fold with a space", "DESCRIPTION:abc\r\n def", {"DESCRIPTION:abcdef"}},
      {"fold with a tab", "DESCRIPTION:abc\r\n\tx", {"DESCRIPTION:abcx"}},
      {"fold with two spaces keeps one", "DESCRIPTION:abc\r\n  def", {"DESCRIPTION:abc def"}},
      {"fold after a tab", "X:a\t\r\n\tb", {"X:a\tb"}},
      {"fold inside e-acute", "X:caf\xC3\r\n \xA9!", {"X:caf\xC3\xA9!"}},
      {"fold inside a CJK character", "X:\xE6\x97\r\n \xA5\xE6\r\n \x97\xA5", {"X:\xE6\x97\xA5\xE6\x97\xA5"}},
      {"folds inside an emoji", "X:\xF0\r\n \x9F\x98\r\n \x80.", {"X:\xF0\x9F\x98\x80."}},
      {"LF-only fold", "X:ab\n c\nY:1", {"X:abc", "Y:1"}},
      {"fold inside the name and a parameter", "DESC\r\n RIPTION;LANG\r\n UAGE=e\r\n n:v", {"DESCRIPTION;LANGUAGE=en:v"}},
      {"fold right after the colon", "X:\r\n  v", {"X:v"}},
      {"fold line holding nothing", "X:a\r\n \r\nY:b", {"X:a", "Y:b"}},
      // Parameters
      {"quoted TZID with a colon",
       "DTSTART;TZID=\"(UTC-08:00) Pacific Time\":20240101T090000",
       {"DTSTART;TZID=\"(UTC-08:00) Pacific Time\":20240101T090000"}},
      {"quoted CN with semicolon, comma and spaces",
       "ATTENDEE;CN=\"Doe; John, Jr.\";RSVP=TRUE:mailto:j@x",
       {"ATTENDEE;CN=\"Doe; John, Jr.\";RSVP=TRUE:mailto:j@x"}},
      {"quoted value then a list", "X;MEMBER=\"a:b\",\"c;d\":v", {"X;MEMBER=\"a:b\",\"c;d\":v"}},
      {"bare parameters", "TEL;HOME;VOICE:1", {"TEL;HOME;VOICE:1"}},
      {"parameter value continued on the next line", "X;Y=Z\r\nW:v", {"X;Y=ZW:v"}},
      {"escaped semicolon and backslash in a parameter", "X;A=b\\;c;B=d\\\\e:v", {"X;A=b;c;B=d\\e:v"}},
      {"space after the equals sign", "X;A= b:v", {"X;A=b:v"}},
      // Quoted-printable
      {"quoted-printable soft break and escapes",
       "NOTE;ENCODING=QUOTED-PRINTABLE:a=\r\nb=3Dc=c3=A9\r\nN:1",
       {"NOTE;ENCODING=QUOTED-PRINTABLE:ab=c\xC3\xA9", "N:1"}},
      {"bare QUOTED-PRINTABLE with CHARSET",
       "NOTE;QUOTED-PRINTABLE;CHARSET=UTF-8:x=3D=0D=0Ay",
       {"NOTE;QUOTED-PRINTABLE;CHARSET=UTF-8:x=\r\ny"}},
      {"encoding names ignore case", "X;encoding=quoted-printable:=41", {"X;encoding=quoted-printable:A"}},
      {"soft break before a blank keeps the blank",
       "N;ENCODING=QUOTED-PRINTABLE:=\r\n Line=\r\n be=\r\n\t3D",
       {"N;ENCODING=QUOTED-PRINTABLE: Line be\t3D"}},
      {"fold after a complete escape", "N;ENCODING=QUOTED-PRINTABLE:a=3D\r\n b", {"N;ENCODING=QUOTED-PRINTABLE:a=b"}},
      {"escape split by a fold between the digits",
       "N;ENCODING=QUOTED-PRINTABLE:a=3\r\n Db",
       {"N;ENCODING=QUOTED-PRINTABLE:a=b"}},
      {"soft break then an empty LF-only line",
       "N;ENCODING=QUOTED-PRINTABLE:abc=\n\nX:1",
       {"N;ENCODING=QUOTED-PRINTABLE:abc", "X:1"}},
      {"soft break at the end of the input", "N;ENCODING=QUOTED-PRINTABLE:abc=\r\n", {"N;ENCODING=QUOTED-PRINTABLE:abc"}},
      {"equals sign at the very end", "N;ENCODING=QUOTED-PRINTABLE:abc=", {"N;ENCODING=QUOTED-PRINTABLE:abc"}},
      {"soft break writers put first",
       "NOTE;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:=\r\n\r\nEND:VCARD\r\n",
       {"NOTE;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:", "END:VCARD"}},
      {"non-hex pair keeps its leading digit", "N;ENCODING=QUOTED-PRINTABLE:=4G=ZZ.", {std::string("N;ENCODING=QUOTED-PRINTABLE:\x04") + '\0' + "."}},
      {"8BIT is not decoded", "X;ENCODING=8BIT:=41", {"X;ENCODING=8BIT:=41"}},
      {"last encoding wins", "X;ENCODING=BASE64;ENCODING=QUOTED-PRINTABLE:=41", {"X;ENCODING=BASE64;ENCODING=QUOTED-PRINTABLE:A"}},
      // Base64
      {"base64 group", "X;ENCODING=BASE64:QUJD", {"X;ENCODING=BASE64:ABC"}},
      {"base64 padded", "X;ENCODING=BASE64:QUI=", {"X;ENCODING=BASE64:AB"}},
      {"base64 unpadded at the line end", "X;ENCODING=BASE64:QUI\r\nY:1", {"X;ENCODING=BASE64:AB", "Y:1"}},
      {"base64 over folded lines and padded groups",
       "PHOTO;ENCODING=BASE64;TYPE=JPEG:\r\n QUJD\r\n QUI=QQ=\r\n =",
       {"PHOTO;ENCODING=BASE64;TYPE=JPEG:ABCABA"}},
      {"base64 one-character tail dropped", "X;BASE64:QUJDQ\r\nY:1", {"X;BASE64:ABC", "Y:1"}},
      {"ENCODING=b is not decoded", "PHOTO;ENCODING=b:QUJD", {"PHOTO;ENCODING=b:QUJD"}},
      // Failures: the feed stops, later lines are not reported
      {"empty parameter name", "A:1\r\nNAME;:v\r\nLATER:x", {"A:1"}, 0},
      {"empty parameter value", "NAME;TYPE=:v\r\nLATER:x", {}, 0},
      {"empty parameter value before a semicolon", "NAME;TYPE=;X=1:v\r\nLATER:x", {}, 0},
      {"invalid base64 group", "X;ENCODING=BASE64:QU!D\r\nLATER:x", {}, 0},
  };
  // Built once and shared by the tests below, which each run every case.
  return cases;
}

// Each case is fed in one final piece, and both its result and its rendered lines are checked.
TEST(VCardLineParserTest, LinesAsDelivered) {
  for (const LineCase& c : LineCases()) {
    SCOPED_TRACE(c.name);
    const Recorder recorder = FeedPieces(c.input);
    EXPECT_EQ(recorder.result, c.result);
    EXPECT_THAT(recorder.Lines(), ElementsAreArray(c.lines));
  }
}

// Output must not depend on piece boundaries: every single cut, including an empty first or last
// piece, must give the same call list, value chunks included, and the same result; one byte per
// piece is then checked on calls alone.
TEST(VCardLineParserTest, EveryTwoPieceSplitMakesTheSameCalls) {
  for (const LineCase& c : LineCases()) {
    SCOPED_TRACE(c.name);
    const Recorder whole = FeedPieces(c.input);
    for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      const Recorder split = FeedPieces(c.input, {cut});
      ASSERT_EQ(split.calls, whole.calls);
      ASSERT_EQ(split.result, whole.result);
    }
    std::vector<std::size_t> everyByte;
    for (std::size_t i = 1; i < c.input.size(); ++i) everyByte.push_back(i);
    EXPECT_EQ(FeedPieces(c.input, everyByte).calls, whole.calls);
  }
}

// An empty value gives no V call at all, just P then E, while a short value arrives as one chunk.
TEST(VCardLineParserTest, EmptyValueMakesOneEndCall) {
  EXPECT_THAT(FeedPieces("X:\r\n").calls, ElementsAre("PX", "E"));
  EXPECT_THAT(FeedPieces("X:ab").calls, ElementsAre("PX", "Vab", "E"));
}

TEST(VCardLineParserTest, FailingByteKeepsTheLinesBeforeIt) {
  // The invalid group's property was announced; its value never ends.
  const Recorder recorder = FeedPieces("A:1\r\nX;ENCODING=BASE64:QUJDQ!==\r\nB:2");
  // The second line's base64 fails, yet A:1 was delivered whole before it and B:2 is never
  // reported.
  EXPECT_EQ(recorder.result, 0);
  EXPECT_THAT(recorder.calls, ElementsAre("PA", "V1", "E", "PX;ENCODING=BASE64"));
}

TEST(VCardLineParserTest, LongLinesAroundTheKeptBuffer) {
  // Values larger than the kept buffer, between short lines, in odd pieces.
  const std::string big(5000, 'x');
  const std::string params = "X;" + std::string(3000, 'p') + "=v";
  // Two long values and a 3000-character parameter name sit between short lines, so values outgrow
  // the kept buffer while short lines must still come out intact.
  const std::string input = "A:1\r\nBIG:" + big + "\r\nB:2\r\n" + params + ":3\r\nC:" + big.substr(0, 1100) + "\r\nD:4";
  const Recorder whole = FeedPieces(input);
  EXPECT_EQ(whole.result, 1);
  EXPECT_THAT(whole.Lines(), ElementsAre("A:1", "BIG:" + big, "B:2", params + ":3", "C:" + big.substr(0, 1100), "D:4"));
  // The uneven cuts fall inside the long value and the long parameter, and the calls, including
  // how long values are split into chunks, must match the single feed.
  EXPECT_EQ(FeedPieces(input, {1, 700, 5003, 5011, 8000}).calls, whole.calls);
}

// All 500 valued parameters and the bare one after them must reach the property handler on one
// line, and the next line must still follow.
TEST(VCardLineParserTest, ManyParametersOnOneLine) {
  std::string input = "X";
  std::string expected = "X";
  for (int i = 0; i < 500; ++i) {
    input += ";P" + std::to_string(i) + "=" + std::to_string(i);
    expected += ";P" + std::to_string(i) + "=" + std::to_string(i);
  }
  input += ";BARE:v\r\nY:1";
  expected += ";BARE:v";
  EXPECT_THAT(FeedPieces(input).Lines(), ElementsAre(expected, "Y:1"));
}

// FeedWhole takes the whole buffer along with a piece limit; each limit from 1 to 64 must return 1
// and give the same calls as one FeedPieces feed.
TEST(VCardLineParserTest, FeedWholeInSmallPiecesEqualsOneFeed) {
  const std::string input = "BEGIN:VCARD\r\nNOTE;ENCODING=QUOTED-PRINTABLE:a=\r\n=3D\r\nPHOTO;BASE64:QU\r\n JD\r\nEND:VCARD";
  const Recorder whole = FeedPieces(input);
  for (std::size_t limit : {1u, 2u, 3u, 7u, 64u}) {
    Recorder recorder;
    VCardLineParser* parser = VCardLineParser::Create();
    VCardLineParser::SetUserData(parser, &recorder);
    VCardLineParser::SetPropertyHandler(parser, &OnProperty);
    VCardLineParser::SetValueHandler(parser, &OnValue);
    EXPECT_EQ(VCardLineParser::FeedWhole(parser, reinterpret_cast<const unsigned char*>(input.data()), input.size(),
                                         limit),
              1);
    VCardLineParser::Free(parser);
    EXPECT_EQ(recorder.calls, whole.calls) << "piece limit " << limit;
  }
}

// With no user data or handlers set, feeding returns 1, a count of -5 on a non-final feed is also
// accepted with 1, and Free takes nullptr.
TEST(VCardLineParserTest, NoHandlersNoCallsAndNonPositiveCounts) {
  VCardLineParser* parser = VCardLineParser::Create();
  ASSERT_NE(parser, nullptr);
  const std::string input = "A;P=1:x\r\nB;ENCODING=BASE64:QUJD\r\n";
  EXPECT_EQ(VCardLineParser::Feed(parser, reinterpret_cast<const unsigned char*>(input.data()), -5, 0), 1);
  EXPECT_EQ(VCardLineParser::Feed(parser, reinterpret_cast<const unsigned char*>(input.data()),
                                  static_cast<std::int32_t>(input.size()), 1),
            1);
  VCardLineParser::Free(parser);
  VCardLineParser::Free(nullptr);
}

}  // namespace
}  // namespace OrvaneMIMEEngineCommon
