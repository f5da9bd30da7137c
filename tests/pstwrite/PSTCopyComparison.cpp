/*
 * Compares a message read from one personal-folder file with its copy in another, property by
 * property, and collects one text line per difference. CompareCopiedMessage builds a Comparer,
 * which checks the message's properties, then its recipient rows, then its attachments, and
 * recurses into embedded messages. Each section is wrapped so that an exception becomes a
 * difference line instead of stopping the remaining checks. Source tags are translated into the
 * copy's tag space: named-property ids go through the two files' name-id maps, and string types
 * take the copy's ANSI or Unicode form. RowDisagreements checks the cells of a table row against
 * the properties of the object that row stands for.
 */
#include "PSTCopyComparison.h"

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <exception>
#include <set>
#include <typeinfo>

#include "core/TextConversion.h"
#include "pstdb/ltp/name_id_map.h"
#include "pstdb/ltp/node_view.h"
#include "pstdb/ndb/hex.h"

namespace orvtest {

namespace {

using pstdb::prop_tag;
using Bytes = std::vector<std::uint8_t>;

// The low 16 bits of each tag hold the property type, which TypeOf reads and WithType replaces.
constexpr prop_tag kMessageSize = 0x0E080003;
constexpr prop_tag kAttachSize = 0x0E200003;
constexpr prop_tag kAttachMethod = 0x37050003;
constexpr prop_tag kRenderingPosition = 0x370B0003;
constexpr prop_tag kAttachDataObject = 0x3701000D;
// The Unix epoch as a FILETIME in 100 ns ticks, subtracted so that ToSecond yields whole Unix
// seconds.
constexpr std::int64_t kFiletime1970 = 116444736000000000LL;

std::uint16_t TypeOf(prop_tag tag) { return static_cast<std::uint16_t>(tag & 0xFFFF); }
// Keeps the id half and swaps the type, e.g. 0x0037001E with type 0x001F gives 0x0037001F.
prop_tag WithType(prop_tag tag, std::uint16_t type) { return (tag & 0xFFFF0000u) | type; }
std::string Hex(std::uint64_t v) { return pstdb::to_hex(v); }

bool IsString(std::uint16_t type) { return type == pstdb::prop_type_string8 || type == pstdb::prop_type_unicode; }
bool IsMultiString(std::uint16_t type) {
  return type == pstdb::prop_type_mv_string8 || type == pstdb::prop_type_mv_unicode;
}

std::string NamedText(const pstdb::named_prop& p) {
  // Used only in difference lines: the set's text, then the quoted name or the hex number.
  return p.set.to_string() + (p.is_string ? " \"" + OrvaneStringUtilities::WStringToUTF8(p.name) + "\"" : " " + Hex(p.id));
}

// The raw text of a string value (no 0x01 pair dropped), without trailing NULs.
std::wstring RawText(const pstdb::const_property_object& obj, prop_tag tag) {
  const Bytes bytes = obj.value_bytes(tag);
  std::wstring text = obj.value_type(tag) == pstdb::prop_type_string8
                          ? pstdb::decode_string8(bytes.data(), bytes.size(), obj.text_encoding())
                          : OrvaneStringUtilities::UTF16LEBytesToWString(bytes.data(), bytes.size());
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return text;
}

// UTF-8 with control characters as \xNN.
std::string Printable(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) {
    // Control characters are escaped, so the U+0001 subject prefix shows as \x01\x01 in a
    // difference line.
    if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(c));
      out += buf;
    } else {
      out += OrvaneStringUtilities::WStringToUTF8(std::wstring(1, c));
    }
  }
  return out;
}

std::uint64_t ToSecond(std::uint64_t filetime) {
  // The value goes through a signed type so the epoch subtraction cannot wrap, and the division
  // truncates: 116444736015000000 gives 1, because 1.5 s drops to 1 s.
  return static_cast<std::uint64_t>((static_cast<std::int64_t>(filetime) - kFiletime1970) / 10000000);
}

