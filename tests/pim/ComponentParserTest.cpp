/*
 * Tests the component parsers through Recorder, a subclass that overrides every handler and logs
 * each call as text, so each test compares the whole callback sequence with an expected list.
 * ICSParser and VCFParser behave alike: Reset runs first on every Parse, and BEGIN/END lines push
 * and pop a component stack only for names the parser knows. Properties that come before the first
 * BEGIN line are dropped with a message on stdout. A rejected line or a throwing handler ends
 * Parse with 2. The last tests cover the free helpers that unescape and split structured values
 * and pick a vCard TYPE code.
 */
#include "pim/ComponentParser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "pim/ICSParser.h"
#include "pim/VCFParser.h"

namespace OrvaneMIMEEngineCommon {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Wraps a copy of the text's bytes in an OVVectorData, the input type Parse takes.
std::shared_ptr<OVVectorData> Bytes(const std::string& text) {
  return std::make_shared<OVVectorData>(std::make_shared<std::vector<unsigned char>>(text.begin(), text.end()));
}

// Records every call as text: "begin N", "end N", "NAME;P=v:value".
template <class Base>
class Recorder : public Base {
 public:
  // Every handler call in order, Reset included, so each expectation also proves that Reset came
  // first.
  std::vector<std::string> calls;
  // Name of the property whose handler throws; left empty, nothing throws.
  std::string throwOn;

