#include "support/DescriptorFaults.h"

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORV_DESCRIPTOR_FAULTS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define ORV_DESCRIPTOR_FAULTS 0
#endif
#endif
#ifndef ORV_DESCRIPTOR_FAULTS
#define ORV_DESCRIPTOR_FAULTS 1
#endif

namespace orvtest {
namespace {

// The armed fault: the file, the call and the error. The path is written
// only while nothing is armed.
char faultPath[4096];
constinit std::atomic<bool> armed{false};
constinit std::atomic<int> faultAt{0};
constinit std::atomic<int> faultError{0};
constinit std::atomic<bool> met{false};

}  // namespace

namespace {

// Whether this call on `fd` is the armed one; disarms it then.
bool TakesFault(int fd, FaultAt at) {
  if (!armed.load() || faultAt.load() != static_cast<int>(at)) return false;
  char link[64];
  char target[sizeof faultPath];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t size = ::readlink(link, target, sizeof target - 1);
  if (size <= 0) return false;
  target[size] = '\0';
  if (std::strcmp(target, faultPath) != 0 || !armed.exchange(false)) return false;
  met = true;
  return true;
}

int FaultError() { return faultError.load(); }

}  // namespace

bool DescriptorFaultsAvailable() { return ORV_DESCRIPTOR_FAULTS != 0; }

bool FailNextOn(const std::filesystem::path& path, FaultAt at, int error) {
  if (!DescriptorFaultsAvailable()) return false;
  armed = false;
  std::error_code ec;
  const std::string file = std::filesystem::weakly_canonical(path, ec).string();
  if (ec || file.size() >= sizeof faultPath) return false;
  std::memcpy(faultPath, file.c_str(), file.size() + 1);
  met = false;
  faultAt = static_cast<int>(at);
  faultError = error;
  armed = true;
  return true;
}

bool FaultMet() {
  armed = false;
  return met;
}

}  // namespace orvtest

#if ORV_DESCRIPTOR_FAULTS
// In front of the C library's: every caller in the program reaches these,
// which go straight to the system unless the call is the armed one.
extern "C" ssize_t write(int fd, const void* data, size_t size) {
  if (orvtest::TakesFault(fd, orvtest::FaultAt::Write)) {
    errno = orvtest::FaultError();
    return -1;
  }
  return syscall(SYS_write, fd, data, size);
}

extern "C" int close(int fd) {
  if (orvtest::TakesFault(fd, orvtest::FaultAt::Close)) {
    syscall(SYS_close, fd);
    errno = orvtest::FaultError();
    return -1;
  }
  return static_cast<int>(syscall(SYS_close, fd));
}
#endif
