#include "mime/PropertyStreamEncoders.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "core/ChunkedOutputBuffer.h"
#include "core/TextConversion.h"
#include "mime/MIMEUtils.h"
#include "mime/MboxrdQuoter.h"

namespace OrvaneMIMEEngineCommon {

namespace {

// Read sizes: bodies and attachments pass through in pieces of these sizes.
constexpr std::size_t kQuotedPrintableChunk = 512;
constexpr std::size_t kCopyChunk = 1024;
constexpr std::size_t kTranscodedMboxrdChunk = 5700;
constexpr std::size_t kRawMboxrdChunk = 57000;
constexpr std::size_t kBase64Chunk = 57000;  // 1000 lines of 57 bytes
constexpr std::size_t kBase64Group = 57;

void Write(std::ostream& out, const std::string& bytes) {
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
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

}  // namespace OrvaneMIMEEngineCommon
