#include "mime/MIMEUtils.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <boost/algorithm/string/trim.hpp>
#include <boost/regex.hpp>

#include "core/TextConversion.h"

namespace OrvaneMIMEEngineCommon {

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHexDigits[] = "0123456789ABCDEF";

// RFC 2047: an encoded word is at most 75 characters; "=?utf-8?B?" and "?="
// take 12, leaving 63, so 60 base64 characters = 45 bytes per word.
constexpr std::size_t kEncodedWordMaxBytes = 45;
constexpr std::size_t kEncodedWordOverhead = 12;
// Header lines are kept to 78 characters where a fold point exists (RFC 5322),
// lines with encoded words to 76 (RFC 2047).
constexpr std::size_t kHeaderLineLimit = 78;
constexpr std::size_t kEncodedLineLimit = 76;
// RFC 2045: quoted-printable lines are at most 76 characters including the
// "=" of a soft break.
constexpr std::size_t kQPMaxBeforeBreak = 75;

// Header text must never carry a line break: an injected CR or LF would start a
// new header line. A break followed by white space is an existing fold and is
// unfolded; a break at the end is dropped; any other becomes one blank.
std::wstring RemoveLineBreaks(const std::wstring& text) {
  if (text.find_first_of(L"\r\n") == std::wstring::npos) return text;
  std::wstring clean;
  clean.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    wchar_t c = text[i];
    if (c != L'\r' && c != L'\n') {
      clean.push_back(c);
      continue;
    }
    if (c == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') ++i;
    bool atEnd = i + 1 >= text.size();
    bool beforeBlank = !atEnd && (text[i + 1] == L' ' || text[i + 1] == L'\t');
    if (!atEnd && !beforeBlank) clean.push_back(L' ');
  }
  return clean;
}

std::size_t CurrentColumn(const std::string& out) {
  std::size_t lastLF = out.rfind('\n');
  return lastLF == std::string::npos ? out.size() : out.size() - lastLF - 1;
}

bool IsUTF8Continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

bool IsCharBoundary(const std::string& utf8, std::size_t i) {
  return i >= utf8.size() || !IsUTF8Continuation(static_cast<unsigned char>(utf8[i]));
}

// End of the next encoded word's bytes. A word never cuts a UTF-8 character
// (RFC 2047: each word holds whole characters). Where possible it also holds a
// multiple of 3 bytes, so that its base64 has no "=" padding: some readers
// join adjacent words before decoding and stop at padding in the middle.
std::size_t WordEnd(const std::string& utf8, std::size_t pos, std::size_t maxBytes) {
  std::size_t limit = std::min(utf8.size(), pos + maxBytes);
  if (limit == utf8.size()) return limit;
  for (std::size_t end = limit - (limit - pos) % 3; end > pos; end -= 3)
    if (IsCharBoundary(utf8, end)) return end;
  std::size_t end = limit;
  while (end > pos && !IsCharBoundary(utf8, end)) --end;
  if (end == pos) {  // not valid UTF-8: take the whole run
    end = pos + 1;
    while (!IsCharBoundary(utf8, end)) ++end;
  }
  return end;
}

void AppendEncodedWords(const std::string& utf8, std::string& out, const std::string& newline) {
  std::size_t column = CurrentColumn(out);
  std::size_t pos = 0;
  bool first = true;
  while (pos < utf8.size()) {
    std::size_t maxBytes = kEncodedWordMaxBytes;
    if (first && !newline.empty()) {
      std::size_t room = column + kEncodedWordOverhead < kEncodedLineLimit
                             ? (kEncodedLineLimit - column - kEncodedWordOverhead) / 4 * 3
                             : 0;
      if (room < 6) {
        // Too little room left on this line for a useful word.
        if (column > 0) {
          out += newline;
          out += ' ';
        }
      } else {
        maxBytes = std::min(maxBytes, room);
      }
    } else if (!first) {
      if (newline.empty()) {
        out += ' ';
      } else {
        out += newline;
        out += ' ';
      }
    }
    first = false;
    std::size_t end = WordEnd(utf8, pos, maxBytes);
    out += "=?utf-8?B?";
    out += Base64Encode(utf8.data() + pos, end - pos);
    out += "?=";
    pos = end;
  }
}

// Appends ASCII header text, folding at existing blanks when a line would pass
// 78 characters.
void AppendFoldedASCII(const std::string& text, std::string& out, const std::string& newline) {
  if (newline.empty()) {
    out += text;
    return;
  }
  std::size_t column = CurrentColumn(out);
  std::size_t pos = 0;
  bool firstWord = true;
  while (pos <= text.size()) {
    std::size_t blank = text.find(' ', pos);
    std::size_t wordEnd = blank == std::string::npos ? text.size() : blank;
    std::size_t wordLen = wordEnd - pos;
    if (!firstWord) {
      if (wordLen > 0 && column + 1 + wordLen > kHeaderLineLimit && column > 1) {
        out += newline;
        column = 0;
      }
      out += ' ';
      ++column;
    }
    out.append(text, pos, wordLen);
    column += wordLen;
    firstWord = false;
    if (blank == std::string::npos) break;
    pos = blank + 1;
  }
}

}  // namespace

