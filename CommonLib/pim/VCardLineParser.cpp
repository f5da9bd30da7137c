#include "pim/VCardLineParser.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "mime/ByteClasses.h"

namespace OrvaneMIMEEngineCommon {

namespace {

using LineState = VCardLineParser::LineState;
using ValueEncoding = VCardLineParser::ValueEncoding;

// A buffer above this size is released at the end of its line, so one long
// value (a photo) does not pin its memory for the rest of the input.
constexpr std::int32_t kKeptBufferSize = 1024;
constexpr std::int32_t kBufferStep = 128;

bool IsFoldSpace(unsigned char b) { return b == ' ' || b == '\t'; }

bool EqualsIgnoreAsciiCase(const char* text, const char* upper) {
  for (; *text && *upper; ++text, ++upper) {
    char c = *text;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != *upper) return false;
  }
  return *text == *upper;
}

// RFC 4648 alphabet; -1 for every other byte, "=" included.
int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes the four characters held in pendingBytes; 0 when the group is invalid.
int DecodeBase64Group(VCardLineParser* p) {
  const unsigned char* g = p->pendingBytes;
  const int a = Base64Value(g[0]), b = Base64Value(g[1]);
  p->base64Count = 0;
  if (a < 0 || b < 0) return 0;
  VCardLineParser::AppendByte(p, static_cast<unsigned char>((a << 2) | (b >> 4)));
  if (g[2] == '=') return 1;
  const int c = Base64Value(g[2]);
  if (c < 0) return 0;
  VCardLineParser::AppendByte(p, static_cast<unsigned char>(((b & 0x0F) << 4) | (c >> 2)));
  if (g[3] == '=') return 1;
  const int d = Base64Value(g[3]);
  if (d < 0) return 0;
  VCardLineParser::AppendByte(p, static_cast<unsigned char>(((c & 0x03) << 6) | d));
  return 1;
}

// The value of "=XY": a pair that is not hexadecimal gives the value of its
// leading hexadecimal part, or 0.
unsigned char QuotedPrintableByte(unsigned char first, unsigned char second) {
  const int high = HexDigitValue(first);
  if (high < 0) return 0;
  const int low = HexDigitValue(second);
  if (low < 0) return static_cast<unsigned char>(high);
  return static_cast<unsigned char>(high * 16 + low);
}

// Stores a run of value bytes at once, growing the buffer by the same 128-byte
// steps as byte-wise appends; when growing fails the run goes byte by byte,
// which gives up the value collected so far as AppendByte does.
void AppendRun(VCardLineParser* p, const unsigned char* bytes, std::size_t n) {
  const std::int64_t needed = static_cast<std::int64_t>(p->length) + static_cast<std::int64_t>(n);
  if (needed > p->capacity) {
    const std::int64_t steps = (needed - p->capacity + kBufferStep - 1) / kBufferStep;
    const std::int64_t wanted = static_cast<std::int64_t>(p->capacity) + steps * kBufferStep;
    void* grown = wanted <= std::numeric_limits<std::int32_t>::max()
                      ? std::realloc(p->buffer, static_cast<std::size_t>(wanted))
                      : nullptr;
    if (!grown) {
      for (std::size_t i = 0; i < n; ++i) VCardLineParser::AppendByte(p, bytes[i]);
      return;
    }
    p->buffer = static_cast<unsigned char*>(grown);
    p->capacity = static_cast<std::int32_t>(wanted);
  }
  std::memcpy(p->buffer + p->length, bytes, n);
  p->length += static_cast<std::int32_t>(n);
}

void EndValue(VCardLineParser* p) {
  if (p->encoding == ValueEncoding::Base64 && p->base64Count > 0) {
    // Complete the last group with "=". A single character cannot form a
    // byte and is dropped; an invalid group is dropped too, keeping the rest.
    if (p->base64Count >= 2) {
      while (p->base64Count < 4) p->pendingBytes[p->base64Count++] = '=';
      const std::int32_t before = p->length;
      if (!DecodeBase64Group(p) && p->length >= before) p->length = before;
    }
    p->base64Count = 0;
  }
  if (p->length > 0) p->valueHandler(p->userData, p->buffer, p->length);
  p->valueHandler(p->userData, nullptr, 0);
  VCardLineParser::ResetLine(p);
}

int ProcessValueByte(VCardLineParser* p, unsigned char b) {
  if (b == '\r') return 1;
  if (b == '\n') {
    if (!p->valueHandler) {
      VCardLineParser::ResetLine(p);
      return 1;
    }
    if (p->encoding == ValueEncoding::QuotedPrintable && p->qpEscapePending) {
      // "=" at the end of a line: a soft line break, the value goes on.
      p->qpEscapePending = 0;
      p->base64Count = 0;
      return 1;
    }
    EndValue(p);
    return 1;
  }
  if (p->skipValueSpace) {
    if (IsAsciiWhiteSpace(b)) return 1;
    p->skipValueSpace = 0;
  }
  if (!p->valueHandler) return 1;
  switch (p->encoding) {
    case ValueEncoding::QuotedPrintable:
      if (p->qpEscapePending) {
        if (p->base64Count == 0) {
          p->pendingBytes[0] = b;
          p->base64Count = 1;
        } else {
          VCardLineParser::AppendByte(p, QuotedPrintableByte(p->pendingBytes[0], b));
          p->qpEscapePending = 0;
          p->base64Count = 0;
        }
      } else if (b == '=') {
        p->qpEscapePending = 1;
        std::memset(p->pendingBytes, 0, sizeof p->pendingBytes);
        p->base64Count = 0;
      } else {
        VCardLineParser::AppendByte(p, b);
      }
      return 1;
    case ValueEncoding::Base64:
      if (IsAsciiWhiteSpace(b)) return 1;
      p->pendingBytes[p->base64Count++] = b;
      if (p->base64Count == 4) {
        const int ok = DecodeBase64Group(p);
        std::memset(p->pendingBytes, 0, sizeof p->pendingBytes);
        return ok;
      }
      return 1;
    case ValueEncoding::None:
    case ValueEncoding::EightBit:
    default:
      VCardLineParser::AppendByte(p, b);
      return 1;
  }
}

}  // namespace

