// Text decoding of string property values.
#include <vector>

#include "core/TextConversion.h"
#include "pstdb/ltp/property_bag.h"

namespace pstdb {

std::wstring decode_string8(const std::uint8_t* data, std::size_t n,
                            const std::shared_ptr<OrvaneStringUtilities::TextEncodingInfo>& enc) {
  if (n == 0) return {};
  // Unicode, 4096-byte and offline-cache files carry no encoding: their 8-bit strings
  // use the store's default code page rather than failing on an empty encoding.
  static const auto fallback = OrvaneStringUtilities::FindEncodingByCodePage(1252);
  const auto& use = enc ? enc : fallback;
  return OrvaneStringUtilities::MultiBytesToWString(std::vector<unsigned char>(data, data + n), use);
}

// One pass straight into the result: string values are most of a walk's text, and the
// general converter's intermediate UTF-16 string cost as much as the decoding. Same
// result as OrvaneStringUtilities::UTF16LEBytesToWString: an odd last byte is dropped,
// a surrogate pair becomes one character, a lone surrogate becomes U+FFFD.
std::wstring decode_utf16le(const std::uint8_t* data, std::size_t n) {
  const std::size_t count = n / 2;
  if (count == 0) return {};
  std::wstring text(count, L'\0');
  wchar_t* out = text.data();
  std::size_t o = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char32_t c = static_cast<char32_t>(data[2 * i] | (data[2 * i + 1] << 8));
    if (c >= 0xD800 && c <= 0xDFFF) {
      const char32_t next = i + 1 < count ? static_cast<char32_t>(data[2 * i + 2] | (data[2 * i + 3] << 8)) : 0;
      if (c <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
        ++i;
      } else {
        c = 0xFFFD;
      }
    }
    out[o++] = static_cast<wchar_t>(c);
  }
  text.resize(o);
  return text;
}

}  // namespace pstdb
