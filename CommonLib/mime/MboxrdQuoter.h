#pragma once
// mboxrd quoting: a line made of zero or more ">" and then "From " gets one
// more ">" in front, so that no line of a message passes for the separator
// line of the next entry and a reader can take the ">" off again.
#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

namespace OrvaneMIMEEngineCommon {

// Quotes text with LF line ends that arrives in pieces: the same bytes come
// out whatever the cut; only the start of a line is held until it is decided.
class MboxrdQuoter {
 public:
  void Put(std::string_view text, std::ostream& out);
  // Writes what is still held (a last line that began like a separator).
  void Finish(std::ostream& out);

 private:
  std::string held_;  // the start of the current line while it may still be ">*From "
  bool atLineStart_ = true;
};

// Caller-held state of WriteMBOXQuotedChunk; one fresh state per text.
struct MBOXQuoteState {
  bool atLineStart = true;  // the line so far may still become a From line
  std::string lineBuffer;   // the start of that line, held until it is decided
  bool lineDone = false;    // a line end was seen and is not written yet
  unsigned char previousByte = '\n';
};

// Writes one chunk of a text with mboxrd quoting and LF line ends (CR LF, LF
// and CR each end a line). Feed a text as any number of chunks with one state;
// mark the last one `final` (an empty final chunk is fine). A line end at the
// very end of the text is not written. Flushes `out`.
void WriteMBOXQuotedChunk(const void* bytes, std::size_t length, bool final, MBOXQuoteState& state,
                          std::ostream& out);

}  // namespace OrvaneMIMEEngineCommon
