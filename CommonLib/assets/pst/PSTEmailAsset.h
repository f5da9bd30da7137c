#pragma once
// PSTEmailAsset: a mail message of a personal-folder file as an e-mail asset.
// Display text, item name and message id are made once, at construction.
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "assets/AssetBases.h"
#include "assets/pst/PSTAssetSource.h"

namespace OrvaneMIMEEngineCommon {

class PSTEmailAsset : public EmailAssetBase, public PSTAssetSource {
 public:
  // Reads sender name and address, submit time, subject and Internet message
  // id. Throws the property layer's errors for a damaged message.
  PSTEmailAsset(const std::shared_ptr<PSTAssetStore>& store, std::shared_ptr<pstdb::message> message);
  ~PSTEmailAsset() override;

  // Appends the message as one mbox entry (LF line ends, "From - " line first).
  bool WriteMIME(std::ostream& out) override;
  // Writes the message's EML bytes (CR LF line ends) in one Write; nothing on failure.
  bool WriteMIMEToDataStream(std::shared_ptr<OVDataStreamOut> out) override;
  // Never throws; false on failure.
  bool CopyToPSTMessage(pstdb::pst& destFile, std::shared_ptr<pstdb::message> destMessage) override;
  std::int64_t GetSize() override;
  std::vector<ItemLoss> TakeLosses() override { return TakeRecordedLosses(); }
  // EML and mbox forms.
  bool RenderAhead(const RenderRequest& request, RenderBudget& budget) override;
  // ConvertToXML is EmailAssetBase's (throws); GetAssetType is 2.

 private:
  // The EML bytes written straight to a stream that can take them back (a
  // rendering held in memory), without the chunk buffer of a file's stream.
  bool WriteEML(std::ostream& out);
};

}  // namespace OrvaneMIMEEngineCommon
