#include "core/AppInfo.h"

#include <filesystem>

#include "core/Bundle.h"
#include "core/DateUtils.h"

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

std::int64_t OVAppInfo::GetBuildDate() {
  return OrvaneMIMEEngineCommon::ParseDateWithPattern(__DATE__, "MMM dd yyyy");
}
