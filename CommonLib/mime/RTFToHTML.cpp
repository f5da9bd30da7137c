#include "mime/RTFToHTML.h"

#include <unicode/utf.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "core/TextConversion.h"
#include "core/TextEncoding.h"
#include "mime/ByteClasses.h"

namespace OrvaneMIMEEngineCommon {

namespace {

// Group states kept on the stack; deeper groups of a hostile file share the
// state of the deepest kept one and carry no text.
constexpr std::size_t kMaxStateDepth = 512;
constexpr std::int32_t kDefaultCodePage = 1252;

bool IsAlpha(std::uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(std::uint8_t c) { return c >= '0' && c <= '9'; }

void AppendUtf8(std::string& out, char32_t c) {
  if (U_IS_SURROGATE(c) || c > 0x10FFFF) c = 0xFFFD;
  char bytes[U8_MAX_LENGTH];
  std::int32_t length = 0;
  U8_APPEND_UNSAFE(bytes, length, c);
  out.append(bytes, std::size_t(length));
}

// The entity that stands for `c` in HTML text, or null when `c` stands for itself.
const char* HtmlEntity(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    default: return nullptr;
  }
}

// ---------------------------------------------------------------- lexer

enum class TokenKind { End, Open, Close, Word, Symbol, Byte, Text, Bin };

struct Token {
  TokenKind kind = TokenKind::End;
  std::string_view word;  // control word name
  bool hasParam = false;
  std::int32_t param = 0;
  std::uint8_t ch = 0;  // Symbol, Byte and Text
};

Token MakeToken(TokenKind kind, std::uint8_t ch = 0) {
  Token t;
  t.kind = kind;
  t.ch = ch;
  return t;
}

class Lexer {
 public:
  explicit Lexer(std::span<const std::uint8_t> data) : data_(data) {}

  Token Next() {
    while (pos_ < data_.size()) {
      const std::uint8_t c = data_[pos_++];
      switch (c) {
        case '{':
          return MakeToken(TokenKind::Open);
        case '}':
          return MakeToken(TokenKind::Close);
        case '\r':
        case '\n':
        case 0:
          continue;  // line breaks of the RTF text itself mean nothing
        case '\\':
          return Control();
        default: {
          Token t = MakeToken(TokenKind::Text);
          t.ch = c;
          return t;
        }
      }
    }
    return MakeToken(TokenKind::End);
  }

