#include "core/ChunkedOutputBuffer.h"

#include <algorithm>
#include <cstring>

namespace OrvaneMIMEEngineCommon {

ChunkedOutputBuffer::ChunkedOutputBuffer(Sink sink, std::size_t capacity, Unsink unsink)
    : sink_(std::move(sink)),
      unsink_(std::move(unsink)),
      capacity_(std::max<std::size_t>(capacity, 1)),
      buffer_(new char[capacity_]) {
  setp(buffer_.get(), buffer_.get() + capacity_);
}

bool ChunkedOutputBuffer::Drain() {
  const std::size_t n = static_cast<std::size_t>(pptr() - pbase());
  setp(buffer_.get(), buffer_.get() + capacity_);
  if (n > 0 && ok_) ok_ = sink_(buffer_.get(), n);
  return ok_;
}

int ChunkedOutputBuffer::overflow(int c) {
  if (!Drain()) return traits_type::eof();
  if (c == traits_type::eof()) return traits_type::not_eof(c);
  *pptr() = static_cast<char>(c);
  pbump(1);
  return c;
}

std::streamsize ChunkedOutputBuffer::xsputn(const char* s, std::streamsize n) {
  std::streamsize done = 0;
  const auto chunk = static_cast<std::streamsize>(capacity_);
  while (done < n) {
    if (pptr() == epptr() && !Drain()) break;
    // A whole chunk of the caller's bytes goes to the sink as it stands: a
    // message held whole is handed on without another copy.
    if (pptr() == pbase() && n - done >= chunk) {
      if (!ok_ || !(ok_ = sink_(s + done, capacity_))) break;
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
  setp(buffer_.get(), buffer_.get() + capacity_);
  // A sink that failed once stays failed: part of a chunk may be out there.
  return ok_ && unsink_ && (ok_ = unsink_());
}

int ChunkedOutputBuffer::sync() { return Drain() ? 0 : -1; }

}  // namespace OrvaneMIMEEngineCommon
