#include "assets/pst/PSTContactAsset.h"

#include <ostream>

#include "core/OVFileSystem.h"
#include "pstdb/ltp/message.h"
#include "pstdb/ltp/pst.h"

namespace OrvaneMIMEEngineCommon {

PSTContactAsset::PSTContactAsset(const std::shared_ptr<PSTAssetStore>& store, std::shared_ptr<pstdb::message> message)
    : PSTAssetSource(store, std::move(message)) {
  flags = 0;
  const std::wstring name = ReadStringOrEmpty(message_->get_property_bag(), pstdb::tag_display_name);
  displayText = L"\r\nContact\r\nName : " + name;
  itemName = CleanFileName(name);
}

PSTContactAsset::~PSTContactAsset() = default;

// Rendered by the vCard writer.
bool PSTContactAsset::WriteVCard(std::ostream&, std::int32_t) { return false; }

bool PSTContactAsset::CopyToPSTMessage(pstdb::pst& destFile, std::shared_ptr<pstdb::message> destMessage) {
  return CopyMessageTo(destFile, destMessage);
}

std::int32_t PSTContactAsset::ConvertToXML(std::ostream&) { return 0; }

std::int64_t PSTContactAsset::GetSize() { return MessageSize(); }

}  // namespace OrvaneMIMEEngineCommon
