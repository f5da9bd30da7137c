/*
 * Converts GUIDs between their braced, hyphenated text and the on-disk byte order: from_string
 * gathers hex digit pairs and reorders them, and to_string prints the bytes back in text order.
 */
#include "pstdb/ltp/named_properties.h"

#include <cstdio>
#include <stdexcept>
#include <vector>

namespace pstdb {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

guid guid::from_string(const std::string& text) {
  std::vector<std::uint8_t> v;
  int hi = -1;
  for (char c : text) {
    const int d = hex_digit(c);
    // Every non-hex character, braces and hyphens alike, is skipped, so only the digits count; an
    // odd last digit stays in hi and is dropped.
    if (d < 0) continue;
    if (hi < 0) {
      hi = d;
    } else {
      v.push_back(static_cast<std::uint8_t>(hi * 16 + d));
      hi = -1;
    }
  }
  if (v.size() != 16) throw std::invalid_argument("guid text needs 32 hex digits: " + text);
  guid g;
  // Text order is Data1-3 big-endian; on disk they are little-endian.
  const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; ++i) g.bytes[i] = v[order[i]];
  return g;
}

std::string guid::to_string() const {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", bytes[3],
                bytes[2], bytes[1], bytes[0], bytes[5], bytes[4], bytes[7], bytes[6], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return buf;
}

}  // namespace pstdb
