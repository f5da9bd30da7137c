/*
 * Turns messages into mboxrd entry bodies and entries back into messages. OVLineReader hands out
 * one line at a time from a data stream, keeping the terminator it stopped at for its next call.
 * WriteMBOXEntry drives it: it collects every line into one buffer with LF ends and mboxrd
 * quoting, and puts a synthesized Received line first when the headers call for it.
 * WriteSynthesizedReceivedHeader makes that choice from a parsed message or from raw bytes.
 * WriteMBOXEntryAsMessage goes the other way, removing one level of quoting and ending lines with
 * CR LF.
 */
#include "stores/mbox/MBOXEntryWriter.h"

#include <cstring>
#include <ctime>
#include <ostream>
#include <string>
#include <vector>

#include "core/CHandle.h"
#include "core/DateUtils.h"
#include "core/OVGMimeStream.h"
#include "mime/MIMEUtils.h"

namespace OrvaneMIMEEngineCommon {

namespace {

constexpr char kSynthesizedReceived[] =
    "Received: (Synthesized by Orvane MIME Converter Same as Date. Ignore in case of forensic analysis.); ";

// True when some byte of the word is CR or LF (the classic has-zero-byte test
// applied to the word xor each terminator).
inline bool WordHasTerminator(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  // XOR turns each CR byte, and in the next line each LF byte, into zero. A zero byte borrows to
  // 0xFF, whose high bit survives "& ~x", so the result is non-zero exactly when some byte
  // matched.
  const std::uint64_t cr = word ^ (kOnes * '\r');
  const std::uint64_t lf = word ^ (kOnes * '\n');
  return (((cr - kOnes) & ~cr) | ((lf - kOnes) & ~lf)) & kHigh;
}

// Returns the offset of the first CR or LF, or count when there is none. The word test only
// settles the case of exactly 8 bytes holding no terminator; every other case goes through the
// byte scan.
std::size_t FindTerminator(const unsigned char* bytes, std::size_t count) {
  if (count == 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes, 8);
    if (!WordHasTerminator(word)) return count;
  }
  for (std::size_t i = 0; i < count; ++i)
    if (bytes[i] == '\r' || bytes[i] == '\n') return i;
  return count;
}

// The caller owns the returned reference and gets nullptr when the stream or the parser cannot be
// made.
GMimeMessage* ParseMessage(const unsigned char* data, std::size_t size) {
  EnsureGMimeInitialized();
  std::unique_ptr<GMimeStream, c_free<g_object_unref>> stream(g_mime_stream_mem_new_with_buffer(
      reinterpret_cast<const char*>(data), size));
  if (!stream) return nullptr;
  std::unique_ptr<GMimeParser, c_free<g_object_unref>> parser(g_mime_parser_new_with_stream(stream.get()));
  if (!parser) return nullptr;
  return g_mime_parser_construct_message(parser.get(), g_mime_parser_options_get_default());
}

}  // namespace

InputStreamLock MakeInputStreamLock(std::shared_ptr<OVDataStreamIn> stream) { return MakeDataLock(std::move(stream)); }

// The lock is made from source_, not from the moved-from parameter.
OVLineReader::OVLineReader(std::shared_ptr<OVDataStreamIn> source)
    : source_(std::move(source)), lock_(MakeInputStreamLock(source_)) {}

// Writes the bytes of one line, without its terminator, to out. pending_ counts the bytes kept at
// the front of lookahead_ from the previous call, starting at that line's CR or LF. Returns false
// only when there is no source, or when the stream ends before any byte or terminator of a new
// line. A stream that ends in a line end therefore yields no extra empty line.
bool OVLineReader::ReadLine(OVDataStreamOut& out) {
  if (!source_) return false;
  std::size_t available = pending_;
  // The refill happens only while the buffer has room, so a full buffer of pending bytes is used
  // as it stands.
  if (pending_ < sizeof lookahead_)
    available += static_cast<std::size_t>(source_->Read(lookahead_ + pending_, sizeof lookahead_ - pending_));
  std::size_t start = 0;
  if (pending_ != 0) {
    // The previous line's terminator; the refill above lets a CR whose LF came
    // in this read count as one CR LF.
    start = (lookahead_[0] == '\r' && available >= 2 && lookahead_[1] == '\n') ? 2 : 1;
    pending_ = 0;
  }
  bool delivered = false;
  for (;;) {
    if (start >= available) {
      available = static_cast<std::size_t>(source_->Read(lookahead_, sizeof lookahead_));
      start = 0;
      // True here means an unterminated last line was written in this call.
      if (available == 0) return delivered;
    }
    const std::size_t count = available - start;
    const std::size_t at = FindTerminator(lookahead_ + start, count);
    if (at > 0) out.Write(lookahead_ + start, at);
    // No terminator in this chunk: the line goes on in the next read.
    if (at == count) {
      delivered = true;
      start = available;
      continue;
    }
    // Keeps everything from the terminator on for the next call. For example, with available 10,
    // start 2 and the terminator at offset 3, bytes 5 to 9 move to the front and pending_ becomes
    // 5.
    pending_ = count - at;
    std::memmove(lookahead_, lookahead_ + start + at, pending_);
    return true;
  }
}