VCardLineParser* VCardLineParser::Create() {
  auto* p = static_cast<VCardLineParser*>(std::calloc(1, sizeof(VCardLineParser)));
  if (!p) return nullptr;
  p->pendingLineEnd = 1;
  ResetLine(p);
  return p;
}

void VCardLineParser::Free(VCardLineParser* p) {
  if (!p) return;
  std::free(p->buffer);
  std::free(p->parameters);
  std::free(p);
}

void VCardLineParser::SetUserData(VCardLineParser* p, void* userData) { p->userData = userData; }
void VCardLineParser::SetPropertyHandler(VCardLineParser* p, PropertyHandler handler) { p->propertyHandler = handler; }
void VCardLineParser::SetValueHandler(VCardLineParser* p, ValueHandler handler) { p->valueHandler = handler; }

void VCardLineParser::ResetLine(VCardLineParser* p) {
  p->length = 0;
  p->state = LineState::Name;
  if (p->capacity > kKeptBufferSize) {
    std::free(p->buffer);
    p->buffer = nullptr;
    p->capacity = 0;
  }
  p->skipValueSpace = 1;
  p->parameterCount = 0;
  p->escapePending = 0;
  p->encoding = ValueEncoding::None;
  p->qpEscapePending = 0;
  std::memset(p->pendingBytes, 0, sizeof p->pendingBytes);
  p->base64Count = 0;
  p->quoted = 0;
}

int VCardLineParser::AppendByte(VCardLineParser* p, unsigned char b) {
  if (p->length >= p->capacity) {
    // The 32-bit length must not wrap on a line of 2 GiB or more.
    void* grown = p->length <= std::numeric_limits<std::int32_t>::max() - kBufferStep
                      ? std::realloc(p->buffer, static_cast<std::size_t>(p->length) + kBufferStep)
                      : nullptr;
    if (!grown) {
      std::free(p->buffer);
      p->buffer = nullptr;
      p->capacity = 0;
      p->length = 0;
      return 0;
    }
    p->buffer = static_cast<unsigned char*>(grown);
    p->capacity = p->length + kBufferStep;
  }
  p->buffer[p->length++] = b;
  return 1;
}

