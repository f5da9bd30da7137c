#include "pim/PIMPropertySupport.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "core/TextConversion.h"
#include "pim/ICalTime.h"
#include "pstdb/ndb/exceptions.h"

namespace OrvaneMIMEEngineCommon {

const pstdb::guid kPropertySetAddress = pstdb::guid::from_string("{00062004-0000-0000-C000-000000000046}");
const pstdb::guid kPropertySetAppointment = pstdb::guid::from_string("{00062002-0000-0000-C000-000000000046}");
const pstdb::guid kPropertySetCommon = pstdb::guid::from_string("{00062008-0000-0000-C000-000000000046}");
const pstdb::guid kPropertySetTask = pstdb::guid::from_string("{00062003-0000-0000-C000-000000000046}");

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

std::uint32_t ResolveNamedTag(const pstdb::name_id_map& map, const NamedPropertyRow& row, bool* failed) {
  try {
    // An unknown name leaves its lines out.
    const std::optional<std::uint16_t> id =
        row.name ? map.try_find_prop_id(*row.set, row.name) : map.try_find_prop_id_by_number(*row.set, row.id);
    return id ? (static_cast<std::uint32_t>(*id) << 16) | row.type : 0;
  } catch (const std::exception&) {
    if (failed) *failed = true;
    return 0;  // so does a damaged map
  }
}

void ResolveNamedTags(const pstdb::name_id_map& map, const NamedPropertyRow* rows, std::size_t count,
                      std::uint32_t* tags) {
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
  for (std::size_t i = 0; i < count; ++i) tags[i] = ResolveNamedTag(map, rows[i], &failed);
  if (failed) return;
  std::lock_guard<std::mutex> lock(mutex);
  // A few tables of rows over the maps of the files open at once.
  constexpr std::size_t kKeptTables = 16;
  if (kept->size() >= kKeptTables) kept->erase(kept->begin());
  kept->push_back({version, rows, std::vector<std::uint32_t>(tags, tags + count)});
}

OrvaneStringUtilities::TextEncodingInfoPtr BodySourceEncoding(const pstdb::const_property_object& object,
                                                              pstdb::prop_tag tag, std::int32_t defaultCodePage) {
  using namespace OrvaneStringUtilities;
  if (!object.has_property(tag)) return nullptr;
  if (object.value_type(tag) != pstdb::prop_type_string8) return GetUTF16LEEncoding();
  constexpr pstdb::prop_tag kInternetCodePage = 0x3FDE0003;
  if (object.has_property(kInternetCodePage)) {
    if (auto enc = FindEncodingByCodePage(static_cast<std::int32_t>(object.value_u32(kInternetCodePage)));
        enc && enc->IsSupported())
      return enc;
  }
  auto enc = FindEncodingByCodePage(defaultCodePage);
  return enc && enc->IsSupported() ? enc : nullptr;
}

std::string ReadPropUTF8(const pstdb::const_property_object& object, pstdb::prop_tag tag) {
  if (!object.has_property(tag)) return {};
  return OrvaneStringUtilities::WStringToUTF8(pstdb::read_prop_wstring(object, tag));
}

std::string CleanParameterText(const std::wstring& text) {
  std::wstring kept;
  kept.reserve(text.size());
  for (wchar_t c : text) {
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) continue;
    kept += c == L'"' ? L'\'' : c;
  }
  return OrvaneStringUtilities::WStringToUTF8(kept);
}

namespace {

// A byte that is a whole unit of folding: not CR (a line end may start there),
// not a backslash (it pairs with the next byte), not the lead of a UTF-8 sequence.
bool IsSingleByteUnit(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b != '\r' && b != '\\' && b < 0xC0;
}

// RFC 2425 and RFC 5545: 75 octets a line, the line break not counted.
constexpr std::size_t kFoldLimit = 75;

// Folds the line [i, end) of `text`, which holds no CR LF.
void FoldLongLine(const std::string& text, std::size_t i, std::size_t end, std::string& out) {
  std::size_t column = 0;
  while (i < end) {
    // A run of one-byte units is appended a line's room at a time.
    if (IsSingleByteUnit(text[i])) {
      std::size_t runEnd = i + 1;
      while (runEnd < end && IsSingleByteUnit(text[runEnd])) ++runEnd;
      while (i < runEnd) {
        if (column >= kFoldLimit) {
          out += "\r\n ";
          column = 1;
        }
        const std::size_t n = std::min(runEnd - i, kFoldLimit - column);
        out.append(text, i, n);
        column += n;
        i += n;
      }
      continue;
    }
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t unit = 1;
    // An escape pairs a backslash with one ASCII byte; a backslash a parameter
    // value keeps as it is may stand before the lead byte of a character.
    if (b == '\\' && i + 1 < end && text[i + 1] != '\r' && static_cast<unsigned char>(text[i + 1]) < 0x80) {
      unit = 2;
    } else if (b >= 0xC0) {
      while (i + unit < end && unit < 4 && (static_cast<unsigned char>(text[i + unit]) & 0xC0) == 0x80) ++unit;
    }
    if (column > 1 && column + unit > kFoldLimit) {
      out += "\r\n ";
      column = 1;
    }
    out.append(text, i, unit);
    column += unit;
    i += unit;
  }
}

}  // namespace

std::string FoldContentLines(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t crlf = text.find("\r\n", i);
    const std::size_t end = crlf == std::string::npos ? text.size() : crlf;
    const std::size_t next = crlf == std::string::npos ? text.size() : crlf + 2;
    // Most lines fit and go out whole, their line end with them.
    if (end - i <= kFoldLimit) {
      out.append(text, i, next - i);
    } else {
      FoldLongLine(text, i, end, out);
      out.append(text, end, next - end);
    }
    i = next;
  }
  return out;
}

}  // namespace OrvaneMIMEEngineCommon
