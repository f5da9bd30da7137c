#include "mime/RTFToHTML.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mime/HTMLToText.h"

using namespace OrvaneMIMEEngineCommon;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

std::string Convert(const std::string& rtf) {
  std::string html;
  EXPECT_TRUE(ConvertRTFStringToHTML(rtf, html));
  return html;
}

// What lies between the body's start tag and </body> of the HTML made from native RTF.
std::string Body(const std::string& html) {
  const auto tag = html.find("<body");
  const auto start = tag == std::string::npos ? tag : html.find(">\n", tag);
  const auto end = html.find("</body>");
  if (start == std::string::npos || end == std::string::npos) return "(no body) " + html;
  return html.substr(start + 2, end - start - 2);
}

// How Outlook stores an HTML body: the tags in \*\htmltag groups, the text
// between them, and RTF-only formatting fenced by \htmlrtf ... \htmlrtf0.
const char kEncapsulated[] = R"({\rtf1\ansi\ansicpg1252\fromhtml1 \deff0{\fonttbl
{\f0\fswiss Arial;}
{\f1\fmodern Courier New;}}
{\colortbl\red0\green0\blue0;\red0\green0\blue255;}
\uc1\pard\plain\deftab360 \f0\fs24 
{\*\htmltag19 <html>}
{\*\htmltag2 \par }
{\*\htmltag34 <head>}
{\*\htmltag2 \par }
{\*\htmltag1 <meta http-equiv="Content-Type" content="text/html; charset=windows-1252">}
{\*\htmltag2 \par }
{\*\htmltag241 <style>p \{margin:0\}</style>}
{\*\htmltag2 \par }
{\*\htmltag41 </head>}
{\*\htmltag2 \par }
{\*\htmltag50 <body>}
{\*\htmltag2 \par }
{\*\htmltag64 <p>}\htmlrtf {\htmlrtf0 Hello {\*\htmltag84 <b>}\htmlrtf {\b \htmlrtf0 world{\*\htmltag92 </b>}\htmlrtf }\htmlrtf0  {\*\htmltag84 &amp;}\htmlrtf &\htmlrtf0  caf\'e9 \{x\} \\ y\tab tab \ldblquote q\u8221\'94\htmlrtf\par}\htmlrtf0
{\*\htmltag72 </p>}
{\*\htmltag2 \par }
{\*\htmltag58 </body>}
{\*\htmltag2 \par }
{\*\htmltag27 </html>}
{\*\htmltag2 \par }})";

TEST(RTFToHTML, RecoversEncapsulatedHtmlExactly) {
  const std::string expected =
      "<html>\r\n<head>\r\n<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1252\">\r\n"
      "<style>p {margin:0}</style>\r\n</head>\r\n<body>\r\n"
      "<p>Hello <b>world</b> &amp; caf\xC3\xA9 {x} \\ y\ttab \xE2\x80\x9Cq\xE2\x80\x9D</p>\r\n"
      "</body>\r\n</html>\r\n";
  EXPECT_EQ(Convert(kEncapsulated), expected);

  std::vector<std::uint8_t> html;
  const std::string rtf(kEncapsulated);
  ASSERT_TRUE(ConvertRTFToHTML(std::vector<std::uint8_t>(rtf.begin(), rtf.end()), html));
  EXPECT_EQ(std::string(html.begin(), html.end()), expected);
}

TEST(RTFToHTML, EncapsulatedHtmlBytesFollowTheDocumentCodePage) {
  EXPECT_EQ(Convert("{\\rtf1\\ansi\\ansicpg1251\\fromhtml1 {\\*\\htmltag64 <p>}\\'cf\\'f0\\'e8\\'e2\\'e5\\'f2"
                    "{\\*\\htmltag72 </p>}}"),
            "<p>\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82</p>");
}

TEST(RTFToHTML, EncapsulatedTextBecomesEscapedHtml) {
  const std::string html = Convert(
      "{\\rtf1\\ansi\\ansicpg1252\\fromtext \\fbidis \\deff0{\\fonttbl{\\f0\\fswiss Arial;}}\r\n"
      "{\\colortbl\\red0\\green0\\blue0;}\\uc1\\pard\\plain\\deftab360 \\f0\\fs20 if a < b && c > d\\par\r\n"
      "caf\\'e9\\tab x\\par\r\n}");
  EXPECT_THAT(html, HasSubstr("<div style=\"white-space: pre-wrap\">if a &lt; b &amp;&amp; c &gt; d\ncaf\xC3\xA9\tx\n"
                              "</div>"));
  EXPECT_THAT(html, Not(HasSubstr("Arial")));
}

TEST(RTFToHTML, NativeRtfBecomesHtml) {
  const std::string html = Convert(
      "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss Arial;}}{\\colortbl;\\red0\\green0\\blue0;}"
      "{\\stylesheet{\\s0 Normal;}}{\\info{\\title Secret title}{\\author Someone}}{\\*\\generator Riched20;}"
      "\\viewkind4\\uc1\\pard\\f0\\fs20 Plain {\\b bold} {\\i italic} {\\ul under}\\b0\\par Second\\line line\\tab "
      "tabbed\\par {\\pict\\wmetafile8 0102}{\\*\\shppict{\\pict\\pngblip 0304}}{\\nonshppict{\\pict 05}}\\{x\\} a & b < c"
      "\\par}");
  EXPECT_EQ(Body(html),
            "<div>Plain <b>bold</b> <i>italic</i> <u>under</u></div>\n"
            "<div>Second<br>line<span style=\"white-space:pre\">\t</span>tabbed</div>\n"
            "<div>{x} a &amp; b &lt; c</div>\n");
  for (const char* hidden : {"Normal", "Secret", "Someone", "Riched20", "0102", "0304"})
    EXPECT_THAT(html, Not(HasSubstr(hidden))) << hidden;
  // The default font and the size of the first text go on the body.
  EXPECT_THAT(html, HasSubstr("<body style=\"font-family:'Arial',sans-serif;font-size:10pt\">"));
  EXPECT_THAT(html, HasSubstr("charset=utf-8"));

  // The result is HTML a parser reads back to the same text.
  std::string text;
  ASSERT_TRUE(ConvertHTMLToText(html, text));
  EXPECT_THAT(text, HasSubstr("Plain bold italic under"));
  EXPECT_THAT(text, HasSubstr("{x} a & b < c"));
}

