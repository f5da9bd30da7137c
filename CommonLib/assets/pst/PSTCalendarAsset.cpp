/*
 * Presents one appointment message as a calendar-event asset. The constructor reads the start date
 * and subject once to build the display text and item name, and properties it cannot read are
 * recorded in losses_. WriteICalendar and RenderAhead both end in WriteICalendarText with its last
 * argument false.
 */
#include "assets/pst/PSTCalendarAsset.h"

#include <ostream>

#include "core/ControlCharacters.h"
#include "core/OVFileSystem.h"
#include "pstdb/ltp/message.h"
#include "pstdb/ltp/named_properties.h"
#include "pstdb/ltp/property_tags.h"

namespace OrvaneMIMEEngineCommon {

using namespace pstdb::tags;

PSTCalendarAsset::PSTCalendarAsset(const std::shared_ptr<PSTAssetStore>& store,
                                   std::shared_ptr<pstdb::message> message)
    : PSTAssetSource(store, std::move(message)) {
  flags = 0;
  const auto& bag = message_->get_property_bag();
  // The plain start-date tag is tried first. The named appointment start is looked up only when
  // that tag is absent, and if the name cannot be resolved the first result stays.
  std::wstring date = ReadDisplayDate(losses_, bag, tag_start_date);
  // An appointment with a time zone keeps its start only in its own property.
  if (!bag.has_property(tag_start_date))
    if (const pstdb::prop_tag start = ResolveNamedProperty(pstdb::psetid_appointment,
                                                           pstdb::lid_appointment_start_whole, pstdb::prop_type_systime))
      date = ReadDisplayDate(losses_, bag, start);
  const std::wstring subject = ReadSubjectText(losses_, bag);
  // Only the subject is escaped; the date text goes in as ReadDisplayDate made it.
  displayText = L"Calendar Event\r\nSubject : " + EscapeControlCharacters(subject) + L"\r\nStart Date : " + date;
  itemName = CleanFileName(subject);
}

PSTCalendarAsset::~PSTCalendarAsset() = default;

// Rendered by the iCalendar event writer.
bool PSTCalendarAsset::WriteICalendar(std::ostream& out, const void* reserved1, const void*) {
  // A copy rendered ahead always used a null first pointer, so it is served only to calls that
  // also pass null.
  if (!reserved1)
    if (auto ahead = ServeAhead({RenderForm::ICalendar}, out)) return *ahead;
  return WriteICalendarText(out, reserved1, false);
}

bool PSTCalendarAsset::RenderAhead(const RenderRequest& request, RenderBudget& budget) {
  if (request != RenderRequest{RenderForm::ICalendar}) return false;
  return RenderAheadWith(request, budget, [this](std::ostream& out) { return WriteICalendarText(out, nullptr, false); });
}

bool PSTCalendarAsset::CopyToPSTMessage(pstdb::pst& destFile, std::shared_ptr<pstdb::message> destMessage) {
  return CopyMessageTo(destFile, destMessage);
}

std::int32_t PSTCalendarAsset::ConvertToXML(std::ostream&) { return 0; }

std::int64_t PSTCalendarAsset::GetSize() { return MessageSize(); }

}  // namespace OrvaneMIMEEngineCommon
