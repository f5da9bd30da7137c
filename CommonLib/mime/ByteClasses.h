#pragma once
// Byte classes shared by the RTF scanners and the enriched-text reader.
#include <cstdint>

namespace OrvaneMIMEEngineCommon {

// The six ASCII white-space bytes: space, tab, LF, VT, FF and CR.
inline bool IsAsciiWhiteSpace(std::uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// 0 to 15 for a hexadecimal digit of either case, -1 for any other byte.
inline int HexDigitValue(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace OrvaneMIMEEngineCommon