int EncodeMIMEWord(const std::wstring& text, bool quote, std::string& out,
                   const std::string& newline) {
  if (text.empty()) return 1;
  std::string utf8 = WStringToUTF8(RemoveLineBreaks(text));
  if (utf8.empty()) return 1;
  bool ascii = std::none_of(utf8.begin(), utf8.end(),
                            [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  if (!ascii) {
    AppendEncodedWords(utf8, out, newline);
    return 0;
  }
  if (!quote) {
    AppendFoldedASCII(utf8, out, newline);
    return 1;
  }
  std::string quoted;
  quoted.reserve(utf8.size() + 2);
  quoted += '"';
  for (char c : utf8) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  AppendFoldedASCII(quoted, out, newline);
  return 1;
}

namespace {

// Two base64 characters for each 12-bit value: a group of three bytes takes two
// look-ups instead of four (attachments make this the hot loop of a conversion).
struct Base64PairTable {
  char pair[4096][2];
};

constexpr Base64PairTable MakeBase64Pairs() {
  Base64PairTable table{};
  for (int i = 0; i < 4096; ++i) {
    table.pair[i][0] = kBase64Alphabet[i >> 6];
    table.pair[i][1] = kBase64Alphabet[i & 0x3F];
  }
  return table;
}

constexpr Base64PairTable kBase64Pairs = MakeBase64Pairs();

void EncodeBase64Group(std::uint32_t v, char* o) {
  std::memcpy(o, kBase64Pairs.pair[v >> 12], 2);
  std::memcpy(o + 2, kBase64Pairs.pair[v & 0xFFF], 2);
}

std::uint32_t Load3(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
}

// Encodes `groups` whole groups of three bytes at `o`; returns the end. Two
// groups are taken from one eight-byte read, one from a four-byte read, while
// the reads stay within the groups.
char* EncodeBase64Groups(const unsigned char* p, std::size_t groups, char* o) {
  if (groups == 0) return o;
  for (; groups > 2; groups -= 2, p += 6, o += 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    EncodeBase64Group(static_cast<std::uint32_t>(v >> 40), o);
    EncodeBase64Group(static_cast<std::uint32_t>(v >> 16) & 0xFFFFFF, o + 4);
  }
  for (; groups > 1; --groups, p += 3, o += 4) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
    EncodeBase64Group(v >> 8, o);
  }
  EncodeBase64Group(Load3(p), o);
  return o + 4;
}

constexpr std::size_t kBase64LineBytes = 57;
constexpr std::size_t kBase64LineChars = kBase64LineBytes / 3 * 4;

using LinesEncoder = char* (*)(const unsigned char* p, std::size_t lines, const std::string& separator, char* out);

char* EncodeBase64LinesScalar(const unsigned char* p, std::size_t lines, const std::string& separator, char* out) {
  for (std::size_t line = 0; line < lines; ++line, p += kBase64LineBytes) {
    out = EncodeBase64Groups(p, kBase64LineBytes / 3, out);
    std::memcpy(out, separator.data(), separator.size());
    out += separator.size();
  }
  return out;
}

#if defined(__x86_64__)
// 24 bytes as 32 base64 characters: the first 12 are bytes 0..11 of `low`,
// the others bytes kHighFrom..kHighFrom+11 of `high`. Each lane spreads every
// 3 bytes into 4 six-bit values with two multiplies, and turns the values into
// characters by adding an offset looked up by their range.
template <int kHighFrom>
__attribute__((target("avx2"))) inline __m256i EncodeBase64Step(const unsigned char* low, const unsigned char* high) {
  const __m256i in = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
  constexpr char h = kHighFrom;
  const __m256i spread = _mm256_shuffle_epi8(
      in, _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, h + 1, h + 0, h + 2, h + 1, h + 4, h + 3,
                           h + 5, h + 4, h + 7, h + 6, h + 8, h + 7, h + 10, h + 9, h + 11, h + 10));
  const __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(spread, _mm256_set1_epi32(0x0FC0FC00)),
                                        _mm256_set1_epi32(0x04000040));
  const __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(spread, _mm256_set1_epi32(0x003F03F0)),
                                        _mm256_set1_epi32(0x01000010));
  const __m256i values = _mm256_or_si256(ac, bd);
  // 0..25 -> 13, 26..51 -> 0, 52..61 -> 1..10, 62 -> 11, 63 -> 12
  __m256i range = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
  const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), values);
  range = _mm256_or_si256(range, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
  const __m256i offsets = _mm256_setr_epi8(
      'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
      '+' - 62, '/' - 63, 'A', 0, 0, 'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
      '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  return _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, range));
}

// A line is three steps of 24 bytes: 0..23, 24..47 and 33..56, whose first
// characters repeat those of the second. No read passes the line's end.
__attribute__((target("avx2"))) char* EncodeBase64LinesAvx2(const unsigned char* p, std::size_t lines,
                                                            const std::string& separator, char* out) {
  const std::size_t size = separator.size();
  const char first = size > 0 ? separator[0] : 0;
  const char second = size > 1 ? separator[1] : 0;
  for (std::size_t line = 0; line < lines; ++line, p += kBase64LineBytes) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), EncodeBase64Step<0>(p, p + 12));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), EncodeBase64Step<0>(p + 24, p + 36));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 44), EncodeBase64Step<4>(p + 33, p + 41));
    out += kBase64LineChars;
    if (size == 2) {
      out[0] = first;
      out[1] = second;
    } else if (size == 1) {
      out[0] = first;
    } else {
      std::memcpy(out, separator.data(), size);
    }
    out += size;
  }
  return out;
}
#endif