int VCardLineParser::AddParameter(VCardLineParser* p, std::int32_t position) {
  if (p->parameterCount >= p->parameterCapacity) {
    // A line holds fewer parameters than bytes, so the count cannot near the limit
    // before the buffer does; the array grows by half to keep long lists linear.
    const std::int32_t step = p->parameterCapacity < 16 ? 8 : p->parameterCapacity / 2;
    if (p->parameterCapacity > std::numeric_limits<std::int32_t>::max() / 2) return 0;
    const std::int32_t wanted = p->parameterCapacity + step;
    void* grown = std::realloc(p->parameters, static_cast<std::size_t>(wanted) * sizeof(VCardParameter));
    if (!grown) return 0;
    p->parameters = static_cast<VCardParameter*>(grown);
    p->parameterCapacity = wanted;
  }
  p->parameters[p->parameterCount++] = VCardParameter{nullptr, nullptr, position, 0};
  return 1;
}

int VCardLineParser::EmitProperty(VCardLineParser* p) {
  if (p->propertyHandler) {
    if (!AppendByte(p, 0)) return 0;
    const char* text = reinterpret_cast<const char*>(p->buffer);
    for (std::int32_t i = 0; i < p->parameterCount; ++i) {
      VCardParameter& parameter = p->parameters[i];
      parameter.name = text + parameter.namePosition;
      parameter.value = parameter.valuePosition ? text + parameter.valuePosition : nullptr;
      // ENCODING=BASE64 and a bare BASE64 both select a decoding; the last one wins.
      const char* examined = EqualsIgnoreAsciiCase(parameter.name, "ENCODING") ? parameter.value : parameter.name;
      if (!examined) continue;
      if (EqualsIgnoreAsciiCase(examined, "QUOTED-PRINTABLE"))
        p->encoding = ValueEncoding::QuotedPrintable;
      else if (EqualsIgnoreAsciiCase(examined, "BASE64"))
        p->encoding = ValueEncoding::Base64;
      else if (EqualsIgnoreAsciiCase(examined, "8BIT"))
        p->encoding = ValueEncoding::EightBit;
    }
    // A parameter list whose end marker cannot be stored cannot be handed on.
    if (!AddParameter(p, 0)) return 0;
    p->propertyHandler(p->userData, text, p->parameters);
  }
  p->length = 0;
  p->state = LineState::Value;
  return 1;
}

int VCardLineParser::ProcessByte(VCardLineParser* p, unsigned char b) {
  switch (p->state) {
    case LineState::Name:
      if (b == '\n') {
        ResetLine(p);  // a line without a colon
        return 1;
      }
      if (b == '\r') return 1;
      if (b == ':') return EmitProperty(p);
      if (b == ';') {
        if (!AppendByte(p, 0)) return 0;
        p->state = LineState::ParameterStart;
        return 1;
      }
      if (IsAsciiWhiteSpace(b)) return 1;
      return AppendByte(p, b);

    case LineState::ParameterStart:
      if (b == ':') {
        ResetLine(p);
        return 0;
      }
      if (IsAsciiWhiteSpace(b)) return 1;
      if (!AddParameter(p, p->length)) return 0;
      p->state = LineState::ParameterName;
      return AppendByte(p, b);

    case LineState::ParameterName:
      if (b == ':') return EmitProperty(p);
      if (b == ';' || b == '=') {
        if (!AppendByte(p, 0)) return 0;
        p->state = b == ';' ? LineState::ParameterStart : LineState::ParameterValueStart;
        return 1;
      }
      if (IsAsciiWhiteSpace(b)) return 1;
      return AppendByte(p, b);

    case LineState::ParameterValueStart:
      if (b == ':' || b == ';') {
        ResetLine(p);
        return 0;
      }
      if (IsAsciiWhiteSpace(b)) return 1;
      p->parameters[p->parameterCount - 1].valuePosition = p->length;
      p->state = LineState::ParameterValue;
      if (b == '"') p->quoted = 1;
      return AppendByte(p, b);

    case LineState::ParameterValue:
      if (b == '"' && !p->escapePending) {
        // Between double quotes ":", ";" and "," belong to the value; the
        // quotes stay in it for the reader of the parameter to strip.
        p->quoted = !p->quoted;
        return AppendByte(p, b);
      }
      if (b == ':' && !p->quoted) return EmitProperty(p);
      if (b == ';') {
        if (p->escapePending || p->quoted) {
          p->escapePending = 0;
          return AppendByte(p, b);
        }
        if (!AppendByte(p, 0)) return 0;
        p->state = LineState::ParameterStart;
        return 1;
      }
      if (IsFoldSpace(b)) return AppendByte(p, b);  // "Front Desk" keeps its space
      if (IsAsciiWhiteSpace(b)) return 1;           // line breaks inside the parameters
      if (b == '\\') {
        if (p->escapePending) {
          p->escapePending = 0;
          return AppendByte(p, b);
        }
        p->escapePending = 1;
        return 1;
      }
      return AppendByte(p, b);

    case LineState::Value:
    default:
      return ProcessValueByte(p, b);
  }
}

