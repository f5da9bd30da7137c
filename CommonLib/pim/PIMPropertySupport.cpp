#include "pim/PIMPropertySupport.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "core/TextConversion.h"
#include "mime/CompressedRTF.h"
#include "mime/HTMLToText.h"
#include "mime/RTFToHTML.h"
#include "pim/ICalTime.h"
#include "pstdb/ltp/property_tags.h"
#include "pstdb/ndb/exceptions.h"
#include "pstdb/ndb/hex.h"

namespace OrvaneMIMEEngineCommon {

using namespace pstdb::tags;

std::optional<std::int64_t> ReadInstantOrRecord(ItemLosses& losses, const pstdb::const_property_object& object,
                                                pstdb::prop_tag tag) {
  if (tag == 0) return std::nullopt;
  return ReadOrRecord(losses, UnitOfProperty{tag}, std::optional<std::int64_t>(),
                      [&] { return ReadPropInstant(object, tag); });
}

std::optional<std::vector<std::wstring>> ReadStringsOrRecord(ItemLosses& losses,
                                                             const pstdb::const_property_object& object,
                                                             pstdb::prop_tag tag, const char* name) {
  if (tag == 0 || !object.has_property(tag)) return std::nullopt;
  return ReadOrRecord(losses, UnitOfProperty{tag, name}, std::optional<std::vector<std::wstring>>(),
                      [&] { return std::optional(pstdb::ReadMultiStringProp(object, tag)); });
}

void UnresolvedNamedRows::Add(const NamedPropertyRow& row, std::string cause) {
  if (std::find(rows.begin(), rows.end(), &row) != rows.end()) return;
  rows.push_back(&row);
  if (why.empty()) why = std::move(cause);
}

std::uint32_t ResolveNamedTag(const pstdb::name_id_map& map, const NamedPropertyRow& row, bool* failed,
                              std::string* why) {
  try {
    // An unknown name leaves its lines out.
    const std::optional<std::uint16_t> id =
        row.name ? map.try_find_prop_id(*row.set, row.name) : map.try_find_prop_id_by_number(*row.set, row.id);
    return id ? pstdb::make_tag(*id, row.type) : 0;
  } catch (const std::exception& e) {
    if (failed) *failed = true;
    if (why) *why = DescribeReadError(e);
    return 0;  // so does a damaged map
  }
}

void ResolveNamedTags(const pstdb::name_id_map& map, const NamedPropertyRow* rows, std::size_t count,
                      std::uint32_t* tags, UnresolvedNamedRows* unresolved) {
  struct Kept {
    std::uint64_t version;
    const NamedPropertyRow* rows;
    std::vector<std::uint32_t> tags;
  };
  static std::mutex mutex;
  static auto* kept = new std::vector<Kept>;  // never destroyed: items may convert at exit
  const std::uint64_t version = map.version();
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (const Kept& k : *kept)
      if (k.version == version && k.rows == rows && k.tags.size() == count) {
        std::copy(k.tags.begin(), k.tags.end(), tags);
        return;
      }
  }
  bool failed = false;
  for (std::size_t i = 0; i < count; ++i) {
    bool rowFailed = false;
    std::string why;
    tags[i] = ResolveNamedTag(map, rows[i], &rowFailed, &why);
    if (rowFailed && unresolved) unresolved->Add(rows[i], std::move(why));
    failed = failed || rowFailed;
  }
  if (failed) return;
  std::lock_guard<std::mutex> lock(mutex);
  // A few tables of rows over the maps of the files open at once.
  constexpr std::size_t kKeptTables = 16;
  if (kept->size() >= kKeptTables) kept->erase(kept->begin());
  kept->push_back({version, rows, std::vector<std::uint32_t>(tags, tags + count)});
}

void ResolveWithoutMap(const NamedPropertyRow* rows, std::size_t count, std::uint32_t* tags, const std::exception& e,
                       UnresolvedNamedRows* unresolved) {
  for (std::size_t i = 0; i < count; ++i) {
    const NamedPropertyRow& row = rows[i];
    // PS_MAPI numbers below 0x8000 are plain tags: no map is needed for them.
    if (*row.set == pstdb::ps_mapi && !row.name && row.id < 0x8000) {
      tags[i] = pstdb::make_tag(static_cast<std::uint16_t>(row.id), row.type);
      continue;
    }
    tags[i] = 0;
    if (unresolved) unresolved->Add(row, DescribeReadError(e));
  }
}

