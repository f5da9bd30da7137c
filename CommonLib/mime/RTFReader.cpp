/*
 * Tokenizes RTF bytes, decides from a document's opening tokens whether it encapsulates HTML or
 * text, and turns text bytes into UTF-8. The Lexer returns one token per call and keeps only a
 * position into the input, so every scan is bounded by the span's size; \bin data is stepped over
 * and never returned. EncapsulationDetector is fed those same tokens, in order, until it commits
 * to an answer. ByteDecoder buffers a run of bytes under one code page and, on Flush, converts the
 * whole run through a per-page transcoder that stays cached for the decoder's lifetime. The Symbol
 * and Wingdings pseudo-pages are instead mapped glyph by glyph.
 */
#include "mime/RTFReader.h"

#include <unicode/utf.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>

#include "core/TextConversion.h"
#include "core/TextEncoding.h"
#include "mime/ByteClasses.h"

namespace OrvaneMIMEEngineCommon::rtf {

namespace {

bool IsAlpha(std::uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(std::uint8_t c) { return c >= '0' && c <= '9'; }

Token MakeToken(TokenKind kind, std::uint8_t ch = 0) {
  Token t;
  t.kind = kind;
  t.ch = ch;
  return t;
}

// Glyph codes 0x20-0xFF of the Symbol font; 0 where the Windows Latin
// reading of the byte is as good as any.
constexpr char16_t kSymbolFont[224] = {
    // 0x20
    0x0020, 0x0021, 0x2200, 0x0023, 0x2203, 0x0025, 0x0026, 0x220B, 0x0028, 0x0029, 0x2217, 0x002B, 0x002C, 0x2212,
    0x002E, 0x002F,
    // 0x30
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    // 0x40
    0x2245, 0x0391, 0x0392, 0x03A7, 0x0394, 0x0395, 0x03A6, 0x0393, 0x0397, 0x0399, 0x03D1, 0x039A, 0x039B, 0x039C,
    0x039D, 0x039F,
    // 0x50
    0x03A0, 0x0398, 0x03A1, 0x03A3, 0x03A4, 0x03A5, 0x03C2, 0x03A9, 0x039E, 0x03A8, 0x0396, 0x005B, 0x2234, 0x005D,
    0x22A5, 0x005F,
    // 0x60
    0x203E, 0x03B1, 0x03B2, 0x03C7, 0x03B4, 0x03B5, 0x03C6, 0x03B3, 0x03B7, 0x03B9, 0x03D5, 0x03BA, 0x03BB, 0x03BC,
    0x03BD, 0x03BF,
    // 0x70
    0x03C0, 0x03B8, 0x03C1, 0x03C3, 0x03C4, 0x03C5, 0x03D6, 0x03C9, 0x03BE, 0x03C8, 0x03B6, 0x007B, 0x007C, 0x007D,
    0x223C, 0,
    // 0x80, 0x90
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    // 0xA0
    0x20AC, 0x03D2, 0x2032, 0x2264, 0x2044, 0x221E, 0x0192, 0x2663, 0x2666, 0x2665, 0x2660, 0x2194, 0x2190, 0x2191,
    0x2192, 0x2193,
    // 0xB0
    0x00B0, 0x00B1, 0x2033, 0x2265, 0x00D7, 0x221D, 0x2202, 0x2022, 0x00F7, 0x2260, 0x2261, 0x2248, 0x2026, 0x23D0,
    0x23AF, 0x21B5,
    // 0xC0
    0x2135, 0x2111, 0x211C, 0x2118, 0x2297, 0x2295, 0x2205, 0x2229, 0x222A, 0x2283, 0x2287, 0x2284, 0x2282, 0x2286,
    0x2208, 0x2209,
    // 0xD0
    0x2220, 0x2207, 0x00AE, 0x00A9, 0x2122, 0x220F, 0x221A, 0x22C5, 0x00AC, 0x2227, 0x2228, 0x21D4, 0x21D0, 0x21D1,
    0x21D2, 0x21D3,
    // 0xE0, 0xF0
    0x25CA, 0x2329, 0, 0, 0, 0x2211, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x232A, 0x222B, 0x2320, 0, 0x2321, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0};

// The Wingdings glyphs that Word uses as list bullets and check marks.
char32_t WingdingsGlyph(std::uint8_t b) {
  // Any byte not listed returns 0, which Flush treats as having no glyph: an ASCII byte is then
  // kept as it stands and a higher one goes through the default code page.
  switch (b) {
    case 0x6C: return 0x25CF;
    case 0x6E: return 0x25A0;
    case 0x6F: return 0x25A1;
    case 0x71: return 0x2751;
    case 0x75: return 0x25C6;
    case 0x76: return 0x2756;
    case 0x9F: return 0x2022;
    case 0xA7: return 0x25AA;
    case 0xA8: return 0x25FB;
    case 0xD8: return 0x27A2;
    case 0xFB: return 0x2717;
    case 0xFC: return 0x2713;
    case 0xFE: return 0x2611;
    default: return 0;
  }
}

// Decides whether a run of pure ASCII bytes may be copied straight to the output for this page
// without a converter; the pages 1140 to 1149 are refused along with the listed ones.
bool AsciiCompatible(std::int32_t cp) {
  // EBCDIC, UTF-16/32, UTF-7 and the ISO-2022 and HZ families give other meanings to ASCII bytes.
  switch (cp) {
    case 37: case 500: case 870: case 875: case 1026: case 1047: case 1200: case 1201: case 12000:
    case 12001: case 65000: case 50220: case 50221: case 50222: case 50225: case 50227: case 52936: case 20273:
    case 20277: case 20278: case 20280: case 20284: case 20285: case 20290: case 20297: case 20420: case 20423:
    case 20424: case 20833: case 20838: case 20871: case 20880: case 20905: case 20924: case 21025:
      return false;
    default:
      return !(cp >= 1140 && cp <= 1149);
  }
}

// The bytes that end a run of plain text.
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> special{};
  // NUL, CR and LF end a run so that Next can drop them; braces and backslash end it so that they
  // come back as tokens of their own.
  for (const std::uint8_t c : {'{', '}', '\\', '\r', '\n', '\0'}) special[c] = true;
  return special;
}();

}  // namespace

// Skips line breaks and NUL bytes. Any other non-special byte starts a Text run that reaches to
// the next special byte, so the run holds at least one byte and points into the input without a
// copy.
Token Lexer::Next() {
  const std::size_t n = data_.size();
  while (pos_ < n) {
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
        const std::uint8_t* const d = data_.data();
        // The run begins at the byte the switch has just consumed.
        const std::size_t start = pos_ - 1;
        std::size_t pos = pos_;
        while (pos < n && !kSpecial[d[pos]]) ++pos;
        pos_ = pos;
        Token t = MakeToken(TokenKind::Text);
        t.word = std::string_view(reinterpret_cast<const char*>(d + start), pos - start);
        return t;
      }
    }
  }
  return MakeToken(TokenKind::End);
}

