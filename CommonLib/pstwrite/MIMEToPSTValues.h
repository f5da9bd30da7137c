#pragma once
// The values MIME-to-PST conversion writes that depend on no file: which header
// goes to which property, the values of Priority, Importance and X-Mozilla-Status,
// the kind of secure message, and the one-off entry identifiers and entry lists
// of addresses.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gmime/gmime.h>

namespace OrvaneMIMEEngineCommon {

// What kind of message the converter is given.
enum SecureMessageKind : std::int32_t {
  SecureMessageNormal = 0,
  SecureMessageSigned = 1,  // multipart/signed
  SecureMessageOpaque = 2,  // application/pkcs7-mime or application/x-pkcs7-mime
};

// From the content type of the message's top part; a message without one is normal.
SecureMessageKind ClassifySecureMessage(GMimeMessage* message);

// Headers whose decoded text is stored as a string property.
enum class HeaderTarget {
  None,
  StringProperty,   // `tag` holds the property
  ContentType,      // the named property "content-type" of PS_INTERNET_HEADERS
  Date,
  DeliveryDate,
  Priority,
  Importance,
  MozillaStatus,
};
struct HeaderMapping {
  HeaderTarget target = HeaderTarget::None;
  std::uint32_t tag = 0;
};
// The mapping of a header name (compared in ASCII lower case).
HeaderMapping MapHeaderName(const std::string& name);

// PR_PRIORITY: "urgent" 1, "non-urgent" -1, anything else 0 (whole value, any case).
std::int32_t PriorityFromHeader(const std::string& value);
// PR_IMPORTANCE: "high" 2, "low" 0, anything else 1 (whole value, any case).
std::int32_t ImportanceFromHeader(const std::string& value);
// The read flag of X-Mozilla-Status: bit 0 of the leading hexadecimal number (0
// when none parses).
std::uint32_t ReadFlagFromMozillaStatus(const std::string& value);

// The MAPI one-off entry identifier of an address: flags 0, the one-off provider
// UID, version 0, flags 0x8000 (Unicode), then the three strings in UTF-16LE, each
// with a two-byte terminator.
std::vector<std::uint8_t> BuildOneOffEntryId(const std::wstring& name, const std::wstring& addressType,
                                             const std::wstring& address);
// A FlatEntryList: count, byte size of what follows, then per entry its length,
// its bytes and zero padding to a multiple of 4.
std::vector<std::uint8_t> BuildFlatEntryList(const std::vector<std::vector<std::uint8_t>>& entries);

// Property tags and named-property identities the converter writes.
namespace mime_to_pst {
inline constexpr std::uint32_t tag_return_path = 0x1046001F;
inline constexpr std::uint32_t tag_subject = 0x0037001F;
inline constexpr std::uint32_t tag_internet_message_id = 0x1035001F;
inline constexpr std::uint32_t tag_in_reply_to = 0x1042001F;
inline constexpr std::uint32_t tag_internet_references = 0x1039001F;
inline constexpr std::uint32_t tag_client_submit_time = 0x00390040;
inline constexpr std::uint32_t tag_last_modification_time = 0x30080040;
inline constexpr std::uint32_t tag_creation_time = 0x30070040;
inline constexpr std::uint32_t tag_delivery_time = 0x0E060040;
inline constexpr std::uint32_t tag_priority = 0x00260003;
inline constexpr std::uint32_t tag_importance = 0x00170003;
inline constexpr std::uint32_t tag_message_flags = 0x0E070003;
inline constexpr std::uint32_t tag_message_class = 0x001A001F;
inline constexpr std::uint32_t tag_transport_headers = 0x007D001F;

inline constexpr std::uint32_t tag_sent_representing_entryid = 0x00410102;
inline constexpr std::uint32_t tag_sent_representing_name = 0x0042001F;
inline constexpr std::uint32_t tag_sent_representing_addrtype = 0x0064001F;
inline constexpr std::uint32_t tag_sent_representing_email = 0x0065001F;
inline constexpr std::uint32_t tag_sender_entryid = 0x0C190102;
inline constexpr std::uint32_t tag_sender_name = 0x0C1A001F;
inline constexpr std::uint32_t tag_sender_addrtype = 0x0C1E001F;
inline constexpr std::uint32_t tag_sender_email = 0x0C1F001F;
inline constexpr std::uint32_t tag_received_by_entryid = 0x003F0102;
inline constexpr std::uint32_t tag_received_by_name = 0x0040001F;
inline constexpr std::uint32_t tag_received_by_addrtype = 0x0075001F;
inline constexpr std::uint32_t tag_received_by_email = 0x0076001F;
inline constexpr std::uint32_t tag_reply_recipient_entries = 0x004F0102;
inline constexpr std::uint32_t tag_reply_recipient_names = 0x0050001F;
inline constexpr std::uint32_t tag_reply_recipient_addresses = 0x3FFC001F;

inline constexpr std::uint32_t tag_display_to = 0x0E04001F;
inline constexpr std::uint32_t tag_display_cc = 0x0E03001F;
inline constexpr std::uint32_t tag_display_bcc = 0x0E02001F;
inline constexpr std::uint32_t tag_display_name = 0x3001001F;
inline constexpr std::uint32_t tag_recipient_type = 0x0C150003;
inline constexpr std::uint32_t tag_smtp_address = 0x39FE001F;
inline constexpr std::uint32_t tag_email_address = 0x3003001F;
inline constexpr std::uint32_t tag_addrtype = 0x3002001F;
inline constexpr std::uint32_t tag_entryid = 0x0FFF0102;

inline constexpr std::uint32_t tag_body = 0x1000001F;
inline constexpr std::uint32_t tag_html = 0x10130102;
inline constexpr std::uint32_t tag_internet_cpid = 0x3FDE0003;
inline constexpr std::uint32_t tag_rtf_in_sync = 0x0E1F000B;

inline constexpr std::uint32_t tag_attach_filename = 0x3704001F;
inline constexpr std::uint32_t tag_attach_content_id = 0x3712001F;
inline constexpr std::uint32_t tag_attach_content_location = 0x3713001F;
inline constexpr std::uint32_t tag_attach_long_filename = 0x3707001F;
inline constexpr std::uint32_t tag_attach_mime_tag = 0x370E001F;
inline constexpr std::uint32_t tag_attach_extension = 0x3703001F;
inline constexpr std::uint32_t tag_attachment_hidden = 0x7FFF000B;
inline constexpr std::uint32_t tag_attach_method = 0x37050003;
inline constexpr std::uint32_t tag_rendering_position = 0x370B0003;
inline constexpr std::uint32_t tag_attach_size = 0x0E200003;
inline constexpr std::uint32_t tag_attach_data_bin = 0x37010102;
inline constexpr std::uint32_t tag_has_attach = 0x0E1B000B;

// PS_INTERNET_HEADERS and PSETID_Common, as GUID texts.
inline constexpr const char* ps_internet_headers = "{00020386-0000-0000-C000-000000000046}";
inline constexpr const char* psetid_common = "{00062008-0000-0000-C000-000000000046}";
inline constexpr std::uint32_t lid_side_effects = 0x8510;
inline constexpr std::uint32_t lid_current_version = 0x8552;
inline constexpr std::uint32_t side_effects_value = 0x4000;
inline constexpr std::uint32_t current_version_value = 0x23AD3;
}  // namespace mime_to_pst

}  // namespace OrvaneMIMEEngineCommon
