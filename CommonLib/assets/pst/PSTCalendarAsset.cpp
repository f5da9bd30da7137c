#include "assets/pst/PSTCalendarAsset.h"

#include <ostream>
#include <sstream>

#include "core/OVFileSystem.h"
#include "pim/PSTAppointmentToICSConverter.h"
#include "pstdb/ltp/message.h"

namespace OrvaneMIMEEngineCommon {

namespace {
constexpr pstdb::prop_tag kTagStartDate = 0x00600040;
}  // namespace

PSTCalendarAsset::PSTCalendarAsset(const std::shared_ptr<PSTAssetStore>& store,
                                   std::shared_ptr<pstdb::message> message)
    : PSTAssetSource(store, std::move(message)) {
  flags = 0;
  const auto& bag = message_->get_property_bag();
  const std::wstring date = ReadDisplayDate(bag, kTagStartDate);
  const std::wstring subject = ReadSubjectText(bag);
  displayText = L"Calendar Event\r\nSubject : " + subject + L"\r\nStart Date : " + date;
  itemName = CleanFileName(subject);
}

PSTCalendarAsset::~PSTCalendarAsset() = default;

// Rendered by the iCalendar event writer.
// The calendar text reaches `out` only whole; a damaged property fails the item.
bool PSTCalendarAsset::WriteICalendar(std::ostream& out, const void* reserved1, const void*) {
  try {
    const auto file = GetPSTFile();
    if (!file) return false;
    PSTAppointmentToICSConverter converter(false, IsUnicodeStore(), GetDefaultCodePage());
    converter.ResolveNamedProperties(*file);
    std::ostringstream text;
    if (converter.Convert(text, nullptr, message_, nullptr, nullptr, reserved1) != 0) return false;
    const std::string bytes = text.str();
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return out.good();
  } catch (const std::exception&) {
    return false;
  }
}

bool PSTCalendarAsset::CopyToPSTMessage(pstdb::pst& destFile, std::shared_ptr<pstdb::message> destMessage) {
  return CopyMessageTo(destFile, destMessage);
}

std::int32_t PSTCalendarAsset::ConvertToXML(std::ostream&) { return 0; }

std::int64_t PSTCalendarAsset::GetSize() { return MessageSize(); }

}  // namespace OrvaneMIMEEngineCommon
