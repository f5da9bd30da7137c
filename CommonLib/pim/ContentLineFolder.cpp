#include "pim/ContentLineFolder.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace OrvaneMIMEEngineCommon {

namespace {

constexpr std::size_t kFoldLimit = 75;

// A byte that is a whole unit and begins no longer one: not CR (a line end
// may start there), not a backslash (it pairs with the next byte), not the
// lead of a UTF-8 sequence.
bool IsSingleByteUnit(unsigned char b) { return b != '\r' && b != '\\' && b < 0xC0; }

// The bytes of `x` that are no single-byte unit, each marked by its high bit:
// CR or backslash (a zero byte after the XOR) or both high bits set. The mark
// of the first such byte is exact; a borrow may mark bytes after it too.
std::uint64_t OtherUnitMarks(std::uint64_t x) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const std::uint64_t cr = x ^ (kOnes * '\r');
  const std::uint64_t backslash = x ^ (kOnes * '\\');
  return (((cr - kOnes) & ~cr) | ((backslash - kOnes) & ~backslash) | (x & (x << 1))) & kHighs;
}

// The end of the run of single-byte units that starts at `from`: eight bytes
// at a time, the byte that ends it found from the first mark of its word,
// then byte by byte for the last few.
std::size_t RunEnd(std::string_view text, std::size_t from) {
  std::size_t end = from;
  for (std::uint64_t word; end + 8 <= text.size(); end += 8) {
    std::memcpy(&word, text.data() + end, 8);
    if (const std::uint64_t marks = OtherUnitMarks(word)) {
      // The first byte in memory is the word's lowest on a little-endian machine.
      if constexpr (std::endian::native == std::endian::little) return end + std::countr_zero(marks) / 8;
      break;
    }
  }
  while (end < text.size() && IsSingleByteUnit(static_cast<unsigned char>(text[end]))) ++end;
  return end;
}

}  // namespace

void ContentLineFolder::Emit(std::string_view unit, std::string& out) {
  if (column_ > 1 && column_ + unit.size() > kFoldLimit) {
    out += "\r\n ";
    column_ = 1;  // the space that begins the next line
  }
  out.append(unit);
  column_ += unit.size();
}

void ContentLineFolder::Release(std::string& out) {
  const std::size_t n = heldLength_;
  heldLength_ = 0;
  if (n > 0) Emit(std::string_view(held_, n), out);
}

void ContentLineFolder::Put(std::string_view text, std::string& out) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (heldLength_ > 0) {
      const auto first = static_cast<unsigned char>(held_[0]);
      if (first == '\r' && b == '\n') {
        heldLength_ = 0;
        out += "\r\n";
        column_ = 0;
        ++i;
      } else if (first == '\\' && b < 0x80 && b != '\r') {
        held_[heldLength_++] = text[i++];
        Release(out);
      } else if (first >= 0xC0 && (b & 0xC0) == 0x80) {
        // A UTF-8 sequence: its continuation bytes, four bytes at most.
        held_[heldLength_++] = text[i++];
        if (heldLength_ == sizeof held_) Release(out);
      } else {
        Release(out);  // the byte is looked at again, on its own
      }
      continue;
    }
    if (!IsSingleByteUnit(b)) {
      held_[heldLength_++] = text[i++];
      continue;
    }
    // A run of one-byte units goes out a line's room at a time; a CR LF
    // right after it goes out with its last piece (it is never folded off).
    const std::size_t end = RunEnd(text, i + 1);
    const bool lineEnd = end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n';
    while (i < end) {
      if (column_ >= kFoldLimit) {
        out += "\r\n ";
        column_ = 1;
      }
      const std::size_t n = std::min(end - i, kFoldLimit - column_);
      if (lineEnd && i + n == end) {
        out.append(text.substr(i, n + 2));
        column_ = 0;
        i = end + 2;
        break;
      }
      out.append(text.substr(i, n));
      column_ += n;
      i += n;
    }
  }
}

void ContentLineFolder::Finish(std::string& out) { Release(out); }

std::string FoldContentLines(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  ContentLineFolder folder;
  folder.Put(text, out);
  folder.Finish(out);
  return out;
}

bool NeedsFolding(std::string_view text) {
  // A line no longer than the limit has no unit that would pass it.
  for (std::size_t start = 0;;) {
    const std::size_t lineEnd = text.find("\r\n", start);
    if ((lineEnd == std::string_view::npos ? text.size() : lineEnd) - start > kFoldLimit) return true;
    if (lineEnd == std::string_view::npos) return false;
    start = lineEnd + 2;
  }
}

}  // namespace OrvaneMIMEEngineCommon
