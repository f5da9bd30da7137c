#include "core/UUIDString.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

using OrvaneMIMEEngineCommon::GenerateUUIDString;

// Enough of them to draw the entropy pool dry more than once (256 a page).
TEST(GenerateUUIDString, IsVersion4LowerCaseAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 600; ++i) {
    std::string s = GenerateUUIDString();
    EXPECT_THAT(s, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 600u);
}
