/*
 * Checks the global app-info holder: by default its product name, version and build number match
 * the bundle's, its domain and contact are empty, and its data folder sits under the home's
 * .local/share. The test also replaces the holder with one built from settings. ScopedHome gives
 * each test a home folder of its own, so every expected path is built from it.
 */
#include "core/AppInfo.h"

#include <gtest/gtest.h>

#include <ctime>

#include "core/Bundle.h"
#include "support/TestSupport.h"

namespace {

// Gives the epoch seconds of local midnight on a date; tm_isdst -1 lets mktime pick daylight
// saving itself, so LocalMidnight(2020, 1, 1) is right in any zone.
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
  const std::time_t built = info->GetBuildDate();
  EXPECT_GT(built, LocalMidnight(2020, 1, 1));
  EXPECT_LE(built, std::time(nullptr));
  std::tm day{};
  localtime_r(&built, &day);
  // The build date is a whole local day: turning it back into its date and that date into midnight
  // gives the same value.
  EXPECT_EQ(built, LocalMidnight(day.tm_year + 1900, day.tm_mon + 1, day.tm_mday));
}

TEST(AppInfo, SettingsAndReplacement) {
  orvtest::ScopedHome home;
  auto saved = GetAppInfo();
  // GetAppInfo() returns an assignable holder; the saved one is put back so later tests see the
  // default again.
  GetAppInfo() = std::make_shared<OVAppInfo>(OVAppInfo::Settings{"example.org", "help@example.org", "Maker"});
  EXPECT_EQ(GetAppInfo()->GetProductDomain(), "example.org");
  EXPECT_EQ(GetAppInfo()->GetSupportContact(), "help@example.org");
  EXPECT_EQ(GetAppInfo()->GetUserDataFolder(),
            home.path().string() + "/.local/share/Maker/" + GetAppInfo()->GetProductName());
  GetAppInfo() = saved;

  struct Nameless : OVAppInfo {
    std::string GetProductName() override { return ""; }
  };
  // With an empty product name the folder ends at the default maker, with no trailing slash.
  EXPECT_EQ(Nameless().GetUserDataFolder(), home.path().string() + "/.local/share/Orvane");
}
