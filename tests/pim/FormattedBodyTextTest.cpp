// The text of a body held only as HTML or RTF: a body without words is told
// without rendering it, and a body met again is rendered once; neither may
// lose a word or give one body's text for another.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PimFixtureWalk.h"
#include "mime/CompressedRTF.h"
#include "mime/HTMLToText.h"
#include "mime/ItemLosses.h"
#include "mime/RTFToHTML.h"
#include "pim/PIMPropertySupport.h"
#include "support/FallbackReaderOff.h"
#include "support/MessageBuilder.h"
#include "support/TestSupport.h"

using namespace OrvaneMIMEEngineCommon;
using namespace orvtest;

namespace {

constexpr std::uint32_t kHtml = 0x10130102, kRtf = 0x10090102, kCodePage = 0x3FDE0003;

Prop Html(const std::string& html) { return Bin(kHtml, bytes(html.begin(), html.end())); }
Prop Rtf(const std::string& rtf) { return Bin(kRtf, ltptest::mela_stream(rtf)); }

std::optional<std::string> Text(const std::vector<Prop>& props) {
  const auto message = MakeMessage(MessageSpec{props});
  ItemLosses losses;
  auto text = FormattedBodyText(losses, message->get_property_bag(), "description");
  EXPECT_TRUE(losses.Empty());
  return text;
}

// Outlook's page for an item without a text.
const std::string kEmptyPage =
    "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">"
    "<style><!-- p.MsoNormal {margin:0in;} --></style></head>"
    "<body><div class=WordSection1><p class=MsoNormal>&nbsp;</p></div></body></html>";

struct Row {
  const char* name;
  std::vector<Prop> props;
  std::optional<std::string> text;
};

TEST(FormattedBodyText, OneWordAmongTheMarkupIsFound) {
  const Row rows[] = {
      {"HTML: a word in a table cell", {Html("<table><tr><td>&nbsp;</td><td>word</td></tr></table>")}, "word"},
      {"HTML: a word after a comment", {Html(kEmptyPage + "<!-- c -->word")}, "word"},
      {"HTML: a word in an entity", {Html("<p>&nbsp;&eacute;&nbsp;</p>")}, "\xC3\xA9"},
      {"HTML: a CJK character", {Html("<p>\xE6\x97\xA5</p>")}, "\xE6\x97\xA5"},
      {"HTML: a word after a tag with '>' in a quoted value", {Html("<p title='a>b'></p>word")}, "word"},
      {"HTML without a word gives way to the RTF", {Html(kEmptyPage), Rtf("{\\rtf1\\ansi word\\par}")}, "word"},
      {"RTF: a word after \\* destinations",
       {Rtf("{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Arial;}}{\\*\\generator Riched20;}{\\*\\bkmkstart x}"
            "{\\*\\unknown hidden}{\\b word}\\par}")},
       "word"},
      {"RTF: a CJK character as \\u", {Rtf("{\\rtf1\\ansi\\par \\u26085?\\par}")}, "\xE6\x97\xA5"},
      {"RTF: a character as \\'hh", {Rtf("{\\rtf1\\ansi\\~\\par caf\\'e9\\par}")}, "caf\xC3\xA9"},
      {"RTF: a word in a table cell",
       {Rtf("{\\rtf1\\ansi\\trowd\\cellx1000\\cellx2000\\intbl\\cell\\intbl word\\cell\\row}")}, "word"},
      {"RTF: a word as a field's result",
       {Rtf("{\\rtf1\\ansi{\\field{\\*\\fldinst HYPERLINK \"http://x.org/\"}{\\fldrslt word}}\\par}")}, "word"},
      {"RTF: encapsulated HTML, a word after the page's comment",
       {Rtf("{\\rtf1\\ansi\\fromhtml1 {\\*\\htmltag64 <html><body>}{\\*\\htmltag64 <!-- c -->}\\htmlrtf \\~"
            "\\htmlrtf0 word{\\*\\htmltag64 </body></html>}}")},
       "word"},
      {"RTF: encapsulated HTML, a word in an entity", {Rtf("{\\rtf1\\ansi\\fromhtml1 {\\*\\htmltag84 &eacute;}}")},
       "\xC3\xA9"},
      {"RTF: encapsulated text", {Rtf("{\\rtf1\\ansi\\fromtext \\par word\\par}")}, "word"},
      {"none in either", {Html(kEmptyPage), Rtf("{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Arial;}}\\pard\\~\\par}")},
       std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Text(row.props), row.text);
  }
}

// A body whose text no reader can make is the loss of the text the caller
// makes, unless another form gives it; the failure is not kept, so the same
// body read again when the reader works gives its text.
TEST(FormattedBodyText, ATextNoReaderCanMakeIsALoss) {
  std::string encapsulated = "{\\rtf1\\ansi\\fromhtml1 ";
  for (int k = 0; k < 3000; ++k) encapsulated += "{\\*\\htmltag64 <div>}";
  encapsulated += "encapsulated}";
  // Each row's heavy page holds its own word: a text made once is kept.
  struct LossRow {
    const char* name;
    std::vector<Prop> props;
    std::optional<std::string> text;
    std::vector<std::string> losses;
    std::string textWithReader;
  };
  const LossRow rows[] = {
      {"a heavy HTML body alone", {Html(HeavyPage("alone"))}, std::nullopt,
       {"WARNING: description: the HTML body could not be made into text"}, "alone"},
      {"a heavy HTML body and an RTF one with the text",
       {Html(HeavyPage("html")), Rtf("{\\rtf1\\ansi rtf\\par}")}, "rtf", {}, "html"},
      {"a heavy HTML body and an RTF one without words",
       {Html(HeavyPage("wordless")), Rtf("{\\rtf1\\ansi\\pard\\~\\par}")}, std::nullopt,
       {"WARNING: description: the HTML body could not be made into text"}, "wordless"},
      {"an RTF body encapsulating a heavy page", {Rtf(encapsulated)}, std::nullopt,
       {"WARNING: description: the RTF body could not be made into text"}, "encapsulated"},
      {"an empty page needs no reader", {Html(kEmptyPage)}, std::nullopt, {}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto message = MakeMessage(MessageSpec{row.props});
    {
      FallbackReaderOff off;
      ItemLosses losses;
      EXPECT_EQ(FormattedBodyText(losses, message->get_property_bag(), "description"), row.text);
      std::vector<std::string> lines;
      for (const auto& loss : losses.Entries()) lines.push_back(LossLine(loss));
      EXPECT_EQ(lines, row.losses);
    }
    if (!row.textWithReader.empty()) EXPECT_EQ(Text(row.props), row.textWithReader);
  }
}

// Bodies of one size that differ in a word, and the same bytes read through
// two code pages, asked in turns: each gives its own text every time.
TEST(FormattedBodyText, ARepeatedBodyGivesItsOwnTextEachTime) {
  const Row rows[] = {
      {"HTML alpha", {Html("<p>alpha</p>")}, "alpha"},
      {"HTML gamma", {Html("<p>gamma</p>")}, "gamma"},
      {"HTML in code page 1252", {Html("<p>\xE9</p>"), Int(kCodePage, 1252)}, "\xC3\xA9"},
      {"HTML in code page 1251", {Html("<p>\xE9</p>"), Int(kCodePage, 1251)}, "\xD0\xB9"},
      {"RTF alpha", {Rtf("{\\rtf1 alpha\\par}")}, "alpha"},
      {"RTF gamma", {Rtf("{\\rtf1 gamma\\par}")}, "gamma"},
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.name) + ", round " + std::to_string(round));
      EXPECT_EQ(Text(row.props), row.text);
    }
  }
}

