/*
 * Converts a parsed GMime message into a message of the PST store. Convert sorts it as opaque
 * S/MIME, signed S/MIME or ordinary, and each path copies the headers first. Ordinary messages
 * then get their text and HTML bodies, with each inline, attached and embedded-message part
 * becoming an attachment; signed ones keep their rendered top part as an SMIME.p7m attachment, and
 * opaque ones their decoded top part. Headers become string, time and flag properties, sender and
 * delivery roles, reply-to lists and recipient rows. Every attachment goes through one writer that
 * fills both the attachment's property bag and its row in the attachment table, with the data
 * pulled from a reader callback.
 */
#include "pstwrite/GMimeToPSTMessageConverter.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "core/CHandle.h"
#include "core/ErrorOutput.h"
#include "core/OVDataStream.h"
#include "core/OVGMimeStream.h"
#include "core/TextConversion.h"
#include "mime/EnrichedText.h"
#include "mime/HTMLToText.h"
#include "mime/MIMEUtils.h"
#include "mime/RTFToHTML.h"
#include "pstdb/ltp/entry_id.h"
#include "pstdb/ltp/named_properties.h"
#include "pstdb/ltp/ndb_node_view.h"
#include "pstwrite/PSTMessageCopy.h"

namespace OrvaneMIMEEngineCommon {

namespace {

using namespace mime_to_pst;
using namespace pstdb;
using pstdb::prop_tag;
using bytes = std::vector<std::uint8_t>;
using StreamPtr = std::unique_ptr<GMimeStream, c_free<g_object_unref>>;

// Deleter for strings GMime hands back to be released with g_free; GString owns them.
struct GFree {
  void operator()(void* p) const noexcept { g_free(p); }
};
using GString = std::unique_ptr<char, GFree>;

// A null C string gives an empty wide string.
std::wstring Wide(const char* text) { return text ? UTF8ToWString(text) : std::wstring(); }

bool IsAnsi(pstdb::message& m) {
  return m.get_property_bag().get_node()->layout().variant == pstdb::db_variant::ansi;
}

// A string property in the form the destination keeps strings.
void SetText(pstdb::message& m, prop_tag tag, const std::wstring& text) {
  // When the chosen tag is PT_STRING8 the text is stored as its UTF-8 bytes, otherwise as the wide
  // string itself.
  const prop_tag u = StringTagFor(m.get_property_bag(), tag);
  if (pstdb::tag_type(u) == pstdb::prop_type_string8) {
    const std::string utf8 = WStringToUTF8(text);
    pstdb::SetProperty(m, u, &utf8);
  } else {
    pstdb::SetProperty(m, u, &text);
  }
}
void SetBytes(pstdb::message& m, prop_tag tag, const bytes& value) { pstdb::SetProperty(m, tag, &value); }
void SetLong(pstdb::message& m, prop_tag tag, std::uint32_t value) { pstdb::SetProperty(m, tag, &value); }
void SetBool(pstdb::message& m, prop_tag tag, bool value) { pstdb::SetProperty(m, tag, &value); }
// Takes Unix seconds, as produced by g_date_time_to_unix in the header copy.
void SetTime(pstdb::message& m, prop_tag tag, std::int64_t seconds) { pstdb::SetProperty(m, tag, &seconds); }

// Puts ';' only between items: {a, b} gives "a;b", and an empty list gives an empty string.
std::wstring Join(const std::vector<std::wstring>& items) {
  std::wstring out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? L";" : L"") + items[i];
  return out;
}

// The four address properties of one role.
struct AddressTags {
  prop_tag entryId, name, type, email;
};
constexpr AddressTags kFromTags = {tag_sent_representing_entryid, tag_sent_representing_name,
                                   tag_sent_representing_addrtype, tag_sent_representing_email};
constexpr AddressTags kSenderTags = {tag_sender_entryid, tag_sender_name, tag_sender_addrtype, tag_sender_email};
constexpr AddressTags kDeliveredTags = {tag_received_by_entryid, tag_received_by_name, tag_received_by_addrtype,
                                        tag_received_by_email};

// Writes all four properties of a role, with the address type fixed to SMTP and a one-off entry id
// built from the same name and address.
void WriteAddress(pstdb::message& m, const AddressTags& tags, const std::wstring& name, const std::wstring& address) {
  SetBytes(m, tags.entryId, BuildOneOffEntryId(name, L"SMTP", address));
  SetText(m, tags.name, name);
  SetText(m, tags.type, L"SMTP");
  SetText(m, tags.email, address);
}

// An address header's text as the message holds it, unfolded; null when absent.
// Not the decoded value: an encoded word may decode to a comma or a quote, which
// would then split or end a name.
std::optional<std::string> AddressHeader(GMimeMessage* message, const char* name) {
  // A message without a header list, or without this header, gives null rather than an empty
  // value.
  GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message));
  GMimeHeader* header = headers ? g_mime_header_list_get_header(headers, name) : nullptr;
  const char* raw = header ? g_mime_header_get_raw_value(header) : nullptr;
  if (!raw) return std::nullopt;
  std::string value;
  // Only CR and LF are dropped, so a folded "a,\r\n b" becomes "a, b" with its leading space kept.
  for (const char* p = raw; *p; ++p)
    if (*p != '\r' && *p != '\n') value += *p;
  return value;
}

