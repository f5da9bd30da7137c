#pragma once
// PSTCalendarAsset: an appointment of a personal-folder file as a calendar-event asset.
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "assets/AssetBases.h"
#include "assets/pst/PSTAssetSource.h"

namespace OrvaneMIMEEngineCommon {

class PSTCalendarAsset : public CalendarAssetBase, public PSTAssetSource {
 public:
  // Display text "Calendar Event\r\nSubject : " + subject + "\r\nStart Date : "
  // + start date (tag_start_date, else the appointment's own start). Throws the
  // property layer's errors for a damaged message.
  PSTCalendarAsset(const std::shared_ptr<PSTAssetStore>& store, std::shared_ptr<pstdb::message> message);
  ~PSTCalendarAsset() override;

  // Appends the VEVENT component(s), CR LF line ends, no VCALENDAR wrapper. The
  // second pointer goes to the converter's ignored last argument; the third is not used.
  bool WriteICalendar(std::ostream& out, const void* reserved1, const void* reserved2) override;
  // Never throws; false on failure.
  bool CopyToPSTMessage(pstdb::pst& destFile, std::shared_ptr<pstdb::message> destMessage) override;
  // 0.
  std::int32_t ConvertToXML(std::ostream& out) override;
  std::int64_t GetSize() override;
  std::vector<ItemLoss> TakeLosses() override { return TakeRecordedLosses(); }
  // The iCalendar form (no reserved pointers).
  bool RenderAhead(const RenderRequest& request, RenderBudget& budget) override;
  // GetItemId is empty; GetAssetType is 4.
};

}  // namespace OrvaneMIMEEngineCommon
