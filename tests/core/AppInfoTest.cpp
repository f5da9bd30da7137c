#include "core/AppInfo.h"

#include <gtest/gtest.h>

#include <ctime>

#include "core/Bundle.h"
#include "support/TestSupport.h"

namespace {

std::int64_t LocalMidnight(int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

}  // namespace

TEST(AppInfo, HolderHasADefaultSoReadersNeverCrash) {
  orvtest::ScopedHome home;
  std::shared_ptr<IAppInfo> info = GetAppInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->GetProductName(), OrvaneMIMEEngineCommon::GetBundleDisplayName());
  EXPECT_EQ(info->GetVersion(), OrvaneMIMEEngineCommon::GetBundleShortVersion());
  EXPECT_EQ(info->GetBuildNumber(), OrvaneMIMEEngineCommon::GetBundleBuildNumber());
  EXPECT_EQ(info->GetProductDomain(), "");
  EXPECT_EQ(info->GetSupportContact(), "");
  EXPECT_EQ(info->GetUserDataFolder(), home.path().string() + "/.local/share/Orvane/" + info->GetProductName());
  EXPECT_GT(info->GetBuildDate(), LocalMidnight(2020, 1, 1));
  EXPECT_LE(info->GetBuildDate(), std::time(nullptr));
}

TEST(AppInfo, SettingsAndReplacement) {
  orvtest::ScopedHome home;
  auto saved = GetAppInfo();
  GetAppInfo() = std::make_shared<OVAppInfo>(OVAppInfo::Settings{"example.org", "help@example.org", "Maker"});
  EXPECT_EQ(GetAppInfo()->GetProductDomain(), "example.org");
  EXPECT_EQ(GetAppInfo()->GetSupportContact(), "help@example.org");
  EXPECT_EQ(GetAppInfo()->GetUserDataFolder(),
            home.path().string() + "/.local/share/Maker/" + GetAppInfo()->GetProductName());
  GetAppInfo() = saved;

  struct Nameless : OVAppInfo {
    std::string GetProductName() override { return ""; }
  };
  EXPECT_EQ(Nameless().GetUserDataFolder(), home.path().string() + "/.local/share/Orvane");
}

TEST(AppInfo, CompileDates) {
  struct Row {
    const char* text;
    std::int64_t expected;
  };
  const Row rows[] = {
      {"Jan  5 2025", LocalMidnight(2025, 1, 5)},
      {"Dec 12 2026", LocalMidnight(2026, 12, 12)},
      {"Feb 29 2024", LocalMidnight(2024, 2, 29)},
      {"Foo  5 2025", 0},
      {"an  5 2025", 0},
      {"Jan 5", 0},
      {"", 0},
      {"Jan  5 2025 extra", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(ParseCompileDate(row.text), row.expected);
  }
}
