/*
 * Converts text between legacy byte encodings, UTF-16 LE bytes, UTF-8 and wide strings. ICU
 * converters handle the charsets, and hand-written loops handle the Unicode forms, with SSE2 paths
 * that copy runs of ASCII or non-surrogate units eight at a time. Most charset paths pivot through
 * UTF-16 units from MultiBytesToUTF16LEBytes and derive wide or UTF-8 output from those, while
 * code pages 1200 and 12000 bypass ICU. The one-shot functions open and close their own converter
 * per call; only a TextTranscoder keeps two converters and a pivot buffer across Feed calls until
 * Finish resets them. A failed open throws, a failed conversion is reported on ErrorOutput with
 * empty or partial output, and ToNarrowString and ToWString throw illegal_byte_sequence.
 */
#include "core/TextConversion.h"
#include "core/ErrorOutput.h"

#include <boost/system/system_error.hpp>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace OrvaneStringUtilities {
namespace {

// Compared against encoding->codePage so UTF-16 LE and UTF-32 LE are handled by byte arithmetic
// without opening an ICU converter.
constexpr EncodingCodePage kUTF16LECodePage = 1200;
constexpr EncodingCodePage kUTF32LECodePage = 12000;
constexpr char16_t kReplacement = 0xFFFD;

bool IsLeadSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsTrailSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// One whole diagnostic line on ErrorOutput, flushed.
void ReportError(const char* format, const std::string& charsetName) {
  OrvaneMIMEEngineCommon::ErrorPrintf(format, charsetName.c_str());
}

// An ambiguous alias still yields a working converter, so it is accepted; any other warning status
// from ucnv_open counts as a failure and makes OpenConverter throw.
bool OpenedCleanly(UErrorCode status) {
  return status == U_ZERO_ERROR || status == U_AMBIGUOUS_ALIAS_WARNING;
}

// Throws std::runtime_error rather than returning null; the operation string only names the caller
// in the message.
UConverterPtr OpenConverter(const TextEncodingInfo& encoding, const char* operation) {
  UErrorCode status = U_ZERO_ERROR;
  UConverterPtr converter(ucnv_open(encoding.charsetName.c_str(), &status));
  if (!converter || !OpenedCleanly(status))
    throw std::runtime_error(std::string(operation) + " : ucnv_open failed with " + encoding.charsetName +
                             ", invalid target converter.");
  return converter;
}

// Count is in bytes, so an odd trailing byte is dropped. Units are assembled low byte first
// whatever the host order: bytes 41 00 give u'A'.
std::u16string ReadUTF16LEUnits(const void* bytes, std::size_t count) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  std::u16string units(count / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
  return units;
}

// One pass straight into the result, without an intermediate UTF-16 string: PST string
// values are most of the text a walk decodes. An odd last byte is dropped, a surrogate
// pair becomes one character, a lone surrogate becomes U+FFFD.
std::wstring DecodeUTF16LE(const unsigned char* data, std::size_t n) {
  // The result is sized for one character per unit, the most it can need, since a surrogate pair
  // shrinks two units into one character; it is trimmed to o at the end.
  const std::size_t count = n / 2;
  if (count == 0) return {};
  std::wstring text(count, L'\0');
  wchar_t* out = text.data();
  std::size_t i = 0, o = 0;
  while (i < count) {
#if defined(__SSE2__)
    // Eight units at a time while none is a surrogate: each widens to one character.
    if constexpr (sizeof(wchar_t) == 4) {
      // Masking with 0xF800 gives 0xD800 exactly for 0xD800 to 0xDFFF, so one compare catches lead
      // and trail surrogates alike.
      const __m128i mask = _mm_set1_epi16(static_cast<short>(0xF800));
      const __m128i surrogate = _mm_set1_epi16(static_cast<short>(0xD800));
      const __m128i zero = _mm_setzero_si128();
      // Runs only when wchar_t is 32-bit, because unpacking against zero widens each 16-bit lane
      // into a 32-bit character.
      while (count - i >= 8) {
        const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 2 * i));
        // Any surrogate lane stops the vector path; the scalar loop below then reaches it and
        // handles it.
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(units, mask), surrogate)) != 0) break;
        // The low four units are zero-extended into out[o..o+3], and the high four into
        // out[o+4..o+7].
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
    // Input ended inside a surrogate-free run, so there is nothing left to pair.
    if (i == count) break;
    char32_t c = static_cast<char32_t>(data[2 * i] | (data[2 * i + 1] << 8));
    // Past the end next is 0, which fails the trail test, so a lead unit in last place becomes
    // U+FFFD.
    const char32_t next = i + 1 < count ? static_cast<char32_t>(data[2 * i + 2] | (data[2 * i + 3] << 8)) : 0;
    // Here c is already a surrogate, so c <= 0xDBFF means a lead. For example, D83D DE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (c <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
      ++i;
    } else {
      // A trail without a lead, or a lead without a trail; only this unit is consumed, so the unit
      // after it is read again normally.
      c = 0xFFFD;
    }
    out[o++] = static_cast<wchar_t>(c);
    ++i;
  }
  text.resize(o);
  return text;
}