 private:
  Token Control() {
    const std::size_t n = data_.size();
    if (pos_ >= n) return MakeToken(TokenKind::End);
    const std::uint8_t c = data_[pos_];
    if (IsAlpha(c)) {
      const std::size_t start = pos_;
      while (pos_ < n && IsAlpha(data_[pos_])) ++pos_;
      Token t = MakeToken(TokenKind::Word);
      // Control words are at most 32 letters; longer ones match nothing.
      t.word = std::string_view(reinterpret_cast<const char*>(data_.data() + start), std::min<std::size_t>(pos_ - start, 33));
      bool negative = false;
      if (pos_ + 1 < n && data_[pos_] == '-' && IsDigit(data_[pos_ + 1])) {
        negative = true;
        ++pos_;
      }
      if (pos_ < n && IsDigit(data_[pos_])) {
        std::int64_t value = 0;
        while (pos_ < n && IsDigit(data_[pos_])) {
          if (value < (std::int64_t(1) << 40)) value = value * 10 + (data_[pos_] - '0');
          ++pos_;
        }
        if (negative) value = -value;
        t.hasParam = true;
        t.param = std::int32_t(std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX));
      }
      if (pos_ < n && data_[pos_] == ' ') ++pos_;
      if (t.word == "bin") {
        // Raw bytes carry no text: skip them, never past the end.
        const std::uint64_t count = t.hasParam && t.param > 0 ? std::uint64_t(t.param) : 0;
        pos_ += std::size_t(std::min<std::uint64_t>(count, n - pos_));
        t.kind = TokenKind::Bin;
      }
      return t;
    }
    ++pos_;
    if (c == '\'') {
      if (n - pos_ >= 2 && HexDigitValue(data_[pos_]) >= 0 && HexDigitValue(data_[pos_ + 1]) >= 0) {
        Token t = MakeToken(TokenKind::Byte);
        t.ch = std::uint8_t(HexDigitValue(data_[pos_]) * 16 + HexDigitValue(data_[pos_ + 1]));
        pos_ += 2;
        return t;
      }
    }
    Token t = MakeToken(TokenKind::Symbol);
    t.ch = c;
    return t;
  }

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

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
  Bold,
  Italic,
  Underline,
  UnderlineNone,
  Plain,
  Char,  // a character of its own (\emdash, \lquote ...)
};

struct WordInfo {
  Word word;
  char32_t ch = 0;
};

const std::unordered_map<std::string_view, WordInfo>& Words() {
  static const std::unordered_map<std::string_view, WordInfo> words = [] {
    std::unordered_map<std::string_view, WordInfo> m;
    for (std::string_view w :
         {"colortbl", "stylesheet", "info", "pict", "nonshppict", "header", "headerl", "headerr", "headerf",
          "footer", "footerl", "footerr", "footerf", "listtable", "listoverridetable", "revtbl", "filetbl",
          "rsidtbl", "xmlnstbl", "themedata", "colorschememapping", "datastore", "latentstyles", "pgdsctbl",
          "fldinst", "objdata", "objclass", "objname", "template", "docvar", "bkmkstart", "bkmkend", "generator",
          "userprops", "private", "mmathPr", "panose", "falt", "sp", "sn", "sv", "shpinst", "atnid", "atnauthor",
          "annotation", "footnote", "ftnsep", "ftnsepc", "ftncn", "aftnsep", "aftnsepc", "aftncn", "txe", "xe",
          "tc", "mhtmltag", "operator", "author", "title", "subject", "keywords", "comment", "doccomm", "company",
          "category", "nextfile", "pntxta", "pntxtb", "fontemb", "fontfile", "listpicture", "wgrffmtfilter"})
      m[w] = {Word::Skip};
    for (std::string_view w : {"ul", "uld", "uldash", "uldashd", "uldashdd", "uldb", "ulhwave", "ulldash", "ulth",
                               "ulthd", "ulthdash", "ulthdashd", "ulthdashdd", "ulthldash", "ululdbwave", "ulw",
                               "ulwave"})
      m[w] = {Word::Underline};
    m["fonttbl"] = {Word::FontTable};
    m["htmltag"] = {Word::HtmlTag};
    m["ansi"] = {Word::Ansi};
    m["mac"] = {Word::Mac};
    m["pc"] = {Word::Pc};
    m["pca"] = {Word::Pca};
    m["ansicpg"] = {Word::AnsiCpg};
    m["deff"] = {Word::Deff};
    m["f"] = {Word::Font};
    m["fcharset"] = {Word::FontCharset};
    m["cpg"] = {Word::FontCodePage};
    m["uc"] = {Word::Uc};
    m["u"] = {Word::U};
    m["htmlrtf"] = {Word::HtmlRtf};
    m["fromhtml"] = {Word::FromHtml};
    m["fromtext"] = {Word::FromText};
    m["par"] = {Word::Par};
    m["sect"] = {Word::Par};
    m["page"] = {Word::Par};
    m["row"] = {Word::Par};
    m["line"] = {Word::Line};
    m["tab"] = {Word::Tab};
    m["cell"] = {Word::Cell};
    m["b"] = {Word::Bold};
    m["i"] = {Word::Italic};
    m["ulnone"] = {Word::UnderlineNone};
    m["plain"] = {Word::Plain};
    const std::pair<std::string_view, char32_t> chars[] = {
        {"emdash", 0x2014},  {"endash", 0x2013},    {"bullet", 0x2022},  {"lquote", 0x2018},
        {"rquote", 0x2019},  {"ldblquote", 0x201C}, {"rdblquote", 0x201D}, {"emspace", 0x2003},
        {"enspace", 0x2002}, {"qmspace", 0x2005},   {"zwj", 0x200D},     {"zwnj", 0x200C},
        {"ltrmark", 0x200E}, {"rtlmark", 0x200F},   {"zwbo", 0x200B}};
    for (const auto& [w, c] : chars) m[w] = {Word::Char, c};
    return m;
  }();
  return words;
}

// Windows code page of an RTF \fcharset value; 0 means the document's own.
std::int32_t CodePageOfCharset(std::int32_t charset) {
  switch (charset) {
    case 77: return 10000;
    case 128: return 932;
    case 129: return 949;
    case 130: return 1361;
    case 134: return 936;
    case 136: return 950;
    case 161: return 1253;
    case 162: return 1254;
    case 163: return 1258;
    case 177: return 1255;
    case 178: return 1256;
    case 186: return 1257;
    case 204: return 1251;
    case 222: return 874;
    case 238: return 1250;
    case 254: return 437;
    case 255: return 850;
    default: return 0;  // ANSI, default and symbol fonts follow \ansicpg
  }
}

// ---------------------------------------------------------------- bytes to UTF-8

// Collects the bytes of a text run and decodes them through one code page, so
// that a double-byte character given as two \'hh stays whole.
class ByteDecoder {
 public:
  void Add(std::uint8_t b, std::int32_t codePage, std::string& out) {
    if (!pending_.empty() && codePage != codePage_) Flush(out);
    codePage_ = codePage;
    pending_.push_back(b);
  }

