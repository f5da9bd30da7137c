/*
 * Tests the RTF-to-HTML converter along its three paths. With \fromhtml1, the encapsulated HTML is
 * recovered byte for byte. With \fromtext, the text is escaped and wrapped in a pre-wrap div.
 * Native RTF becomes a whole UTF-8 HTML5 document. Convert runs the string entry point, Body cuts
 * out what lies between the body tags, and TextOf strips the markup so only text is compared. The
 * native cases are table-driven: each fragment in kCases is appended to the shared kHeader and
 * closed with a brace. Other tests cover hostile input, the size of the output, the token limit
 * for encapsulation and refusal of non-RTF input.
 */
#include "mime/RTFToHTML.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mime/HTMLToText.h"

using namespace OrvaneMIMEEngineCommon;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Uses EXPECT, so a failed conversion still returns whatever html holds and the calling test goes
// on.
std::string Convert(const std::string& rtf) {
  std::string html;
  EXPECT_TRUE(ConvertRTFStringToHTML(rtf, html));
  return html;
}

// What lies between the body's start tag and </body> of the HTML made from native RTF.
std::string Body(const std::string& html) {
  const auto tag = html.find("<body");
  // The native output puts a line feed right after the body start tag, so the body starts two
  // bytes past ">". Encapsulated output has no such tag and comes back marked "(no body)", so a
  // mismatch shows the whole output.
  const auto start = tag == std::string::npos ? tag : html.find(">\n", tag);
  const auto end = html.find("</body>");
  if (start == std::string::npos || end == std::string::npos) return "(no body) " + html;
  // Example: "<body x>\n<div>y</div>\n</body>" gives "<div>y</div>\n".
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

  // The byte-vector entry point must give the same result as the string one.
  std::vector<std::uint8_t> html;
  const std::string rtf(kEncapsulated);
  ASSERT_TRUE(ConvertRTFToHTML(std::vector<std::uint8_t>(rtf.begin(), rtf.end()), html));
  EXPECT_EQ(std::string(html.begin(), html.end()), expected);
}

TEST(RTFToHTML, EncapsulatedHtmlBytesFollowTheDocumentCodePage) {
  // \'hh bytes between HTML tags are decoded with code page 1251 and written as UTF-8. Only the
  // recovered tags and text are output.
  EXPECT_EQ(Convert("{\\rtf1\\ansi\\ansicpg1251\\fromhtml1 {\\*\\htmltag64 <p>}\\'cf\\'f0\\'e8\\'e2\\'e5\\'f2"
                    "{\\*\\htmltag72 </p>}}"),
            "<p>\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82</p>");
}

TEST(RTFToHTML, EncapsulatedTextBecomesEscapedHtml) {
  // \fromtext output escapes <, > and &, turns \par into a line feed and \tab into a tab, and
  // leaves out the font table.
  const std::string html = Convert(
      "{\\rtf1\\ansi\\ansicpg1252\\fromtext \\fbidis \\deff0{\\fonttbl{\\f0\\fswiss Arial;}}\r\n"
      "{\\colortbl\\red0\\green0\\blue0;}\\uc1\\pard\\plain\\deftab360 \\f0\\fs20 if a < b && c > d\\par\r\n"
      "caf\\'e9\\tab x\\par\r\n}");
  EXPECT_THAT(html, HasSubstr("<div style=\"white-space: pre-wrap\">if a &lt; b &amp;&amp; c &gt; d\ncaf\xC3\xA9\tx\n"
                              "</div>"));
  EXPECT_THAT(html, Not(HasSubstr("Arial")));
}

TEST(RTFToHTML, NativeRtfBecomesHtml) {
  // Covers the native path: the header destinations, info, generator and all three picture forms
  // produce no text. \b0 ends bold before \par, and \line becomes <br>. Escaped braces and the &
  // and < characters come out as text.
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
  EXPECT_THAT(html, HasSubstr("<body style=\"font-family:'Arial',sans-serif;font-size:10pt;tab-size:36pt\">"));
  EXPECT_THAT(html, HasSubstr("charset=utf-8"));

  // The result is HTML a parser reads back to the same text.
  std::string text;
  // Reading the HTML back through the HTML-to-text converter must give the same words and
  // characters.
  ASSERT_TRUE(ConvertHTMLToText(html, text));
  EXPECT_THAT(text, HasSubstr("Plain bold italic under"));
  EXPECT_THAT(text, HasSubstr("{x} a & b < c"));
}