// Threads of one run share the kept texts: more bodies than are kept, asked
// by several threads at once, each still give their own text.
TEST(FormattedBodyText, ThreadsShareTheKeptTextsSafely) {
  constexpr int kBodies = 40, kThreads = 4, kRounds = 5;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::shared_ptr<pstdb::message>> messages;
      for (int b = 0; b < kBodies; ++b) {
        const std::string word = "word" + std::to_string(b);
        messages.push_back(MakeMessage(MessageSpec{
            {b % 2 ? Html("<p>" + word + "</p>") : Rtf("{\\rtf1\\ansi " + word + "\\par}")}}));
      }
      for (int r = 0; r < kRounds; ++r)
        for (int b = 0; b < kBodies; ++b) {
          const int k = (b + t * 7) % kBodies;
          ItemLosses losses;
          const auto text = FormattedBodyText(losses, messages[k]->get_property_bag(), "description");
          if (text != "word" + std::to_string(k)) ++wrong;
        }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Every page of the real files that the markup scan finds without words
// (Outlook's empty skeleton, the HTML of an RTF without text) gives the
// parser no word either.
TEST(FormattedBodyText, PagesOfRealFilesToldEmptyHoldNoWords) {
  ORV_REQUIRE_FIXTURES();
  const auto blank = [](const std::string& html) {
    std::string text;
    ConvertHTMLToText(html, text);
    std::string_view view(text);
    while (!view.empty()) {
      if (view.starts_with("\xC2\xA0")) view.remove_prefix(2);
      else if (view[0] == ' ' || view[0] == '\t' || view[0] == '\r' || view[0] == '\n') view.remove_prefix(1);
      else return false;
    }
    return true;
  };
  std::size_t empty = 0, pages = 0;
  for (const char* name : {"pstextractortest@outlook.com.ost", "mtnman1965@outlook.com.ost", "support.pst",
                           "testPST_variousBodyTypes.pst", "contacts97-2002.pst"}) {
    SCOPED_TRACE(name);
    pstdb::pst file(orvtest::Fixture(name).wstring(), true);
    pimtest::WalkStore(file, [&](const std::wstring&, const std::wstring&, const std::shared_ptr<pstdb::message>& m) {
      const auto& bag = m->get_property_bag();
      std::vector<std::string> htmls;
      if (bag.has_property(kHtml)) {
        const auto bytes = bag.value_bytes(kHtml);
        htmls.emplace_back(bytes.begin(), bytes.end());
      }
      if (bag.has_property(kRtf)) {
        std::vector<std::uint8_t> rtf, html;
        std::vector<RtfPicture> pictures;
        if (DecompressRTF(bag.value_bytes(kRtf), rtf, pictures) && ConvertRTFToHTML(rtf, html))
          htmls.emplace_back(html.begin(), html.end());
      }
      for (const auto& html : htmls) {
        ++pages;
        if (!HTMLHoldsNoText(html)) continue;
        ++empty;
        EXPECT_TRUE(blank(html)) << html.substr(0, 2000);
      }
    });
  }
  EXPECT_GT(empty, 0u);
  EXPECT_GT(pages, empty);
}

}  // namespace
