/*
 * Presents one contact message as a contact asset. The constructor takes the display name once for
 * the display text and item name. WriteVCard converts the whole message through
 * PSTContactToVCFConverter, and RenderAhead prepares that same text in advance, which WriteVCard
 * hands out first when one is held. Losses from reading and converting collect in losses_ until
 * TakeLosses.
 */
#include "assets/pst/PSTContactAsset.h"

#include <ostream>
#include <sstream>

#include "assets/pst/PSTAssetStore.h"
#include "core/OVFileSystem.h"
#include "core/ControlCharacters.h"
#include "pim/PSTContactToVCFConverter.h"
#include "pstdb/ltp/message.h"
#include "pstdb/ltp/pst.h"

namespace OrvaneMIMEEngineCommon {

PSTContactAsset::PSTContactAsset(const std::shared_ptr<PSTAssetStore>& store, std::shared_ptr<pstdb::message> message)
    : PSTAssetSource(store, std::move(message)) {
  flags = 0;
  const std::wstring name = ReadTextOrRecord(losses_, message_->get_property_bag(), pstdb::tag_display_name);
  displayText = L"\r\nContact\r\nName : " + EscapeControlCharacters(name);
  itemName = CleanFileName(name);
}

PSTContactAsset::~PSTContactAsset() = default;

// Mode 0 whatever the option: every field without a vCard property goes into the NOTE.
// The card reaches `out` only whole; what could not be read is left out and
// recorded with the item.
bool PSTContactAsset::WriteVCard(std::ostream& out, std::int32_t option) {
  // The option is part of the key, so a copy rendered for one option is not served to a call with
  // another.
  if (auto ahead = ServeAhead({RenderForm::VCard, option}, out)) return *ahead;
  try {
    const auto store = GetStore();
    // With no store or no open source file the call fails before anything is written.
    const auto file = store ? store->GetPSTFile() : nullptr;
    if (!file) return false;
    PSTContactToVCFConverter converter(kVCardExtensionNote, GetDefaultCodePage(), IsUnicodeStore());
    converter.ResolveNamedProperties(*file, store->GetStoreRecordKey());
    std::ostringstream text;
    const int converted = converter.Convert(text, message_);
    // Losses are kept even when the conversion then reports failure.
    losses_.Append(converter.Losses());
    if (converted != 0) return false;
    const std::string bytes = text.str();
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return out.good();
  } catch (const std::exception&) {
    return false;
  }
}

bool PSTContactAsset::RenderAhead(const RenderRequest& request, RenderBudget& budget) {
  if (request.form != RenderForm::VCard) return false;
  // The request's option is captured so the copy made ahead is what WriteVCard produces for that
  // same option.
  return RenderAheadWith(request, budget, [this, option = request.option](std::ostream& out) {
    return WriteVCard(out, option);
  });
}

bool PSTContactAsset::CopyToPSTMessage(pstdb::pst& destFile, std::shared_ptr<pstdb::message> destMessage) {
  return CopyMessageTo(destFile, destMessage);
}

std::int32_t PSTContactAsset::ConvertToXML(std::ostream&) { return 0; }

std::int64_t PSTContactAsset::GetSize() { return MessageSize(); }

}  // namespace OrvaneMIMEEngineCommon
