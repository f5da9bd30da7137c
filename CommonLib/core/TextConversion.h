#pragma once
// Conversions between byte strings in any known code page, UTF-16, wide
// strings (UTF-32, one wchar_t per code point) and UTF-8, through ICU.
//
// Encodings are the shared entries of TextEncoding.h and must not be empty.
// A converter that cannot be opened throws std::runtime_error naming the
// operation and the charset; malformed input or characters the target lacks
// become substitution characters. Output is never cut short by a size guess:
// targets grow until the whole text is converted.
#include "core/TextEncoding.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct UConverter;

namespace OrvaneStringUtilities {

struct UConverterCloser {
  void operator()(UConverter* converter) const noexcept;
};
using UConverterPtr = std::unique_ptr<UConverter, UConverterCloser>;

std::u16string MultiBytesToUTF16LEBytes(const void* bytes, std::size_t count, const TextEncodingInfoPtr& encoding);
std::vector<unsigned char> UTF16LEBytesToMultiBytes(const void* bytes, std::size_t count,
                                                    const TextEncodingInfoPtr& encoding);

std::wstring MultiBytesToWString(const std::vector<unsigned char>& bytes, const TextEncodingInfoPtr& encoding);
std::vector<unsigned char> WStringToMultiBytes(const std::wstring& text, const TextEncodingInfoPtr& encoding);

// UTF-16LE bytes, no byte-order mark, no terminator.
std::vector<unsigned char> WStringToUTF16LEBytes(const std::wstring& text);
std::wstring UTF16LEBytesToWString(const void* bytes, std::size_t count);

std::string MultiBytesToUTF8(const std::vector<unsigned char>& bytes, const TextEncodingInfoPtr& encoding);
std::string UTF16LEBytesToUTF8(const void* bytes, std::size_t count);
std::string WStringToUTF8(const std::wstring& text);
std::wstring UTF8ToWString(const std::string& text);

// Converts source into destination and returns the bytes stored (at most
// capacity, never a terminator). When the whole text does not fit, what is
// stored is the conversion of the longest run of whole characters that fits,
// closing shift sequence included, and the rest is dropped: use TextTranscoder
// to convert a text of unknown length. An empty result leaves destination as is.
std::uint64_t TranscodeToBuffer(const void* source, std::size_t sourceCount, const TextEncodingInfoPtr& sourceEncoding,
                                void* destination, std::size_t capacity, const TextEncodingInfoPtr& destinationEncoding);

// Percent-encodes every byte other than A-Z, a-z, 0-9, '-', '.', '_' and '~'
// (RFC 3986 unreserved), hex digits in upper case. Empty on empty input or failure.
std::string URLEscape(const std::string& text);

// Paths and names: UTF-8 whatever the process locale. Text that is not valid
// Unicode (or UTF-8) throws boost::system::system_error (illegal byte sequence).
// Narrow paths go to the system as they are; wide ones through these, never
// through std::filesystem's own wide conversion, which follows the C
// library's LC_CTYPE (ASCII when LANG is unset).
std::string ToNarrowString(const std::wstring& text);
std::wstring ToWString(const std::string& text);

// Length of the well-formed UTF-8 sequence at p[0..n) (n >= 1) and its code point
// in c; 0 when there is none (an overlong form, a surrogate, past U+10FFFF, cut short).
inline std::size_t DecodeUTF8Sequence(const unsigned char* p, std::size_t n, std::uint32_t& c) {
  const unsigned char lead = p[0];
  std::size_t extra;
  std::uint32_t minimum;
  if (lead < 0x80) {
    c = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    c = lead & 0x1F, extra = 1, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    c = lead & 0x0F, extra = 2, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    c = lead & 0x07, extra = 3, minimum = 0x10000;
  } else {
    return 0;
  }
  if (extra > n - 1) return 0;
  for (std::size_t k = 1; k <= extra; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    c = (c << 6) | (p[k] & 0x3F);
  }
  if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return extra + 1;
}

// Streaming conversion of one text fed in chunks of any size: a character split
// between two chunks is carried over, not replaced. Throws std::runtime_error
// when either converter cannot be opened.
class TextTranscoder {
 public:
  TextTranscoder(const TextEncodingInfoPtr& sourceEncoding, const TextEncodingInfoPtr& destinationEncoding);
  TextTranscoder(const TextTranscoder&) = delete;
  TextTranscoder& operator=(const TextTranscoder&) = delete;

  // Converts the chunk and appends what is complete to out.
  void Feed(const void* data, std::size_t count, std::string& out);
  // Ends the text: appends what the converters still hold (a truncated last
  // character becomes a substitution character, a stateful encoding shifts
  // back) and makes the object ready for a new text.
  void Finish(std::string& out);

 private:
  void Convert(const char* data, std::size_t count, bool flush, std::string& out);

  UConverterPtr source_;
  UConverterPtr target_;
  char16_t pivot_[1024];
  char16_t* pivotSource_ = pivot_;
  char16_t* pivotTarget_ = pivot_;
};

}  // namespace OrvaneStringUtilities

// The engine's own code calls these unqualified.
namespace OrvaneMIMEEngineCommon {
using OrvaneStringUtilities::MultiBytesToUTF16LEBytes;
using OrvaneStringUtilities::MultiBytesToUTF8;
using OrvaneStringUtilities::MultiBytesToWString;
using OrvaneStringUtilities::TextTranscoder;
using OrvaneStringUtilities::ToNarrowString;
using OrvaneStringUtilities::DecodeUTF8Sequence;
using OrvaneStringUtilities::ToWString;
using OrvaneStringUtilities::TranscodeToBuffer;
using OrvaneStringUtilities::URLEscape;
using OrvaneStringUtilities::UTF16LEBytesToMultiBytes;
using OrvaneStringUtilities::UTF16LEBytesToUTF8;
using OrvaneStringUtilities::UTF16LEBytesToWString;
using OrvaneStringUtilities::UTF8ToWString;
using OrvaneStringUtilities::WStringToMultiBytes;
using OrvaneStringUtilities::WStringToUTF16LEBytes;
using OrvaneStringUtilities::WStringToUTF8;
using OrvaneStringUtilities::FindEncodingByCodePage;
using OrvaneStringUtilities::GetAllEncodings;
using OrvaneStringUtilities::GetUTF16LEEncoding;
using OrvaneStringUtilities::GetUTF32LEEncoding;
using OrvaneStringUtilities::GetUTF8Encoding;
}  // namespace OrvaneMIMEEngineCommon
