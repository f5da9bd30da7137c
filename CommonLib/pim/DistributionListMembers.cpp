#include "pim/DistributionListMembers.h"

#include <algorithm>
#include <cwctype>
#include <exception>

#include "core/TextConversion.h"
#include "pstdb/ltp/entry_id.h"
#include "pstdb/ltp/ndb_node_view.h"
#include "pstdb/ltp/pst.h"
#include "pstdb/ndb/block_damage.h"
#include "pstdb/ndb/util.h"

namespace OrvaneMIMEEngineCommon {

namespace {

// A one-off entry's strings as text: UTF-16LE when the entry says so, else
// 8-bit in `encoding` (Latin-1 when empty).
std::wstring EntryText(std::span<const std::uint8_t> bytes, bool unicode,
                       const OrvaneStringUtilities::TextEncodingInfoPtr& encoding) {
  if (unicode) return OrvaneStringUtilities::UTF16LEBytesToWString(bytes.data(), bytes.size());
  if (encoding)
    return OrvaneStringUtilities::MultiBytesToWString(std::vector<unsigned char>(bytes.begin(), bytes.end()), encoding);
  return std::wstring(bytes.begin(), bytes.end());
}

// The member a one-off entry ID names, or nothing when the bytes are not one.
std::optional<DistributionListMember> OneOffMember(std::span<const std::uint8_t> bytes,
                                                   const OrvaneStringUtilities::TextEncodingInfoPtr& encoding) {
  const auto entry = pstdb::parse_one_off_entry_id(bytes);
  if (!entry) return std::nullopt;
  return DistributionListMember{EntryText(entry->name, entry->unicode, encoding),
                                EntryText(entry->address_type, entry->unicode, encoding),
                                EntryText(entry->address, entry->unicode, encoding)};
}

bool SameAddress(const std::wstring& a, const std::wstring& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
           return std::towlower(x) == std::towlower(y);
         });
}

// The contact or list a wrapped entry points at, when it lies in this file.
// Its views tell `damage` of each damaged block they read.
std::shared_ptr<pstdb::message> OpenTarget(pstdb::message& list, std::span<const std::uint8_t> entryId,
                                           const std::vector<std::uint8_t>& storeRecordKey,
                                           std::shared_ptr<pstdb::block_damage_log> damage) {
  const auto id = pstdb::parse_store_entry_id(entryId);
  if (!id) return nullptr;
  if (!storeRecordKey.empty() && (storeRecordKey.size() != 16 ||
                                  !std::equal(id->record_key.begin(), id->record_key.end(), storeRecordKey.begin())))
    return nullptr;
  if (pstdb::get_nid_type(id->nid) != pstdb::nid_type_message) return nullptr;
  const auto& node = list.get_property_bag().get_node();
  auto db = node ? node->database() : nullptr;
  if (!db) return nullptr;
  return pstdb::make_message_ptr(pstdb::lookup_node_view(db, id->nid, std::move(damage)), nullptr);
}

std::wstring ReadText(const pstdb::property_bag& bag, pstdb::prop_tag tag) {
  return bag.has_property(tag) ? pstdb::read_prop_wstring(bag, tag) : std::wstring();
}

}  // namespace

std::vector<DistributionListMember> ReadDistributionListMembers(
    pstdb::message& list, std::uint32_t membersTag, std::uint32_t oneOffTag,
    const std::vector<std::uint8_t>& storeRecordKey, const OrvaneStringUtilities::TextEncodingInfoPtr& encoding,
    const std::function<std::wstring(pstdb::message&, int)>& contactEmail, ItemLosses& losses) {
  const auto& bag = list.get_property_bag();
  // Each property on its own: a damaged one costs only itself, and the other
  // still names the members.
  const auto values = [&](std::uint32_t tag, const char* name) {
    return ReadOrRecord(losses, UnitOfProperty{tag, name}, std::vector<std::vector<std::uint8_t>>(), [&] {
      // An empty value holds no members.
      if (tag == 0 || !bag.has_property(tag) || bag.value_size(tag) == 0)
        return std::vector<std::vector<std::uint8_t>>();
      return pstdb::read_mv_variable_prop(bag, tag);
    });
  };
  const auto members = values(membersTag, "distribution list members");
  const auto oneOffs = values(oneOffTag, "distribution list one-off members");

  std::vector<DistributionListMember> result;
  const std::size_t count = std::max(members.size(), oneOffs.size());
  for (std::size_t i = 0; i < count; ++i) {
    std::optional<DistributionListMember> snapshot;
    if (i < oneOffs.size()) snapshot = OneOffMember(oneOffs[i], encoding);
    std::optional<pstdb::wrapped_entry_id> wrapped;
    if (i < members.size()) {
      if (!snapshot) snapshot = OneOffMember(members[i], encoding);
      wrapped = pstdb::parse_wrapped_entry_id(members[i]);
      if (!snapshot && wrapped && (wrapped->type & 0x0F) == pstdb::wrapped_one_off)
        snapshot = OneOffMember(wrapped->embedded, encoding);
    }
    DistributionListMember member = snapshot.value_or(DistributionListMember{});

    const std::uint8_t kind = wrapped ? wrapped->type & 0x0F : 0;
    if (kind == pstdb::wrapped_contact || kind == pstdb::wrapped_list) {
      // The list copies what it reads of the contact: a damaged block of it is
      // the list's loss too, not only the contact's.
      auto damage = std::make_shared<pstdb::block_damage_log>();
      try {
        if (auto target = OpenTarget(list, wrapped->embedded, storeRecordKey, damage)) {
          const auto& targetBag = target->get_property_bag();
          std::wstring name = ReadText(targetBag, pstdb::tag_display_name);
          if (name.empty()) name = ReadText(targetBag, pstdb::tag_subject);
          if (!name.empty()) member.name = name;
          if (kind == pstdb::wrapped_contact && contactEmail) {
            // The address the snapshot names when the contact still has it,
            // else the one the entry's type picks (bits 4-6: 4 to 6 are the
            // first to third e-mail address; the others are fax numbers).
            std::wstring address;
            for (int k = 0; k < 3 && address.empty(); ++k) {
              const std::wstring candidate = contactEmail(*target, k);
              if (!candidate.empty() && SameAddress(candidate, member.address)) address = candidate;
            }
            const int slot = (wrapped->type >> 4) & 0x7;
            if (address.empty() && slot >= 4 && slot <= 6) address = contactEmail(*target, slot - 4);
            if (address.empty() && member.address.empty()) address = contactEmail(*target, 0);
            if (!address.empty()) {
              member.address = address;
              member.addressType = L"SMTP";
            }
          }
        }
      } catch (const std::exception&) {
        // A contact that is gone or damaged: the snapshot stands.
      }
      for (const auto& d : damage->entries())
        losses.Record("list member " + std::to_string(i + 1), d.unit() + ": " + d.describe());
    }
    if (!member.name.empty() || !member.address.empty()) result.push_back(std::move(member));
  }
  return result;
}

}  // namespace OrvaneMIMEEngineCommon
