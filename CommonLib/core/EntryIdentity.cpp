#include "core/EntryIdentity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "core/HeldFolders.h"
#include "core/KernelPath.h"
#include "core/OutputTree.h"
#include "core/VolumeRules.h"

namespace OrvaneMIMEEngineCommon::OVFileSystem {

EntryIdentity EntryIdentity::Of(int fd, bool hold, const OutputAnchor* within, const struct stat* known) {
  EntryIdentity identity;
  struct stat st {};
  if (known) st = *known;
  if (fd < 0 || (!known && ::fstat(fd, &st) != 0)) return identity;
  identity.known_ = true;
  identity.dev_ = st.st_dev;
  identity.ino_ = st.st_ino;
  identity.kind_ = st.st_mode & S_IFMT;
  // A volume the tree met already, else asked now.
  const VolumeRules rules = within ? within->Tree().RulesOf(fd, st.st_dev) : RulesOfVolume(fd);
  identity.handles_ = rules.handles;
  identity.lasts_ = rules.inodes;
  identity.stamp_ = IdentityStamp(fd, rules);
  const bool lasts = rules.inodes && !identity.stamp_.empty();
  if (hold || !lasts) {
    // Nothing the volume keeps tells it again once closed: held open, its inode stays the same.
    // The stamp stays for a Lasting look.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    auto holdOpen = [&] {
      int held = ::open(self.c_str(), O_PATH | O_CLOEXEC);
      if (held < 0 && errno != EMFILE && errno != ENFILE) held = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      return held;
    };
    identity.held_ = holdOpen();
    // Short of descriptors: the tree gives back what it can, and the hold is tried again.
    for (int tries = 0; identity.held_ < 0 && (errno == EMFILE || errno == ENFILE) && within && tries < 2 &&
                        within->Tree().Relieve();
         ++tries)
      identity.held_ = holdOpen();
    if (identity.held_ < 0 && !lasts) {
      // Still none: `fd`, open, keeps the inode its number while it stays so, which tells the
      // entry until the caller closes it (Lasting then). Otherwise nothing can tell it again:
      // never taken for it.
      if (!hold && (errno == EMFILE || errno == ENFILE))
        identity.whileOpen_ = true;
      else
        identity.known_ = false;
    }
  }
  return identity;
}

EntryIdentity EntryIdentity::OfStatus(const struct stat& st) {
  EntryIdentity identity;
  identity.known_ = true;
  identity.inodeOnly_ = true;
  identity.dev_ = st.st_dev;
  identity.ino_ = st.st_ino;
  identity.kind_ = st.st_mode & S_IFMT;
  return identity;
}

EntryIdentity EntryIdentity::OfWritten(std::int64_t size) {
  EntryIdentity identity;
  identity.known_ = true;
  identity.lasting_ = true;
  identity.kind_ = S_IFREG;
  identity.size_ = size;
  identity.exactSize_ = true;
  return identity;
}

EntryIdentity EntryIdentity::Lasting(std::int64_t size) const {
  EntryIdentity lasting;
  lasting.size_ = size;
  lasting.handles_ = handles_;
  lasting.lasts_ = lasts_;
  lasting.known_ = known_;
  lasting.lasting_ = true;
  lasting.kind_ = kind_;
  lasting.dev_ = dev_;
  lasting.ino_ = ino_;
  lasting.stamp_ = stamp_;
  return lasting;
}

EntryIdentity EntryIdentity::LeftAs(std::int64_t size, std::string tail) const {
  EntryIdentity left = Lasting(size);
  if (!known_ || size < 0 || kind_ != S_IFREG) return left;
  left.exactSize_ = true;
  left.tailed_ = true;
  left.tail_ = std::move(tail);
  // A user-space volume gives a file its number, and its handle, anew once the kernel lets go of
  // it, and may give a number to another file: neither tells it.
  if (!lasts_) left.stamp_.clear();
  return left;
}

bool EntryIdentity::ReadTail(int fd, std::int64_t size, std::string& tail) {
  tail.clear();
  if (fd < 0 || size < 0) return false;
  // Opened once more for reading: `fd` may be open for appending only, or O_PATH.
  const int readable =
      ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (readable < 0) return false;
  const std::int64_t from = size > static_cast<std::int64_t>(kTailBytes) ? size - kTailBytes : 0;
  char bytes[kTailBytes];
  const std::size_t want = static_cast<std::size_t>(size - from);
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::pread(readable, bytes + got, want - got, static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(readable);
  if (got != want) {
    errno = EIO;
    return false;
  }
  tail.assign(bytes, got);
  return true;
}

EntryIdentity::EntryIdentity(EntryIdentity&& other) noexcept { Take(other); }

EntryIdentity& EntryIdentity::operator=(EntryIdentity&& other) noexcept {
  if (this != &other) {
    if (held_ >= 0) ::close(held_);
    Take(other);
  }
  return *this;
}

void EntryIdentity::Take(EntryIdentity& other) noexcept {
  known_ = std::exchange(other.known_, false);
  lasting_ = other.lasting_;
  inodeOnly_ = other.inodeOnly_;
  handles_ = other.handles_;
  lasts_ = other.lasts_;
  kind_ = other.kind_;
  dev_ = other.dev_;
  ino_ = other.ino_;
  stamp_ = std::move(other.stamp_);
  held_ = std::exchange(other.held_, -1);
  whileOpen_ = other.whileOpen_;
  size_ = other.size_;
  exactSize_ = other.exactSize_;
  tailed_ = other.tailed_;
  tail_ = std::move(other.tail_);
}

EntryIdentity::~EntryIdentity() {
  if (held_ >= 0) ::close(held_);
}

bool EntryIdentity::Is(int fd, int* unknown) const {
  if (unknown) *unknown = 0;
  struct stat st {};
  if (!known_ || ::fstat(fd, &st) != 0) return false;
  // Long after, an inode number may be another's (FAT, exFAT, FUSE): the kind and the stamp only.
  VolumeRules rules;
  rules.handles = handles_;
  if (lasting_) {
    const bool sized = size_ < 0 || st.st_size == size_ || (!exactSize_ && st.st_size > size_);
    if ((st.st_mode & S_IFMT) != kind_ || !sized || (!stamp_.empty() && IdentityStamp(fd, rules) != stamp_))
      return false;
    // Its size alone may be another's: the bytes the run left at its end too.
    std::string tail;
    if (!tailed_) return true;
    if (ReadTail(fd, size_, tail)) return tail == tail_;
    if (unknown && (errno == EMFILE || errno == ENFILE)) *unknown = errno;
    return false;
  }
  if (!Matches(st)) return false;
  return held_ >= 0 || whileOpen_ || inodeOnly_ || IdentityStamp(fd, rules) == stamp_;
}

bool EntryIdentity::Removed() const {
  // A link count may be made up (FUSE); the kernel's own name of the entry is not.
  struct stat st {};
  return held_ >= 0 && (::fstat(held_, &st) != 0 || st.st_nlink == 0 || KernelTellsRemoved(held_));
}

}  // namespace OrvaneMIMEEngineCommon::OVFileSystem