// Low byte first, the inverse of ReadUTF16LEUnits.
std::vector<unsigned char> UnitsToLEBytes(const std::u16string& units) {
  std::vector<unsigned char> bytes(units.size() * 2);
  for (std::size_t i = 0; i < units.size(); ++i) {
    bytes[2 * i] = static_cast<unsigned char>(units[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<unsigned char>(units[i] >> 8);
  }
  return bytes;
}

// Lone surrogates and values outside Unicode become U+FFFD, as ICU's UTF-32
// converter would substitute them.
std::u16string WideToUnits(const wchar_t* text, std::size_t length) {
  std::u16string units;
  units.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    auto c = static_cast<std::uint32_t>(text[i]);
    if (c < 0x10000) {
      // A surrogate code value stored as a wide character cannot stand alone in UTF-16, so it is
      // replaced.
      units.push_back((c >= 0xD800 && c <= 0xDFFF) ? kReplacement : static_cast<char16_t>(c));
    } else if (c <= 0x10FFFF) {
      // For example, 0x1F600 minus 0x10000 is 0xF600; 0xF600 >> 10 = 0x3D gives D83D, and 0xF600 &
      // 0x3FF = 0x200 gives DE00.
      c -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      units.push_back(kReplacement);
    }
  }
  return units;
}

// Same pairing rules as DecodeUTF16LE, applied to native units: a lead pairs only with a trail
// that follows inside count.
std::wstring UnitsToWide(const char16_t* units, std::size_t count) {
  std::wstring text;
  text.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    text.push_back(static_cast<wchar_t>(c));
  }
  return text;
}