// The first address of a header, fixed up; false when the header is missing or has none.
bool FirstAddress(GMimeMessage* message, const char* header, std::wstring& name, std::wstring& address) {
  // Only the first pair of the parsed list is used; the others are ignored.
  const auto value = AddressHeader(message, header);
  if (!value) return false;
  auto pairs = ParseAddressList(*value);
  if (pairs.empty()) return false;
  name = pairs.front().first;
  address = pairs.front().second;
  FixNameAndAddress(name, address, false);
  return true;
}

// The tag of a string column as the table has it (PT_UNICODE, or PT_STRING8 in an ANSI file).
prop_tag TextColumn(pstdb::table& table, prop_tag tag, bool ansi) {
  // An existing column wins, Unicode first; with neither column the file's form decides, so an
  // ANSI file gets the PT_STRING8 tag.
  const prop_tag unicode = pstdb::make_tag(pstdb::tag_id(tag), pstdb::prop_type_unicode);
  const prop_tag string8 = pstdb::make_tag(pstdb::tag_id(tag), pstdb::prop_type_string8);
  if (table.has_column(unicode)) return unicode;
  if (table.has_column(string8)) return string8;
  return ansi ? string8 : unicode;
}

// Table cells are written as UTF-16LE bytes.
bytes UTF16(const std::wstring& text) {
  const auto b = WStringToUTF16LEBytes(text);
  return bytes(b.begin(), b.end());
}

// A decoded part read twice: once for its size, which the file's block layout needs
// first, then block by block into the attachment. Both passes read 64 KB pieces, so
// they end at the same place.
class PartSource {
 public:
  // The first pass reads the whole decoded stream into the buffer just to add up its size; if the
  // stream cannot be opened, the size stays 0.
  explicit PartSource(GMimePart* part) : part_(part) {
    StreamPtr stream(OpenDecodedPartStream(part));
    if (!stream) return;
    for (;;) {
      const gssize n = g_mime_stream_read(stream.get(), buffer_, sizeof buffer_);
      if (n <= 0) break;
      size_ += static_cast<std::uint64_t>(n);
    }
  }
  std::uint64_t Size() const { return size_; }
  // The second stream is opened on the first Read, so Size() never has to read the part again.
  std::size_t Read(std::uint8_t* out, std::size_t length) {
    if (!stream_) {
      stream_.reset(OpenDecodedPartStream(part_));
      if (!stream_) return 0;
    }
    if (at_ == held_) {
      const gssize n = g_mime_stream_read(stream_.get(), buffer_, sizeof buffer_);
      // End of stream or a read error both return 0, which ends the copy.
      if (n <= 0) return 0;
      at_ = 0;
      held_ = static_cast<std::size_t>(n);
    }
    // A call returns no more than is buffered, so asking for 100000 bytes with 65536 held returns
    // 65536 and leaves the rest for the next call.
    const std::size_t n = std::min(length, held_ - at_);
    std::memcpy(out, buffer_ + at_, n);
    at_ += n;
    return n;
  }

