/*
 * Puts a body's bytes into MIME part form. EncodeBodyText drops trailing NULs and makes every line
 * end the caller's newline. Content with an inner NUL or a line over 998 octets goes through
 * QuotedPrintableLines, which keeps hard breaks and soft-breaks at 76 characters. Other content is
 * labelled 8bit when HasHighBytes finds a byte of 0x80 or above, and 7bit otherwise.
 */
#include "mime/MIMEBodyText.h"

#include <algorithm>
#include <cstring>

namespace OrvaneMIMEEngineCommon {

namespace {

// RFC 5322 line limit without the CR LF.
constexpr std::size_t kMaxLineOctets = 998;
// Quoted-printable lines hold at most 76 characters, the soft-break "=" included.
constexpr std::size_t kQPLineLength = 76;

void QuotedPrintableLines(std::string_view text, const std::string& newline, std::string& out) {
  static const char kHex[] = "0123456789ABCDEF";
  out.reserve(text.size() + text.size() / 8);
  std::size_t pos = 0;
  for (;;) {
    std::size_t end = text.find(newline, pos);
    const std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    std::size_t column = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const auto b = static_cast<unsigned char>(line[i]);
      const bool last = i + 1 == line.size();
      // A blank or tab that ends the line is not literal, so it is written as =20 or =09.
      const bool literal = (b >= 33 && b <= 126 && b != '=') || ((b == ' ' || b == '\t') && !last);
      const std::size_t width = literal ? 1 : 3;
      // Room for the unit, and for a soft break's "=" unless the line ends here.
      if (column + width + (last ? 0 : 1) > kQPLineLength) {
        out += '=';
        out += newline;
        column = 0;
      }
      if (literal) {
        out += static_cast<char>(b);
      } else {
        out += '=';
        out += kHex[b >> 4];
        out += kHex[b & 15];
      }
      column += width;
    }
    if (end == std::string_view::npos) break;
    out += newline;
    pos = end + newline.size();
  }
}

}  // namespace

bool HasHighBytes(std::string_view text) {
  // Eight bytes at a time: the common body is ASCII.
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    // The mask tests the top bit of every byte, so byte order does not matter; memcpy reads the
    // word from any address.
    if (word & 0x8080808080808080ULL) return true;
  }
  for (; i < text.size(); ++i)
    if (static_cast<unsigned char>(text[i]) >= 0x80) return true;
  return false;
}

std::string NormalizeLineEnds(std::string_view text, const std::string& newline) {
  std::string out;
  out.reserve(text.size() + text.size() / 32 + 16);
  // The next CR and LF, each found by memchr and looked for again only once
  // passed: every byte is scanned once per kind.
  std::size_t nextCR = 0, nextLF = 0;
  bool knownCR = false, knownLF = false;
  const auto find = [&text](std::size_t& at, bool& known, char c, std::size_t from) {
    // A cached hit is reused while it lies at or after from. A miss is cached as text.size(),
    // which is never below from, so that byte kind is not searched again.
    if (!known || at < from) {
      const void* hit = std::memchr(text.data() + from, c, text.size() - from);
      at = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : text.size();
      known = true;
    }
    return at;
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t next = std::min(find(nextCR, knownCR, '\r', pos), find(nextLF, knownLF, '\n', pos));
    out.append(text.data() + pos, next - pos);
    if (next == text.size()) break;
    out += newline;
    // CR LF is one line end, and a lone CR or LF is one each: "a\r\nb\rc" becomes a, newline, b,
    // newline, c.
    pos = next + ((text[next] == '\r' && next + 1 < text.size() && text[next + 1] == '\n') ? 2 : 1);
  }
  return out;
}

void EncodeBodyText(std::string bytes, const std::string& newline, std::string& transferEncoding,
                    std::string& content) {
  while (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
  const bool hasCR = bytes.find('\r') != std::string::npos;
  // These bytes are already uniform, so they are moved without a scan or copy.
  if (newline == "\n" && !hasCR)
    content = std::move(bytes);
  else
    content = NormalizeLineEnds(bytes, newline);
  bool nul = std::memchr(content.data(), 0, content.size()) != nullptr;
  bool longLine = false;
  // Because of `<=`, empty content or content ending in newline still checks its last, empty line.
  for (std::size_t pos = 0; pos <= content.size() && !longLine;) {
    std::size_t end = content.find(newline, pos);
    if (end == std::string::npos) end = content.size();
    longLine = end - pos > kMaxLineOctets;
    pos = end + newline.size();
  }
  if (nul || longLine) {
    std::string encoded;
    QuotedPrintableLines(content, newline, encoded);
    content = std::move(encoded);
    transferEncoding = "quoted-printable";
    return;
  }
  transferEncoding = HasHighBytes(content) ? "8bit" : "7bit";
}

}  // namespace OrvaneMIMEEngineCommon