TEST(RTFToHTML, FormattingNestsProperlyAndBlankParagraphsStay) {
  // Nested groups give properly nested tags. An empty paragraph is <div><br></div>. Of the three
  // spaces after \plain, the first ends the word, and the other two come out as a space followed
  // by &nbsp;.
  EXPECT_EQ(Body(Convert("{\\rtf1 {\\b a{\\i b}}c\\par\\par d\\plain   e}")),
            "<div><b>a<i>b</i></b>c</div>\n<div><br></div>\n<div>d &nbsp;e</div>\n");
}

// The body without its tags and line feeds: the text a reader sees.
std::string TextOf(const std::string& body) {
  // Drops everything from '<' to '>' and every line feed. Entities such as &nbsp; stay as written.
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
  // Compared with TextOf of the body, so inline markup such as spans does not matter.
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
      // Plain text reaches the converter a run at a time.
      {"fallback taken from the start of a run", "{\\rtf1\\ansi\\uc2 \\u233 xxyz}", "\xC3\xA9yz"},
      {"fallback running past a line break", "{\\rtf1\\ansi\\uc3 \\u233 x\r\nxxyz}", "\xC3\xA9yz"},
      {"fallback cut short by a group", "{\\rtf1\\ansi\\uc3 \\u233 x{y}z}", "\xC3\xA9yz"},
      {"run after a \\'hh in another code page",
       "{\\rtf1\\ansi{\\fonttbl{\\f0\\fcharset204 A;}}\\f0 \\'e0ab{\\f1 \\'e0cd}}", "\xD0\xB0" "ab\xC3\xA0" "cd"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(TextOf(Body(Convert(row.rtf))), row.text);
  }
}

TEST(RTFToHTML, HostileInputIsBounded) {
  // Input that is extremely deep, truncated, overflowing or has extra closing braces must still
  // convert without failing.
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
  // A \bin count past the end takes the rest of the input, so only the "x" before it is left.
  EXPECT_EQ(Body(Convert("{\\rtf1 x\\bin999999999 yz}")), "<div>x</div>\n");
}

// A ';' inside a run of text still ends a colour or a font table entry.
TEST(RTFToHTML, TableSeparatorsInsideARunOfText) {
  // The colour table's first two entries are empty, so \cf2 is the red entry even though its ';'
  // sits in a run of text.
  const std::string colors = Convert("{\\rtf1\\ansi{\\colortbl;;\\red255\\green0\\blue0;}\\cf2 x}");
  EXPECT_THAT(colors, HasSubstr("color:#ff0000")) << colors;
  const std::string fonts =
      Convert("{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0\\fswiss Arial;Junk;}{\\f1\\froman Times;}}\\f0 a\\f1 b}");
  EXPECT_THAT(fonts, HasSubstr("font-family:'Arial',sans-serif;")) << fonts;
  EXPECT_THAT(fonts, HasSubstr("font-family:'Times',serif\">b")) << fonts;
  EXPECT_THAT(fonts, Not(HasSubstr("Junk")));
}

// Encapsulation is declared within the header's first 10000 tokens, a run of
// text counting one per byte.
TEST(RTFToHTML, EncapsulationIsLookedForInTheHeadersFirstTokens) {
  // Before \fromhtml1 come six tokens: "{", \rtf1, "{", \*, \x and "}". Each letter adds one more
  // token. With 9993 letters, \fromhtml1 is the 10000th token and is seen. With 9994 letters it is
  // not, so the output is native HTML with a doctype.
  const auto rtf = [](std::size_t letters) {
    return "{\\rtf1{\\*\\x " + std::string(letters, 'a') + "}\\fromhtml1 {\\*\\htmltag64 <p>}hi}";
  };
  // \fromhtml1 comes after six tokens and the letters.
  EXPECT_EQ(Convert(rtf(9993)), "<p>hi");
  EXPECT_THAT(Convert(rtf(9994)), HasSubstr("<!DOCTYPE html>"));
}

TEST(RTFToHTML, NonRtfIsRefusedAndLeavesOutputAlone) {
  // Empty input, plain text, a wrong keyword and a truncated header are refused, and the output
  // string keeps its old value.
  for (const std::string input : {"", "plain text", "{\\rtx1}", "  {\\rt"}) {
    std::string html = "keep";
    EXPECT_FALSE(ConvertRTFStringToHTML(input, html)) << input;
    EXPECT_EQ(html, "keep");
  }
}

}  // namespace

// ---------------------------------------------------------------- native RTF, construct by construct

