/*
 * Table-driven checks of three value transformers: a byte count to a size text, a rating to words,
 * and a formatter that accepts only integer text. Each row pairs an input with the exact output
 * expected.
 */
#include "app/Transformers.h"

#include <gtest/gtest.h>

#include <cmath>

namespace OrvaneConverter {
namespace {

TEST(FileSizeToStringTransformer, Sizes) {
  struct Row {
    double bytes;
    const wchar_t* text;
  };
  // 2^40 bytes, so each multiple of it lands exactly on a whole TB.
  const double tb = std::ldexp(1.0, 40);
  // Per the rows, 0, 1 and -5 stay in BYTES, while 1.5 and 500 already read as KB. 1048575 rounds
  // to 1024.0 KB rather than moving up to MB.
  for (const Row& row : std::vector<Row>{{0, L"0 BYTES"},
                                          {1, L"1 BYTES"},
                                          {-5, L"-5 BYTES"},
                                          {1.5, L"0.0 KB"},
                                          {500, L"0.5 KB"},
                                          {2048, L"2.0 KB"},
                                          {1048575, L"1024.0 KB"},
                                          {1048576, L"1.0 MB"},
                                          {5 * tb, L"5.0 TB"},
                                          {1024 * tb, L"1024.0 TB"},  // no unit past TB
                                          {3 * 1024 * 1024 * tb, L"3145728.0 TB"}}) {
    SCOPED_TRACE(row.bytes);
    EXPECT_EQ(FileSizeToStringTransformer::getSingleton().transformedValue(row.bytes), std::wstring(row.text));
  }
  // An absent value gives an absent result rather than a text.
  EXPECT_FALSE(FileSizeToStringTransformer::getSingleton().transformedValue(std::nullopt).has_value());
}

TEST(RatingToTextTransformer, Ratings) {
  RatingToTextTransformer words;
  const std::vector<std::pair<int, const wchar_t*>> rows = {{-3, L"( Worse )"},  {1, L"( Worse )"},
                                                            {2, L"( Poor )"},    {3, L"( Average )"},
                                                            {4, L"( Good )"},    {5, L"( Excellent )"},
                                                            {9, L"( Excellent )"}};
  // Ratings outside 1 to 5 take the nearest end: -3 reads as Worse and 9 as Excellent.
  for (const auto& [rating, text] : rows) EXPECT_EQ(words.transformedValue(rating), text) << rating;
  EXPECT_FALSE(words.allowsReverseTransformation());
}

TEST(OnlyIntegerValueFormatter, PartialTexts) {
  OnlyIntegerValueFormatter formatter;
  struct Row {
    const char* text;
    bool valid;
    const char* replacement;
  };
  // A leading space is accepted, while a minus sign, a dot or a letter is refused. Only the empty
  // text gets a replacement, "0".
  for (const Row& row : std::vector<Row>{{"0", true, ""},
                                          {"42", true, ""},
                                          {"007", true, ""},
                                          {" 12", true, ""},
                                          {"-1", false, ""},
                                          {"4.5", false, ""},
                                          {"12a", false, ""},
                                          {"", false, "0"}}) {
    std::string replacement;
    EXPECT_EQ(formatter.isPartialStringValid(row.text, replacement), row.valid) << row.text;
    EXPECT_EQ(replacement, row.replacement) << row.text;
  }
  // Text beyond the int range gives 2147483647, the int maximum; spaces on either side are
  // ignored.
  EXPECT_EQ(OnlyIntegerValueFormatter::value("99999999999"), 2147483647);
  EXPECT_EQ(OnlyIntegerValueFormatter::value(" 12 "), 12);
}

}  // namespace
}  // namespace OrvaneConverter
