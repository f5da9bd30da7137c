#include "core/OVDataStream.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "core/ErrorOutput.h"
#include "core/OVFileSystem.h"
#include "core/OutputTree.h"

namespace OrvaneMIMEEngineCommon {

namespace fs = std::filesystem;

// ---- OVFileData ----

namespace {

// A stdio stream over a descriptor the file road opened; null when it did not.
FilePtr OpenStream(int fd, const char* mode) {
  if (fd < 0) return nullptr;
  FilePtr file(::fdopen(fd, mode));
  if (!file) ::close(fd);
  return file;
}

}  // namespace

OVFileData::OVFileData(std::string path, OVFileOpenMode mode) : path_(std::move(path)), mode_(mode) {
  std::error_code ec;
  fs::file_status st = fs::status(path_, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("OVFileData", path_, ec);
  if (fs::exists(st)) size_ = fs::file_size(path_);  // throws for a folder
}

bool OVFileData::OpenForRead() {
  if (file_) return true;
  file_ = OpenStream(OVFileSystem::OpenInputFile(path_), "rb");
  if (!file_) {
    ErrorPrintf("ERROR: OVFileData - fopen failed to open file - %s\n", path_.c_str());
    return false;
  }
  writable_ = false;
  needSeek_ = true;
  return true;
}

bool OVFileData::OpenForWrite() {
  if (file_ && writable_) return true;
  file_.reset();  // open read-only so far
  if (mode_ == OVFileOpenMode::Output && !touched_) {
    // Cut only once the open checked the file: O_TRUNC would cut a file with a second name before.
    int fd = OVFileSystem::OpenOutputFile(nullptr, path_, O_RDWR | O_CREAT);
    if (fd >= 0 && ::ftruncate(fd, 0) != 0) {
      ::close(fd);
      fd = -1;
    }
    file_ = OpenStream(fd, "w+b");
    if (file_) size_ = 0;
  } else {
    // Create when missing but never truncate.
    file_ = OpenStream(OVFileSystem::OpenOutputFile(nullptr, path_, O_RDWR | O_CREAT), "r+b");
  }
  if (!file_) {
    ErrorPrintf("ERROR: OVFileData - fopen failed to open file - %s\n", path_.c_str());
    return false;
  }
  writable_ = true;
  needSeek_ = true;
  return true;
}

// Brings the FILE to the kept position when it may differ: after opening, after a Seek, and
// between a read and a write (C requires a seek there).
bool OVFileData::SyncPosition(int op) {
  if (needSeek_ || lastOp_ != op) {
    if (position_ > static_cast<std::uint64_t>(INT64_MAX) ||
        fseeko(file_.get(), static_cast<off_t>(position_), SEEK_SET) != 0) {
      needSeek_ = true;
      return false;
    }
    needSeek_ = false;
  }
  lastOp_ = op;
  return true;
}

std::uint64_t OVFileData::Read(void* buffer, std::uint64_t length) {
  touched_ = true;
  if (!OpenForRead() || length == 0 || !SyncPosition(1)) return 0;
  size_t n = std::fread(buffer, 1, static_cast<size_t>(length), file_.get());
  position_ += n;
  return n;
}

std::uint64_t OVFileData::Write(const void* data, std::uint64_t length) {
  if (!OpenForWrite()) return 0;
  touched_ = true;
  if (length == 0 || !SyncPosition(2)) return 0;
  size_t n = std::fwrite(data, 1, static_cast<size_t>(length), file_.get());
  if (n < length) ErrorPrintf("ERROR: OVFileData - fwrite wrote incomplete data to file - %s\n", path_.c_str());
  position_ += n;
  size_ = std::max(size_, position_);
  return n;
}

std::uint64_t OVFileData::Seek(std::int64_t offset, int origin) {
  touched_ = true;
  std::int64_t target;
  switch (origin) {
    case kSeekBegin: target = offset; break;
    case kSeekCurrent: target = detail::SaturatingAdd(static_cast<std::int64_t>(position_), offset); break;
    case kSeekEnd: target = detail::SaturatingAdd(static_cast<std::int64_t>(size_), offset); break;
    default: target = 0; break;
  }
  if (target < 0) target = 0;
  position_ = static_cast<std::uint64_t>(target);
  needSeek_ = true;  // the FILE follows at the next read or write
  return position_;
}

bool OVFileData::Flush() {
  if (!file_ || !writable_) return true;
  return std::fflush(file_.get()) == 0;
}

// ---- OVStringData ----

std::uint64_t OVStringData::Write(const void* data, std::uint64_t length) {
  target_->append(static_cast<const char*>(data), static_cast<size_t>(length));
  return length;
}

std::uint64_t OVByteVectorData::Write(const void* data, std::uint64_t length) {
  const auto* p = static_cast<const unsigned char*>(data);
  target_->insert(target_->end(), p, p + length);
  return length;
}

// ---- OVSubDataReadable ----

OVSubDataReadable::OVSubDataReadable(std::shared_ptr<OVDataReadable> source, std::uint64_t start,
                                     std::uint64_t length)
    : source_(std::move(source)), start_(start), length_(length) {
  // A window over a window reads the inner window's source directly.
  if (auto inner = std::dynamic_pointer_cast<OVSubDataReadable>(source_)) {
    source_ = inner->source_;
    start_ = inner->start_ > UINT64_MAX - start_ ? UINT64_MAX : start_ + inner->start_;
  }
  if (length_ == UINT64_MAX) {
    const std::uint64_t size = source_ ? source_->GetSize() : 0;
    length_ = size > start_ ? size - start_ : 0;
  }
  // Seek works in signed positions: keep start + length from wrapping to before the window.
  constexpr auto kLast = static_cast<std::uint64_t>(INT64_MAX);
  start_ = std::min(start_, kLast);
  length_ = std::min(length_, kLast - start_);
}

std::uint64_t OVSubDataReadable::Seek(std::int64_t offset, int origin) {
  const std::int64_t start = static_cast<std::int64_t>(start_);
  const std::int64_t end = static_cast<std::int64_t>(start_ + length_);
  std::int64_t result;
  switch (origin) {
    case kSeekBegin: result = detail::SaturatingAdd(start, offset); break;
    case kSeekCurrent:
      result = detail::SaturatingAdd(static_cast<std::int64_t>(source_->Seek(0, kSeekCurrent)), offset);
      break;
    case kSeekEnd: result = detail::SaturatingAdd(end, offset); break;
    default: result = 0; break;
  }
  std::int64_t target = result < start ? start : std::min(result, end);
  // Never past the source's end, where a memory source would grow to reach the window.
  const std::uint64_t sourceSize = source_->GetSize();
  if (static_cast<std::uint64_t>(target) > sourceSize) target = static_cast<std::int64_t>(sourceSize);
  const std::uint64_t at = source_->Seek(target, kSeekBegin);
  return at > start_ ? at - start_ : 0;
}

std::uint64_t OVSubDataReadable::Read(void* buffer, std::uint64_t length) {
  const std::uint64_t position = Seek(0, kSeekCurrent);
  if (position >= length_) return 0;
  if (length > length_ - position) length = length_ - position;
  return source_->Read(buffer, length);
}

// ---- CopyDataStream ----

bool CopyDataStream(const std::shared_ptr<OVDataStreamIn>& in, const std::shared_ptr<OVDataStreamOut>& out,
                    const std::function<bool(std::uint64_t)>& progress) {
  if (!in || !out) return false;
  OVDataLock<OVDataStreamIn> inLock(in);
  OVDataLock<OVDataStreamOut> outLock(out);
  unsigned char buffer[4096];
  std::uint64_t total = 0;
  for (std::uint64_t n = in->Read(buffer, sizeof buffer); n != 0; n = in->Read(buffer, sizeof buffer)) {
    if (out->Write(buffer, n) != n) return false;
    if (progress && progress(n)) return false;
    total += n;
  }
  if (in->HasReadError()) return false;
  if (!out->Flush()) return false;
  const std::uint64_t size = in->GetSize();
  if (size == 0 || size == UINT64_MAX) return true;
  return total == size;
}

}  // namespace OrvaneMIMEEngineCommon
