#pragma once
// Entry identifiers as properties hold them: one-off entries (a name, an address
// type and an address kept in the identifier), wrapped entries of list members,
// and store entry identifiers (the store's record key and a node id); and the
// flat entry lists that carry several of them.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pstdb/ndb/util.h"

namespace pstdb {

inline constexpr std::array<std::uint8_t, 16> one_off_provider_uid = {0x81, 0x2B, 0x1F, 0xA4, 0xBE, 0xA3, 0x10, 0x19,
                                                                      0x9D, 0x6E, 0x00, 0xDD, 0x01, 0x0F, 0x54, 0x02};
inline constexpr std::array<std::uint8_t, 16> wrapped_entry_provider_uid = {
    0xC0, 0x91, 0xAD, 0xD3, 0x51, 0x9D, 0xCF, 0x11, 0xA4, 0xA9, 0x00, 0xAA, 0x00, 0x47, 0xFA, 0xA4};

// Flags 0, the one-off provider, version 0, flags (0x8000: UTF-16LE strings),
// then the three strings, each NUL-terminated. The strings are given as stored,
// without their terminators: UTF-16LE when `unicode`, else 8-bit text in the
// file's code page. A string that runs to the end without its NUL is taken whole.
struct one_off_entry_id {
  bool unicode = false;
  std::span<const std::uint8_t> name;
  std::span<const std::uint8_t> address_type;
  std::span<const std::uint8_t> address;
};
// Nothing when the bytes are not a one-off entry identifier.
std::optional<one_off_entry_id> parse_one_off_entry_id(std::span<const std::uint8_t> bytes);
// A Unicode one-off entry identifier.
std::vector<std::uint8_t> build_one_off_entry_id(const std::wstring& name, const std::wstring& address_type,
                                                 const std::wstring& address);

// A distribution-list member that wraps another entry identifier: the low four
// bits of `type` say what it points at.
struct wrapped_entry_id {
  std::uint8_t type = 0;
  std::span<const std::uint8_t> embedded;
};
inline constexpr std::uint8_t wrapped_one_off = 0x0;
inline constexpr std::uint8_t wrapped_contact = 0x3;
inline constexpr std::uint8_t wrapped_list = 0x4;
std::optional<wrapped_entry_id> parse_wrapped_entry_id(std::span<const std::uint8_t> bytes);

// Flags 0, the store's record key (16 bytes), the node id of a folder or message.
inline constexpr std::size_t store_entry_id_size = 24;
struct store_entry_id {
  std::array<std::uint8_t, 16> record_key{};
  node_id nid = 0;
};
// Nothing when the bytes are not 24 long or the flags are not 0.
std::optional<store_entry_id> parse_store_entry_id(std::span<const std::uint8_t> bytes);
// The record key's first 16 bytes (zeros past its end) and the node id.
std::vector<std::uint8_t> build_store_entry_id(std::span<const std::uint8_t> record_key, node_id nid);

// A count, the byte size of what follows, then per entry its length, its bytes
// and zero padding to a multiple of 4.
std::vector<std::uint8_t> build_flat_entry_list(const std::vector<std::vector<std::uint8_t>>& entries);

}  // namespace pstdb