namespace {

struct NamedLabel {
  const pstdb::guid* set;
  std::uint32_t id;
  const char* label;
};

using namespace pstdb::named_props;

// What the readers make of each named property, in the words of the item.
// nullptr: resolved with the rest but never written, so never lost.
constexpr NamedLabel kNamedLabels[] = {
    {&psetid_address, lid_address_800e, nullptr},
    {&psetid_appointment, lid_appointment_start_whole, "start and end"},
    {&psetid_appointment, lid_appointment_end_whole, "start and end"},
    {&psetid_appointment, lid_appointment_duration, "start and end"},
    {&psetid_appointment, lid_appointment_all_day, "all-day flag"},
    {&psetid_appointment, lid_location, "location"},
    {&psetid_appointment, lid_recurring, "recurrence"},
    {&psetid_appointment, lid_appointment_recurrence, "recurrence"},
    {&psetid_appointment, lid_time_zone_description, "time zone"},
    {&psetid_appointment, lid_time_zone_structure, "time zone"},
    {&psetid_appointment, lid_busy_status, "busy status"},
    {&psetid_appointment, lid_appointment_sequence, "sequence number"},
    {&psetid_common, lid_private, "private flag"},
    {&psetid_common, lid_reminder_set, "reminder"},
    {&psetid_common, lid_reminder_minutes_before_start, "reminder"},
    {&psetid_common, lid_common_start, "start and due dates"},
    {&psetid_common, lid_common_end, "start and due dates"},
    {&psetid_common, lid_billing_information, "billing information"},
    {&psetid_task, lid_task_start_date, "start and due dates"},
    {&psetid_task, lid_task_due_date, "start and due dates"},
    {&psetid_task, lid_task_status, "status and completion"},
    {&psetid_task, lid_percent_complete, "status and completion"},
    {&psetid_task, lid_task_date_completed, "status and completion"},
    {&psetid_task, lid_task_complete, "status and completion"},
    {&psetid_task, lid_task_recurrence, "recurrence"},
    {&psetid_task, lid_task_recurring, "recurrence"},
    {&psetid_address, lid_mailing_address_selector, "postal addresses"},
    {&psetid_address, lid_home_address, "postal addresses"},
    {&psetid_address, lid_work_address, "postal addresses"},
    {&psetid_address, lid_other_address, "postal addresses"},
    {&psetid_address, lid_work_address_street, "postal addresses"},
    {&psetid_address, lid_work_address_city, "postal addresses"},
    {&psetid_address, lid_work_address_state, "postal addresses"},
    {&psetid_address, lid_work_address_postal_code, "postal addresses"},
    {&psetid_address, lid_work_address_country, "postal addresses"},
    {&psetid_address, lid_work_address_post_office_box, "postal addresses"},
    {&psetid_address, lid_email1_display_name, "e-mail addresses"},
    {&psetid_address, lid_email1_address_type, "e-mail addresses"},
    {&psetid_address, lid_email1_address, "e-mail addresses"},
    {&psetid_address, lid_email1_original_display_name, "e-mail addresses"},
    {&psetid_address, lid_email2_display_name, "e-mail addresses"},
    {&psetid_address, lid_email2_address_type, "e-mail addresses"},
    {&psetid_address, lid_email2_address, "e-mail addresses"},
    {&psetid_address, lid_email2_original_display_name, "e-mail addresses"},
    {&psetid_address, lid_email3_display_name, "e-mail addresses"},
    {&psetid_address, lid_email3_address_type, "e-mail addresses"},
    {&psetid_address, lid_email3_address, "e-mail addresses"},
    {&psetid_address, lid_email3_original_display_name, "e-mail addresses"},
    {&psetid_address, lid_instant_messaging_address, "instant messaging address"},
    {&psetid_address, lid_distribution_list_members, "list members"},
    {&psetid_address, lid_distribution_list_one_off_members, "list members"},
};

// Whether the object holds a property whose id is a named one.
bool HoldsNamedProperties(const pstdb::const_property_object& item) {
  try {
    const auto tags = item.tag_list();
    return std::any_of(tags.begin(), tags.end(), [](pstdb::prop_tag tag) { return pstdb::tag_id(tag) >= 0x8000; });
  } catch (const std::exception&) {
    return true;  // cannot tell: what it wanted is taken as lost
  }
}

}  // namespace