namespace {

// The header Word and Outlook write: fonts with families and charsets, a
// colour table whose first entry is the automatic colour, a list table.
const std::string kHeader =
    "{\\rtf1\\ansi\\ansicpg1252\\deff0\\deflang1033{\\fonttbl{\\f0\\fswiss\\fcharset0 Arial;}"
    "{\\f1\\froman\\fcharset0 Times New Roman;}{\\f2\\fnil\\fcharset2 Symbol;}{\\f3\\fmodern Courier New;}"
    "{\\f4\\fnil\\fcharset2 Wingdings;}{\\f5\\fnil\\fcharset204 Cyr;}}"
    "{\\colortbl ;\\red255\\green0\\blue0;\\red0\\green0\\blue255;\\red255\\green255\\blue0;}"
    "{\\*\\listtable{\\list\\listtemplateid1{\\listlevel\\levelnfc23{\\leveltext\\'01\\u-3913 ?;}\\f2}"
    "{\\listlevel\\levelnfc23{\\leveltext\\'01o;}\\f3}\\listid10}"
    "{\\list\\listtemplateid2{\\listlevel\\levelnfc0\\levelstartat1{\\leveltext\\'02\\'00.;}}"
    "{\\listlevel\\levelnfc4{\\leveltext\\'02\\'01);}}{\\listlevel\\levelnfc2{\\leveltext\\'02\\'02.;}}\\listid20}}"
    "{\\*\\listoverridetable{\\listoverride\\listid10\\listoverridecount0\\ls1}"
    "{\\listoverride\\listid20\\listoverridecount0\\ls2}}"
    "{\\*\\generator Riched20 16.0;}\\viewkind4\\uc1\\pard\\f0\\fs20 ";

struct Case {
  const char* name;
  // Appended to kHeader, and the converter sees it followed by "}".
  const char* rtf;   // after kHeader; the document's closing brace is added
  const char* body;  // the exact HTML inside the body
};

// The header provides f0 Arial (default), f1 Times New Roman, f2 Symbol, f3 Courier New, f4
// Wingdings and f5 with charset 204. Colours are 0 auto, 1 red, 2 blue and 3 yellow. List \ls1
// gives bullets and \ls2 gives numbers. Sizes follow from twips and half-points. For example,
// \fs17 is 8.5pt and \li720 is 36pt. A \cellx1440 cell with \trgaph108 is (1440 - 2×108)/20 =
// 61.2pt wide, with 5.4pt padding on each side.
const Case kCases[] = {
    // Character formatting.
    {"default font and size need no span", "Plain text\\par", "<div>Plain text</div>\n"},
    {"font face and size", "A {\\f1\\fs28 big serif} {\\f3 mono}\\par",
     "<div>A <span style=\"font-family:'Times New Roman',serif;font-size:14pt\">big serif</span> "
     "<span style=\"font-family:'Courier New',monospace\">mono</span></div>\n"},
    {"Word's Latin font given as \\loch\\af", "\\rtlch\\af1 \\ltrch\\loch\\af3\\hich\\af3\\dbch\\af1 x{\\rtlch\\af1 y}\\par",
     "<div><span style=\"font-family:'Courier New',monospace\">xy</span></div>\n"},
    {"half-point size", "a {\\fs17 small}\\par", "<div>a <span style=\"font-size:8.5pt\">small</span></div>\n"},
    {"colours: text, background, highlight, character shading",
     "{\\cf1 red}{\\cb3 bg}{\\highlight3 hi}{\\chcbpat2 sh}{\\cf0 auto}\\par",
     "<div><span style=\"color:#ff0000\">red</span><span style=\"background-color:#ffff00\">bghi</span>"
     "<span style=\"background-color:#0000ff\">sh</span>auto</div>\n"},
    {"colour and font index outside their tables", "{\\cf99\\f77\\highlight42 x}\\par", "<div>x</div>\n"},
    {"bold, italic and underline kinds", "{\\b b}{\\i i}{\\ul u}{\\uldb d}{\\uld o}{\\uldash h}{\\ulwave w}{\\ul\\ulnone n}\\par",
     "<div><b>b</b><i>i</i><u>u</u><u style=\"text-decoration-style:double\">d</u>"
     "<u style=\"text-decoration-style:dotted\">o</u><u style=\"text-decoration-style:dashed\">h</u>"
     "<u style=\"text-decoration-style:wavy\">w</u>n</div>\n"},
    {"strike, super- and subscript, caps", "{\\strike s}{\\striked1 d}{\\super 2}{\\sub x}{\\up6 u}{\\dn4 d}"
     "{\\super a\\nosupersub b}{\\caps c}{\\scaps k}\\par",
     "<div><s>sd</s><sup>2</sup><sub>x</sub><sup>u</sup><sub>d</sub><sup>a</sup>b"
     "<span style=\"text-transform:uppercase\">c</span><span style=\"font-variant:small-caps\">k</span></div>\n"},
    {"hidden text is left out", "a{\\v hidden}b\\v c\\v0 d\\par", "<div>abd</div>\n"},
    {"tags shared by neighbouring runs stay open", "{\\f1 a {\\b b {\\i c} d} e}\\par",
     "<div><span style=\"font-family:'Times New Roman',serif\">a <b>b <i>c</i> d</b> e</span></div>\n"},
    {"\\plain resets the character formatting", "a\\b\\i\\f1\\fs30 x\\plain y\\par",
     "<div>a<span style=\"font-family:'Times New Roman',serif;font-size:15pt\"><b><i>x</i></b></span>"
     "<span style=\"font-size:12pt\">y</span></div>\n"},

    // Paragraph formatting.
    {"alignment", "\\qc c\\par\\pard\\qr r\\par\\pard\\qj j\\par\\pard\\ql l\\par",
     "<div style=\"text-align:center\">c</div>\n<div style=\"text-align:right\">r</div>\n"
     "<div style=\"text-align:justify\">j</div>\n<div>l</div>\n"},
    {"indents and spacing", "\\li720\\ri360\\fi-360\\sb120\\sa240 x\\par\\pard y\\par",
     "<div style=\"margin-left:36pt;margin-right:18pt;text-indent:-18pt;margin-top:6pt;margin-bottom:12pt\">x</div>\n"
     "<div>y</div>\n"},
    {"paragraph formatting scoped to a group", "{\\pard\\qc a\\par}b\\par",
     "<div style=\"text-align:center\">a</div>\n<div>b</div>\n"},
    {"blank paragraphs and line breaks", "a\\line b\\par\\par c\\line\\par",
     "<div>a<br>b</div>\n<div><br></div>\n<div>c<br><br></div>\n"},
    {"page and section breaks end paragraphs", "a\\page b\\sect c",
     "<div>a</div>\n<div>b</div>\n<div>c</div>\n"},
    {"tabs and runs of spaces", "a\\tab b   c\\par",
     "<div>a<span style=\"white-space:pre\">\t</span>b &nbsp;&nbsp;c</div>\n"},
    {"heading by outline level", "\\outlinelevel1 Title\\par\\pard\\outlinelevel0\\qc Centred\\par"
     "\\pard\\outlinelevel0 {\\b Bold}\\par",
     "<h2>Title</h2>\n<div style=\"text-align:center\">Centred</div>\n<div><b>Bold</b></div>\n"},

    // Hyperlinks and other fields.
    {"hyperlink", "{\\field{\\*\\fldinst{HYPERLINK \"http://example.com/a?b=1&c=2\"}}{\\fldrslt{\\ul\\cf2 Example}}}\\par",
     "<div><a href=\"http://example.com/a?b=1&amp;c=2\"><span style=\"color:#0000ff\"><u>Example</u></span></a></div>\n"},
    {"hyperlink with anchor, switches and quotes in the URL",
     "{\\field{\\*\\fldinst HYPERLINK \"https://x.test/p\" \\\\l \"sec 2\" \\\\o \"tip\"}{\\fldrslt go}}\\par",
     "<div><a href=\"https://x.test/p#sec%202\">go</a></div>\n"},
    {"in-document anchor and mailto", "{\\field{\\*\\fldinst HYPERLINK \\\\l \"top\"}{\\fldrslt up}} "
     "{\\field\\fldedit{\\*\\fldinst {HYPERLINK \"MAILTO:a@b.test\"}}{\\fldrslt {mail}}}\\par",
     "<div><a href=\"#top\">up</a> <a href=\"MAILTO:a@b.test\">mail</a></div>\n"},
    {"hyperlinks to other schemes stay text", "{\\field{\\*\\fldinst HYPERLINK \"javascript:alert(1)\"}{\\fldrslt a}}"
     "{\\field{\\*\\fldinst HYPERLINK \"file:///c:/x\"}{\\fldrslt b}}{\\field{\\*\\fldinst HYPERLINK \"x\\\" onclick=y\"}{\\fldrslt c}}\\par",
     "<div>abc</div>\n"},
    {"a URL cannot leave its attribute", "{\\field{\\*\\fldinst HYPERLINK \"http://x/\\'22><script>\"}{\\fldrslt a}}"
     "{\\field{\\*\\fldinst HYPERLINK http://y/?a=<b>&c\\'01}{\\fldrslt b}}\\par",
     "<div><a href=\"http://x/\">a</a><a href=\"http://y/?a=&lt;b&gt;&amp;c\">b</a></div>\n"},
    {"link text across paragraphs", "{\\field{\\*\\fldinst HYPERLINK \"http://x/\"}{\\fldrslt a\\par b}}\\par",
     "<div><a href=\"http://x/\">a</a></div>\n<div><a href=\"http://x/\">b</a></div>\n"},
    {"a link without result text is still a link", "x{\\field{\\*\\fldinst HYPERLINK \"http://x/\"}{\\fldrslt }}y\\par",
     "<div>x<a href=\"http://x/\"></a>y</div>\n"},
    {"other fields give their result", "{\\field{\\*\\fldinst PAGE}{\\fldrslt 7}} {\\field{\\*\\fldinst DATE \\\\@ \"d\"}"
     "{\\fldrslt 1 May}} {\\field{\\*\\fldinst MERGEFIELD Name}{\\fldrslt \\'abName\\'bb}}\\par",
     "<div>7 1 May \xC2\xABName\xC2\xBB</div>\n"},
    {"a field without result shows nothing", "a{\\field{\\*\\fldinst PAGE}}b\\par", "<div>ab</div>\n"},
    {"nested field inside a link result",
     "{\\field{\\*\\fldinst HYPERLINK \"http://x/\"}{\\fldrslt {\\field{\\*\\fldinst INCLUDEPICTURE \"p.png\"}"
     "{\\fldrslt <<< Attachment : p.png >>>}}}}\\par",
     "<div><a href=\"http://x/\">&lt;&lt;&lt; Attachment : p.png &gt;&gt;&gt;</a></div>\n"},

    // Tables.
    {"simple table with widths",
     "\\trowd\\trgaph108\\cellx1440\\cellx4320\\pard\\intbl a\\cell b\\cell\\row"
     "\\trowd\\trgaph108\\cellx1440\\cellx4320\\pard\\intbl c\\par d\\cell\\cell\\row\\pard after\\par",
     "<table style=\"border-collapse:collapse\">\n"
     "<tr><td style=\"width:61.2pt;padding:0pt 5.4pt 0pt 5.4pt;vertical-align:top;\"><div>a</div>\n</td>"
     "<td style=\"width:133.2pt;padding:0pt 5.4pt 0pt 5.4pt;vertical-align:top;\"><div>b</div>\n</td></tr>\n"
     "<tr><td style=\"width:61.2pt;padding:0pt 5.4pt 0pt 5.4pt;vertical-align:top;\"><div>c</div>\n<div>d</div>\n</td>"
     "<td style=\"width:133.2pt;padding:0pt 5.4pt 0pt 5.4pt;vertical-align:top;\"><div><br></div>\n</td></tr>\n"
     "</table>\n<div>after</div>\n"},
    {"row padding in twips over the gap",
     "\\trowd\\trgaph108\\trpaddl50\\trpaddr50\\trpaddfl3\\trpaddfr3\\trpaddt20\\trpaddft3\\trpaddb40\\trpaddfb0"
     "\\cellx1000\\pard\\intbl a\\cell\\row",
     "<table style=\"border-collapse:collapse\">\n<tr><td style=\"width:45pt;padding:1pt 2.5pt 0pt 2.5pt;"
     "vertical-align:top;\"><div>a</div>\n</td></tr>\n</table>\n"},
    {"row definition after the cells, as Word repeats it",
     "\\pard\\intbl a\\cell\\pard\\intbl{\\trowd\\cellx2000\\clcbpat1\\clvertalc\\cellx3000\\row}\\pard\\intbl b\\cell c\\cell"
     "{\\trowd\\cellx2000\\clcbpat1\\clvertalc\\cellx3000\\row}",
     "<table style=\"border-collapse:collapse\">\n"
     "<tr><td style=\"width:100pt;vertical-align:top;\"><div>a</div>\n</td></tr>\n"
     "<tr><td style=\"width:100pt;vertical-align:top;\"><div>b</div>\n</td>"
     "<td style=\"width:50pt;background-color:#ff0000;vertical-align:middle;\"><div>c</div>\n</td></tr>\n</table>\n"},
    {"borders declared by the row and the cell",
     "\\trowd\\trbrdrt\\brdrs\\brdrw10 \\trbrdrb\\brdrs \\trbrdrl\\brdrs \\trbrdrr\\brdrs \\trbrdrv\\brdrs "
     "\\clbrdrb\\brdrdb\\brdrcf2 \\cellx1000\\clbrdrl\\brdrnone \\cellx2000\\pard\\intbl a\\cell b\\cell\\row",
     "<table style=\"border-collapse:collapse\">\n<tr>"
     "<td style=\"width:50pt;border-top:1px solid #000000;border-left:1px solid #000000;border-bottom:1px solid #0000ff;"
     "border-right:1px solid #000000;vertical-align:top;\"><div>a</div>\n</td>"
     "<td style=\"width:50pt;border-top:1px solid #000000;border-left:1px solid #000000;border-bottom:1px solid #000000;"
     "border-right:1px solid #000000;vertical-align:top;\"><div>b</div>\n</td></tr>\n</table>\n"},
    {"merged cells",
     "\\trowd\\clmgf\\cellx1000\\clmrg\\cellx2000\\clvmgf\\cellx3000\\pard\\intbl wide\\cell\\cell tall\\cell\\row"
     "\\trowd\\cellx1000\\cellx2000\\clvmrg\\cellx3000\\pard\\intbl x\\cell y\\cell\\cell\\row",
     "<table style=\"border-collapse:collapse\">\n"
     "<tr><td colspan=\"2\" style=\"width:100pt;vertical-align:top;\"><div>wide</div>\n</td>"
     "<td rowspan=\"2\" style=\"width:50pt;vertical-align:top;\"><div>tall</div>\n</td></tr>\n"
     "<tr><td style=\"width:50pt;vertical-align:top;\"><div>x</div>\n</td>"
     "<td style=\"width:50pt;vertical-align:top;\"><div>y</div>\n</td></tr>\n</table>\n"},
    {"nested table",
     "\\trowd\\cellx4000\\pard\\intbl\\itap1 outer\\par\\pard\\intbl\\itap2 i1\\nestcell i2\\nestcell"
     "{\\*\\nesttableprops\\trowd\\cellx1000\\cellx2000\\nestrow}{\\nonesttables\\par}\\pard\\intbl\\itap1 tail\\cell\\row",
     "<table style=\"border-collapse:collapse\">\n<tr><td style=\"width:200pt;vertical-align:top;\"><div>outer</div>\n"
     "<table style=\"border-collapse:collapse\">\n<tr><td style=\"width:50pt;vertical-align:top;\"><div>i1</div>\n</td>"
     "<td style=\"width:50pt;vertical-align:top;\"><div>i2</div>\n</td></tr>\n</table>\n<div>tail</div>\n</td></tr>\n"
     "</table>\n"},
    {"a row without \\row and a cell without \\cell still close",
     "\\trowd\\cellx1000\\cellx2000\\pard\\intbl a\\cell b", 
     "<table style=\"border-collapse:collapse\">\n<tr><td style=\"width:50pt;vertical-align:top;\"><div>a</div>\n</td>"
     "<td style=\"width:50pt;vertical-align:top;\"><div>b</div>\n</td></tr>\n</table>\n"},
    {"a table ends at the first paragraph outside it",
     "\\pard\\intbl a\\cell\\row\\pard b\\par",
     "<table style=\"border-collapse:collapse\">\n<tr><td><div>a</div>\n</td></tr>\n</table>\n<div>b</div>\n"},

    // Lists.
    {"Word bullets nested by level",
     "{\\listtext\\pard\\plain\\f2 \\'b7\\tab}\\ls1\\ilvl0 one\\par{\\listtext\\pard\\plain\\f3 o\\tab}\\ls1\\ilvl1 two\\par"
     "{\\listtext\\pard\\plain\\f2 \\'b7\\tab}\\ls1\\ilvl0 three\\par\\pard after\\par",
     "<ul>\n<li>one<ul>\n<li>two</li></ul></li>\n<li>three</li></ul>\n<div>after</div>\n"},
    {"Word numbers with their kinds and start",
     "{\\listtext 4.\\tab}\\ls2\\ilvl0 four\\par{\\listtext a)\\tab}\\ls2\\ilvl1 sub\\par"
     "{\\listtext iii.\\tab}\\ls2\\ilvl2 roman\\par{\\listtext 5.\\tab}\\ls2\\ilvl0 five\\par",
     "<ol start=\"4\">\n<li>four<ol type=\"a\">\n<li style=\"list-style-type:'a) ';\">sub<ol type=\"i\" start=\"3\">\n"
     "<li>roman</li></ol></li></ol></li>\n<li>five</li></ol>\n"},
    {"old-style bullets and numbers",
     "{\\pntext\\f2\\'b7\\tab}{\\*\\pn\\pnlvlblt\\pnf2\\pnindent0{\\pntxtb\\'b7}}\\fi-360\\li720 dot\\par"
     "\\pard{\\pntext 1.\\tab}{\\*\\pn\\pnlvlbody\\pndec\\pnstart1{\\pntxta .}}\\fi-360\\li720 num\\par"
     "{\\pntext 2.\\tab}{\\*\\pn\\pnlvlbody\\pndec\\pnstart1{\\pntxta .}}\\fi-360\\li720 num2\\par",
     "<ul>\n<li>dot</li></ul><ol>\n<li>num</li>\n<li>num2</li></ol>\n"},
    {"a custom marker text", "{\\listtext (1)\\tab}\\ls2 x\\par",
     "<ol>\n<li style=\"list-style-type:'(1) ';\">x</li></ol>\n"},
    {"a marker cannot leave its style", "{\\listtext a'\"<\\\\b\\tab}\\ls2 x\\par",
     "<ol>\n<li style=\"list-style-type:'a\\27 \\22 \\3c \\5c b ';\">x</li></ol>\n"},
    {"a list item keeps its alignment", "{\\listtext\\f2\\'b7\\tab}\\ls1\\qc x\\par",
     "<ul>\n<li style=\"text-align:center;\">x</li></ul>\n"},
    {"a list in a table cell",
     "\\trowd\\cellx1000\\pard\\intbl{\\listtext\\f2\\'b7\\tab}\\ls1 a\\par\\pard\\intbl b\\cell\\row",
     "<table style=\"border-collapse:collapse\">\n<tr><td style=\"width:50pt;vertical-align:top;\"><ul>\n<li>a</li></ul>\n"
     "<div>b</div>\n</td></tr>\n</table>\n"},

    // Special characters.
    {"special characters", "\\emdash\\endash\\bullet\\lquote\\rquote\\ldblquote\\rdblquote a\\~b\\-c\\_d\\par",
     "<div>\xE2\x80\x94\xE2\x80\x93\xE2\x80\xA2\xE2\x80\x98\xE2\x80\x99\xE2\x80\x9C\xE2\x80\x9D" "a\xC2\xA0" "bc\xE2\x80\x91" "d</div>\n"},
    {"symbol fonts map to Unicode", "{\\f2 a\\'b7\\u-3913?}{\\f4 \\'a7\\'fc}\\par",
     "<div><span style=\"font-family:'Symbol'\">\xCE\xB1\xE2\x80\xA2\xE2\x80\xA2</span>"
     "<span style=\"font-family:'Wingdings'\">\xE2\x96\xAA\xE2\x9C\x93</span></div>\n"},
    {"bytes through the font's charset", "{\\f5 \\'e0}\\par", "<div><span style=\"font-family:'Cyr'\">\xD0\xB0</span></div>\n"},
    {"picture placeholder stays where the picture stood", "a {\\rtfltr\\fs16 <<< Attachment : Image 1.png >>>} b\\par",
     "<div>a <span style=\"font-size:8pt\">&lt;&lt;&lt; Attachment : Image 1.png &gt;&gt;&gt;</span> b</div>\n"},
    {"a shape's fallback text stays inline", "a{\\shp{\\*\\shpinst{\\sp{\\sn pib}{\\sv x}}}{\\shprslt\\par\\pard\\itap0 "
     "{<<< Attachment : Image 2.wmf >>>}\\par}}b\\par",
     "<div>a&lt;&lt;&lt; Attachment : Image 2.wmf &gt;&gt;&gt;b</div>\n"},

    {"control characters and noncharacters are left out", "a\\u128?\\u65535?\\u64976?\\u1?b\\'81\\'9dc\\par",
     "<div>abc</div>\n"},

    // Damaged input.
    {"unbalanced braces", "{\\b a{\\i b\\par", "<div><b>a<i>b</i></b></div>\n"},
    {"\\bin with a wrong length", "a\\bin-3 b\\par c\\bin99999 \\par d", "<div>ab</div>\n<div>c</div>\n"},
    {"runaway table nesting", "\\pard\\intbl\\itap99 deep\\nestcell\\nestrow\\pard x\\par",
     "<table style=\"border-collapse:collapse\">\n<tr><td><table style=\"border-collapse:collapse\">\n<tr><td>"
     "<table style=\"border-collapse:collapse\">\n<tr><td><table style=\"border-collapse:collapse\">\n<tr><td>"
     "<table style=\"border-collapse:collapse\">\n<tr><td><table style=\"border-collapse:collapse\">\n<tr><td>"
     "<table style=\"border-collapse:collapse\">\n<tr><td><table style=\"border-collapse:collapse\">\n<tr><td>"
     "<table style=\"border-collapse:collapse\">\n<tr><td><table style=\"border-collapse:collapse\">\n<tr><td>"
     "<table style=\"border-collapse:collapse\">\n<tr><td><table style=\"border-collapse:collapse\">\n<tr><td>"
     "<table style=\"border-collapse:collapse\">\n<tr><td><table style=\"border-collapse:collapse\">\n<tr><td>"
     "<table style=\"border-collapse:collapse\">\n<tr><td><table style=\"border-collapse:collapse\">\n<tr><td>"
     "<div>deep</div>\n</td></tr>\n</table>\n</td></tr>\n</table>\n</td></tr>\n</table>\n</td></tr>\n</table>\n"
     "</td></tr>\n</table>\n</td></tr>\n</table>\n</td></tr>\n</table>\n</td></tr>\n</table>\n</td></tr>\n</table>\n"
     "</td></tr>\n</table>\n</td></tr>\n</table>\n</td></tr>\n</table>\n</td></tr>\n</table>\n</td></tr>\n</table>\n"
     "</td></tr>\n</table>\n</td></tr>\n</table>\n<div>x</div>\n"},
};

TEST(RTFToHTMLNative, EachConstructAsWordAndOutlookWriteIt) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // SCOPED_TRACE names the failing case, and EXPECT lets the rest of the cases run.
    EXPECT_EQ(Body(Convert(kHeader + c.rtf + "}")), c.body);
  }
}

