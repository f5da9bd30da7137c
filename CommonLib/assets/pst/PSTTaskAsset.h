#pragma once
// PSTTaskAsset: a task of a personal-folder file as a task asset.
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "assets/AssetBases.h"
#include "assets/pst/PSTAssetSource.h"

namespace OrvaneMIMEEngineCommon {

class PSTTaskAsset : public TaskAssetBase, public PSTAssetSource {
 public:
  // Display text "Task:\r\nStart Date: " + start date (named property
  // lid_common_start) + "\r\nSubject: " + subject. Throws the property
  // layer's errors for a damaged message.
  PSTTaskAsset(const std::shared_ptr<PSTAssetStore>& store, std::shared_ptr<pstdb::message> message);
  ~PSTTaskAsset() override;

  // Appends the task's iCalendar text, CR LF line ends, no VCALENDAR wrapper.
  bool WriteICalendar(std::ostream& out, const void* reserved1, const void* reserved2) override;
  // Never throws; false on failure.
  bool CopyToPSTMessage(pstdb::pst& destFile, std::shared_ptr<pstdb::message> destMessage) override;
  // 0.
  std::int32_t ConvertToXML(std::ostream& out) override;
  std::int64_t GetSize() override;
  std::vector<ItemLoss> TakeLosses() override { return TakeRecordedLosses(); }
  // The iCalendar form (no reserved pointers).
  bool RenderAhead(const RenderRequest& request, RenderBudget& budget) override;
  // GetAssetType is 5.
};

}  // namespace OrvaneMIMEEngineCommon
