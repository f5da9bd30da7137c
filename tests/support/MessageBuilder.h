/*
 * Builds messages in memory, with no file, for converter tests. A Prop holds an integer, a string
 * or bytes: ToPC turns a list of them into property-context records and MakeTable into the rows of
 * a table context. MakeMessage puts the message's own properties in the top node and adds as
 * subnodes one property context per attachment, the attachment table listing them and, when asked,
 * a recipient table. MakeNameMap writes the GUID, entry and string streams of a named-property map
 * the same way. Strings go out as UTF-16 code units through ltptest::append16.
 */
#pragma once
// Messages built in memory for converter tests: a property context with its
// attachment and recipient tables and attachments, and a named-property map.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "pstdb/ltp/message.h"
#include "pstdb/ltp/name_id_map.h"
#include "support/ltp_test_util.h"

namespace orvtest {

using ltptest::bytes;

// A wchar_t above 0xFFFF (where wchar_t is 32 bits) becomes a surrogate pair. For U+1F600, v is
// 0xF600, giving 0xD83D then 0xDE00. A 16-bit wchar_t never takes this branch, so its units pass
// through as they are.
inline bytes UTF16(const std::wstring& s) {
  bytes b;
  for (wchar_t c : s) {
    if (static_cast<std::uint32_t>(c) > 0xFFFF) {
      const std::uint32_t v = static_cast<std::uint32_t>(c) - 0x10000;
      ltptest::append16(b, static_cast<std::uint16_t>(0xD800 + (v >> 10)));
      ltptest::append16(b, static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      ltptest::append16(b, static_cast<std::uint16_t>(c));
    }
  }
  return b;
}
// Eight bytes, low half first at offset 0 and high half at 4, as a FILETIME value is stored.
inline bytes U64(std::uint64_t v) {
  bytes b;
  ltptest::put32(b, 0, static_cast<std::uint32_t>(v));
  ltptest::put32(b, 4, static_cast<std::uint32_t>(v >> 32));
  return b;
}
// Seconds since 1970 as a FILETIME.
inline std::uint64_t Filetime(std::int64_t unix) {
  // FILETIME counts 100-ns ticks from 1601, so seconds are scaled by 10^7 and the 1601-to-1970
  // offset is added: unix 0 gives 116444736000000000.
  return static_cast<std::uint64_t>(unix * 10000000 + 116444736000000000LL);
}
// A multi-valued string: count, offsets, then the UTF-16 values.
inline bytes MultiString(const std::vector<std::wstring>& values) {
  // Offsets run from the start of the value, so the first string begins just past the count and
  // offset table. For {L"ab", L"c"}: count 2, offsets 12 and 16, then 6 bytes of text.
  bytes b;
  ltptest::append32(b, static_cast<std::uint32_t>(values.size()));
  std::uint32_t offset = 4 + 4 * static_cast<std::uint32_t>(values.size());
  for (const auto& v : values) {
    ltptest::append32(b, offset);
    offset += static_cast<std::uint32_t>(v.size() * 2);
  }
  for (const auto& v : values) {
    const auto u = UTF16(v);
    b.insert(b.end(), u.begin(), u.end());
  }
  return b;
}

// One property of a message under construction.
struct Prop {
  std::uint32_t tag;
  // The alternative held decides storage: integers go inline, strings and bytes become heap values
  // in ToPC and heap items in MakeTable.
  std::variant<std::uint32_t, std::wstring, bytes> value;
};
inline Prop Str(std::uint32_t tag, std::wstring v) { return {tag, std::move(v)}; }
inline Prop Int(std::uint32_t tag, std::uint32_t v) { return {tag, v}; }
inline Prop Bin(std::uint32_t tag, bytes v) { return {tag, std::move(v)}; }
// The time is kept as 8 bytes of binary, the FILETIME from Filetime laid out by U64.
inline Prop Time(std::uint32_t tag, std::int64_t unix) { return {tag, U64(Filetime(unix))}; }

// A PT_OBJECT value is an OLE object's storage: it goes to this subnode of the bag's node.
inline constexpr std::uint32_t kObjectSubnode = 0x80E9;

// The tag's high 16 bits are the property id and its low 16 the type. Integers are stored inline;
// strings and bytes are passed with the heap flag set; a PT_OBJECT value also names kObjectSubnode
// and is marked as an object. The stable sort keeps duplicate ids in the order given.
inline std::vector<ltptest::pc_prop> ToPC(const std::vector<Prop>& props) {
  std::vector<ltptest::pc_prop> out;
  for (const auto& p : props) {
    const auto id = static_cast<std::uint16_t>(p.tag >> 16);
    const auto type = static_cast<std::uint16_t>(p.tag);
    if (auto* v = std::get_if<std::uint32_t>(&p.value))
      out.emplace_back(id, type, *v);
    else if (auto* s = std::get_if<std::wstring>(&p.value))
      out.emplace_back(id, type, 0, UTF16(*s), true);
    else if (type == pstdb::prop_type_object)
      out.emplace_back(id, type, 0, std::get<bytes>(p.value), true, kObjectSubnode).object = true;
    else
      out.emplace_back(id, type, 0, std::get<bytes>(p.value), true);
  }
  // A property context's tree is searched by id: its records must be in order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

// A table context whose cells are 4 bytes each: integers, or strings kept as
// heap items. A row leaves out the cells it has no value for.
struct TableRow {
  std::uint32_t rowId;
  std::vector<Prop> cells;
};
// Each row is the 4-byte row id, 4 bytes per column, then a cell-existence bitmap with one bit for
// the row id and one per column. With two columns, data is 12, bitmap is 1 and a row takes 13
// bytes.
inline std::shared_ptr<pstdb::memory_node> MakeTable(std::uint32_t nid, std::vector<std::uint32_t> columns,
                                                     const std::vector<TableRow>& rows) {
  using namespace ltptest;
  // The same signature byte opens the table info written below.
  heap_builder h(0x7C);
  const auto layout = pstdb::ltp_layout::for_variant(pstdb::db_variant::unicode);
  const std::size_t n = columns.size();
  const std::size_t data = 4 + 4 * n;
  const std::size_t bitmap = (n + 1 + 7) / 8;
  bytes matrix, leaf;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    bytes row(data + bitmap, 0);
    put32(row, 0, rows[r].rowId);
    row[data] |= 0x80;  // the row id column
    for (const auto& cell : rows[r].cells) {
      // Cells find their column by property id alone, so the type in the cell's tag may differ. A
      // cell with no matching column is dropped.
      std::size_t c = 0;
      while (c < n && (columns[c] >> 16) != (cell.tag >> 16)) ++c;
      if (c == n) continue;
      std::uint32_t value = 0;
      if (auto* v = std::get_if<std::uint32_t>(&cell.value))
        value = *v;
      else if (auto* s = std::get_if<std::wstring>(&cell.value))
        value = h.add(UTF16(*s));
      else
        value = h.add(std::get<bytes>(cell.value));
      put32(row, 4 + 4 * c, value);
      // Column c owns bit c+1, because bit 0 (0x80) is the row id's. Column 0 sets 0x40 in the
      // first bitmap byte.
      row[data + (c + 1) / 8] |= static_cast<std::uint8_t>(0x80 >> ((c + 1) % 8));
    }
    matrix.insert(matrix.end(), row.begin(), row.end());
    // Leaf records pair each row id with its row index, for the row-index B-tree.
    append32(leaf, rows[r].rowId);
    append32(leaf, static_cast<std::uint32_t>(r));
  }
  // An empty table stores no leaf and no rows, and both ids stay 0.
  const auto leafId = leaf.empty() ? 0 : h.add(leaf);
  const auto index = h.add(bth_header(4, static_cast<std::uint8_t>(layout.row_index_width), 0, leafId));
  const auto rowsId = matrix.empty() ? 0 : h.add(matrix);
  // The column count includes the row id column. Every cell is 4 bytes, so the first three group
  // ends all equal data and the fourth marks the row's end after the bitmap.
  bytes info{0x7C, static_cast<std::uint8_t>(n + 1)};
  append16(info, static_cast<std::uint16_t>(data));
  append16(info, static_cast<std::uint16_t>(data));
  append16(info, static_cast<std::uint16_t>(data));
  append16(info, static_cast<std::uint16_t>(data + bitmap));
  append32(info, index);
  append32(info, rowsId);
  append32(info, 0);
  // Columns sorted by tag, as the format keeps them.
  std::vector<std::pair<std::uint32_t, std::size_t>> sorted{{0x67F20003, 0}};
  for (std::size_t c = 0; c < n; ++c) sorted.emplace_back(columns[c], c + 1);
  std::sort(sorted.begin(), sorted.end());
  for (const auto& [tag, c] : sorted) {
    append32(info, tag);
    // These offsets and bit indexes match where the row loop put each cell: column c+1 sits at
    // 4+4*c.
    append16(info, static_cast<std::uint16_t>(c == 0 ? 0 : 4 + 4 * (c - 1)));
    info.push_back(4);
    info.push_back(static_cast<std::uint8_t>(c));
  }
  h.set_root(h.add(info));
  return h.node(nid);
}

// A message: its properties, attachments (each a property list) and recipients.
struct MessageSpec {
  MessageSpec() = default;
  MessageSpec(std::vector<Prop> p, std::vector<std::vector<Prop>> a = {}, std::vector<std::vector<Prop>> r = {})
      : props(std::move(p)), attachments(std::move(a)), recipients(std::move(r)) {}
  std::vector<Prop> props;
  std::vector<std::vector<Prop>> attachments;
  std::vector<std::vector<Prop>> recipients;
  bool recipientTable = false;  // a table even without rows
};

inline std::shared_ptr<pstdb::message> MakeMessage(const MessageSpec& spec) {
  auto node = ltptest::make_pc(0x200024, ToPC(spec.props));
  if (!spec.attachments.empty()) {
    std::vector<TableRow> rows;
    for (std::size_t i = 0; i < spec.attachments.size(); ++i) {
      // Attachment subnodes are numbered 0x8025, 0x8045, and so on. Each row's id is its subnode's
      // id, which is how a row leads to its property context.
      const std::uint32_t nid = 0x8025 + 0x20 * static_cast<std::uint32_t>(i);
      node->add_subnode(ltptest::make_pc(nid, ToPC(spec.attachments[i])));
      rows.push_back({nid, {Int(0x37050003, 1)}});
    }
    node->add_subnode(MakeTable(pstdb::nid_attachment_table, {0x37050003}, rows));
  }
  // The recipient columns are every tag any recipient uses, in the order first seen, and rows are
  // numbered from 0. recipientTable gives a table with no rows.
  if (!spec.recipients.empty() || spec.recipientTable) {
    std::vector<std::uint32_t> columns;
    for (const auto& r : spec.recipients)
      for (const auto& p : r)
        if (std::find(columns.begin(), columns.end(), p.tag) == columns.end()) columns.push_back(p.tag);
    std::vector<TableRow> rows;
    for (std::size_t i = 0; i < spec.recipients.size(); ++i) rows.push_back({static_cast<std::uint32_t>(i), spec.recipients[i]});
    node->add_subnode(MakeTable(pstdb::nid_recipient_table, columns, rows));
  }
  return std::make_shared<pstdb::message>(node, nullptr);
}

// A named-property map holding the given entries, numbered from 0x8000 in order.
struct NamedEntry {
  pstdb::guid set;
  std::uint32_t id;    // numeric id
  std::wstring name;   // or a string name
};
inline std::shared_ptr<pstdb::name_id_map> MakeNameMap(const std::vector<NamedEntry>& entries) {
  using namespace ltptest;
  bytes guids, entryStream, strings;
  std::vector<pstdb::guid> known;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const auto& e = entries[k];
    // Index 1 is PS_MAPI and 2 is PS_PUBLIC_STRINGS. Any other set is appended to the GUID stream
    // once and gets 3 plus its position, so two entries of one new set both get 3.
    std::uint32_t g;
    if (e.set == pstdb::ps_mapi)
      g = 1;
    else if (e.set == pstdb::ps_public_strings)
      g = 2;
    else {
      auto it = std::find(known.begin(), known.end(), e.set);
      if (it == known.end()) {
        known.push_back(e.set);
        guids.insert(guids.end(), e.set.bytes.begin(), e.set.bytes.end());
        it = known.end() - 1;
      }
      g = 3 + static_cast<std::uint32_t>(it - known.begin());
    }
    std::uint32_t key = e.id;
    bool isString = !e.name.empty();
    // For a string name the key is its offset in the string stream: a 4-byte byte length, the
    // UTF-16 text, then padding to 4. The name L"ab" at the start gets key 0 and the next name
    // starts at 8.
    if (isString) {
      key = static_cast<std::uint32_t>(strings.size());
      const auto u = UTF16(e.name);
      append32(strings, static_cast<std::uint32_t>(u.size()));
      strings.insert(strings.end(), u.begin(), u.end());
      while (strings.size() % 4) strings.push_back(0);
    }
    append32(entryStream, key);
    // The GUID index is shifted left with the string flag in bit 0. The last field is k, so entry
    // k is named property 0x8000+k.
    append16(entryStream, static_cast<std::uint16_t>((g << 1) | (isString ? 1 : 0)));
    append16(entryStream, static_cast<std::uint16_t>(k));
  }
  auto node = make_pc(0x61, {{0x0001, 0x0003, 251},
                             {0x0002, 0x0102, 0, guids, true},
                             {0x0003, 0x0102, 0, entryStream, true},
                             {0x0004, 0x0102, 0, strings, true}});
  return std::make_shared<pstdb::name_id_map>(node);
}

}  // namespace orvtest
