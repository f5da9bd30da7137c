/*
 * Reads one .eml file whole into memory, parses the bytes with GMime and derives the display text,
 * message id and item name from the parsed headers. The raw bytes are what WriteMIMEToDataStream
 * copies out and what WriteMIME frames as an mbox entry. The parsed message serves the mbox writer
 * and the personal-folder conversion. A file that failed to read is never parsed, and both MIME
 * writers refuse it.
 */
#include "stores/eml/EMLEmailAsset.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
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

// Empty for a null or empty list; otherwise the list as GMime formats it, converted from UTF-8,
// with GMime's buffer freed here.
std::wstring AddressText(InternetAddressList* list) {
  if (!list || internet_address_list_length(list) <= 0) return std::wstring();
  char* text = internet_address_list_to_string(list, g_mime_format_options_get_default(), FALSE);
  if (!text) return std::wstring();
  std::wstring wide = UTF8ToWString(text);
  g_free(text);
  return wide;
}

}  // namespace

EMLEmailAsset::EMLEmailAsset(const std::string& path) : bytes_(std::make_shared<std::vector<unsigned char>>()) {
  // Only a regular file, never blocking: a pipe would hold the walk for ever.
  const int fd = OVFileSystem::OpenInputFile(path);
  // The failure code comes from errno; no bytes are read and the asset stays unreadable.
  if (fd < 0) {
    readError_ = errno;
  } else {
    unsigned char buffer[65536];
    // Reads in 64 KiB chunks until end of file. A read interrupted by a signal is retried; any
    // other error records errno and stops the loop, keeping the bytes read before it.
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) readError_ = errno;
      if (n <= 0) break;
      bytes_->insert(bytes_->end(), buffer, buffer + n);
    }
    ::close(fd);
    // Readable only when the whole file was read: a late error leaves the partial bytes in place
    // but marks the asset unreadable.
    readable_ = readError_ == 0;
  }

  EnsureGMimeInitialized();
  auto memory = std::make_shared<OVContainerData<std::vector<unsigned char>>>(bytes_);
  // Parsing runs only after a complete read; otherwise message_ stays null and the summary fields
  // below keep their defaults.
  if (readable_) {
    std::unique_ptr<GMimeStream, c_free<g_object_unref>> stream(CreateOVGMimeStream(memory));
    if (stream) {
      std::unique_ptr<GMimeParser, c_free<g_object_unref>> parser(g_mime_parser_new_with_stream(stream.get()));
      message_.reset(g_mime_parser_construct_message(parser.get(), g_mime_parser_options_get_default()));
    }
  }

  std::wstring sender;
  std::wstring subject;
  if (message_) {
    sender = AddressText(g_mime_message_get_from(message_.get()));
    // The From list wins; the Sender header is used only when From yields no text.
    if (sender.empty()) sender = AddressText(g_mime_message_get_sender(message_.get()));
    if (GDateTime* date = g_mime_message_get_date(message_.get())) seconds_ = g_date_time_to_unix(date);
    if (const char* text = g_mime_message_get_subject(message_.get())) subject = UTF8ToWString(text);
    if (const char* id = g_mime_message_get_message_id(message_.get())) messageId = id;
  }
  const std::time_t seconds = static_cast<std::time_t>(seconds_);
  // Built even without a parsed message, which gives an empty sender and subject and the date of
  // second 0.
  displayText = L"From : " + sender + L"\r\nDate : " + UTF8ToWString(FormatRFC2822Date(&seconds)) +
                L"\r\nSubject : " + subject;
  // Without a parse the item name is empty, not a cleaned empty subject.
  itemName = message_ ? CleanFileName(subject) : std::wstring();
}

EMLEmailAsset::~EMLEmailAsset() = default;

bool EMLEmailAsset::WriteMIME(std::ostream& out) {
  if (!readable_) return false;
  std::time_t seconds = static_cast<std::time_t>(seconds_);
  // A message without a date gets the current time in its separator line only; seconds_ keeps 0.
  if (seconds == 0) seconds = std::time(nullptr);
  char date[256] = {0};
  FormatCTimeDate(&seconds, date, sizeof date);
  out << "From - " << date << "\n";
  WriteMBOXEntry(std::make_shared<OVContainerData<std::vector<unsigned char>>>(bytes_), message_.get(), out);
  out << "\n\n";
  // True while the stream is still good after the separator, the entry and the trailing blank
  // lines.
  return static_cast<bool>(out);
}

bool EMLEmailAsset::WriteMIMEToDataStream(std::shared_ptr<OVDataStreamOut> out) {
  if (!readable_ || !out) return false;
  OVDataLock<OVDataStreamOut> lock(out);
  // An empty file counts as written; the lock on the stream is held across the whole write.
  if (bytes_->empty()) return true;
  return out->Write(bytes_->data(), bytes_->size()) == bytes_->size();
}

bool EMLEmailAsset::CopyToPSTMessage(pstdb::pst& destFile, std::shared_ptr<pstdb::message> destMessage) {
  // Cleared first, so a failed or throwing conversion never leaves losses from an earlier call.
  losses_.clear();
  try {
    GMimeToPSTMessageConverter converter(destFile);
    // Success is a result of 0; the losses are taken whenever Convert returns, whether it
    // succeeded or not.
    const bool converted = converter.Convert(message_.get(), destMessage, true) == 0;
    losses_ = converter.Losses().Take();
    return converted;
  } catch (...) {
    // One message that cannot be converted fails alone.
    return false;
  }
}

// The count of bytes held, which for an unreadable file may be those read before the failure.
std::int64_t EMLEmailAsset::GetSize() { return static_cast<std::int64_t>(bytes_->size()); }

}  // namespace OrvaneMIMEEngineCommon