  void Flush(std::string& out) {
    if (pending_.empty()) return;
    if (std::all_of(pending_.begin(), pending_.end(), [](std::uint8_t b) { return b < 0x80; }) &&
        AsciiCompatible(codePage_)) {
      out.append(pending_.begin(), pending_.end());
    } else {
      auto& transcoder = Transcoder(codePage_);
      transcoder.Feed(pending_.data(), pending_.size(), out);
      transcoder.Finish(out);
    }
    pending_.clear();
  }

 private:
  static bool AsciiCompatible(std::int32_t cp) {
    // EBCDIC, UTF-16/32, UTF-7 and the ISO-2022 and HZ families give other meanings to ASCII bytes.
    static const std::int32_t others[] = {37,   500,   870,   875,   1026,  1047,  1200,  1201,  12000, 12001,
                                          65000, 50220, 50221, 50222, 50225, 50227, 52936, 20273, 20277, 20278,
                                          20280, 20284, 20285, 20290, 20297, 20420, 20423, 20424, 20833, 20838,
                                          20871, 20880, 20905, 20924, 21025};
    if (cp >= 1140 && cp <= 1149) return false;
    return std::find(std::begin(others), std::end(others), cp) == std::end(others);
  }

  TextTranscoder& Transcoder(std::int32_t cp) {
    auto info = FindEncodingByCodePage(cp);
    // A byte text has no business in UTF-16 or UTF-32; an unknown page reads as Windows Latin.
    if (!info || !info->IsSupported() || cp == 1200 || cp == 1201 || cp == 12000 || cp == 12001)
      info = FindEncodingByCodePage(kDefaultCodePage);
    // Keyed by the page actually used, so a file naming thousands of unknown
    // pages opens one converter, not thousands.
    auto it = cache_.find(info->GetCodePage());
    if (it != cache_.end()) return *it->second;
    auto transcoder = std::make_unique<TextTranscoder>(info, GetUTF8Encoding());
    return *cache_.emplace(info->GetCodePage(), std::move(transcoder)).first->second;
  }

