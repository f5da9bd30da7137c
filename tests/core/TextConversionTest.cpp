/*
 * Tests the text conversion layer: conversions between wide strings, UTF-8, UTF-16LE bytes and
 * code-page bytes described by a TextEncodingInfoPtr, the capacity-limited TranscodeToBuffer, the
 * chunk-fed TextTranscoder, URLEscape and the locale-independent path-string helpers. The round
 * trips are table-driven and parameterised over code pages, and each row is pushed through every
 * conversion path, which must all give the same bytes. The UTF-8 and UTF-16 shortcut functions are
 * checked against the generic converter given GetUTF8Encoding(), on malformed input as well, so
 * the two never drift apart. Tests that must report nothing wrap their conversions in an
 * ErrorCapture and expect its text to stay empty.
 */
#include "core/TextConversion.h"

#include "ErrorCapture.h"
#include "support/TestSupport.h"

#include <boost/system/system_error.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <locale>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace OrvaneStringUtilities;
using Bytes = std::vector<unsigned char>;

namespace {

// Each int is truncated to unsigned char, so only values 0 to 255 keep their meaning.
Bytes B(std::initializer_list<int> values) {
  Bytes bytes;
  for (int v : values) bytes.push_back(static_cast<unsigned char>(v));
  return bytes;
}

// The size comes from the std::string, so embedded NUL bytes are copied too.
Bytes B(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Throws rather than returning null, so a mistyped code page fails at the lookup instead of being
// dereferenced later inside a conversion.
TextEncodingInfoPtr CP(std::int64_t codePage) {
  TextEncodingInfoPtr info = FindEncodingByCodePage(codePage);
  if (!info) throw std::logic_error("no code page " + std::to_string(codePage));
  return info;
}

// The name becomes the gtest parameter suffix, so it must be a valid identifier and unique across
// kRoundTrips.
struct RoundTripCase {
  const char* name;
  int codePage;
  std::wstring text;
  Bytes encoded;  // exact bytes; empty to check only the round trip
};

// Each row must name a code page that is in the table and supported, since the test asserts
// IsSupported before converting.
const RoundTripCase kRoundTrips[] = {
    {"Windows1252", 1252, L"H\u00e9llo \u20ac", B({0x48, 0xE9, 0x6C, 0x6C, 0x6F, 0x20, 0x80})},
    {"ShiftJIS", 932, L"\u65e5\u672c\u8a9e", B({0x93, 0xFA, 0x96, 0x7B, 0x8C, 0xEA})},
    {"GB18030BeyondBMP", 54936, L"\u4e2d\U00020000", B({0xD6, 0xD0, 0x95, 0x32, 0x82, 0x36})},
    {"KOI8R", 20866, L"\u041f\u0440\u0438\u0432\u0435\u0442", B({0xF0, 0xD2, 0xC9, 0xD7, 0xC5, 0xD4})},
    // One character, five bytes: more than four per UTF-16 unit.
    {"UTF7", 65000, L"\u00e9", B("+AOk-")},
    {"UTF7BeyondBMP", 65000, L"a\U0001F600", B("a+2D3eAA-")},
    // Two characters, ten bytes with the escape sequences.
    {"ISO2022JP", 50220, L"\u65e5\u672c", B({0x1B, 0x24, 0x42, 0x46, 0x7C, 0x4B, 0x5C, 0x1B, 0x28, 0x42})},
    {"ISO2022JPAllowKana", 50221, L"\u65e5\u672c", B({0x1B, 0x24, 0x42, 0x46, 0x7C, 0x4B, 0x5C, 0x1B, 0x28, 0x42})},
    {"ISO2022JPSOSI", 50222, L"\u65e5\u672c", B({0x1B, 0x24, 0x42, 0x46, 0x7C, 0x4B, 0x5C, 0x1B, 0x28, 0x42})},
    // Header escape, shift out, two bytes per syllable, shift in.
    {"ISO2022KR", 50225, L"\ud55c", B({0x1B, 0x24, 0x29, 0x43, 0x0E, 0x47, 0x51, 0x0F})},
    {"UTF8BeyondBMP", 65001, L"a\U0001F600", B({0x61, 0xF0, 0x9F, 0x98, 0x80})},
    {"UTF16BE", 1201, L"A\U0001F600", B({0x00, 0x41, 0xD8, 0x3D, 0xDE, 0x00})},
    {"UTF16LE", 1200, L"A\U0001F600", B({0x41, 0x00, 0x3D, 0xD8, 0x00, 0xDE})},
    {"UTF32LE", 12000, L"A\U0001F600", B({0x41, 0, 0, 0, 0x00, 0xF6, 0x01, 0x00})},
    {"EUCJP", 51932, L"\u65e5\u672c", B({0xC6, 0xFC, 0xCB, 0xDC})},
    {"Big5", 950, L"\u4e2d\u6587", B({0xA4, 0xA4, 0xA4, 0xE5})},
    {"EBCDIC037", 37, L"Hi", B({0xC8, 0x89})},
};

// An empty fixture whose only role is to carry the RoundTripCase parameter type.
class TextRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// The direct encoding is the reference: the UTF-16LE, UTF-8 and buffer paths must reproduce it and
// its decoding, and no error may be captured.
TEST_P(TextRoundTrip, EveryPathKeepsTheWholeText) {
  const RoundTripCase& c = GetParam();
  TextEncodingInfoPtr encoding = CP(c.codePage);
  ASSERT_TRUE(encoding->IsSupported());
  orvtest::ErrorCapture errors;

  // Rows with an empty encoded field skip only the exact-bytes check; every path below is still
  // compared with this result.
  Bytes encoded = WStringToMultiBytes(c.text, encoding);
  if (!c.encoded.empty()) {
    EXPECT_EQ(encoded, c.encoded);
  }
  EXPECT_EQ(MultiBytesToWString(encoded, encoding), c.text);

  // Through UTF-16LE bytes and UTF-8 as well.
  Bytes utf16 = WStringToUTF16LEBytes(c.text);
  // Converting the UTF-16LE bytes to the code page must give exactly the bytes of the direct path.
  EXPECT_EQ(UTF16LEBytesToMultiBytes(utf16.data(), utf16.size(), encoding), encoded);
  // The returned std::u16string is compared by its raw storage against the UTF-16LE byte vector.
  std::u16string units = MultiBytesToUTF16LEBytes(encoded.data(), encoded.size(), encoding);
  EXPECT_EQ(Bytes(reinterpret_cast<const unsigned char*>(units.data()),
                  reinterpret_cast<const unsigned char*>(units.data() + units.size())),
            utf16);
  // Decoding to UTF-8 must match encoding the original wide text to UTF-8, and that UTF-8 must
  // decode back to the text.
  EXPECT_EQ(MultiBytesToUTF8(encoded, encoding), WStringToUTF8(c.text));
  EXPECT_EQ(UTF8ToWString(MultiBytesToUTF8(encoded, encoding)), c.text);

  // A zero-filled 64-byte buffer that holds every row's UTF-8 form, so the assertion expects the
  // full length rather than a cut.
  unsigned char buffer[64] = {};
  // TranscodeToBuffer converts the code-page bytes straight into UTF-8 in the buffer and returns
  // the number of bytes written.
  ASSERT_EQ(TranscodeToBuffer(encoded.data(), encoded.size(), encoding, buffer, sizeof buffer, GetUTF8Encoding()),
            WStringToUTF8(c.text).size());
  // The string is built with an explicit length because the buffer is not terminated.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), WStringToUTF8(c.text).size()), WStringToUTF8(c.text));

  // Any message captured during the conversions above fails the test.
  EXPECT_EQ(errors.Text(), "");
}

// The name generator uses the row name as suffix, giving for instance
// CodePages/TextRoundTrip.EveryPathKeepsTheWholeText/UTF7.
INSTANTIATE_TEST_SUITE_P(CodePages, TextRoundTrip, ::testing::ValuesIn(kRoundTrips),
                         [](const auto& info) { return std::string(info.param.name); });

// The text mixes ASCII, Latin, CJK and two characters beyond the BMP, so both UTF-8 and UTF-16
// need four-byte forms.
TEST(TextConversion, UTF8AndWideStrings) {
  const std::wstring text = L"Gr\u00fc\u00dfe \u65e5\u672c \U0001F600 \U00010348";
  const std::string utf8 = "Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 \xF0\x90\x8D\x88";
  EXPECT_EQ(WStringToUTF8(text), utf8);
  EXPECT_EQ(UTF8ToWString(utf8), text);
  EXPECT_EQ(UTF8ToWString(utf8).size(), 12u);  // one wchar_t per code point

  Bytes utf16 = WStringToUTF16LEBytes(text);
  EXPECT_EQ(UTF16LEBytesToWString(utf16.data(), utf16.size()), text);
  EXPECT_EQ(UTF16LEBytesToUTF8(utf16.data(), utf16.size()), utf8);
  // 12 code points, of which the two beyond the BMP take two units each: 14 units, 28 bytes.
  EXPECT_EQ(utf16.size(), 2u * 14);  // two surrogate pairs

  // Malformed UTF-8 becomes U+FFFD, the rest survives.
  EXPECT_EQ(UTF8ToWString("a\xFF" "b"), L"a\uFFFDb");
  // A lone surrogate in UTF-16 and a value beyond Unicode in a wide string.
  const Bytes lone = B({0x00, 0xD8, 0x41, 0x00});
  // The unpaired unit becomes one U+FFFD, and the unit after it still decodes as normal.
  EXPECT_EQ(UTF16LEBytesToWString(lone.data(), lone.size()), L"\uFFFDA");
  // 0x110000 is one past U+10FFFF, so it is outside Unicode and must be replaced rather than
  // encoded.
  EXPECT_EQ(WStringToUTF8(std::wstring(1, static_cast<wchar_t>(0x110000))), "\xEF\xBF\xBD");
}

// The UTF-8 shortcuts must substitute exactly as ICU's UTF-8 converter does.
TEST(TextConversion, UTF8ShortcutsMatchTheConverter) {
  // The inputs mix plain text with malformed sequences; the last is built with an explicit length
  // of 10 so that its embedded NUL is kept, which a const char* would cut off.
  const std::string utf8Inputs[] = {
      "plain", "\xC3", "\xC3\x28", "\xE6\x97", "\xE6\x97\x41", "\xF0\x9F\x98", "\xF0\x9F\x98\x80\x80",
      "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF8\x88\x80\x80\x80", "\xFE\xFF",
      "a\x80\x80\x80" "b", std::string("nul\0inside", 10)};
  for (const std::string& s : utf8Inputs) {
    // PrintToString escapes non-printable bytes, so a failing input stays readable in the trace.
    SCOPED_TRACE(::testing::PrintToString(s));
    // B(s) passes the same bytes to the generic converter, which must substitute exactly like the
    // shortcut.
    EXPECT_EQ(UTF8ToWString(s), MultiBytesToWString(B(s), GetUTF8Encoding()));
  }
  // A lone low surrogate, a lone high surrogate between letters, -1 cast to wchar_t (all bits set)
  // and three NULs.
  const std::wstring wideInputs[] = {L"plain \u00e9\U0001F600", std::wstring(1, static_cast<wchar_t>(0xDC00)),
                                     std::wstring{L'a', static_cast<wchar_t>(0xD83D), L'b'},
                                     std::wstring(1, static_cast<wchar_t>(-1)), std::wstring(3, L'\0')};
  for (const std::wstring& w : wideInputs) {
    SCOPED_TRACE(::testing::PrintToString(w));
    // Encoding check first, then the UTF-16LE route built from the same wide string.
    EXPECT_EQ(B(WStringToUTF8(w)), WStringToMultiBytes(w, GetUTF8Encoding()));
    Bytes utf16 = WStringToUTF16LEBytes(w);
    EXPECT_EQ(B(UTF16LEBytesToUTF8(utf16.data(), utf16.size())),
              UTF16LEBytesToMultiBytes(utf16.data(), utf16.size(), GetUTF8Encoding()));
  }
  // As in the test across blocks, the byte pair 0x3D 0xD8 is the unit 0xD83D, so this input holds
  // one unpaired high surrogate mid-text and one as the last unit.
  const Bytes loneHigh = B({0x3D, 0xD8, 0x41, 0x00, 0x3D, 0xD8});
  EXPECT_EQ(B(UTF16LEBytesToUTF8(loneHigh.data(), loneHigh.size())),
            UTF16LEBytesToMultiBytes(loneHigh.data(), loneHigh.size(), GetUTF8Encoding()));
}

// The same on long texts, which go through the eight-at-a-time ASCII path: each kind of
// character at every place of the first blocks, around 0x7F/0x80 and at the very end.
TEST(TextConversion, UTF8ShortcutsMatchTheConverterAcrossBlocks) {
  // Each insert is placed before every letter of a 26-letter text and once after it, so it lands
  // in each slot of the first 8-character blocks and at the end.
  const std::wstring inserts[] = {L"\u00e9",
                                  L"\u65e5",
                                  L"\U0001F600",
                                  std::wstring(1, static_cast<wchar_t>(0xD83D)),
                                  std::wstring(1, static_cast<wchar_t>(0xDE00)),
                                  std::wstring(1, static_cast<wchar_t>(0x110000)),
                                  std::wstring(1, L'\x7F'),
                                  std::wstring(1, L'\x80'),
                                  std::wstring(1, L'\0')};
  for (const std::wstring& insert : inserts) {
    for (std::size_t at = 0; at <= 26; ++at) {
      std::wstring w;
      // Builds 'a' to 'z', putting the insert before the letter whose index equals at.
      for (std::size_t k = 0; k < 26; ++k) {
        if (k == at) w += insert;
        w += static_cast<wchar_t>(L'a' + k);
      }
      if (at == 26) w += insert;
      SCOPED_TRACE(::testing::PrintToString(w));
      EXPECT_EQ(B(WStringToUTF8(w)), WStringToMultiBytes(w, GetUTF8Encoding()));
      Bytes utf16 = WStringToUTF16LEBytes(w);
      // Every character before the insert is one ASCII letter, one UTF-16 unit, so the insert
      // starts at byte 2*at (at = 3 gives bytes 6 and 7), and overwriting them restores the raw
      // surrogate.
      if (insert[0] == 0xD83D) {  // a lone high surrogate in UTF-16, not a replacement
        const auto pos = 2 * at;
        utf16[pos] = 0x3D;
        utf16[pos + 1] = 0xD8;
      }
      EXPECT_EQ(B(UTF16LEBytesToUTF8(utf16.data(), utf16.size())),
                UTF16LEBytesToMultiBytes(utf16.data(), utf16.size(), GetUTF8Encoding()));
      // The shortcut must ignore the odd byte, so it is compared with the converter given the
      // length without it.
      utf16.push_back(0x41);  // an odd last byte is dropped
      EXPECT_EQ(B(UTF16LEBytesToUTF8(utf16.data(), utf16.size())),
                UTF16LEBytesToMultiBytes(utf16.data(), utf16.size() - 1, GetUTF8Encoding()));
      // After a trip through 1252, characters it lacks are already substituted, so the direct
      // route to UTF-8 and the route through wide strings see the same bytes and must agree.
      EXPECT_EQ(MultiBytesToUTF8(WStringToMultiBytes(w, CP(1252)), CP(1252)),
                WStringToUTF8(MultiBytesToWString(WStringToMultiBytes(w, CP(1252)), CP(1252))));
    }
  }
}

TEST(TextConversion, EdgeCasesOfLengthAndCopyPaths) {
  orvtest::ErrorCapture errors;
  // Five bytes, an odd length: the last byte is not a whole UTF-16 unit and is dropped, leaving
  // two characters.
  const Bytes five = B({0x48, 0x00, 0xE9, 0x00, 0x21});
  EXPECT_EQ(MultiBytesToUTF16LEBytes(five.data(), five.size(), GetUTF16LEEncoding()), u"H\u00e9");
  // UTF-16LE to UTF-16LE copies the input unchanged, the odd fifth byte included.
  EXPECT_EQ(UTF16LEBytesToMultiBytes(five.data(), five.size(), GetUTF16LEEncoding()), five);
  // Into 1252 the odd byte is dropped and each of the two units becomes one byte.
  EXPECT_EQ(UTF16LEBytesToMultiBytes(five.data(), five.size(), CP(1252)), B({0x48, 0xE9}));
  // Seven bytes as UTF-32LE: one whole four-byte unit decodes and the three trailing bytes are
  // dropped.
  EXPECT_EQ(MultiBytesToWString(B({0x41, 0, 0, 0, 0x42, 0, 0}), GetUTF32LEEncoding()), L"A");
  EXPECT_EQ(MultiBytesToWString(B({0x48, 0xE9}), CP(1252)), L"H\u00e9");
  EXPECT_EQ(WStringToMultiBytes(L"\u20ac", CP(1252)), B({0x80}));
  // A character that 1252 lacks: the substitution byte, no error.
  EXPECT_EQ(WStringToMultiBytes(L"\u65e5", CP(1252)), B({0x1A}));

  // Empty input: empty output, no converter needed.
  EXPECT_TRUE(MultiBytesToUTF16LEBytes(nullptr, 0, CP(1252)).empty());
  // An empty string literal with length 0 takes the same empty path as nullptr.
  EXPECT_TRUE(UTF16LEBytesToMultiBytes("", 0, CP(1252)).empty());
  EXPECT_TRUE(MultiBytesToWString({}, CP(932)).empty());
  EXPECT_TRUE(WStringToMultiBytes(L"", CP(932)).empty());
  EXPECT_TRUE(WStringToUTF16LEBytes(L"").empty());
  EXPECT_TRUE(UTF16LEBytesToWString(nullptr, 0).empty());
  EXPECT_TRUE(MultiBytesToUTF8({}, CP(932)).empty());
  EXPECT_TRUE(UTF16LEBytesToUTF8(nullptr, 0).empty());
  EXPECT_TRUE(WStringToUTF8(L"").empty());
  EXPECT_TRUE(UTF8ToWString("").empty());
  // An empty input never opens the converter, even an unusable one.
  EXPECT_TRUE(MultiBytesToWString({}, CP(20105)).empty());
  EXPECT_EQ(errors.Text(), "");
}

TEST(TextConversion, LongTextsGrowTheirTargets) {
  // Far beyond any one-shot guess: 3000 characters needing escape sequences
  // between kana and ASCII, and an all-non-BMP text for UTF-7.
  std::wstring mixed, emoji;
  // 1000 repetitions of three characters give 3000, each kana lying between two ASCII letters so
  // that a stateful encoding must shift on every character.
  for (int i = 0; i < 1000; ++i) mixed += L"a\u3042b";
  for (int i = 0; i < 1000; ++i) emoji += L"\U0001F600";
  for (int codePage : {50220, 50225, 65000, 54936, 65001}) {
    SCOPED_TRACE(codePage);
    // Code page 50225 gets 2000 copies of one syllable and a final letter; the conditional yields
    // a temporary whose lifetime the const reference extends.
    const std::wstring& text = codePage == 50225 ? std::wstring(2000, L'\ud55c') + L"a" : mixed;
    Bytes encoded = WStringToMultiBytes(text, CP(codePage));
    EXPECT_EQ(MultiBytesToWString(encoded, CP(codePage)), text);
    if (codePage != 50225 && codePage != 50220) {  // these two have no emoji
      EXPECT_EQ(MultiBytesToWString(WStringToMultiBytes(emoji, CP(codePage)), CP(codePage)), emoji);
    }
  }
}

TEST(TextConversion, UnusableEncodingThrowsNamingOperationAndCharset) {
  TextEncodingInfoPtr ia5 = CP(20105);
  ASSERT_FALSE(ia5->IsSupported());
  const Bytes bytes = B("abc");
  // StrEq pins the exact message, which names MultiBytesToUTF16LEBytes even though
  // MultiBytesToWString was called.
  EXPECT_THAT([&] { MultiBytesToWString(bytes, ia5); },
              ::testing::ThrowsMessage<std::runtime_error>(::testing::StrEq(
                  "MultiBytesToUTF16LEBytes : ucnv_open failed with x-IA5, invalid target converter.")));
  EXPECT_THAT([&] { WStringToMultiBytes(L"abc", ia5); },
              ::testing::ThrowsMessage<std::runtime_error>(::testing::StrEq(
                  "UTF16LEBytesToMultiBytes : ucnv_open failed with x-IA5, invalid target converter.")));
  unsigned char out[8];
  // Only the target encoding is unusable here; the source 1252 is fine.
  EXPECT_THROW(TranscodeToBuffer(bytes.data(), bytes.size(), CP(1252), out, sizeof out, ia5), std::runtime_error);
  // The constructor throws on its own, before any Feed.
  EXPECT_THROW(TextTranscoder(ia5, GetUTF8Encoding()), std::runtime_error);
}

TEST(TranscodeToBuffer, CutsAtTheCapacityBetweenCharacters) {
  struct Row {
    const char* name;
    std::string source;
    int sourceCodePage;
    int targetCodePage;
    size_t capacity;
    Bytes expected;
  };
  // In each cut row the capacity falls inside a character, for instance three two-byte UTF-8
  // characters with capacity 5 keep two of them, 4 bytes.
  const Row rows[] = {
      {"fits", "H\xE9", 1252, 65001, 16, B({0x48, 0xC3, 0xA9})},
      {"single bytes cut at capacity", "abcdef", 65001, 1252, 4, B("abcd")},
      {"never inside a UTF-8 character", "\xC3\xA9\xC3\xA9\xC3\xA9", 65001, 65001, 5, B({0xC3, 0xA9, 0xC3, 0xA9})},
      {"never inside a Shift-JIS character", "a\xE6\x97\xA5", 65001, 932, 2, B("a")},
      {"never inside a surrogate pair", "a\xF0\x9F\x98\x80", 65001, 1200, 4, B({0x61, 0x00})},
      {"never inside a GB18030 sequence", "a\xF0\xA0\x80\x80", 65001, 54936, 4, B("a")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    unsigned char buffer[32];
    // The 0xEE sentinel shows any write past the returned length.
    std::memset(buffer, 0xEE, sizeof buffer);
    auto n = TranscodeToBuffer(row.source.data(), row.source.size(), CP(row.sourceCodePage), buffer, row.capacity,
                               CP(row.targetCodePage));
    EXPECT_EQ(Bytes(buffer, buffer + n), row.expected);
    EXPECT_EQ(buffer[n], 0xEE);  // no terminator
  }

  // An empty source returns 0 and leaves every byte of the target as it was.
  unsigned char untouched[4] = {1, 2, 3, 4};
  EXPECT_EQ(TranscodeToBuffer("", 0, CP(1252), untouched, sizeof untouched, GetUTF8Encoding()), 0u);
  EXPECT_EQ(Bytes(untouched, untouched + 4), B({1, 2, 3, 4}));
}

// Stateful encodings: kana between ASCII letters costs iso-2022-jp 4.5 bytes per UTF-16 unit, and
// UTF-7 spreads a character's bits over several base64 digits. Whatever the capacity, what is
// stored reads back as whole characters, with its closing shift sequence.
TEST(TranscodeToBuffer, CutTextReadsBackInStatefulEncodings) {
  struct Row {
    const char* name;
    int codePage;
    std::wstring text;
  };
  std::wstring kana;
  // 200 pairs make 400 characters, alternating ASCII and kana.
  for (int i = 0; i < 200; ++i) kana += L"a\u3042";
  const Row rows[] = {
      {"iso-2022-jp", 50220, kana},
      {"UTF-7", 65000, L"\u00e9\u00e9\u00e9a\u00e9\U0001F600\u00e9b"},
      {"HZ", 52936, L"a\u4e2d\u6587b\u4e2d"},
      {"iso-2022-kr", 50225, L"\ud55c\ud55ca\ud55c"},
  };
  for (const Row& row : rows) {
    const std::string utf8 = WStringToUTF8(row.text);
    const size_t fullSize = WStringToMultiBytes(row.text, CP(row.codePage)).size();
    // When the full encoding exceeds 100 bytes the capacity steps by 37 to keep the run short;
    // otherwise every capacity from 0 up to the full size is tried.
    for (size_t capacity = 0; capacity <= fullSize; capacity += fullSize > 100 ? 37 : 1) {
      SCOPED_TRACE(std::string(row.name) + ", capacity " + std::to_string(capacity));
      Bytes out(capacity + 1, 0xEE);
      const auto n = TranscodeToBuffer(utf8.data(), utf8.size(), GetUTF8Encoding(), out.data(), capacity,
                                       CP(row.codePage));
      ASSERT_LE(n, capacity);
      EXPECT_EQ(out[n], 0xEE);
      out.resize(n);
      const std::wstring back = MultiBytesToWString(out, CP(row.codePage));
      // What was stored must decode to a prefix of the original text.
      EXPECT_EQ(row.text.compare(0, back.size(), back), 0);
      // Re-encoding that prefix must give exactly the stored bytes, so the stored form ends with
      // its closing shift sequence and no partial character.
      EXPECT_EQ(out, WStringToMultiBytes(back, CP(row.codePage)));
      if (back.size() < row.text.size()) {  // one character more would not have fitted
        EXPECT_GT(WStringToMultiBytes(row.text.substr(0, back.size() + 1), CP(row.codePage)).size(), capacity);
      }
    }
  }
}

TEST(TextTranscoder, CarriesCharactersAcrossChunks) {
  struct Row {
    const char* name;
    int from;
    int to;
    std::wstring text;
  };
  const Row rows[] = {
      {"Shift-JIS to UTF-8", 932, 65001, L"\u65e5\u672c\u8a9e abc \uff76\uff85"},
      {"UTF-8 to Windows-1252", 65001, 1252, L"H\u00e9llo \u20ac w\u00f6rld"},
      {"iso-2022-jp to UTF-8", 50220, 65001, L"ab\u65e5\u672ccd\u3042"},
      {"UTF-8 to iso-2022-jp", 65001, 50220, L"ab\u65e5\u672ccd\u3042"},
      {"UTF-16LE to UTF-8", 1200, 65001, L"x\U0001F600y\u00e9"},
      {"UTF-7 to GB18030", 65000, 54936, L"a\u4e2d\U00020000b"},
  };
  for (const Row& row : rows) {
    // Chunks of 1, 2, 3 and 7 bytes split multibyte characters and escape sequences across Feed
    // calls; 1000 passes each source whole.
    for (size_t chunk : {1u, 2u, 3u, 7u, 1000u}) {
      SCOPED_TRACE(std::string(row.name) + ", chunks of " + std::to_string(chunk));
      Bytes source = WStringToMultiBytes(row.text, CP(row.from));
      TextTranscoder transcoder(CP(row.from), CP(row.to));
      std::string out;
      // The last chunk is shortened to the bytes that remain.
      for (size_t i = 0; i < source.size(); i += chunk)
        transcoder.Feed(source.data() + i, std::min(chunk, source.size() - i), out);
      // Finish appends whatever the transcoder still holds, such as a closing shift sequence,
      // before the output is compared.
      transcoder.Finish(out);
      // The chunked result must equal a one-shot encoding of the same text.
      EXPECT_EQ(B(out), WStringToMultiBytes(row.text, CP(row.to)));
    }
  }
}

TEST(TextTranscoder, LargeChunksAndReuseAfterFinish) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "\xE6\x97\xA5\xE6\x9C\xAC-";  // 35000 bytes
  TextTranscoder transcoder(GetUTF8Encoding(), GetUTF16LEEncoding());
  std::string out;
  transcoder.Feed(text.data(), text.size(), out);
  transcoder.Finish(out);
  // The 35000-byte input is fed in a single call and must come back whole.
  EXPECT_EQ(UTF16LEBytesToUTF8(out.data(), out.size()), text);

  // A truncated last character becomes one substitution, then the next text starts clean.
  out.clear();
  transcoder.Feed("a\xE6\x97", 3, out);
  transcoder.Finish(out);
  EXPECT_EQ(UTF16LEBytesToWString(out.data(), out.size()), L"a\uFFFD");
  out.clear();
  // The same transcoder after Finish: nothing left from the truncated sequence may appear before
  // the "b".
  transcoder.Feed("b", 1, out);
  transcoder.Finish(out);
  EXPECT_EQ(UTF16LEBytesToWString(out.data(), out.size()), L"b");
}

TEST(URLEscape, KeepsUnreservedAndEscapesTheRest) {
  EXPECT_EQ(URLEscape("a b/\xC3\xBC"), "a%20b%2F%C3%BC");
  EXPECT_EQ(URLEscape("AZaz09-._~"), "AZaz09-._~");
  // The explicit length 3 keeps the NUL, which must be escaped as %00.
  EXPECT_EQ(URLEscape(std::string("a\0b", 3)), "a%00b");
  EXPECT_EQ(URLEscape("%+&="), "%25%2B%26%3D");
  EXPECT_EQ(URLEscape(""), "");
  // Every byte value, against the rule: unreserved as it is, the rest as %XX in upper case.
  std::string all, expected;
  // Builds all 256 byte values as input and the expected output from the rule written out
  // independently.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    all += c;
    const bool unreserved = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      expected += c;
    } else {
      char hex[4];
      // "%%%02X" writes a literal percent and two upper-case hex digits; hex[4] holds those three
      // characters and the terminator.
      std::snprintf(hex, sizeof hex, "%%%02X", b);
      expected += hex;
    }
  }
  EXPECT_EQ(URLEscape(all), expected);
}

