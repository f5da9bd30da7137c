/*
 * Builds message nodes in memory for the converter tests. A PropertySet gathers properties,
 * encoding strings as UTF-16 and times as FILETIMEs, and moves large values into subnodes. Its
 * Node sorts them into a property context. MakeTable lays out a table context whose columns are
 * all four bytes wide. SyntheticMessage::Node starts from its property context, adds recipient and
 * attachment tables and attachment nodes as subnodes (embedded messages recursively), and can
 * simulate damage; Build wraps the result in a pstdb::message.
 */
#pragma once
// Messages built in memory for the converter tests: a property context with
// string, number, time and binary properties, an attachment table with its
// attachments (embedded messages too) and a recipient table, over the
// property layer's memory nodes.
#include <algorithm>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/ltp_test_util.h"
#include "pstdb/ltp/message.h"

namespace mimetest {

using ltptest::bytes;

// Code points above 0xFFFF become surrogate pairs: 0x1F600 gives v = 0xF600, then 0xD83D and
// 0xDE00. Where wchar_t is 16 bits, that branch never runs and existing surrogates are copied unit
// by unit.
inline bytes Utf16(const std::wstring& s) {
  bytes b;
  for (wchar_t c : s) {
    if (c > 0xFFFF) {
      const std::uint32_t v = static_cast<std::uint32_t>(c) - 0x10000;
      ltptest::append16(b, static_cast<std::uint16_t>(0xD800 + (v >> 10)));
      ltptest::append16(b, static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      ltptest::append16(b, static_cast<std::uint16_t>(c));
    }
  }
  return b;
}

inline bytes Bytes(const std::string& s) { return bytes(s.begin(), s.end()); }

// A set of properties; values larger than a heap item can hold go to subnodes.
class PropertySet {
 public:
  // Only the id (the tag's high 16 bits) is kept; the type comes from the method, so Str always
  // writes 0x001F whatever the tag's low bits say.
  PropertySet& Str(std::uint32_t tag, const std::wstring& s) { return Add(tag >> 16, 0x001F, Utf16(s)); }
  PropertySet& Str8(std::uint32_t tag, const std::string& s) { return Add(tag >> 16, 0x001E, Bytes(s)); }
  PropertySet& Bin(std::uint32_t tag, const bytes& b) { return Add(tag >> 16, 0x0102, b); }
  PropertySet& Long(std::uint32_t tag, std::uint32_t v) {
    props_.emplace_back(static_cast<std::uint16_t>(tag >> 16), 0x0003, v);
    return *this;
  }
  // A PT_SYSTIME from seconds since 1970.
  PropertySet& Time(std::uint32_t tag, std::int64_t seconds) {
    // Scales seconds to 100 ns ticks and shifts the epoch from 1970 to 1601, so seconds 0 gives
    // 116444736000000000; the low 32 bits are written first.
    const std::uint64_t ft = static_cast<std::uint64_t>(seconds) * 10000000ULL + 116444736000000000ULL;
    bytes b;
    ltptest::append32(b, static_cast<std::uint32_t>(ft));
    ltptest::append32(b, static_cast<std::uint32_t>(ft >> 32));
    return Add(tag >> 16, 0x0040, b);
  }
  // A PT_OBJECT: an OLE object's storage, in a subnode the property names.
  PropertySet& Object(std::uint32_t tag, const bytes& storage) {
    // An object always takes a subnode, whatever its size, and uses up the next subnode id.
    props_.emplace_back(static_cast<std::uint16_t>(tag >> 16), pstdb::prop_type_object, 0, storage, true, nextSubnode_)
        .object = true;
    nextSubnode_ += 0x40;
    return *this;
  }
  PropertySet& Add(std::uint16_t id, std::uint16_t type, const bytes& value) {
    // Subnode ids step by 0x40 from 0x1F (0x1F, 0x5F, 0x9F, …) so that each large value in one set
    // gets its own id.
    if (value.size() > 3000) {
      props_.emplace_back(id, type, 0, value, true, nextSubnode_);
      nextSubnode_ += 0x40;
    } else {
      props_.emplace_back(id, type, 0, value, true);
    }
    return *this;
  }
  // The property tree's leaf is sorted by id.
  std::shared_ptr<pstdb::memory_node> Node(std::uint32_t nid) const {
    // Works on a copy so Node stays const; stable_sort keeps duplicate ids in the order they were
    // added.
    auto sorted = props_;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return ltptest::make_pc(nid, sorted);
  }

 private:
  std::vector<ltptest::pc_prop> props_;
  std::uint32_t nextSubnode_ = 0x1F;
};

struct SyntheticMessage;

struct SyntheticAttachment {
  PropertySet props;
  std::shared_ptr<SyntheticMessage> embedded;  // with PR_ATTACH_METHOD 5
  bool dropDataSubnode = false;  // a damaged file: the data's subnode is missing
};

// A cell is a number or a string.
struct Cell {
  bool isString = false;
  std::uint32_t number = 0;
  std::wstring text;
  // Implicit on purpose, so a Row can be written as {{tag, 5}, {tag2, L"x"}}.
  Cell(std::uint32_t n) : number(n) {}  // NOLINT: a table row reads best with plain values
  Cell(const wchar_t* s) : isString(true), text(s) {}  // NOLINT
};
using Row = std::map<std::uint32_t, Cell>;  // tag -> cell; a missing tag is a missing cell

// A table whose every column is 4 bytes: numbers inline, strings as heap ids.
inline std::shared_ptr<pstdb::memory_node> MakeTable(std::uint32_t nid, const std::vector<std::uint32_t>& rowIds,
                                                     const std::vector<Row>& rows) {
  using namespace ltptest;
  // The columns are the union of the tags in all rows, sorted; column 0 is reserved for the row
  // id.
  std::vector<std::uint32_t> tags;
  for (const auto& r : rows)
    for (const auto& [tag, cell] : r)
      if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(tag);
  std::sort(tags.begin(), tags.end());
  heap_builder h(0x7C);
  const std::size_t columns = tags.size() + 1;
  const std::uint16_t end4 = static_cast<std::uint16_t>(4 * columns);
  // One existence bit per column: 3 tags give 4 columns, end4 = 16 and 1 bitmap byte, so each row
  // is 17 bytes.
  const std::uint16_t bitmapSize = static_cast<std::uint16_t>((columns + 7) / 8);
  bytes matrix, leaf;
  for (std::size_t r = 0; r < rowIds.size(); ++r) {
    bytes row(end4 + bitmapSize, 0);
    put32(row, 0, rowIds[r]);
    row[end4] |= 0x80;  // the row id cell
    for (std::size_t c = 0; c < tags.size(); ++c) {
      const Row empty;
      // rowIds may outnumber rows; the extra rows carry only their id. The attachment table passes
      // no rows at all.
      const Row& cells = r < rows.size() ? rows[r] : empty;
      auto it = cells.find(tags[c]);
      if (it == cells.end()) continue;
      // A string goes into the heap, and its heap id fills the cell.
      const std::uint32_t value = it->second.isString ? h.add(mimetest::Utf16(it->second.text)) : it->second.number;
      put32(row, 4 * (c + 1), value);
      // Column c+1 sets bit 0x80 >> ((c+1) % 8) of bitmap byte (c+1) / 8; c = 7 gives byte 1, bit
      // 0x80.
      row[end4 + (c + 1) / 8] |= static_cast<std::uint8_t>(0x80 >> ((c + 1) % 8));
    }
    matrix.insert(matrix.end(), row.begin(), row.end());
    // The row index maps each row id to its row number, as 4-byte keys and 4-byte values.
    append32(leaf, rowIds[r]);
    append32(leaf, static_cast<std::uint32_t>(r));
  }
  // With no rows, neither the leaf nor the matrix is allocated, and id 0 stands in their place.
  const auto leafId = leaf.empty() ? 0 : h.add(leaf);
  const auto index = h.add(bth_header(4, 4, 0, leafId));
  const auto rowsId = matrix.empty() ? 0 : h.add(matrix);
  bytes info{0x7C, static_cast<std::uint8_t>(columns)};
  append16(info, end4);
  append16(info, end4);
  append16(info, end4);
  // All data ends at end4 because every column is 4 bytes wide; only the last offset adds the
  // bitmap.
  append16(info, static_cast<std::uint16_t>(end4 + bitmapSize));
  append32(info, index);
  append32(info, rowsId);
  append32(info, 0);
  std::vector<std::pair<std::uint32_t, std::uint16_t>> described;
  for (std::size_t c = 0; c < tags.size(); ++c) described.push_back({tags[c], static_cast<std::uint16_t>(c + 1)});
  // The row id column goes in under its own tag at column 0 and is sorted with the others, since
  // descriptors are ordered by tag.
  described.push_back({0x67F20003, 0});
  std::sort(described.begin(), described.end());
  for (const auto& [tag, column] : described) {
    append32(info, tag);
    append16(info, static_cast<std::uint16_t>(4 * column));
    info.push_back(4);
    info.push_back(static_cast<std::uint8_t>(column));
  }
  h.set_root(h.add(info));
  return h.node(nid);
}

struct SyntheticMessage {
  PropertySet props;
  std::vector<SyntheticAttachment> attachments;
  std::vector<Row> recipients;
  bool withAttachmentTable = true;  // when there are attachments
  bool dropValueSubnodes = false;    // a damaged file: large values point nowhere
  bool garbageRecipientTable = false;

  std::shared_ptr<pstdb::memory_node> Node(std::uint32_t nid) const {
    auto node = props.Node(nid);
    if (dropValueSubnodes) {
      // Rebuilding from page 0 alone drops the value subnodes that PropertySet::Node attached; the
      // tables below are added afterwards, so they survive.
      const auto page = node->page(0);
      std::vector<bytes> pages;
      pages.emplace_back(page.begin(), page.end());
      node = std::make_shared<pstdb::memory_node>(nid, pages);
    }
    if (garbageRecipientTable)
      node->add_subnode(std::make_shared<pstdb::memory_node>(pstdb::nid_recipient_table,
                                                             std::vector<bytes>{bytes(64, 0xA5)}));
    if (!attachments.empty() && withAttachmentTable) {
      std::vector<std::uint32_t> ids;
      // Attachment node ids are (i+1) << 5 | 0x05, so the first two are 0x25 and 0x45.
      for (std::size_t i = 0; i < attachments.size(); ++i) ids.push_back(static_cast<std::uint32_t>((i + 1) << 5 | 0x05));
      node->add_subnode(MakeTable(pstdb::nid_attachment_table, ids, {}));
      for (std::size_t i = 0; i < attachments.size(); ++i) {
        PropertySet p = attachments[i].props;
        std::shared_ptr<pstdb::memory_node> inner;
        if (attachments[i].embedded) {
          // An embedded message gets (i+1) << 5 | 0x04, e.g. 0x24, so it never collides with its
          // attachment's id.
          const std::uint32_t innerNid = static_cast<std::uint32_t>((i + 1) << 5 | 0x04);
          inner = attachments[i].embedded->Node(innerNid);
          bytes object;
          ltptest::append32(object, innerNid);
          ltptest::append32(object, 0);
          // p is a copy, so these additions leave the caller's attachment untouched; 0x3701 holds
          // the inner node id followed by a zero word.
          p.Long(pstdb::tag_attach_method, 5);
          p.Add(0x3701, 0x000D, object);
        }
        auto attachmentNode = p.Node(ids[i]);
        if (inner) attachmentNode->add_subnode(inner);
        // The rebuild also drops the embedded message's subnode added just above.
        if (attachments[i].dropDataSubnode) {
          // Rebuild without the value subnodes: the data property points nowhere.
          const auto page = attachmentNode->page(0);
          std::vector<bytes> pages;
          pages.emplace_back(page.begin(), page.end());
          attachmentNode = std::make_shared<pstdb::memory_node>(ids[i], pages);
        }
        node->add_subnode(attachmentNode);
      }
    }
    if (!recipients.empty()) {
      std::vector<std::uint32_t> ids;
      // Recipient row ids are simply 0 to n-1.
      for (std::size_t i = 0; i < recipients.size(); ++i) ids.push_back(static_cast<std::uint32_t>(i));
      node->add_subnode(MakeTable(pstdb::nid_recipient_table, ids, recipients));
    }
    return node;
  }

  // The node is built afresh on every call, so each message gets its own nodes.
  std::shared_ptr<pstdb::message> Build(std::uint32_t nid = 0x200024) const {
    return pstdb::make_message_ptr(std::shared_ptr<pstdb::node_view>(Node(nid)), nullptr);
  }
};

}  // namespace mimetest
