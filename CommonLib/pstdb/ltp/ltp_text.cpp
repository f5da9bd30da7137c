// Text decoding of string property values.
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
  std::size_t i = 0, o = 0;
  while (i < count) {
#if defined(__SSE2__)
    // Eight units at a time while none is a surrogate: each widens to one character.
    if constexpr (sizeof(wchar_t) == 4) {
      const __m128i mask = _mm_set1_epi16(static_cast<short>(0xF800));
      const __m128i surrogate = _mm_set1_epi16(static_cast<short>(0xD800));
      const __m128i zero = _mm_setzero_si128();
      while (count - i >= 8) {
        const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 2 * i));
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(units, mask), surrogate)) != 0) break;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), _mm_unpacklo_epi16(units, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o + 4), _mm_unpackhi_epi16(units, zero));
        i += 8;
        o += 8;
      }
    }
#endif
    // A run without surrogates: one unit, one character.
    for (; i < count; ++i, ++o) {
      const char32_t c = static_cast<char32_t>(data[2 * i] | (data[2 * i + 1] << 8));
      if ((c & 0xF800) == 0xD800) break;
      out[o] = static_cast<wchar_t>(c);
    }
    if (i == count) break;
    char32_t c = static_cast<char32_t>(data[2 * i] | (data[2 * i + 1] << 8));
    const char32_t next = i + 1 < count ? static_cast<char32_t>(data[2 * i + 2] | (data[2 * i + 3] << 8)) : 0;
    if (c <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
      ++i;
    } else {
      c = 0xFFFD;
    }
    out[o++] = static_cast<wchar_t>(c);
    ++i;
  }
  text.resize(o);
  return text;
}

}  // namespace pstdb