TEST(RTFToHTMLNative, DocumentDefaultsGoOnTheBody) {
  // \deflang1033 gives lang="en-US". \deftab360 gives 360/20 = 18pt of tab size, and \fs22 gives
  // 11pt.
  const std::string html = Convert(kHeader + "\\deftab360\\fs22 x\\par}");
  EXPECT_THAT(html, HasSubstr("<body lang=\"en-US\" style=\"font-family:'Arial',sans-serif;font-size:11pt;tab-size:18pt\">\n"
                              "<div>x</div>\n</body>\n</html>\n"));
  EXPECT_THAT(html, testing::StartsWith("<!DOCTYPE html>\n<html>\n<head>\n<meta http-equiv=\"Content-Type\" "
                                        "content=\"text/html; charset=utf-8\">\n</head>\n"));
  // A font name cannot leave the style attribute either.
  EXPECT_EQ(Body(Convert("{\\rtf1{\\fonttbl{\\f0 A;}{\\f1 Evil'<x> o\\'22nload=y\\'3b;}}\\f1 t\\par}")),
            "<div><span style=\"font-family:'Evilx onloady'\">t</span></div>\n");
  // A long name is cut between characters, never inside one.
  EXPECT_EQ(Body(Convert("{\\rtf1{\\fonttbl{\\f0 A;}{\\f1 " + std::string(127, ':') + "\\'e9;}}\\f1 t\\par}")),
            "<div>t</div>\n");
}

}  // namespace

