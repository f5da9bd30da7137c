#pragma once
// The open personal-folder file and the process-wide lock around its byte transfers.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/core/noncopyable.hpp>
#include <boost/thread/recursive_mutex.hpp>

namespace pstdb {

// Every read or write of personal-folder bytes, in every file, happens under it.
extern boost::recursive_mutex pst_file_mutex;

// Throws std::runtime_error "fopen failed" when the path cannot be opened;
// read/write throw std::out_of_range "fseek failed", "fread failed", "fwrite failed".
class file : private boost::noncopyable {
 public:
  file(const std::string& path, bool read_only);
  virtual ~file();

  // Fills the whole buffer with the bytes at offset.
  virtual std::size_t read(std::vector<std::uint8_t>& buffer, std::uint64_t offset);
  // Writes the whole buffer at offset.
  virtual std::size_t write(const std::vector<std::uint8_t>& buffer, std::uint64_t offset);
  // Zeros [from, end): bytes the file holds there are overwritten (through write),
  // and the file grows to end by extension, which reads as zeros.
  virtual void zero_fill(std::uint64_t from, std::uint64_t end);

  // Pushes written bytes to the device (fsync); throws std::runtime_error
  // "fsync failed" when the system refuses.
  virtual void flush();

  // Positioned read into caller memory, same contract as read(); lets the block
  // reader reuse one buffer instead of allocating per block.
  std::size_t read_into(std::uint8_t* dest, std::size_t length, std::uint64_t offset);

  // Bytes in the file now (the tolerant open bounds its reads by it).
  std::uint64_t size();

  const std::string& path() const { return path_; }
  bool is_read_only() const { return read_only_; }

 private:
  std::string path_;
  std::FILE* stream_ = nullptr;
  bool read_only_ = true;
};

}  // namespace pstdb
