#include "core/KernelPath.h"

#include <unistd.h>

#include <cstring>

namespace OrvaneMIMEEngineCommon::OVFileSystem {

namespace {

// The kernel adds this to a removed entry's path.
constexpr std::string_view kDeleted = " (deleted)";

// What the kernel tells of `fd`'s path, in `room`; empty when it tells nothing whole.
std::string_view KernelPathOf(int fd, char (&room)[4096]) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), room, sizeof room);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof room) return {};
  return std::string_view(room, static_cast<std::size_t>(n));
}

bool EndsAsRemoved(std::string_view told) {
  return told.size() > kDeleted.size() && told.substr(told.size() - kDeleted.size()) == kDeleted;
}

}  // namespace

std::string PathOfDescriptor(int fd) {
  char room[4096];
  const std::string_view told = KernelPathOf(fd, room);
  if (told.empty() || told.front() != '/' || EndsAsRemoved(told)) return std::string();
  return std::string(told);
}

bool KernelTellsRemoved(int fd) {
  char room[4096];
  return EndsAsRemoved(KernelPathOf(fd, room));
}

bool AtKernelPath(int fd, std::string_view folder, std::string_view name) {
  const std::size_t size = folder.size() + (name.empty() ? 0 : 1 + name.size());
  if (folder.empty() || size >= 4096) return false;
  // A name ending as a removed entry's path does is never told by it.
  const std::string_view last = name.empty() ? folder : name;
  if (last.size() >= kDeleted.size() && last.substr(last.size() - kDeleted.size()) == kDeleted) return false;
  // "/proc/self/fd/" and the number, written by hand: this runs once per item.
  char link[32] = "/proc/self/fd/";
  char digits[16];
  int n = 0;
  for (unsigned v = static_cast<unsigned>(fd); n == 0 || v != 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
  char* at = link + 14;
  while (n > 0) *at++ = digits[--n];
  *at = '\0';
  // Read into room for one byte more, so that a longer path never matches.
  char path[4096];
  if (::readlink(link, path, size + 1) != static_cast<ssize_t>(size)) return false;
  if (std::memcmp(path, folder.data(), folder.size()) != 0) return false;
  return name.empty() ||
         (path[folder.size()] == '/' && std::memcmp(path + folder.size() + 1, name.data(), name.size()) == 0);
}

}  // namespace OrvaneMIMEEngineCommon::OVFileSystem
