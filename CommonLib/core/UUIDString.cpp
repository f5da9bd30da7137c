#include "core/UUIDString.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include <boost/uuid/entropy_error.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace OrvaneMIMEEngineCommon {

namespace {

// Bytes of the system's entropy source drawn a page at a time: one call per
// 256 UUIDs instead of one per UUID (a message's id, an event's UID).
class EntropyPool {
 public:
  void Fill(std::uint8_t* out, std::size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < n; ++i) {
      if (used_ == bytes_.size()) Refill();
      out[i] = bytes_[used_];
      bytes_[used_++] = 0;  // handed out once only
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
  // Version 4, RFC 4122 variant; to_string writes lower-case 8-4-4-4-12.
  id.data[6] = static_cast<std::uint8_t>((id.data[6] & 0x0F) | 0x40);
  id.data[8] = static_cast<std::uint8_t>((id.data[8] & 0x3F) | 0x80);
  return boost::uuids::to_string(id);
}

}  // namespace OrvaneMIMEEngineCommon