// Only the first header named Received or Received-SPF (matched without regard to case) decides. A
// Received-SPF with no Date header writes nothing. The line ends with LF, like the entry lines
// that follow it.
void WriteSynthesizedReceivedHeader(GMimeMessage* parsed, std::ostream& out) {
  if (!parsed) return;
  GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(parsed));
  if (!headers) return;
  const int count = g_mime_header_list_get_count(headers);
  for (int i = 0; i < count; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
    const char* name = header ? g_mime_header_get_name(header) : nullptr;
    if (!name) continue;
    if (g_ascii_strcasecmp(name, "Received-SPF") == 0) {
      GDateTime* date = g_mime_message_get_date(parsed);
      if (!date) return;
      const std::time_t seconds = static_cast<std::time_t>(g_date_time_to_unix(date));
      out << kSynthesizedReceived << FormatRFC2822Date(&seconds) << "\n";
      return;
    }
    if (g_ascii_strcasecmp(name, "Received") == 0) return;
  }
}

// The raw bytes are parsed as the header block that NormalizeHeaderBlockToCRLF yields. When that
// block is empty, nothing is written.
void WriteSynthesizedReceivedHeader(const unsigned char* begin, const unsigned char* end, std::ostream& out) {
  if (!begin || end <= begin) return;
  std::vector<unsigned char> headers;
  NormalizeHeaderBlockToCRLF(begin, end, headers);
  if (headers.empty()) return;
  std::unique_ptr<GMimeMessage, c_free<g_object_unref>> message(ParseMessage(headers.data(), headers.size()));
  WriteSynthesizedReceivedHeader(message.get(), out);
}

void WriteMBOXEntry(std::shared_ptr<OVDataStreamIn> message, GMimeMessage* parsed, std::ostream& out) {
  WriteSynthesizedReceivedHeader(parsed, out);
  if (!message) return;
  OVLineReader reader(message);
  std::vector<unsigned char> entry;
  OVByteVectorData sink(&entry);
  const std::uint64_t size = message->GetSize();
  // A damaged stream may claim any size: the reservation is only a hint.
  if (size != 0 && size != UINT64_MAX && size < (std::uint64_t{1} << 31)) entry.reserve(static_cast<std::size_t>(size));
  // With no parsed message, the choice waits for the first empty line, which ends the headers. A
  // message with no empty line gets no synthesized line.
  bool headerBlockSeen = parsed != nullptr;
  for (;;) {
    const std::size_t lineStart = entry.size();
    if (!reader.ReadLine(sink)) break;
    if (!headerBlockSeen && entry.size() == lineStart) {
      headerBlockSeen = true;
      // At this point the entry holds exactly the header lines. Because the whole entry is written
      // only at the end, the line decided here still comes before them in out.
      std::unique_ptr<GMimeMessage, c_free<g_object_unref>> headers(ParseMessage(entry.data(), entry.size()));
      WriteSynthesizedReceivedHeader(headers.get(), out);
    }
    std::size_t i = lineStart;
    while (i < entry.size() && entry[i] == '>') ++i;
    // For example, "From x" becomes ">From x" and ">From x" becomes ">>From x".
    if (entry.size() - i >= 5 && std::memcmp(entry.data() + i, "From ", 5) == 0)
      entry.insert(entry.begin() + static_cast<std::ptrdiff_t>(lineStart), '>');
    // Every line, including a last line without a terminator, ends with one LF, whether it was
    // read with CR LF, a lone CR or LF.
    entry.push_back('\n');
  }
  out.write(reinterpret_cast<const char*>(entry.data()), static_cast<std::streamsize>(entry.size()));
}

// Requires at least one '>' before "From ". For example, ">>From a" is true and "From a" is false.
bool IsQuotedFromLine(const unsigned char* line, std::size_t length) {
  if (length == 0 || line[0] != '>') return false;
  std::size_t i = 0;
  while (i < length && line[i] == '>') ++i;
  return length - i >= 5 && std::memcmp(line + i, "From ", 5) == 0;
}

bool WriteMBOXEntryAsMessage(const unsigned char* bytes, std::size_t length, std::shared_ptr<OVDataStreamOut> out) {
  if (!out) return false;
  auto [stream, lock] = MakeDataLock(std::move(out));
  std::string text;
  // The reservation is only a guess at how many CRs get added.
  text.reserve(length + length / 32 + 2);
  std::size_t start = 0;
  // Splitting is done at LF only. For example, "a\n>From b" gives "a\r\nFrom b\r\n". The last line
  // gets CR LF even without an LF, and a final LF adds no empty line.
  while (start < length) {
    const void* found = std::memchr(bytes + start, '\n', length - start);
    const std::size_t end = found ? static_cast<std::size_t>(static_cast<const unsigned char*>(found) - bytes) : length;
    std::size_t lineEnd = end;
    // An entry stored with CR LF: the CR is part of the line end, not of the line.
    if (found && lineEnd > start && bytes[lineEnd - 1] == '\r') --lineEnd;
    const unsigned char* line = bytes + start;
    std::size_t lineLength = lineEnd - start;
    if (IsQuotedFromLine(line, lineLength)) {
      ++line;
      --lineLength;
    }
    text.append(reinterpret_cast<const char*>(line), lineLength);
    text.append("\r\n");
    start = end + 1;
  }
  // Empty input writes nothing and counts as success.
  if (text.empty()) return true;
  return stream->Write(text.data(), text.size()) == text.size();
}

}  // namespace OrvaneMIMEEngineCommon