// Byte count for one code point; callers pass only values up to 0x10FFFF, because NextCodePoint
// and the check functions map or reject anything larger.
std::size_t UTF8Length(std::uint32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// Writes one code point at `o`; returns the end. Strings are sized exactly
// first and then filled: no check for room per byte.
char* PutUTF8(char* o, std::uint32_t c) {
  // Must agree with UTF8Length for every value, or the exactly sized strings would be overrun or
  // left with trailing zeros.
  if (c < 0x80) {
    *o++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *o++ = static_cast<char>(0xC0 | (c >> 6));
    *o++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *o++ = static_cast<char>(0xE0 | (c >> 12));
    *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *o++ = static_cast<char>(0xF0 | (c >> 18));
    *o++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return o;
}

// The code point at unit i of UTF-16 LE bytes, i moved past it; a lone
// surrogate is U+FFFD, as ICU's UTF-8 converter would write it.
std::uint32_t NextCodePoint(const unsigned char* data, std::size_t count, std::size_t& i) {
  // The caller keeps i < count; i counts units, not bytes.
  const std::uint32_t c = data[2 * i] | (data[2 * i + 1] << 8);
  ++i;
  if ((c & 0xF800) != 0xD800) return c;
  // After the increment, i < count means a following unit exists to test as a trail.
  if (c <= 0xDBFF && i < count) {
    const std::uint32_t next = data[2 * i] | (data[2 * i + 1] << 8);
    if (next >= 0xDC00 && next <= 0xDFFF) {
      ++i;
      return 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
    }
  }
  // A lone surrogate consumes one unit only.
  return kReplacement;
}

#if defined(__SSE2__)
// True when the eight UTF-16 LE units at p are all ASCII.
bool EightASCIIUnits(const unsigned char* p) {
  const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Any unit of 0x80 or more leaves bits set under 0xFF80; a mask of 0xFFFF means all sixteen
  // bytes compared equal to zero.
  const __m128i high = _mm_and_si128(units, _mm_set1_epi16(static_cast<short>(0xFF80)));
  return _mm_movemask_epi8(_mm_cmpeq_epi16(high, _mm_setzero_si128())) == 0xFFFF;
}
#endif

// UTF-16 LE units as UTF-8, sized exactly by a first pass; runs of ASCII go
// eight units at a time (most PST text is ASCII).
std::string UTF16LEUnitsToUTF8(const unsigned char* data, std::size_t count) {
  // Both passes take the same eight-unit steps at the same positions and decode the same code
  // points, so the first pass's length exactly matches what the second pass writes.
  std::size_t length = 0;
  for (std::size_t i = 0; i < count;) {
#if defined(__SSE2__)
    if (count - i >= 8 && EightASCIIUnits(data + 2 * i)) {
      length += 8;
      i += 8;
      continue;
    }
#endif
    length += UTF8Length(NextCodePoint(data, count, i));
  }
  std::string out(length, '\0');
  char* o = out.data();
  for (std::size_t i = 0; i < count;) {
#if defined(__SSE2__)
    if (count - i >= 8 && EightASCIIUnits(data + 2 * i)) {
      const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 2 * i));
      // Saturating pack to bytes; every unit is below 0x80, so it is exact, and the low eight
      // bytes are stored.
      _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(units, units));
      o += 8;
      i += 8;
      continue;
    }
#endif
    o = PutUTF8(o, NextCodePoint(data, count, i));
  }
  return out;
}

// UTF-8 has every character, so no converter is needed.
std::string UnitsToUTF8(const char16_t* units, std::size_t count) {
  // On a little-endian host the char16_t array already has the UTF-16 LE byte layout, so it is
  // read in place; otherwise the bytes are copied into that order first.
  if constexpr (std::endian::native == std::endian::little) {
    return UTF16LEUnitsToUTF8(reinterpret_cast<const unsigned char*>(units), count);
  } else {
    std::vector<unsigned char> bytes(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
      bytes[2 * i] = static_cast<unsigned char>(units[i] & 0xFF);
      bytes[2 * i + 1] = static_cast<unsigned char>(units[i] >> 8);
    }
    return UTF16LEUnitsToUTF8(bytes.data(), count);
  }
}

#if defined(__SSE2__)
// True when the eight 32-bit characters at p are all ASCII.
bool EightASCIIChars(const wchar_t* p) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4));
  // OR-ing the two loads lets one mask and compare test all eight characters for bits above 0x7F.
  const __m128i high = _mm_and_si128(_mm_or_si128(a, b), _mm_set1_epi32(~0x7F));
  return _mm_movemask_epi8(_mm_cmpeq_epi32(high, _mm_setzero_si128())) == 0xFFFF;
}
#endif

// The code points of UTF-32 text as UTF-8; `check` maps (or rejects) each first.
// Runs of ASCII go eight characters at a time.
template <class Check>
std::string CodePointsToUTF8(const std::wstring& text, Check check) {
  const wchar_t* p = text.data();
  const std::size_t count = text.size();
  // Marked maybe_unused because it is referenced only inside the SSE2 branches.
  [[maybe_unused]] constexpr bool kWide32 = sizeof(wchar_t) == 4;
  std::size_t length = 0;
  for (std::size_t i = 0; i < count;) {
#if defined(__SSE2__)
    if constexpr (kWide32) {
      if (count - i >= 8 && EightASCIIChars(p + i)) {
        length += 8;
        i += 8;
        continue;
      }
    }
#endif
    // check runs on each non-ASCII character in both passes and must return the same value both
    // times; a throwing check fails in this pass, before the output is allocated.
    length += UTF8Length(check(static_cast<std::uint32_t>(p[i++])));
  }
  std::string out(length, '\0');
  char* o = out.data();
  for (std::size_t i = 0; i < count;) {
#if defined(__SSE2__)
    if constexpr (kWide32) {
      if (count - i >= 8 && EightASCIIChars(p + i)) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 4));
        // Signed saturation to 16 bits, then unsigned to 8; characters up to 0x7F pass through
        // both unchanged.
        const __m128i narrow = _mm_packs_epi32(a, b);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(narrow, narrow));
        o += 8;
        i += 8;
        continue;
      }
    }