std::string NamedPropertyLabel(const NamedPropertyRow& row) {
  if (row.name) {
    if (*row.set == pstdb::ps_public_strings && std::wstring_view(row.name) == pstdb::name_keywords)
      return "categories";
    return OrvaneStringUtilities::WStringToUTF8(row.name);
  }
  for (const NamedLabel& entry : kNamedLabels)
    if (entry.id == row.id && *entry.set == *row.set) return entry.label ? entry.label : std::string();
  return "named property " + pstdb::to_hex(row.id) + " of " + row.set->to_string();
}

void RecordUnresolvedNamedRows(ItemLosses& losses, const pstdb::const_property_object& item,
                               const UnresolvedNamedRows& unresolved,
                               const std::function<bool(const NamedPropertyRow&)>& keep) {
  std::vector<std::string> labels;
  for (const NamedPropertyRow* row : unresolved.rows) {
    if (keep && !keep(*row)) continue;
    std::string label = NamedPropertyLabel(*row);
    if (!label.empty() && std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(std::move(label));
  }
  if ((labels.empty() && unresolved.pages.empty()) || !HoldsNamedProperties(item)) return;
  for (const pstdb::block_damage& page : unresolved.pages)
    losses.Record(page.unit(), page.describe("the file's name-to-id map"));
  if (labels.empty()) return;
  std::string what = "named properties (";
  for (std::size_t i = 0; i < labels.size(); ++i) what += (i ? ", " : "") + labels[i];
  losses.Record(what + ")", "the file's name-to-id map cannot be read: " + unresolved.why);
}

OrvaneStringUtilities::TextEncodingInfoPtr BodySourceEncoding(const pstdb::const_property_object& object,
                                                              pstdb::prop_tag tag, std::int32_t defaultCodePage) {
  using namespace OrvaneStringUtilities;
  if (!object.has_property(tag)) return nullptr;
  if (object.value_type(tag) != pstdb::prop_type_string8) return GetUTF16LEEncoding();
  if (object.has_property(tag_internet_cpid)) {
    if (auto enc = FindEncodingByCodePage(static_cast<std::int32_t>(object.value_u32(tag_internet_cpid)));
        enc && enc->IsSupported())
      return enc;
  }
  auto enc = FindEncodingByCodePage(defaultCodePage);
  return enc && enc->IsSupported() ? enc : nullptr;
}

namespace {

bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The charset named by a meta element near the start of an HTML text.
OrvaneStringUtilities::TextEncodingInfoPtr MetaCharset(const std::string& html) {
  std::string head = html.substr(0, 8192);
  std::transform(head.begin(), head.end(), head.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  for (auto at = head.find("<meta"); at != std::string::npos; at = head.find("<meta", at + 5)) {
    const auto close = head.find('>', at);
    const auto cs = head.find("charset", at);
    if (cs == std::string::npos || (close != std::string::npos && cs > close)) continue;
    auto p = cs + 7;
    while (p < head.size() && (head[p] == ' ' || head[p] == '=' || head[p] == '"' || head[p] == '\'')) ++p;
    auto q = p;
    while (q < head.size() && (std::isalnum(static_cast<unsigned char>(head[q])) || head[q] == '-' || head[q] == '_' ||
                               head[q] == ':' || head[q] == '.'))
      ++q;
    const std::string name = head.substr(p, q - p);
    if (name.empty()) continue;
    for (const auto& [page, enc] : OrvaneStringUtilities::GetAllEncodings())
      if (enc && enc->IsSupported() && EqualsIgnoreCase(enc->GetCharsetName(), name)) return enc;
    return nullptr;
  }
  return nullptr;
}

// Text of the body as FormattedBodyText gives it: without blanks, no-break
// spaces (U+00A0) and line ends around it, as Outlook writes paragraphs of
// them around the text; none when nothing else is left.
std::optional<std::string> Trimmed(std::string_view view) {
  for (bool trimmed = true; trimmed && !view.empty();) {
    trimmed = false;
    for (std::string_view blank : {" ", "\t", "\r", "\n", "\xC2\xA0"}) {
      if (view.starts_with(blank)) view.remove_prefix(blank.size()), trimmed = true;
      if (view.ends_with(blank)) view.remove_suffix(blank.size()), trimmed = true;
    }
  }
  return view.empty() ? std::nullopt : std::optional<std::string>(view);
}

// A body form whose text no HTML reader could make: thrown through the kept
// renderings, so that none is kept for it, to FormattedBodyText.
class TextNotMade : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The trimmed text of UTF-8 HTML; an empty page (Outlook writes one for many
// items) is told by a scan of its markup, without parsing it. Throws
// TextNotMade, with `why`, when the page cannot be read.
std::optional<std::string> HTMLText(const std::string& html, const char* why) {
  if (HTMLHoldsNoText(html)) return std::nullopt;
  std::string text;
  if (!ConvertHTMLToText(html, text)) throw TextNotMade(why);
  return Trimmed(text);
}

constexpr char kHTMLNotMade[] = "the HTML body could not be made into text";
constexpr char kRTFNotMade[] = "the RTF body could not be made into text";

// The texts of the bodies rendered last, found by the bytes they were made
// from: the items of a series repeat one body. Shared by the threads of a run.
class RenderedBodies {
 public:
  // The text `render` gives for `source`, rendered once while it is kept. What
  // `render` throws is passed on and nothing is kept; nor is a text made while
  // `keep` was set false (one whose making must be told each time).
  template <class Render>
  std::optional<std::string> Get(std::string_view source, Render&& render, const bool& keep = true) {
    const std::size_t hash = std::hash<std::string_view>()(source);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const Entry& e : entries_)
        if (e.hash == hash && e.source == source) return e.text;
    }
    std::optional<std::string> text = render();
    if (!keep || source.size() > kMaxSource) return text;
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_.size() >= kMaxEntries) entries_.erase(entries_.begin());
    entries_.push_back({hash, std::string(source), text});
    return text;
  }

 private:
  // Bodies of a series are small; a few dozen kept cost a few megabytes at most.
  static constexpr std::size_t kMaxEntries = 32;
  static constexpr std::size_t kMaxSource = 128 * 1024;
  struct Entry {
    std::size_t hash;
    std::string source;
    std::optional<std::string> text;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;  // oldest first
};

RenderedBodies& RenderedHTML() {
  static auto* kept = new RenderedBodies;  // never destroyed: items may convert at exit
  return *kept;
}

RenderedBodies& RenderedRTF() {
  static auto* kept = new RenderedBodies;
  return *kept;
}

// The RTF body's trimmed text: decompressed, made HTML, then text. Empty when
// the stream holds no RTF. A header read past is recorded in `losses`. Throws
// CompressedRTFError and the property layer's errors.
std::optional<std::string> RTFBodyText(ItemLosses& losses, const pstdb::const_property_object& object) {
  if (!object.has_property(tag_rtf_compressed)) return std::nullopt;
  TellStoredType(object, tag_rtf_compressed, "RTF body");
  const std::vector<std::uint8_t> compressed = object.value_bytes(tag_rtf_compressed);
  const std::string_view source(reinterpret_cast<const char*>(compressed.data()), compressed.size());
  // A stream read past its header is rendered (and told) again each time.
  bool keep = true;
  return RenderedRTF().Get(
      source,
      [&]() -> std::optional<std::string> {
        std::vector<std::uint8_t> rtf, html;
        std::vector<RtfPicture> pictures;  // not shown: the text has no place for them
        std::string headerFault;
        DecompressRTF(compressed, rtf, pictures, &headerFault);
        if (!headerFault.empty()) {
          keep = false;
          losses.Record(PropertyUnit(tag_rtf_compressed, "RTF body"), std::move(headerFault));
        }
        if (rtf.empty() || !ConvertRTFToHTML(rtf, html)) return std::nullopt;
        return HTMLText(std::string(html.begin(), html.end()), kRTFNotMade);
      },
      keep);
}

// Code pages whose bytes below 0x80 are ASCII: a text of such bytes alone is
// UTF-8 already.
bool KeepsAscii(std::int32_t codePage) {
  return codePage == 20127 || codePage == 874 || (codePage >= 1250 && codePage <= 1258) ||
         (codePage >= 28591 && codePage <= 28605 && codePage != 28600 && codePage != 28601 && codePage != 28602 &&
          codePage != 28604);
}

bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The HTML body (0x1013) as UTF-8: decoded by the message's internet code page
// when known, else by the page's own meta charset, else taken as UTF-8. Bytes a
// damaged data tree cannot give are read past and recorded as the HTML body
// written incomplete.
std::optional<std::string> HTMLBodyUTF8(ItemLosses& losses, const pstdb::property_bag& object) {
  using namespace OrvaneStringUtilities;
  if (!object.has_property(tag_html)) return std::nullopt;
  pstdb::data_gaps gaps;
  const std::vector<unsigned char> bytes = object.value_bytes(tag_html, gaps);
  const bool unicode = HtmlIsUnicodeText(object, tag_html, bytes);
  losses.RecordGaps(PropertyUnit(tag_html, "HTML body"), gaps, object.value_size(tag_html));
  TextEncodingInfoPtr source;
  if (unicode) source = GetUTF16LEEncoding();
  if (!source && object.has_property(tag_internet_cpid))
    if (auto enc = FindEncodingByCodePage(static_cast<std::int32_t>(object.value_u32(tag_internet_cpid)));
        enc && enc->IsSupported())
      source = enc;
  std::string html(bytes.begin(), bytes.end());
  if (!source) source = MetaCharset(html);
  if (source && source->GetCodePage() != 65001 && !(KeepsAscii(source->GetCodePage()) && IsAscii(html)))
    html = MultiBytesToUTF8(bytes, source);
  return html;
}

}  // namespace

std::optional<std::string> FormattedBodyText(ItemLosses& losses, const pstdb::property_bag& object,
                                             const char* textName) {
  // Why the first form whose text could not be made failed: a loss only when
  // no other form gives the text.
  std::optional<std::string> unmade;
  const auto made = [&unmade](auto&& text) -> std::optional<std::string> {
    try {
      return text();
    } catch (const TextNotMade& e) {
      if (!unmade) unmade = e.what();
      return std::nullopt;
    }
  };
  if (auto text = ReadOrRecord(losses, UnitOfProperty{tag_html, "HTML body"}, std::optional<std::string>(), [&] {
        const std::optional<std::string> html = HTMLBodyUTF8(losses, object);
        return html ? made([&] { return RenderedHTML().Get(*html, [&] { return HTMLText(*html, kHTMLNotMade); }); })
                    : std::nullopt;
      }))
    return text;
  auto text = ReadOrRecord(losses, UnitOfProperty{tag_rtf_compressed, "RTF body"}, std::optional<std::string>(),
                           [&] { return made([&] { return RTFBodyText(losses, object); }); });
  if (!text && unmade) losses.Record(textName, *unmade);
  return text;
}

std::string ReadPropUTF8(const pstdb::const_property_object& object, pstdb::prop_tag tag) {
  if (!object.has_property(tag)) return {};
  return OrvaneStringUtilities::WStringToUTF8(pstdb::read_prop_wstring(object, tag));
}

std::string CleanParameterText(const std::wstring& text) {
  const auto changed = [](wchar_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c == L'"'; };
  if (std::none_of(text.begin(), text.end(), changed)) return OrvaneStringUtilities::WStringToUTF8(text);
  std::wstring kept;
  kept.reserve(text.size());
  for (wchar_t c : text) {
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) continue;
    kept += c == L'"' ? L'\'' : c;
  }
  return OrvaneStringUtilities::WStringToUTF8(kept);
}

}  // namespace OrvaneMIMEEngineCommon
