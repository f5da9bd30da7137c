/*
 * Converts an RTF message body into a UTF-8 HTML document. The entry points first require "{\rtf"
 * after any leading white space, then hand the bytes to the native document converter, which also
 * reports what the header declared. When that converter declines, EncapsulatedConverter walks the
 * tokens through GroupWalker and recovers the encapsulated content. HTML comes back as the text it
 * decoded; anything else is escaped and wrapped in a pre-wrap block of a full document. Per-group
 * flags are copied at each opening brace and restored at the closing one, while the code pages and
 * font entries belong to the whole converter.
 */
#include "mime/RTFToHTML.h"

#include <algorithm>
#include <map>
#include <string_view>

#include "mime/RTFDocumentToHTML.h"
#include "mime/RTFReader.h"

namespace OrvaneMIMEEngineCommon {

namespace {

using rtf::AppendUtf8;
using rtf::ByteDecoder;
using rtf::CodePageOfCharset;
using rtf::kDefaultCodePage;
using rtf::Lexer;
using rtf::Token;
using rtf::TokenKind;

// ---------------------------------------------------------------- words

enum class Word {
  Skip,  // a destination that carries no text
  FontTable,
  HtmlTag,
  Ansi,
  Mac,
  Pc,
  Pca,
  AnsiCpg,
  Deff,
  Font,
  FontCharset,
  FontCodePage,
  Uc,
  U,
  HtmlRtf,
  FromHtml,
  FromText,
  Par,
  Line,
  Tab,
  Cell,
  Plain,
  Char,  // a character of its own (\emdash, \lquote ...)
};

// `ch` is read only for Word::Char entries.
struct WordInfo {
  Word word;
  char32_t ch = 0;
};

// Built once on first use; a word added twice keeps its later meaning, and the table throws if it
// fills past half of its 1024 slots.
const rtf::WordTable<WordInfo>& Words() {
  static const rtf::WordTable<WordInfo> words = [] {
    rtf::WordTable<WordInfo> m;
    // Destinations whose content is never text: the whole group is silenced.
    for (std::string_view w :
         {"colortbl", "stylesheet", "info", "pict", "nonshppict", "header", "headerl", "headerr", "headerf",
          "footer", "footerl", "footerr", "footerf", "listtable", "listoverridetable", "revtbl", "filetbl",
          "rsidtbl", "xmlnstbl", "themedata", "colorschememapping", "datastore", "latentstyles", "pgdsctbl",
          "fldinst", "objdata", "objclass", "objname", "template", "docvar", "bkmkstart", "bkmkend", "generator",
          "userprops", "private", "mmathPr", "panose", "falt", "sp", "sn", "sv", "shpinst", "atnid", "atnauthor",
          "annotation", "footnote", "ftnsep", "ftnsepc", "ftncn", "aftnsep", "aftnsepc", "aftncn", "txe", "xe",
          "tc", "mhtmltag", "operator", "author", "title", "subject", "keywords", "comment", "doccomm", "company",
          "category", "nextfile", "pntxta", "pntxtb", "fontemb", "fontfile", "listpicture", "wgrffmtfilter"})
      m.Add(w, {Word::Skip});
    m.Add("fonttbl", {Word::FontTable});
    m.Add("htmltag", {Word::HtmlTag});
    m.Add("ansi", {Word::Ansi});
    m.Add("mac", {Word::Mac});
    m.Add("pc", {Word::Pc});
    m.Add("pca", {Word::Pca});
    m.Add("ansicpg", {Word::AnsiCpg});
    m.Add("deff", {Word::Deff});
    // In the body \f selects a font, but inside the font table it names the entry being defined
    // (see HandleWord).
    m.Add("f", {Word::Font});
    m.Add("fcharset", {Word::FontCharset});
    m.Add("cpg", {Word::FontCodePage});
    m.Add("uc", {Word::Uc});
    m.Add("u", {Word::U});
    m.Add("htmlrtf", {Word::HtmlRtf});
    m.Add("fromhtml", {Word::FromHtml});
    m.Add("fromtext", {Word::FromText});
    m.Add("par", {Word::Par});
    // Section, page and row breaks all end a line, as \par does.
    m.Add("sect", {Word::Par});
    m.Add("page", {Word::Par});
    m.Add("row", {Word::Par});
    m.Add("line", {Word::Line});
    m.Add("tab", {Word::Tab});
    m.Add("cell", {Word::Cell});
    m.Add("plain", {Word::Plain});
    for (const auto& [w, c] : rtf::kCharacterWords) m.Add(w, {Word::Char, c});
    return m;
  }();
  return words;
}

// Escapes the four HTML-special characters and drops control bytes other than newline and tab;
// bytes of 0x80 and up pass through, so UTF-8 stays whole.
void AppendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    if (const char* entity = rtf::HtmlEntity(c))
      out += entity;
    else if ((std::uint8_t(c) >= 0x20 && c != 0x7F) || c == '\n' || c == '\t')
      out += c;
  }
}