#endif
    o = PutUTF8(o, check(static_cast<std::uint32_t>(p[i++])));
  }
  return out;
}

// Converts all of source; the target grows on overflow (ICU resumes where it
// stopped). False on any other error, with what was converted in out.
bool ConvertToUnits(UConverter* converter, const char* source, std::size_t count, std::u16string& out) {
  // The initial room is count units, at least 16; it doubles on each overflow, and written keeps
  // the progress so far.
  out.assign(std::max<std::size_t>(count, 16), u'\0');
  const char* sourceEnd = source + count;
  std::size_t written = 0;
  for (;;) {
    UChar* target = out.data() + written;
    UErrorCode status = U_ZERO_ERROR;
    // flush is true because all of the source is given at once, so ICU completes or substitutes
    // any partial sequence at the end.
    ucnv_toUnicode(converter, &target, out.data() + out.size(), &source, sourceEnd, nullptr, true, &status);
    written = static_cast<std::size_t>(target - out.data());
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(out.size() * 2);
      continue;
    }
    out.resize(written);
    // Warnings pass as success; only an error status returns false.
    return U_SUCCESS(status);
  }
}

bool ConvertFromUnits(UConverter* converter, const char16_t* units, std::size_t count,
                      std::vector<unsigned char>& out) {
  // Starts at two bytes per unit plus 16, then doubles on overflow, the same way as
  // ConvertToUnits.
  out.assign(count * 2 + 16, 0);
  const UChar* source = units;
  const UChar* sourceEnd = units + count;
  std::size_t written = 0;
  for (;;) {
    char* base = reinterpret_cast<char*>(out.data());
    char* target = base + written;
    UErrorCode status = U_ZERO_ERROR;
    ucnv_fromUnicode(converter, &target, base + out.size(), &source, sourceEnd, nullptr, true, &status);
    written = static_cast<std::size_t>(target - base);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(out.size() * 2);
      continue;
    }
    out.resize(written);
    return U_SUCCESS(status);
  }
}

[[noreturn]] void ThrowIllegalSequence(const char* operation) {
  throw boost::system::system_error(
      boost::system::errc::make_error_code(boost::system::errc::illegal_byte_sequence), operation);
}

}  // namespace

void UConverterCloser::operator()(UConverter* converter) const noexcept { ucnv_close(converter); }

std::u16string MultiBytesToUTF16LEBytes(const void* bytes, std::size_t count, const TextEncodingInfoPtr& encoding) {
  // Empty or null input returns empty without opening a converter.
  if (count == 0 || bytes == nullptr) return {};
  // Code page 1200 reads the bytes directly; an odd final byte is dropped.
  if (encoding->codePage == kUTF16LECodePage) return ReadUTF16LEUnits(bytes, count);

  UConverterPtr converter = OpenConverter(*encoding, "MultiBytesToUTF16LEBytes");
  std::u16string units;
  // On failure the partial units are discarded and an empty string is returned after the report.
  if (!ConvertToUnits(converter.get(), static_cast<const char*>(bytes), count, units)) {
    ReportError("ERROR: MultiBytesToUTF16LEBytes : ucnv_toUnicode failed; in_encoding = %s\n", encoding->charsetName);
    return {};
  }
  return units;
}

