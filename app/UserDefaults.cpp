/*
 * Keeps two key=value maps under one mutex: values read from and written to the user's file, and
 * registered values that answer only when the user map lacks a key. Every set or remove rewrites
 * the whole user file through a scratch file and a rename. InstallAppInfo reads two of these
 * settings to build the process's application facts.
 */
#include "app/UserDefaults.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "core/AppInfo.h"
#include "core/Bundle.h"
#include "core/OVFileSystem.h"
#include "core/OutputTree.h"
#include "core/OutputFileHandle.h"
#include "core/UUIDString.h"

namespace OrvaneConverter {

namespace fs = std::filesystem;

namespace {
std::string ReadText(const std::string& path) {
  const int fd = OrvaneMIMEEngineCommon::OVFileSystem::OpenInputFile(path);
  // A file that cannot be opened reads as empty, so missing settings give an empty map.
  if (fd < 0) return std::string();
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried; any other error ends the loop, keeping what was
    // read.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}
}  // namespace

std::string UserDefaults::DefaultUserFile() {
  std::string base;
  // For example, HOME=/home/u without XDG_CONFIG_HOME gives /home/u/.config/PST
  // Converter/UserDefaults when the bundle has no display name. With neither variable set, the
  // path is empty and the settings live in memory only.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
    base = xdg;
  else if (const char* home = std::getenv("HOME"); home && *home)
    base = std::string(home) + "/.config";
  else
    return std::string();
  std::string product = OrvaneMIMEEngineCommon::GetBundleDisplayName();
  if (product.empty()) product = "PST Converter";
  return (fs::path(base) / product / "UserDefaults").string();
}

UserDefaults::UserDefaults(std::string userFile) : userFile_(userFile.empty() ? DefaultUserFile() : std::move(userFile)) {
  if (!userFile_.empty()) values_ = Parse(ReadText(userFile_));
}

std::map<std::string, std::string> UserDefaults::Parse(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Only the first '=' splits the line, so a value may hold '='. A later line with the same key
    // wins, and keys and values keep their blanks.
    values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

void UserDefaults::registerDefaults(const std::map<std::string, std::string>& values) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [key, value] : values) registered_[key] = value;
}

void UserDefaults::registerResourceDefaults() {
  const std::string path = OrvaneMIMEEngineCommon::FindResource("UserDefaults", "");
  if (!path.empty()) registerDefaults(Parse(ReadText(path)));
}

std::optional<std::string> UserDefaults::get(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto it = values_.find(key); it != values_.end()) return it->second;
  if (auto it = registered_.find(key); it != registered_.end()) return it->second;
  return std::nullopt;
}

std::optional<double> UserDefaults::getNumber(const std::string& key) const {
  const auto text = get(key);
  if (!text || text->empty()) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text->c_str(), &end);
  // The whole text must be a number: "12abc" gives none, while strtod accepts leading blanks.
  if (!end || *end != '\0') return std::nullopt;
  return value;
}

void UserDefaults::set(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_[key] = value;
  // save runs with the lock held, so concurrent setters write the file one at a time; a failed
  // save is not reported to the caller.
  save();
}

void UserDefaults::remove(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_.erase(key);
  save();
}

bool UserDefaults::save() const {
  using namespace OrvaneMIMEEngineCommon;
  if (userFile_.empty()) return true;
  const fs::path file(userFile_);
  std::error_code ec;
  // A failed create_directories is ignored here; anchoring the folder or creating the scratch file
  // then fails and returns false.
  fs::create_directories(file.parent_path(), ec);
  std::string text;
  for (const auto& [key, value] : values_) text += key + '=' + value + '\n';
  // Written whole to a new file beside the old one and renamed over it: a
  // write cut short (a full disk, a crash) leaves the settings as they were.
  const auto folder = OVFileSystem::AnchorOutputFolder(nullptr, file.has_parent_path() ? file.parent_path().string() : ".");
  if (!folder) return false;
  const std::string scratch = (fs::path(folder->Text()) / ("." + file.filename().string() + "." + GenerateUUIDString())).string();
  OutputFileHandle out;
  // The fsync before the rename makes the new contents reach the disk before they replace the old
  // file.
  if (!out.Create(folder.get(), scratch) || !out.WriteAll(text) || ::fsync(out.Descriptor()) != 0 || !out.Close()) {
    out.Abandon();
    return false;
  }
  if (OVFileSystem::RenameOutputFile(folder.get(), scratch, (fs::path(folder->Text()) / file.filename()).string()) != 0) {
    OVFileSystem::RemoveOutputFile(folder.get(), scratch);
    return false;
  }
  return true;
}

void InstallAppInfo(const UserDefaults& defaults) {
  OVAppInfo::Settings settings;
  settings.productDomain = defaults.getString("ProductDomain");
  settings.supportContact = defaults.getString("SupportContact");
  GetAppInfo() = std::make_shared<OVAppInfo>(settings);
}

}  // namespace OrvaneConverter
