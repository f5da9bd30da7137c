/*
 * Implements the boost iostreams source over one value. A heap-item cursor copies from the item's
 * bytes, and a subnode cursor asks the node view, which also records gaps. Both cursors stop at
 * the limit. The constructor that is chosen sets is_hid_, which picks the cursor that read, seek
 * and size use from then on.
 */
#include "pstdb/ltp/hnid_stream.h"

#include <algorithm>
#include <cstring>
#include <span>

namespace pstdb {

hnid_stream_device::hnid_stream_device(heap_id id, std::shared_ptr<heap_impl> heap)
    : hid_(id), heap_(std::move(heap)), is_hid_(true) {}

hnid_stream_device::hnid_stream_device(std::shared_ptr<node_view> subnode) : node_(std::move(subnode)), is_hid_(false) {}

std::uint64_t hnid_stream_device::size() const {
  // A missing heap or id 0 gives 0. Otherwise size is the smaller of the item size and the limit,
  // so size and seek agree on where reads end.
  if (is_hid_) return (hid_ == 0 || !heap_) ? 0 : std::min<std::uint64_t>(heap_->size(hid_), limit_);
  return node_ ? std::min<std::uint64_t>(node_->size(), limit_) : 0;
}

std::streamsize hnid_stream_device::read(char* buffer, std::streamsize n) {
  // A negative count is reported as -1. A count of zero gets 0, not end of stream.
  if (n <= 0) return n == 0 ? 0 : -1;
  const auto pos = static_cast<std::uint64_t>(is_hid_ ? hid_pos_ : node_pos_);
  if (pos >= limit_) return -1;
  // Clips the request to the limit: with limit 5, position 3 and n 10, n becomes 2.
  n = static_cast<std::streamsize>(std::min<std::uint64_t>(static_cast<std::uint64_t>(n), limit_ - pos));
  if (is_hid_) {
    if (hid_ == 0 || !heap_) return -1;
    // The item's bytes are fetched again on each read, so the cursor follows what the heap
    // currently holds for this id.
    auto it = heap_->item(hid_);
    if (hid_pos_ >= static_cast<boost::iostreams::stream_offset>(it.size())) return -1;
    const auto take = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), it.size() - hid_pos_);
    std::memcpy(buffer, it.data() + hid_pos_, take);
    hid_pos_ += static_cast<boost::iostreams::stream_offset>(take);
    return static_cast<std::streamsize>(take);
  }
  if (!node_) return -1;
  // node_view::read crosses data-block boundaries and gaps, so one call delivers
  // everything up to n or the value's last readable byte: a large body never ends early.
  const std::size_t got = node_->read(
      std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buffer), static_cast<std::size_t>(n)),
      static_cast<std::uint64_t>(node_pos_), &gaps_);
  // When the node view delivers nothing, the value is exhausted and the read reports end of
  // stream.
  if (got == 0) return -1;
  node_pos_ += static_cast<boost::iostreams::stream_offset>(got);
  return static_cast<std::streamsize>(got);
}

std::streampos hnid_stream_device::seek(boost::iostreams::stream_offset offset, std::ios_base::seekdir way) {
  auto& pos = is_hid_ ? hid_pos_ : node_pos_;
  const auto sz = static_cast<boost::iostreams::stream_offset>(size());
  // The position is clamped against size(), which already applies the limit. With size 10, end -3
  // gives 7, then cur +20 gives 10, and beg -1 gives 0.
  if (way == std::ios_base::beg)
    pos = offset;
  else if (way == std::ios_base::cur)
    pos += offset;
  else
    pos = sz + offset;
  if (pos < 0) pos = 0;
  if (pos > sz) pos = sz;
  return std::streampos(pos);
}

}  // namespace pstdb