// Changes the C and C++ locales and LANG for the life of the object.
class ScopedCLocale {
 public:
  // The C++ global locale is saved, then LANG, LC_ALL and LC_CTYPE are recorded and unset, and
  // finally the C locale is recorded and set to "C".
  ScopedCLocale() : oldGlobal_(std::locale()) {
    for (const char* name : {"LANG", "LC_ALL", "LC_CTYPE"}) {
      const char* value = std::getenv(name);
      saved_.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
      unsetenv(name);
    }
    // The name that setlocale returns is copied into a std::string because a later setlocale call
    // may overwrite it.
    oldC_ = std::setlocale(LC_ALL, nullptr);
    std::setlocale(LC_ALL, "C");
    std::locale::global(std::locale::classic());
  }
  ~ScopedCLocale() {
    // Only variables that had a value are set again; the others stay unset, as the constructor
    // left them.
    for (const auto& [name, value] : saved_)
      if (value) setenv(name.c_str(), value->c_str(), 1);
    std::setlocale(LC_ALL, oldC_.c_str());
    std::locale::global(oldGlobal_);
  }

 private:
  std::locale oldGlobal_;
  std::string oldC_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The conversions must give UTF-8 even with every locale variable unset and the locale set to "C".
TEST(PathStrings, UTF8WhateverTheLocale) {
  ScopedCLocale cLocale;
  const std::wstring wide = L"R\u00e9sum\u00e9 \u65e5\u672c \U0001F600.pst";
  const std::string narrow = "R\xC3\xA9sum\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80.pst";
  EXPECT_EQ(ToNarrowString(wide), narrow);
  EXPECT_EQ(ToWString(narrow), wide);
  EXPECT_EQ(ToWString(""), L"");
  EXPECT_EQ(ToNarrowString(L""), "");

  // The narrow form names a real file.
  orvtest::TempDir dir;
  // The narrow form is used as a real file name, and the filesystem must then find the file under
  // the UTF-8 bytes.
  const std::string path = dir.path().string() + "/" + ToNarrowString(wide);
  std::ofstream(path) << "x";
  ASSERT_TRUE(std::filesystem::exists(dir.path() / std::filesystem::path(narrow)));
  bool found = false;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    found = found || ToWString(entry.path().filename().string()) == wide;
  EXPECT_TRUE(found);
}

// Unlike UTF8ToWString, which substitutes U+FFFD, the path helpers throw
// boost::system::system_error on any invalid input.
TEST(PathStrings, InvalidTextThrowsConversionError) {
  const char* badUTF8[] = {"\xFF", "a\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE6\x97" "a"};
  for (const char* bad : badUTF8) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ToWString(bad), boost::system::system_error);
  }
  // A lone high surrogate and a value past U+10FFFF also throw when converting to narrow.
  EXPECT_THROW(ToNarrowString(std::wstring(1, static_cast<wchar_t>(0xD800))), boost::system::system_error);
  EXPECT_THROW(ToNarrowString(std::wstring(1, static_cast<wchar_t>(0x110000))), boost::system::system_error);
}

}  // namespace

