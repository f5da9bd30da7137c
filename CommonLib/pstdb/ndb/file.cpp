#include "pstdb/ndb/file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/DescriptorRelief.h"
#include "core/OVFileSystem.h"
#include "pstdb/ndb/exceptions.h"
#include "pstdb/ndb/file_holding.h"

namespace pstdb {

boost::recursive_mutex pst_file_mutex;

namespace {

// A system call costs about what copying 10 KB does: runs of ranges join over
// gaps up to this size, and one thread's buffer holds this much.
constexpr std::uint64_t join_gap = 4096;
constexpr std::size_t readahead_bytes = std::size_t(256) << 10;

std::atomic<std::uint64_t> next_serial{1};
// Any write to any file makes every thread's read-ahead bytes stale.
std::atomic<std::uint64_t> write_generation{0};

// One thread's bytes read ahead: runs of one file, packed in the buffer.
struct readahead {
  struct run {
    std::uint64_t begin, end;  // in the file
    std::size_t at;  // in the buffer
  };
  std::uint64_t serial = 0;
  std::uint64_t generation = 0;
  std::vector<run> runs;
  std::unique_ptr<std::uint8_t[]> buffer;
  std::size_t capacity = 0;
  std::vector<file::range> sorted;
  std::vector<run> planned;

  const std::uint8_t* find(std::uint64_t file_serial, std::uint64_t offset, std::size_t length) const {
    if (serial != file_serial || runs.empty() || generation != write_generation.load(std::memory_order_acquire))
      return nullptr;
    for (const run& r : runs)
      if (offset >= r.begin && offset <= r.end && length <= r.end - offset) return buffer.get() + r.at + (offset - r.begin);
    return nullptr;
  }
};
thread_local readahead t_readahead;

}  // namespace

file::file(const std::string& path, bool read_only)
    : path_(path), read_only_(read_only), reopens_(read_only),
      serial_(next_serial.fetch_add(1, std::memory_order_relaxed)) {
  // Not blocked by a pipe, and nothing but a regular file read: /dev/zero would never end.
  const int fd = read_only ? open_path() : OrvaneMIMEEngineCommon::OVFileSystem::OpenInputFile(path, O_RDWR);
  if (fd < 0) throw file_open_error(errno);
  fd_.store(fd, std::memory_order_relaxed);
  if (!reopens_) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    loaded_.dev = st.st_dev;
    loaded_.ino = st.st_ino;
    loaded_.size = st.st_size;
    loaded_.mtime = st.st_mtim;
  }
  // The header (and then some): what a file put in its place is least likely to share.
  loaded_.head.resize(static_cast<std::size_t>(std::min<off_t>(st.st_size, file_holding::head_bytes)));
  try {
    loaded_.head.resize(pread_fd(fd, loaded_.head.data(), loaded_.head.size(), 0));
  } catch (const std::exception&) {
    loaded_.head.clear();
  }
  file_holding::enroll(this);
}

file::file(int fd, const std::string& path, bool read_only)
    : path_(path), fd_(fd), read_only_(read_only), serial_(next_serial.fetch_add(1, std::memory_order_relaxed)) {}

file::~file() {
  if (reopens_) file_holding::withdraw(this);
  const int fd = fd_.load(std::memory_order_relaxed);
  if (fd >= 0) ::close(fd);
}

int file::open_path() {
  using namespace OrvaneMIMEEngineCommon;
  int fd = OVFileSystem::OpenInputFile(path_, O_RDONLY);
  for (int tries = 0; fd < 0 && DescriptorRelief::ShortOfDescriptors(errno) && tries < 2 &&
                      DescriptorRelief::LetGoUnused();
       ++tries)
    fd = OVFileSystem::OpenInputFile(path_, O_RDONLY);
  return fd;
}

