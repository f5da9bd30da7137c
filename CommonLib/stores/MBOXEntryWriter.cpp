/*
 * Handles the byte-level side of mbox entries: a line reader that pulls a stream through an 8-byte
 * lookahead, the test for mboxrd-quoted "From " lines, and the copy of a stored entry back out as
 * a CR LF message. Between calls OVLineReader keeps the terminator it stopped at in front of
 * lookahead_, so the next ReadLine skips it first. WriteMBOXEntryAsMessage uses IsQuotedFromLine
 * to take one '>' off quoted lines.
 */
#include "stores/MBOXEntryWriter.h"

#include <cstring>
#include <ostream>
#include <vector>

namespace OrvaneMIMEEngineCommon {

namespace {

// True when some byte of the word is CR or LF (the classic has-zero-byte test
// applied to the word xor each terminator).
inline bool WordHasTerminator(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  // After the xor, a byte equal to the terminator is zero; (x - 0x01…) & ~x sets a byte's high bit
  // in kHigh only when some byte is zero.
  const std::uint64_t cr = word ^ (kOnes * '\r');
  const std::uint64_t lf = word ^ (kOnes * '\n');
  return (((cr - kOnes) & ~cr) | ((lf - kOnes) & ~lf)) & kHigh;
}

// Only a full 8-byte span takes the word test, which can only rule terminators out; a hit, or a
// shorter span, goes to the byte loop for the exact index.
std::size_t FindTerminator(const unsigned char* bytes, std::size_t count) {
  if (count == 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes, 8);
    if (!WordHasTerminator(word)) return count;
  }
  for (std::size_t i = 0; i < count; ++i)
    if (bytes[i] == '\r' || bytes[i] == '\n') return i;
  return count;
}

}  // namespace

InputStreamLock MakeInputStreamLock(std::shared_ptr<OVDataStreamIn> stream) { return MakeDataLock(std::move(stream)); }

OVLineReader::OVLineReader(std::shared_ptr<OVDataStreamIn> source)
    : source_(std::move(source)), lock_(MakeInputStreamLock(source_)) {}

bool OVLineReader::ReadLine(OVDataStreamOut& out) {
  if (!source_) return false;
  std::size_t available = pending_;
  if (pending_ < sizeof lookahead_)
    available += static_cast<std::size_t>(source_->Read(lookahead_ + pending_, sizeof lookahead_ - pending_));
  std::size_t start = 0;
  if (pending_ != 0) {
    // The previous line's terminator; the refill above lets a CR whose LF came
    // in this read count as one CR LF.
    start = (lookahead_[0] == '\r' && available >= 2 && lookahead_[1] == '\n') ? 2 : 1;
    pending_ = 0;
  }
  bool delivered = false;
  for (;;) {
    if (start >= available) {
      available = static_cast<std::size_t>(source_->Read(lookahead_, sizeof lookahead_));
      start = 0;
      // The source is exhausted: the result is true only when this call wrote bytes, so a last
      // line with no terminator still counts, while the bare end after a final terminator does
      // not.
      if (available == 0) return delivered;
    }
    const std::size_t count = available - start;
    const std::size_t at = FindTerminator(lookahead_ + start, count);
    if (at > 0) out.Write(lookahead_ + start, at);
    if (at == count) {
      delivered = true;
      start = available;
      continue;
    }
    // The terminator and every byte after it move to the front as pending_: with start 0, 8 bytes
    // and LF at index 3, pending_ is 5.
    pending_ = count - at;
    std::memmove(lookahead_, lookahead_ + start + at, pending_);
    return true;
  }
}

// ">>From x" is quoted; "> From" and ">From" (fewer than five bytes after the '>') are not.
bool IsQuotedFromLine(const unsigned char* line, std::size_t length) {
  if (length == 0 || line[0] != '>') return false;
  std::size_t i = 0;
  while (i < length && line[i] == '>') ++i;
  return length - i >= 5 && std::memcmp(line + i, "From ", 5) == 0;
}

bool WriteMBOXEntryAsMessage(const unsigned char* bytes, std::size_t length, std::shared_ptr<OVDataStreamOut> out) {
  if (!out) return false;
  auto [stream, lock] = MakeDataLock(std::move(out));
  std::string text;
  text.reserve(length + length / 32 + 2);
  std::size_t start = 0;
  // A final line without LF still gets CR LF; an entry ending in LF gains no extra empty line,
  // since start then equals length.
  while (start < length) {
    const void* found = std::memchr(bytes + start, '\n', length - start);
    const std::size_t end = found ? static_cast<std::size_t>(static_cast<const unsigned char*>(found) - bytes) : length;
    std::size_t lineEnd = end;
    // An entry stored with CR LF: the CR is part of the line end, not of the line.
    if (found && lineEnd > start && bytes[lineEnd - 1] == '\r') --lineEnd;
    const unsigned char* line = bytes + start;
    std::size_t lineLength = lineEnd - start;
    // One level only: ">>From " comes back as ">From ".
    if (IsQuotedFromLine(line, lineLength)) {
      ++line;
      --lineLength;
    }
    text.append(reinterpret_cast<const char*>(line), lineLength);
    text.append("\r\n");
    start = end + 1;
  }
  // An empty entry writes nothing and succeeds.
  if (text.empty()) return true;
  return stream->Write(text.data(), text.size()) == text.size();
}

}  // namespace OrvaneMIMEEngineCommon
