#pragma once
// A stream buffer that hands what is written to a sink in chunks of a fixed
// size: a message streamed to its file costs that much memory, not its size,
// and reaches the file in a few large writes.
#include <cstddef>
#include <functional>
#include <memory>
#include <streambuf>

#include "core/RewindableOutput.h"

namespace OrvaneMIMEEngineCommon {

class ChunkedOutputBuffer : public std::streambuf, public RewindableOutput {
 public:
  // `sink` takes a chunk whole or answers false; after a false nothing more
  // is handed to it and the stream reports failure.
  using Sink = std::function<bool(const char* data, std::size_t size)>;
  // Takes back from the sink what it was handed (RewindableOutput::Rewind).
  using Unsink = std::function<bool()>;
  ChunkedOutputBuffer(Sink sink, std::size_t capacity, Unsink unsink = nullptr);

  // True while every chunk went to the sink (call after flushing the stream).
  bool ok() const { return ok_; }

  bool CanRewind() const override { return static_cast<bool>(unsink_); }
  bool Rewind() override;

 protected:
  int overflow(int c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  bool Drain();

  Sink sink_;
  Unsink unsink_;
  std::size_t capacity_;
  std::unique_ptr<char[]> buffer_;  // not zeroed: a message's worth of memset per message otherwise
  bool ok_ = true;
};

}  // namespace OrvaneMIMEEngineCommon
