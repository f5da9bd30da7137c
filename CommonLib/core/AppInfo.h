#pragma once
// Facts about the program hosting the engine, behind an interface so the engine does not depend on
// the front end. The process-wide holder starts with a default OVAppInfo, so readers never find it
// empty unless a program clears it.
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

class IAppInfo {
 public:
  virtual ~IAppInfo() = default;
  virtual std::string GetProductName() = 0;
  // The maker's web domain.
  virtual std::string GetProductDomain() = 0;
  virtual std::string GetVersion() = 0;
  virtual std::int64_t GetBuildNumber() = 0;
  // Folder for per-user data.
  virtual std::string GetUserDataFolder() = 0;
  // Seconds since 1970.
  virtual std::int64_t GetBuildDate() = 0;
  // Support e-mail address.
  virtual std::string GetSupportContact() = 0;
};

// The process-wide holder. Assign at start-up, before background work; afterwards only read.
std::shared_ptr<IAppInfo>& GetAppInfo();

// The application's IAppInfo: product facts from the build; the maker's web domain and support
// address are settings, empty unless the program sets them.
class OVAppInfo : public IAppInfo {
 public:
  struct Settings {
    std::string productDomain;
    std::string supportContact;
    std::string makerName = "Orvane";  // the maker's folder inside the library folder
  };

  OVAppInfo() = default;
  explicit OVAppInfo(Settings settings) : settings_(std::move(settings)) {}

  std::string GetProductName() override;
  std::string GetProductDomain() override { return settings_.productDomain; }
  std::string GetVersion() override;
  std::int64_t GetBuildNumber() override;
  // <library folder>/<maker>/<product>; empty components add nothing. Not created.
  std::string GetUserDataFolder() override;
  // The day this file was compiled ("MMM dd yyyy"), local midnight.
  std::int64_t GetBuildDate() override;
  std::string GetSupportContact() override { return settings_.supportContact; }

 private:
  Settings settings_;
};
