#pragma once
#include <ios>
#include <ostream>
#include <streambuf>

namespace OrvaneMIMEEngineCommon {

// A stream buffer that can take back everything written through it: a writer
// that streams may then start over instead of holding its text until done.
class RewindableOutput : public std::streambuf {
 public:
  virtual bool CanRewind() const = 0;
  // Drops every byte written through the buffer so far, those still held and
  // those already handed on; false when that failed.
  virtual bool Rewind() = 0;

  // The buffer of `out` when `out` is a RewindableStream whose buffer can
  // rewind now; null for any other stream.
  static RewindableOutput* Of(std::ostream& out);

 protected:
  ~RewindableOutput() override = default;

 private:
  friend class RewindableStream;
  // The slot of a stream's words that names its rewindable buffer.
  static int WordIndex() {
    static const int index = std::ios_base::xalloc();
    return index;
  }
};

// An output stream that tells the writers it is given that its buffer can
// take back what they wrote (RewindableOutput::Of).
class RewindableStream : public std::ostream {
 public:
  explicit RewindableStream(RewindableOutput& buffer) : std::ostream(&buffer) {
    pword(RewindableOutput::WordIndex()) = &buffer;
  }
};

inline RewindableOutput* RewindableOutput::Of(std::ostream& out) {
  auto* buffer = static_cast<RewindableOutput*>(out.pword(WordIndex()));
  // A stream given another buffer since says nothing about that one.
  if (!buffer || static_cast<std::streambuf*>(buffer) != out.rdbuf() || !buffer->CanRewind()) return nullptr;
  return buffer;
}

// Thrown by a rendering that must start again: a part failed after some of
// it was written.
struct RestartRendering {};

// Runs `attempt`, which writes into `out` through `rewind`, until it ends
// without throwing RestartRendering; each new start follows a rewind. Whatever
// else it throws is rewound and passed on. False when a rewind failed (the
// output then holds part of an attempt).
template <class Attempt>
bool RenderRestarting(std::ostream& out, RewindableOutput& rewind, Attempt&& attempt) {
  for (;;) {
    try {
      attempt();
      return true;
    } catch (const RestartRendering&) {
      // The part that failed is remembered by the writer now; each start
      // leaves out one more, so this ends.
    } catch (...) {
      rewind.Rewind();
      throw;
    }
    out.clear();
    if (!rewind.Rewind()) return false;
  }
}

}  // namespace OrvaneMIMEEngineCommon
