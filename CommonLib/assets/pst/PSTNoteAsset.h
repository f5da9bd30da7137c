#pragma once
// PSTNoteAsset: a sticky note of a personal-folder file as a note asset.
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "assets/AssetBases.h"
#include "assets/pst/PSTAssetSource.h"

namespace OrvaneMIMEEngineCommon {

class PSTNoteAsset : public NoteAssetBase, public PSTAssetSource {
 public:
  // Display text "Note\r\nSubject : " + subject. Throws the property layer's
  // errors for a damaged message.
  PSTNoteAsset(const std::shared_ptr<PSTAssetStore>& store, std::shared_ptr<pstdb::message> message);
  ~PSTNoteAsset() override;

  // The note as UTF-8 text.
  bool WriteText(std::ostream& out) override;
  // Never throws; false on failure.
  bool CopyToPSTMessage(pstdb::pst& destFile, std::shared_ptr<pstdb::message> destMessage) override;
  // 0.
  std::int32_t ConvertToXML(std::ostream& out) override;
  std::int64_t GetSize() override;
  std::vector<ItemLoss> TakeLosses() override { return TakeRecordedLosses(); }
  // The text form.
  bool RenderAhead(const RenderRequest& request, RenderBudget& budget) override;
  // GetAssetType is 6.
};

}  // namespace OrvaneMIMEEngineCommon
