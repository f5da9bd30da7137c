/*
 * Presents one task message as a task asset. The constructor reads a start date through a named
 * property, and the subject, once for the display text and item name. Both WriteICalendar and
 * RenderAhead end in WriteICalendarText with its last argument true, where the calendar asset
 * passes false.
 */
#include "assets/pst/PSTTaskAsset.h"

#include <ostream>

#include "core/OVFileSystem.h"
#include "core/ControlCharacters.h"
#include "pstdb/ltp/message.h"
#include "pstdb/ltp/named_properties.h"

namespace OrvaneMIMEEngineCommon {

PSTTaskAsset::PSTTaskAsset(const std::shared_ptr<PSTAssetStore>& store, std::shared_ptr<pstdb::message> message)
    : PSTAssetSource(store, std::move(message)) {
  flags = 0;
  const auto& bag = message_->get_property_bag();
  const pstdb::prop_tag startTag =
      ResolveNamedProperty(pstdb::psetid_common, pstdb::lid_common_start, pstdb::prop_type_systime);
  // If the named start property cannot be resolved, the date is empty and nothing is read or
  // recorded for it.
  const std::wstring date = startTag ? ReadDisplayDate(losses_, bag, startTag) : std::wstring();
  const std::wstring subject = ReadSubjectText(losses_, bag);
  // Only the subject is escaped; the date text goes in as ReadDisplayDate made it.
  displayText = L"Task:\r\nStart Date: " + date + L"\r\nSubject: " + EscapeControlCharacters(subject);
  itemName = CleanFileName(subject);
}

PSTTaskAsset::~PSTTaskAsset() = default;

// Rendered by the iCalendar event writer.
bool PSTTaskAsset::WriteICalendar(std::ostream& out, const void* reserved1, const void*) {
  // Only calls with a null first pointer may get the copy rendered ahead, since RenderAhead always
  // renders with null.
  if (!reserved1)
    if (auto ahead = ServeAhead({RenderForm::ICalendar}, out)) return *ahead;
  return WriteICalendarText(out, reserved1, true);
}

bool PSTTaskAsset::RenderAhead(const RenderRequest& request, RenderBudget& budget) {
  if (request != RenderRequest{RenderForm::ICalendar}) return false;
  return RenderAheadWith(request, budget, [this](std::ostream& out) { return WriteICalendarText(out, nullptr, true); });
}

bool PSTTaskAsset::CopyToPSTMessage(pstdb::pst& destFile, std::shared_ptr<pstdb::message> destMessage) {
  return CopyMessageTo(destFile, destMessage);
}

std::int32_t PSTTaskAsset::ConvertToXML(std::ostream&) { return 0; }

std::int64_t PSTTaskAsset::GetSize() { return MessageSize(); }

}  // namespace OrvaneMIMEEngineCommon
