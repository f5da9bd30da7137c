/*
 * Each accessor locks the weak store pointer anew and falls back to a neutral value (null, false,
 * 0 or code page 1252) once the store is gone, so an asset never keeps its store alive. Losses
 * from rendering, iCalendar conversion and copying collect in losses_ and leave through
 * TakeRecordedLosses, together with the damage log's blocks and parts. The free functions read
 * subject, dates and sender for display texts; the text and display-date reads record an
 * unreadable value instead of throwing.
 */
#include "assets/pst/PSTAssetSource.h"

#include <bit>
#include <cmath>
#include <ctime>
#include <exception>
#include <optional>
#include <sstream>

#include "assets/pst/PSTAssetStore.h"
#include "core/ControlCharacters.h"
#include "core/DateUtils.h"
#include "core/TextConversion.h"
#include "pim/PSTAppointmentToICSConverter.h"
#include "pstdb/ltp/message.h"
#include "pstdb/ltp/name_id_map.h"
#include "pstdb/ltp/property_tags.h"
#include "pstdb/ltp/pst.h"
#include "pstwrite/PSTMessageCopy.h"

namespace OrvaneMIMEEngineCommon {

using namespace pstdb::tags;

PSTAssetSource::PSTAssetSource(const std::shared_ptr<PSTAssetStore>& store, std::shared_ptr<pstdb::message> message)
    : message_(std::move(message)), store_(store) {}

PSTAssetSource::~PSTAssetSource() = default;

std::shared_ptr<pstdb::pst> PSTAssetSource::GetPSTFile() const {
  auto store = store_.lock();
  return store ? store->GetPSTFile() : nullptr;
}

bool PSTAssetSource::IsUnicodeStore() const {
  auto store = store_.lock();
  return store && store->IsUnicodeStore();
}

namespace {
// 1252 stands in both when no store is passed and when the store has no default encoding.
std::int32_t DefaultCodePage(PSTAssetStore* store) {
  auto encoding = store ? store->GetDefaultEncoding() : nullptr;
  return encoding ? static_cast<std::int32_t>(encoding->GetCodePage()) : 1252;
}
}  // namespace

std::int32_t PSTAssetSource::GetDefaultCodePage() const { return DefaultCodePage(store_.lock().get()); }

pstdb::name_id_map* PSTAssetSource::GetNameIdMap() const {
  auto store = store_.lock();
  return store ? store->GetNameIdMap() : nullptr;
}

// The file pointer is held for the whole lookup because the map lives inside it. Example: id
// 0x8001 with type 0x0003 gives tag 0x80010003.
pstdb::prop_tag PSTAssetSource::ResolveNamedProperty(const pstdb::guid& set, std::uint32_t longId,
                                                     std::uint16_t type) const {
  auto store = store_.lock();
  auto file = store ? store->GetPSTFile() : nullptr;  // keeps the map alive while it is read
  auto* map = store ? store->GetNameIdMap() : nullptr;
  if (!file || !map) return 0;
  try {
    // Not in this file's map: the property is simply absent.
    const std::optional<std::uint16_t> id = map->try_find_prop_id_by_number(set, longId);
    // An id of 0 is taken as unresolved, like a missing entry, so callers only ever test the tag
    // against 0.
    return !id || *id == 0 ? 0 : pstdb::make_tag(*id, type);
  } catch (const std::exception&) {
    return 0;  // the same for a damaged map
  }
}

std::int64_t PSTAssetSource::MessageSize() const {
  const auto& bag = message_->get_property_bag();
  if (!bag.has_property(tag_message_size)) return 0;
  // The unsigned value is narrowed to int32 before widening, so 0x80000000 comes out as
  // -2147483648, not 2147483648.
  return static_cast<std::int32_t>(bag.value_u32(tag_message_size));
}

std::vector<ItemLoss> PSTAssetSource::TakeRecordedLosses() {
  if (damage_) {
    // Take empties losses_, so the damage entries are recorded again on every call.
    for (const auto& d : damage_->entries()) losses_.Record(d.unit(), d.describe());
    for (const auto& part : damage_->part_losses()) losses_.Record(part.what, part.why);
  }
  return losses_.Take();
}

std::optional<bool> PSTAssetSource::ServeAhead(const RenderRequest& request, std::ostream& out) {
  return ahead_.Serve(request, losses_, [&out](const std::string& bytes) {
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The writer's success is the stream's state after the write, so a failed write shows up as
    // false.
    return out.good();
  });
}

std::optional<bool> PSTAssetSource::ServeAhead(const RenderRequest& request,
                                               const std::shared_ptr<OVDataStreamOut>& out) {
  return ahead_.Serve(request, losses_, [&out](const std::string& bytes) {
    // The stream is locked for each chunk written, not for the whole serve.
    OVDataLock<OVDataStreamOut> lock(out);
    return lock->Write(bytes.data(), bytes.size()) == bytes.size();
  });
}

bool PSTAssetSource::WriteICalendarText(std::ostream& out, const void* reserved1, bool task) {
  try {
    // The store looked up once, not once per question.
    const auto store = store_.lock();
    const auto file = store ? store->GetPSTFile() : nullptr;
    if (!file) return false;
    PSTAppointmentToICSConverter converter(false, store->IsUnicodeStore(), DefaultCodePage(store.get()));
    converter.ResolveNamedProperties(*file);
    converter.SetTask(task);
    const int converted = converter.Convert(out, nullptr, message_, nullptr, nullptr, reserved1);
    // The converter's losses are kept even when the conversion fails; only a throw from Convert
    // skips them.
    losses_.Append(converter.Losses());
    // Success needs both a zero result from Convert and a stream still good after it.
    return converted == 0 && out.good();
  } catch (const std::exception&) {
    return false;
  }
}

bool PSTAssetSource::CopyMessageTo(pstdb::pst& destFile, const std::shared_ptr<pstdb::message>& destMessage) {
  try {
    auto store = store_.lock();
    auto sourceFile = store ? store->GetPSTFile() : nullptr;
    if (!sourceFile || !message_ || !destMessage) return false;
    // CopyPSTMessage records what it leaves out into losses_; only a throw makes the copy fail.
    CopyPSTMessage(message_, *sourceFile, destMessage, destFile, losses_);
    return true;
  } catch (...) {
    // One item that cannot be copied fails alone.
    return false;
  }
}

std::wstring DescribePSTError(const std::exception& e) { return UTF8ToWString(DescribeReadError(e)); }

std::wstring ReadSubjectText(ItemLosses& losses, const pstdb::const_property_object& obj) {
  std::wstring subject = ReadTextOrRecord(losses, obj, tag_subject);
  // A reply or forward keeps its prefix length behind U+0001; it is not text.
  if (!subject.empty() && subject[0] == L'\x01') subject.erase(0, subject.size() >= 2 ? 2 : 1);
  return subject;
}

bool ReadPropDate(const pstdb::const_property_object& obj, pstdb::prop_tag tag, std::int64_t& seconds) {
  if (!obj.has_property(tag)) return false;
  const std::uint16_t type = obj.value_type(tag);
  const std::uint64_t raw = obj.value_u64(tag);
  if (type == pstdb::prop_type_apptime) {
    // OLE automation date: days since 1899-12-30 (25569 days before 1970).
    const double days = std::bit_cast<double>(raw);
    // Years 1 to 9999, the range a date can have; NaN fails both compares.
    if (!(days >= -693593.0 && days <= 2958465.99999)) return false;
    // Example: days 25570.5 is 1.5 days past 1970, so (25570.5 - 25569) * 86400 gives 129600
    // seconds.
    seconds = static_cast<std::int64_t>(std::llround((days - 25569.0) * 86400.0));
    return true;
  }
  // Any other type is read as a FILETIME: 100 ns ticks since 1601, less the ticks up to 1970,
  // divided by 10^7. Integer division rounds dates before 1970 toward 1970.
  seconds = (static_cast<std::int64_t>(raw) - 116444736000000000LL) / 10000000LL;
  return true;
}

std::wstring ReadDisplayDate(ItemLosses& losses, const pstdb::const_property_object& obj, pstdb::prop_tag tag) {
  std::int64_t seconds = 0;
  // Both an absent or out-of-range date and an unreadable one give empty text; only the unreadable
  // one is recorded as a loss.
  if (!ReadOrRecord(losses, UnitOfProperty{tag}, false, [&] { return ReadPropDate(obj, tag, seconds); }))
    return std::wstring();
  const std::time_t t = static_cast<std::time_t>(seconds);
  return FormatDisplayDate(&t, nullptr, false);
}

std::wstring MailDisplayText(ItemLosses& losses, const pstdb::const_property_object& obj) {
  std::wstring sender = ReadTextOrRecord(losses, obj, tag_sender_name);
  const std::wstring address = ReadTextOrRecord(losses, obj, tag_sender_email);
  if (!address.empty()) sender += L" <" + address + L">";
  // The item's own texts are escaped: a line break in a subject must not
  // become a line of the log.
  return L"From : " + EscapeControlCharacters(sender) + L"\r\nDate : " +
         ReadDisplayDate(losses, obj, tag_client_submit_time) + L"\r\nSubject : " +
         EscapeControlCharacters(ReadSubjectText(losses, obj));
}

}  // namespace OrvaneMIMEEngineCommon