  std::vector<std::uint8_t> pending_;
  std::int32_t codePage_ = kDefaultCodePage;
  std::map<std::int32_t, std::unique_ptr<TextTranscoder>> cache_;
};

// ---------------------------------------------------------------- HTML writer of native RTF

struct Format {
  bool bold = false, italic = false, underline = false;
  bool operator==(const Format&) const = default;
};

class HtmlWriter {
 public:
  void Text(std::string_view utf8, const Format& format) {
    if (utf8.empty()) return;
    Open(format);
    for (char c : utf8) {
      if (c == ' ' || c == '\t') {
        // Runs of spaces would collapse in HTML.
        out_ += lastSpace_ ? "&nbsp;" : " ";
        lastSpace_ = true;
        continue;
      }
      if (const char* entity = HtmlEntity(c))
        out_ += entity;
      else if (std::uint8_t(c) < 0x20 || c == 0x7F)
        continue;
      else
        out_ += c;
      lastSpace_ = false;
    }
  }

  void Tab(const Format& format) {
    Open(format);
    out_ += "<span style=\"white-space:pre\">\t</span>";
    lastSpace_ = false;
  }

  void LineBreak() {
    StartParagraph();
    out_ += "<br>\n";
    lastSpace_ = true;
  }

  void EndParagraph() {
    if (!inParagraph_) {
      out_ += "<p><br></p>\n";
      return;
    }
    CloseFormat();
    out_ += "</p>\n";
    inParagraph_ = false;
  }

  std::string Finish() {
    if (inParagraph_) EndParagraph();
    return std::move(out_);
  }

 private:
  void StartParagraph() {
    if (inParagraph_) return;
    out_ += "<p>";
    inParagraph_ = true;
    lastSpace_ = true;
  }

  void Open(const Format& format) {
    StartParagraph();
    if (format == open_) return;
    CloseFormat();
    if (format.bold) out_ += "<b>";
    if (format.italic) out_ += "<i>";
    if (format.underline) out_ += "<u>";
    open_ = format;
  }

  void CloseFormat() {
    if (open_.underline) out_ += "</u>";
    if (open_.italic) out_ += "</i>";
    if (open_.bold) out_ += "</b>";
    open_ = {};
  }

  std::string out_;
  bool inParagraph_ = false;
  bool lastSpace_ = true;
  Format open_;
};

void AppendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    if (const char* entity = HtmlEntity(c))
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

class RtfConverter {
 public:
  explicit RtfConverter(std::span<const std::uint8_t> rtf) : rtf_(rtf) {}

  std::string Convert() {
    mode_ = DetectMode();
    Run();
    switch (mode_) {
      case Mode::Html:
        return std::move(text_);
      case Mode::Text: {
        std::string html(kDocumentStart);
        html += "<div style=\"white-space: pre-wrap\">";
        AppendEscaped(html, text_);
        html += "</div>\n";
        html += kDocumentEnd;
        return html;
      }
      case Mode::Native:
        break;
    }
    std::string html(kDocumentStart);
    html += writer_.Finish();
    html += kDocumentEnd;
    return html;
  }

 private:
  enum class Mode { Native, Html, Text };

  struct State {
    bool skip = false;     // in a destination without text
    bool htmlrtf = false;  // RTF-only part of encapsulated HTML
    bool fontTable = false;
    bool star = false;  // the next word follows \*
    Format format;
    std::int32_t font = -1;
    std::int32_t uc = 1;
  };

  // Encapsulation is declared by \fromhtml1 or \fromtext in the header,
  // before the first text of the document group.
  Mode DetectMode() const {
    Lexer lexer(rtf_);
    int depth = 0;
    for (int tokens = 0; tokens < 10000; ++tokens) {
      const Token t = lexer.Next();
      switch (t.kind) {
        case TokenKind::End:
          return Mode::Native;
        case TokenKind::Open:
          ++depth;
          break;
        case TokenKind::Close:
          if (--depth <= 0) return Mode::Native;
          break;
        case TokenKind::Word:
          if (depth != 1) break;
          if (t.word == "fromhtml" && (!t.hasParam || t.param != 0)) return Mode::Html;
          if (t.word == "fromtext") return Mode::Text;
          if (t.word == "par") return Mode::Native;
          break;
        case TokenKind::Text:
          if (depth == 1 && t.ch != ' ' && t.ch != '\t') return Mode::Native;
          break;
        default:
          if (depth == 1) return Mode::Native;
      }
    }
    return Mode::Native;
  }

