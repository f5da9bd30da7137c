// The parts of mbox entry writing that parse headers with GMime, kept apart from
// the line reader and the entry copy: a program that only writes mailboxes
// from personal-folder files then links neither GMime nor GLib.
#include "stores/MBOXEntryWriter.h"

#include <ctime>
#include <ostream>
#include <string_view>
#include <vector>

#include <gmime/gmime.h>

#include "core/CHandle.h"
#include "core/DateUtils.h"
#include "core/OVGMimeStream.h"
#include "mime/MboxrdQuoter.h"
#include "stores/LineEndings.h"

namespace OrvaneMIMEEngineCommon {

namespace {

constexpr char kSynthesizedReceived[] =
    "Received: (Synthesized by Orvane MIME Converter Same as Date. Ignore in case of forensic analysis.); ";

// The message returned belongs to the caller; stream and parser are unreferenced on return. Null
// when either cannot be made, else whatever construct_message gives.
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

// Headers are taken in order: the first Received-SPF writes the line when the message has a date,
// a Received met first ends the search with nothing written, and any other name is skipped.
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
      // Goes through Unix seconds because FormatRFC2822Date takes a time_t.
      const std::time_t seconds = static_cast<std::time_t>(g_date_time_to_unix(date));
      out << kSynthesizedReceived << FormatRFC2822Date(&seconds) << "\n";
      return;
    }
    if (g_ascii_strcasecmp(name, "Received") == 0) return;
  }
}

// Only the header block is normalized and parsed; input beginning with an empty line gives no
// headers and writes nothing.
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
  // Without a parsed message, the headers are parsed from the entry once its first empty line is
  // read; entry then holds just the header lines, each ended by LF. A message with no empty line
  // gets no synthesized line.
  bool headerBlockSeen = parsed != nullptr;
  for (;;) {
    const std::size_t lineStart = entry.size();
    if (!reader.ReadLine(sink)) break;
    if (!headerBlockSeen && entry.size() == lineStart) {
      headerBlockSeen = true;
      std::unique_ptr<GMimeMessage, c_free<g_object_unref>> headers(ParseMessage(entry.data(), entry.size()));
      WriteSynthesizedReceivedHeader(headers.get(), out);
    }
    // Each delivered line, the last one included, ends with LF.
    entry.push_back('\n');
  }
  // Quoting waits until the whole entry is read, so the synthesized line, written during the read,
  // comes before the entry in out.
  MboxrdQuoter quoter;
  quoter.Put(std::string_view(reinterpret_cast<const char*>(entry.data()), entry.size()), out);
  quoter.Finish(out);
}

}  // namespace OrvaneMIMEEngineCommon
