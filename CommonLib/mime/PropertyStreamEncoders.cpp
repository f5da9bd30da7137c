#include "mime/PropertyStreamEncoders.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "core/ChunkedOutputBuffer.h"
#include "core/TextConversion.h"
#include "mime/ContentLineFolder.h"

namespace OrvaneMIMEEngineCommon {

namespace {

// Read sizes: bodies and attachments pass through in pieces of these sizes.
constexpr std::size_t kQuotedPrintableChunk = 512;
constexpr std::size_t kCopyChunk = 1024;
constexpr std::size_t kTranscodedMboxrdChunk = 5700;
constexpr std::size_t kRawMboxrdChunk = 57000;
constexpr std::size_t kBase64Chunk = 57000;  // 1000 lines of 57 bytes
constexpr std::size_t kBase64Group = 57;
constexpr std::size_t kFoldedTextChunk = 512;

void Write(std::ostream& out, const std::string& bytes) {
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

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

void CopyMboxrd(ValueStreamReader& stream, std::ostream& out, std::size_t chunkSize,
                TextTranscoder* transcoder) {
  stream.Rewind();
  MBOXQuoteState state;
  state.lineBuffer.reserve(512);
  std::vector<char> chunk(chunkSize);
  std::string converted;
  for (;;) {
    std::size_t n = stream.Read(chunk.data(), chunk.size());
    if (n == 0) break;
    if (transcoder == nullptr) {
      WriteMBOXQuotedChunk(chunk.data(), n, false, state, out);
      continue;
    }
    converted.clear();
    transcoder->Feed(chunk.data(), n, converted);
    WriteMBOXQuotedChunk(converted.data(), converted.size(), false, state, out);
  }
  // The end of the value: whatever the converter still holds, and the line
  // still held for a possible From, go out now.
  converted.clear();
  if (transcoder != nullptr) transcoder->Finish(converted);
  WriteMBOXQuotedChunk(converted.data(), converted.size(), true, state, out);
  out.flush();
}

}  // namespace

std::size_t IStreamValueReader::Read(char* buffer, std::size_t n) {
  if (!in_.good()) return 0;
  in_.read(buffer, static_cast<std::streamsize>(n));
  return static_cast<std::size_t>(in_.gcount());
}

void IStreamValueReader::Rewind() {
  in_.clear();
  in_.seekg(0, std::ios_base::beg);
}

void AppendTextUTF8(std::string& out, const std::wstring& text, bool escape) {
  if (text.empty()) return;
  std::string utf8 = WStringToUTF8(text);
  if (!escape) {
    out += utf8;
    return;
  }
  std::size_t end = utf8.find('\0');
  if (end == std::string::npos) end = utf8.size();
  mime_detail::PIMTextEscaper escaper;
  escaper.Put(reinterpret_cast<const unsigned char*>(utf8.data()), end, out);
  escaper.Finish(out);
}

void WriteQuotedPrintable(ValueStreamReader& stream, const EncodingPtr& source, std::ostream& out,
                          const EncodingPtr& target) {
  stream.Rewind();
  char chunk[kQuotedPrintableChunk];
  std::size_t n = stream.Read(chunk, sizeof chunk);
  if (n == 0) {
    out.write("=0D=0A", 6);
    return;
  }
  TextTranscoder transcoder(source, target);
  mime_detail::QuotedPrintableWriter writer(out);
  // Every byte that is not printable ASCII is encoded, so line ends and
  // blanks survive any transport.
  ConvertReads(stream, transcoder, chunk, sizeof chunk, n, [&](const std::string& converted) {
    for (char c : converted) {
      auto b = static_cast<unsigned char>(c);
      if (b >= 33 && b < 127 && b != '=')
        writer.Literal(c);
      else
        writer.Encoded(b);
    }
  });
  writer.Flush();
}

void CopyStreamTranscoded(ValueStreamReader& stream, const EncodingPtr& source, std::ostream& out,
                          const EncodingPtr& target) {
  TextTranscoder transcoder(source, target);
  char chunk[kCopyChunk];
  ConvertReads(stream, transcoder, chunk, sizeof chunk, stream.Read(chunk, sizeof chunk),
               [&](const std::string& converted) { Write(out, converted); });
}

void CopyStreamRaw(ValueStreamReader& stream, std::ostream& out) {
  char chunk[kCopyChunk];
  while (std::size_t n = stream.Read(chunk, sizeof chunk))
    out.write(chunk, static_cast<std::streamsize>(n));
}

void CopyStreamTranscodedMboxrd(ValueStreamReader& stream, const EncodingPtr& source,
                                std::ostream& out, const EncodingPtr& target) {
  TextTranscoder transcoder(source, target);
  CopyMboxrd(stream, out, kTranscodedMboxrdChunk, &transcoder);
}

void CopyStreamRawMboxrd(ValueStreamReader& stream, std::ostream& out) {
  CopyMboxrd(stream, out, kRawMboxrdChunk, nullptr);
}

void WriteStreamAsBase64Lines(ValueStreamReader& stream, std::ostream& out,
                              const std::string& separator) {
  stream.Rewind();
  // Left uninitialised: every attachment passes here.
  const auto chunk = std::make_unique_for_overwrite<char[]>(kBase64Chunk);
  // Reads may end anywhere; a group of 57 bytes split between two reads is
  // completed from the next one.
  std::size_t held = 0;
  const std::size_t blockSize = kBase64Chunk / kBase64Group * (kBase64Group / 3 * 4 + separator.size());
  // Lines are made in the output's own chunk where it has one.
  auto* direct = dynamic_cast<ChunkedOutputBuffer*>(out.rdbuf());
  std::unique_ptr<char[]> block;
  // An output that failed takes nothing more: the rest is not read for it.
  while (out.good()) {
    std::size_t n = stream.Read(chunk.get() + held, kBase64Chunk - held);
    if (n == 0) break;
    held += n;
    // Whole groups are encoded at once and written as one block of lines.
    const std::size_t groups = held / kBase64Group;
    const std::size_t pos = groups * kBase64Group;
    if (groups > 0) {
      char* space = direct && out.good() ? direct->Space(blockSize) : nullptr;
      if (space != nullptr) {
        direct->Commit(static_cast<std::size_t>(EncodeBase64Lines(chunk.get(), groups, separator, space) - space));
      } else {
        if (!block) block = std::make_unique_for_overwrite<char[]>(blockSize);
        const char* end = EncodeBase64Lines(chunk.get(), groups, separator, block.get());
        out.write(block.get(), end - block.get());
      }
    }
    std::memmove(chunk.get(), chunk.get() + pos, held - pos);
    held -= pos;
  }
  if (held > 0) Write(out, Base64Encode(chunk.get(), held));
}

bool WriteFoldedEscapedText(ValueStreamReader& stream, const EncodingPtr& source,
                            std::ostream& out, bool fold) {
  stream.Rewind();
  char chunk[kFoldedTextChunk];
  // Fill the first chunk, so that a short read cannot pass for a short value.
  std::size_t n = 0;
  while (n < sizeof chunk) {
    std::size_t got = stream.Read(chunk + n, sizeof chunk - n);
    if (got == 0) break;
    n += got;
  }
  if (n == 0) return false;
  // A value that is only a terminator or a line end has no text to show.
  if (n <= 8 && std::all_of(chunk, chunk + n, [](char c) { return c == 0 || c == '\n' || c == '\r'; }))
    return false;
  TextTranscoder transcoder(source, OrvaneStringUtilities::GetUTF8Encoding());
  mime_detail::PIMTextEscaper escaper;
  ContentLineFolder folder;
  std::string escaped, folded;
  // Escaped, then folded unless the caller folds whole lines itself.
  const auto write = [&] {
    if (!fold) return Write(out, escaped);
    folded.clear();
    folder.Put(escaped, folded);
    Write(out, folded);
  };
  ConvertReads(stream, transcoder, chunk, sizeof chunk, n, [&](std::string converted) {
    // A NUL (a stored terminator) has no place in vCard or iCalendar text.
    std::erase(converted, '\0');
    escaped.clear();
    escaper.Put(reinterpret_cast<const unsigned char*>(converted.data()), converted.size(), escaped);
    write();
  });
  escaped.clear();
  escaper.Finish(escaped);
  write();
  if (fold) {
    folded.clear();
    folder.Finish(folded);
    Write(out, folded);
  }
  return true;
}

}  // namespace OrvaneMIMEEngineCommon
