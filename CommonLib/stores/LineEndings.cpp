/*
 * Reads lines ending in LF, CR or CR LF directly from a stream's buffer, and copies a message's
 * header block with every line ended by CR LF. ReadLineAnyEnding takes one byte at a time, so a
 * line's terminator is always consumed with it. The char overload only reinterprets its pointers
 * for the unsigned-char copy.
 */
#include "stores/LineEndings.h"

#include <string>

namespace OrvaneMIMEEngineCommon {

bool ReadLineAnyEnding(std::istream& in, std::vector<unsigned char>& line) {
  line.clear();
  bool readAny = false;
  std::streambuf* buf = in.rdbuf();
  // A missing buffer or a stream already failed or at its end reads as the end, so a caller's read
  // loop stops at once.
  if (buf == nullptr || !in.good()) {
    in.setstate(std::ios_base::eofbit);
    return false;
  }
  using traits = std::char_traits<char>;
  for (;;) {
    traits::int_type c = buf->sbumpc();
    if (traits::eq_int_type(c, traits::eof())) {
      in.setstate(std::ios_base::eofbit);
      return readAny;
    }
    readAny = true;
    char ch = traits::to_char_type(c);
    if (ch == '\n') return true;
    if (ch == '\r') {
      // The next byte is only peeked: for "a\r\nb" the LF is taken here so the next call starts at
      // b, while after a lone CR the following byte stays for the next line.
      if (traits::eq_int_type(buf->sgetc(), traits::to_int_type('\n'))) buf->sbumpc();
      return true;
    }
    line.push_back(static_cast<unsigned char>(ch));
  }
}

void NormalizeHeaderBlockToCRLF(const unsigned char* begin, const unsigned char* end,
                                std::vector<unsigned char>& out) {
  std::vector<unsigned char> line;
  const unsigned char* p = begin;
  while (p != end) {
    line.clear();
    for (; p != end; ++p) {
      if (*p == '\n') {
        ++p;
        break;
      }
      // A CR anywhere in a line is dropped, not only before LF, so "A\rB\n" copies as "AB" then CR
      // LF.
      if (*p != '\r') line.push_back(*p);
    }
    // An empty line ends the header block; so does the end of the range.
    if (line.empty()) return;
    out.insert(out.end(), line.begin(), line.end());
    out.push_back('\r');
    out.push_back('\n');
  }
}

void NormalizeHeaderBlockToCRLF(const char* begin, const char* end,
                                std::vector<unsigned char>& out) {
  NormalizeHeaderBlockToCRLF(reinterpret_cast<const unsigned char*>(begin),
                             reinterpret_cast<const unsigned char*>(end), out);
}

}  // namespace OrvaneMIMEEngineCommon
