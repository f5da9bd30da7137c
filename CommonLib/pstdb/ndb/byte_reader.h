#pragma once
// Bounds-checked little-endian reading of on-disk structures.
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include "pstdb/ndb/exceptions.h"

namespace pstdb {

static_assert(std::endian::native == std::endian::little, "byte_reader reads little-endian integers in place");

// Every read is checked against what is left; a short structure throws
// database_corrupt naming the structure and the offset.
class byte_reader {
 public:
  byte_reader(std::span<const std::uint8_t> data, std::string what) : data_(data), what_(std::move(what)) {}

  std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(take(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(take(4)); }
  std::uint64_t u64() { return take(8); }
  // 4 or 8 bytes, zero-extended (ids and offsets of ANSI vs. Unicode files).
  std::uint64_t uint(std::size_t width) { return take(width); }

  std::span<const std::uint8_t> bytes(std::size_t n) {
    need(n);
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  void skip(std::size_t n) {
    need(n);
    pos_ += n;
  }
  void seek(std::size_t offset) {
    if (offset > data_.size())
      throw database_corrupt(what_ + ": seek to " + std::to_string(offset) + " past its end (" +
                             std::to_string(data_.size()) + " bytes)");
    pos_ = offset;
  }

  // Fixed-position reads that do not move the cursor.
  std::uint8_t u8_at(std::size_t offset) const { return static_cast<std::uint8_t>(peek(offset, 1)); }
  std::uint16_t u16_at(std::size_t offset) const { return static_cast<std::uint16_t>(peek(offset, 2)); }
  std::uint32_t u32_at(std::size_t offset) const { return static_cast<std::uint32_t>(peek(offset, 4)); }
  std::uint64_t u64_at(std::size_t offset) const { return peek(offset, 8); }
  std::uint64_t uint_at(std::size_t offset, std::size_t width) const { return peek(offset, width); }

  // A reader confined to [offset, offset + n).
  byte_reader slice(std::uint64_t offset, std::uint64_t n, std::string what) const {
    if (offset > data_.size() || n > data_.size() - offset)  // not offset + n: it can wrap
      throw database_corrupt(what + " at offset " + std::to_string(offset) + " with size " + std::to_string(n) +
                             " runs past the end of " + what_);
    return byte_reader(data_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(n)),
                       std::move(what));
  }

  std::size_t size() const { return data_.size(); }
  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }
  const std::string& what() const { return what_; }
  std::span<const std::uint8_t> data() const { return data_; }

 private:
  void need(std::size_t n) const {
    if (n > data_.size() - pos_) [[unlikely]]
      throw_past_end(pos_, n);
  }
  std::uint64_t take(std::size_t width) {
    std::uint64_t v = peek(pos_, width);
    pos_ += width;
    return v;
  }
  std::uint64_t peek(std::size_t offset, std::size_t width) const {
    if (offset > data_.size() || width > data_.size() - offset || width > 8) [[unlikely]]
      throw_past_end(offset, width);
    // One load for a fixed width: the file's integers are little-endian, as is the host.
    std::uint64_t v = 0;
    std::memcpy(&v, data_.data() + offset, width);
    return v;
  }

  // Out of line, so that the checks stay small enough to inline into every read.
  [[noreturn, gnu::cold, gnu::noinline]] void throw_past_end(std::size_t offset, std::size_t n) const {
    throw database_corrupt(what_ + ": read of " + std::to_string(n) + " bytes at offset " + std::to_string(offset) +
                           " runs past its end (" + std::to_string(data_.size()) + " bytes)");
  }

  std::span<const std::uint8_t> data_;
  std::string what_;
  std::size_t pos_ = 0;
};

}  // namespace pstdb