namespace {

// Concatenates n copies of s. The reserve call sizes the string once for all of them.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  out.reserve(s.size() * std::size_t(n));
  for (int k = 0; k < n; ++k) out += s;
  return out;
}

// Constructs whose markup is many times their RTF: the HTML stays within a
// fixed multiple of the input, and every character of text is still there.
TEST(RTFToHTMLNative, MarkupStaysBoundedAndTextStays) {
  struct Row {
    const char* name;
    std::string rtf;
    // The exact count of 'a' in the stripped body. Markup such as "&nbsp;" and the attribute
    // values hold no 'a' outside tags.
    std::size_t letters;  // of 'a' in the text
  };
  const Row rows[] = {
      {"long font name switched on every letter",
       "{\\rtf1{\\fonttbl{\\f1 " + std::string(100000, 'F') + ";}}" + Repeat("\\f1 a\\f0 a", 50000) + "}", 100000},
      {"long link reopened in every paragraph",
       "{\\rtf1{\\field{\\*\\fldinst HYPERLINK \"http://" + std::string(2000, 'x') + "\"}{\\fldrslt " +
           Repeat("a\\par ", 50000) + "}}}",
       50000},
      {"deepest list level and back", "{\\rtf1 " + Repeat("{\\listtext x}\\ls1\\ilvl8 a\\par\\pard a\\par", 20000) + "}",
       40000},
      {"deepest table and back", "{\\rtf1 " + Repeat("\\pard\\intbl\\itap16 a\\par\\pard\\intbl\\itap1 a\\par", 20000) + "}",
       40000},
      {"cells of a wide vertical merge",
       "{\\rtf1 " + Repeat(Repeat("\\clvmgf\\cellx1", 300) + "\\intbl " + Repeat("a\\cell ", 300) + "\\row" +
                               Repeat("\\clvmrg\\cellx1", 300) + "\\intbl " + Repeat("a\\cell ", 300) + "\\row", 30) + "}",
       18000},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string html;
    ASSERT_TRUE(ConvertRTFStringToHTML(row.rtf, html));
    // The output may be at most ten times the input plus 2 MiB (2 << 20 = 2,097,152 bytes).
    // Example: a 1,000,000-byte input allows 12,097,152 bytes.
    EXPECT_LE(html.size(), row.rtf.size() * 10 + (std::size_t(2) << 20));
    const std::string text = TextOf(Body(html));
    // No text may be lost while the markup is kept within that bound.
    EXPECT_EQ(std::size_t(std::count(text.begin(), text.end(), 'a')), row.letters);
  }
}

}  // namespace
