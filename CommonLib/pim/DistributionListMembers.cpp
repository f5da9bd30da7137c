#include "pim/DistributionListMembers.h"

#include <algorithm>
#include <cwctype>
#include <exception>

#include "core/TextConversion.h"
#include "pstdb/ltp/ndb_node_view.h"
#include "pstdb/ltp/pst.h"
#include "pstdb/ndb/byte_reader.h"
#include "pstdb/ndb/util.h"

namespace OrvaneMIMEEngineCommon {

namespace {

constexpr std::uint8_t kOneOffProvider[16] = {0x81, 0x2B, 0x1F, 0xA4, 0xBE, 0xA3, 0x10, 0x19,
                                              0x9D, 0x6E, 0x00, 0xDD, 0x01, 0x0F, 0x54, 0x02};
constexpr std::uint8_t kWrappedProvider[16] = {0xC0, 0x91, 0xAD, 0xD3, 0x51, 0x9D, 0xCF, 0x11,
                                               0xA4, 0xA9, 0x00, 0xAA, 0x00, 0x47, 0xFA, 0xA4};
constexpr std::uint16_t kOneOffUnicode = 0x8000;
// Low four bits of a wrapped entry's type.
constexpr std::uint8_t kWrappedOneOff = 0x0;
constexpr std::uint8_t kWrappedContact = 0x3;
constexpr std::uint8_t kWrappedList = 0x4;
// Length of a message entry ID of a personal-folder file: flags, the store's
// record key, the message's node id.
constexpr std::size_t kPSTMessageEntryIdSize = 24;

bool HasProvider(std::span<const std::uint8_t> bytes, const std::uint8_t (&provider)[16]) {
  return bytes.size() >= 20 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 0 &&
         std::equal(std::begin(provider), std::end(provider), bytes.begin() + 4);
}

// A NUL-terminated string of the entry; one that runs to the end is taken whole.
std::wstring TakeString(pstdb::byte_reader& reader, bool unicode,
                        const OrvaneStringUtilities::TextEncodingInfoPtr& encoding) {
  const auto rest = reader.data().subspan(reader.position());
  if (unicode) {
    std::size_t units = 0;
    while (2 * units + 1 < rest.size() && (rest[2 * units] != 0 || rest[2 * units + 1] != 0)) ++units;
    const std::size_t used = std::min(rest.size(), 2 * units + 2);
    reader.skip(used);
    return OrvaneStringUtilities::UTF16LEBytesToWString(rest.data(), 2 * units);
  }
  std::size_t n = 0;
  while (n < rest.size() && rest[n] != 0) ++n;
  reader.skip(std::min(rest.size(), n + 1));
  if (encoding) return OrvaneStringUtilities::MultiBytesToWString(std::vector<unsigned char>(rest.begin(), rest.begin() + n), encoding);
  return std::wstring(rest.begin(), rest.begin() + n);
}

bool SameAddress(const std::wstring& a, const std::wstring& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
           return std::towlower(x) == std::towlower(y);
         });
}

// The contact or list a wrapped entry points at, when it lies in this file.
std::shared_ptr<pstdb::message> OpenTarget(pstdb::message& list, std::span<const std::uint8_t> entryId,
                                           const std::vector<std::uint8_t>& storeRecordKey) {
  if (entryId.size() != kPSTMessageEntryIdSize) return nullptr;
  pstdb::byte_reader reader(entryId, "member entry ID");
  if (reader.u32() != 0) return nullptr;
  const auto provider = reader.bytes(16);
  if (!storeRecordKey.empty() &&
      (storeRecordKey.size() != 16 || !std::equal(provider.begin(), provider.end(), storeRecordKey.begin())))
    return nullptr;
  const std::uint32_t nid = reader.u32();
  if ((nid & 0x1F) != pstdb::nid_type_message) return nullptr;
  const auto& node = list.get_property_bag().get_node();
  auto db = node ? node->database() : nullptr;
  if (!db) return nullptr;
  return pstdb::make_message_ptr(pstdb::lookup_node_view(db, nid), nullptr);
}

std::wstring ReadText(const pstdb::property_bag& bag, pstdb::prop_tag tag) {
  return bag.has_property(tag) ? pstdb::read_prop_wstring(bag, tag) : std::wstring();
}

}  // namespace

