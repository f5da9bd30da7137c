/*
 * Checks, for every native RTF body among the fixture files, that the converter's HTML keeps the
 * body's visible text, its web and mail hyperlinks and its table rows and cells. ReadFacts reads
 * the RTF bytes without the converter and collects RtfFacts. ReadHtml parses the converter's
 * output with Gumbo, and Walk gathers the same facts from the tree into HtmlFacts. Squeeze drops
 * white space from both texts before they are compared, because HTML lays out spaces and breaks in
 * its own way. The test also adds up links and rows and requires minimum totals, so an empty
 * fixture set cannot pass.
 */
#include "mime/RTFDocumentToHTML.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gumbo.h>

#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "RtfFixtureBodies.h"
#include "core/TextConversion.h"
#include "core/TextEncoding.h"
#include "mime/RTFToHTML.h"
#include "support/TestSupport.h"

using namespace OrvaneMIMEEngineCommon;

namespace {

// What a reader of the RTF sees, worked out here without the converter: the
// visible text, the hyperlink targets and the table structure.
struct RtfFacts {
  // Visible characters only. Paragraph, line, tab, cell, section and page breaks each add one
  // space here.
  std::string text;               // UTF-8
  // Filled in the order the instruction groups close. A URL is kept only when its scheme is
  // exactly "http", "https" or "mailto", so the comparison is case-sensitive.
  std::vector<std::string> urls;  // of HYPERLINK fields to web and mail addresses
  // rows counts \row and \nestrow words. cells counts \cell and \nestcell words.
  int rows = 0, cells = 0;
  // Set by \clmrg or \clvmrg. Merged cells become colspan or rowspan in HTML, so the td count no
  // longer matches the RTF cell count.
  bool merges = false;
};

// Encodes one code point as UTF-8 in 1 to 4 bytes, chosen by its range. Example: 0x2014 is below
// 0x10000, so it takes three bytes: 0xE0|2 = E2, 0x80|((0x2014>>6)&0x3F) = 80, and 0x80|0x14 = 94.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

// A deliberately small reader: groups, destinations to leave out, hidden
// text, \u with its fallback count, \'hh in the document's code page.
RtfFacts ReadFacts(const std::vector<std::uint8_t>& rtf) {
  // A word in this set marks the current group as skipped. Child groups copy that flag when they
  // open, so everything nested inside is left out too.
  static const std::set<std::string> skipped = {
      "fonttbl", "colortbl", "stylesheet", "info", "pict", "header", "headerl", "headerr", "headerf", "footer",
      "footerl", "footerr", "footerf", "listtable", "listoverridetable", "listtext", "pntext", "fldinst",
      "nonesttables", "shpinst", "themedata", "colorschememapping", "datastore", "latentstyles", "rsidtbl",
      "xmlnstbl", "revtbl", "generator", "nonshppict", "sp", "footnote", "annotation", "pntxta", "pntxtb"};
  struct Group {
    bool skip = false, hidden = false, inst = false, instRoot = false;
    int uc = 1;
  };
  RtfFacts facts;
  // Starts with the document-level group. The reader never pops this last entry; a closing brace
  // at that depth ends the reading.
  std::vector<Group> stack{Group{}};
  // Bytes from \'hh and plain text are held in pending and decoded together. A double-byte
  // character written as two \'hh escapes then decodes as one character.
  std::string pending, inst;  // bytes of \'hh, an instruction being read
  int codePage = 1252, skipLeft = 0;
  // Set by \* and used by the next control word, which decides whether the destination is a field
  // instruction or is skipped.
  bool star = false;
  // Decodes the held bytes with the document code page, or with 1252 when that code page is not
  // known. It runs before any direct code point is appended, so text keeps its order.
  const auto flush = [&] {
    if (pending.empty()) return;
    auto encoding = OrvaneStringUtilities::FindEncodingByCodePage(codePage);
    if (!encoding) encoding = OrvaneStringUtilities::FindEncodingByCodePage(1252);
    facts.text += MultiBytesToUTF8(std::vector<unsigned char>(pending.begin(), pending.end()), encoding);
    pending.clear();
  };
  const auto visible = [&] { return !stack.back().skip && !stack.back().hidden; };
  // Appends one code point when the group is visible. Pending bytes are flushed first so they come
  // out before it.
  const auto put = [&](char32_t c) {
    if (!visible()) return;
    flush();
    AppendUtf8(facts.text, c);
  };
  std::size_t k = 0;
  while (k < rtf.size()) {
    const char c = char(rtf[k++]);
    if (c == '{' || c == '}') {
      flush();
      skipLeft = 0;
      if (c == '{') {
        stack.push_back(stack.back());
        // A copied group is never the root of the instruction, so a nested group inside a field
        // instruction does not end it.
        stack.back().instRoot = false;
      } else {
        // The group that opened \*\fldinst is closing. Its collected instruction is parsed for a
        // HYPERLINK target.
        if (stack.back().instRoot) {
          // HYPERLINK "url" [\l "anchor"]: the reader's link goes where the URL says.
          const auto word = inst.find("HYPERLINK");
          if (word != std::string::npos) {
            const auto q1 = inst.find('"', word);
            // The URL lies between the first two quotes after HYPERLINK. An unquoted target gives
            // no URL.
            const auto q2 = q1 == std::string::npos ? q1 : inst.find('"', q1 + 1);
            if (q2 != std::string::npos) {
              std::string url = inst.substr(q1 + 1, q2 - q1 - 1);
              const auto anchor = inst.find("\\l \"", q2);
              if (anchor != std::string::npos) {
                const auto end = inst.find('"', anchor + 4);
                if (end != std::string::npos) url += "#" + inst.substr(anchor + 4, end - anchor - 4);
              }
              // Without a colon, the whole URL is taken as the scheme and does not match.
              const std::string scheme = url.substr(0, url.find(':'));
              if (scheme == "http" || scheme == "https" || scheme == "mailto") facts.urls.push_back(url);
            }
          }
          inst.clear();
        }
        // Closing the outermost group stops the reading, so bytes after it are ignored.
        if (stack.size() == 1) break;
        stack.pop_back();
      }
      continue;
    }
    if (c == '\r' || c == '\n' || c == 0) continue;
    if (c != '\\') {
      if (skipLeft > 0) {
        --skipLeft;
        continue;
      }
      // Text inside a field instruction goes to inst, not to the visible text. This depends on the
      // group flags, which child groups inherit.
      if (stack.back().inst) inst += c;
      else if (visible()) pending += c;
      continue;
    }
    if (k >= rtf.size()) break;
    const char s = char(rtf[k]);
    if (!std::isalpha(std::uint8_t(s))) {
      ++k;
      // \'hh reads exactly two bytes as hex and counts as one fallback character.
      if (s == '\'' && k + 2 <= rtf.size()) {
        const std::string hex(reinterpret_cast<const char*>(&rtf[k]), 2);
        k += 2;
        if (skipLeft > 0) {
          --skipLeft;
          continue;
        }
        if (stack.back().inst) inst += char(std::stoi(hex, nullptr, 16));
        else if (visible()) pending += char(std::stoi(hex, nullptr, 16));
      } else if (s == '*') {
        star = true;
      } else if (s == '~') {
        // \~ becomes U+00A0 and \_ becomes U+2011. Any other control symbol, such as \-, is
        // dropped.
        put(0xA0);
      } else if (s == '_') {
        put(0x2011);
      } else if (s == '\\' || s == '{' || s == '}') {
        if (stack.back().inst) inst += s;
        else if (visible()) pending += s;
      }
      continue;
    }
    std::string word;
    while (k < rtf.size() && std::isalpha(rtf[k])) word += char(rtf[k++]);
    std::string digits;
    // The parameter is an optional minus sign followed by digits. A single following space is the
    // delimiter and is consumed.
    if (k < rtf.size() && (rtf[k] == '-' || std::isdigit(rtf[k]))) digits += char(rtf[k++]);
    while (k < rtf.size() && std::isdigit(rtf[k])) digits += char(rtf[k++]);
    if (k < rtf.size() && rtf[k] == ' ') ++k;
    // A lone "-" counts as no parameter.
    const bool has = !digits.empty() && digits != "-";
    const int n = has ? std::stoi(digits) : 0;
    Group& g = stack.back();
    // \*\fldinst starts collecting an instruction. Any other starred destination is skipped,
    // whether or not it is in the skipped set.
    if (star) {
      star = false;
      if (word == "fldinst") {
        g.inst = g.instRoot = true;
        inst.clear();
      } else {
        g.skip = true;
      }
      continue;
    }
    if (word == "bin") {
      // \bin skips n raw bytes, limited to what remains. A parameter that is missing, zero or
      // negative skips nothing.
      k += std::min<std::size_t>(has && n > 0 ? std::size_t(n) : 0, rtf.size() - k);
      continue;
    }
    // This count comes before the skip checks. \nestrow sits inside a starred group that is
    // skipped.
    if (word == "nestrow") ++facts.rows;  // in \*\nesttableprops, which shows nothing else
    if (skipped.count(word)) {
      g.skip = true;
      continue;
    }
    // Inside a skipped group no word has any effect, including row and cell counts.
    if (g.skip) continue;
    if (word == "ansicpg" && has) codePage = n;
    else if (word == "v") g.hidden = !has || n != 0;
    else if (word == "plain") g.hidden = false;
    else if (word == "uc" && has) g.uc = n;
    else if (word == "u" && has) {
      put(char32_t(n < 0 ? n + 65536 : n));
      // The continue skips the reset at the end of the loop, so the fallback count survives this
      // word.
      skipLeft = g.uc;
      continue;
    } else if (word == "par" || word == "line" || word == "tab" || word == "cell" || word == "nestcell" ||
               word == "sect" || word == "page")
      put(' ');
    else if (word == "emdash") put(0x2014);
    else if (word == "endash") put(0x2013);
    else if (word == "bullet") put(0x2022);
    else if (word == "lquote") put(0x2018);
    else if (word == "rquote") put(0x2019);
    else if (word == "ldblquote") put(0x201C);
    else if (word == "rdblquote") put(0x201D);
    // Row, cell and merge words are counted even when the group is hidden.
    if (word == "row") ++facts.rows;
    if (word == "cell" || word == "nestcell") ++facts.cells;
    if (word == "clmrg" || word == "clvmrg") facts.merges = true;
    skipLeft = 0;
  }
  flush();
  return facts;
}

// The text, links and table structure of the HTML as an HTML5 parser sees it.
struct HtmlFacts {
  // The text and white-space nodes outside <head>, joined in document order.
  std::string text;
  std::vector<std::string> hrefs;
  int rows = 0, cells = 0;
  // The number of parse errors reported by Gumbo.
  std::size_t errors = 0;
};

// Walks the tree depth first. It leaves out <head>, so title and style text do not count. It
// counts tr and td elements and collects each a element's href in document order.
void Walk(const GumboNode* node, HtmlFacts& facts) {
  if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE) {
    facts.text += node->v.text.text;
    return;
  }
  if (node->type != GUMBO_NODE_ELEMENT) return;
  const GumboElement& e = node->v.element;
  if (e.tag == GUMBO_TAG_HEAD) return;
  if (e.tag == GUMBO_TAG_TR) ++facts.rows;
  if (e.tag == GUMBO_TAG_TD) ++facts.cells;
  if (e.tag == GUMBO_TAG_A)
    if (const GumboAttribute* href = gumbo_get_attribute(&e.attributes, "href")) facts.hrefs.push_back(href->value);
  for (unsigned i = 0; i < e.children.length; ++i) Walk(static_cast<const GumboNode*>(e.children.data[i]), facts);
}

