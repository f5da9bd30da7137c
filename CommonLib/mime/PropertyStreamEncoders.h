#pragma once
// Moving a property value onto an output stream in a transfer form: copied
// raw or between code pages, mboxrd-quoted, quoted-printable or base64 lines
// (vCard / iCalendar TEXT is in pim/PIMText.h). Values are read in chunks, never
// held whole; code-page conversion streams across chunks, so a character
// split between two reads is joined again and nothing is cut.
//
// Each encoder takes the value as a ValueStreamReader, a std::istream, or any
// seekable input device with read(char*, n) -> count or -1 and seek(offset,
// way) such as pstdb::hnid_stream_device. Encodings are code-page table
// entries; an encoding ICU cannot open throws std::runtime_error. Read errors
// of the value pass through; what was written stays.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <ios>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include "core/TextConversion.h"
#include "core/TextEncoding.h"

namespace OrvaneMIMEEngineCommon {

using EncodingPtr = std::shared_ptr<OrvaneStringUtilities::TextEncodingInfo>;

// The bytes of one property value.
class ValueStreamReader {
 public:
  virtual ~ValueStreamReader() = default;
  // Up to n bytes from the current position; 0 at the end of the value.
  virtual std::size_t Read(char* buffer, std::size_t n) = 0;
  // Back to the start of the value.
  virtual void Rewind() = 0;
};

// A seekable Boost.Iostreams-style input device (pstdb::hnid_stream_device).
template <class Device>
concept ValueDevice = requires(Device& device, char* buffer, std::streamsize n) {
  { device.read(buffer, n) } -> std::convertible_to<std::streamsize>;
  device.seek(0, std::ios_base::beg);
};

template <ValueDevice Device>
class DeviceValueReader final : public ValueStreamReader {
 public:
  explicit DeviceValueReader(Device& device) : device_(device) {}
  std::size_t Read(char* buffer, std::size_t n) override {
    std::streamsize got = device_.read(buffer, static_cast<std::streamsize>(n));
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }
  void Rewind() override { device_.seek(0, std::ios_base::beg); }

 private:
  Device& device_;
};

class IStreamValueReader final : public ValueStreamReader {
 public:
  explicit IStreamValueReader(std::istream& in) : in_(in) {}
  std::size_t Read(char* buffer, std::size_t n) override;
  void Rewind() override;

 private:
  std::istream& in_;
};

// Converts the `n` bytes already in `chunk` and every later read of the value,
// handing each converted piece to `put`, and last what the converter holds.
template <class Put>
void ConvertReads(ValueStreamReader& stream, TextTranscoder& transcoder, char* chunk, std::size_t size,
                  std::size_t n, Put put) {
  std::string converted;
  for (; n > 0; n = stream.Read(chunk, size)) {
    converted.clear();
    transcoder.Feed(chunk, n, converted);
    put(converted);
  }
  converted.clear();
  transcoder.Finish(converted);
  put(converted);
}

// Quoted-printable of the whole value converted from `source` to `target`:
// every byte below 33, "=", and from 127 up is encoded (so line ends appear as
// "=0D=0A"); soft breaks "=\r\n" keep lines within 76 characters. An empty
// value writes "=0D=0A".
void WriteQuotedPrintable(ValueStreamReader& stream, const EncodingPtr& source, std::ostream& out,
                          const EncodingPtr& target);
// From the current position, converted from `source` to `target`.
void CopyStreamTranscoded(ValueStreamReader& stream, const EncodingPtr& source, std::ostream& out,
                          const EncodingPtr& target);
// From the current position, unchanged.
void CopyStreamRaw(ValueStreamReader& stream, std::ostream& out);
// The whole value converted, with mboxrd quoting and LF line ends
// (WriteMBOXQuotedChunk); a line end at the very end is not written. Flushes.
void CopyStreamTranscodedMboxrd(ValueStreamReader& stream, const EncodingPtr& source,
                                std::ostream& out, const EncodingPtr& target);
// The whole value with mboxrd quoting and LF line ends. Flushes.
void CopyStreamRawMboxrd(ValueStreamReader& stream, std::ostream& out);
// The whole value as base64 lines of 76 characters, `separator` after every
// full line of 57 bytes (the last one too), not after a shorter last line.
// Reading stops once `out` has failed.
void WriteStreamAsBase64Lines(ValueStreamReader& stream, std::ostream& out,
                              const std::string& separator);
// The same over a std::istream (whose read position is the value's position)
// or a value device such as pstdb::hnid_stream_device.
inline IStreamValueReader MakeValueReader(std::istream& stream) { return IStreamValueReader(stream); }
template <ValueDevice Device>
DeviceValueReader<Device> MakeValueReader(Device& stream) {
  return DeviceValueReader<Device>(stream);
}
template <class Stream>
concept ValueSource = ValueDevice<Stream> || std::derived_from<Stream, std::istream>;

template <ValueSource Stream>
void WriteQuotedPrintable(Stream& stream, const EncodingPtr& source, std::ostream& out,
                          const EncodingPtr& target) {
  auto reader = MakeValueReader(stream);
  WriteQuotedPrintable(reader, source, out, target);
}
template <ValueSource Stream>
void CopyStreamTranscoded(Stream& stream, const EncodingPtr& source, std::ostream& out,
                          const EncodingPtr& target) {
  auto reader = MakeValueReader(stream);
  CopyStreamTranscoded(reader, source, out, target);
}
template <ValueSource Stream>
void CopyStreamRaw(Stream& stream, std::ostream& out) {
  auto reader = MakeValueReader(stream);
  CopyStreamRaw(reader, out);
}
template <ValueSource Stream>
void CopyStreamTranscodedMboxrd(Stream& stream, const EncodingPtr& source, std::ostream& out,
                                const EncodingPtr& target) {
  auto reader = MakeValueReader(stream);
  CopyStreamTranscodedMboxrd(reader, source, out, target);
}
template <ValueSource Stream>
void CopyStreamRawMboxrd(Stream& stream, std::ostream& out) {
  auto reader = MakeValueReader(stream);
  CopyStreamRawMboxrd(reader, out);
}
template <ValueSource Stream>
void WriteStreamAsBase64Lines(Stream& stream, std::ostream& out, const std::string& separator) {
  auto reader = MakeValueReader(stream);
  WriteStreamAsBase64Lines(reader, out, separator);
}
}  // namespace OrvaneMIMEEngineCommon
