#pragma once

namespace OrvaneMIMEEngineCommon {

// A stream buffer that can take back everything written through it: a writer
// that streams may then start over instead of holding its text until done.
class RewindableOutput {
 public:
  virtual bool CanRewind() const = 0;
  // Drops every byte written through the buffer so far, those still held and
  // those already handed on; false when that failed.
  virtual bool Rewind() = 0;

 protected:
  ~RewindableOutput() = default;
};

}  // namespace OrvaneMIMEEngineCommon