  std::int32_t CodePage() const {
    const std::int32_t font = state_.font >= 0 ? state_.font : defaultFont_;
    if (font >= 0) {
      auto it = fontCodePages_.find(font);
      if (it != fontCodePages_.end() && it->second > 0) return it->second;
    }
    return documentCodePage_;
  }

  bool Silent() const { return state_.skip || (mode_ != Mode::Native && state_.htmlrtf); }

  void FlushBytes() {
    if (mode_ == Mode::Native) {
      std::string utf8;
      decoder_.Flush(utf8);
      writer_.Text(utf8, state_.format);
    } else {
      decoder_.Flush(text_);
    }
  }

  void AddByte(std::uint8_t c) {
    if (Silent()) return;
    if (mode_ != Mode::Native) {
      decoder_.Add(c, CodePage(), text_);
      return;
    }
    std::string flushed;  // a run in another code page ended
    decoder_.Add(c, CodePage(), flushed);
    writer_.Text(flushed, state_.format);
  }

  void EmitChar(char32_t c) {
    if (Silent()) return;
    if (mode_ == Mode::Native) {
      std::string utf8;
      AppendUtf8(utf8, c);
      writer_.Text(utf8, state_.format);
    } else {
      AppendUtf8(text_, c);
    }
  }

  void EmitParagraph() {
    if (Silent()) return;
    if (mode_ == Mode::Html) text_ += "\r\n";
    else if (mode_ == Mode::Text) text_ += "\n";
    else writer_.EndParagraph();
  }

  void EmitLine() {
    if (Silent()) return;
    if (mode_ == Mode::Html) text_ += "\r\n";
    else if (mode_ == Mode::Text) text_ += "\n";
    else writer_.LineBreak();
  }

  void EmitTab() {
    if (Silent()) return;
    if (mode_ == Mode::Native) writer_.Tab(state_.format);
    else text_ += '\t';
  }

  void EmitUnicode(std::int32_t param) {
    const char32_t unit = char32_t(param < 0 ? param + 65536 : param) & 0xFFFF;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      DropHighSurrogate();
      highSurrogate_ = unit;
      return;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF && highSurrogate_) {
      EmitChar(0x10000 + ((highSurrogate_ - 0xD800) << 10) + (unit - 0xDC00));
      highSurrogate_ = 0;
      return;
    }
    DropHighSurrogate();
    EmitChar(unit);
  }

  void DropHighSurrogate() {
    if (!highSurrogate_) return;
    highSurrogate_ = 0;
    EmitChar(0xFFFD);
  }

  void HandleWord(const Token& t) {
    const bool star = state_.star;
    state_.star = false;
    const auto& words = Words();
    const auto it = words.find(t.word);
    if (star) {
      // An unknown \* destination carries nothing we can show; only the HTML
      // tags of encapsulated HTML are read.
      if (it != words.end() && it->second.word == Word::HtmlTag && mode_ == Mode::Html && !state_.skip)
        state_.htmlrtf = false;
      else
        state_.skip = true;
      return;
    }
    if (it == words.end()) return;
    const std::int32_t p = t.param;
    const bool on = !(t.hasParam && p == 0);
    switch (it->second.word) {
      case Word::Skip:
        state_.skip = true;
        break;
      case Word::FontTable:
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
      case Word::Bold: state_.format.bold = on; break;
      case Word::Italic: state_.format.italic = on; break;
      case Word::Underline: state_.format.underline = on; break;
      case Word::UnderlineNone: state_.format.underline = false; break;
      case Word::Plain:
        state_.format = {};
        state_.font = -1;
        break;
      case Word::Char: EmitChar(it->second.ch); break;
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
        AddByte(c);
        return;
      case '~': EmitChar(0x00A0); return;
      case '_': EmitChar(0x2011); return;
      case '\r':
      case '\n': EmitParagraph(); return;
      case '\t': EmitTab(); return;
      default:
        return;  // \- optional hyphen, \: index entry, \| formula ...
    }
  }