// The cells of a table row that disagree with the properties of the object the row stands for.
std::vector<std::string> RowDisagreements(const pstdb::const_table_row& row, const pstdb::const_property_object& bag,
                                          const std::string& where) {
  std::vector<std::string> out;
  // Only cells whose object also has the tag are compared; a cell the object lacks is never
  // reported. The value width is chosen from the row's tag type, and booleans compare by
  // truthiness.
  for (prop_tag t : row.tag_list()) {
    if (!bag.has_property(t)) continue;
    const std::uint16_t type = TypeOf(t);
    bool same = true;
    if (IsString(type)) {
      same = RawText(row, t) == RawText(bag, t);
    } else if (type == pstdb::prop_type_boolean) {
      same = (row.value_u8(t) != 0) == (bag.value_u8(t) != 0);
    } else if (type == pstdb::prop_type_short) {
      same = row.value_u16(t) == bag.value_u16(t);
    } else if (type == pstdb::prop_type_long || type == pstdb::prop_type_error || type == pstdb::prop_type_float) {
      same = row.value_u32(t) == bag.value_u32(t);
    } else if (type == pstdb::prop_type_systime || type == pstdb::prop_type_longlong || type == pstdb::prop_type_double ||
               type == pstdb::prop_type_currency || type == pstdb::prop_type_apptime) {
      same = row.value_u64(t) == bag.value_u64(t);
    } else {
      same = row.value_bytes(t) == bag.value_bytes(t);
    }
    if (!same) out.push_back(where + " cell " + Hex(t) + " disagrees with the item's property");
  }
  return out;
}

class Comparer {
 public:
  // Keeps references, so both files must outlive the comparer; the source map resolves named ids
  // and the copy's map and variant shape the copy tags.
  Comparer(pstdb::pst& sourceFile, pstdb::pst& copyFile) : sourceFile_(sourceFile), copyFile_(copyFile) {}

  // Filled by every check in order; CompareCopiedMessage moves it out when done.
  std::vector<std::string> differences;

  void Message(pstdb::message& source, pstdb::message& copy, const std::string& where) {
    Guarded(where + ": properties", [&] {
      // The message size and four other fixed tags are excluded; object-typed properties are
      // skipped inside Properties.
      Properties(source.get_property_bag(), copy.get_property_bag(),
                 {kMessageSize, 0x6704000B, 0x6742000B, 0x67430014, 0x67F40014}, where);
    });
    Guarded(where + ": recipients", [&] { Recipients(source, copy, where); });
    Guarded(where + ": attachments", [&] { Attachments(source, copy, where); });
  }

 private:
  void Add(const std::string& where, const std::string& what) { differences.push_back(where + ": " + what); }

  template <typename F>
  void Guarded(const std::string& where, F&& compare) {
    try {
      compare();
    } catch (const std::exception& e) {
      Add(where, std::string("cannot be compared: ") + typeid(e).name() + " " + e.what());
    }
  }

  // The tag `t` of the source file has in the copy (named ids looked up, strings in
  // the copy's form); 0 when the copy's map lacks the named property.
  prop_tag CopyTag(prop_tag t, const std::string& where) {
    prop_tag u = t;
    // Ids from 0x8000 up are named: the source map gives the set and name or number, and the
    // copy's map gives that property's id there. For example, source 0x8005 may be 0x8012 in the
    // copy.
    if ((t >> 16) >= 0x8000) {
      const pstdb::named_prop p = sourceFile_.store_name_id_map().named_prop_of_id(static_cast<std::uint16_t>(t >> 16));
      try {
        u = (static_cast<prop_tag>(copyFile_.store_name_id_map().find_prop_id(p)) << 16) | TypeOf(t);
      } catch (const pstdb::key_not_found<pstdb::named_prop>&) {
        Add(where, "named property " + NamedText(p) + " (" + Hex(t) + ") is not in the copy's map");
        return 0;
      }
    }
    // String tags take the copy's variant, e.g. a PT_UNICODE source property becomes PT_STRING8 in
    // an ANSI copy.
    const bool ansi = copyFile_.get_db()->get_variant() == pstdb::db_variant::ansi;
    if (IsString(TypeOf(t))) u = WithType(u, ansi ? pstdb::prop_type_string8 : pstdb::prop_type_unicode);
    if (IsMultiString(TypeOf(t))) u = WithType(u, ansi ? pstdb::prop_type_mv_string8 : pstdb::prop_type_mv_unicode);
    return u;
  }