// Called with pos_ just past a backslash. A backslash that is the last byte gives End and is
// dropped. A letter starts a control word with an optional signed number and one optional space
// delimiter. Any other byte is a control symbol, except \'hh with two hex digits, which becomes a
// Byte token.
Token Lexer::Control() {
  const std::size_t n = data_.size();
  if (pos_ >= n) return MakeToken(TokenKind::End);
  const std::uint8_t c = data_[pos_];
  if (IsAlpha(c)) {
    // A local position: the compiler cannot tell the bytes read from the member.
    const std::uint8_t* const d = data_.data();
    std::size_t pos = pos_;
    const std::size_t start = pos;
    while (pos < n && IsAlpha(d[pos])) ++pos;
    Token t = MakeToken(TokenKind::Word);
    // Control words are at most 32 letters; longer ones match nothing.
    t.word = std::string_view(reinterpret_cast<const char*>(d + start), std::min<std::size_t>(pos - start, 33));
    bool negative = false;
    // A minus counts only when a digit follows it: in "\fs-x" the minus is not consumed and is
    // later read as text.
    if (pos + 1 < n && d[pos] == '-' && IsDigit(d[pos + 1])) {
      negative = true;
      ++pos;
    }
    if (pos < n && IsDigit(d[pos])) {
      std::int64_t value = 0;
      while (pos < n && IsDigit(d[pos])) {
        if (value < (std::int64_t(1) << 40)) value = value * 10 + (d[pos] - '0');
        ++pos;
      }
      if (negative) value = -value;
      t.hasParam = true;
      t.param = std::int32_t(std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX));
    }
    // Only one space is the word's delimiter; a second space is text.
    if (pos < n && d[pos] == ' ') ++pos;
    if (t.word == "bin") {
      // Raw bytes carry no text: skip them, never past the end.
      const std::uint64_t count = t.hasParam && t.param > 0 ? std::uint64_t(t.param) : 0;
      // The count starts after the delimiter space. A missing, zero or negative count skips
      // nothing, and a count past the end stops at the end.
      pos += std::size_t(std::min<std::uint64_t>(count, n - pos));
      t.kind = TokenKind::Bin;
    }
    pos_ = pos;
    return t;
  }
  ++pos_;
  // A \' without two hex digits after it falls through and comes back as the symbol '\''.
  if (c == '\'') {
    if (n - pos_ >= 2 && HexDigitValue(data_[pos_]) >= 0 && HexDigitValue(data_[pos_ + 1]) >= 0) {
      Token t = MakeToken(TokenKind::Byte);
      t.ch = std::uint8_t(HexDigitValue(data_[pos_]) * 16 + HexDigitValue(data_[pos_ + 1]));
      pos_ += 2;
      return t;
    }
  }
  return MakeToken(TokenKind::Symbol, c);
}

