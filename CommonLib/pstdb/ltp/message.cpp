/*
 * Reads messages, their recipient and attachment tables, attachments and embedded messages from
 * node views, and writes typed values through SetProperty. A message opens its two tables lazily
 * from fixed subnode ids of its node and caches them, so the has_ checks, the accessors and the
 * iterators share one table object. An attachment is the subnode of the message node that its
 * attachment-table row id names. An embedded message is a subnode of the attachment node.
 * SetProperty writes the bag first and then copies fixed-width and byte values into the message's
 * row of its folder's contents table.
 */
#include "pstdb/ltp/message.h"

#include <cstring>
#include <optional>
#include <typeinfo>

#include "core/TextConversion.h"
#include "pstdb/ltp/ltp_errors.h"
#include "pstdb/ltp/ndb_node_view.h"
#include "pstdb/ltp/property_tags.h"
#include "pstdb/ltp/pst.h"
#include "pstdb/ndb/byte_reader.h"

namespace pstdb {

namespace {
// Its blocks are read next: property context, tables, attachments, bodies.
std::shared_ptr<node_view> read_ahead(std::shared_ptr<node_view> node) {
  // Returns the node itself so that the constructor can start the read-ahead inside its
  // initializer list. A null node passes through untouched.
  if (node) node->read_ahead();
  return node;
}
}  // namespace

message::message(std::shared_ptr<node_view> node, std::shared_ptr<folder> containing)
    : bag_(read_ahead(std::move(node))), folder_(std::move(containing)) {
  // Bit 0 of the message flags is taken as the read flag. A bag without the flags starts as
  // unread.
  read_state_ = bag_.has_property(tag_message_flags) && (bag_.value_u32(tag_message_flags) & 1) != 0;
}

namespace {
table& open_sub_table(std::shared_ptr<table>& slot, property_bag& bag, std::uint32_t nid) {
  // subnode() raises key_not_found for a missing table. Once a table is opened it stays in the
  // slot, and later calls reuse it.
  if (!slot) slot = std::make_shared<table>(bag.get_node()->subnode(nid));
  return *slot;
}
// Most messages lack one of the two tables: asking must not throw.
bool has_sub_table(std::shared_ptr<table>& slot, property_bag& bag, std::uint32_t nid) {
  if (slot) return true;
  // A table found here is cached in the same slot that open_sub_table fills, so a later
  // attachment_table() or recipient_table() does not open it again.
  auto sub = bag.get_node()->find_subnode(nid);
  if (!sub) return false;
  slot = std::make_shared<table>(std::move(sub));
  return true;
}
}  // namespace

table& message::attachment_table() { return open_sub_table(attachments_, bag_, nid_attachment_table); }
table& message::recipient_table() { return open_sub_table(recipients_, bag_, nid_recipient_table); }
bool message::has_attachment_table() { return has_sub_table(attachments_, bag_, nid_attachment_table); }
bool message::has_recipient_table() { return has_sub_table(recipients_, bag_, nid_recipient_table); }

attachment_iterator message::attachment_begin_iterator() {
  auto& t = attachment_table();
  auto self = shared_from_this();  // std::bad_weak_ptr when not held by a shared pointer
  // Each row becomes an attachment opened from the subnode of the message node that the row id
  // names.
  return attachment_iterator(table_begin_iterator(t), attachment_transform_row{bag_.get_node()});
}

attachment_iterator message::attachment_end_iterator() {
  auto& t = attachment_table();
  auto self = shared_from_this();
  // Uses the same cached table as attachment_begin_iterator, so the two iterators bound one range.
  return attachment_iterator(table_end_iterator(t), attachment_transform_row{bag_.get_node()});
}

recipient_iterator message::recipients_from_first_row() {
  // A recipient needs no node: each one wraps its own table row.
  return recipient_iterator(table_begin_iterator(recipient_table()), recipient_transform_row{});
}
recipient_iterator message::recipients_past_last_row() {
  return recipient_iterator(table_end_iterator(recipient_table()), recipient_transform_row{});
}

std::shared_ptr<attachment> attachment_transform_row::operator()(const const_table_row& row) const {
  return std::make_shared<attachment>(property_bag(message_node->subnode(row.get_row_id())));
}

std::shared_ptr<recipient> recipient_transform_row::operator()(const const_table_row& row) const {
  return std::make_shared<recipient>(row);
}

std::shared_ptr<message> attachment::open_embedded_message() const {
  // Only method 5 passes. Any other method fails before the data object is read.
  if (bag_.value_u32(tag_attach_method) != attach_method_embedded) throw std::bad_cast();
  return open_object_message();
}

std::shared_ptr<message> attachment::open_object_message() const {
  const auto obj = bag_.value_bytes(tag_attach_data_bin);
  // The value is {node id, size}; without its first 4 bytes there is no node to open.
  if (obj.size() < 4)
    throw_corrupt("attachment " + to_hex(bag_.node_id()) + ": embedded-message data object has " +
                  std::to_string(obj.size()) + " bytes, expected at least 4");
  // The message gets no containing folder, so SetProperty on it writes only its bag and never a
  // contents table.
  return make_message_ptr(bag_.get_node()->subnode(byte_reader(obj, "embedded object").u32_at(0)), nullptr);
}

hnid_stream_device attachment::open_object_data() {
  // Holds the bytes that value_view returns when they cannot be viewed in place. It lives for the
  // whole call.
  std::vector<std::uint8_t> storage;
  if (bag_.value_type(tag_attach_data_obj) != prop_type_object) {
    // Bytes, or a reference stored as bytes: 8 bytes naming a subnode of the attachment.
    if (bag_.value_size(tag_attach_data_bin) == 8) {
      const auto value = bag_.value_view(tag_attach_data_bin, storage);
      const std::uint32_t id = byte_reader(value, "attachment data").u32();
      // When no subnode has that id, control falls through and the 8 bytes are returned as the
      // data itself.
      if (auto sub = bag_.get_node()->find_subnode(id)) return hnid_stream_device(std::move(sub));
    }
    return bag_.open_value_stream(tag_attach_data_bin);
  }
  // The value is {node id, size} (the size is the subnode's and not needed).
  byte_reader r(bag_.value_view(tag_attach_data_obj, storage),
                "attachment " + to_hex(bag_.node_id()) + " data object");
  const std::uint32_t id = r.u32();
  // The size is read and then dropped; that read still needs bytes 4 to 7 to be present.
  r.u32();
  return hnid_stream_device(bag_.get_node()->subnode(id));
}

std::shared_ptr<message> make_message_ptr(std::shared_ptr<node_view> n, const std::shared_ptr<folder>& containing) {
  // The folder may be null, as for embedded messages.
  return std::make_shared<message>(std::move(n), containing);
}
std::shared_ptr<message> make_message_ptr(const node& n, const std::shared_ptr<folder>& containing) {
  return make_message_ptr(make_node_view(n), containing);
}

std::shared_ptr<attachment> attachment_row_dereference(const attachment_iterator& it) { return *it; }
std::shared_ptr<recipient> recipient_row_dereference(const recipient_iterator& it) { return *it; }
attachment_iterator make_attachment_from_row(message& m) { return m.attachment_begin_iterator(); }

}  // namespace pstdb