LinesEncoder ChooseLinesEncoder() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) return EncodeBase64LinesAvx2;
#endif
  return EncodeBase64LinesScalar;
}

}  // namespace

std::string Base64Encode(const void* bytes, std::size_t length) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  std::string encoded((length + 2) / 3 * 4, '=');
  char* o = EncodeBase64Groups(p, length / 3, encoded.data());
  const std::size_t i = length / 3 * 3;
  const std::size_t rest = length - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t(p[i]) << 16;
    if (rest == 2) v |= std::uint32_t(p[i + 1]) << 8;
    o[0] = kBase64Alphabet[(v >> 18) & 0x3F];
    o[1] = kBase64Alphabet[(v >> 12) & 0x3F];
    if (rest == 2) o[2] = kBase64Alphabet[(v >> 6) & 0x3F];
  }
  return encoded;
}

char* EncodeBase64Lines(const void* bytes, std::size_t lines, const std::string& separator, char* out) {
  static const LinesEncoder encode = ChooseLinesEncoder();
  return encode(static_cast<const unsigned char*>(bytes), lines, separator, out);
}

char* EncodeBase64LinesPortable(const void* bytes, std::size_t lines, const std::string& separator, char* out) {
  return EncodeBase64LinesScalar(static_cast<const unsigned char*>(bytes), lines, separator, out);
}

void FormatMailAddress(const std::wstring& name, const std::wstring& address,
                       const std::wstring& addressType, const std::wstring& smtpAddress,
                       const std::wstring& furtherAddress, std::string& out,
                       const std::string& newline) {
  if (!name.empty()) EncodeMIMEWord(name, true, out, newline);
  const std::wstring* chosen = nullptr;
  if (!address.empty() && (addressType.empty() || addressType == L"SMTP"))
    chosen = &address;
  else if (!smtpAddress.empty())
    chosen = &smtpAddress;
  else if (LooksLikeEmailAddressW(furtherAddress.c_str()))
    chosen = &furtherAddress;
  if (chosen == nullptr) return;
  if (name.empty()) EncodeMIMEWord(*chosen, true, out, newline);
  if (!newline.empty() && CurrentColumn(out) + chosen->size() + 3 > kHeaderLineLimit &&
      CurrentColumn(out) > 1)
    out += newline;
  out += " <";
  // The address itself is never folded: no line break inside angle brackets.
  EncodeMIMEWord(*chosen, false, out, std::string());
  out += ">";
}

