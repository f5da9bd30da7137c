#include "core/ControlCharacters.h"

#include <cstdint>
#include <cwchar>
#include <utility>

namespace OrvaneMIMEEngineCommon {

namespace {

// C0, DEL and C1, U+2028 and U+2029: 1, else 0, with no branch.
std::uint32_t Special(wchar_t c) {
  const auto u = static_cast<std::uint32_t>(c);
  return static_cast<std::uint32_t>(u < 0x20) | static_cast<std::uint32_t>(u - 0x7F <= 0x9F - 0x7F) |
         static_cast<std::uint32_t>((u | 1) == 0x2029);
}

// 1 for a character outside printable ASCII, which may need an escape, else 0: one comparison.
std::uint32_t BeyondPrintableAscii(wchar_t c) {
  return static_cast<std::uint32_t>(static_cast<std::uint32_t>(c) - 0x20 > 0x7E - 0x20);
}

// Whether any character needs an escape. Most texts need none and every log line's names pass
// here: looked at a block at a time with no branch inside, which the compiler vectorises, and
// closer only in a block that leaves printable ASCII.
bool AnySpecial(const std::wstring& text) {
  constexpr std::size_t kBlock = 16;
  const wchar_t* data = text.data();
  const std::size_t size = text.size();
  std::size_t at = 0;
  for (; size - at >= kBlock; at += kBlock) {
    std::uint32_t beyond = 0;
    for (std::size_t i = 0; i < kBlock; ++i) beyond |= BeyondPrintableAscii(data[at + i]);
    if (beyond == 0) continue;
    std::uint32_t any = 0;
    for (std::size_t i = 0; i < kBlock; ++i) any |= Special(data[at + i]);
    if (any) return true;
  }
  for (; at < size; ++at)
    if (Special(data[at])) return true;
  return false;
}

}  // namespace

std::wstring EscapeControlCharacters(std::wstring&& text) {
  if (!AnySpecial(text)) return std::move(text);
  return EscapeControlCharacters(static_cast<const std::wstring&>(text));
}

std::wstring EscapeControlCharacters(const std::wstring& text) {
  if (!AnySpecial(text)) return text;
  std::wstring out;
  out.reserve(text.size() + 8);
  for (wchar_t c : text) {
    if (!Special(c)) {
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