 private:
  GMimePart* part_;
  StreamPtr stream_;
  std::uint64_t size_ = 0;
  // The 64 KB buffer sits in the object itself; callers make PartSource on the heap with
  // make_unique.
  char buffer_[65536];
  std::size_t at_ = 0, held_ = 0;
};

prop_tag ContentTypeTag(pstdb::pst& file, pstdb::message& m) {
  // The named property's id is paired with type 0, and StringTagFor chooses the string form this
  // message uses.
  const std::uint16_t id = MapNamedPropByName(file.store_name_id_map(), ps_internet_headers, name_content_type, true);
  return StringTagFor(m.get_property_bag(), pstdb::make_tag(id, 0));
}

}  // namespace

// ---------------------------------------------------------------- converter

std::int32_t GMimeToPSTMessageConverter::Convert(GMimeMessage* message, const std::shared_ptr<pstdb::message>& dest,
                                                 bool) {
  // 2 reports a null message or destination; each conversion path returns 0.
  if (!message || !dest) return 2;
  switch (Classify(message)) {
    case SecureMessageOpaque:
      return ConvertOpaque(message, dest);
    case SecureMessageSigned:
      return ConvertSigned(message, dest);
    default: {
      MIMEPartSet parts;
      // ClassifyMIMEPart sorts every part into the set's text, formatted, inline, attachment and
      // message lists that the normal path reads.
      g_mime_message_foreach(message, ClassifyMIMEPart, &parts);
      return ConvertNormal(message, parts, dest);
    }
  }
}

SecureMessageKind GMimeToPSTMessageConverter::Classify(GMimeMessage* message) { return ClassifySecureMessage(message); }

std::int32_t GMimeToPSTMessageConverter::ConvertNormal(GMimeMessage* message, MIMEPartSet& parts,
                                                       const std::shared_ptr<pstdb::message>& dest) {
  if (!message) return 2;
  // Headers go first, then bodies, then the parts as attachments.
  CopyMimeHeadersToMessage(*this, message, dest);
  CopyMimeBodiesToMessage(parts, dest, losses_);
  CopyMimePartsToMessage(*this, parts, dest);
  return 0;
}

std::int32_t GMimeToPSTMessageConverter::ConvertSigned(GMimeMessage* message,
                                                       const std::shared_ptr<pstdb::message>& dest) {
  // The message class is set before the headers are copied.
  SetText(*dest, tag_message_class, L"IPM.Note.SMIME.MultipartSigned");
  CopyMimeHeadersToMessage(*this, message, dest);
  GMimeObject* top = g_mime_message_get_mime_part(message);
  std::string rendered;
  if (top) {
    // A clone of the default options, so the hidden headers added below do not change the defaults
    // other writers use.
    GMimeFormatOptions* options = g_mime_format_options_clone(g_mime_format_options_get_default());
    GMimeHeaderList* headers = g_mime_object_get_header_list(top);
    const int count = headers ? g_mime_header_list_get_count(headers) : 0;
    for (int i = 0; i < count; ++i) {
      const char* name = g_mime_header_get_name(g_mime_header_list_get_header_at(headers, i));
      // Every header of the top part except Content-Type is hidden, so the rendering holds that
      // header and the body, with CRLF line ends.
      if (name && strcasecmp(name, "content-type") != 0) g_mime_format_options_add_hidden_header(options, name);
    }
    g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
    StreamPtr sink(CreateOVGMimeStream(std::make_shared<OVStringData>(&rendered)));
    // The rendered bytes end up in rendered, which then becomes the attachment's data.
    g_mime_object_write_to_stream(top, options, sink.get());
    g_mime_stream_flush(sink.get());
    g_mime_format_options_free(options);
  }
  AddAttachmentToMessage(dest, L"SMIME.p7m", L"", L"", L"SMIME.p7m", L"SMIME.p7m", L"multipart/signed",
                         bytes(rendered.begin(), rendered.end()), L"", false);
  return 0;
}

