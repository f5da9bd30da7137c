#pragma once
// Independent decoders and small helpers for the encoder tests: what the
// encoders write is read back through GMime's own transfer and header decoders.
// Shared by the MIME and the vCard / iCalendar text tests.
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ios>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/TextConversion.h"
#include "core/TextEncoding.h"

namespace encodertest {

template <auto Free>
struct c_free {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, c_free<g_object_unref>>;
using GCharPtr = std::unique_ptr<char, c_free<g_free>>;

inline void InitGMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// Decodes with GMime's base64 or quoted-printable decoder.
inline std::string GMimeDecode(const std::string& encoded, GMimeContentEncoding encoding) {
  InitGMime();
  GMimeEncoding state;
  g_mime_encoding_init_decode(&state, encoding);
  std::string out(g_mime_encoding_outlen(&state, encoded.size()) + 16, '\0');
  std::size_t n = g_mime_encoding_step(&state, encoded.data(), encoded.size(), out.data());
  n += g_mime_encoding_flush(&state, nullptr, 0, out.data() + n);
  out.resize(n);
  return out;
}

// Unfolds and decodes a header value the way a mail reader does.
inline std::string GMimeDecodeHeader(const std::string& value) {
  InitGMime();
  GCharPtr unfolded(g_mime_utils_header_unfold(value.c_str()));
  GCharPtr decoded(g_mime_utils_header_decode_text(nullptr, unfolded.get()));
  return decoded.get();
}

inline std::vector<std::string> SplitLines(const std::string& text, const std::string& newline) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  for (;;) {
    std::size_t next = text.find(newline, pos);
    lines.push_back(text.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
    if (next == std::string::npos) break;
    pos = next + newline.size();
  }
  return lines;
}

// CR LF, LF and CR as one LF each, and one line end at the very end dropped:
// the text an mboxrd writer is expected to give back after unquoting.
inline std::string NormaliseLineEnds(const std::string& text) {
  std::string normal;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      normal += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      normal += text[i];
    }
  }
  if (!normal.empty() && normal.back() == '\n') normal.pop_back();
  return normal;
}

// A reader that undoes mboxrd quoting: one ">" less on lines of one or more
// ">" followed by "From ".
inline std::string UnquoteMboxrd(const std::string& text) {
  std::string out;
  bool first = true;
  for (const std::string& line : SplitLines(text, "\n")) {
    if (!first) out += '\n';
    first = false;
    std::size_t depth = line.find_first_not_of('>');
    bool quotedFrom = depth != std::string::npos && depth > 0 && line.compare(depth, 5, "From ") == 0;
    out += quotedFrom ? line.substr(1) : line;
  }
  return out;
}

// UTF-8 of wide text, written apart from the converters under test.
inline std::string Utf8(const std::wstring& w) {
  std::string out;
  for (wchar_t c : w) {
    auto cp = static_cast<std::uint32_t>(c);
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// Named texts in several scripts, short and long.
inline const std::vector<std::pair<std::string, std::wstring>>& SampleTexts() {
  static const std::vector<std::pair<std::string, std::wstring>> texts = {
      {"ascii", L"Quarterly report: numbers (final) - please review"},
      {"latin", L"Réunion à Zürich: déjà vu, naïve façade, Ærøskøbing"},
      {"cjk", L"会議の議事録と来週の予定について確認してください。東京、大阪、北京、서울"},
      {"emoji", L"Party 🎉🎂🥳 tonight 🍕🍺 and more 👩‍👩‍👧‍👦 fun 😀"},
      {"long latin",
       std::wstring(40, L'é') + L" " + std::wstring(60, L'a') + L" " + std::wstring(50, L'ü')},
      {"long cjk", std::wstring(200, L'漢')},
      {"long emoji", std::wstring(120, L'\U0001F600')},
  };
  return texts;
}

// A seekable device that hands out at most `step` bytes per read, like a value
// whose storage is split into blocks; -1 at the end.
class ChoppyDevice {
 public:
  ChoppyDevice(std::string data, std::size_t step) : data_(std::move(data)), step_(step) {}
  std::streamsize read(char* buffer, std::streamsize n) {
    if (pos_ >= data_.size()) return -1;
    std::size_t take = std::min({static_cast<std::size_t>(n), step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, take, buffer);
    pos_ += take;
    return static_cast<std::streamsize>(take);
  }
  std::streampos seek(long long offset, std::ios_base::seekdir way) {
    long long base = way == std::ios_base::beg ? 0 : way == std::ios_base::cur ? pos_ : data_.size();
    pos_ = static_cast<std::size_t>(std::clamp<long long>(base + offset, 0, data_.size()));
    return static_cast<std::streamoff>(pos_);
  }

 private:
  std::string data_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

inline OrvaneStringUtilities::TextEncodingInfoPtr Encoding(int codePage) {
  auto e = OrvaneStringUtilities::FindEncodingByCodePage(codePage);
  EXPECT_TRUE(e && e->IsSupported()) << codePage;
  return e;
}

inline std::string Utf16LE(const std::wstring& text) {
  std::vector<unsigned char> bytes = OrvaneStringUtilities::WStringToUTF16LEBytes(text);
  return std::string(bytes.begin(), bytes.end());
}

// Text in several encodings with characters that straddle the read sizes.
struct EncodedSample {
  const char* name;
  int codePage;
  std::string bytes;
  std::string utf8;
};

inline std::vector<EncodedSample> Samples() {
  using namespace OrvaneStringUtilities;
  std::wstring cjk;
  for (int i = 0; i < 1500; ++i) cjk += (i % 7 == 0) ? L'\n' : static_cast<wchar_t>(0x4E00 + i % 500);
  std::wstring emoji;
  for (int i = 0; i < 900; ++i) emoji += (i % 3 == 0) ? std::wstring(L"a") : std::wstring(L"\U0001F600");
  std::string curly;  // Windows-1252 quotes and the euro sign, 3 UTF-8 bytes each
  for (int i = 0; i < 1024; ++i) curly += "\x93\x94\x80\x85"[i % 4];
  std::wstring curlyWide;
  for (int i = 0; i < 1024; ++i) curlyWide += L"\u201C\u201D\u20AC\u2026"[i % 4];
  std::wstring japanese;
  for (int i = 0; i < 1200; ++i) japanese += L"日本語のテキスト、"[i % 9];
  std::vector<unsigned char> sjis = WStringToMultiBytes(japanese, FindEncodingByCodePage(932));
  return {
      {"UTF-8 CJK", 65001, WStringToUTF8(cjk), WStringToUTF8(cjk)},
      {"UTF-16LE emoji (surrogate pairs)", 1200, Utf16LE(emoji), WStringToUTF8(emoji)},
      {"UTF-16LE odd offset", 1200, Utf16LE(L"x" + emoji), WStringToUTF8(L"x" + emoji)},
      {"Windows-1252 curly quotes and euro", 1252, curly, WStringToUTF8(curlyWide)},
      {"Shift_JIS double-byte", 932, std::string(sjis.begin(), sjis.end()), WStringToUTF8(japanese)},
  };
}

}  // namespace encodertest
