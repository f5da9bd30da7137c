#include "core/PathDisplay.h"

#include <cstdint>

#include "core/ControlCharacters.h"
#include "core/TextConversion.h"

namespace OrvaneMIMEEngineCommon {

namespace {

// Length of the well-formed UTF-8 sequence at p[0..n) and its code point; 0 when
// there is none (an overlong form, a surrogate, past U+10FFFF, cut short).
std::size_t Sequence(const unsigned char* p, std::size_t n, std::uint32_t& c) {
  const unsigned char lead = p[0];
  std::size_t extra;
  std::uint32_t minimum;
  if (lead < 0x80) {
    c = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    c = lead & 0x1F, extra = 1, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    c = lead & 0x0F, extra = 2, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    c = lead & 0x07, extra = 3, minimum = 0x10000;
  } else {
    return 0;
  }
  if (extra > n - 1) return 0;
  for (std::size_t k = 1; k <= extra; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    c = (c << 6) | (p[k] & 0x3F);
  }
  if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return extra + 1;
}

}  // namespace

std::wstring PathToDisplay(const std::string& path) {
  static const wchar_t kHex[] = L"0123456789ABCDEF";
  std::wstring out;
  out.reserve(path.size());
  const auto* p = reinterpret_cast<const unsigned char*>(path.data());
  for (std::size_t i = 0; i < path.size();) {
    std::uint32_t c = 0;
    const std::size_t length = Sequence(p + i, path.size() - i, c);
    if (length == 0) {
      out += L"\\x";
      out += kHex[p[i] >> 4];
      out += kHex[p[i] & 0x0F];
      ++i;
      continue;
    }
    out += static_cast<wchar_t>(c);
    i += length;
  }
  return EscapeControlCharacters(out);
}

std::string PathToDisplayUTF8(const std::string& path) { return WStringToUTF8(PathToDisplay(path)); }

}  // namespace OrvaneMIMEEngineCommon
