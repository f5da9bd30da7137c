/*
 * Tests the code-page table: its size and key order, the charset and display names and support
 * flag of selected rows, and that lookups of unknown code pages return null. It checks that the
 * getters and lookups return one shared instance per code page, also when several threads ask at
 * once. Support answers are checked on fresh objects and under concurrent first use. Finally every
 * supported row must convert both plain and damaged text, while each unsupported row must throw.
 */
#include "core/TextEncoding.h"

#include "core/TextConversion.h"

#include "ErrorCapture.h"

#include <gtest/gtest.h>
#include <unicode/uvernum.h>

#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace OrvaneStringUtilities;

namespace {

TEST(TextEncoding, TableIsCompleteAndAscending) {
  const TextEncodingMap& all = GetAllEncodings();
  // The table has 143 rows; the first key is 37 and the last is 65001.
  ASSERT_EQ(all.size(), 143u);
  EXPECT_EQ(all.begin()->first, 37);
  EXPECT_EQ(all.rbegin()->first, 65001);
  for (const auto& [codePage, info] : all) {
    SCOPED_TRACE(codePage);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->GetCodePage(), codePage);
    EXPECT_FALSE(info->GetCharsetName().empty());
    EXPECT_FALSE(info->GetDisplayName().empty());
  }
}

TEST(TextEncoding, RowsAsTheOutputsNameThem) {
  struct Row {
    std::int64_t codePage;
    const char* charset;
    const char* display;
    bool supported;
  };
  const Row rows[] = {
      {37, "IBM037", "IBM EBCDIC (US-Canada)", true},
      {932, "shift_jis", "Japanese (Shift-JIS)", true},
      {949, "ks_c_5601-1987", "Korean", true},
      {1200, "utf-16LE", "Unicode", true},
      {1252, "windows-1252", "Western European (Windows)", true},
      {1361, "Johab", "Korean (Johab)", false},
      {20105, "x-IA5", "Western European (IA5)", false},
      {20127, "CP1252", "Windows-1252", true},
      {50220, "iso-2022-jp", "Japanese (JIS)", true},
      {50222, "iso-2022-jp", "Japanese (JIS-Allow 1 byte Kana - SO/SI)", true},
      {54936, "GB18030", "Chinese Simplified (GB18030)", true},
      {65000, "UTF-7", "Unicode (UTF-7)", true},
      {65001, "UTF-8", "Unicode (UTF-8)", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.codePage);
    TextEncodingInfoPtr info = FindEncodingByCodePage(row.codePage);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->GetCharsetName(), row.charset);
    EXPECT_EQ(info->GetDisplayName(), row.display);
    EXPECT_EQ(info->IsSupported(), row.supported);
  }
  // Absent code pages return null; 1252 plus 2^32 shows the 64-bit key is not cut to 32 bits,
  // which would find 1252.
  EXPECT_FALSE(FindEncodingByCodePage(0));
  EXPECT_FALSE(FindEncodingByCodePage(1234));
  EXPECT_FALSE(FindEncodingByCodePage(-1252));
  EXPECT_FALSE(FindEncodingByCodePage(1252 + (std::int64_t{1} << 32)));
}

TEST(TextEncoding, OneSharedInstancePerCodePage) {
  // Pointer equality: each getter returns the very object the lookup returns.
  EXPECT_EQ(GetUTF8Encoding(), FindEncodingByCodePage(65001));
  EXPECT_EQ(GetUTF16LEEncoding(), FindEncodingByCodePage(1200));
  EXPECT_EQ(GetUTF32LEEncoding(), FindEncodingByCodePage(12000));
  EXPECT_EQ(GetUTF8Encoding()->GetCharsetName(), "UTF-8");
  // Two code pages that share a charset name stay two entries.
  EXPECT_NE(FindEncodingByCodePage(50220), FindEncodingByCodePage(50222));

  // Eight threads look up one code page at the same time and must all get the same pointer.
  std::vector<TextEncodingInfoPtr> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = FindEncodingByCodePage(932); });
  for (auto& t : threads) t.join();
  for (const auto& info : seen) EXPECT_EQ(info, seen.front());
}

