#include "core/OutputFileHandle.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/OVFileSystem.h"
#include "core/OutputTree.h"

namespace OrvaneMIMEEngineCommon {

bool WriteAll(int fd, const char* data, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    // At most 1 GiB a call: Linux writes no more than about 2 GiB at once anyway.
    const ssize_t n = ::write(fd, data + done, std::min<std::size_t>(size - done, std::size_t{1} << 30));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = ENOSPC;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

OutputFileHandle::~OutputFileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

OutputFileHandle::OutputFileHandle(OutputFileHandle&& other) noexcept
    : anchor_(std::exchange(other.anchor_, nullptr)),
      path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      created_(std::exchange(other.created_, false)),
      kept_(std::exchange(other.kept_, false)),
      error_(std::exchange(other.error_, 0)),
      opened_(other.opened_),
      openedKnown_(other.openedKnown_),
      place_(std::move(other.place_)),
      written_(other.written_),
      identity_(std::move(other.identity_)),
      keepTail_(std::exchange(other.keepTail_, false)),
      tailKnown_(std::exchange(other.tailKnown_, false)),
      tail_(std::move(other.tail_)) {}

OutputFileHandle& OutputFileHandle::operator=(OutputFileHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    anchor_ = std::exchange(other.anchor_, nullptr);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    created_ = std::exchange(other.created_, false);
    kept_ = std::exchange(other.kept_, false);
    error_ = std::exchange(other.error_, 0);
    opened_ = other.opened_;
    openedKnown_ = other.openedKnown_;
    place_ = std::move(other.place_);
    written_ = other.written_;
    identity_ = std::move(other.identity_);
    keepTail_ = std::exchange(other.keepTail_, false);
    tailKnown_ = std::exchange(other.tailKnown_, false);
    tail_ = std::move(other.tail_);
  }
  return *this;
}

bool OutputFileHandle::Fail() {
  error_ = errno;
  return false;
}

bool OutputFileHandle::Open(const OVFileSystem::OutputAnchor* anchor, const std::string& path, int flags,
                            struct stat* status, bool create, unsigned mode) {
  if (fd_ >= 0) ::close(fd_);
  anchor_ = anchor;
  path_ = path;
  created_ = false;
  kept_ = false;
  error_ = 0;
  if (identity_.Known()) identity_ = {};  // an unknown one holds nothing
  opened_ = {};
  written_ = create ? 0 : -1;
  keepTail_ = false;
  tailKnown_ = false;
  tail_.clear();
  // A file made anew is not asked its status at its open unless the caller wants it: where the
  // kernel's path tells the file none is needed, elsewhere its first look asks it.
  openedKnown_ = !create || status;
  place_ = {};
  const int openFlags = (flags & O_RDWR ? 0 : O_WRONLY) | flags | (create ? O_CREAT | O_EXCL : 0);
  fd_ = OVFileSystem::OpenOutputFile(anchor, path, openFlags, mode, openedKnown_ ? &opened_ : nullptr, &place_);
  if (fd_ < 0) return Fail();
  if (status) *status = opened_;
  created_ = create;
  return true;
}

bool OutputFileHandle::Create(const OVFileSystem::OutputAnchor* anchor, const std::string& path, int flags,
                              struct stat* made, unsigned mode) {
  return Open(anchor, path, flags, made, true, mode);
}

bool OutputFileHandle::OpenExisting(const OVFileSystem::OutputAnchor* anchor, const std::string& path, int flags,
                                    struct stat* opened) {
  return Open(anchor, path, flags, opened, false);
}

bool OutputFileHandle::WriteAll(std::string_view bytes) {
  if (fd_ < 0) {
    errno = EBADF;
    return Fail();
  }
  if (!OrvaneMIMEEngineCommon::WriteAll(fd_, bytes.data(), bytes.size())) {
    written_ = -1;  // what got in is not known
    tailKnown_ = false;
    return Fail();
  }
  if (written_ >= 0) written_ += static_cast<std::int64_t>(bytes.size());
  if (keepTail_ && tailKnown_) {
    constexpr std::size_t keep = OVFileSystem::EntryIdentity::kTailBytes;
    if (bytes.size() >= keep) {
      tail_.assign(bytes.substr(bytes.size() - keep));
    } else {
      tail_.append(bytes);
      if (tail_.size() > keep) tail_.erase(0, tail_.size() - keep);
    }
  }
  return true;
}

void OutputFileHandle::KeepTail(bool known, std::string_view seed) {
  keepTail_ = true;
  tailKnown_ = known;
  constexpr std::size_t keep = OVFileSystem::EntryIdentity::kTailBytes;
  tail_.assign(seed.size() > keep ? seed.substr(seed.size() - keep) : seed);
}

bool OutputFileHandle::CutBack(std::uint64_t length) {
  if (fd_ < 0) {
    errno = EBADF;
    return Fail();
  }
  const auto at = static_cast<off_t>(length);
  int result;
  while ((result = ::ftruncate(fd_, at)) != 0 && errno == EINTR) {
  }
  // A file not opened to append writes where its position is: move it to the new end.
  if (result != 0 || ::lseek(fd_, at, SEEK_SET) != at) return Fail();
  written_ = static_cast<std::int64_t>(length);
  tailKnown_ = false;  // what it ends with now was written before
  return true;
}

bool OutputFileHandle::Close(const struct stat* status) {
  if (fd_ < 0) return true;
  // Known by what it is, for an Abandon after a failed close. Where the kernel tells where the
  // volume's entries lie only a fault fails a close: nothing is asked, and the file made is known
  // by what was written into it.
  OVFileSystem::EntryIdentity identity;
  if (created_) {
    if (status)
      identity = OVFileSystem::EntryIdentity::OfStatus(*status);
    else if (written_ >= 0 && OVFileSystem::PathsTold(place_))
      identity = OVFileSystem::EntryIdentity::OfWritten(written_);
    else
      identity = OVFileSystem::EntryIdentity::Of(fd_, false, anchor_);
  }
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) {
    Fail();
    identity_ = std::move(identity);
    return false;
  }
  kept_ = true;
  return true;  // what `identity` holds open on some volumes goes with a clean close
}

void OutputFileHandle::Abandon() {
  // Removed only while still open and at its name: a file put there since is not ours.
  if (fd_ >= 0 && created_ && !kept_) OVFileSystem::RemoveOutputFileHeld(anchor_, path_, fd_);
  if (fd_ >= 0) {
    ::close(std::exchange(fd_, -1));
  } else if (created_ && !kept_ && identity_.Known()) {
    // Its close failed: the name must still reach the very file it was.
    if (OVFileSystem::EntryAt(anchor_, path_, identity_) == 0) OVFileSystem::RemoveOutputFile(anchor_, path_);
  }
  if (identity_.Known()) identity_ = {};
  created_ = false;
}

}  // namespace OrvaneMIMEEngineCommon