int VCardLineParser::Feed(VCardLineParser* p, const unsigned char* bytes, std::int32_t count, int final) {
  for (std::int32_t i = 0; i < count; ++i) {
    const unsigned char b = bytes[i];
    if (p->pendingLineEnd) {
      if (IsFoldSpace(b)) {
        p->pendingLineEnd = 0;
        p->foldSeen = 1;
        if (p->state == LineState::Value && p->encoding == ValueEncoding::QuotedPrintable && p->qpEscapePending &&
            p->base64Count == 0) {
          // "=" ending a line is a soft break, and the blank after it is text:
          // quoted-printable writers (ours too) break before a literal space.
          ProcessByte(p, '\n');
          ProcessByte(p, b);
          continue;
        }
        // A fold: the line break and this one space or tab vanish, so a value
        // split inside a UTF-8 sequence or between the digits of "=XY" joins up.
        continue;
      }
      if (b == '\n') {
        // An empty line ends the pending line. After a quoted-printable soft
        // break the value goes on into the empty line and ends with it.
        ProcessByte(p, '\n');
        if (p->state == LineState::Value) ProcessByte(p, '\n');
        ResetLine(p);
        continue;
      }
      p->pendingLineEnd = 0;
      ProcessByte(p, '\n');
    } else if (b == '\n') {
      p->pendingLineEnd = 1;
      p->foldSeen = 0;
      continue;
    }
    if (p->state == LineState::Value && !p->skipValueSpace && p->valueHandler &&
        (p->encoding == ValueEncoding::None || p->encoding == ValueEncoding::EightBit)) {
      // Plain value bytes up to the next line break need no decision each.
      std::int32_t end = i;
      while (end < count && bytes[end] != '\n' && bytes[end] != '\r') ++end;
      if (end > i) {
        AppendRun(p, bytes + i, static_cast<std::size_t>(end - i));
        i = end - 1;
        continue;
      }
    }
    if (!ProcessByte(p, b)) return 0;
  }
  if (final) {
    // The input ends the last line, also after a trailing soft-break "=".
    if (p->state == LineState::Value && p->encoding == ValueEncoding::QuotedPrintable) p->qpEscapePending = 0;
    ProcessByte(p, '\n');
    p->pendingLineEnd = 1;
    p->foldSeen = 0;
  }
  return 1;
}

int VCardLineParser::FeedWhole(VCardLineParser* p, const unsigned char* bytes, std::size_t count,
                               std::size_t pieceLimit) {
  pieceLimit = std::clamp<std::size_t>(pieceLimit, 1, std::numeric_limits<std::int32_t>::max());
  std::size_t offset = 0;
  do {
    const std::size_t piece = std::min(count - offset, pieceLimit);
    const bool last = offset + piece == count;
    if (!Feed(p, bytes + offset, static_cast<std::int32_t>(piece), last ? 1 : 0)) return 0;
    offset += piece;
  } while (offset < count);
  return 1;
}

}  // namespace OrvaneMIMEEngineCommon
