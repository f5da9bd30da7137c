/*
 * Formats into a 512-byte stack buffer and, only when the text does not fit, formats again into a
 * string sized from the first count. The argument list is copied first because the first pass
 * consumes it. A format error writes nothing.
 */
#include "core/ErrorOutput.h"

#include <cstdarg>
#include <string>

namespace OrvaneMIMEEngineCommon {

FILE* ErrorOutput = stderr;

void ErrorPrintf(const char* format, ...) {
  char small[512];
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  std::string text;
  if (n < 0) {
    va_end(again);
    return;
  }
  if (static_cast<size_t>(n) < sizeof small) {
    text.assign(small, static_cast<size_t>(n));
  } else {
    // One byte more for the terminator vsnprintf writes, trimmed after.
    text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    text.resize(static_cast<size_t>(n));
  }
  va_end(again);
  // ErrorOutput may still be null when a static initialiser of another file reports first.
  FILE* out = ErrorOutput ? ErrorOutput : stderr;
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

}  // namespace OrvaneMIMEEngineCommon
