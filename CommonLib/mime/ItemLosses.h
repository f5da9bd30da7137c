#pragma once
// What the rendering of one item left out, one entry per unit (a property, an
// attachment, a recipient row, an embedded message, a body form) that could not
// be read. Renderers record into one; the conversion log shows each entry as
// "WARNING: " + what + ": " + why under the item's lines.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pstdb/ltp/property_bag.h"

namespace OrvaneMIMEEngineCommon {

struct ItemLoss {
  std::string what;  // "property 0x8002101F", "attachment 1 (report.pdf)", "recipient row 2"
  std::string why;   // the reading error, as DescribeReadError gives it
  // False for a notice about a unit written whole (a message no table lists):
  // it is logged but does not make the item incomplete.
  bool lost = true;

  bool operator==(const ItemLoss&) const = default;
};

// Whether any entry is a loss (not only notices).
bool AnyLost(const std::vector<ItemLoss>& entries);

class ItemLosses {
 public:
  // Entries kept per item: a damaged table can fail row after row, and the
  // log needs only to show that it did. Past this, one last entry counts the rest.
  static constexpr std::size_t kMaxEntries = 100;

  // An entry equal to one already recorded is not added again (a unit read
  // twice by one rendering is lost once).
  void Record(std::string what, std::string why);
  void Record(std::string what, const std::exception& e);
  void Notice(std::string what, std::string why);
  // `what` as written short, when reading its `size`-byte value met the gaps
  // of a damaged data tree ("written incomplete: 1 of its 53760 bytes could
  // not be read"); nothing when there were none.
  void RecordGaps(std::string what, const pstdb::data_gaps& gaps, std::uint64_t size);
  // Appends the entries of `other`, each `what` followed by `suffix`.
  void Append(const ItemLosses& other, const std::string& suffix = std::string());

  const std::vector<ItemLoss>& Entries() const { return entries_; }
  bool Empty() const { return entries_.empty(); }
  bool AnyLost() const { return OrvaneMIMEEngineCommon::AnyLost(entries_); }
  void Clear() {
    entries_.clear();
    beyondLimit_ = 0;
  }
  std::vector<ItemLoss> Take() {
    beyondLimit_ = 0;
    return std::exchange(entries_, {});
  }
  bool operator==(const ItemLosses&) const = default;

 private:
  void Add(ItemLoss loss);
  std::vector<ItemLoss> entries_;
  std::size_t beyondLimit_ = 0;
};

// "WARNING: " + what + ": " + why.
std::string LossLine(const ItemLoss& loss);

// The text of a reading error of the property layer: a missing key names the
// key ("node or tag 0x2000a4 not found", "block 0x1a40 not found").
std::string DescribeReadError(const std::exception& e);

// "property 0x8002101F", or "property 0x8002101F (categories)" with a name.
std::string PropertyUnit(std::uint32_t tag, const char* name = nullptr);

// Runs `read`; when it throws, records `what` as lost and gives `fallback`.
// For the unit reads of a renderer, so one unreadable unit costs only itself.
template <class T, class Read>
T ReadOrRecord(ItemLosses& losses, const std::string& what, T fallback, Read&& read) {
  try {
    return read();
  } catch (const std::exception& e) {
    losses.Record(what, e);
    return fallback;
  }
}

// A property as a unit of ReadOrRecord: its PropertyUnit text is made only
// when it is lost (most reads succeed, and the text costs allocations).
struct UnitOfProperty {
  std::uint32_t tag;
  const char* name = nullptr;
};

template <class T, class Read>
T ReadOrRecord(ItemLosses& losses, UnitOfProperty what, T fallback, Read&& read) {
  try {
    return read();
  } catch (const std::exception& e) {
    losses.Record(PropertyUnit(what.tag, what.name), e);
    return fallback;
  }
}

// "0x001F (Unicode text)": a stored property type as the log names it.
std::string PropertyTypeName(std::uint16_t type);

// A property whose tag says how it is read whatever type it is stored with (an
// RTF body is binary): when stored with another type, tells the item through
// `object` that it was read by its tag's type. `name` as for PropertyUnit.
void TellStoredType(const pstdb::const_property_object& object, pstdb::prop_tag tag, const char* name);

// Whether the HTML body `bytes`, stored with `object`'s type for `tag`, are
// read as Unicode text: stored with the Unicode type, an even number of bytes
// beginning with a character below U+0100 or a byte order mark, as HTML written
// in UTF-16 does. Bytes of another kind are the bytes the tag's type reads, which
// the item is told.
bool HtmlIsUnicodeText(const pstdb::const_property_object& object, pstdb::prop_tag tag,
                       std::span<const std::uint8_t> bytes);

// "attachment 2 (report.pdf)" for the attachment of table row `row` (from 0):
// the name (long file name, else file name, else display name) is left off
// when none can be read or `bag` is empty. The name is as stored: whoever
// shows it on one line escapes it.
std::string AttachmentUnit(std::uint64_t row, const pstdb::const_property_object* bag);

// A string property as wide text; empty when absent, and when unreadable,
// which is recorded as the loss of that property.
std::wstring ReadTextOrRecord(ItemLosses& losses, const pstdb::const_property_object& object, pstdb::prop_tag tag);

}  // namespace OrvaneMIMEEngineCommon