// The one-pass decoder must agree with the unit-by-unit path (through UTF-8), also on
// surrogates that are paired, lone, reversed or cut off, and on an odd last byte.
TEST(TextConversion, UTF16LEToWideMatchesTheUnitPath) {
  // Each case is a raw UTF-16LE byte sequence, some of odd length; the empty one must give an
  // empty string on both sides.
  const std::vector<Bytes> cases = {
      {},
      {0x41},
      {0x41, 0x00},
      {0x41, 0x00, 0x42},
      {0x3D, 0xD8, 0x00, 0xDE},                    // U+1F600
      {0x3D, 0xD8},                                // high surrogate at the end
      {0x3D, 0xD8, 0x41, 0x00},                    // high surrogate before a letter
      {0x00, 0xDE, 0x3D, 0xD8},                    // low before high
      {0x00, 0xDE},                                // lone low surrogate
      {0x3D, 0xD8, 0x3D, 0xD8, 0x00, 0xDE, 0x00},  // two highs, a low, an odd byte
      {0xFF, 0xDB, 0xFF, 0xDF, 0xFF, 0xFF, 0x00, 0xD8, 0x00, 0xDC},
      {0x00, 0x00, 0xE5, 0x65, 0x2C, 0x67},
  };
  // The fixed cases come first; the block-wise variants are appended after them.
  std::vector<Bytes> all = cases;
  // Longer texts go through the block-wise path: a pair, a lone high and a lone low
  // surrogate at every place of the first blocks, and odd lengths.
  for (std::size_t at = 0; at < 26; ++at) {
    // Inserted before unit k of a 30-unit text: a surrogate pair, a lone high surrogate and a lone
    // low surrogate.
    for (const Bytes& s : {Bytes{0x3D, 0xD8, 0x00, 0xDE}, {0x3D, 0xD8}, {0x00, 0xDE}}) {
      Bytes b;
      for (std::size_t k = 0; k < 30; ++k) {
        if (k == at) b.insert(b.end(), s.begin(), s.end());
        b.push_back(static_cast<std::uint8_t>(0x41 + k));
        b.push_back(k % 3 == 0 ? 0x65 : 0x00);  // some CJK, some Latin
      }
      // Each text is added at even length and again with one odd trailing byte.
      all.push_back(b);
      b.push_back(0x42);
      all.push_back(b);
    }
  }
  for (const auto& c : all) {
    SCOPED_TRACE(::testing::PrintToString(c));
    // The reference path goes UTF-16LE to UTF-8 to wide, so the one-pass decoder must substitute
    // and drop exactly as that chain does.
    EXPECT_EQ(UTF16LEBytesToWString(c.data(), c.size()), UTF8ToWString(UTF16LEBytesToUTF8(c.data(), c.size())));
  }
}
