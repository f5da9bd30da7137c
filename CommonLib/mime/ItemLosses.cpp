/*
 * Keeps the units an item's rendering could not read, and builds the log text for them from the
 * property layer's errors and names. Every entry, whether a loss or a notice, passes through Add.
 * Its duplicate check and cap therefore hold for Record, Notice, RecordGaps and Append alike.
 */
#include "mime/ItemLosses.h"

#include <algorithm>

#include "core/TextConversion.h"
#include "pstdb/ltp/property_tags.h"
#include "pstdb/ndb/exceptions.h"
#include "pstdb/ndb/hex.h"

namespace OrvaneMIMEEngineCommon {

using namespace pstdb::tags;

void ItemLosses::Add(ItemLoss loss) {
  // Equality covers what, why and lost together, so the same unit with a different reason becomes
  // a second entry.
  if (std::find(entries_.begin(), entries_.end(), loss) != entries_.end()) return;
  if (entries_.size() < kMaxEntries) {
    entries_.push_back(std::move(loss));
    return;
  }
  // From the 101st distinct entry on, one counting entry is pushed once, and from then on only its
  // why is rewritten. After 103 entries it reads "further units: 3 more could not be read". It
  // stays last because nothing else is pushed after it.
  if (beyondLimit_++ == 0) entries_.push_back({"further units", std::string(), true});
  entries_.back().why = std::to_string(beyondLimit_) + " more could not be read";
}

void ItemLosses::Record(std::string what, std::string why) { Add({std::move(what), std::move(why), true}); }

void ItemLosses::Record(std::string what, const std::exception& e) { Record(std::move(what), DescribeReadError(e)); }

void ItemLosses::RecordGaps(std::string what, const pstdb::data_gaps& gaps, std::uint64_t size) {
  if (gaps.empty()) return;
  Record(std::move(what), "written incomplete: " + std::to_string(gaps.missing()) + " of its " +
                              std::to_string(size) + " bytes could not be read");
}

void ItemLosses::Notice(std::string what, std::string why) { Add({std::move(what), std::move(why), false}); }

void ItemLosses::Append(const ItemLosses& other, const std::string& suffix) {
  // Because Add does the work, other's entries meet this list's duplicate check and cap; with an
  // empty suffix, an entry equal to one already here is dropped.
  for (const auto& entry : other.entries_) Add({entry.what + suffix, entry.why, entry.lost});
}

bool AnyLost(const std::vector<ItemLoss>& entries) {
  return std::any_of(entries.begin(), entries.end(), [](const ItemLoss& l) { return l.lost; });
}

std::string LossLine(const ItemLoss& loss) { return "WARNING: " + loss.what + ": " + loss.why; }

std::string DescribeReadError(const std::exception& e) {
  // A key the file may still hold but cannot be told right says why.
  const auto why = [](const auto& k) { return k.why().empty() ? std::string() : ": " + k.why(); };
  // Each key width has its own wording, and only the 16-bit property key leaves out the key's
  // reason. Any other exception gives its own message, or "unreadable data" when that message is
  // empty.
  if (auto* k = dynamic_cast<const pstdb::key_not_found<unsigned int>*>(&e))
    return "node or tag " + pstdb::to_hex(k->which()) + " not found" + why(*k);
  if (auto* k = dynamic_cast<const pstdb::key_not_found<unsigned short>*>(&e))
    return "property " + pstdb::to_hex(k->which()) + " not found";
  if (auto* k = dynamic_cast<const pstdb::key_not_found<unsigned long long>*>(&e))
    return "block " + pstdb::to_hex(k->which()) + " not found" + why(*k);
  const std::string text = e.what();
  return text.empty() ? std::string("unreadable data") : text;
}

std::string PropertyUnit(std::uint32_t tag, const char* name) {
  return pstdb::property_unit(tag) + (name ? std::string(" (") + name + ")" : std::string());
}

std::string PropertyTypeName(std::uint16_t type) { return pstdb::prop_type_name(type); }

void TellStoredType(const pstdb::const_property_object& object, pstdb::prop_tag tag, const char* name) {
  const auto stored = object.value_type(tag);
  // The cast keeps the tag's low 16 bits, its property type; a value stored with that same type is
  // not reported.
  const auto type = static_cast<std::uint16_t>(tag);
  if (stored == type) return;
  object.tell_loss(PropertyUnit(tag, name), "it is stored with type " + PropertyTypeName(stored) + ", not its tag's " +
                                                PropertyTypeName(type) + ": read as " + PropertyTypeName(type));
}

bool HtmlIsUnicodeText(const pstdb::const_property_object& object, pstdb::prop_tag tag,
                       std::span<const std::uint8_t> bytes) {
  if (object.value_type(tag) != pstdb::prop_type_unicode) return false;
  // The bytes must have an even length and be empty, have a zero second byte, or start with FF FE.
  // "<" in UTF-16LE is 3C 00 and passes, while 8-bit "<h" is 3C 68 and fails.
  const bool utf16 = bytes.size() % 2 == 0 && (bytes.size() < 2 || bytes[1] == 0 || (bytes[0] == 0xFF && bytes[1] == 0xFE));
  if (!utf16) TellStoredType(object, tag, "HTML body");
  return utf16;
}

std::wstring ReadTextOrRecord(ItemLosses& losses, const pstdb::const_property_object& object, pstdb::prop_tag tag) {
  // A missing property gives an empty string with no entry; only a throw from the check or the
  // read is recorded, under PropertyUnit's text.
  return ReadOrRecord(losses, UnitOfProperty{tag}, std::wstring(), [&] {
    return object.has_property(tag) ? pstdb::read_prop_wstring(object, tag) : std::wstring();
  });
}

std::string AttachmentUnit(std::uint64_t row, const pstdb::const_property_object* bag) {
  std::string unit = "attachment " + std::to_string(row + 1);
  if (!bag) return unit;
  // Row 0 is "attachment 1". The first name that reads and is not empty wins; an unreadable or
  // empty one passes on to the next tag.
  for (const pstdb::prop_tag tag : {tag_attach_long_filename, tag_attach_filename, tag_display_name}) {
    std::string name;
    try {
      if (bag->has_property(tag)) name = OrvaneStringUtilities::WStringToUTF8(pstdb::read_prop_wstring(*bag, tag));
    } catch (const std::exception&) {
      continue;  // the number alone still names the unit
    }
    if (!name.empty()) return unit + " (" + name + ")";
  }
  return unit;
}

}  // namespace OrvaneMIMEEngineCommon

