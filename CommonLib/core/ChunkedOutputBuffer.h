#pragma once
// A stream buffer that hands what is written to a sink in chunks of a fixed
// size: a message streamed to its file costs that much memory, not its size,
// and reaches the file in a few large writes. The buffer starts small and
// grows to a chunk as the output needs: most messages are far smaller than a
// chunk, and each page a run touches costs a page fault.
#include <cstddef>
#include <functional>
#include <memory>
#include <streambuf>

#include "core/RewindableOutput.h"

namespace OrvaneMIMEEngineCommon {

class ChunkedOutputBuffer : public RewindableOutput {
 public:
  // `sink` takes a chunk whole or answers false; after a false nothing more
  // is handed to it and the stream reports failure.
  using Sink = std::function<bool(const char* data, std::size_t size)>;
  // Takes back from the sink what it was handed (RewindableOutput::Rewind).
  using Unsink = std::function<bool()>;
  // With `background`, from the second full chunk on the sink is called on a
  // thread of the buffer's own while the next chunk fills (a second buffer of
  // `capacity`): a large output is written while it is made. The sink then
  // runs on that thread, one call at a time, and each call is over before
  // the buffer flushes, rewinds or is destroyed.
  ChunkedOutputBuffer(Sink sink, std::size_t capacity, Unsink unsink = nullptr, bool background = false);
  ~ChunkedOutputBuffer() override;
  ChunkedOutputBuffer(const ChunkedOutputBuffer&) = delete;
  ChunkedOutputBuffer& operator=(const ChunkedOutputBuffer&) = delete;

  // True while every chunk went to the sink (call after flushing the stream).
  bool ok() const { return ok_; }

  // Room for `size` bytes written in place, at most a chunk, then Commit of
  // what was written there: output made straight into the chunk, not copied
  // into it. Null when the sink failed.
  char* Space(std::size_t size);
  void Commit(std::size_t size) { pbump(static_cast<int>(size)); }

  bool CanRewind() const override { return static_cast<bool>(unsink_); }
  bool Rewind() override;

 protected:
  int overflow(int c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  struct Writer;
  // With `flushing`, waits until everything is with the sink.
  bool Drain(bool flushing = false);
  // Hands `size` bytes to the sink on this thread, after what the writer has.
  bool SinkNow(const char* data, std::size_t size);
  // Waits until the writer has no chunk; takes over its failure.
  void WaitForWriter();
  // Room for `size` more bytes (at most a chunk): the buffer grown while it
  // is smaller than a chunk, else what it holds handed on.
  bool MakeRoom(std::size_t size);

  Sink sink_;
  Unsink unsink_;
  std::size_t capacity_;             // a chunk
  std::size_t size_;                 // of buffer_: grows to capacity_ before anything is handed on
  std::unique_ptr<char[]> buffer_;  // not zeroed: a message's worth of memset per message otherwise
  std::unique_ptr<char[]> spare_;   // the chunk the writer has, or had last (capacity_)
  bool ok_ = true;
  bool background_;
  bool sunk_ = false;  // a chunk went to the sink already
  std::unique_ptr<Writer> writer_;
};

}  // namespace OrvaneMIMEEngineCommon
