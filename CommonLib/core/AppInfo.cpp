#include "core/AppInfo.h"

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "core/Bundle.h"

std::shared_ptr<IAppInfo>& GetAppInfo() {
  // Starts with the build's own facts so programs without a front end (tests, the command line)
  // can read it safely.
  static std::shared_ptr<IAppInfo> holder = std::make_shared<OVAppInfo>();
  return holder;
}

std::string OVAppInfo::GetProductName() { return OrvaneMIMEEngineCommon::GetBundleDisplayName(); }

std::string OVAppInfo::GetVersion() { return OrvaneMIMEEngineCommon::GetBundleShortVersion(); }

std::int64_t OVAppInfo::GetBuildNumber() { return OrvaneMIMEEngineCommon::GetBundleBuildNumber(); }

std::string OVAppInfo::GetUserDataFolder() {
  const std::string library = OrvaneMIMEEngineCommon::GetUserLibraryDirectory();
  if (library.empty()) return std::string();
  std::filesystem::path folder(library);
  if (!settings_.makerName.empty()) folder /= settings_.makerName;
  const std::string product = GetProductName();  // through the interface: a subclass may rename
  if (!product.empty()) folder /= product;
  return folder.string();
}

std::int64_t OVAppInfo::GetBuildDate() { return ParseCompileDate(__DATE__); }

std::int64_t ParseCompileDate(const std::string& date) {
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  char month[4] = {0, 0, 0, 0};
  int day = 0, year = 0, used = 0;
  // %d skips the blank that pads a one-digit day.
  if (std::sscanf(date.c_str(), "%3s %d %d%n", month, &day, &year, &used) != 3 || used != static_cast<int>(date.size()))
    return 0;
  const char* found = std::strlen(month) == 3 ? std::strstr(kMonths, month) : nullptr;
  if (!found || (found - kMonths) % 3 != 0 || day < 1 || day > 31 || year < 1970) return 0;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = static_cast<int>((found - kMonths) / 3);
  tm.tm_mday = day;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  return t == static_cast<std::time_t>(-1) ? 0 : static_cast<std::int64_t>(t);
}