constexpr std::string_view kDocumentStart =
    "<!DOCTYPE html>\n<html>\n<head>\n<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\n"
    "</head>\n<body>\n";
constexpr std::string_view kDocumentEnd = "</body>\n</html>\n";

// ---------------------------------------------------------------- converter

enum class Mode { Html, Text };

// Copied onto the walker's stack at each opening brace and restored at the matching closing brace,
// so every flag here ends with its group.
struct EncapsulatedState {
  bool skip = false;     // in a destination without text
  bool htmlrtf = false;  // RTF-only part of encapsulated HTML
  bool fontTable = false;
  bool star = false;  // the next word follows \*
  // -1 means the group has chosen no font, and the \deff font applies.
  std::int32_t font = -1;
  std::int32_t uc = 1;
};

// Recovers the HTML or text that Outlook encapsulated in RTF.
class EncapsulatedConverter : rtf::GroupWalker<EncapsulatedConverter, EncapsulatedState> {
 public:
  EncapsulatedConverter(std::span<const std::uint8_t> rtf, Mode mode) : rtf_(rtf), mode_(mode) {}

  // Walk fills text_ first; in Html mode that string is the result and is moved out, not copied.
  std::string Convert() {
    Walk(rtf_);
    if (mode_ == Mode::Html) return std::move(text_);
    std::string html(kDocumentStart);
    html += "<div style=\"white-space: pre-wrap\">";
    AppendEscaped(html, text_);
    html += "</div>\n";
    html += kDocumentEnd;
    return html;
  }

 private:
  friend GroupWalker;

  // The group's font, or else the \deff font, picks an entry of fontCodePages_. No entry, or an
  // entry of 0 (a charset with no mapped page), falls back to the document page. E.g. \fcharset204
  // on font 2 and then \f2 in the body decodes bytes as 1251.
  std::int32_t CodePage() const {
    const std::int32_t font = state_.font >= 0 ? state_.font : defaultFont_;
    if (font >= 0) {
      auto it = fontCodePages_.find(font);
      if (it != fontCodePages_.end() && it->second > 0) return it->second;
    }
    return documentCodePage_;
  }

  bool Silent() const { return state_.skip || state_.htmlrtf; }

  // Walk calls this before every token that is neither text nor \'hh, so each run of bytes is
  // decoded as a whole.
  void FlushBytes() { decoder_.Flush(text_); }

  void AddRun(std::string_view run) {
    if (Silent()) return;
    decoder_.Add(run, CodePage(), text_);
  }

  void AddByte(std::uint8_t c) {
    if (Silent()) return;
    decoder_.Add(c, CodePage(), text_);
  }

  void EmitChar(char32_t c) {
    if (Silent()) return;
    AppendUtf8(text_, c);
  }

  void EmitParagraph() {
    if (Silent()) return;
    // HTML mode keeps the CRLF line ends of the encapsulated HTML; text mode uses LF, which
    // pre-wrap shows as a break.
    text_ += mode_ == Mode::Html ? "\r\n" : "\n";
  }

  void EmitLine() { EmitParagraph(); }

  void EmitTab() {
    if (Silent()) return;
    text_ += '\t';
  }

