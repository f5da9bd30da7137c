#include "pstdb/ndb/file.h"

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

// A positioned read on the descriptor: one system call per page or block, no
// stdio copy. Written bytes still in stdio are flushed first.
std::size_t file::read_into(std::uint8_t* dest, std::size_t length, std::uint64_t offset) {
  if (length == 0) return 0;
  if (dirty_) {
    std::fflush(stream_);
    dirty_ = false;
  }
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
  if (dirty_) {
    std::fflush(stream_);
    dirty_ = false;
  }
  struct stat st {};
  if (::fstat(fileno(stream_), &st) != 0) throw std::out_of_range("fstat failed");
  return static_cast<std::uint64_t>(st.st_size);
}

void file::flush() {
  if (read_only_) return;
  if (std::fflush(stream_) != 0) throw std::runtime_error("fflush failed");
  dirty_ = false;
  if (::fsync(fileno(stream_)) != 0) throw std::runtime_error("fsync failed");
}

std::size_t file::write(const std::vector<std::uint8_t>& buffer, std::uint64_t offset) {
  if (fseeko(stream_, static_cast<off_t>(offset), SEEK_SET) != 0) throw std::out_of_range("fseek failed");
  std::size_t n = std::fwrite(buffer.data(), 1, buffer.size(), stream_);
  dirty_ = true;
  if (n != buffer.size()) throw std::out_of_range("fwrite failed");
  return n;
}

}  // namespace pstdb