std::optional<OneOffEntry> ParseOneOffEntryId(std::span<const std::uint8_t> bytes,
                                              const OrvaneStringUtilities::TextEncodingInfoPtr& encoding) {
  if (!HasProvider(bytes, kOneOffProvider) || bytes.size() < 24) return std::nullopt;
  pstdb::byte_reader reader(bytes, "one-off entry ID");
  reader.skip(20);
  reader.u16();  // version
  const bool unicode = (reader.u16() & kOneOffUnicode) != 0;
  OneOffEntry entry;
  entry.name = TakeString(reader, unicode, encoding);
  entry.addressType = TakeString(reader, unicode, encoding);
  entry.address = TakeString(reader, unicode, encoding);
  return entry;
}

std::optional<WrappedEntry> ParseWrappedEntryId(std::span<const std::uint8_t> bytes) {
  if (!HasProvider(bytes, kWrappedProvider) || bytes.size() < 21) return std::nullopt;
  return WrappedEntry{bytes[20], bytes.subspan(21)};
}

std::vector<std::span<const std::uint8_t>> SplitMultiValuedBinary(std::span<const std::uint8_t> bytes) {
  std::vector<std::span<const std::uint8_t>> values;
  if (bytes.empty()) return values;
  pstdb::byte_reader reader(bytes, "multi-valued binary property");
  const std::uint32_t count = reader.u32();
  if (count > reader.remaining() / 4)
    throw pstdb::database_corrupt("multi-valued binary property: " + std::to_string(count) + " values in " +
                                  std::to_string(bytes.size()) + " bytes");
  std::vector<std::uint32_t> offsets(count);
  for (auto& offset : offsets) offset = reader.u32();
  values.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t begin = offsets[i];
    const std::uint64_t end = i + 1 < count ? offsets[i + 1] : bytes.size();
    if (end < begin)
      throw pstdb::database_corrupt("multi-valued binary property: value " + std::to_string(i) + " ends at " +
                                    std::to_string(end) + " before its start " + std::to_string(begin));
    values.push_back(reader.slice(begin, end - begin, "value " + std::to_string(i)).data());
  }
  return values;
}

std::vector<DistributionListMember> ReadDistributionListMembers(
    pstdb::message& list, std::uint32_t membersTag, std::uint32_t oneOffTag,
    const std::vector<std::uint8_t>& storeRecordKey, const OrvaneStringUtilities::TextEncodingInfoPtr& encoding,
    const std::function<std::wstring(pstdb::message&, int)>& contactEmail, ItemLosses& losses) {
  const auto& bag = list.get_property_bag();
  // Each property on its own: a damaged one costs only itself, and the other
  // still names the members.
  const auto values = [&](std::uint32_t tag, const char* name, std::vector<std::uint8_t>& storage) {
    return ReadOrRecord(losses, UnitOfProperty{tag, name}, std::vector<std::span<const std::uint8_t>>(), [&] {
      if (tag != 0 && bag.has_property(tag)) storage = bag.value_bytes(tag);
      return SplitMultiValuedBinary(storage);
    });
  };
  std::vector<std::uint8_t> memberBytes, oneOffBytes;
  const auto members = values(membersTag, "distribution list members", memberBytes);
  const auto oneOffs = values(oneOffTag, "distribution list one-off members", oneOffBytes);

  std::vector<DistributionListMember> result;
  const std::size_t count = std::max(members.size(), oneOffs.size());
  for (std::size_t i = 0; i < count; ++i) {
    DistributionListMember member;
    std::optional<OneOffEntry> snapshot;
    if (i < oneOffs.size()) snapshot = ParseOneOffEntryId(oneOffs[i], encoding);
    std::optional<WrappedEntry> wrapped;
    if (i < members.size()) {
      if (!snapshot) snapshot = ParseOneOffEntryId(members[i], encoding);
      wrapped = ParseWrappedEntryId(members[i]);
      if (!snapshot && wrapped && (wrapped->type & 0x0F) == kWrappedOneOff)
        snapshot = ParseOneOffEntryId(wrapped->embedded, encoding);
    }
    if (snapshot) member = {snapshot->name, snapshot->addressType, snapshot->address};

    const std::uint8_t kind = wrapped ? wrapped->type & 0x0F : 0;
    if (kind == kWrappedContact || kind == kWrappedList) {
      try {
        if (auto target = OpenTarget(list, wrapped->embedded, storeRecordKey)) {
          const auto& targetBag = target->get_property_bag();
          std::wstring name = ReadText(targetBag, pstdb::tag_display_name);
          if (name.empty()) name = ReadText(targetBag, pstdb::tag_subject);
          if (!name.empty()) member.name = name;
          if (kind == kWrappedContact && contactEmail) {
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
    }
    if (!member.name.empty() || !member.address.empty()) result.push_back(std::move(member));
  }
  return result;
}

}  // namespace OrvaneMIMEEngineCommon