HtmlFacts ReadHtml(const std::string& html) {
  HtmlFacts facts;
  // The custom deleter frees the Gumbo output on every return path.
  std::unique_ptr<GumboOutput, void (*)(GumboOutput*)> output(
      gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()),
      [](GumboOutput* o) { gumbo_destroy_output(&kGumboDefaultOptions, o); });
  facts.errors = output->errors.length;
  Walk(output->root, facts);
  return facts;
}

// Text without its white space (spaces, tabs, line feeds, no-break spaces),
// which HTML lays out in its own way.
std::string Squeeze(const std::string& text) {
  std::string out;
  for (std::size_t k = 0; k < text.size(); ++k) {
    const char c = text[k];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '\xC2' && k + 1 < text.size() && text[k + 1] == '\xA0') {
      ++k;
      continue;
    }
    out += c;
  }
  return out;
}

TEST(RTFDocumentToHTML, EveryNativeBodyOfTheRealFilesKeepsItsTextLinksAndTables) {
  ORV_REQUIRE_FIXTURES();
  const auto bodies = rtffixtures::CollectRtfBodies(orvtest::FixturesDir());
  int native = 0, links = 0, rows = 0;
  for (const auto& body : bodies) {
    if (!body.native) continue;
    ++native;
    SCOPED_TRACE(body.where);
    std::vector<std::uint8_t> bytes;
    // If conversion fails, the ASSERT ends the whole test.
    ASSERT_TRUE(ConvertRTFToHTML(body.rtf, bytes));
    const std::string html(bytes.begin(), bytes.end());
    const RtfFacts rtf = ReadFacts(body.rtf);
    const HtmlFacts seen = ReadHtml(html);

    EXPECT_EQ(seen.errors, 0u) << "the HTML5 parser reports errors";
    const std::string want = Squeeze(rtf.text), got = Squeeze(seen.text);
    if (want != got) {
      // Finds the first differing byte and shows 100 bytes of each text from 40 bytes before it.
      // Example: at = 150 gives from = 110.
      std::size_t at = 0;
      while (at < want.size() && at < got.size() && want[at] == got[at]) ++at;
      const std::size_t from = at > 40 ? at - 40 : 0;
      ADD_FAILURE() << "text differs at " << at << ":\n  RTF:  " << want.substr(from, 100)
                    << "\n  HTML: " << got.substr(from, 100);
    }
    EXPECT_EQ(seen.hrefs, rtf.urls);
    EXPECT_EQ(seen.rows, rtf.rows);
    // With merges, spans reduce the HTML cell count, so cells are compared only when the table has
    // no merges.
    if (!rtf.merges) {
      EXPECT_EQ(seen.cells, rtf.cells);
    }
    links += int(rtf.urls.size());
    rows += rtf.rows;
  }
  std::cout << "native RTF bodies: " << native << ", hyperlinks: " << links << ", table rows: " << rows << "\n";
  // Minimum totals make sure the fixtures actually exercise text, links and tables.
  EXPECT_GT(native, 20);
  EXPECT_GT(links, 10);
  EXPECT_GT(rows, 10);
}

}  // namespace