  void Properties(const pstdb::const_property_object& source, const pstdb::const_property_object& copy,
                  const std::set<prop_tag>& ignored, const std::string& where) {
    for (prop_tag t : source.tag_list()) {
      // `ignored` is matched against the source tag, before any translation.
      if (ignored.count(t) || TypeOf(t) == pstdb::prop_type_object) continue;
      const prop_tag u = CopyTag(t, where);
      // A zero tag means CopyTag already reported the missing name, so this property is not
      // counted a second time.
      if (u == 0) continue;
      const std::string name = Hex(t) + (u != t ? " (" + Hex(u) + " in the copy)" : std::string());
      if (!copy.has_property(u)) {
        Add(where, "property " + name + " is missing (" + std::to_string(source.value_size(t)) + " bytes)");
        continue;
      }
      // A per-property try lets the remaining properties still be compared after one value fails
      // to read.
      try {
        Value(source, t, copy, u, where + ": property " + name);
      } catch (const std::exception& e) {
        Add(where, "property " + name + " cannot be compared: " + e.what());
      }
    }
  }

  void Value(const pstdb::const_property_object& source, prop_tag t, const pstdb::const_property_object& copy,
             prop_tag u, const std::string& where) {
    // The copy must store exactly the translated type; a mismatch is reported and the value itself
    // is not compared.
    if (copy.value_type(u) != TypeOf(u)) {
      differences.push_back(where + ": stored as type " + Hex(copy.value_type(u)));
      return;
    }
    // CopyTag changes a type only within the string families, so source and copy are read at the
    // same width.
    const std::uint16_t type = TypeOf(t);
    switch (type) {
      case pstdb::prop_type_short:
        if (source.value_u16(t) != copy.value_u16(u))
          differences.push_back(where + ": " + Hex(source.value_u16(t)) + " became " + Hex(copy.value_u16(u)));
        return;
      case pstdb::prop_type_long:
      case pstdb::prop_type_float:
      case pstdb::prop_type_error:
        if (source.value_u32(t) != copy.value_u32(u))
          differences.push_back(where + ": " + Hex(source.value_u32(t)) + " became " + Hex(copy.value_u32(u)));
        return;
      case pstdb::prop_type_boolean:
        if ((source.value_u8(t) != 0) != (copy.value_u8(u) != 0))
          differences.push_back(where + ": boolean " + Hex(source.value_u8(t)) + " became " + Hex(copy.value_u8(u)));
        return;
      case pstdb::prop_type_systime:
        // Compared to the second: ticks 130000000000000005 and 130000000000000009 fall in the same
        // second and pass.
        if (ToSecond(source.value_u64(t)) != ToSecond(copy.value_u64(u)))
          differences.push_back(where + ": time " + Hex(source.value_u64(t)) + " became " + Hex(copy.value_u64(u)));
        return;
      case pstdb::prop_type_double:
      case pstdb::prop_type_currency:
      case pstdb::prop_type_apptime:
      case pstdb::prop_type_longlong:
        if (source.value_u64(t) != copy.value_u64(u))
          differences.push_back(where + ": " + Hex(source.value_u64(t)) + " became " + Hex(copy.value_u64(u)));
        return;
      case pstdb::prop_type_string8:
      case pstdb::prop_type_unicode: {
        const std::wstring a = RawText(source, t), b = RawText(copy, u);
        if (a != b)
          differences.push_back(where + ": \"" + Printable(a) + "\" became \"" + Printable(b) + "\"");
        return;
      }
      case pstdb::prop_type_mv_string8:
      case pstdb::prop_type_mv_unicode:
        // Both sides are decoded to text, so PT_MV_STRING8 and PT_MV_UNICODE lists with the same
        // strings compare equal.
        if (pstdb::ReadMultiStringProp(source, t) != pstdb::ReadMultiStringProp(copy, u))
          differences.push_back(where + ": multi-valued text differs");
        return;
      default: {
        // Binaries, CLSIDs and non-text multi-valued types are compared bytewise; only the two
        // sizes are reported.
        const Bytes a = source.value_bytes(t), b = copy.value_bytes(u);
        if (a != b)
          differences.push_back(where + ": " + std::to_string(a.size()) + " bytes became " + std::to_string(b.size()) +
                                " different bytes");
      }
    }
  }

  void Recipients(pstdb::message& source, pstdb::message& copy, const std::string& where) {
    // A missing table counts as zero rows, so an absent table and an empty one do not differ.
    const std::uint64_t rows = source.has_recipient_table() ? source.recipient_table().size() : 0;
    const std::uint64_t copied = copy.has_recipient_table() ? copy.recipient_table().size() : 0;
    if (rows != copied) {
      Add(where, std::to_string(rows) + " recipients became " + std::to_string(copied));
      return;
    }
    // Rows are paired by index, so the copy must keep the source's row order; no tags are excluded
    // for recipients.
    for (std::uint64_t row = 0; row < rows; ++row)
      Properties(source.recipient_table()[row], copy.recipient_table()[row], {}, where + ": recipient " + std::to_string(row));
  }

