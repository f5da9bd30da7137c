#pragma once
// Independent decoders and small helpers for the encoder tests: what the
// encoders write is read back through GMime's own transfer and header decoders.
#include <gmime/gmime.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace encodertest {

template <auto Free>
struct c_free {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, c_free<g_object_unref>>;
using GCharPtr = std::unique_ptr<char, c_free<g_free>>;

inline void InitGMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// Decodes with GMime's base64 or quoted-printable decoder.
inline std::string GMimeDecode(const std::string& encoded, GMimeContentEncoding encoding) {
  InitGMime();
  GMimeEncoding state;
  g_mime_encoding_init_decode(&state, encoding);
  std::string out(g_mime_encoding_outlen(&state, encoded.size()) + 16, '\0');
  std::size_t n = g_mime_encoding_step(&state, encoded.data(), encoded.size(), out.data());
  n += g_mime_encoding_flush(&state, nullptr, 0, out.data() + n);
  out.resize(n);
  return out;
}

// Unfolds and decodes a header value the way a mail reader does.
inline std::string GMimeDecodeHeader(const std::string& value) {
  InitGMime();
  GCharPtr unfolded(g_mime_utils_header_unfold(value.c_str()));
  GCharPtr decoded(g_mime_utils_header_decode_text(nullptr, unfolded.get()));
  return decoded.get();
}

inline std::vector<std::string> SplitLines(const std::string& text, const std::string& newline) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  for (;;) {
    std::size_t next = text.find(newline, pos);
    lines.push_back(text.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
    if (next == std::string::npos) break;
    pos = next + newline.size();
  }
  return lines;
}

// CR LF, LF and CR as one LF each, and one line end at the very end dropped:
// the text an mboxrd writer is expected to give back after unquoting.
inline std::string NormaliseLineEnds(const std::string& text) {
  std::string normal;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      normal += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      normal += text[i];
    }
  }
  if (!normal.empty() && normal.back() == '\n') normal.pop_back();
  return normal;
}

// A reader that undoes mboxrd quoting: one ">" less on lines of one or more
// ">" followed by "From ".
inline std::string UnquoteMboxrd(const std::string& text) {
  std::string out;
  bool first = true;
  for (const std::string& line : SplitLines(text, "\n")) {
    if (!first) out += '\n';
    first = false;
    std::size_t depth = line.find_first_not_of('>');
    bool quotedFrom = depth != std::string::npos && depth > 0 && line.compare(depth, 5, "From ") == 0;
    out += quotedFrom ? line.substr(1) : line;
  }
  return out;
}

}  // namespace encodertest
