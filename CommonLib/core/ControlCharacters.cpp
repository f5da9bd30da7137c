#include "core/ControlCharacters.h"

#include <algorithm>
#include <cstdint>
#include <cwchar>

namespace OrvaneMIMEEngineCommon {

std::wstring EscapeControlCharacters(const std::wstring& text) {
  auto special = [](wchar_t c) {
    const auto u = static_cast<std::uint32_t>(c);
    return u < 0x20 || (u >= 0x7F && u <= 0x9F) || u == 0x2028 || u == 0x2029;
  };
  if (std::none_of(text.begin(), text.end(), special)) return text;
  std::wstring out;
  out.reserve(text.size() + 8);
  for (wchar_t c : text) {
    if (!special(c)) {
      out += c;
      continue;
    }
    switch (c) {
      case L'\r': out += L"\\r"; break;
      case L'\n': out += L"\\n"; break;
      case L'\t': out += L"\\t"; break;
      case L'\0': out += L"\\0"; break;
      default: {
        const auto u = static_cast<std::uint32_t>(c);
        wchar_t escaped[8];
        std::swprintf(escaped, 8, u > 0xFF ? L"\\u%04X" : L"\\x%02X", u);
        out += escaped;
      }
    }
  }
  return out;
}

}  // namespace OrvaneMIMEEngineCommon
