#include "stores/mbox/MBOXEntryWriter.h"

#include <cstring>
#include <ctime>
#include <ostream>
#include <string>
#include <vector>

#include "core/DateUtils.h"

namespace OrvaneMIMEEngineCommon {

namespace {

// A line that, after its leading '>' characters, begins with "From ".
bool NeedsQuoting(const char* line, std::size_t length) {
  std::size_t i = 0;
  while (i < length && line[i] == '>') ++i;
  return length - i >= 5 && std::memcmp(line + i, "From ", 5) == 0;
}

}  // namespace

void WriteSynthesizedReceivedHeader(GMimeMessage* parsed, std::ostream& out) {
  if (!parsed) return;
  GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(parsed));
  if (!headers) return;
  const int count = g_mime_header_list_get_count(headers);
  for (int i = 0; i < count; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
    const char* name = header ? g_mime_header_get_name(header) : nullptr;
    if (!name) continue;
    if (g_ascii_strcasecmp(name, "Received") == 0) return;
    if (g_ascii_strcasecmp(name, "Received-SPF") == 0) {
      std::time_t seconds = 0;
      if (GDateTime* date = g_mime_message_get_date(parsed)) seconds = static_cast<std::time_t>(g_date_time_to_unix(date));
      out << "Received: (Synthesized by Orvane MIME Converter Same as Date. Ignore in case of forensic analysis.); "
          << FormatRFC2822Date(&seconds) << "\n";
      return;
    }
  }
}

void WriteMBOXEntry(std::shared_ptr<OVDataStreamIn> message, GMimeMessage* parsed, std::ostream& out) {
  WriteSynthesizedReceivedHeader(parsed, out);
  if (!message) return;
  std::vector<char> bytes;
  {
    OVDataLock<OVDataStreamIn> lock(message);
    char buffer[65536];
    for (;;) {
      const std::uint64_t n = message->Read(buffer, sizeof buffer);
      if (n == 0) break;
      bytes.insert(bytes.end(), buffer, buffer + n);
    }
  }
  const char* data = bytes.data();
  const std::size_t size = bytes.size();
  std::size_t start = 0;
  while (start < size) {
    std::size_t end = start;
    while (end < size && data[end] != '\n' && data[end] != '\r') ++end;
    if (NeedsQuoting(data + start, end - start)) out.put('>');
    out.write(data + start, static_cast<std::streamsize>(end - start));
    out.put('\n');
    if (end < size) {
      const bool cr = data[end] == '\r';
      ++end;
      if (cr && end < size && data[end] == '\n') ++end;  // CR LF is one line end
    }
    start = end;
  }
}

}  // namespace OrvaneMIMEEngineCommon
