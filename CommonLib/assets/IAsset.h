#pragma once
// Assets: one item of a store folder, seen through the interface of its kind.
// The typed interfaces inherit IAsset virtually, so a shared IAsset turns into a
// typed one with dynamic_pointer_cast (empty when the asset is not of that kind).
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "assets/AssetTypes.h"
#include "assets/RenderAhead.h"
#include "mime/ItemLosses.h"

namespace pstdb {
class pst;
class message;
}  // namespace pstdb

namespace OrvaneMIMEEngineCommon {

class OVDataStreamOut;

class IAsset {
 public:
  virtual ~IAsset() = default;
  // Several lines describing the item, for the progress presenter and the log.
  virtual std::wstring GetDisplayText() = 0;
  // File-system-safe name of the item, the base of output file names.
  virtual std::wstring GetItemName() = 0;
  // The item's AssetKind.
  virtual std::int32_t GetAssetType() = 0;
  virtual std::uint16_t GetAssetFlags() { return flags; }
  // Item size in bytes as the source reports it.
  virtual std::int64_t GetSize() = 0;
  // Reserved rendering; nothing calls it.
  virtual std::int32_t ConvertToXML(std::ostream& out) = 0;
  // What the renderings since the last call left out or noticed, in order;
  // the conversion driver logs them under the item. Empties the list.
  virtual std::vector<ItemLoss> TakeLosses() { return {}; }
  // Renders the item now, into memory, as the writer `request` names would
  // (see RenderAhead.h); that writer then gives those bytes and losses. Called
  // on a worker thread while nothing else reaches this asset. False when the
  // asset does not render ahead, or not in that form, or the budget is spent.
  virtual bool RenderAhead(const RenderRequest& request, RenderBudget& budget) {
    (void)request;
    (void)budget;
    return false;
  }

 protected:
  std::uint16_t flags = 0;
};

class IEmailAsset : public virtual IAsset {
 public:
  std::int32_t GetAssetType() override { return AssetKindEmail; }
  virtual std::string GetMessageId() = 0;
  // Appends the message as one mbox entry.
  virtual bool WriteMIME(std::ostream& out) = 0;
  // Writes the message's MIME text.
  virtual bool WriteMIMEToDataStream(std::shared_ptr<OVDataStreamOut> out) = 0;
  // Fills a message freshly created in a personal-folder file being written.
  virtual bool CopyToPSTMessage(pstdb::pst& destFile, std::shared_ptr<pstdb::message> destMessage) = 0;
  ~IEmailAsset() override = default;
};

class IContactAsset : public virtual IAsset {
 public:
  std::int32_t GetAssetType() override { return AssetKindContact; }
  virtual std::string GetItemId() = 0;
  virtual bool WriteVCard(std::ostream& out, std::int32_t option) = 0;
  virtual bool CopyToPSTMessage(pstdb::pst& destFile, std::shared_ptr<pstdb::message> destMessage) = 0;
  ~IContactAsset() override = default;
};

class ICalendarEventAsset : public virtual IAsset {
 public:
  std::int32_t GetAssetType() override { return AssetKindCalendarEvent; }
  virtual std::string GetItemId() = 0;
  // The two pointers are reserved; no implementation reads them.
  virtual bool WriteICalendar(std::ostream& out, const void* reserved1, const void* reserved2) = 0;
  virtual bool CopyToPSTMessage(pstdb::pst& destFile, std::shared_ptr<pstdb::message> destMessage) = 0;
  ~ICalendarEventAsset() override = default;
};

class ITaskAsset : public virtual IAsset {
 public:
  std::int32_t GetAssetType() override { return AssetKindTask; }
  virtual bool WriteICalendar(std::ostream& out, const void* reserved1, const void* reserved2) = 0;
  virtual bool CopyToPSTMessage(pstdb::pst& destFile, std::shared_ptr<pstdb::message> destMessage) = 0;
  ~ITaskAsset() override = default;
};

class INoteAsset : public virtual IAsset {
 public:
  std::int32_t GetAssetType() override { return AssetKindNote; }
  virtual bool WriteText(std::ostream& out) = 0;
  virtual bool CopyToPSTMessage(pstdb::pst& destFile, std::shared_ptr<pstdb::message> destMessage) = 0;
  ~INoteAsset() override = default;
};

class IJournalAsset : public virtual IAsset {
 public:
  std::int32_t GetAssetType() override { return AssetKindJournal; }
  virtual bool CopyToPSTMessage(pstdb::pst& destFile, std::shared_ptr<pstdb::message> destMessage) = 0;
  ~IJournalAsset() override = default;
};

}  // namespace OrvaneMIMEEngineCommon
