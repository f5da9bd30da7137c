#include "pim/PIMText.h"

#include <algorithm>
#include <array>

#include "core/TextConversion.h"
#include "pim/ContentLineFolder.h"

namespace OrvaneMIMEEngineCommon {

namespace {

constexpr std::size_t kFoldedTextChunk = 512;

// ASCII that goes out as it stands: all but CR, LF and the escaped , ; backslash.
constexpr std::array<bool, 256> kPlainPIMByte = [] {
  std::array<bool, 256> plain{};
  for (int b = 0; b < 256; ++b) plain[b] = b != '\r' && b != '\n' && b != ',' && b != ';' && b != '\\';
  return plain;
}();

void Write(std::ostream& out, const std::string& bytes) {
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

void PIMTextEscaper::Put(const unsigned char* bytes, std::size_t length, std::string& out) {
  std::size_t i = 0;
  if (afterCR_ && length > 0) {
    afterCR_ = false;
    if (bytes[0] == '\n') i = 1;  // the LF of a CR LF pair already written
  }
  while (i < length) {
    // A run of bytes that stand as they are is appended at once.
    std::size_t end = i;
    while (end < length && kPlainPIMByte[bytes[end]]) ++end;
    out.append(reinterpret_cast<const char*>(bytes + i), end - i);
    if (end == length) break;
    const unsigned char b = bytes[end];
    i = end + 1;
    if (b == '\r' || b == '\n') {
      out += "\\n";
      if (b == '\r') {
        if (i == length)
          afterCR_ = true;
        else if (bytes[i] == '\n')
          ++i;
      }
    } else {
      out += '\\';
      out += static_cast<char>(b);
    }
  }
}

void EscapeAndFoldPIMText(const std::wstring& text, std::string& out) {
  const std::string utf8 = WStringToUTF8(text);
  std::string escaped;
  PIMTextEscaper escaper;
  escaper.Put(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size(), escaped);
  escaper.Finish(escaped);
  ContentLineFolder folder;
  folder.Put(escaped, out);
  folder.Finish(out);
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
  PIMTextEscaper escaper;
  escaper.Put(reinterpret_cast<const unsigned char*>(utf8.data()), end, out);
  escaper.Finish(out);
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
  PIMTextEscaper escaper;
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
