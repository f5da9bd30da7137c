#pragma once
// The engine's byte streams: one small family of interfaces that every component boundary uses
// (files, memory buffers, windows, filters, the GMime adapter).
//
// Every stream carries one non-recursive lock. Stream operations never lock and never throw; a
// caller takes the lock around a sequence of operations with Lock/Unlock or OVDataLock. Failures
// show as a 0 or short count, or a false Flush.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace OrvaneMIMEEngineCommon {

// Origins of OVDataSeekable::Seek.
enum SeekOrigin : int { kSeekBegin = 0, kSeekCurrent = 1, kSeekEnd = 2 };

class OVLockable {
 public:
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
  virtual ~OVLockable() = default;
};

class OVDataStreamIn : public virtual OVLockable {
 public:
  // Total size in bytes, independent of the position; 0 when the stream cannot tell.
  virtual std::uint64_t GetSize() = 0;
  // Copies up to length bytes from the position; 0 at the end or on failure.
  virtual std::uint64_t Read(void* buffer, std::uint64_t length) = 0;
  // True once the stream found its data damaged or cut short (a truncated compressed frame),
  // so a reader that got 0 can tell a failed read from a clean end.
  virtual bool HasReadError() const { return false; }
};

class OVDataRewindable;

class OVDataStreamOut : public virtual OVLockable {
 public:
  virtual std::uint64_t Write(const void* data, std::uint64_t length) = 0;
  virtual bool Flush() = 0;
  // The stream as one that can take back what it was given; null when it cannot.
  virtual OVDataRewindable* Rewinder() { return nullptr; }
};

class OVDataSeekable : public virtual OVLockable {
 public:
  // origin: SeekOrigin; Seek(0, kSeekCurrent) tells the position without moving.
  virtual std::uint64_t Seek(std::int64_t offset, int origin) = 0;
};

// An output that can take back what was written from a position on (a file
// cut short, a string shortened).
class OVDataRewindable : public virtual OVLockable {
 public:
  // Where the next byte will be written.
  virtual std::uint64_t WritePosition() = 0;
  // Drops every byte from `position` on; the next write goes there.
  virtual bool RewindTo(std::uint64_t position) = 0;
};

class OVDataReadable : public OVDataStreamIn, public virtual OVDataSeekable {};
class OVDataWritable : public OVDataStreamOut, public virtual OVDataSeekable {};
class OVDataReadWrite : public OVDataReadable, public OVDataWritable {};

// Scoped lock holders. OVDataLock<OVLockable> locks on construction and unlocks on destruction;
// the typed views share one such lock so copies keep the stream locked until the last one goes.
template <class T>
class OVDataLock;

template <>
class OVDataLock<OVLockable> {
 public:
  explicit OVDataLock(std::shared_ptr<OVLockable> object) : object_(std::move(object)) {
    if (object_) object_->Lock();
  }
  ~OVDataLock() {
    if (object_) object_->Unlock();
  }
  OVDataLock(const OVDataLock&) = delete;
  OVDataLock& operator=(const OVDataLock&) = delete;
  const std::shared_ptr<OVLockable>& Get() const { return object_; }

 private:
  std::shared_ptr<OVLockable> object_;
};

template <class T>
class OVDataLock {
 public:
  // Takes a new lock on the stream.
  explicit OVDataLock(std::shared_ptr<T> stream)
      : stream_(std::move(stream)),
        lock_(stream_ ? std::make_shared<OVDataLock<OVLockable>>(std::static_pointer_cast<OVLockable>(stream_))
                      : nullptr) {}
  // Shares an existing lock without locking again; empty when the object is not a T.
  explicit OVDataLock(std::shared_ptr<OVDataLock<OVLockable>> lock)
      : stream_(lock ? std::dynamic_pointer_cast<T>(lock->Get()) : nullptr), lock_(std::move(lock)) {}

  T* operator->() const { return stream_.get(); }
  T* get() const { return stream_.get(); }
  explicit operator bool() const { return stream_ != nullptr; }
  const std::shared_ptr<T>& Stream() const { return stream_; }
  const std::shared_ptr<OVDataLock<OVLockable>>& GetLock() const { return lock_; }

