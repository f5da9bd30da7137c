#pragma once
// The open personal-folder file and the process-wide lock around its byte transfers.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include <boost/core/noncopyable.hpp>
#include <boost/thread/recursive_mutex.hpp>

namespace pstdb {

// Every read or write of personal-folder bytes, in every file, happens under it.
extern boost::recursive_mutex pst_file_mutex;

// A file opened read-only by its path holds its descriptor only while descriptors suffice: short
// of them (more files held than the limit leaves room for, or an open anywhere finding none) it
// gives it back while no thread reads it, those furthest from being read next first, and opens
// its path again when read. Opened again it must be the very file loaded (device, inode, size,
// modification time, its first bytes); else it reads nothing more and every read throws
// file_unavailable with the cause, as one does that finds no descriptor even then.
//
// Throws file_open_error ("fopen failed", a std::runtime_error) when the path
// cannot be opened or is no regular file (its error() is then
// OrvaneMIMEEngineCommon::kErrorNotRegularFile with the type bits); read/write throw std::out_of_range "fseek failed",
// file_read_error ("fread failed", with the system's reason), "fwrite failed".
class file : private boost::noncopyable {
 public:
  file(const std::string& path, bool read_only);
  // Takes an open descriptor of the file at `path` (closed with the file);
  // the caller has checked it, as the output road opens a file to write.
  file(int fd, const std::string& path, bool read_only);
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

  // A byte range of the file the caller is about to read.
  struct range {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  // Reads ranges the caller will read next into this thread's read-ahead buffer,
  // one system call per run of ranges lying (nearly) next to each other; read and
  // read_into then copy them from there. Ranges in no run with another, and runs
  // beyond the buffer's size, are left to be read on their own. Does nothing for
  // a file open for writing; never fails (a range it cannot read is read, and
  // fails, as before).
  void prefetch(std::span<const range> ranges);
  // Whether this thread has the range read ahead.
  bool is_read_ahead(const range& r) const;
  // This thread's read-ahead bytes of the range, or null; valid until the
  // thread's next prefetch.
  const std::uint8_t* read_ahead_bytes(const range& r) const;
  // The most a thread reads ahead at once.
  static std::size_t read_ahead_capacity();

  // Bytes in the file now (the tolerant open bounds its reads by it).
  std::uint64_t size();

  const std::string& path() const { return path_; }
  bool is_read_only() const { return read_only_; }

  // The order in which the files are read next, by their paths: those furthest from being read
  // give their descriptors back first, those read already and those not in the order before them
  // (least recently read first). An empty list forgets the order.
  static void plan_reads(const std::vector<std::string>& paths);
  // The file at `position` of that order is being read now.
  static void reading(std::size_t position);

 private:
  friend struct file_holding;
  std::size_t pread_all(std::uint8_t* dest, std::size_t length, std::uint64_t offset);
  std::size_t pread_fd(int fd, std::uint8_t* dest, std::size_t length, std::uint64_t offset);
  // The descriptor opened again, as the very file loaded; throws file_unavailable.
  void open_again();
  // Opens the path; the descriptor, or -1 with errno, after giving back descriptors where none was.
  int open_path();

  std::string path_;
  std::atomic<int> fd_{-1};
  bool read_only_ = true;
  bool reopens_ = false;  // opened read-only by its path: may give its descriptor back
  std::uint64_t serial_ = 0;  // names this file in the threads' read-ahead buffers
  // Shared while a read uses the descriptor, alone to open it again or give it back.
  std::shared_mutex use_;
  // What it was when loaded, checked when opened again.
  struct identity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    std::vector<std::uint8_t> head;
  } loaded_;
  std::string lost_;  // why it is read no more; set once, under use_
  int lost_error_ = 0;
  std::atomic<std::uint64_t> last_use_{0};
  std::size_t planned_ = std::numeric_limits<std::size_t>::max();  // its place in the order; under the holding's lock
};

}  // namespace pstdb