bool LooksLikeEmailAddress(const char* text) {
  if (text == nullptr) return false;
  const char* at = std::strchr(text, '@');
  return at != nullptr && std::strchr(at + 1, '.') != nullptr;
}

bool LooksLikeEmailAddressW(const wchar_t* text) {
  if (text == nullptr) return false;
  std::wstring_view view(text);
  std::size_t at = view.find(L'@');
  return at != std::wstring_view::npos && view.find(L'.', at + 1) != std::wstring_view::npos;
}

void QuotedPrintableEncode(const std::string& text, std::ostream& out) {
  mime_detail::QuotedPrintableWriter writer(out);
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    bool last = i + 1 == n;
    if (b == '\r' || b == '\n') {
      // CR LF, LF and a lone CR are each one line end of the text.
      if (b == '\r' && !last && text[i + 1] == '\n') ++i;
      writer.Put("=0D=0A", 6);
    } else if ((b >= 33 && b <= 126 && b != '=') || ((b == ' ' || b == '\t') && !last)) {
      writer.Literal(static_cast<char>(b));
    } else {
      writer.Encoded(b);
    }
  }
  writer.Flush();
}

void WriteBase64Lines(const void* bytes, std::size_t length, std::ostream& out,
                      const std::string& separator) {
  if (length == 0) return;
  // No separator after the last line, even a full one.
  const std::size_t lines = (length - 1) / kBase64LineBytes;
  std::string encoded(lines * (kBase64LineChars + separator.size()), '\0');
  EncodeBase64Lines(bytes, lines, separator, encoded.data());
  encoded += Base64Encode(static_cast<const unsigned char*>(bytes) + lines * kBase64LineBytes,
                          length - lines * kBase64LineBytes);
  out.write(encoded.data(), static_cast<std::streamsize>(encoded.size()));
}

namespace mime_detail {

void QuotedPrintableWriter::Encoded(unsigned char b) {
  const char triple[3] = {'=', kHexDigits[b >> 4], kHexDigits[b & 0x0F]};
  Put(triple, 3);
}

void QuotedPrintableWriter::Put(const char* unit, std::size_t n) {
  if (column_ + n > kQPMaxBeforeBreak) {
    held_ += "=\r\n";
    column_ = 0;
  }
  held_.append(unit, n);
  column_ += n;
  if (held_.size() >= 4096) Flush();
}

void QuotedPrintableWriter::Flush() {
  out_.write(held_.data(), static_cast<std::streamsize>(held_.size()));
  held_.clear();
}

}  // namespace mime_detail

bool ExtractEmailAddresses(const std::wstring& text, std::vector<std::wstring>& out) {
  if (text.empty()) return true;
  static const boost::wregex pattern(
      L"[a-zA-Z0-9!#$%&'*+/=?^_`{|}~-]+(?:\\.[a-zA-Z0-9!#$%&'*+/=?^_`{|}~-]+)*@"
      L"(?:[a-zA-Z0-9](?:[a-zA-Z0-9-]*[a-zA-Z0-9])?\\.)+[a-zA-Z0-9](?:[a-zA-Z0-9-]*[a-zA-Z0-9])?");
  for (boost::wsregex_iterator it(text.begin(), text.end(), pattern), last; it != last; ++it)
    out.push_back(it->str());
  return true;
}

void FixNameAndAddress(std::wstring& name, std::wstring& address, bool extract) {
  boost::algorithm::trim(name);
  boost::algorithm::trim(address);
  if (name.empty() && !address.empty()) name = address;
  if (address.empty()) {
    if (!name.empty() && extract) {
      std::vector<std::wstring> found;
      ExtractEmailAddresses(name, found);
      if (!found.empty()) address = found.front();
    } else if (name.empty()) {
      name = L"-";
    }
  }
  if (address.empty()) address = name;
}

}  // namespace OrvaneMIMEEngineCommon
