#pragma once
// PSTAssetSource: what every PST asset keeps of where it came from (the message,
// shared, and the store, weak), with the accessors its renderers use, and the
// property reads the PST assets share for their texts.
#include <cstdint>
#include <exception>
#include <memory>
#include <ostream>
#include <string>

#include "assets/RenderAhead.h"
#include "mime/ItemLosses.h"
#include "pstdb/ltp/message.h"
#include "pstdb/ltp/name_id_map.h"
#include "pstdb/ltp/property_bag.h"
#include "pstdb/ltp/pst.h"
#include "pstdb/ndb/block_damage.h"

namespace OrvaneMIMEEngineCommon {

class PSTAssetStore;

class PSTAssetSource {
 public:
  // What a renderer may rely on:
  // - GetMessage: the source message, never empty, alive as long as the asset.
  const std::shared_ptr<pstdb::message>& GetMessage() const { return message_; }
  // - GetStore: the owning store, or empty once it is gone (renderers then report failure).
  std::shared_ptr<PSTAssetStore> GetStore() const { return store_.lock(); }
  // - GetPSTFile: the store's open file (for converters' ResolveNamedProperties); empty when closed.
  std::shared_ptr<pstdb::pst> GetPSTFile() const;
  // - IsUnicodeStore: the store's Unicode flag (false when the store is gone).
  bool IsUnicodeStore() const;
  // - GetDefaultCodePage: code page of the store's default encoding; 1252 when it has none or is gone.
  std::int32_t GetDefaultCodePage() const;
  // - GetNameIdMap: the file's named-property map; nullptr when the store is closed or has none;
  //   valid while the GetPSTFile() pointer is held.
  pstdb::name_id_map* GetNameIdMap() const;
  // - ResolveNamedProperty: id << 16 | type of a numeric named property, 0 when unresolved.
  pstdb::prop_tag ResolveNamedProperty(const pstdb::guid& set, std::uint32_t longId, std::uint16_t type) const;

  // PR_MESSAGE_SIZE as signed 32-bit widened; 0 when absent.
  std::int64_t MessageSize() const;

  // What reading the item's texts and rendering it left out since the last call,
  // then each damaged block its reads met and each part the reader left out:
  // the file's damage stays with the item, so each call tells it (a block kept
  // by the message is not read again).
  std::vector<ItemLoss> TakeRecordedLosses();
  // The log the views of the message tell of damaged blocks (lookup_node_view).
  void SetDamageLog(std::shared_ptr<const pstdb::block_damage_log> log) { damage_ = std::move(log); }
  // Notes something about the item for the log that costs it nothing.
  void Notice(std::string what, std::string why) { losses_.Notice(std::move(what), std::move(why)); }
  // Notes a doubt about the item: it is written, counted incomplete.
  void Doubt(std::string what, std::string why) { losses_.Record(std::move(what), std::move(why)); }

 protected:
  PSTAssetSource(const std::shared_ptr<PSTAssetStore>& store, std::shared_ptr<pstdb::message> message);
  ~PSTAssetSource();

  // Copies the message into a message of a file being written (CopyPSTMessage),
  // recording what it leaves out; false on any other failure, never throws.
  bool CopyMessageTo(pstdb::pst& destFile, const std::shared_ptr<pstdb::message>& destMessage);

  // The message as iCalendar text (a VEVENT, or a VTODO for a task), written
  // as PSTAppointmentToICSConverter::Convert writes: streamed when `out` can
  // take back what it was given, else whole; what could not be read is left
  // out and recorded.
  bool WriteICalendarText(std::ostream& out, const void* reserved1, bool task);

  // Renders ahead through `write`, the asset's own writer of that form.
  bool RenderAheadWith(const RenderRequest& request, RenderBudget& budget,
                       const std::function<bool(std::ostream&)>& write) {
    return ahead_.Render(request, losses_, budget, write);
  }
  // A writer's first step: the rendering made ahead for it, when there is one.
  std::optional<bool> ServeAhead(const RenderRequest& request, std::ostream& out);
  std::optional<bool> ServeAhead(const RenderRequest& request, const std::shared_ptr<OVDataStreamOut>& out);

  std::shared_ptr<pstdb::message> message_;
  std::weak_ptr<PSTAssetStore> store_;
  ItemLosses losses_;
  std::shared_ptr<const pstdb::block_damage_log> damage_;
  RenderAheadSlot ahead_;
};

// The text of an error of the property layer for a log line; a missing key
// names the key ("node or tag 0x2000a4 not found", "property 0x37 not found").
std::wstring DescribePSTError(const std::exception& e);

// The reads below give what they would for an absent property when the value
// cannot be read, and record that loss in `losses` (see ReadTextOrRecord).

// The subject (tag_subject) without the reply/forward marker (U+0001 and a length
// character in front); empty when absent.
std::wstring ReadSubjectText(ItemLosses& losses, const pstdb::const_property_object& obj);
// A date property as display text (FormatDisplayDate, no zone): empty when
// absent or outside what a date can be. FILETIME and PT_APPTIME (days since
// 1899-12-30) are both read.
std::wstring ReadDisplayDate(ItemLosses& losses, const pstdb::const_property_object& obj, pstdb::prop_tag tag);
// A date property as seconds since 1970 (FILETIME or PT_APPTIME); false when
// absent or not a representable date. Throws the property layer's errors.
bool ReadPropDate(const pstdb::const_property_object& obj, pstdb::prop_tag tag, std::int64_t& seconds);
// "From : " + sender name (+ " <" + address + ">") + "\r\nDate : " + submit time
// + "\r\nSubject : " + subject: the display text of mail and generic items.
std::wstring MailDisplayText(ItemLosses& losses, const pstdb::const_property_object& obj);

}  // namespace OrvaneMIMEEngineCommon
