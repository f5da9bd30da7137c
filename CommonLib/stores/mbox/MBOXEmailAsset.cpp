#include "stores/mbox/MBOXEmailAsset.h"

#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <ostream>

#include "core/DateUtils.h"
#include "core/OVDataStream.h"
#include "core/OVFileSystem.h"
#include "core/OVGMimeStream.h"
#include "core/TextConversion.h"
#include "pstwrite/GMimeToPSTMessageConverter.h"
#include "stores/MBOXEntryWriter.h"

namespace OrvaneMIMEEngineCommon {

namespace {

std::wstring AddressText(InternetAddressList* list) {
  if (!list || internet_address_list_length(list) <= 0) return std::wstring();
  char* text = internet_address_list_to_string(list, g_mime_format_options_get_default(), FALSE);
  if (!text) return std::wstring();
  std::wstring wide = UTF8ToWString(text);
  g_free(text);
  return wide;
}

// The entry's length without the empty line that ends it: mailbox writers add
// that line before the next separator, it is no part of the message.
std::size_t MessageLength(const std::vector<unsigned char>& b) {
  const std::size_t n = b.size();
  if (n >= 4 && b[n - 4] == '\r' && b[n - 3] == '\n' && b[n - 2] == '\r' && b[n - 1] == '\n') return n - 2;
  if (n >= 2 && b[n - 2] == '\n' && b[n - 1] == '\n') return n - 1;
  return n;
}

// The first `length` bytes with one '>' taken off each quoted "From " line;
// false (and `out` untouched) when no line is quoted.
bool Unquoted(const std::vector<unsigned char>& b, std::size_t length, std::vector<unsigned char>& out) {
  bool quoted = false;
  for (std::size_t start = 0; start < length && !quoted;) {
    const void* found = std::memchr(b.data() + start, '\n', length - start);
    const std::size_t end = found ? static_cast<std::size_t>(static_cast<const unsigned char*>(found) - b.data()) : length;
    quoted = IsQuotedFromLine(b.data() + start, end - start);
    start = end + 1;
  }
  if (!quoted) return false;
  out.clear();
  out.reserve(length);
  for (std::size_t start = 0; start < length;) {
    const void* found = std::memchr(b.data() + start, '\n', length - start);
    const std::size_t end = found ? static_cast<std::size_t>(static_cast<const unsigned char*>(found) - b.data()) + 1
                                  : length;
    const std::size_t skip = IsQuotedFromLine(b.data() + start, end - start) ? 1 : 0;
    out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(start + skip), b.begin() + static_cast<std::ptrdiff_t>(end));
    start = end;
  }
  return true;
}

}  // namespace

std::string FormatMboxSeparatorDate(std::time_t seconds) {
  // Made once per thread: building a formatter costs more than the rest of an
  // entry's separator, and every mbox entry read or imported makes one.
  thread_local UErrorCode status = U_ZERO_ERROR;
  thread_local icu::SimpleDateFormat format(icu::UnicodeString("EEE MMM dd HH':'mm':'ss yyyy"), icu::Locale::getUS(),
                                            status);
  if (U_FAILURE(status)) return std::string();
  // The zone is the default at the time of the call, not when the thread made its formatter.
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
  if (zone && *zone != format.getTimeZone()) format.adoptTimeZone(zone.release());
  icu::UnicodeString text;
  format.format(static_cast<UDate>(seconds) * 1000.0, text);
  std::string utf8;
  text.toUTF8String(utf8);
  return utf8;
}

MBOXEmailAsset::MBOXEmailAsset(const std::vector<unsigned char>& entry) : bytes_(entry) {
  EnsureGMimeInitialized();
  // GMime reads the message the entry holds, not the entry: without its quoting
  // and its final empty line (the PST copy takes its bodies from this parse).
  const std::size_t length = MessageLength(bytes_);
  if (Unquoted(bytes_, length, unquoted_)) {
    view_.data = unquoted_.data();
    view_.len = static_cast<guint>(unquoted_.size());
  } else {
    view_.data = bytes_.data();
    view_.len = static_cast<guint>(length);
  }
  if (view_.len > 0 && bytes_.size() < (std::size_t{1} << 32)) {
    std::unique_ptr<GMimeStream, c_free<g_object_unref>> stream(g_mime_stream_mem_new());
    g_mime_stream_mem_set_byte_array(GMIME_STREAM_MEM(stream.get()), &view_);
    std::unique_ptr<GMimeParser, c_free<g_object_unref>> parser(g_mime_parser_new_with_stream(stream.get()));
    message_.reset(g_mime_parser_construct_message(parser.get(), g_mime_parser_options_get_default()));
  }

  std::wstring sender;
  std::wstring subject;
  std::int64_t seconds = 0;
  if (message_) {
    sender = AddressText(g_mime_message_get_from(message_.get()));
    if (sender.empty()) sender = AddressText(g_mime_message_get_sender(message_.get()));
    if (GDateTime* date = g_mime_message_get_date(message_.get())) seconds = g_date_time_to_unix(date);
    if (const char* text = g_mime_message_get_subject(message_.get())) subject = UTF8ToWString(text);
    if (const char* id = g_mime_message_get_message_id(message_.get())) messageId = id;
  }
  std::time_t when = static_cast<std::time_t>(seconds);
  displayText = L"From : " + sender + L"\r\nDate : " + UTF8ToWString(FormatRFC2822Date(&when)) + L"\r\nSubject : " +
                subject;
  itemName = message_ ? CleanFileName(subject) : std::wstring();
  if (when == 0) when = std::time(nullptr);
  separator_ = "From - " + FormatMboxSeparatorDate(when);
}

MBOXEmailAsset::~MBOXEmailAsset() { message_.reset(); }

bool MBOXEmailAsset::WriteMIME(std::ostream& out) {
  out << separator_ << "\n";
  const unsigned char* begin = bytes_.data();
  const unsigned char* end = begin + bytes_.size();
  WriteSynthesizedReceivedHeader(begin, end, out);
  out.write(reinterpret_cast<const char*>(begin), static_cast<std::streamsize>(bytes_.size()));
  // An entry read from a mailbox keeps the blank line that preceded the next
  // separator: adding one more would make every copy a line longer.
  const std::size_t n = bytes_.size();
  if (n == 0 || bytes_[n - 1] != '\n')
    out << "\n\n";
  else if (n < 2 || bytes_[n - 2] != '\n')
    out << "\n";
  return static_cast<bool>(out);
}

bool MBOXEmailAsset::WriteMIMEToDataStream(std::shared_ptr<OVDataStreamOut> out) {
  return WriteMBOXEntryAsMessage(bytes_.data(), bytes_.size(), std::move(out));
}

bool MBOXEmailAsset::CopyToPSTMessage(pstdb::pst& destFile, std::shared_ptr<pstdb::message> destMessage) {
  losses_.clear();
  try {
    GMimeToPSTMessageConverter converter(destFile);
    const bool converted = converter.Convert(message_.get(), destMessage, true) == 0;
    losses_ = converter.Losses().Take();
    return converted;
  } catch (...) {
    // One message that cannot be converted fails alone.
    return false;
  }
}

std::int64_t MBOXEmailAsset::GetSize() { return static_cast<std::int64_t>(bytes_.size()); }

}  // namespace OrvaneMIMEEngineCommon
