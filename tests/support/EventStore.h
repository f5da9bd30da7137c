#pragma once
// A personal-folder file written with our PST writer whose appointments carry
// attachments, for the iCalendar side: sizes no fixture has.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "assets/AssetTypes.h"
#include "assets/pst/PSTAssetFolder.h"
#include "assets/pst/PSTAssetStore.h"
#include "pim/PIMPropertySupport.h"
#include "pstdb/ltp/pst.h"
#include "pstwrite/PSTMessageCopy.h"
#include "support/PSTTestStore.h"

namespace orvtest {

struct EventAttachment {
  std::wstring name;
  std::vector<std::uint8_t> data;
};

// One appointment per entry, each with its attachments in order (by value);
// the node ids of the appointments.
inline std::vector<std::uint32_t> WriteEventStore(const std::filesystem::path& path,
                                                  const std::vector<std::vector<EventAttachment>>& events) {
  using namespace OrvaneMIMEEngineCommon;
  std::vector<std::uint32_t> ids;
  auto store = OpenPSTStore(path, true);
  auto file = store->GetPSTFile();
  const std::uint32_t start =
      (static_cast<std::uint32_t>(MapNamedPropById(file->store_name_id_map(), pstdb::psetid_appointment, 0x820D, true))
       << 16) | 0x0040;
  auto calendar = std::dynamic_pointer_cast<PSTAssetFolder>(store->GetDefaultFolderMutable(AssetKindCalendarEvent, true));
  for (std::size_t i = 0; i < events.size(); ++i) {
    auto event = calendar->CreatePSTMessage(calendar->GetPSTFolder(), L"IPM.Appointment");
    auto& bag = event->get_property_bag();
    bag.write_wstring_prop(pstdb::tag_subject, L"Event " + std::to_wstring(i + 1));
    bag.write_u64_prop(start, 1577872800ULL * 10000000ULL + 116444736000000000ULL);  // 2020-01-01 10:00 UTC
    if (!events[i].empty()) EnsureAttachmentTable(*event);
    for (const auto& attached : events[i]) {
      std::uint32_t id = 0;
      pstdb::property_bag attachment = CreateAttachment(*event, id);
      attachment.write_inline_prop(pstdb::tag_attach_method, 1);
      attachment.write_wstring_prop(pstdb::tag_attach_long_filename, attached.name);
      attachment.write_binary_prop(pstdb::tag_attach_data_bin, attached.data);
      attachment.save();
    }
    MessageSave(event);
    ids.push_back(event->get_id());
  }
  calendar->EndWrite(nullptr, nullptr, nullptr);
  store->CommitWrites(nullptr);
  store->Close(nullptr, nullptr);
  return ids;
}

// Bytes that differ from line to line of their base64 (a run of one byte would not).
inline std::vector<std::uint8_t> PatternBytes(std::size_t size) {
  std::vector<std::uint8_t> data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  return data;
}

}  // namespace orvtest
