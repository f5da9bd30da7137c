#pragma once
// PSTJournalAsset: a journal entry of a personal-folder file. No output store
// takes it; it still has texts, a size and can be copied into another file.
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "assets/AssetBases.h"
#include "assets/pst/PSTAssetSource.h"

namespace OrvaneMIMEEngineCommon {

class PSTJournalAsset : public JournalAssetBase, public PSTAssetSource {
 public:
  // Display text "Journal Entry\r\nLog Type Description: " + log type (named
  // property lid_log_type_description) + "\r\nSubject: " + subject. Throws
  // the property layer's errors for a damaged message.
  PSTJournalAsset(const std::shared_ptr<PSTAssetStore>& store, std::shared_ptr<pstdb::message> message);
  ~PSTJournalAsset() override;

  // Never throws; false on failure.
  bool CopyToPSTMessage(pstdb::pst& destFile, std::shared_ptr<pstdb::message> destMessage) override;
  // 0.
  std::int32_t ConvertToXML(std::ostream& out) override;
  std::int64_t GetSize() override;
  std::vector<ItemLoss> TakeLosses() override { return TakeRecordedLosses(); }
  // GetAssetType is 7.
};

}  // namespace OrvaneMIMEEngineCommon
