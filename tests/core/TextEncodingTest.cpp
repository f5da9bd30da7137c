#include "core/TextEncoding.h"

#include <gtest/gtest.h>

using namespace OrvaneStringUtilities;

TEST(TextEncoding, FixedEntries) {
  ASSERT_TRUE(GetUTF8Encoding());
  EXPECT_EQ(GetUTF8Encoding()->GetCharsetName(), "UTF-8");
  EXPECT_EQ(GetUTF16LEEncoding()->GetCodePage(), 1200);
  EXPECT_EQ(GetUTF32LEEncoding()->GetCodePage(), 12000);
  EXPECT_EQ(GetAllEncodings().size(), 143u);
}