std::int32_t GMimeToPSTMessageConverter::ConvertOpaque(GMimeMessage* message,
                                                       const std::shared_ptr<pstdb::message>& dest) {
  SetText(*dest, tag_message_class, L"IPM.Note.SMIME");
  CopyMimeHeadersToMessage(*this, message, dest);
  const prop_tag contentType = ContentTypeTag(file_, *dest);
  // When the name-to-id map's node is writable, it is saved right after ContentTypeTag has used
  // the map.
  if (auto node = file_.store_name_id_map().bag().get_node()->writable_node()) node->save();

  GMimeObject* top = g_mime_message_get_mime_part(message);
  const char* headerValue = top ? g_mime_object_get_header(top, "Content-Type") : nullptr;
  // A missing top part or Content-Type header gives an empty value, and so an empty MIME tag.
  const std::string value = headerValue ? headerValue : "";
  SetText(*dest, contentType, UTF8ToWString(value));
  const std::wstring mimeTag = UTF8ToWString(TextBeforeSemicolon(value));
  // The default name is kept unless the top part is a leaf part that names a file.
  std::wstring filename = L"smime.p7m";
  std::unique_ptr<PartSource> source;
  if (top && GMIME_IS_PART(top)) {
    if (const char* name = g_mime_part_get_filename(GMIME_PART(top))) filename = UTF8ToWString(name);
    source = std::make_unique<PartSource>(GMIME_PART(top));
  }
  // When the top part is not a leaf part, the size is 0 and no data is written, since the writer
  // streams data only for a non-zero size.
  AddAttachmentToMessage(dest, filename, L"", L"", filename, filename, mimeTag, source ? source->Size() : 0,
                         [&](std::uint8_t* out, std::size_t length) { return source ? source->Read(out, length) : 0; },
                         L"", false);
  return 0;
}

// ---------------------------------------------------------------- headers

bool CopyMimeHeadersToMessage(GMimeToPSTMessageConverter& converter, GMimeMessage* message,
                              const std::shared_ptr<pstdb::message>& dest) {
  pstdb::message& m = *dest;
  const prop_tag contentType = ContentTypeTag(converter.GetFile(), m);
  GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message));
  const int count = headers ? g_mime_header_list_get_count(headers) : 0;
  bool deliveryFromHeader = false;
  for (int i = 0; i < count; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
    const char* name = g_mime_header_get_name(header);
    // The header's value is decoded once; a header without a value maps as the empty string.
    const char* raw = g_mime_header_get_value(header);
    if (!name) continue;
    GString decodedText(raw ? g_mime_utils_header_decode_text(g_mime_parser_options_get_default(), raw) : nullptr);
    const std::string decoded = decodedText ? decodedText.get() : "";
    const HeaderMapping mapping = MapHeaderName(name);
    switch (mapping.target) {
      case HeaderTarget::StringProperty:
        SetText(m, mapping.tag, UTF8ToWString(decoded));
        break;
      case HeaderTarget::ContentType:
        SetText(m, contentType, UTF8ToWString(decoded));
        break;
      case HeaderTarget::Date:
      case HeaderTarget::DeliveryDate: {
        // An invalid date is logged and skipped, leaving earlier dates in place.
        GDateTime* date = g_mime_utils_header_decode_date(decoded.c_str());
        if (!date) {
          ErrorPrintf("ERROR: MIME : Invalid date format : %s\n", decoded.c_str());
          break;
        }
        const std::int64_t seconds = g_date_time_to_unix(date);
        g_date_time_unref(date);
        // Delivery time follows Date only until a Delivery-Date header is seen: with Date first,
        // Delivery-Date later replaces it; with Delivery-Date first, Date leaves it alone.
        if (mapping.target == HeaderTarget::DeliveryDate) {
          SetTime(m, tag_delivery_time, seconds);
          deliveryFromHeader = true;
        } else {
          SetTime(m, tag_client_submit_time, seconds);
          SetTime(m, tag_last_modification_time, seconds);
          if (!deliveryFromHeader) SetTime(m, tag_delivery_time, seconds);
        }
        break;
      }
      case HeaderTarget::Priority:
        SetLong(m, tag_priority, static_cast<std::uint32_t>(PriorityFromHeader(decoded)));
        break;
      case HeaderTarget::Importance:
        SetLong(m, tag_importance, static_cast<std::uint32_t>(ImportanceFromHeader(decoded)));
        break;
      case HeaderTarget::MozillaStatus:
        SetLong(m, tag_message_flags, ReadFlagFromMozillaStatus(decoded));
        break;
      case HeaderTarget::None:
        break;
    }
  }
  if (headers) {
    // Transport headers hold the whole header list as text, whatever the loop mapped.
    GString all(g_mime_header_list_to_string(headers, g_mime_format_options_get_default()));
    SetText(m, tag_transport_headers, Wide(all.get()));
  }
  // The address roles and recipients are parsed from the raw header text, apart from the loop
  // above.
  CopySenderHeaders(message, dest);
  CopyDeliveredToHeader(message, dest);
  CopyReplyToHeader(message, dest);
  CopyRecipientHeaders(message, dest);
  // These two named properties are written on every message, after all headers.
  SetNamedLongProperty(m, converter.GetFile(), lid_side_effects, psetid_common, side_effects_value);
  SetNamedLongProperty(m, converter.GetFile(), lid_current_version, psetid_common, current_version_value);
  // Returns true on every path.
  return true;
}