// Counts tokens and tracks brace depth; only tokens directly in the document group (depth 1)
// decide. \fromhtml (but not \fromhtml0) and \fromtext settle the kind. \par, visible text, any
// symbol, byte or \bin at that depth, the document group closing, or the end of input all mean the
// document is one of its own. Words in deeper groups, such as the font table, are passed over.
Encapsulation EncapsulationDetector::Decide(const Token& t) {
  // A header longer than this is a document's own.
  if (tokens_ >= 10000) return Encapsulation::None;
  // A text run counts one per byte, so a long run uses up the 10000 budget as fast as that many
  // tokens would.
  tokens_ += t.kind == TokenKind::Text ? t.word.size() : 1;
  switch (t.kind) {
    case TokenKind::End:
      return Encapsulation::None;
    case TokenKind::Open:
      ++depth_;
      break;
    case TokenKind::Close:
      if (--depth_ <= 0) return Encapsulation::None;
      break;
    case TokenKind::Word:
      if (depth_ != 1) break;
      if (t.word == "fromhtml" && (!t.hasParam || t.param != 0)) return Encapsulation::Html;
      if (t.word == "fromtext") return Encapsulation::Text;
      if (t.word == "par") return Encapsulation::None;
      break;
    case TokenKind::Text:
      // Blank text of spaces and tabs between header words does not end the header.
      if (depth_ == 1 && t.word.find_first_not_of(" \t") != std::string_view::npos) return Encapsulation::None;
      break;
    default:
      if (depth_ == 1) return Encapsulation::None;
  }
  return Encapsulation::Undecided;
}

void AppendUtf8(std::string& out, char32_t c) {
  // U8_APPEND_UNSAFE does not check its input, so invalid scalars are replaced first.
  if (U_IS_SURROGATE(c) || c > 0x10FFFF) c = 0xFFFD;
  char bytes[U8_MAX_LENGTH];
  std::int32_t length = 0;
  U8_APPEND_UNSAFE(bytes, length, c);
  out.append(bytes, std::size_t(length));
}

// Unlisted charsets return 0 and leave the choice of page to the caller.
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

ByteDecoder::ByteDecoder() = default;
ByteDecoder::~ByteDecoder() = default;

// Empties the pending bytes into `out`. Each call Finishes the transcoder, so a lead byte left at
// the end of one run is never joined to the bytes of the next run.
void ByteDecoder::Flush(std::string& out) {
  if (pending_.empty()) return;
  if (codePage_ == kSymbolFontPage || codePage_ == kWingdingsFontPage) {
    for (const std::uint8_t b : pending_) {
      char32_t glyph = 0;
      // Symbol has no entries below 0x20; Wingdings is looked up for every byte.
      if (codePage_ == kSymbolFontPage && b >= 0x20) glyph = kSymbolFont[b - 0x20];
      if (codePage_ == kWingdingsFontPage) glyph = WingdingsGlyph(b);
      if (glyph == 0 && b < 0x80) {
        out += char(b);
      } else if (glyph == 0) {
        // A byte with no glyph is converted alone and the converter is finished at once, so no
        // partial state is kept between bytes.
        auto& transcoder = Transcoder(kDefaultCodePage);
        transcoder.Feed(&b, 1, out);
        transcoder.Finish(out);
      } else {
        AppendUtf8(out, glyph);
      }
    }
    pending_.clear();
    return;
  }
  // Pure ASCII under an ASCII-compatible page comes out unchanged without the converter; e.g.
  // "abc" under 1252 is appended as it stands, but under an EBCDIC page it is transcoded.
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

// Returns a converter to UTF-8 for `cp`, or for kDefaultCodePage as a fallback; it lives in cache_
// as long as the decoder does, and the returned reference stays valid because map nodes do not
// move.
OrvaneStringUtilities::TextTranscoder& ByteDecoder::Transcoder(std::int32_t cp) {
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

}  // namespace OrvaneMIMEEngineCommon::rtf
