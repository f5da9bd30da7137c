#pragma once
// Reader of vCard text; knows the VCARD component.
#include <cstdint>

#include "pim/ComponentParser.h"

namespace OrvaneMIMEEngineCommon {

class VCFParser : public ComponentParser<VCFComponents> {
 public:
  static constexpr std::int32_t kVCard = 0;
};

}  // namespace OrvaneMIMEEngineCommon