void CopySenderHeaders(GMimeMessage* message, const std::shared_ptr<pstdb::message>& dest) {
  std::wstring fromName, fromAddress;
  const bool from = FirstAddress(message, "From", fromName, fromAddress);
  if (from) WriteAddress(*dest, kFromTags, fromName, fromAddress);
  std::wstring name, address;
  // Without a usable Sender header the sender role repeats From; with neither, no sender is
  // written.
  if (FirstAddress(message, "Sender", name, address)) {
    WriteAddress(*dest, kSenderTags, name, address);
  } else if (from) {
    WriteAddress(*dest, kSenderTags, fromName, fromAddress);
  }
}

void CopyDeliveredToHeader(GMimeMessage* message, const std::shared_ptr<pstdb::message>& dest) {
  std::wstring name, address;
  if (FirstAddress(message, "Delivered-To", name, address)) WriteAddress(*dest, kDeliveredTags, name, address);
}

void CopyReplyToHeader(GMimeMessage* message, const std::shared_ptr<pstdb::message>& dest) {
  const auto value = AddressHeader(message, "Reply-To");
  if (!value) return;
  std::vector<std::wstring> names, addresses;
  std::vector<bytes> entries;
  // Each pair is a copy, so its strings can be fixed up and then moved out.
  for (auto [name, address] : ParseAddressList(*value)) {
    FixNameAndAddress(name, address, false);
    entries.push_back(BuildOneOffEntryId(name, L"SMTP", address));
    names.push_back(std::move(name));
    addresses.push_back(std::move(address));
  }
  // All three properties are written even when no address parses, giving empty strings and an
  // empty entry list.
  SetText(*dest, tag_reply_recipient_names, Join(names));
  SetText(*dest, tag_reply_recipient_addresses, Join(addresses));
  SetBytes(*dest, tag_reply_recipient_entries, build_flat_entry_list(entries));
}

namespace {

// The recipients of one header; when GMime read no address from a header that
// has text, the header's own text is read leniently so its addresses are kept.
std::wstring AddRecipientsFromHeader(GMimeMessage* message, const std::shared_ptr<pstdb::message>& dest,
                                     InternetAddressList* list, const char* header, std::int32_t recipientType) {
  const auto value = AddressHeader(message, header);
  std::wstring display;
  // Without the header text there is nothing to parse again, so GMime's list is used as it stands,
  // and a null list adds no one.
  if (!value) return AddRecipientsFromList(dest, list, recipientType);
  // GMime's own list, unless it lost addresses of the header it could not read
  // (no more '@' than addresses read: nothing lost, and no second parse).
  const std::size_t read = list ? static_cast<std::size_t>(std::max(0, internet_address_list_length(list))) : 0;
  // "a@x, b@y" read as 2 has 2 '@', so GMime's list stands; read as 1 with 3 '@', the text is
  // parsed leniently.
  if (read > 0 && static_cast<std::size_t>(std::count(value->begin(), value->end(), '@')) <= read)
    return AddRecipientsFromList(dest, list, recipientType);
  const auto pairs = ParseAddressList(*value);
  // The lenient parse wins only when it finds more addresses than GMime read, or when GMime read
  // none.
  if (read > 0 && pairs.size() <= read) return AddRecipientsFromList(dest, list, recipientType);
  for (auto [name, address] : pairs) {
    FixNameAndAddress(name, address, false);
    AddRecipientWithOneOffEntryId(dest, name, recipientType, address, L"SMTP");
    // Each name is followed by ';', the last one included.
    display += name + L";";
  }
  return display;
}

}  // namespace

