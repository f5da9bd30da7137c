#pragma once
// Little-endian integers of the on-disk structures; callers check the bounds first.
#include <cstdint>

#include "pstdb/ndb/util.h"

namespace pstdb {

inline std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t le64(const std::uint8_t* p) { return le32(p) | (static_cast<std::uint64_t>(le32(p + 4)) << 32); }

// An HNID whose low 5 bits (a node type) are not 0 names a subnode; otherwise it is a
// heap id, 0 meaning an empty value.
inline bool is_subnode_hnid(std::uint32_t hnid) { return get_nid_type(hnid) != 0; }

}  // namespace pstdb
