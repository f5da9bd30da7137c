#pragma once
// The pieces every RTF reader of the engine shares: a tokenizer that never
// reads past its input, and a decoder of \'hh bytes through Windows code pages.
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace OrvaneStringUtilities {
class TextTranscoder;
}

namespace OrvaneMIMEEngineCommon::rtf {

constexpr std::int32_t kDefaultCodePage = 1252;

// Code pages of the two symbol fonts whose glyph codes we map to Unicode.
constexpr std::int32_t kSymbolFontPage = -2;
constexpr std::int32_t kWingdingsFontPage = -3;

enum class TokenKind { End, Open, Close, Word, Symbol, Byte, Text, Bin };

struct Token {
  TokenKind kind = TokenKind::End;
  std::string_view word;  // control word name
  bool hasParam = false;
  std::int32_t param = 0;
  std::uint8_t ch = 0;  // Symbol, Byte and Text
};

// Splits RTF into tokens. Line breaks and NUL bytes of the RTF text itself are
// dropped; \binN data is skipped (never past the end) and reported as Bin.
class Lexer {
 public:
  explicit Lexer(std::span<const std::uint8_t> data) : data_(data) {}
  Token Next();

 private:
  Token Control();

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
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
  bool Empty() const { return pending_.empty(); }
  void Flush(std::string& out);

 private:
  OrvaneStringUtilities::TextTranscoder& Transcoder(std::int32_t cp);

  std::vector<std::uint8_t> pending_;
  std::int32_t codePage_ = kDefaultCodePage;
  std::map<std::int32_t, std::unique_ptr<OrvaneStringUtilities::TextTranscoder>> cache_;
};

}  // namespace OrvaneMIMEEngineCommon::rtf
