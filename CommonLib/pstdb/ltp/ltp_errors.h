#pragma once
// Exceptions of the property and table layer: the node database's classes, plus
// a helper for the format errors this layer finds itself.
#include <cstdint>
#include <string>

#include "pstdb/ndb/exceptions.h"
#include "pstdb/ndb/hex.h"

namespace pstdb {

[[noreturn]] inline void throw_corrupt(const std::string& what) { throw database_corrupt(what); }

}  // namespace pstdb
