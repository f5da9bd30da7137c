#pragma once
// GenericPSTAsset: a message of a personal-folder file of no known kind (in the
// store's root folder). No output store takes it.
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "assets/IAsset.h"
#include "assets/pst/PSTAssetSource.h"

namespace OrvaneMIMEEngineCommon {

class GenericPSTAsset : public virtual IAsset, public PSTAssetSource {
 public:
  // The e-mail asset's texts without the message id: "From : " + sender +
  // "\r\nDate : " + submit time + "\r\nSubject : " + subject. Throws the
  // property layer's errors for a damaged message.
  GenericPSTAsset(const std::shared_ptr<PSTAssetStore>& store, std::shared_ptr<pstdb::message> message);

  std::wstring GetDisplayText() override;
  std::wstring GetItemName() override;
  // 8.
  std::int32_t GetAssetType() override;
  // Never throws; false on failure.
  virtual bool CopyToPSTMessage(pstdb::pst& destFile, std::shared_ptr<pstdb::message> destMessage);
  // 0.
  std::int32_t ConvertToXML(std::ostream& out) override;
  std::int64_t GetSize() override;
  std::vector<ItemLoss> TakeLosses() override { return TakeRecordedLosses(); }
  ~GenericPSTAsset() override;

 private:
  std::wstring displayText;
  std::wstring itemName;
};

}  // namespace OrvaneMIMEEngineCommon