 private:
  std::shared_ptr<T> stream_;
  std::shared_ptr<OVDataLock<OVLockable>> lock_;
};

// The stream and a lock on it; the stream stays locked while the pair (or a copy of its lock) lives.
template <class T>
std::pair<std::shared_ptr<T>, std::shared_ptr<OVDataLock<OVLockable>>> MakeDataLock(std::shared_ptr<T> stream) {
  std::shared_ptr<OVDataLock<OVLockable>> lock;
  if (stream) lock = std::make_shared<OVDataLock<OVLockable>>(std::static_pointer_cast<OVLockable>(stream));
  return {std::move(stream), std::move(lock)};
}

struct FileCloser {
  void operator()(FILE* file) const noexcept { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// How an OVFileData treats an existing file when it writes.
enum class OVFileOpenMode {
  // New output: a stream whose first operation is a write creates the file or cuts it to 0
  // bytes. A stream that was read or sought first updates in place, as Update does.
  Output,
  // In-place update: writes never shorten the file; a missing file is created.
  Update,
};

// A file named by a UTF-8 path. Opened lazily: read-only for reading, for writing as the
// open mode says. Throws std::filesystem::filesystem_error from the constructor when something
// exists at the path whose size cannot be read (a folder).
class OVFileData : public OVDataReadWrite {
 public:
  explicit OVFileData(std::string path, OVFileOpenMode mode = OVFileOpenMode::Output);
  OVFileData(const OVFileData&) = delete;
  OVFileData& operator=(const OVFileData&) = delete;

  void Lock() override { mutex_.lock(); }
  void Unlock() override { mutex_.unlock(); }
  std::uint64_t GetSize() override { return size_; }
  std::uint64_t Read(void* buffer, std::uint64_t length) override;
  std::uint64_t Seek(std::int64_t offset, int origin) override;
  std::uint64_t Write(const void* data, std::uint64_t length) override;
  bool Flush() override;

  const std::string& GetPath() const { return path_; }

 private:
  bool OpenForRead();
  bool OpenForWrite();
  bool SyncPosition(int op);

  std::string path_;
  std::uint64_t position_ = 0;
  std::uint64_t size_ = 0;
  FilePtr file_;
  std::mutex mutex_;
  OVFileOpenMode mode_;
  bool writable_ = false;  // file_ was opened for writing
  bool touched_ = false;   // read or sought before the first write
  int lastOp_ = 0;         // 1 read, 2 write: C needs a seek between the two on one FILE
  bool needSeek_ = true;   // the FILE's position may differ from position_
};

namespace detail {
// base + offset, clamped to the int64 range instead of overflowing.
inline std::int64_t SaturatingAdd(std::int64_t base, std::int64_t offset) {
  std::int64_t sum;
  if (__builtin_add_overflow(base, offset, &sum)) return offset > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

template <class C>
struct is_std_array : std::false_type {};
template <std::size_t N>
struct is_std_array<std::array<unsigned char, N>> : std::true_type {};
}  // namespace detail

// A memory stream over a shared container: a growable std::vector<unsigned char>, or a fixed
// std::array<unsigned char, N> that reads and writes in place and never grows.
template <class Container>
class OVContainerData : public OVDataReadWrite {
  static constexpr bool kFixed = detail::is_std_array<Container>::value;

 public:
  explicit OVContainerData(std::shared_ptr<Container> container) : container_(std::move(container)) {}

  void Lock() override { mutex_.lock(); }
  void Unlock() override { mutex_.unlock(); }

  std::uint64_t GetSize() override { return container_ ? container_->size() : 0; }

  std::uint64_t Read(void* buffer, std::uint64_t length) override {
    const std::uint64_t size = GetSize();
    if (position_ >= size || length == 0) return 0;
    const std::uint64_t n = std::min<std::uint64_t>(size - position_, length);
    std::memcpy(buffer, container_->data() + position_, static_cast<std::size_t>(n));
    position_ += n;
    return n;
  }

  std::uint64_t Write(const void* data, std::uint64_t length) override {
    if (!container_ || length == 0) return 0;
    std::uint64_t n = length;
    if constexpr (kFixed) {
      const std::uint64_t size = container_->size();
      if (position_ >= size) return 0;
      n = std::min<std::uint64_t>(length, size - position_);
    } else {
      if (length > container_->max_size() || position_ > container_->max_size() - length) return 0;
      if (position_ + length > container_->size()) {
        try {
          container_->resize(static_cast<std::size_t>(position_ + length));
        } catch (const std::exception&) {  // bad_alloc: a failed write, not an exception
          return 0;
        }
      }
    }
    std::memcpy(container_->data() + position_, data, static_cast<std::size_t>(n));
    position_ += n;
    return n;
  }

  bool Flush() override { return true; }

  std::uint64_t Seek(std::int64_t offset, int origin) override {
    std::int64_t base;
    switch (origin) {
      case kSeekBegin: base = 0; break;
      case kSeekCurrent: base = static_cast<std::int64_t>(position_); break;
      case kSeekEnd: base = static_cast<std::int64_t>(GetSize()); break;
      default: return position_;
    }
    std::int64_t target = detail::SaturatingAdd(base, offset);
    if (target < 0) target = 0;
    if constexpr (kFixed) {
      position_ = std::min<std::uint64_t>(static_cast<std::uint64_t>(target), GetSize());
    } else {
      const auto wanted = static_cast<std::uint64_t>(target);
      if (container_ && wanted > container_->size()) {
        try {
          if (wanted > container_->max_size()) return position_;
          container_->resize(static_cast<std::size_t>(wanted));
        } catch (const std::exception&) {  // cannot grow that far: stay where we are
          return position_;
        }
      }
      position_ = wanted;
    }
    return position_;
  }

  const std::shared_ptr<Container>& GetContainer() const { return container_; }

 private:
  std::shared_ptr<Container> container_;
  std::uint64_t position_ = 0;
  std::mutex mutex_;
};

using OVVectorData = OVContainerData<std::vector<unsigned char>>;

// Appends to a string owned by the caller, which must outlive the stream. No lock: one thread only.
class OVStringData : public OVDataStreamOut, public OVDataRewindable {
 public:
  explicit OVStringData(std::string* target) : target_(target) {}
  void Lock() override {}
  void Unlock() override {}
  std::uint64_t Write(const void* data, std::uint64_t length) override;
  bool Flush() override { return true; }
  OVDataRewindable* Rewinder() override { return this; }
  std::uint64_t WritePosition() override { return target_->size(); }
  bool RewindTo(std::uint64_t position) override {
    if (position > target_->size()) return false;
    target_->resize(static_cast<std::size_t>(position));
    return true;
  }

 private:
  std::string* target_;
};

// Appends whatever is written to a byte vector it does not own.
class OVByteVectorData : public OVDataStreamOut {
 public:
  explicit OVByteVectorData(std::vector<unsigned char>* target) : target_(target) {}
  void Lock() override {}
  void Unlock() override {}
  std::uint64_t Write(const void* data, std::uint64_t length) override;
  bool Flush() override { return true; }

 private:
  std::vector<unsigned char>* target_;
};

// A window [start, start + length) onto another readable stream. It keeps no position or lock of
// its own: both are the source's. A length of UINT64_MAX means "to the source's end".
class OVSubDataReadable : public OVDataReadable {
 public:
  OVSubDataReadable(std::shared_ptr<OVDataReadable> source, std::uint64_t start, std::uint64_t length);
  void Lock() override { source_->Lock(); }
  void Unlock() override { source_->Unlock(); }
  std::uint64_t GetSize() override { return length_; }
  std::uint64_t Read(void* buffer, std::uint64_t length) override;
  std::uint64_t Seek(std::int64_t offset, int origin) override;

 private:
  std::shared_ptr<OVDataReadable> source_;
  std::uint64_t start_;
  std::uint64_t length_;
};

// Copies everything in delivers into out in 4096-byte chunks, both locked (in first) for the whole
// copy. progress gets each chunk's size and cancels by returning true. False on a missing stream,
// short write, cancel, failed flush, a read error, or a total that differs from a known input size
// (GetSize 0 or UINT64_MAX means unknown).
bool CopyDataStream(const std::shared_ptr<OVDataStreamIn>& in, const std::shared_ptr<OVDataStreamOut>& out,
                    const std::function<bool(std::uint64_t)>& progress = {});

}  // namespace OrvaneMIMEEngineCommon
