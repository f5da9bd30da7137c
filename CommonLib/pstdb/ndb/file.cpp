#include "pstdb/ndb/file.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

namespace pstdb {

boost::recursive_mutex pst_file_mutex;

file::file(const std::string& path, bool read_only) : path_(path), read_only_(read_only) {
  stream_ = std::fopen(path.c_str(), read_only ? "rb" : "r+b");
  if (!stream_) throw std::runtime_error("fopen failed");
}

file::~file() {
  if (stream_) {
    std::fflush(stream_);
    std::fclose(stream_);
  }
}

std::size_t file::read(std::vector<std::uint8_t>& buffer, std::uint64_t offset) {
  return read_into(buffer.data(), buffer.size(), offset);
}

// Positioned reads and writes on the descriptor: one system call per page or
// block, no stdio buffer or seek (a seek would flush stdio on every block).
std::size_t file::read_into(std::uint8_t* dest, std::size_t length, std::uint64_t offset) {
  if (length == 0) return 0;
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) throw std::out_of_range("fseek failed");
  int fd = fileno(stream_);
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, dest + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::out_of_range("fread failed");
    }
    if (n == 0) throw std::out_of_range("fread failed");
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::uint64_t file::size() {
  struct stat st {};
  if (::fstat(fileno(stream_), &st) != 0) throw std::out_of_range("fstat failed");
  return static_cast<std::uint64_t>(st.st_size);
}

void file::flush() {
  if (read_only_) return;
  if (::fsync(fileno(stream_)) != 0) throw std::runtime_error("fsync failed");
}

std::size_t file::write(const std::vector<std::uint8_t>& buffer, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) throw std::out_of_range("fseek failed");
  if (read_only_) throw std::out_of_range("fwrite failed");
  int fd = fileno(stream_);
  std::size_t done = 0;
  while (done < buffer.size()) {
    ssize_t n = ::pwrite(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::out_of_range("fwrite failed");
    }
    if (n == 0) throw std::out_of_range("fwrite failed");
    done += static_cast<std::size_t>(n);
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
  if (end > have && ::ftruncate(fileno(stream_), static_cast<off_t>(end)) != 0)
    throw std::out_of_range("fwrite failed");
}

}  // namespace pstdb
