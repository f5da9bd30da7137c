/*
 * Parses and builds the byte layouts of entry identifiers. One-off and wrapped identifiers are
 * recognised by four zero flag bytes followed by a 16-byte provider UID. Store identifiers are
 * recognised only by their exact 24-byte length and zero flags. Parsed results are spans into the
 * caller's buffer, so that buffer must outlive them, while built results are new byte vectors with
 * little-endian integers.
 */
#include "pstdb/ltp/entry_id.h"

#include <algorithm>

#include "core/TextConversion.h"
#include "pstdb/ndb/byte_reader.h"

namespace pstdb {

namespace {

constexpr std::uint16_t one_off_unicode = 0x8000;

// Bytes 0..3 are the flags and bytes 4..19 the provider, so fewer than 20 bytes never match.
bool has_provider(std::span<const std::uint8_t> bytes, const std::array<std::uint8_t, 16>& provider) {
  return bytes.size() >= 20 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 0 &&
         std::equal(provider.begin(), provider.end(), bytes.begin() + 4);
}

// The string at the reader's position without its terminator; the reader moves
// past the terminator, or to the end when there is none.
std::span<const std::uint8_t> take_string(byte_reader& reader, bool unicode) {
  const auto rest = reader.data().subspan(reader.position());
  std::size_t n = 0;
  // In UTF-16 the terminator is a zero pair at an even offset, and an unpaired last byte is
  // dropped: 5 remaining bytes with no terminator give a 4-byte string, and the reader skips all
  // 5.
  if (unicode) {
    while (n + 1 < rest.size() && (rest[n] != 0 || rest[n + 1] != 0)) n += 2;
    reader.skip(std::min(rest.size(), n + 2));
  } else {
    while (n < rest.size() && rest[n] != 0) ++n;
    reader.skip(std::min(rest.size(), n + 1));
  }
  return rest.first(n);
}

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  // Little-endian: the low byte goes first.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void append_terminated_utf16(std::vector<std::uint8_t>& out, const std::wstring& text) {
  const auto bytes = OrvaneStringUtilities::WStringToUTF16LEBytes(text);
  out.insert(out.end(), bytes.begin(), bytes.end());
  // These two zero bytes are the UTF-16 terminator that take_string stops at.
  out.push_back(0);
  out.push_back(0);
}

}  // namespace

std::optional<one_off_entry_id> parse_one_off_entry_id(std::span<const std::uint8_t> bytes) {
  // 24 bytes cover the flags, provider, version and string flags; with exactly 24 all three
  // strings come back empty, because take_string stops at the end.
  if (!has_provider(bytes, one_off_provider_uid) || bytes.size() < 24) return std::nullopt;
  byte_reader reader(bytes, "one-off entry ID");
  reader.skip(20);
  reader.u16();  // version
  one_off_entry_id entry;
  // Only bit 0x8000 of the second 16-bit word is read; its other bits are ignored.
  entry.unicode = (reader.u16() & one_off_unicode) != 0;
  entry.name = take_string(reader, entry.unicode);
  entry.address_type = take_string(reader, entry.unicode);
  entry.address = take_string(reader, entry.unicode);
  return entry;
}

std::vector<std::uint8_t> build_one_off_entry_id(const std::wstring& name, const std::wstring& address_type,
                                                 const std::wstring& address) {
  std::vector<std::uint8_t> out;
  // The 24 fixed bytes plus two bytes per character and per terminator; exact when each character
  // converts to one UTF-16 unit, and the vector grows past it otherwise.
  out.reserve(24 + 2 * (name.size() + address_type.size() + address.size() + 3));
  append_u32(out, 0);  // flags
  out.insert(out.end(), one_off_provider_uid.begin(), one_off_provider_uid.end());
  out.push_back(0x00);  // version
  out.push_back(0x00);
  out.push_back(static_cast<std::uint8_t>(one_off_unicode));
  out.push_back(static_cast<std::uint8_t>(one_off_unicode >> 8));
  append_terminated_utf16(out, name);
  append_terminated_utf16(out, address_type);
  append_terminated_utf16(out, address);
  return out;
}

std::optional<wrapped_entry_id> parse_wrapped_entry_id(std::span<const std::uint8_t> bytes) {
  if (!has_provider(bytes, wrapped_entry_provider_uid) || bytes.size() < 21) return std::nullopt;
  // The byte right after the provider is the type, and everything after it is the embedded
  // identifier, which may be empty.
  return wrapped_entry_id{bytes[20], bytes.subspan(21)};
}

std::optional<store_entry_id> parse_store_entry_id(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != store_entry_id_size) return std::nullopt;
  byte_reader reader(bytes, "store entry ID");
  if (reader.u32() != 0) return std::nullopt;
  store_entry_id id;
  const auto key = reader.bytes(16);
  std::copy(key.begin(), key.end(), id.record_key.begin());
  id.nid = reader.u32();
  return id;
}

std::vector<std::uint8_t> build_store_entry_id(std::span<const std::uint8_t> record_key, node_id nid) {
  std::vector<std::uint8_t> id(store_entry_id_size, 0);
  std::copy_n(record_key.begin(), std::min<std::size_t>(16, record_key.size()), id.begin() + 4);
  // The node id goes little-endian into bytes 20..23.
  for (int i = 0; i < 4; ++i) id[20 + i] = static_cast<std::uint8_t>(nid >> (8 * i));
  return id;
}

std::vector<std::uint8_t> build_flat_entry_list(const std::vector<std::vector<std::uint8_t>>& entries) {
  std::vector<std::uint8_t> body;
  for (const auto& entry : entries) {
    append_u32(body, static_cast<std::uint32_t>(entry.size()));
    // Each length prefix is 4 bytes and the body stays 4-aligned, so padding the whole body pads
    // just this entry: a 22-byte entry takes 4 + 22 + 2 = 28 bytes.
    body.insert(body.end(), entry.begin(), entry.end());
    while (body.size() % 4 != 0) body.push_back(0);
  }
  std::vector<std::uint8_t> out;
  append_u32(out, static_cast<std::uint32_t>(entries.size()));
  // The byte size of the body, padding included, not counting the two leading fields.
  append_u32(out, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace pstdb