std::vector<unsigned char> UTF16LEBytesToMultiBytes(const void* bytes, std::size_t count,
                                                    const TextEncodingInfoPtr& encoding) {
  if (count == 0 || bytes == nullptr) return {};
  // Already UTF-16 LE, so the bytes are copied unchanged, an odd final byte included.
  if (encoding->codePage == kUTF16LECodePage) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    return std::vector<unsigned char>(p, p + count);
  }

  UConverterPtr converter = OpenConverter(*encoding, "UTF16LEBytesToMultiBytes");
  std::u16string units = ReadUTF16LEUnits(bytes, count);
  std::vector<unsigned char> out;
  if (!ConvertFromUnits(converter.get(), units.data(), units.size(), out))
    ReportError("ERROR: UTF16LEBytesToMultiBytes : ucnv_fromUnicode failed; out_encoding = %s\n",
                encoding->charsetName);
  return out;  // on failure, what was converted: never padding
}

std::wstring MultiBytesToWString(const std::vector<unsigned char>& bytes, const TextEncodingInfoPtr& encoding) {
  if (bytes.empty()) return {};
  // Code page 12000: four bytes per character, low first; a partial final group is dropped, and
  // values are not checked against the Unicode range.
  if (encoding->codePage == kUTF32LECodePage) {
    std::wstring text(bytes.size() / 4, L'\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
      const unsigned char* p = &bytes[4 * i];
      text[i] = static_cast<wchar_t>(static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                                     (static_cast<std::uint32_t>(p[2]) << 16) |
                                     (static_cast<std::uint32_t>(p[3]) << 24));
    }
    return text;
  }
  // Every other encoding, code page 1200 included, goes through UTF-16 units.
  std::u16string units = MultiBytesToUTF16LEBytes(bytes.data(), bytes.size(), encoding);
  return UnitsToWide(units.data(), units.size());
}

std::vector<unsigned char> WStringToMultiBytes(const std::wstring& text, const TextEncodingInfoPtr& encoding) {
  if (text.empty()) return {};
  if (encoding->codePage == kUTF32LECodePage) {
    std::vector<unsigned char> bytes(text.size() * 4);
    for (std::size_t i = 0; i < text.size(); ++i) {
      auto c = static_cast<std::uint32_t>(text[i]);
      for (int b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<unsigned char>(c >> (8 * b));
    }
    return bytes;
  }
  std::u16string units = WideToUnits(text.data(), text.size());
  // Code page 1200 is written by hand, with characters above U+FFFF as surrogate pairs.
  if (encoding->codePage == kUTF16LECodePage) return UnitsToLEBytes(units);

  // The message reuses the UTF16LEBytesToMultiBytes name.
  UConverterPtr converter = OpenConverter(*encoding, "UTF16LEBytesToMultiBytes");
  std::vector<unsigned char> out;
  if (!ConvertFromUnits(converter.get(), units.data(), units.size(), out))
    ReportError("ERROR: UTF16LEBytesToMultiBytes : ucnv_fromUnicode failed; out_encoding = %s\n",
                encoding->charsetName);
  return out;
}

std::vector<unsigned char> WStringToUTF16LEBytes(const std::wstring& text) {
  return UnitsToLEBytes(WideToUnits(text.data(), text.size()));
}

std::wstring UTF16LEBytesToWString(const void* bytes, std::size_t count) {
  if (count == 0 || bytes == nullptr) return {};
  return DecodeUTF16LE(static_cast<const unsigned char*>(bytes), count);
}

std::string MultiBytesToUTF8(const std::vector<unsigned char>& bytes, const TextEncodingInfoPtr& encoding) {
  if (bytes.empty()) return {};
  std::u16string units = MultiBytesToUTF16LEBytes(bytes.data(), bytes.size(), encoding);
  return UnitsToUTF8(units.data(), units.size());
}

std::string UTF16LEBytesToUTF8(const void* bytes, std::size_t count) {
  if (count == 0 || bytes == nullptr) return {};
  // Count is in bytes; an odd final byte is dropped.
  return UTF16LEUnitsToUTF8(static_cast<const unsigned char*>(bytes), count / 2);
}

std::string WStringToUTF8(const std::wstring& text) {
  // Invalid code points become U+FFFD rather than throwing, unlike ToNarrowString.
  return CodePointsToUTF8(
      text, [](std::uint32_t c) { return c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) ? kReplacement : c; });
}

