/*
 * Turns a path's bytes into a line to show: each valid UTF-8 sequence becomes its code point, any
 * other byte a "\xHH" escape, and the whole goes through EscapeControlCharacters.
 */
#include "core/PathDisplay.h"

#include <cstdint>

#include "core/ControlCharacters.h"
#include "core/TextConversion.h"

namespace OrvaneMIMEEngineCommon {

std::wstring PathToDisplay(const std::string& path) {
  static const wchar_t kHex[] = L"0123456789ABCDEF";
  std::wstring out;
  out.reserve(path.size());
  const auto* p = reinterpret_cast<const unsigned char*>(path.data());
  for (std::size_t i = 0; i < path.size();) {
    std::uint32_t c = 0;
    const std::size_t length = DecodeUTF8Sequence(p + i, path.size() - i, c);
    // No valid sequence starts here: this one byte alone is escaped (0xFF gives "\xFF") and the
    // decoding resumes at the next byte.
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
