#pragma once
// What the converter's three source files share and nothing else sees. The
// class (PSTMessageToMIMEConverter.h) is split by part of the message:
// PSTMessageToMIMEConverter.cpp the message and its bodies,
// PSTMessageToMIMEHeaders.cpp the header block, PSTMessageToMIMEAttachments.cpp
// the attachments and secure messages. It sits below the class and includes
// none of it.
#include <ostream>
#include <string>
#include <string_view>

#include "pstdb/ltp/property_bag.h"

namespace OrvaneMIMEEngineCommon {

namespace mimeparts {

// A string property, or empty when the object lacks it.
inline std::wstring PropertyText(const pstdb::const_property_object& object, pstdb::prop_tag tag) {
  return object.has_property(tag) ? pstdb::read_prop_wstring(object, tag) : std::wstring();
}

inline void Put(std::ostream& out, std::string_view text) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace mimeparts

}  // namespace OrvaneMIMEEngineCommon