// ---------------------------------------------------------------- write side

namespace pstdb {

namespace {
// Converts seconds since 1970 to 100-nanosecond ticks since 1601. Zero seconds gives
// 116444736000000000, and each further second adds 10000000.
std::uint64_t seconds_to_filetime(std::int64_t seconds) {
  return static_cast<std::uint64_t>(seconds * 10000000LL + 116444736000000000LL);
}
}  // namespace

void WriteStringProp(property_bag& bag, prop_tag tag, const std::wstring& text) {
  // An empty text writes nothing, even when the bag already holds a value. SetProperty, by
  // contrast, replaces an existing value with an empty one.
  if (text.empty()) return;
  bag.write_wstring_prop(tag, text);
}

void SetProperty(message& m, prop_tag tag, const void* value) {
  property_bag& bag = m.get_property_bag();
  // The low 16 bits of the tag select the writer.
  const std::uint16_t type = static_cast<std::uint16_t>(tag & 0xFFFF);
  std::optional<std::uint64_t> cell;   // the contents-table cell, for fixed-width values
  std::vector<std::uint8_t> cell_bytes;  // or its bytes, for variable ones
  // True only for an empty value that the bag does not yet hold. Such a value returns before
  // anything is written, so the contents table is not touched either.
  auto empty_skip = [&](bool empty) { return empty && !bag.has_property(tag); };
  switch (type) {
    case prop_type_short: {
      auto v = *static_cast<const std::uint16_t*>(value);
      bag.write_inline_prop(tag, v);
      cell = v;
      break;
    }
    case prop_type_long:
    case prop_type_error: {
      auto v = *static_cast<const std::uint32_t*>(value);
      bag.write_inline_prop(tag, v);
      cell = v;
      break;
    }
    case prop_type_float: {
      std::uint32_t v;
      // The float's raw 4 bytes are copied, not converted, so the bag and the cell get the same
      // bit pattern.
      std::memcpy(&v, value, 4);
      bag.write_inline_prop(tag, v);
      cell = v;
      break;
    }
    case prop_type_boolean: {
      // A boolean is stored as the 32-bit value 1 or 0.
      auto v = *static_cast<const bool*>(value) ? 1u : 0u;
      bag.write_inline_prop(tag, v);
      cell = v;
      break;
    }
    case prop_type_double:
    case prop_type_apptime: {
      std::uint64_t v;
      std::memcpy(&v, value, 8);
      bag.write_u64_prop(tag, v);
      cell = v;
      break;
    }
    case prop_type_currency:
    case prop_type_longlong: {
      auto v = static_cast<std::uint64_t>(*static_cast<const std::int64_t*>(value));
      bag.write_u64_prop(tag, v);
      cell = v;
      break;
    }
    case prop_type_systime: {
      auto v = seconds_to_filetime(*static_cast<const std::int64_t*>(value));
      bag.write_u64_prop(tag, v);
      cell = v;
      break;
    }
    case prop_type_string8: {
      // UTF-8 input becomes a wide string and is written the same way as PT_UNICODE. The table
      // cell gets its UTF-16LE bytes.
      auto text = OrvaneStringUtilities::UTF8ToWString(*static_cast<const std::string*>(value));
      if (empty_skip(text.empty())) return;
      bag.write_wstring_prop(tag, text);
      auto u = OrvaneStringUtilities::WStringToUTF16LEBytes(text);
      cell_bytes.assign(u.begin(), u.end());
      break;
    }
    case prop_type_unicode: {
      const auto& text = *static_cast<const std::wstring*>(value);
      if (empty_skip(text.empty())) return;
      bag.write_wstring_prop(tag, text);
      auto u = OrvaneStringUtilities::WStringToUTF16LEBytes(text);
      cell_bytes.assign(u.begin(), u.end());
      break;
    }
    case prop_type_binary:
    case prop_type_object:
    case prop_type_clsid: {
      const auto& b = *static_cast<const std::vector<std::uint8_t>*>(value);
      // The size check runs before the empty check, so an empty vector for a CLSID throws as well.
      if (type == prop_type_clsid && b.size() != 16) throw std::invalid_argument("a CLSID has 16 bytes");
      if (empty_skip(b.empty())) return;
      bag.write_binary_prop(tag, b);
      cell_bytes = b;
      break;
    }
    // Multi-valued types fill neither cell nor cell_bytes, so only the bag is written for them.
    case prop_type_mv_short: {
      const auto& v = *static_cast<const std::vector<std::uint16_t>*>(value);
      if (empty_skip(v.empty())) return;
      bag.write_mv_short_prop(tag, v);
      break;
    }
    case prop_type_mv_long: {
      const auto& v = *static_cast<const std::vector<std::uint32_t>*>(value);
      if (empty_skip(v.empty())) return;
      bag.write_mv_long_prop(tag, v);
      break;
    }
    case prop_type_mv_double: {
      const auto& v = *static_cast<const std::vector<double>*>(value);
      if (empty_skip(v.empty())) return;
      bag.write_mv_double_prop(tag, v);
      break;
    }
    case prop_type_mv_longlong: {
      const auto& v = *static_cast<const std::vector<std::int64_t>*>(value);
      if (empty_skip(v.empty())) return;
      bag.write_mv_i8_prop(tag, v);
      break;
    }
    case prop_type_mv_systime: {
      const auto& v = *static_cast<const std::vector<std::int64_t>*>(value);
      if (empty_skip(v.empty())) return;
      std::vector<std::uint64_t> ft;
      // Each element is converted on its own: {0, 1} becomes {116444736000000000,
      // 116444736010000000}.
      for (auto s : v) ft.push_back(seconds_to_filetime(s));
      bag.write_mv_systime_prop(tag, ft);
      break;
    }
    case prop_type_mv_unicode:
    case prop_type_mv_string8: {
      const auto& v = *static_cast<const std::vector<std::wstring>*>(value);
      if (empty_skip(v.empty())) return;
      bag.write_mv_string_prop(tag, v);
      break;
    }
    case prop_type_mv_binary: {
      const auto& v = *static_cast<const std::vector<std::vector<std::uint8_t>>*>(value);
      if (empty_skip(v.empty())) return;
      bag.write_mv_bytes_prop(tag, v);
      break;
    }
    default:
      throw std::invalid_argument("SetProperty: property type " + to_hex(type) + " has no writer");
  }
  auto f = m.get_folder();
  // A message without a folder is finished once its bag is written.
  if (!f) return;
  table& contents = f->contents_table();
  if (!contents.has_column(tag)) return;
  // Looks up the contents-table row of this message by its node id.
  const std::uint64_t row = contents.find_row(m.get_id());
  if (cell) {
    contents.set_cell_value(row, tag, *cell);
  } else if (!cell_bytes.empty()) {
    contents.set_cell_bytes(row, tag, cell_bytes);
  } else {
    return;
  }
  // A deferring message leaves the save to MessageSave, which saves the table once.
  if (!m.defers_row_saves()) contents.save();
}

}  // namespace pstdb
