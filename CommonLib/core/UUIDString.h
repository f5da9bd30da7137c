#pragma once
#include <string>

namespace OrvaneMIMEEngineCommon {

// A new random (version 4) UUID as its 36-character lower-case text.
// Throws boost::uuids::entropy_error when the system's random source fails.
std::string GenerateUUIDString();

}  // namespace OrvaneMIMEEngineCommon