// Support is asked of ICU on first use, once, whichever threads ask.
TEST(TextEncoding, SupportIsAskedOfICUOnFirstUse) {
  // These objects are built directly, not taken from the table; the third has the same charset
  // with 0 as its first argument and reports unsupported, so that argument is part of the answer.
  EXPECT_TRUE(TextEncodingInfo(-1, 1252, "windows-1252", "W").IsSupported());
  EXPECT_FALSE(TextEncodingInfo(-1, 1361, "Johab", "K").IsSupported());
  EXPECT_FALSE(TextEncodingInfo(0, 1252, "windows-1252", "W").IsSupported());
  const TextEncodingInfo shared(-1, 20127, "CP1252", "W");
  std::vector<int> answers(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < answers.size(); ++i)
    threads.emplace_back([&shared, &answers, i] { answers[i] = shared.IsSupported() ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::accumulate(answers.begin(), answers.end(), 0), 8);
}

// Every row either converts or is flagged; an unsupported row given to a
// conversion throws instead of crashing.
TEST(TextEncoding, EverySupportedRowConvertsAndTheOthersThrow) {
  const std::wstring text = L"Hello 123";
  int supported = 0;
  for (const auto& [codePage, info] : GetAllEncodings()) {
    SCOPED_TRACE(info->GetCharsetName());
    if (info->IsSupported()) {
      ++supported;
      std::vector<unsigned char> bytes = WStringToMultiBytes(text, info);
      EXPECT_FALSE(bytes.empty());
      EXPECT_EQ(MultiBytesToWString(bytes, info), text);
    } else {
      EXPECT_THROW(WStringToMultiBytes(text, info), std::runtime_error);
      const std::vector<unsigned char> bytes = {'H', 'i'};
      EXPECT_THROW(MultiBytesToWString(bytes, info), std::runtime_error);
    }
  }
#if U_ICU_VERSION_MAJOR_NUM == 72
  EXPECT_EQ(supported, 109);  // what Debian 12's ICU opens
#else
  // Otherwise only a lower bound is checked.
  EXPECT_GT(supported, 90);
#endif
}

// Damaged text from a store must never crash a conversion or stop it with an error: every
// supported code page reads any bytes and writes any wide string, substituting what it cannot map.
TEST(TextEncoding, EverySupportedRowSurvivesDamagedText) {
  std::vector<unsigned char> everyByte(256);
  std::iota(everyByte.begin(), everyByte.end(), 0);
  // All byte values in ascending and descending order, plus a short run that begins with an escape
  // byte.
  const std::vector<std::vector<unsigned char>> damaged = {
      everyByte, {everyByte.rbegin(), everyByte.rend()}, {0x1B, 0x24, 0x42, 0x46, 0x0E, 0x2B, 0x7E, 0x7B, 0x1B}};
  const std::wstring oddWide = {L'a', static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0x110000),
                                static_cast<wchar_t>(-1), L'\0', static_cast<wchar_t>(0xDFFF), L'\u65E5'};
  orvtest::ErrorCapture errors;
  for (const auto& [codePage, info] : GetAllEncodings()) {
    if (!info->IsSupported()) continue;
    SCOPED_TRACE(info->GetCharsetName());
    for (const auto& bytes : damaged) {
      // Each damaged input must produce some output, substitutions included, with no error
      // captured.
      EXPECT_FALSE(MultiBytesToWString(bytes, info).empty());
      EXPECT_FALSE(MultiBytesToUTF8(bytes, info).empty());
    }
    EXPECT_FALSE(WStringToMultiBytes(oddWide, info).empty());
  }
  EXPECT_EQ(errors.Text(), "");
}

}  // namespace
