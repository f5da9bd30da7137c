#pragma once
// Looks at the output tree that only tests ask: where a held folder is now, and whether a path
// below it reaches an entry the run made.
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/OVFileSystem.h"
#include "core/OutputTree.h"

namespace orvtest {

// Whether `path`, below the folder `anchor` holds, reaches the very entry `identity` tells: 0, or
// kErrorReplaced when the name reaches another entry or none, or why the folders on the way take
// nothing more.
inline int Reaches(const OrvaneMIMEEngineCommon::OVFileSystem::OutputAnchor& anchor, const std::string& path,
                   const OrvaneMIMEEngineCommon::OVFileSystem::EntryIdentity& identity) {
  using namespace OrvaneMIMEEngineCommon;
  if (!identity.Known()) return kErrorReplaced;
  const int error = OVFileSystem::EntryAt(&anchor, path, identity);
  return error == ENOENT || error == ENOTDIR || error == ELOOP ? kErrorReplaced : error;
}

// The path of the folder a pinned anchor holds, as the kernel tells it now; empty when it was
// removed.
inline std::string CurrentPath(const OrvaneMIMEEngineCommon::OVFileSystem::OutputAnchor& anchor) {
  const std::string link = "/proc/self/fd/" + std::to_string(anchor.Descriptor());
  char path[4096];
  const ssize_t n = ::readlink(link.c_str(), path, sizeof path);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof path) return std::string();
  const std::string told(path, static_cast<std::size_t>(n));
  const std::string deleted = " (deleted)";
  const bool endsDeleted =
      told.size() > deleted.size() && told.compare(told.size() - deleted.size(), deleted.size(), deleted) == 0;
  if (told.front() != '/' || endsDeleted)
    return std::string();
  return told;
}

}  // namespace orvtest
