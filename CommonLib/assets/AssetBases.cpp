/*
 * Gives five of the asset base classes a ConvertToXML that only throws std::runtime_error. A
 * concrete asset that does not override it therefore fails when it is called, and writes nothing
 * to the stream.
 */
#include "assets/AssetBases.h"

#include <stdexcept>

namespace OrvaneMIMEEngineCommon {

std::int32_t EmailAssetBase::ConvertToXML(std::ostream&) {
  throw std::runtime_error("EmailAssetBase::ConvertToXML : Not Implemented.");
}

std::int32_t ContactAssetBase::ConvertToXML(std::ostream&) {
  throw std::runtime_error("ContactAssetBase::ConvertToXML : Not Implemented.");
}

std::int32_t CalendarAssetBase::ConvertToXML(std::ostream&) {
  throw std::runtime_error("CalendarAssetBase::ConvertToXML : Not Implemented.");
}

// Task and journal messages, unlike the other three, name no class.
std::int32_t TaskAssetBase::ConvertToXML(std::ostream&) {
  throw std::runtime_error("Implement in derived class.");
}

std::int32_t JournalAssetBase::ConvertToXML(std::ostream&) {
  throw std::runtime_error("Implement in derived class.");
}

}  // namespace OrvaneMIMEEngineCommon
