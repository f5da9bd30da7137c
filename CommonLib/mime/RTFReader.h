#pragma once
// The pieces every RTF reader of the engine shares: a tokenizer that never
// reads past its input, and a decoder of \'hh bytes through Windows code pages.
#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace OrvaneStringUtilities {
class TextTranscoder;
}

namespace OrvaneMIMEEngineCommon::rtf {

constexpr std::int32_t kDefaultCodePage = 1252;

// Group states kept on the stack; deeper groups of a hostile file share the
// state of the deepest kept one and carry no text.
constexpr std::size_t kMaxStateDepth = 512;

// Code pages of the two symbol fonts whose glyph codes we map to Unicode.
constexpr std::int32_t kSymbolFontPage = -2;
constexpr std::int32_t kWingdingsFontPage = -3;

enum class TokenKind { End, Open, Close, Word, Symbol, Byte, Text, Bin };

struct Token {
  TokenKind kind = TokenKind::End;
  std::string_view word;  // control word name; for Text, the run of plain text bytes (never empty)
  bool hasParam = false;
  std::int32_t param = 0;
  std::uint8_t ch = 0;  // Symbol and Byte
};

// Control words that stand for one character.
inline constexpr std::pair<std::string_view, char32_t> kCharacterWords[] = {
    {"emdash", 0x2014},  {"endash", 0x2013},    {"bullet", 0x2022},    {"lquote", 0x2018},
    {"rquote", 0x2019},  {"ldblquote", 0x201C}, {"rdblquote", 0x201D}, {"emspace", 0x2003},
    {"enspace", 0x2002}, {"qmspace", 0x2005},   {"zwj", 0x200D},       {"zwnj", 0x200C},
    {"ltrmark", 0x200E}, {"rtlmark", 0x200F},   {"zwbo", 0x200B}};

// Splits RTF into tokens. Line breaks and NUL bytes of the RTF text itself are
// dropped; \binN data is skipped (never past the end) and reported as Bin.
// Plain text comes as one Text token per run of bytes up to the next brace,
// backslash, line break or NUL.
class Lexer {
 public:
  explicit Lexer(std::span<const std::uint8_t> data) : data_(data) {}
  Token Next();

 private:
  Token Control();

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// What a document's header declares it holds: HTML or text that Outlook
// encapsulated in RTF (\fromhtml1, \fromtext) is declared before the first
// text of the document group.
enum class Encapsulation { Undecided, None, Html, Text };

// Reads the header from the document's tokens, fed in order, until it can tell.
class EncapsulationDetector {
 public:
  Encapsulation Feed(const Token& t) {
    if (result_ == Encapsulation::Undecided) result_ = Decide(t);
    return result_;
  }

 private:
  Encapsulation Decide(const Token& t);

  int depth_ = 0;
  std::size_t tokens_ = 0;  // a run of text counts a token per byte
  Encapsulation result_ = Encapsulation::Undecided;
};

// Appends `c` as UTF-8; surrogates and values past U+10FFFF become U+FFFD.
void AppendUtf8(std::string& out, char32_t c);

// Windows code page of an RTF \fcharset value; 0 means the document's own.
std::int32_t CodePageOfCharset(std::int32_t charset);

// Collects the bytes of a text run and decodes them through one code page, so
// that a double-byte character given as two \'hh stays whole.
class ByteDecoder {
 public:
  ByteDecoder();
  ~ByteDecoder();
  ByteDecoder(const ByteDecoder&) = delete;
  ByteDecoder& operator=(const ByteDecoder&) = delete;

  void Add(std::uint8_t b, std::int32_t codePage, std::string& out) {
    if (!pending_.empty() && codePage != codePage_) Flush(out);
    codePage_ = codePage;
    pending_.push_back(b);
  }
  void Add(std::string_view bytes, std::int32_t codePage, std::string& out) {
    if (!pending_.empty() && codePage != codePage_) Flush(out);
    codePage_ = codePage;
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  }
  bool Empty() const { return pending_.empty(); }
  void Flush(std::string& out);

 private:
  OrvaneStringUtilities::TextTranscoder& Transcoder(std::int32_t cp);

  std::vector<std::uint8_t> pending_;
  std::int32_t codePage_ = kDefaultCodePage;
  std::map<std::int32_t, std::unique_ptr<OrvaneStringUtilities::TextTranscoder>> cache_;
};

// The entity that stands for `c` in HTML text, or null when `c` stands for itself.
inline const char* HtmlEntity(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    default: return nullptr;
  }
}

// A fixed set of control words and what each means to a reader, looked up
// without hashing a std::string: few words, many lookups.
template <class Info>
class WordTable {
 public:
  // A word added again takes the later meaning.
  void Add(std::string_view word, Info info) {
    std::size_t k = Hash(word) & kMask;
    while (!slots_[k].word.empty() && slots_[k].word != word) k = (k + 1) & kMask;
    if (slots_[k].word.empty()) {
      if (++used_ > slots_.size() / 2) throw std::logic_error("RTF word table too small");
      slots_[k].word = word;
    }
    slots_[k].info = info;
  }

