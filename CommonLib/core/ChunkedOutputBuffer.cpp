#include "core/ChunkedOutputBuffer.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace OrvaneMIMEEngineCommon {

namespace {
constexpr std::size_t kFirstSize = std::size_t(64) << 10;
}  // namespace

struct ChunkedOutputBuffer::Writer {
  std::mutex mutex;
  std::condition_variable changed;
  const char* data = nullptr;  // the chunk being written; null when idle
  std::size_t size = 0;
  bool failed = false;
  bool stop = false;
  std::thread thread;

  void Run(const Sink& sink) {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return data != nullptr || stop; });
      if (data == nullptr) return;
      const char* chunk = data;
      const std::size_t n = size;
      lock.unlock();
      bool written = false;
      try {
        written = sink(chunk, n);
      } catch (...) {
        written = false;
      }
      lock.lock();
      if (!written) failed = true;
      data = nullptr;
      changed.notify_all();
    }
  }
};

ChunkedOutputBuffer::ChunkedOutputBuffer(Sink sink, std::size_t capacity, Unsink unsink, bool background)
    : sink_(std::move(sink)),
      unsink_(std::move(unsink)),
      capacity_(std::max<std::size_t>(capacity, 1)),
      size_(std::min(capacity_, kFirstSize)),
      buffer_(new char[size_]),
      background_(background) {
  setp(buffer_.get(), buffer_.get() + size_);
}

ChunkedOutputBuffer::~ChunkedOutputBuffer() {
  if (!writer_) return;
  {
    std::lock_guard<std::mutex> lock(writer_->mutex);
    writer_->stop = true;
  }
  writer_->changed.notify_all();
  writer_->thread.join();
}

void ChunkedOutputBuffer::WaitForWriter() {
  if (!writer_) return;
  std::unique_lock<std::mutex> lock(writer_->mutex);
  writer_->changed.wait(lock, [&] { return writer_->data == nullptr; });
  if (writer_->failed) ok_ = false;
}

bool ChunkedOutputBuffer::SinkNow(const char* data, std::size_t size) {
  WaitForWriter();
  if (ok_) ok_ = sink_(data, size);
  sunk_ = true;
  return ok_;
}

bool ChunkedOutputBuffer::Drain(bool flushing) {
  const std::size_t n = static_cast<std::size_t>(pptr() - pbase());
  if (n == 0) return ok_;
  // A chunk after the first goes to the writer; the first, and what a flush
  // finds, are written here.
  if (!background_ || !sunk_ || flushing) {
    setp(buffer_.get(), buffer_.get() + size_);
    return SinkNow(buffer_.get(), n);
  }
  // Only a full chunk gets here: the buffer is a chunk, as the spare is.
  if (!writer_) {
    writer_ = std::make_unique<Writer>();
    spare_.reset(new char[capacity_]);
    Writer* writer = writer_.get();
    writer->thread = std::thread([writer, this] { writer->Run(sink_); });
  }
  WaitForWriter();
  if (ok_) {
    std::lock_guard<std::mutex> lock(writer_->mutex);
    writer_->data = buffer_.get();
    writer_->size = n;
    std::swap(buffer_, spare_);
    writer_->changed.notify_all();
  }
  setp(buffer_.get(), buffer_.get() + size_);
  return ok_;
}

bool ChunkedOutputBuffer::MakeRoom(std::size_t size) {
  const std::size_t used = static_cast<std::size_t>(pptr() - pbase());
  if (size_ - used >= size) return ok_;
  if (size_ < capacity_) {
    // Handed on only as a whole chunk, as a buffer of a chunk from the start would be.
    std::size_t grown = size_;
    while (grown - used < size && grown < capacity_) grown = std::min(capacity_, grown * 2);
    std::unique_ptr<char[]> larger(new char[grown]);
    std::memcpy(larger.get(), buffer_.get(), used);
    buffer_ = std::move(larger);
    size_ = grown;
    setp(buffer_.get(), buffer_.get() + size_);
    pbump(static_cast<int>(used));
    if (size_ - used >= size) return ok_;
  }
  return Drain();
}

int ChunkedOutputBuffer::overflow(int c) {
  if (!MakeRoom(1)) return traits_type::eof();
  if (c == traits_type::eof()) return traits_type::not_eof(c);
  *pptr() = static_cast<char>(c);
  pbump(1);
  return c;
}

std::streamsize ChunkedOutputBuffer::xsputn(const char* s, std::streamsize n) {
  std::streamsize done = 0;
  const auto chunk = static_cast<std::streamsize>(capacity_);
  while (done < n) {
    if (pptr() == epptr() && !MakeRoom(1)) break;
    // A whole chunk of the caller's bytes goes to the sink as it stands: a
    // message held whole is handed on without another copy.
    if (pptr() == pbase() && n - done >= chunk) {
      if (!ok_ || !SinkNow(s + done, capacity_)) break;
      done += chunk;
      continue;
    }
    const std::streamsize room = std::min<std::streamsize>(epptr() - pptr(), n - done);
    std::memcpy(pptr(), s + done, static_cast<std::size_t>(room));
    pbump(static_cast<int>(room));
    done += room;
  }
  return done;
}

bool ChunkedOutputBuffer::Rewind() {
  WaitForWriter();
  setp(buffer_.get(), buffer_.get() + size_);
  // A sink that failed once stays failed: part of a chunk may be out there.
  return ok_ && unsink_ && (ok_ = unsink_());
}

char* ChunkedOutputBuffer::Space(std::size_t size) {
  if (size > capacity_) return nullptr;
  if (!MakeRoom(size)) return nullptr;
  return ok_ ? pptr() : nullptr;
}

int ChunkedOutputBuffer::sync() {
  Drain(true);
  WaitForWriter();
  return ok_ ? 0 : -1;
}

}  // namespace OrvaneMIMEEngineCommon