  void HandleWord(const Token& t) {
    const bool star = state_.star;
    state_.star = false;
    const auto& words = Words();
    const WordInfo* const info = words.Find(t.word);
    // The \* is used up by the next word, whatever that word is.
    if (star) {
      // An unknown \* destination carries nothing we can show; only the HTML
      // tags of encapsulated HTML are read.
      if (info && info->word == Word::HtmlTag && mode_ == Mode::Html && !state_.skip)
        state_.htmlrtf = false;
      else
        state_.skip = true;
      return;
    }
    if (!info) return;
    const std::int32_t p = t.param;
    // A word with no number or a nonzero one turns its flag on: \htmlrtf and \htmlrtf1 turn it on,
    // \htmlrtf0 turns it off.
    const bool on = !(t.hasParam && p == 0);
    switch (info->word) {
      case Word::Skip:
        state_.skip = true;
        break;
      case Word::FontTable:
        // Font names are not text; each entry's subgroup inherits the flag through the copied
        // state.
        state_.skip = true;
        state_.fontTable = true;
        break;
      case Word::HtmlTag:
        if (mode_ != Mode::Html) state_.skip = true;
        break;
      case Word::Ansi: documentCodePage_ = 1252; break;
      case Word::Mac: documentCodePage_ = 10000; break;
      case Word::Pc: documentCodePage_ = 437; break;
      case Word::Pca: documentCodePage_ = 850; break;
      case Word::AnsiCpg:
        if (t.hasParam && p > 0) documentCodePage_ = p;
        break;
      case Word::Deff:
        if (t.hasParam && p >= 0) defaultFont_ = p;
        break;
      case Word::Font:
        if (!t.hasParam || p < 0) break;
        if (state_.fontTable) definedFont_ = p;
        else state_.font = p;
        break;
      case Word::FontCharset:
        if (state_.fontTable && definedFont_ >= 0 && t.hasParam) {
          const std::int32_t cp = CodePageOfCharset(p);
          // A mapped charset always sets the entry, but an unmapped one (0) never overwrites an
          // existing page: with \f1\cpg1251\fcharset0 the entry keeps 1251.
          if (cp > 0 || !fontCodePages_.count(definedFont_)) fontCodePages_[definedFont_] = cp;
        }
        break;
      case Word::FontCodePage:
        if (state_.fontTable && definedFont_ >= 0 && t.hasParam && p > 0) fontCodePages_[definedFont_] = p;
        break;
      case Word::Uc:
        if (t.hasParam) state_.uc = std::clamp(p, 0, 16);
        break;
      case Word::U:
        if (!t.hasParam) break;
        EmitUnicode(p);
        // Walk then drops that many following text bytes or non-brace tokens; a brace ends the
        // skip early.
        skipLeft_ = state_.uc;
        return;  // keeps a high surrogate for the next \u
      case Word::HtmlRtf: state_.htmlrtf = on; break;
      case Word::FromHtml:
      case Word::FromText:
        break;
      case Word::Par: EmitParagraph(); break;
      case Word::Line: EmitLine(); break;
      case Word::Tab:
      case Word::Cell:
        EmitTab();
        break;
      case Word::Plain:
        // Back to no group font, so CodePage falls to the \deff font again.
        state_.font = -1;
        break;
      case Word::Char: EmitChar(info->ch); break;
    }
  }

  void HandleSymbol(std::uint8_t c) {
    switch (c) {
      case '*':
        state_.star = true;
        return;
      case '\\':
      case '{':
      case '}':
        // Escaped braces and backslashes go through the decoder together with the bytes around
        // them.
        AddByte(c);
        return;
      case '~': EmitChar(0x00A0); return;
      case '_': EmitChar(0x2011); return;
      // A backslash before a line break is a paragraph break, as \par is.
      case '\r':
      case '\n': EmitParagraph(); return;
      case '\t': EmitTab(); return;
      default:
        return;  // \- optional hyphen, \: index entry, \| formula ...
    }
  }

  // Past kMaxStateDepth no state is pushed, so the current state is marked silent until the walker
  // closes back to a kept group and restores that group's outer state.
  void SilenceDeepGroup() { state_.skip = true; }
  void CloseGroup(const EncapsulatedState& outer) { state_ = outer; }

  std::span<const std::uint8_t> rtf_;
  Mode mode_;
  ByteDecoder decoder_;
  std::string text_;            // encapsulated HTML or text
  std::int32_t documentCodePage_ = kDefaultCodePage;
  std::int32_t defaultFont_ = -1;
  std::int32_t definedFont_ = -1;  // the font table entry being read
  std::map<std::int32_t, std::int32_t> fontCodePages_;
};

// Skips leading spaces, tabs, CRs and LFs, then requires "{\rtf"; input that is shorter than that
// after the white space is refused.
bool LooksLikeRtf(std::span<const std::uint8_t> rtf) {
  std::size_t k = 0;
  while (k < rtf.size() && (rtf[k] == ' ' || rtf[k] == '\t' || rtf[k] == '\r' || rtf[k] == '\n')) ++k;
  static constexpr std::string_view kStart = "{\\rtf";
  return rtf.size() - k >= kStart.size() && std::equal(kStart.begin(), kStart.end(), rtf.begin() + std::ptrdiff_t(k));
}

// When the native converter declines, the encapsulation it reported chooses the mode: only Html
// keeps the content as HTML, and anything else, None included, is read as text.
std::string Convert(std::span<const std::uint8_t> rtf) {
  // The document converter reads the header as it goes, so a document of its
  // own (most of them) is read once.
  std::string html;
  rtf::Encapsulation found = rtf::Encapsulation::None;
  if (ConvertNativeRTFDocumentToHTML(rtf, html, found)) return html;
  return EncapsulatedConverter(rtf, found == rtf::Encapsulation::Html ? Mode::Html : Mode::Text).Convert();
}

}  // namespace

// Returns false and leaves `html` untouched when the input does not start as RTF.
bool ConvertRTFToHTML(std::span<const std::uint8_t> rtf, std::vector<std::uint8_t>& html) {
  if (!LooksLikeRtf(rtf)) return false;
  const std::string result = Convert(rtf);
  html.assign(result.begin(), result.end());
  return true;
}

bool ConvertRTFStringToHTML(const std::string& rtf, std::string& html) {
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(rtf.data()), rtf.size());
  if (!LooksLikeRtf(bytes)) return false;
  html = Convert(bytes);
  return true;
}

}  // namespace OrvaneMIMEEngineCommon
