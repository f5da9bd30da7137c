/*
 * Presents one journal entry as an asset that only shows text, reports its size and copies itself
 * into another file. The constructor reads the log type description, through a named property
 * resolved for the file, and the subject once.
 */
#include "assets/pst/PSTJournalAsset.h"

#include <ostream>

#include "core/OVFileSystem.h"
#include "core/ControlCharacters.h"
#include "pstdb/ltp/message.h"
#include "pstdb/ltp/named_properties.h"

namespace OrvaneMIMEEngineCommon {

PSTJournalAsset::PSTJournalAsset(const std::shared_ptr<PSTAssetStore>& store,
                                 std::shared_ptr<pstdb::message> message)
    : PSTAssetSource(store, std::move(message)) {
  flags = 0;
  const auto& bag = message_->get_property_bag();
  const pstdb::prop_tag logTag =
      ResolveNamedProperty(pstdb::psetid_log, pstdb::lid_log_type_description, pstdb::prop_type_unicode);
  // When the named property cannot be resolved, the log type stays empty and the bag is not read
  // for it.
  const std::wstring logType = logTag ? ReadTextOrRecord(losses_, bag, logTag) : std::wstring();
  const std::wstring subject = ReadSubjectText(losses_, bag);
  // Both the log type and the subject are escaped before they go into the display text.
  displayText = L"Journal Entry\r\nLog Type Description: " + EscapeControlCharacters(logType) + L"\r\nSubject: " +
                EscapeControlCharacters(subject);
  itemName = CleanFileName(subject);
}

PSTJournalAsset::~PSTJournalAsset() = default;

bool PSTJournalAsset::CopyToPSTMessage(pstdb::pst& destFile, std::shared_ptr<pstdb::message> destMessage) {
  return CopyMessageTo(destFile, destMessage);
}

std::int32_t PSTJournalAsset::ConvertToXML(std::ostream&) { return 0; }

std::int64_t PSTJournalAsset::GetSize() { return MessageSize(); }

}  // namespace OrvaneMIMEEngineCommon
