#pragma once
// The values MIME-to-PST conversion writes that depend on no file: which header
// goes to which property, the values of Priority, Importance and X-Mozilla-Status,
// the kind of secure message, and the one-off entry identifiers and entry lists
// of addresses.
#include <gmime/gmime.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pstdb/ltp/property_tags.h"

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

// The Unicode one-off entry identifier of an address (pstdb/ltp/entry_id.h).
std::vector<std::uint8_t> BuildOneOffEntryId(const std::wstring& name, const std::wstring& addressType,
                                             const std::wstring& address);

// Values of the named properties the converter writes (their names:
// pstdb/ltp/named_properties.h; tags: pstdb/ltp/property_tags.h).
namespace mime_to_pst {
inline constexpr std::uint32_t side_effects_value = 0x4000;
inline constexpr std::uint32_t current_version_value = 0x23AD3;
}  // namespace mime_to_pst

}  // namespace OrvaneMIMEEngineCommon