  void Run() {
    Lexer lexer(rtf_);
    std::vector<State> stack;
    std::size_t overflow = 0;
    while (true) {
      const Token t = lexer.Next();
      if (t.kind == TokenKind::End) break;
      const bool isByte = t.kind == TokenKind::Text || t.kind == TokenKind::Byte;
      if (!isByte) FlushBytes();

      if (t.kind == TokenKind::Open || t.kind == TokenKind::Close) {
        skipLeft_ = 0;
        if (t.kind == TokenKind::Open) {
          if (stack.size() >= kMaxStateDepth) {
            ++overflow;
            state_.skip = true;
            continue;
          }
          stack.push_back(state_);
          state_.star = false;
        } else {
          if (overflow > 0) {
            --overflow;
            continue;
          }
          if (stack.empty()) break;
          state_ = stack.back();
          stack.pop_back();
          if (stack.empty()) break;  // the end of the document group
        }
        continue;
      }

      // The fallback characters that follow \uN.
      if (skipLeft_ > 0) {
        --skipLeft_;
        continue;
      }
      if (highSurrogate_ && !(t.kind == TokenKind::Word && t.word == "u")) DropHighSurrogate();

      switch (t.kind) {
        case TokenKind::Text:
        case TokenKind::Byte:
          state_.star = false;
          AddByte(t.ch);
          break;
        case TokenKind::Word:
          HandleWord(t);
          break;
        case TokenKind::Symbol:
          HandleSymbol(t.ch);
          break;
        default:
          state_.star = false;
          break;
      }
    }
    FlushBytes();
    DropHighSurrogate();
  }

  std::span<const std::uint8_t> rtf_;
  Mode mode_ = Mode::Native;
  State state_;
  ByteDecoder decoder_;
  HtmlWriter writer_;
  std::string text_;            // encapsulated HTML or text
  std::int32_t documentCodePage_ = kDefaultCodePage;
  std::int32_t defaultFont_ = -1;
  std::int32_t definedFont_ = -1;  // the font table entry being read
  std::map<std::int32_t, std::int32_t> fontCodePages_;
  std::int32_t skipLeft_ = 0;
  char32_t highSurrogate_ = 0;
};

bool LooksLikeRtf(std::span<const std::uint8_t> rtf) {
  std::size_t k = 0;
  while (k < rtf.size() && (rtf[k] == ' ' || rtf[k] == '\t' || rtf[k] == '\r' || rtf[k] == '\n')) ++k;
  static constexpr std::string_view kStart = "{\\rtf";
  return rtf.size() - k >= kStart.size() && std::equal(kStart.begin(), kStart.end(), rtf.begin() + std::ptrdiff_t(k));
}

}  // namespace

bool ConvertRTFToHTML(std::span<const std::uint8_t> rtf, std::vector<std::uint8_t>& html) {
  if (!LooksLikeRtf(rtf)) return false;
  const std::string result = RtfConverter(rtf).Convert();
  html.assign(result.begin(), result.end());
  return true;
}

bool ConvertRTFStringToHTML(const std::string& rtf, std::string& html) {
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(rtf.data()), rtf.size());
  if (!LooksLikeRtf(bytes)) return false;
  html = RtfConverter(bytes).Convert();
  return true;
}

}  // namespace OrvaneMIMEEngineCommon
