#pragma once
// PSTContactAsset: a contact of a personal-folder file as a contact asset.
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "assets/AssetBases.h"
#include "assets/pst/PSTAssetSource.h"

namespace OrvaneMIMEEngineCommon {

class PSTContactAsset : public ContactAssetBase, public PSTAssetSource {
 public:
  // Display text "\r\nContact\r\nName : " + PR_DISPLAY_NAME. Throws the
  // property layer's errors for a damaged message.
  PSTContactAsset(const std::shared_ptr<PSTAssetStore>& store, std::shared_ptr<pstdb::message> message);
  ~PSTContactAsset() override;

  // The contact as vCard 3.0 text; the option is not used.
  bool WriteVCard(std::ostream& out, std::int32_t option) override;
  // Never throws; false on failure.
  bool CopyToPSTMessage(pstdb::pst& destFile, std::shared_ptr<pstdb::message> destMessage) override;
  // 0.
  std::int32_t ConvertToXML(std::ostream& out) override;
  std::int64_t GetSize() override;
  std::vector<ItemLoss> TakeLosses() override { return TakeRecordedLosses(); }
  // The vCard form, any option.
  bool RenderAhead(const RenderRequest& request, RenderBudget& budget) override;
  // GetItemId is empty; GetAssetType is 3.
};

}  // namespace OrvaneMIMEEngineCommon
