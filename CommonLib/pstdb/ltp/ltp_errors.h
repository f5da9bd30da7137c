#pragma once
// Exceptions of the property and table layer: the node database's classes, plus
// a helper for the format errors this layer finds itself.
#include <cstdint>
#include <string>

#include "pstdb/ndb/exceptions.h"

namespace pstdb {

// Hex text of a number for error messages ("0x1a40").
std::string ltp_hex(std::uint64_t v);

[[noreturn]] inline void throw_corrupt(const std::string& what) { throw database_corrupt(what); }

}  // namespace pstdb
