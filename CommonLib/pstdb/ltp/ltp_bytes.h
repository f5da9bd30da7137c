#pragma once
// Heap-or-node ids of the property and table layer.
#include <cstdint>

#include "pstdb/ndb/util.h"

namespace pstdb {

// An HNID whose low 5 bits (a node type) are not 0 names a subnode; otherwise it is a
// heap id, 0 meaning an empty value.
inline bool is_subnode_hnid(std::uint32_t hnid) { return get_nid_type(hnid) != 0; }

}  // namespace pstdb
