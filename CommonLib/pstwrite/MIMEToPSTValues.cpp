/*
 * Implements the value mappings declared in MIMEToPSTValues.h. Each function reads one GMime
 * message or one header string and returns a plain value, and no state is shared between calls.
 * Header names, and the Priority and Importance values, are compared without regard to ASCII case,
 * so "Subject" and "SUBJECT" map alike. The one-off entry identifier is built by pstdb and passed
 * back unchanged.
 */
#include "pstwrite/MIMEToPSTValues.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>

#include "pstdb/ltp/entry_id.h"

namespace OrvaneMIMEEngineCommon {

namespace {

// Lowers each byte through unsigned char, because passing a negative char to tolower is undefined.
// In the default C locale, bytes outside ASCII pass through unchanged.
std::string AsciiLower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool EqualsIgnoringCase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

}  // namespace

// Only the top part is inspected, so a signed or pkcs7 part nested inside another multipart still
// makes the message normal. A missing message, top part or content type also gives normal.
SecureMessageKind ClassifySecureMessage(GMimeMessage* message) {
  if (!message) return SecureMessageNormal;
  GMimeObject* top = g_mime_message_get_mime_part(message);
  if (!top) return SecureMessageNormal;
  GMimeContentType* type = g_mime_object_get_content_type(top);
  if (!type) return SecureMessageNormal;
  if (g_mime_content_type_is_type(type, "multipart", "signed")) return SecureMessageSigned;
  if (g_mime_content_type_is_type(type, "application", "pkcs7-mime") ||
      g_mime_content_type_is_type(type, "application", "x-pkcs7-mime")) {
    return SecureMessageOpaque;
  }
  return SecureMessageNormal;
}

// An unmapped header returns the default mapping, target None with tag 0, so callers need only
// test the target.
HeaderMapping MapHeaderName(const std::string& name) {
  using namespace mime_to_pst;
  using namespace pstdb;
  const std::string lower = AsciiLower(name);
  if (lower == "return-path") return {HeaderTarget::StringProperty, tag_return_path};
  if (lower == "subject") return {HeaderTarget::StringProperty, tag_subject};
  if (lower == "message-id") return {HeaderTarget::StringProperty, tag_internet_message_id};
  if (lower == "in-reply-to") return {HeaderTarget::StringProperty, tag_in_reply_to};
  if (lower == "references") return {HeaderTarget::StringProperty, tag_internet_references};
  if (lower == "content-type") return {HeaderTarget::ContentType, 0};
  if (lower == "date") return {HeaderTarget::Date, tag_client_submit_time};
  if (lower == "delivery-date") return {HeaderTarget::DeliveryDate, tag_delivery_time};
  if (lower == "priority") return {HeaderTarget::Priority, tag_priority};
  if (lower == "importance") return {HeaderTarget::Importance, tag_importance};
  if (lower == "x-mozilla-status") return {HeaderTarget::MozillaStatus, tag_message_flags};
  return {};
}

std::int32_t PriorityFromHeader(const std::string& value) {
  if (EqualsIgnoringCase(value, "urgent")) return 1;
  if (EqualsIgnoringCase(value, "non-urgent")) return -1;
  return 0;
}

std::int32_t ImportanceFromHeader(const std::string& value) {
  if (EqualsIgnoringCase(value, "high")) return 2;
  if (EqualsIgnoringCase(value, "low")) return 0;
  return 1;
}

// strtoul skips leading space, reads hexadecimal digits and stops at the first other character.
// "0001" gives 1, "8000" gives 0 in bit 0, and text with no digits gives 0.
std::uint32_t ReadFlagFromMozillaStatus(const std::string& value) {
  return static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 16) & 1u);
}

std::vector<std::uint8_t> BuildOneOffEntryId(const std::wstring& name, const std::wstring& addressType,
                                             const std::wstring& address) {
  return pstdb::build_one_off_entry_id(name, addressType, address);
}

}  // namespace OrvaneMIMEEngineCommon