std::wstring UTF8ToWString(const std::string& text) {
  if (text.empty()) return {};
  // u_strFromUTF8WithSub takes an int32_t length, so longer text goes through a UTF-8 converter
  // instead.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
    std::u16string units = MultiBytesToUTF16LEBytes(text.data(), text.size(), GetUTF8Encoding());
    return UnitsToWide(units.data(), units.size());
  }
  // ICU's string function substitutes exactly as its UTF-8 converter does,
  // without opening one (this runs for every log line and header).
  const auto length = static_cast<int32_t>(text.size());
  int32_t needed = 0;
  UErrorCode status = U_ZERO_ERROR;
  // The preflight call with no buffer reports the needed length with U_BUFFER_OVERFLOW_ERROR,
  // which is expected here and not a failure.
  u_strFromUTF8WithSub(nullptr, 0, &needed, text.data(), length, kReplacement, nullptr, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return {};
  std::u16string units(static_cast<std::size_t>(needed), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(units.data(), needed, &needed, text.data(), length, kReplacement, nullptr, &status);
  if (U_FAILURE(status)) return {};
  return UnitsToWide(units.data(), units.size());
}

// Returns the number of bytes written, never more than capacity. Empty input or a failed decode
// returns 0 and leaves destination untouched.
std::uint64_t TranscodeToBuffer(const void* source, std::size_t sourceCount, const TextEncodingInfoPtr& sourceEncoding,
                                void* destination, std::size_t capacity,
                                const TextEncodingInfoPtr& destinationEncoding) {
  std::u16string units = MultiBytesToUTF16LEBytes(source, sourceCount, sourceEncoding);
  if (units.empty()) return 0;

  std::vector<unsigned char> out;
  if (destinationEncoding->codePage == kUTF16LECodePage) {
    out = UnitsToLEBytes(units);
    // Rounded down to whole units and backed off a lead surrogate whose trail would be cut:
    // capacity 7 with 10 bytes gives cut 6, and if unit 2 is a lead, cut becomes 4.
    std::size_t cut = std::min(out.size(), capacity) & ~std::size_t{1};
    if (cut > 0 && cut < out.size() && IsLeadSurrogate(units[cut / 2 - 1])) cut -= 2;
    out.resize(cut);
  } else {
    UConverterPtr converter = OpenConverter(*destinationEncoding, "UTF16LEBytesToMultiBytes");
    bool reported = false;
    // The first count units as a text of their own, closing shift sequence included.
    auto convert = [&](std::size_t count) {
      out.clear();
      if (count == 0) return;  // iso-2022-kr would still write its header
      // Each trial restarts from the converter's initial state, so its output includes its own
      // opening and closing sequences and can be judged on its own.
      ucnv_reset(converter.get());
      // reported makes a failure print once, however many trial conversions fail.
      if (!ConvertFromUnits(converter.get(), units.data(), count, out) && !reported) {
        ReportError("ERROR: UTF16LEBytesToMultiBytes : ucnv_fromUnicode failed; out_encoding = %s\n",
                    destinationEncoding->charsetName);
        reported = true;
      }
    };
    convert(units.size());
    if (out.size() > capacity) {
      // Keep the longest run of whole characters whose own conversion fits, so what is stored
      // reads back cleanly even in stateful encodings (iso-2022-jp, UTF-7, HZ). Every character
      // takes a byte at least, so more than 2 x capacity units cannot fit.
      std::size_t fits = 0;
      // Invariant: fits units convert within capacity, tooMany do not. For example, capacity 5
      // with 20 units starts with tooMany 12 and first tries mid 6.
      std::size_t tooMany = std::min(units.size(), 2 * capacity + 2);
      while (tooMany - fits > 1) {
        std::size_t mid = fits + (tooMany - fits) / 2;
        // A mid between a lead and its trail is moved one unit down, or up when down would reach
        // fits, so that no trial splits a pair.
        if (IsLeadSurrogate(units[mid - 1]) && IsTrailSurrogate(units[mid])) {
          if (mid - 1 > fits) --mid;
          else if (mid + 1 < tooMany) ++mid;
          else break;  // the one character left is a surrogate pair that does not fit
        }
        convert(mid);
        if (out.size() <= capacity)
          fits = mid;
        else
          tooMany = mid;
      }
      // out holds the last trial, which may be one that did not fit, so the best length is
      // converted again.
      convert(fits);
    }
  }
  if (!out.empty()) std::memcpy(destination, out.data(), out.size());
  return out.size();
}

std::string URLEscape(const std::string& text) {
  // No reserved character allowed: everything but ALPHA DIGIT - . _ ~ as %XX, upper-case.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    // Compared as unsigned so bytes of 0x80 and more are escaped and index kHex correctly: a space
    // gives %20, and UTF-8 é gives %C3%A9.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      escaped += c;
    } else {
      escaped += '%';
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 0xF];
    }
  }
  return escaped;
}

