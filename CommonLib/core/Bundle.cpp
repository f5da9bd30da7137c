/*
 * Answers on Linux what a bundle would: product facts compiled in through macros, the executable's
 * folder from /proc/self/exe, a resources folder, and XDG user folders. The resources folder is
 * searched in order: an environment override, then beside the program, then an install prefix,
 * then build-tree ancestors. FindResource builds on GetResourcesDirectory and
 * GetExecutableDirectory, and the user-folder functions share Home and XDGUserDir. Nothing is
 * cached: each call reads the environment and file system again.
 */
#include "core/Bundle.h"

#include <cctype>
#include <cstdlib>
#include <ext/stdio_filebuf.h>
#include <filesystem>
#include <istream>

#include "core/OVFileSystem.h"

namespace OrvaneMIMEEngineCommon {

namespace fs = std::filesystem;

#ifndef ORV_PRODUCT_NAME
#define ORV_PRODUCT_NAME ""
#endif
#ifndef ORV_PRODUCT_VERSION
#define ORV_PRODUCT_VERSION ""
#endif
#ifndef ORV_BUILD_NUMBER
// With no build number defined the text is empty, and ParseBundleBuildNumber then returns 0.
#define ORV_BUILD_NUMBER ""
#endif

namespace {

// A file whose presence inside a resources folder marks it as the program's own during the
// build-tree search.
const char kResourceMarker[] = "Entourage_PkgInfo";

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// The error_code overload makes a missing or unreadable path read as false instead of throwing.
bool IsDir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::string Home() { return Env("HOME"); }

// The value of KEY in user-dirs.dirs ("$HOME/Documents" or an absolute path), else the fallback.
std::string XDGUserDir(const std::string& key, const std::string& fallbackName) {
  const std::string home = Home();
  if (home.empty()) return std::string();
  std::string config = Env("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is invalid, so it falls back to ~/.config just like an unset one.
  if (config.empty() || config[0] != '/') config = home + "/.config";
  // Checked first: a pipe there would hold the start-up for ever.
  const int fd = OVFileSystem::OpenInputFile(config + "/user-dirs.dirs");
  if (fd < 0) return home + "/" + fallbackName;
  __gnu_cxx::stdio_filebuf<char> buffer(fd, std::ios::in);  // closes fd
  std::istream in(&buffer);
  std::string line;
  while (std::getline(in, line)) {
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line[i] == '#') continue;
    // Matches KEY= at the line's first non-blank character: with key XDG_DESKTOP_DIR, the line
    // XDG_DESKTOP_DIR="$HOME/Desk/" yields home + "/Desk" once the trailing slash is trimmed.
    if (line.compare(i, key.size() + 1, key + "=") != 0) continue;
    std::string value = line.substr(i + key.size() + 1);
    // A malformed value for the key ends the search with the fallback; later lines are not tried.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') break;
    value = value.substr(1, value.size() - 2);
    // Only "$HOME/..." and absolute paths are valid in this file.
    if (value.rfind("$HOME", 0) == 0) value = home + value.substr(5);
    else if (value.empty() || value[0] != '/') break;
    while (value.size() > 1 && value.back() == '/') value.pop_back();
    return value;
  }
  return home + "/" + fallbackName;
}

}  // namespace

std::string GetBundleDisplayName() { return ORV_PRODUCT_NAME; }

std::string GetBundleShortVersion() { return ORV_PRODUCT_VERSION; }

std::int64_t GetBundleBuildNumber() { return ParseBundleBuildNumber(ORV_BUILD_NUMBER); }

std::int64_t ParseBundleBuildNumber(const std::string& version) {
  const size_t dot = version.rfind('.');
  const std::string last = dot == std::string::npos ? version : version.substr(dot + 1);
  std::int64_t value = 0;
  for (char c : last) {
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    // Stops before the multiply could overflow, since (INT64_MAX-9)/10 leaves room for any digit.
    // For example, "1.4.217" reads 2, then 21, then 217.
    if (value > (INT64_MAX - 9) / 10) break;  // keep what fits
    value = value * 10 + (c - '0');
  }
  return value;
}

std::string GetExecutableDirectory() {
  std::error_code ec;
  // The link names the running executable, so this fails where /proc is not mounted.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::string();
  return exe.parent_path().string();
}

std::string GetResourcesDirectory() {
  const std::string overridden = Env("ORV_RESOURCES_DIR");
  if (!overridden.empty() && IsDir(overridden)) return overridden;
  const std::string exeDir = GetExecutableDirectory();
  if (exeDir.empty()) return std::string();
  const fs::path dir(exeDir);
  if (IsDir(dir / "resources")) return (dir / "resources").string();
  const fs::path installed = dir / ".." / "share" / ORV_PRODUCT_NAME / "resources";
  if (IsDir(installed)) return installed.lexically_normal().string();
  // A build tree: the source's resources folder a few levels above the program.
  fs::path ancestor = dir;
  // has_relative_path stops at the root, where parent_path would return the same path. From
  // /src/build/bin the checks are /src/build, /src, then /.
  for (int i = 0; i < 4 && ancestor.has_relative_path(); ++i) {
    ancestor = ancestor.parent_path();
    std::error_code ec;
    if (fs::is_regular_file(ancestor / "resources" / kResourceMarker, ec)) return (ancestor / "resources").string();
  }
  return std::string();
}

std::string FindResource(const std::string& name, const std::string& type) {
  if (name.empty()) return std::string();
  const std::string file = type.empty() ? name : name + "." + type;
  // One file name only: a slash, "..", or an absolute name would reach outside the folders.
  if (file == "." || file == ".." || file.find_first_of(std::string("/\0", 2)) != std::string::npos)
    return std::string();
  std::error_code ec;
  const std::string dir = GetResourcesDirectory();
  if (!dir.empty() && fs::is_regular_file(fs::path(dir) / file, ec)) return (fs::path(dir) / file).string();
  // What the build makes (the guides) lies in <build>/resources, beside the program's folder.
  const std::string exeDir = GetExecutableDirectory();
  if (exeDir.empty()) return std::string();
  // lexically_normal folds the "..", turning <exe dir>/../resources/file into a sibling path
  // without resolving symlinks.
  const fs::path built = (fs::path(exeDir) / ".." / "resources" / file).lexically_normal();
  return fs::is_regular_file(built, ec) ? built.string() : std::string();
}

struct BuiltInResourceEntry {
  const char* name;
  std::string_view bytes;
};
// Defined in another translation unit and searched linearly by exact name.
extern const BuiltInResourceEntry kBuiltInResources[];
extern const std::size_t kBuiltInResourceCount;

std::string_view BuiltInResource(const std::string& name, const std::string& type) {
  const std::string wanted = type.empty() ? name : name + "." + type;
  for (std::size_t i = 0; i < kBuiltInResourceCount; ++i)
    if (wanted == kBuiltInResources[i].name) return kBuiltInResources[i].bytes;
  // The same empty view is returned for an unknown name and for an entry of zero bytes.
  return std::string_view();
}

std::string GetUserDirectory(int kind) {
  // Kinds 0 and 1 give the same folder.
  if (kind == 0 || kind == 1) {
    std::string data = Env("XDG_DATA_HOME");
    if (!data.empty() && data[0] == '/') return data;  // relative values are invalid per XDG
    const std::string home = Home();
    return home.empty() ? std::string() : home + "/.local/share";
  }
  // Every other kind, negative values included, is the Documents folder.
  return XDGUserDir("XDG_DOCUMENTS_DIR", "Documents");
}

std::string GetUserLibraryDirectory() { return GetUserDirectory(0); }

std::string GetUserDesktopDirectory() { return XDGUserDir("XDG_DESKTOP_DIR", "Desktop"); }

}  // namespace OrvaneMIMEEngineCommon
