/*
 * Rebuilds the raw bytes of a path whose names a toolkit has decoded. ResolveDecodedPath walks the
 * path one component at a time and keeps components that exist as given. For any other component,
 * EntriesShownAs lists the parent folder for raw names that decode to it. One match replaces the
 * component; several stop the walk and report them; none leave the rest of the path unchanged.
 */
#include "app/DecodedPath.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

namespace OrvaneConverter {

namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;  // a dangling link is an entry too
}

std::string Join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  // A resolved "/" already ends in a slash: Join("/", "a") gives "/a", not "//a".
  return folder.back() == '/' ? folder + name : folder + '/' + name;
}

// The raw entries of a folder whose decoded name is the given one.
std::vector<std::string> EntriesShownAs(const std::string& folder, const std::string& name,
                                        const FileNameDecoder& decode) {
  std::vector<std::string> found;
  // An empty folder means a relative path still at its start, so the working folder is listed; the
  // unique_ptr closes the DIR on every return.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.empty() ? "." : folder.c_str()), ::closedir);
  // A folder that cannot be opened yields no match, so the caller keeps the rest of the path as
  // given.
  if (!dir) return found;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    if (decode(raw) == name) found.push_back(raw);
  }
  // Sorted so the candidates for an ambiguous name come in the same order every time.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

DecodedPathResolution ResolveDecodedPath(const std::string& path, const FileNameDecoder& decode) {
  DecodedPathResolution result;
  result.path = path;
  // An existing path, or an empty one, is returned unchanged without any listing.
  if (path.empty() || Exists(path)) return result;

  std::vector<std::string> components;
  // Splits on '/' and drops empty components: "a//b/" gives {"a", "b"}; a leading slash is
  // restored just below.
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) components.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  std::string resolved = path.front() == '/' ? "/" : "";
  for (std::size_t i = 0; i < components.size(); ++i) {
    const std::string& name = components[i];
    const std::string given = Join(resolved, name);
    // A component that exists needs no listing; "." and ".." are passed through as given, since
    // the listing skips them.
    if (name == "." || name == ".." || Exists(given)) {
      resolved = given;
      continue;
    }
    const auto matches = EntriesShownAs(resolved, name, decode);
    if (matches.size() == 1) {
      resolved = Join(resolved, matches.front());
      continue;
    }
    if (matches.size() > 1) {
      result.ambiguous = true;
      // An empty resolved part means a relative path whose first component was ambiguous; it is
      // reported as the working folder ".".
      result.folder = resolved.empty() ? "." : resolved;
      result.name = name;
      result.candidates = matches;
      return result;
    }
    // Nothing there by that name: the rest is kept as given.
    for (std::size_t rest = i; rest < components.size(); ++rest) resolved = Join(resolved, components[rest]);
    break;
  }
  result.path = resolved;
  return result;
}

}  // namespace OrvaneConverter