void file::open_again() {
  std::unique_lock<std::shared_mutex> lock(use_);
  if (fd_.load(std::memory_order_relaxed) >= 0) return;
  if (!lost_.empty()) throw file_unavailable(lost_, lost_error_);
  const int fd = open_path();
  if (fd < 0) {
    const int error = errno;
    const std::string reason = OrvaneMIMEEngineCommon::FileErrorText(error);
    // None to be had now: a later read may find one.
    if (OrvaneMIMEEngineCommon::DescriptorRelief::ShortOfDescriptors(error)) throw file_unavailable(reason, error);
    lost_ = "The file loaded cannot be opened again (" + reason + ")";
    lost_error_ = error;
    throw file_unavailable(lost_, lost_error_);
  }
  struct stat st {};
  bool same = ::fstat(fd, &st) == 0 && st.st_dev == loaded_.dev && st.st_ino == loaded_.ino &&
              st.st_size == loaded_.size && st.st_mtim.tv_sec == loaded_.mtime.tv_sec &&
              st.st_mtim.tv_nsec == loaded_.mtime.tv_nsec;
  if (same && !loaded_.head.empty()) {
    std::vector<std::uint8_t> head(loaded_.head.size());
    try {
      same = pread_fd(fd, head.data(), head.size(), 0) == head.size() && head == loaded_.head;
    } catch (const std::exception&) {
      same = false;
    }
  }
  if (!same) {
    ::close(fd);
    lost_ = "The file was changed or replaced on disk after it was loaded";
    throw file_unavailable(lost_, lost_error_);
  }
  fd_.store(fd, std::memory_order_release);
  file_holding::opened(this);
}

std::size_t file::read(std::vector<std::uint8_t>& buffer, std::uint64_t offset) {
  return read_into(buffer.data(), buffer.size(), offset);
}

// Positioned reads and writes on the descriptor: one system call per page or
// block (or per run read ahead), no stdio buffer or seek (a seek would flush
// stdio on every block).
std::size_t file::read_into(std::uint8_t* dest, std::size_t length, std::uint64_t offset) {
  if (length == 0) return 0;
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) throw std::out_of_range("fseek failed");
  if (const std::uint8_t* ahead = t_readahead.find(serial_, offset, length)) {
    std::memcpy(dest, ahead, length);
    return length;
  }
  if (pread_all(dest, length, offset) != length) throw file_read_error(0);
  return length;
}

// Stops short only at the end of the file; throws on an error.
std::size_t file::pread_all(std::uint8_t* dest, std::size_t length, std::uint64_t offset) {
  if (!reopens_) return pread_fd(fd_.load(std::memory_order_relaxed), dest, length, offset);
  for (;;) {
    {
      std::shared_lock<std::shared_mutex> lock(use_);
      const int fd = fd_.load(std::memory_order_acquire);
      if (fd >= 0) {
        last_use_.store(file_holding::now(), std::memory_order_relaxed);
        return pread_fd(fd, dest, length, offset);
      }
    }
    open_again();
  }
}