void CopyRecipientHeaders(GMimeMessage* message, const std::shared_ptr<pstdb::message>& dest) {
  // Recipient types 1, 2 and 3 are passed for To, Cc and Bcc.
  const std::wstring to = AddRecipientsFromHeader(message, dest, g_mime_message_get_to(message), "To", 1);
  const std::wstring cc = AddRecipientsFromHeader(message, dest, g_mime_message_get_cc(message), "Cc", 2);
  const std::wstring bcc = AddRecipientsFromHeader(message, dest, g_mime_message_get_bcc(message), "Bcc", 3);
  // A display property is set only when its header gave at least one recipient.
  if (!to.empty()) SetText(*dest, tag_display_to, to);
  if (!cc.empty()) SetText(*dest, tag_display_cc, cc);
  if (!bcc.empty()) SetText(*dest, tag_display_bcc, bcc);
}

std::wstring AddRecipientsFromList(const std::shared_ptr<pstdb::message>& dest, InternetAddressList* list,
                                   std::int32_t recipientType) {
  std::wstring display;
  if (!list) return display;
  const int count = internet_address_list_length(list);
  for (int i = 0; i < count; ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    if (!address) continue;
    std::wstring name = Wide(internet_address_get_name(address));
    std::wstring text;
    // A mailbox gives its bare address; any other entry, such as a group, is rendered whole to
    // text and used as the address.
    if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
      text = Wide(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address)));
    } else {
      GString rendered(internet_address_to_string(address, g_mime_format_options_get_default(), FALSE));
      text = Wide(rendered.get());
    }
    FixNameAndAddress(name, text, false);
    AddRecipientWithOneOffEntryId(dest, name, recipientType, text, L"SMTP");
    display += name + L";";
  }
  return display;
}

std::uint64_t AddRecipientWithOneOffEntryId(const std::shared_ptr<pstdb::message>& dest, const std::wstring& name,
                                            std::int32_t recipientType, const std::wstring& address,
                                            const std::wstring& addressType) {
  pstdb::table& table = dest->recipient_table();
  const bool ansi = IsAnsi(*dest);
  // The row is added with the table's size plus one as its id, so 3 existing rows give a new row
  // with id 4.
  const std::uint64_t row = table.add_row(static_cast<std::uint32_t>(table.size() + 1));
  table.set_cell_bytes(row, TextColumn(table, tag_display_name, ansi), UTF16(name));
  table.set_cell_value(row, tag_recipient_type, static_cast<std::uint32_t>(recipientType));
  const prop_tag smtp = TextColumn(table, tag_smtp_address, ansi);
  // The SMTP column is added when missing; the other text columns are written under whatever tag
  // TextColumn returns.
  if (!table.has_column(smtp)) table.add_column(smtp);
  table.set_cell_bytes(row, smtp, UTF16(address));
  table.set_cell_bytes(row, TextColumn(table, tag_email_address, ansi), UTF16(address));
  table.set_cell_bytes(row, TextColumn(table, tag_addrtype, ansi), UTF16(addressType));
  // The entry id is built from the fixed-up name and address just written, with the given address
  // type.
  table.set_cell_bytes(row, tag_entryid, BuildOneOffEntryId(name, addressType, address));
  return row;
}

// ---------------------------------------------------------------- bodies and parts

