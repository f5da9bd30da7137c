#pragma once
// The content-line syntax that vCard and iCalendar share: NAME;PARAM=value:value,
// folded over several physical lines. Fed bytes in any number of pieces, it
// reports each unfolded line through two handlers: the property handler once
// the name and parameters are complete, the value handler with the line's
// value after quoted-printable or base64 decoding.
#include <cstddef>
#include <cstdint>

namespace OrvaneMIMEEngineCommon {

// One parameter as the property handler sees it. The texts point into the
// parser's buffer and live only during the handler call; `value` is null for
// a parameter written without "=". The array ends with a null name and value.
// The positions are where the texts start in the buffer while it may still move.
struct VCardParameter {
  const char* name;
  const char* value;
  std::int32_t namePosition;
  std::int32_t valuePosition;  // 0: no value
};

// A plain state record driven by static functions; results are 1 (success) or
// 0 (failure). One parser reads one input, on one thread.
struct VCardLineParser {
  enum class LineState : std::int32_t {
    Name = 0,
    ParameterStart = 1,
    ParameterName = 2,
    ParameterValueStart = 3,
    ParameterValue = 4,
    Value = 5,
  };
  enum class ValueEncoding : std::int32_t { None = 0, QuotedPrintable = 1, Base64 = 2, EightBit = 3 };

  // (user data, property name, parameter array ended by a null pair)
  using PropertyHandler = void (*)(void* userData, const char* name, const VCardParameter* parameters);
  // (user data, value bytes, count), then (user data, null, 0) at the end of the value
  using ValueHandler = void (*)(void* userData, const unsigned char* bytes, std::int32_t count);

  std::int32_t pendingLineEnd;  // a line feed was read and not yet passed on
  std::int32_t foldSeen;        // the last line break was a fold
  unsigned char* buffer;        // name and parameters, NUL-separated; after the colon, the value
  std::int32_t capacity;
  std::int32_t length;
  LineState state;
  std::int32_t skipValueSpace;  // until the first value byte that is not white space
  VCardParameter* parameters;
  std::int32_t parameterCount;
  std::int32_t escapePending;  // a backslash in a parameter value
  ValueEncoding encoding;
  std::int32_t qpEscapePending;  // an "=" in a quoted-printable value
  unsigned char pendingBytes[4];  // hex digits after "=", or the current base64 group
  std::int32_t base64Count;       // bytes held in pendingBytes
  void* userData;
  PropertyHandler propertyHandler;
  ValueHandler valueHandler;
  std::int32_t parameterCapacity;  // allocated pairs of `parameters`
  std::int32_t quoted;             // inside a double-quoted parameter value

  // A new parser, or null when memory is exhausted.
  static VCardLineParser* Create();
  static void Free(VCardLineParser* parser);
  static void SetUserData(VCardLineParser* parser, void* userData);
  static void SetPropertyHandler(VCardLineParser* parser, PropertyHandler handler);
  static void SetValueHandler(VCardLineParser* parser, ValueHandler handler);
  // Reads count bytes (none when count <= 0); a non-zero `final` ends the
  // input and with it the last line. 0 as soon as one byte cannot be
  // processed (an empty parameter name or value, an invalid base64 group, no
  // memory); the bytes after it are not read.
  static int Feed(VCardLineParser* parser, const unsigned char* bytes, std::int32_t count, int final);
  // Feed over any number of bytes, in pieces of at most pieceLimit (the
  // 32-bit count of Feed cannot take 2 GiB at once); the last piece ends the input.
  static int FeedWhole(VCardLineParser* parser, const unsigned char* bytes, std::size_t count,
                       std::size_t pieceLimit = 0x7FFFFFFF);

  static void ResetLine(VCardLineParser* parser);
  static int AppendByte(VCardLineParser* parser, unsigned char b);
  static int AddParameter(VCardLineParser* parser, std::int32_t position);
  static int EmitProperty(VCardLineParser* parser);
  static int ProcessByte(VCardLineParser* parser, unsigned char b);
};

}  // namespace OrvaneMIMEEngineCommon
