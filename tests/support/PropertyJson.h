#pragma once
// JSON text of properties for the Python checkers beside the tests: strings,
// hex bytes and one object member by member (absent properties left out).
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "core/TextConversion.h"
#include "pstdb/ltp/property_bag.h"

namespace orvtest {

// A JSON string of UTF-8 text.
inline std::string JsonString(const std::string& utf8) {
  std::string out = "\"";
  for (unsigned char c : utf8) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}
inline std::string JsonString(const std::wstring& text) {
  return JsonString(OrvaneStringUtilities::WStringToUTF8(text));
}

// Lower-case hex digits, two per byte.
inline std::string HexText(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// One JSON object, member by member; a property the object lacks (or tag 0) is left out.
class JsonObject {
 public:
  void Raw(const std::string& key, const std::string& value) {
    text_ += (text_.empty() ? "{" : ", ") + JsonString(key) + ": " + value;
  }
  void Str(const std::string& key, const pstdb::const_property_object& o, pstdb::prop_tag tag) {
    if (tag != 0 && o.has_property(tag)) Raw(key, JsonString(pstdb::read_prop_wstring(o, tag)));
  }
  void Int(const std::string& key, const pstdb::const_property_object& o, pstdb::prop_tag tag) {
    if (tag != 0 && o.has_property(tag)) Raw(key, std::to_string(static_cast<std::int32_t>(o.value_u32(tag))));
  }
  void Bin(const std::string& key, const pstdb::const_property_object& o, pstdb::prop_tag tag) {
    if (tag != 0 && o.has_property(tag)) Raw(key, JsonString(HexText(o.value_bytes(tag))));
  }
  std::string Text() const { return text_.empty() ? "{}" : text_ + "}"; }

 private:
  std::string text_;
};

}  // namespace orvtest
