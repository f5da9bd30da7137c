#include "assets/pst/PSTEmailAsset.h"

#include <ostream>

#include "core/OVFileSystem.h"
#include "core/TextConversion.h"
#include "pstdb/ltp/message.h"

namespace OrvaneMIMEEngineCommon {

namespace {
constexpr pstdb::prop_tag kTagInternetMessageId = 0x1035001F;
}  // namespace

PSTEmailAsset::PSTEmailAsset(const std::shared_ptr<PSTAssetStore>& store, std::shared_ptr<pstdb::message> message)
    : PSTAssetSource(store, std::move(message)) {
  flags = 0;
  const auto& bag = message_->get_property_bag();
  displayText = MailDisplayText(bag);
  messageId = WStringToUTF8(ReadStringOrEmpty(bag, kTagInternetMessageId));
  itemName = CleanFileName(ReadSubjectText(bag));
}

PSTEmailAsset::~PSTEmailAsset() = default;

// Rendered by the MIME converter (mbox form: "From - " line, LF line ends).
bool PSTEmailAsset::WriteMIME(std::ostream&) { return false; }

// Rendered by the MIME converter (EML form: CR LF line ends, no "From - " line).
bool PSTEmailAsset::WriteMIMEToDataStream(std::shared_ptr<OVDataStreamOut>) { return false; }

bool PSTEmailAsset::CopyToPSTMessage(pstdb::pst& destFile, std::shared_ptr<pstdb::message> destMessage) {
  return CopyMessageTo(destFile, destMessage);
}

std::int64_t PSTEmailAsset::GetSize() { return MessageSize(); }

}  // namespace OrvaneMIMEEngineCommon
