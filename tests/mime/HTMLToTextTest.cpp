#include "mime/HTMLToText.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace OrvaneMIMEEngineCommon;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

std::string ToText(const std::string& html) {
  std::string text;
  EXPECT_TRUE(ConvertHTMLToText(html, text));
  return text;
}

struct Row {
  const char* name;
  std::string html;
  std::string text;
};

TEST(HTMLToText, BlockElementsEndLinesAndInlineOnesAreSpaced) {
  const Row rows[] = {
      {"two paragraphs", "<body><p>One</p><p>Two</p></body>", "One\nTwo\n"},
      {"inline siblings", "<body><b>a</b><i>b</i></body>", "a b\n"},
      {"title inside head", "<html><head><title>t</title></head><body>x</body></html>", "x\n"},
      {"table row", "<body><table><tr><td>a</td><td>b</td></tr></table></body>", "a b\n"},
      {"empty body", "<body></body>", ""},
      // The space that separates inline runs stays before the line end of a <br>.
      {"line breaks", "<body>a<br>b<br>c</body>", "a \nb \nc\n"},
      {"headings and lists", "<h1>T</h1><ul><li>one</li><li>two</li></ul><div>end</div>", "T\none\ntwo\nend\n"},
      {"nested blocks add one line end", "<div><div><p>x</p></div></div><p>y</p>", "x\ny\n"},
      {"scripts and styles vanish",
       "<html><head><style>p{color:red}</style><script>var a=1;</script></head>"
       "<body><script>alert(1)</script><p>kept</p><style>.x{}</style></body></html>",
       "kept\n"},
      {"entities decode", "<p>&lt;a&gt; &amp; &quot;q&quot; caf&eacute; &#8364;&#x41;&nbsp;.</p>",
       "<a> & \"q\" caf\xC3\xA9 \xE2\x82\xAC" "A\xC2\xA0.\n"},
      {"comments add nothing", "<p>a<!-- hidden -->b</p>", "a b\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ToText(row.html), row.text);
  }
}

TEST(HTMLToText, AppendsToWhatTheCallerHolds) {
  std::string text = "before\n";
  ASSERT_TRUE(ConvertHTMLToText("<p>x</p>", text));
  EXPECT_EQ(text, "before\nx\n");
}

TEST(HTMLToText, DeepNestingIsWalkedWithoutRecursion) {
  std::string html;
  for (int k = 0; k < 1000; ++k) html += "<div><span>";
  html += "deep";
  EXPECT_EQ(ToText(html), "deep\n");
}

struct HostileRow {
  const char* name;
  std::string html;
  std::string text;  // expected somewhere in the result
  std::size_t count;  // times `text` appears
  bool heavy;  // given to the linear path
};

// Hundreds of thousands of unclosed tags made the HTML5 parser run for minutes
// and record gigabytes of parse errors; thousands of unclosed formatting tags
// written differently made it re-open all of them in every paragraph. Such
// bodies take the linear libxml2 path, which once dropped all text nested
// deeper than 256 levels. Bodies as large but well formed stay with gumbo.
// (Timings: tests/bench/bench_text_limits.)
TEST(HTMLToText, HostileBodiesTakeTheLinearPathAndKeepTheirText) {
  std::string deep, reopened, deepWithScript, closed, nested;
  for (int k = 0; k < 100000; ++k) deep += "<div><span>";
  deep += "deep";
  for (int k = 0; k < 20000; ++k) reopened += "<p><b class=c" + std::to_string(k) + ">x</p>";
  for (int k = 0; k < 3000; ++k) deepWithScript += "<div>";
  deepWithScript += "<script>hidden()</script><style>.h{}</style>shown";
  for (int k = 0; k < 20000; ++k) closed += "<p><b class=c" + std::to_string(k) + ">x</b></p>";
  for (int k = 0; k < 1000; ++k) nested += "<div>";
  nested += "inside";
  for (int k = 0; k < 1000; ++k) nested += "</div>";
  const HostileRow rows[] = {
      {"deep nesting", deep, "deep", 1, true},
      {"formatting re-opened in every paragraph", reopened, "x", 20000, true},
      {"script and style deep down", deepWithScript, "shown", 1, true},
      {"formatting closed in every paragraph", closed, "x", 20000, false},
      {"nesting closed again", nested, "inside", 1, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(mime_detail::TooHeavyForGumbo(row.html), row.heavy);
    const std::string text = ToText(row.html);
    std::size_t count = 0;
    for (std::size_t p = text.find(row.text); p != std::string::npos; p = text.find(row.text, p + 1)) ++count;
    EXPECT_EQ(count, row.count);
    EXPECT_THAT(text, Not(HasSubstr("<div")));
    EXPECT_THAT(text, Not(HasSubstr("hidden")));
    EXPECT_THAT(text, Not(HasSubstr(".h{}")));
  }
}

TEST(HTMLToText, FallbackKeepsOnlyTheText) {
  std::string text = "old";
  ASSERT_TRUE(ConvertHTMLToTextWithoutGumbo(
      "<html><head><title>T</title></head><body><p>One &amp; two</p><script>x()</script><p>three</p></body></html>",
      text));
  EXPECT_THAT(text, HasSubstr("One & two"));
  EXPECT_THAT(text, HasSubstr("three"));
  EXPECT_THAT(text, Not(HasSubstr("x()")));
  EXPECT_THAT(text, Not(HasSubstr("T\n")));
  EXPECT_THAT(text, Not(HasSubstr("old")));
}

TEST(HTMLToText, FallbackGivesEmptyTextForInvalidUtf8) {
  std::string text = "old";
  EXPECT_TRUE(ConvertHTMLToTextWithoutGumbo("<p>\xFF\xFE</p>", text));
  EXPECT_EQ(text, "");
}

TEST(HTMLToText, MakeNSStringDecodesUtf8OrRefuses) {
  EXPECT_EQ(MakeNSString("a\xC3\xA9\xF0\x9F\x98\x80"), std::wstring(L"a\u00E9\U0001F600"));
  EXPECT_EQ(MakeNSString(""), std::wstring());
  EXPECT_FALSE(MakeNSString("\xC3"));
  EXPECT_FALSE(MakeNSString("\xED\xA0\x80"));  // an encoded surrogate
}

}  // namespace
