#include "core/UUIDString.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace OrvaneMIMEEngineCommon {

std::string GenerateUUIDString() {
  // random_generator draws from the system's entropy source and sets the
  // version 4 and RFC 4122 variant bits; to_string writes lower-case 8-4-4-4-12.
  boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

}  // namespace OrvaneMIMEEngineCommon
