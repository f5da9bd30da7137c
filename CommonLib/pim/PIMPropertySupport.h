#pragma once
// Property reads shared by the vCard, iCalendar and note writers.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/TextEncoding.h"
#include "mime/ItemLosses.h"
#include "pstdb/ltp/name_id_map.h"
#include "pstdb/ltp/named_properties.h"
#include "pstdb/ltp/property_bag.h"
#include "pstdb/ltp/property_tags.h"
#include "pstdb/ndb/block_damage.h"

namespace OrvaneMIMEEngineCommon {

// One named property to resolve: a number in a property set, or a name when
// `name` is set; the type goes into the low half of the resolved tag.
struct NamedPropertyRow {
  const pstdb::guid* set;
  std::uint32_t id;
  const wchar_t* name;
  std::uint16_t type;
};

// A row for a property that is not named: the map gives back its own tag.
constexpr NamedPropertyRow MapiPropertyRow(pstdb::prop_tag tag) {
  return {&pstdb::ps_mapi, pstdb::tag_id(tag), nullptr, pstdb::tag_type(tag)};
}

// The rows of a table that a damaged map could not resolve (their tags are
// 0), and why: what an item that holds named properties may have lost.
struct UnresolvedNamedRows {
  std::vector<const NamedPropertyRow*> rows;
  std::string why;  // the first failure, as DescribeReadError gives it
  // Damaged B-tree pages a map in use was found through: its answers may be
  // wrong, as an item's found through such a page may be.
  std::vector<pstdb::block_damage> pages;

  void Add(const NamedPropertyRow& row, std::string cause);
  bool Empty() const { return rows.empty(); }
};

// (property id << 16) | type, or 0 when the map has no such entry. A map
// that fails to answer (damage) also gives 0, and sets *failed when given,
// and *why to the failure when given.
std::uint32_t ResolveNamedTag(const pstdb::name_id_map& map, const NamedPropertyRow& row, bool* failed = nullptr,
                              std::string* why = nullptr);

// ResolveNamedTag of each of `count` rows into `tags`. The answers for a table
// of rows are kept per version of the map: every contact and calendar item
// resolves the same table again. Answers from a map that failed are not kept;
// the rows it failed on are added to `unresolved` when given.
void ResolveNamedTags(const pstdb::name_id_map& map, const NamedPropertyRow* rows, std::size_t count,
                      std::uint32_t* tags, UnresolvedNamedRows* unresolved = nullptr);

// For a file whose map cannot be opened (`e`): the rows of plain MAPI
// properties get their own tags, every named row 0 and is added to `unresolved`.
void ResolveWithoutMap(const NamedPropertyRow* rows, std::size_t count, std::uint32_t* tags, const std::exception& e,
                       UnresolvedNamedRows* unresolved);

// Whether a body holds only blanks, line ends and NULs: such a plain body gives
// way to the HTML or RTF one.
inline bool IsBlankText(std::string_view text) {
  return text.find_first_not_of(std::string_view(" \t\r\n\0", 5)) == std::string_view::npos;
}

// Whether `row` is one of the `count` rows of `table`. Compared with std::less:
// the rows of other tables lie in other arrays, which `<` does not order.
inline bool IsRowOf(const NamedPropertyRow& row, const NamedPropertyRow* table, std::size_t count) {
  const std::less<const NamedPropertyRow*> before;
  return !before(&row, table) && before(&row, table + count);
}

// The named property of a row in plain words ("start and end", "recurrence",
// "e-mail addresses"), or its set and number where it has none; empty for one
// that is never written.
std::string NamedPropertyLabel(const NamedPropertyRow& row);

// Records in `losses` the named properties of `rows` the map could not
// resolve, as one entry that names them, and each damaged page the map was
// found through, when `item` holds any named property (an id from 0x8000): an
// item without one lost nothing by it. `keep` says which rows the item's
// rendering wanted (all when empty).
void RecordUnresolvedNamedRows(ItemLosses& losses, const pstdb::const_property_object& item,
                               const UnresolvedNamedRows& unresolved,
                               const std::function<bool(const NamedPropertyRow&)>& keep = nullptr);

// The encoding a body stored under `tag` is read with: UTF-16LE when it is
// stored as a wide string; else the message's internet code page (0x3FDE)
// when known and supported; else `defaultCodePage`. Empty when unusable.
OrvaneStringUtilities::TextEncodingInfoPtr BodySourceEncoding(const pstdb::const_property_object& object,
                                                              pstdb::prop_tag tag, std::int32_t defaultCodePage);

// The text of a body held in a formatted form only, as UTF-8 plain text
// without blanks or line ends around it: the HTML body (0x1013), else the
// compressed RTF body (0x1009) through its HTML. The HTML body's bytes are
// decoded by the message's internet code page when known, else by the page's
// own meta charset, else taken as UTF-8. Empty when the item holds neither,
// or neither has text. A form that cannot be read is recorded in `losses` and
// the next is tried; when a form could be read but no reader could make its
// text, and no other form gives one, `textName` (the text the caller makes:
// "description") is recorded as lost.
std::optional<std::string> FormattedBodyText(ItemLosses& losses, const pstdb::property_bag& bag,
                                             const char* textName);

// The string property as UTF-8, empty when missing.
std::string ReadPropUTF8(const pstdb::const_property_object& object, pstdb::prop_tag tag);

// A date (seconds since 1970) or a multi-valued string property; empty when
// absent, and when unreadable, which is recorded in `losses` (under `name`).
std::optional<std::int64_t> ReadInstantOrRecord(ItemLosses& losses, const pstdb::const_property_object& object,
                                                pstdb::prop_tag tag);
std::optional<std::vector<std::wstring>> ReadStringsOrRecord(ItemLosses& losses,
                                                             const pstdb::const_property_object& object,
                                                             pstdb::prop_tag tag, const char* name);

// A parameter value safe between double quotes: CR, LF and other control
// characters dropped, '"' turned into '\''.
std::string CleanParameterText(const std::wstring& text);

}  // namespace OrvaneMIMEEngineCommon