std::size_t file::pread_fd(int fd, std::uint8_t* dest, std::size_t length, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, dest + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw file_read_error(errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

bool file::is_read_ahead(const range& r) const { return read_ahead_bytes(r) != nullptr; }

const std::uint8_t* file::read_ahead_bytes(const range& r) const {
  return t_readahead.find(serial_, r.offset, static_cast<std::size_t>(r.length));
}

std::size_t file::read_ahead_capacity() { return readahead_bytes; }

void file::prefetch(std::span<const range> ranges) {
  if (!read_only_ || ranges.size() < 2) return;
  readahead& ra = t_readahead;
  // Already there: a caller that hints at each read asks again within the run.
  if (ra.find(serial_, ranges.front().offset, static_cast<std::size_t>(ranges.front().length))) return;
  auto& sorted = ra.sorted;
  sorted.clear();
  for (const range& r : ranges)
    if (r.length > 0 && r.length <= readahead_bytes && r.offset <= static_cast<std::uint64_t>(INT64_MAX) - r.length)
      sorted.push_back(r);
  std::sort(sorted.begin(), sorted.end(), [](const range& a, const range& b) { return a.offset < b.offset; });
  // The runs first, then a buffer as large as they need: a small file's runs
  // are a few KB, and every byte of the heap a run spans is memory the run keeps.
  ra.runs.clear();
  ra.planned.clear();
  std::size_t used = 0;
  for (std::size_t i = 0; i < sorted.size();) {
    const std::uint64_t begin = sorted[i].offset;
    std::uint64_t end = begin + sorted[i].length;
    std::size_t j = i + 1;
    while (j < sorted.size() && sorted[j].offset <= end + join_gap &&
           std::max(end, sorted[j].offset + sorted[j].length) - begin <= readahead_bytes - used) {
      end = std::max(end, sorted[j].offset + sorted[j].length);
      ++j;
    }
    if (j - i >= 2) {
      ra.planned.push_back({begin, end, used});
      used += static_cast<std::size_t>(end - begin);
    }
    i = j;
  }
  if (used == 0) return;
  if (ra.capacity < used) {
    // Not zeroed: only the pages the reads fill are touched.
    constexpr std::size_t step = std::size_t(16) << 10;
    const std::size_t grown = std::min(readahead_bytes, std::max(2 * ra.capacity, (used + step - 1) / step * step));
    ra.buffer.reset();
    ra.capacity = 0;
    ra.buffer = std::make_unique_for_overwrite<std::uint8_t[]>(grown);
    ra.capacity = grown;
  }
  ra.serial = serial_;
  ra.generation = write_generation.load(std::memory_order_acquire);
  for (const readahead::run& p : ra.planned) {
    std::size_t got = 0;
    try {
      got = pread_all(ra.buffer.get() + p.at, static_cast<std::size_t>(p.end - p.begin), p.begin);
    } catch (const std::out_of_range&) {
      return;  // the reads themselves report it
    } catch (const file_unavailable&) {
      return;
    }
    // A run cut short by the end of the file keeps what it got.
    if (got > 0) ra.runs.push_back({p.begin, p.begin + got, p.at});
    if (got < p.end - p.begin) return;
  }
}

std::uint64_t file::size() {
  struct stat st {};
  for (;;) {
    std::shared_lock<std::shared_mutex> lock(use_, std::defer_lock);
    if (reopens_) lock.lock();
    const int fd = fd_.load(std::memory_order_acquire);
    if (fd >= 0) {
      if (::fstat(fd, &st) != 0) throw std::out_of_range("fstat failed");
      return static_cast<std::uint64_t>(st.st_size);
    }
    lock = {};
    open_again();
  }
}

void file::flush() {
  if (read_only_) return;
  if (::fsync(fd_.load(std::memory_order_relaxed)) != 0) throw std::runtime_error("fsync failed");
}

std::size_t file::write(const std::vector<std::uint8_t>& buffer, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) throw std::out_of_range("fseek failed");
  if (read_only_) throw std::out_of_range("fwrite failed");
  const int fd = fd_.load(std::memory_order_relaxed);
  std::size_t done = 0;
  while (done < buffer.size()) {
    ssize_t n = ::pwrite(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::out_of_range("fwrite failed");
    }
    if (n == 0) throw std::out_of_range("fwrite failed");
    done += static_cast<std::size_t>(n);
    // After the bytes changed: a read ahead that started before is stale.
    write_generation.fetch_add(1, std::memory_order_acq_rel);
  }
  return done;
}

// Growth by extension writes no bytes: the file system reads the new range as zeros.
void file::zero_fill(std::uint64_t from, std::uint64_t end) {
  if (from >= end) return;
  const std::uint64_t have = size();
  static const std::vector<std::uint8_t> zeros(std::size_t(1) << 16, 0);
  std::vector<std::uint8_t> piece;
  for (std::uint64_t at = from; at < std::min(end, have);) {
    std::uint64_t n = std::min<std::uint64_t>(zeros.size(), std::min(end, have) - at);
    if (n == zeros.size()) {
      write(zeros, at);
    } else {
      piece.assign(static_cast<std::size_t>(n), 0);
      write(piece, at);
    }
    at += n;
  }
  if (end > have && ::ftruncate(fd_.load(std::memory_order_relaxed), static_cast<off_t>(end)) != 0)
    throw std::out_of_range("fwrite failed");
  write_generation.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace pstdb