std::string ToNarrowString(const std::wstring& text) {
  return CodePointsToUTF8(text, [](std::uint32_t c) {
    // Throws during the length pass, before any output is built.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) ThrowIllegalSequence("ToNarrowString");
    return c;
  });
}

std::wstring ToWString(const std::string& text) {
  std::wstring out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    if (p[i] < 0x80) {
      out.push_back(static_cast<wchar_t>(p[i]));
      ++i;
      continue;
    }
    std::uint32_t c;
    // Only bytes of 0x80 and more go to DecodeUTF8Sequence; a returned length of 0 is treated as
    // an invalid sequence.
    const std::size_t length = DecodeUTF8Sequence(p + i, n - i, c);
    if (length == 0) ThrowIllegalSequence("ToWString");
    out.push_back(static_cast<wchar_t>(c));
    i += length;
  }
  return out;
}

// Both converters open eagerly, and the constructor throws if either name fails to open.
TextTranscoder::TextTranscoder(const TextEncodingInfoPtr& sourceEncoding,
                               const TextEncodingInfoPtr& destinationEncoding)
    : source_(OpenConverter(*sourceEncoding, "TextTranscoder")),
      target_(OpenConverter(*destinationEncoding, "TextTranscoder")) {}

void TextTranscoder::Feed(const void* data, std::size_t count, std::string& out) {
  if (count == 0 || data == nullptr) return;
  // flush is false, so ICU keeps an incomplete trailing sequence and the pivot contents for the
  // next Feed.
  Convert(static_cast<const char*>(data), count, false, out);
}

void TextTranscoder::Finish(std::string& out) {
  static const char kNothing = 0;  // ICU refuses a null source even when empty
  // A flushing call with no input emits whatever is still held in the converters and the pivot.
  Convert(&kNothing, 0, true, out);
  // Resetting both converters and the pivot pointers lets the same transcoder start a new stream
  // after Finish.
  ucnv_reset(source_.get());
  ucnv_reset(target_.get());
  pivotSource_ = pivotTarget_ = pivot_;
}

void TextTranscoder::Convert(const char* data, std::size_t count, bool flush, std::string& out) {
  const char* source = data;
  const char* sourceEnd = data + count;
  char buffer[4096];
  for (;;) {
    char* target = buffer;
    UErrorCode status = U_ZERO_ERROR;
    // reset is false and the pivot pointers are members, so units left in the pivot from one call
    // are carried into the next.
    ucnv_convertEx(target_.get(), source_.get(), &target, buffer + sizeof buffer, &source, sourceEnd, pivot_,
                   &pivotSource_, &pivotTarget_, pivot_ + std::size(pivot_), false, flush, &status);
    out.append(buffer, static_cast<std::size_t>(target - buffer));
    // On overflow, source and the pivot pointers have already advanced, so the loop continues
    // where ICU stopped, with the buffer emptied into out.
    if (status == U_BUFFER_OVERFLOW_ERROR) continue;
    if (U_FAILURE(status)) {
      // Default callbacks substitute bad input, so this is a converter fault:
      // drop the rest of this chunk rather than loop.
      UErrorCode nameStatus = U_ZERO_ERROR;
      // Names the target converter in the report; an empty name stands in when ICU returns none.
      const char* name = ucnv_getName(target_.get(), &nameStatus);
      ReportError("ERROR: TextTranscoder : ucnv_convertEx failed; out_encoding = %s\n", name ? name : "");
      return;
    }
    return;
  }
}

}  // namespace OrvaneStringUtilities
