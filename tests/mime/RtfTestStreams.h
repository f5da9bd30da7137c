#pragma once
// Builders of small compressed-RTF streams for the mime tests.
#include <cstdint>
#include <string>
#include <vector>

#include "mime/CompressedRTF.h"

namespace rtftest {

inline void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(std::uint8_t(v >> (8 * k)));
}

inline std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

inline std::string Text(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

// A stream with the given contents after its header, sizes and CRC made to
// match unless overridden.
inline std::vector<std::uint8_t> Stream(const std::vector<std::uint8_t>& contents, std::uint32_t rawSize,
                                        std::uint32_t type = 0x75465A4C) {
  std::vector<std::uint8_t> out;
  PutU32(out, std::uint32_t(contents.size() + 12));
  PutU32(out, rawSize);
  PutU32(out, type);
  PutU32(out, OrvaneMIMEEngineCommon::CompressedRTFCrc(contents));
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}

// LZFu contents that give `raw` with literal tokens only.
inline std::vector<std::uint8_t> LiteralTokens(const std::string& raw) {
  std::vector<std::uint8_t> out;
  for (std::size_t k = 0; k < raw.size(); k += 8) {
    out.push_back(0);
    for (std::size_t j = k; j < raw.size() && j < k + 8; ++j) out.push_back(std::uint8_t(raw[j]));
  }
  return out;
}

// A complete LZFu stream of `raw` made of literals.
inline std::vector<std::uint8_t> Compress(const std::string& raw) {
  return Stream(LiteralTokens(raw), std::uint32_t(raw.size()));
}

}  // namespace rtftest
