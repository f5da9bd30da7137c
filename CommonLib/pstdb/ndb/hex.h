#pragma once
// "0x1a40"-style ids for error texts.
#include <cstdint>
#include <string>

namespace pstdb {

inline std::string to_hex(std::uint64_t v) {
  static const char digits[] = "0123456789abcdef";
  char buf[20];
  int n = 0;
  do {
    buf[n++] = digits[v & 0xF];
    v >>= 4;
  } while (v);
  std::string s = "0x";
  while (n) s.push_back(buf[--n]);
  return s;
}

}  // namespace pstdb
