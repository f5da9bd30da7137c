#include "core/UUIDString.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include <boost/uuid/entropy_error.hpp>
#include <boost/uuid/uuid.hpp>

namespace OrvaneMIMEEngineCommon {

namespace {

// Bytes of the system's entropy source drawn a page at a time: one call per
// 256 UUIDs instead of one per UUID (a message's id, an event's UID).
class EntropyPool {
 public:
  void Fill(std::uint8_t* out, std::size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    while (n > 0) {
      if (used_ == bytes_.size()) Refill();
      const std::size_t take = std::min(n, bytes_.size() - used_);
      std::memcpy(out, bytes_.data() + used_, take);
      std::memset(bytes_.data() + used_, 0, take);  // handed out once only
      used_ += take;
      out += take;
      n -= take;
    }
  }

 private:
  void Refill() {
    std::size_t got = 0;
    while (got < bytes_.size()) {
      const ssize_t n = ::getrandom(bytes_.data() + got, bytes_.size() - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw boost::uuids::entropy_error(errno, "getrandom");
      got += static_cast<std::size_t>(n);
    }
    used_ = 0;
  }

  std::mutex mutex_;
  std::array<std::uint8_t, 4096> bytes_{};
  std::size_t used_ = bytes_.size();
};

}  // namespace

std::string GenerateUUIDString() {
  static EntropyPool* pool = new EntropyPool;  // never destroyed: used from threads until exit
  boost::uuids::uuid id;
  pool->Fill(id.data, id.size());
  // Version 4, RFC 4122 variant, written lower-case 8-4-4-4-12 (as
  // boost::uuids::to_string does, a character at a time).
  id.data[6] = static_cast<std::uint8_t>((id.data[6] & 0x0F) | 0x40);
  id.data[8] = static_cast<std::uint8_t>((id.data[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(36, '-');
  std::size_t at = 0;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;  // past a dash
    text[at++] = kHex[id.data[i] >> 4];
    text[at++] = kHex[id.data[i] & 0x0F];
  }
  return text;
}

}  // namespace OrvaneMIMEEngineCommon