TEST(RTFToHTML, FormattingNestsProperlyAndBlankParagraphsStay) {
  EXPECT_EQ(Body(Convert("{\\rtf1 {\\b a{\\i b}}c\\par\\par d\\plain   e}")),
            "<div><b>a<i>b</i></b>c</div>\n<div><br></div>\n<div>d &nbsp;e</div>\n");
}

// The body without its tags and line feeds: the text a reader sees.
std::string TextOf(const std::string& body) {
  std::string text;
  bool inTag = false;
  for (char c : body) {
    if (c == '<') inTag = true;
    else if (c == '>') inTag = false;
    else if (!inTag && c != '\n') text += c;
  }
  return text;
}

struct TextRow {
  const char* name;
  const char* rtf;
  const char* text;  // expected inside the body
};

TEST(RTFToHTML, BytesAndUnicodeFollowCodePagesAndSkipCounts) {
  const TextRow rows[] = {
      {"ansicpg1251", "{\\rtf1\\ansi\\ansicpg1251 \\'cf\\'f0\\'e8\\'e2\\'e5\\'f2}",
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {"font charset over the document code page",
       "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0\\fnil\\fcharset204 A;}{\\f1\\fnil\\fcharset0 B;}}\\f0 \\'e0\\f1 \\'e0}",
       "\xD0\xB0\xC3\xA0"},
      {"double-byte character in two \\'hh", "{\\rtf1\\ansi{\\fonttbl{\\f0\\fnil\\fcharset128 M;}}\\f0 \\'82\\'a0}",
       "\xE3\x81\x82"},
      {"\\cpg in the font table", "{\\rtf1\\ansi{\\fonttbl{\\f3\\cpg1253 G;}}\\f3 \\'e1}", "\xCE\xB1"},
      {"default font", "{\\rtf1\\ansi\\deff1{\\fonttbl{\\f1\\fcharset204 A;}}\\'e0}", "\xD0\xB0"},
      {"\\u with \\uc1 fallback", "{\\rtf1\\ansi \\u1055?\\u1088?}", "\xD0\x9F\xD1\x80"},
      {"\\uc2 skips two bytes", "{\\rtf1\\ansi\\uc2 \\u26085\\'93\\'fa!}", "\xE6\x97\xA5!"},
      {"\\uc0 skips nothing", "{\\rtf1\\ansi\\uc0 \\u8364 x}", "\xE2\x82\xAC" "x"},
      {"\\uc is scoped to its group", "{\\rtf1 {\\uc2 \\u233 xx}\\u233 yz}", "\xC3\xA9\xC3\xA9z"},
      {"surrogate pair", "{\\rtf1 \\u-10179?\\u-8704?}", "\xF0\x9F\x98\x80"},
      {"lone high surrogate", "{\\rtf1 \\u-10179?x}", "\xEF\xBF\xBDx"},
      {"non-breaking space and special characters", "{\\rtf1 a\\~b\\emdash c\\-d}",
       "a\xC2\xA0" "b\xE2\x80\x94" "cd"},
      {"unknown code page reads as Windows Latin", "{\\rtf1\\ansi\\ansicpg99999 \\'e9}", "\xC3\xA9"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(TextOf(Body(Convert(row.rtf))), row.text);
  }
}

TEST(RTFToHTML, HostileInputIsBounded) {
  const std::string rows[] = {
      "{\\rtf1 " + std::string(200000, '{') + "deep" + std::string(200000, '}') + " after}",
      "{\\rtf1 x\\bin999999999 yz}",
      "{\\rtf1 x\\bin-5 y}",
      "{\\rtf1 x\\",
      "{\\rtf1 x\\'",
      "{\\rtf1 x\\'4",
      "{\\rtf1 \\u-10179",
      "{\\rtf1 \\uc99999999999 \\u65 abc}",
      "{\\rtf1 \\" + std::string(1000, 'a') + "99999999999999999999 x}",
      "{\\rtf1\\fromhtml1 {\\*\\htmltag " + std::string(100000, '{') + "}",
      "{\\rtf1 }}}}} trailing",
  };
  for (const auto& rtf : rows) {
    SCOPED_TRACE(rtf.substr(0, 40));
    std::string html;
    EXPECT_TRUE(ConvertRTFStringToHTML(rtf, html));
  }
  EXPECT_EQ(Body(Convert("{\\rtf1 x\\bin999999999 yz}")), "<div>x</div>\n");
}

TEST(RTFToHTML, NonRtfIsRefusedAndLeavesOutputAlone) {
  for (const std::string input : {"", "plain text", "{\\rtx1}", "  {\\rt"}) {
    std::string html = "keep";
    EXPECT_FALSE(ConvertRTFStringToHTML(input, html)) << input;
    EXPECT_EQ(html, "keep");
  }
}

}  // namespace