  const Info* Find(std::string_view word) const {
    for (std::size_t k = Hash(word) & kMask; !slots_[k].word.empty(); k = (k + 1) & kMask)
      if (slots_[k].word == word) return &slots_[k].info;
    return nullptr;
  }

 private:
  static constexpr std::size_t kMask = 1023;

  static std::uint32_t Hash(std::string_view word) {
    std::uint32_t h = std::uint32_t(word.size());
    for (const char c : word) h = h * 31 + std::uint8_t(c);
    return h ^ (h >> 10);
  }

  struct Slot {
    std::string_view word;
    Info info{};
  };
  std::array<Slot, kMask + 1> slots_{};
  std::size_t used_ = 0;
};

// The token walk of every RTF converter: group states on a stack, the
// fallback characters after \uN skipped, and a surrogate pair given as two
// \uN words joined; with `header_` given, the walk stops where the header
// shows encapsulated HTML or text. Derived supplies FlushBytes(),
// SilenceDeepGroup(), CloseGroup(const State& outer), AddRun(std::string_view)
// for a run of plain text bytes, AddByte(std::uint8_t) for a byte given as
// \'hh or an escaped brace or backslash, HandleWord(const Token&),
// HandleSymbol(std::uint8_t) and EmitChar(char32_t); State has `star`: the
// next word follows \*.
template <class Derived, class State>
class GroupWalker {
 protected:
  void Walk(std::span<const std::uint8_t> rtf) {
    Derived& self = static_cast<Derived&>(*this);
    Lexer lexer(rtf);
    std::vector<State> stack;
    std::size_t overflow = 0;
    while (true) {
      const Token t = lexer.Next();
      if (header_) {
        const Encapsulation found = header_->Feed(t);
        if (found == Encapsulation::Html || found == Encapsulation::Text) return;
        if (found == Encapsulation::None) header_ = nullptr;
      }
      if (t.kind == TokenKind::End) break;
      const bool isByte = t.kind == TokenKind::Text || t.kind == TokenKind::Byte;
      if (!isByte) self.FlushBytes();

      if (t.kind == TokenKind::Text) {
        std::string_view text = t.word;
        // The fallback characters that follow \uN.
        if (skipLeft_ > 0) {
          const std::size_t skipped = std::min<std::size_t>(std::size_t(skipLeft_), text.size());
          skipLeft_ -= std::int32_t(skipped);
          text.remove_prefix(skipped);
          if (text.empty()) continue;
        }
        DropHighSurrogate();
        state_.star = false;
        self.AddRun(text);
        continue;
      }

      if (t.kind == TokenKind::Open || t.kind == TokenKind::Close) {
        skipLeft_ = 0;
        if (t.kind == TokenKind::Open) {
          if (stack.size() >= kMaxStateDepth) {
            ++overflow;
            self.SilenceDeepGroup();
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
          self.CloseGroup(stack.back());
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
        case TokenKind::Byte:
          state_.star = false;
          self.AddByte(t.ch);
          break;
        case TokenKind::Word:
          self.HandleWord(t);
          break;
        case TokenKind::Symbol:
          self.HandleSymbol(t.ch);
          break;
        default:
          state_.star = false;
          break;
      }
    }
    self.FlushBytes();
    DropHighSurrogate();
  }

  // The unit of \uN (negative N counts from 65536); a high surrogate waits
  // for the low one of the next \uN.
  void EmitUnicode(std::int32_t param) {
    Derived& self = static_cast<Derived&>(*this);
    const char32_t unit = char32_t(param < 0 ? param + 65536 : param) & 0xFFFF;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      DropHighSurrogate();
      highSurrogate_ = unit;
      return;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF && highSurrogate_) {
      self.EmitChar(0x10000 + ((highSurrogate_ - 0xD800) << 10) + (unit - 0xDC00));
      highSurrogate_ = 0;
      return;
    }
    DropHighSurrogate();
    self.EmitChar(unit);
  }

  // A high surrogate with no low one after it.
  void DropHighSurrogate() {
    if (!highSurrogate_) return;
    highSurrogate_ = 0;
    static_cast<Derived&>(*this).EmitChar(0xFFFD);
  }

  State state_;
  EncapsulationDetector* header_ = nullptr;
  std::int32_t skipLeft_ = 0;  // fallback characters of \uN still to skip
  char32_t highSurrogate_ = 0;
};

}  // namespace OrvaneMIMEEngineCommon::rtf
