/*
 * Presents a personal-folder message of no known kind as a generic asset. Its display text and its
 * cleaned subject, used as the item name, are read once at construction. Copying and size go
 * through the shared message-source base.
 */
#include "assets/pst/GenericPSTAsset.h"

#include <ostream>

#include "core/OVFileSystem.h"
#include "pstdb/ltp/message.h"

namespace OrvaneMIMEEngineCommon {

GenericPSTAsset::GenericPSTAsset(const std::shared_ptr<PSTAssetStore>& store, std::shared_ptr<pstdb::message> message)
    : PSTAssetSource(store, std::move(message)) {
  flags = 0;
  const auto& bag = message_->get_property_bag();
  // Both texts are read with losses_ passed in, so what goes wrong while reading them is recorded
  // at construction.
  displayText = MailDisplayText(losses_, bag);
  itemName = CleanFileName(ReadSubjectText(losses_, bag));
}

GenericPSTAsset::~GenericPSTAsset() = default;

std::wstring GenericPSTAsset::GetDisplayText() { return displayText; }
std::wstring GenericPSTAsset::GetItemName() { return itemName; }
std::int32_t GenericPSTAsset::GetAssetType() { return AssetKindGeneric; }

bool GenericPSTAsset::CopyToPSTMessage(pstdb::pst& destFile, std::shared_ptr<pstdb::message> destMessage) {
  return CopyMessageTo(destFile, destMessage);
}

// No XML is written: the stream is left untouched and 0 is answered.
std::int32_t GenericPSTAsset::ConvertToXML(std::ostream&) { return 0; }

std::int64_t GenericPSTAsset::GetSize() { return MessageSize(); }

}  // namespace OrvaneMIMEEngineCommon