  // Builds "NAME;P=v:value" with the parameters in the event's own order. A bare parameter has an
  // empty value, so it shows as "P=".
  void OnProperty(const ContentLineEvent& event, const std::string& value) override {
    EXPECT_EQ(event.kind, 2);
    // Throws before the push, so the failing property never appears in calls.
    if (!throwOn.empty() && event.name == throwOn) throw std::runtime_error("handler failed");
    std::string call = event.name;
    for (const auto& [name, parameterValue] : event.parameters) call += ";" + name + "=" + parameterValue;
    calls.push_back(call + ":" + value);
  }
  void OnBeginComponent(std::int32_t code) override { calls.push_back("begin " + std::to_string(code)); }
  void OnEndComponent(std::int32_t code) override { calls.push_back("end " + std::to_string(code)); }
  // Calls Base::Reset first so the parser's own state, such as the component stack, is still
  // cleared; the log entry only records the call.
  void Reset() override {
    Base::Reset();
    calls.push_back("reset");
  }
  // componentStack belongs to the dependent base class, so it has to be reached through this->.
  std::size_t OpenComponents() const { return this->componentStack.size(); }
};

// Expected codes: VCALENDAR 0, VEVENT 2, VALARM 3. The quoted TZID value reaches the handler with
// its quotes kept.
TEST(ComponentParserTest, CalendarNestingAndOrder) {
  Recorder<ICSParser> parser;
  const std::string text =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nSUMMARY:Meet\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\n"
      "END:VALARM\r\nDTSTART;TZID=\"Europe/Paris\":20240101T090000\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  EXPECT_EQ(parser.Parse(Bytes(text)), 0);
  EXPECT_THAT(parser.calls,
              ElementsAre("reset", "begin 0", "VERSION:2.0", "begin 2", "SUMMARY:Meet", "begin 3", "ACTION:DISPLAY",
                          "end 3", "DTSTART;TZID=\"Europe/Paris\":20240101T090000", "end 2", "end 0"));
  EXPECT_EQ(parser.OpenComponents(), 0u);
}

// "END:VEVENT " with a trailing space matches nothing and is skipped; "end:Vevent" closes the
// event.
TEST(ComponentParserTest, ComponentNamesIgnoreCaseButNotTrailingSpace) {
  Recorder<ICSParser> parser;
  EXPECT_EQ(parser.Parse(Bytes("begin:vevent\nx:1\nEND:VEVENT \nend:Vevent\n")), 0);
  EXPECT_THAT(parser.calls, ElementsAre("reset", "begin 2", "x:1", "end 2"));
}

// An END that does not match the innermost open component is skipped. END:VEVENT while VALARM is
// open closes nothing, and neither does END:VTODO. Only END:VALARM and then END:VEVENT pop the
// stack.
TEST(ComponentParserTest, MismatchedEndsAreIgnoredUntilOneMatches) {
  Recorder<ICSParser> parser;
  EXPECT_EQ(parser.Parse(Bytes("BEGIN:VEVENT\nBEGIN:VALARM\nEND:VEVENT\nEND:VTODO\nEND:VALARM\nEND:VEVENT\n")), 0);
  EXPECT_THAT(parser.calls, ElementsAre("reset", "begin 2", "begin 3", "end 3", "end 2"));
}

// VTODO has no code for ICSParser, so its BEGIN and END emit nothing and SUMMARY inside it is
// still delivered. For VCFParser, BEGIN:VEVENT emits nothing, yet FN:x after it is still
// delivered, and lower-case "vcard" matches.
TEST(ComponentParserTest, UnknownComponentsAreNotTracked) {
  Recorder<ICSParser> parser;
  EXPECT_EQ(parser.Parse(Bytes("BEGIN:VCALENDAR\nBEGIN:VTODO\nSUMMARY:task\nEND:VTODO\nEND:VCALENDAR\n")), 0);
  EXPECT_THAT(parser.calls, ElementsAre("reset", "begin 0", "SUMMARY:task", "end 0"));

  Recorder<VCFParser> cards;
  EXPECT_EQ(cards.Parse(Bytes("BEGIN:VEVENT\nFN:x\nBEGIN:vcard\nFN:y\nEND:VCARD\n")), 0);
  EXPECT_THAT(cards.calls, ElementsAre("reset", "FN:x", "begin 0", "FN:y", "end 0"));
}

// Only SUMMARY comes before a BEGIN, so exactly one message is printed. NOTE with an empty value
// is still delivered.
TEST(ComponentParserTest, PropertiesBeforeTheFirstBeginPrintOneLineEach) {
  Recorder<VCFParser> parser;
  testing::internal::CaptureStdout();
  EXPECT_EQ(parser.Parse(Bytes("SUMMARY:x\r\nBEGIN:VCARD\r\nFN:a\r\nNOTE:\r\nEND:VCARD\r\n")), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR:Property encountered with no BEGIN:\n");
  EXPECT_THAT(parser.calls, ElementsAre("reset", "begin 0", "FN:a", "NOTE:", "end 0"));
}

// The bare QUOTED-PRINTABLE parameter makes "a=3Db" arrive decoded as "a=b". The final END has no
// line break and still closes the card.
TEST(ComponentParserTest, ParametersReachTheEventWithBareOnesEmpty) {
  Recorder<VCFParser> parser;
  EXPECT_EQ(parser.Parse(Bytes("BEGIN:VCARD\nTEL;HOME;TYPE=VOICE:1\nNOTE;QUOTED-PRINTABLE:a=3Db\nEND:VCARD")), 0);
  EXPECT_THAT(parser.calls,
              ElementsAre("reset", "begin 0", "TEL;HOME=;TYPE=VOICE:1", "NOTE;QUOTED-PRINTABLE=:a=b", "end 0"));
}

// The empty value after "TYPE=" makes Parse return 2 and stop. Calls made before it stay, and no
// "end" follows.
TEST(ComponentParserTest, RejectedByteGivesTwoAndKeepsEarlierLines) {
  Recorder<VCFParser> parser;
  EXPECT_EQ(parser.Parse(Bytes("BEGIN:VCARD\nFN:a\nTEL;TYPE=:1\nNOTE:later\nEND:VCARD\n")), 2);
  EXPECT_THAT(parser.calls, ElementsAre("reset", "begin 0", "FN:a"));
}

// Parse reads the vector from its start even after Seek(5, 0), and the position reported
// afterwards is still 5. Empty input, a null pointer and a null vector each return 0 after only a
// reset.
TEST(ComponentParserTest, WholeVectorIsParsedWhateverTheReadPosition) {
  Recorder<VCFParser> parser;
  auto input = Bytes("BEGIN:VCARD\nFN:a\nEND:VCARD\n");
  input->Seek(5, 0);
  EXPECT_EQ(parser.Parse(input), 0);
  EXPECT_THAT(parser.calls, ElementsAre("reset", "begin 0", "FN:a", "end 0"));
  EXPECT_EQ(input->Seek(0, 1), 5u);

  EXPECT_EQ(parser.Parse(Bytes("")), 0);
  EXPECT_EQ(parser.Parse(nullptr), 0);
  EXPECT_EQ(parser.Parse(std::make_shared<OVVectorData>(nullptr)), 0);
  EXPECT_THAT(parser.calls, ElementsAre("reset", "begin 0", "FN:a", "end 0", "reset", "reset", "reset"));
}

// The first input opens two components and never closes them, yet Parse returns 0. The second
// Parse resets the stack, so SUMMARY counts as coming before any BEGIN.
TEST(ComponentParserTest, SecondParseStartsAfresh) {
  Recorder<ICSParser> parser;
  EXPECT_EQ(parser.Parse(Bytes("BEGIN:VEVENT\nBEGIN:VALARM\n")), 0);
  EXPECT_EQ(parser.OpenComponents(), 2u);
  parser.calls.clear();
  testing::internal::CaptureStdout();
  EXPECT_EQ(parser.Parse(Bytes("SUMMARY:x\n")), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR:Property encountered with no BEGIN:\n");
  EXPECT_THAT(parser.calls, ElementsAre("reset"));
  EXPECT_EQ(parser.OpenComponents(), 0u);
}

// The exception from the TEL handler becomes a return of 2. EMAIL is never delivered.
TEST(ComponentParserTest, HandlerExceptionEndsTheParseWithTwo) {
  Recorder<VCFParser> parser;
  parser.throwOn = "TEL";
  EXPECT_EQ(parser.Parse(Bytes("BEGIN:VCARD\nFN:a\nTEL:1\nEMAIL:b\n")), 2);
  EXPECT_THAT(parser.calls, ElementsAre("reset", "begin 0", "FN:a"));
}

// Deletes a Recorder through a unique_ptr to the base while a component is still open.
TEST(ComponentParserTest, DestroyedThroughTheBase) {
  std::unique_ptr<ComponentParser<ICSComponents>> parser = std::make_unique<Recorder<ICSParser>>();
  EXPECT_EQ(parser->Parse(Bytes("BEGIN:VEVENT\nX:1\n")), 0);
}

// \n and \N both give a newline, and \\, \, and \; give the character itself. Any other escape
// such as \x drops the backslash, and a lone trailing backslash vanishes. "\\\\n" gives "\\n"
// because the escaped backslash is consumed first.
TEST(StructuredValueTest, Unescape) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"a\\nb", "a\nb"},     {"a\\Nb", "a\nb"},   {"a\\\\b", "a\\b"},   {"a\\,b", "a,b"},
      {"a\\;b", "a;b"},      {"tail\\", "tail"},  {"\\\\n", "\\n"},     {"plain n N", "plain n N"},
      {"\\x", "x"},          {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(UnescapeStructuredValue(c.in), c.out) << c.in;
}

// Splits only on an unescaped ';' and unescapes each field afterwards. "Doe;John;;;" gives five
// fields, and empty input gives one empty field.
TEST(StructuredValueTest, Split) {
  EXPECT_THAT(SplitStructuredValue("Doe;John;;;"), ElementsAre("Doe", "John", "", "", ""));
  EXPECT_THAT(SplitStructuredValue("a\\;b;c"), ElementsAre("a;b", "c"));
  EXPECT_THAT(SplitStructuredValue("Acme\\, Inc."), ElementsAre("Acme, Inc."));
  EXPECT_THAT(SplitStructuredValue(""), ElementsAre(""));
  EXPECT_THAT(SplitStructuredValue("a\\\\;b"), ElementsAre("a\\", "b"));
  EXPECT_THAT(SplitStructuredValue("1 Main\\nApt 2;x"), ElementsAre("1 Main\nApt 2", "x"));
}

// Only the first TYPE parameter counts, matched case-insensitively, and only the first item of its
// comma list. HOME or no TYPE gives Home, WORK gives Work, and anything else gives Other. A bare
// WORK parameter is not a TYPE, so it gives Home.
TEST(StructuredValueTest, TypeParameter) {
  struct Case {
    const char* name;
    ContentLineParameters parameters;
    VCardTypeCode code;
  };
  const Case cases[] = {
      {"home", {{"TYPE", "home"}}, VCardTypeCode::Home},
      {"work", {{"type", "WORK"}}, VCardTypeCode::Work},
      {"cell", {{"TYPE", "CELL"}}, VCardTypeCode::Other},
      {"work first in a list", {{"TYPE", "WORK,VOICE"}}, VCardTypeCode::Work},
      {"voice first in a list", {{"TYPE", "VOICE,WORK"}}, VCardTypeCode::Other},
      {"only the first TYPE counts", {{"CHARSET", "UTF-8"}, {"TYPE", "FAX"}, {"TYPE", "WORK"}}, VCardTypeCode::Other},
      {"bare word only", {{"WORK", ""}}, VCardTypeCode::Home},
      {"none", {}, VCardTypeCode::Home},
      {"internet", {{"TYPE", "INTERNET"}}, VCardTypeCode::Other},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseTypeParameter(c.parameters), c.code) << c.name;
}

}  // namespace
}  // namespace OrvaneMIMEEngineCommon