void CopyMimeBodiesToMessage(MIMEPartSet& parts, const std::shared_ptr<pstdb::message>& dest, ItemLosses& losses) {
  GMimeObject* text = parts.textPart.get();
  const bool hasText = text && GMIME_IS_PART(text);
  // The text part is decoded with the first flag set, and the formatted part below with it
  // cleared.
  if (hasText) SetText(*dest, tag_body, UTF8ToWString(DecodeMIMEPartToUTF8(GMIME_PART(text), true)));
  std::string html;
  GMimeObject* formatted = parts.formattedPart.get();
  if (formatted && GMIME_IS_PART(formatted)) {
    const std::string decoded = DecodeMIMEPartToUTF8(GMIME_PART(formatted), false);
    GMimeContentType* type = g_mime_object_get_content_type(formatted);
    // HTML is kept as decoded, enriched and richtext are converted to HTML, RTF is converted
    // through its own path, and any other type leaves the HTML empty.
    if (g_mime_content_type_is_type(type, "text", "html")) {
      html = decoded;
    } else if (g_mime_content_type_is_type(type, "text", "enriched") ||
               g_mime_content_type_is_type(type, "text", "richtext")) {
      ConvertEnrichedToHTML(decoded, html);
    } else if (g_mime_content_type_is_type(type, "text", "rtf")) {
      ConvertRTFStringToHTML(decoded, html);
    }
  }
  // With no plain text part, the body is taken from the HTML; if that conversion fails, the loss
  // is recorded and no text body is written.
  if (!hasText) {
    std::string plain;
    // An empty text body would say the message has no text: the HTML body stands alone.
    if (ConvertHTMLToText(html, plain))
      SetText(*dest, tag_body, UTF8ToWString(plain));
    else
      losses.Record(PropertyUnit(tag_body, "text body"), "the HTML body could not be made into text");
  }
  // The HTML property below holds UTF-8 bytes, so the code page is set to 65001, the UTF-8 code
  // page.
  SetLong(*dest, tag_internet_cpid, 65001);
  // Written even when empty, so every converted message has an HTML property.
  SetBytes(*dest, tag_html, bytes(html.begin(), html.end()));
  SetBool(*dest, tag_rtf_in_sync, false);
}

void CopyMimePartsToMessage(GMimeToPSTMessageConverter& converter, MIMEPartSet& parts,
                            const std::shared_ptr<pstdb::message>& dest) {
  // Inline parts keep their Content-Location, attachments get none, and message parts become
  // embedded messages, in that order.
  for (const auto& part : parts.inlineParts)
    AddMimePartAttachment(dest, part.get(), Wide(g_mime_part_get_content_location(part.get())));
  for (const auto& part : parts.attachmentParts) AddMimePartAttachment(dest, part.get(), std::wstring());
  for (const auto& part : parts.messageParts) CopyEmbeddedMimeMessage(converter, dest, part.get());
}

void AddMimePartAttachment(const std::shared_ptr<pstdb::message>& dest, GMimePart* part,
                           const std::wstring& contentLocation) {
  const std::wstring contentId = Wide(g_mime_object_get_content_id(GMIME_OBJECT(part)));
  const std::wstring filename = Wide(g_mime_part_get_filename(part));
  GString mime(g_mime_content_type_get_mime_type(g_mime_object_get_content_type(GMIME_OBJECT(part))));
  // The part is read once here to learn its size; the lambda below reads it a second time into the
  // attachment, while source lives.
  auto source = std::make_unique<PartSource>(part);
  AddAttachmentToMessage(dest, filename, contentLocation, contentId, filename, filename, Wide(mime.get()),
                         source->Size(),
                         [&](std::uint8_t* out, std::size_t length) { return source->Read(out, length); },
                         std::wstring(), false);
}

void CopyEmbeddedMimeMessage(GMimeToPSTMessageConverter& converter, const std::shared_ptr<pstdb::message>& dest,
                             GMimeMessagePart* part) {
  // The index the new attachment will take, 0 when there is no table yet, used to name the
  // embedded message's losses.
  const std::uint64_t row = dest->has_attachment_table() ? dest->attachment_table().size() : 0;
  auto embedded = AddEmbeddedMessageAttachment(dest, L"IPM.Note");
  // The embedded message's losses are named after its attachment.
  ItemLosses outer = std::exchange(converter.Losses(), ItemLosses());
  // A part without a message still leaves an empty embedded message, which is saved all the same.
  if (GMimeMessage* inner = g_mime_message_part_get_message(part)) converter.Convert(inner, embedded, false);
  const ItemLosses nested = std::exchange(converter.Losses(), std::move(outer));
  converter.Losses().Append(nested, " of the message in " + AttachmentUnit(row, nullptr));
  MessageSave(embedded);
}

