#include "mime/MboxrdQuoter.h"

#include <cstring>

namespace OrvaneMIMEEngineCommon {

namespace {

void Write(std::ostream& out, const char* bytes, std::size_t n) {
  out.write(bytes, static_cast<std::streamsize>(n));
}

// The quoting itself: `held` keeps the start of a line while it may still be
// ">*From ", `atLineStart` says whether the line is still undecided.
void Quote(std::string_view text, bool& atLineStart, std::string& held, std::ostream& out) {
  static constexpr std::string_view kFrom = "From ";
  // text[run, i) is decided and not written yet: it goes out in one write.
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!atLineStart) {
      const void* lf = std::memchr(text.data() + i, '\n', text.size() - i);
      if (lf == nullptr) {
        i = text.size();
        break;
      }
      i = static_cast<std::size_t>(static_cast<const char*>(lf) - text.data()) + 1;
      atLineStart = true;
      continue;
    }
    const char c = text[i++];
    if (held.empty() && c != '>' && c != 'F') {
      // A line that cannot be a separator.
      atLineStart = c == '\n';
      continue;
    }
    Write(out, text.data() + run, i - 1 - run);
    run = i;
    held += c;
    const std::size_t k = held.find_first_not_of('>');
    if (k == std::string::npos) continue;
    const std::string_view rest(held.data() + k, held.size() - k);
    if (rest.size() < kFrom.size() && kFrom.starts_with(rest)) continue;
    if (rest == kFrom) out.put('>');
    Write(out, held.data(), held.size());
    held.clear();
    atLineStart = c == '\n';
  }
  Write(out, text.data() + run, i - run);
}

void FinishQuote(bool& atLineStart, std::string& held, std::ostream& out) {
  Write(out, held.data(), held.size());
  held.clear();
  atLineStart = true;
}

}  // namespace

void MboxrdQuoter::Put(std::string_view text, std::ostream& out) { Quote(text, atLineStart_, held_, out); }

void MboxrdQuoter::Finish(std::ostream& out) { FinishQuote(atLineStart_, held_, out); }

void WriteMBOXQuotedChunk(const void* bytes, std::size_t length, bool final, MBOXQuoteState& state,
                          std::ostream& out) {
  const auto* p = static_cast<const char*>(bytes);
  const char* const end = p + length;
  while (p != end) {
    const char c = *p;
    if (c == '\r' || c == '\n') {
      // The LF of a CR LF pair belongs to the line end already seen; a line
      // end goes out only once a byte follows it.
      if (c == '\r' || state.previousByte != '\r') {
        if (state.lineDone) Quote("\n", state.atLineStart, state.lineBuffer, out);
        state.lineDone = true;
      }
      state.previousByte = static_cast<unsigned char>(c);
      ++p;
      continue;
    }
    if (state.lineDone) {
      Quote("\n", state.atLineStart, state.lineBuffer, out);
      state.lineDone = false;
    }
    const char* run = p;
    while (p != end && *p != '\r' && *p != '\n') ++p;
    Quote(std::string_view(run, static_cast<std::size_t>(p - run)), state.atLineStart, state.lineBuffer, out);
    state.previousByte = static_cast<unsigned char>(p[-1]);
  }
  if (final) FinishQuote(state.atLineStart, state.lineBuffer, out);
  out.flush();
}

}  // namespace OrvaneMIMEEngineCommon
