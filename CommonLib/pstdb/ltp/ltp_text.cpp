// Text decoding of string property values.
#include <vector>

#include "core/TextConversion.h"
#include "pstdb/ltp/property_bag.h"

namespace pstdb {

std::wstring decode_string8(const std::uint8_t* data, std::size_t n,
                            const std::shared_ptr<OrvaneStringUtilities::TextEncodingInfo>& enc) {
  if (n == 0) return {};
  // Unicode, 4096-byte and offline-cache files carry no encoding: their 8-bit strings
  // use the store's default code page rather than failing on an empty encoding.
  static const auto fallback = OrvaneStringUtilities::FindEncodingByCodePage(1252);
  const auto& use = enc ? enc : fallback;
  return OrvaneStringUtilities::MultiBytesToWString(std::vector<unsigned char>(data, data + n), use);
}

}  // namespace pstdb