  void Attachments(pstdb::message& source, pstdb::message& copy, const std::string& where) {
    const std::uint64_t rows = source.has_attachment_table() ? source.attachment_table().size() : 0;
    const std::uint64_t copied = copy.has_attachment_table() ? copy.attachment_table().size() : 0;
    if (rows != copied) {
      Add(where, std::to_string(rows) + " attachments became " + std::to_string(copied));
      return;
    }
    for (std::uint64_t row = 0; row < rows; ++row) {
      const std::string at = where + ": attachment " + std::to_string(row);
      // Each attachment is opened as a subnode of its message's node, keyed by the row id at the
      // same index on each side.
      pstdb::attachment a(pstdb::property_bag(
          source.get_property_bag().get_node()->subnode(source.attachment_table().row_id_at(row))));
      pstdb::attachment b(
          pstdb::property_bag(copy.get_property_bag().get_node()->subnode(copy.attachment_table().row_id_at(row))));
      const auto& bagA = a.get_property_bag();
      const auto& bagB = b.get_property_bag();
      // The table row holds a few of the attachment's properties: they must agree.
      for (auto& d : RowDisagreements(copy.attachment_table()[row], bagB, at + ": attachment-table"))
        differences.push_back(d);
      // The attachment method is read from the source only; the copy's kind is judged by the
      // embedded comparison.
      const bool embedded =
          bagA.has_property(kAttachMethod) && bagA.value_u32(kAttachMethod) == pstdb::attach_method_embedded;
      if (embedded) {
        Properties(bagA, bagB, {kAttachSize, kRenderingPosition}, at);
        try {
          // The nested Message call reports its own sections under the "(embedded message)"
          // prefix; this catch covers a failure to open either message.
          Message(*a.open_embedded_message(), *b.open_embedded_message(), at + " (embedded message)");
        } catch (const std::exception& e) {
          Add(at, std::string("embedded message cannot be compared: ") + e.what());
        }
        continue;
      }
      Properties(bagA, bagB, {}, at);
      // The data object is an object-typed property, skipped in Properties, so its referenced
      // bytes are compared here instead.
      if (bagA.has_property(kAttachDataObject) && bagA.value_type(kAttachDataObject) == pstdb::prop_type_object)
        Object(bagA, bagB, at);
    }
  }

  // The data object of an OLE attachment: the bytes of the subnode it names.
  void Object(const pstdb::property_bag& source, const pstdb::property_bag& copy, const std::string& where) {
    auto data = [](const pstdb::property_bag& bag) {
      const Bytes ref = bag.value_bytes(kAttachDataObject);
      // The first four bytes are a little-endian node id: 0x21 0x80 0x00 0x00 gives 0x8021. A
      // value shorter than four bytes yields no data, so two short values compare equal.
      if (ref.size() < 4) return Bytes();
      const std::uint32_t nid = ref[0] | ref[1] << 8 | ref[2] << 16 | static_cast<std::uint32_t>(ref[3]) << 24;
      return bag.get_node()->subnode(nid)->read_all();
    };
    if (!copy.has_property(kAttachDataObject)) {
      Add(where, "data object is missing");
      return;
    }
    if (data(source) != data(copy)) Add(where, "data object differs");
  }

  pstdb::pst& sourceFile_;
  pstdb::pst& copyFile_;
};

}  // namespace

std::vector<std::string> CompareCopiedMessage(pstdb::message& source, pstdb::pst& sourceFile, pstdb::message& copy,
                                              pstdb::pst& copyFile, const std::string& where) {
  Comparer comparer(sourceFile, copyFile);
  try {
    // Catches anything that escapes the guarded sections, so the caller still gets the differences
    // collected so far.
    comparer.Message(source, copy, where);
  } catch (const std::exception& e) {
    comparer.differences.push_back(where + ": cannot be compared: " + e.what());
  }
  return std::move(comparer.differences);
}

std::vector<std::string> CompareContentsRow(pstdb::table& contents, pstdb::message& message, const std::string& where) {
  // The row is found by the message's node id and compared against the message's own properties.
  return RowDisagreements(contents[contents.find_row(message.get_id())], message.get_property_bag(), where + ": contents-table");
}

}  // namespace orvtest