void AddAttachmentToMessage(const std::shared_ptr<pstdb::message>& dest, const std::wstring& filename,
                            const std::wstring& contentLocation, const std::wstring& contentId,
                            const std::wstring& longFilename, const std::wstring& displayName,
                            const std::wstring& mimeTag, const std::vector<std::uint8_t>& data,
                            const std::wstring& extension, bool hidden) {
  std::size_t at = 0;
  AddAttachmentToMessage(dest, filename, contentLocation, contentId, longFilename, displayName, mimeTag, data.size(),
                         [&](std::uint8_t* out, std::size_t length) {
                           // Hands out the vector in order from at; once it is used up, n is 0 and
                           // the copy ends.
                           const std::size_t n = std::min(length, data.size() - at);
                           std::memcpy(out, data.data() + at, n);
                           at += n;
                           return n;
                         },
                         extension, hidden);
}

void AddAttachmentToMessage(const std::shared_ptr<pstdb::message>& dest, const std::wstring& filename,
                            const std::wstring& contentLocation, const std::wstring& contentId,
                            const std::wstring& longFilename, const std::wstring& displayName,
                            const std::wstring& mimeTag, std::uint64_t dataSize,
                            const std::function<std::size_t(std::uint8_t*, std::size_t)>& source,
                            const std::wstring& extension, bool hidden) {
  // A missing or empty attachment table is set up before the first attachment is created.
  if (!dest->has_attachment_table() || dest->attachment_table().size() == 0) EnsureAttachmentTable(*dest);
  std::uint32_t attachmentId = 0;
  // CreateAttachment fills attachmentId, which then finds the attachment's row in the table.
  pstdb::property_bag bag = CreateAttachment(*dest, attachmentId);
  pstdb::table& table = dest->attachment_table();
  const std::uint64_t row = table.find_row(attachmentId);
  const bool ansi = IsAnsi(*dest);
  // Starts at the data size plus 12 and grows by 2 per character of each text written and 1 when
  // hidden: 100 bytes with filename "a.txt" and every other text empty give 122.
  std::uint64_t size = dataSize + 12;

  auto text = [&](prop_tag tag, const std::wstring& value, bool always) {
    // The file name is written even when empty; the other texts only when they have characters.
    if (value.empty() && !always) return;
    WriteTextProperty(bag, tag, value);
    const prop_tag column = TextColumn(table, tag, ansi);
    // Only columns the table already has get a cell; the property in the bag is written either
    // way.
    if (table.has_column(column)) table.set_cell_bytes(row, column, UTF16(value));
    size += 2 * value.size();
  };
  text(tag_attach_filename, filename, true);
  text(tag_attach_content_id, contentId, false);
  text(tag_attach_content_location, contentLocation, false);
  text(tag_attach_long_filename, longFilename, false);
  text(tag_display_name, displayName, false);
  text(tag_attach_mime_tag, mimeTag, false);
  text(tag_attach_extension, extension, false);
  // Writes a 32-bit inline property to the bag and copies it to the row when the table has that
  // column.
  auto fixed = [&](prop_tag tag, std::uint32_t value) {
    bag.write_inline_prop(tag, value);
    if (table.has_column(tag)) table.set_cell_value(row, tag, value);
  };
  if (hidden) {
    fixed(tag_attachment_hidden, 1);
    size += 1;
  }
  fixed(tag_attach_method, 1);
  auto messageNode = dest->get_property_bag().get_node()->writable_node();
  // The rendering position is the number of subnode entries the message's node has at this point.
  fixed(tag_rendering_position, static_cast<std::uint32_t>(messageNode->subnode_entries().size()));
  fixed(tag_attach_size, static_cast<std::uint32_t>(size));
  // Data is streamed from the reader only for a non-zero size, so an empty part gets no data
  // property.
  if (dataSize) bag.write_binary_prop_stream(tag_attach_data_bin, dataSize, source);
  // The attachment's bag is saved before the table that lists it.
  bag.save();
  table.save();

  SetBool(*dest, tag_has_attach, true);
  auto& messageBag = dest->get_property_bag();
  // 0x10 is ORed into the flags already set, keeping them; a message without flags gets 0x10.
  const std::uint32_t flags =
      (messageBag.has_property(tag_message_flags) ? messageBag.value_u32(tag_message_flags) : 0) | 0x10;
  SetLong(*dest, tag_message_flags, flags);
}

}  // namespace OrvaneMIMEEngineCommon
