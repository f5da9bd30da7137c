#include "mime/HTMLToText.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/FallbackReaderOff.h"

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

// The parser reads a page without its comments' content and without the
// attributes that neither shape the tree nor show: the text stays the same,
// wherever a comment ends and however an attribute is quoted.
TEST(HTMLToText, CommentsAndAttributesLeftOutKeepTheText) {
  const std::string wordPage =
      "<html><head><!--[if gte mso 9]><xml><w:WordDocument><w:View>Normal</w:View></w:WordDocument></xml>"
      "<![endif]--><style><!-- p.MsoNormal {margin:0in;} --></style></head><body lang=EN-US>"
      "<div class=WordSection1><p class=MsoNormal style='margin:0'>Hello<o:p></o:p></p>"
      "<table class=MsoTable border=0 style=\"width:100%\"><tr><td width=50 valign=top>a</td>"
      "<td title=\"x > y\" style='color:red'>b</td></tr></table></div></body></html>";
  const Row rows[] = {
      {"a page of Word's", wordPage, "Hello \na b\n"},
      {"text split by a comment", "<p>a<!-- <p>x</p> -->b</p>", "a b\n"},
      {"a comment closed at once", "<p>a<!-->b-->c</p>", "a b-->c\n"},
      {"a comment closed by --!>", "<p>a<!-- x --!>b -->c</p>", "a b -->c\n"},
      {"a textarea inside a comment", "<p>a<!-- <textarea> -->b</p>", "a b\n"},
      {"'>' in quoted values", "<p title=\"a>b\" lang='c>d'>e</p>", "e\n"},
      {"a quote inside an attribute's name", "<p a\"b>c</p>d", "c\nd\n"},
      {"a slash in an unquoted value", "<div a=b/>c</div>", "c\n"},
      {"formatting alike and different, re-opened",
       "<p><b class=x><b class=x><b class=x><b class=x><b class=y>u</p><p>v</p>", "u\nv\n"},
      {"a hidden input in a table", "<table><input type=hidden><tr><td>a</td></tr></table>b", "a\nb\n"},
      {"a textarea's markup", "<p class=x>a</p><textarea class=y><b class=z>b</textarea>", "a\n<b class=z>b\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ToText(row.html), row.text);
  }
}

// The text of `html` without the blanks, line ends and no-break spaces that
// FormattedBodyText trims.
std::string Words(const std::string& html) {
  std::string text = ToText(html), words;
  for (std::size_t k = 0; k < text.size(); ++k) {
    if (text.compare(k, 2, "\xC2\xA0") == 0) {
      ++k;
      continue;
    }
    if (text[k] != ' ' && text[k] != '\t' && text[k] != '\r' && text[k] != '\n') words += text[k];
  }
  return words;
}

// Outlook's empty pages are told by their markup alone; every place a word
// can hide in makes the body go to the parser.
TEST(HTMLToText, HoldsNoTextOnlyForBodiesWithoutWords) {
  const std::string skeleton =
      "<html xmlns:o=\"urn:schemas-microsoft-com:office:office\"><head>"
      "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">"
      "<meta name=Generator content=\"Microsoft Word 15 (filtered medium)\">"
      "<!--[if gte mso 9]><xml>\r\n<o:shapedefaults v:ext=\"edit\" spidmax=\"1026\" />\r\n</xml><![endif]-->"
      "<style><!--\r\n/* Font Definitions */\r\np.MsoNormal, li.MsoNormal {margin:0in;font-size:11.0pt;}\r\n"
      "a:link {color:#0563C1;}\r\n--></style></head>"
      "<body lang=EN-US link=\"#0563C1\" vlink=\"#954F72\" style='word-wrap:break-word'>"
      "<div class=WordSection1><p class=MsoNormal><o:p>&nbsp;</o:p></p></div></body></html>\r\n";
  const std::vector<std::string> empty = {
      "",
      skeleton,
      "<p>\xC2\xA0</p><p>&#160;&#xA0;&#xa0;</p>\r\n\t<br><!----><!-- > --><!DOCTYPE html><?xml version=\"1.0\"?>",
      "<p title=\"a > b\" data-x='c>d' e=f>&nbsp;</p></>",
      "<STYLE type=text/css>p > b {}</Style ><table><tr><td>&nbsp;</td></tr></table>",
      "<![if !supportLists]><span>\xC2\xA0</span><![endif]>",
  };
  for (const auto& html : empty) {
    SCOPED_TRACE(html);
    EXPECT_TRUE(HTMLHoldsNoText(html));
    EXPECT_EQ(Words(html), "");  // what the parser finds agrees
  }
  struct Hidden {
    const char* name;
    std::string html;
    std::string word;  // what the text shows
  };
  std::string heavyWithStyle;
  for (int k = 0; k < 20000; ++k) heavyWithStyle += "<p><b class=c" + std::to_string(k) + ">\xC2\xA0</p>";
  heavyWithStyle += "<style>word</style>";
  const Hidden hidden[] = {
      {"in a table cell", "<table><tr><td>&nbsp;</td><td>word</td></tr></table>", "word"},
      {"after a comment", skeleton + "<p><!-- note -->word</p>", "word"},
      {"after a comment closed at once", "<!-->word-->", "word-->"},
      {"after a comment closed at once by a dash", "<!--->word-->", "word-->"},
      {"after a comment closed by --!>", "<!-- a --!>word -->", "word-->"},
      {"after a quote inside an attribute's name", "<p a\"b>word</p>", "word"},
      {"after a quoted value and a slash", "<p a='x'/>word", "word"},
      {"in a named entity", "<p>&eacute;</p>", "\xC3\xA9"},
      {"in a numeric entity", "<p>&#65;</p>", "A"},
      {"in a no-break space without its semicolon", "<p>&nbsp</p>x", "x"},
      {"as a CJK character", "<p>\xE6\x97\xA5</p>", "\xE6\x97\xA5"},
      {"as a byte that is not UTF-8", "<p>\xFF</p>", "\xEF\xBF\xBD"},
      {"as a lone '<'", "<p>< </p>", "<"},
      {"as markup inside a textarea", "<textarea><b></textarea>", "<b>"},
      {"in a title in the body", "<body><title>word</title></body>", "word"},
      {"in a style the select drops", "<select><style>word</style></select>", "word"},
      {"after a style in SVG", "<svg><style><b>word</b></style></svg>", "word"},
      {"in a style shown by the linear path", heavyWithStyle, "word"},
      {"after an end tag that only starts like the style's", "<style>p{}</stylex></style>word", "word"},
  };
  for (const auto& row : hidden) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(HTMLHoldsNoText(row.html));
    EXPECT_THAT(Words(row.html), HasSubstr(row.word));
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

// A page too heavy for gumbo has no text when the fallback cannot read it
// either: the caller is told, and its text is left as it was.
TEST(HTMLToText, APageNoReaderCanReadIsAFailure) {
  const std::string heavy = orvtest::HeavyPage("word");
  ASSERT_TRUE(mime_detail::TooHeavyForGumbo(heavy));
  std::string text = "old";
  {
    orvtest::FallbackReaderOff off;
    EXPECT_FALSE(ConvertHTMLToText(heavy, text));
    EXPECT_EQ(text, "old");
    std::string light;
    EXPECT_TRUE(ConvertHTMLToText("<p>light</p>", light));  // gumbo needs no fallback
    EXPECT_EQ(light, "light\n");
  }
  text.clear();
  EXPECT_TRUE(ConvertHTMLToText(heavy, text));
  EXPECT_THAT(text, HasSubstr("word"));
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
