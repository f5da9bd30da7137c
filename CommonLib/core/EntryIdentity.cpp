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
  lasting.known_ = known_;
  lasting.lasting_ = true;
  lasting.kind_ = kind_;
  lasting.dev_ = dev_;
  lasting.ino_ = ino_;
  lasting.stamp_ = stamp_;
  return lasting;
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
  kind_ = other.kind_;
  dev_ = other.dev_;
  ino_ = other.ino_;
  stamp_ = std::move(other.stamp_);
  held_ = std::exchange(other.held_, -1);
  whileOpen_ = other.whileOpen_;
  size_ = other.size_;
  exactSize_ = other.exactSize_;
}

EntryIdentity::~EntryIdentity() {
  if (held_ >= 0) ::close(held_);
}

bool EntryIdentity::Is(int fd) const {
  struct stat st {};
  if (!known_ || ::fstat(fd, &st) != 0) return false;
  // Long after, an inode number may be another's (FAT, exFAT, FUSE): the kind and the stamp only.
  VolumeRules rules;
  rules.handles = handles_;
  if (lasting_) {
    const bool sized = size_ < 0 || st.st_size == size_ || (!exactSize_ && st.st_size > size_);
    return (st.st_mode & S_IFMT) == kind_ && sized && (stamp_.empty() || IdentityStamp(fd, rules) == stamp_);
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
