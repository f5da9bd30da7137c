/*
 * Copies one PST message, with its properties, recipients and attachments, from one pstdb file
 * into a message of another. It also builds embedded-message attachments and saves messages with
 * their derived sizes. CopyPSTMessage drives the copy: CopyPropertyValue writes each value into
 * the destination bag and mirrors it into the contents or attachment table row when that table has
 * the column, and RemapNamedPropTag translates named ids through both files' maps. A property, row
 * or attachment that cannot be read is recorded in ItemLosses and left out instead of ending the
 * copy. AddEmbeddedMessageAttachment and MessageSave keep each attachment's object reference and
 * size in step with its embedded message's node.
 */
#include "pstwrite/PSTMessageCopy.h"

#include <algorithm>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include "core/TextConversion.h"
#include "pstdb/ltp/ltp_errors.h"
#include "pstdb/ltp/ndb_node_view.h"
#include "pstdb/ndb/byte_reader.h"
#include "pstdb/ndb/exceptions.h"

namespace OrvaneMIMEEngineCommon {

namespace {

using pstdb::prop_tag;
using namespace pstdb::tags;
using bytes = std::vector<std::uint8_t>;

// Not copied from the source message: the message size is recomputed by MessageSave, and the
// bookkeeping tags are not carried over.
constexpr prop_tag kSkippedTags[] = {tag_message_size, tag_pst_bookkeeping_6704, tag_pst_bookkeeping_6742,
                                     tag_pst_bookkeeping_6743, tag_pst_bookkeeping_67f4};
constexpr std::uint32_t kAttachMethodOle = 6;
// The FILETIME (100-nanosecond ticks since 1601) of the start of 1970, used to convert between
// FILETIME and seconds since 1970.
constexpr std::int64_t kFiletime1970 = 116444736000000000LL;

// Keeps the property id and replaces only the type, for example to turn a string tag into its
// string8 or Unicode form.
prop_tag WithType(prop_tag tag, std::uint16_t type) { return pstdb::make_tag(pstdb::tag_id(tag), type); }

// The file variant decides how strings are stored: string8 in an ANSI file, Unicode otherwise.
bool IsAnsi(const pstdb::property_bag& bag) { return bag.get_node()->layout().variant == pstdb::db_variant::ansi; }

// Throws instead of returning null, so every writer below can use the node directly. The error
// names the node id in hex.
std::shared_ptr<pstdb::node_impl> WritableNode(const pstdb::property_bag& bag) {
  auto node = bag.get_node()->writable_node();
  if (!node) throw std::logic_error("node " + pstdb::to_hex(bag.node_id()) + " cannot be written");
  return node;
}

// Writes v little-endian at offset; the caller sizes the buffer, as with the 8-byte {node id,
// size} values built below.
void PutU32(bytes& b, std::size_t offset, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Seconds since 1970 truncated toward zero, back to a FILETIME.
std::uint64_t TruncateToSecond(std::uint64_t filetime) {
  // Integer division truncates toward zero and drops the sub-second ticks. For example,
  // 116444736012345678 is 12345678 ticks after 1970, which gives 1 second and returns
  // 116444736010000000. A time before 1970 therefore moves toward 1970.
  const std::int64_t seconds = (static_cast<std::int64_t>(filetime) - kFiletime1970) / 10000000;
  return static_cast<std::uint64_t>(seconds * 10000000 + kFiletime1970);
}

// The row of `rowTable` whose row id is the bag's node, when the table has column u.
std::optional<std::uint64_t> RowWithColumn(pstdb::table* rowTable, std::uint32_t rowId, prop_tag u) {
  // A null table, as for a message without a folder, has no row to mirror into.
  if (!rowTable) return std::nullopt;
  try {
    const std::uint64_t row = rowTable->find_row(rowId);
    if (!rowTable->has_column(u)) return std::nullopt;
    return row;
  } catch (const std::exception&) {
    return std::nullopt;  // no row or no column: the table is left alone
  }
}

// Attachments are subnodes of the message's node, keyed by the attachment id that NewAttachment
// also uses as their row id.
std::shared_ptr<pstdb::node_view> AttachmentNodeOf(pstdb::message& parent, std::uint32_t attachmentId) {
  return parent.get_property_bag().get_node()->subnode(attachmentId);
}

// A string value as stored, only its terminating NULs dropped (the display
// readers also drop a leading pair of U+0001, which a copy must keep).
std::wstring StoredText(const pstdb::const_property_object& source, prop_tag t) {
  // A string8 value is decoded with the source's own text encoding, and a Unicode value from
  // UTF-16LE. Only trailing NULs are stripped, so a NUL in the middle stays.
  const bytes raw = source.value_bytes(t);
  std::wstring text = source.value_type(t) == pstdb::prop_type_string8
                          ? pstdb::decode_string8(raw.data(), raw.size(), source.text_encoding())
                          : UTF16LEBytesToWString(raw.data(), raw.size());
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return text;
}

// A new attachment node under the message: its bag and its row in the attachment table.
pstdb::property_bag NewAttachment(pstdb::message& message, std::uint32_t& attachmentId) {
  auto& bag = message.get_property_bag();
  auto db = bag.get_node()->database();
  // A fresh attachment node id is allocated from the destination database. The subnode and its
  // table row exist before any property is written, so a later failure must delete the row, as
  // CopyPSTMessage does.
  attachmentId = db->alloc_nid(pstdb::nid_type_attachment);
  auto node = WritableNode(bag)->create_subnode(attachmentId);
  message.attachment_table().add_row(attachmentId);
  return pstdb::property_bag(pstdb::make_node_view(node));
}

// A variable-size cell; an empty value is kept as an empty cell (heap id 0), not dropped.
void SetCellBytes(pstdb::table& table, std::uint64_t row, prop_tag tag, const bytes& value) {
  if (value.empty())
    table.set_cell_value(row, tag, 0);
  else
    table.set_cell_bytes(row, tag, value);
}

void SetCellIfColumn(pstdb::table& table, std::uint32_t rowId, prop_tag tag, std::uint64_t value) {
  // Tables lacking the column are skipped quietly; find_row is reached only when the column
  // exists.
  if (!table.has_column(tag)) return;
  table.set_cell_value(table.find_row(rowId), tag, value);
}

void CopyOleObject(const pstdb::property_bag& source, pstdb::property_bag& dest) {
  // The value is {subnode id, size}; the subnode holds the object's storage.
  const bytes ref = source.value_bytes(WithType(tag_attach_data_obj, pstdb::prop_type_binary));
  // A reference shorter than 4 bytes holds no subnode id, and no object is copied.
  if (ref.size() < 4) return;
  const std::uint32_t sourceNid = pstdb::byte_reader(ref, "object data").u32_at(0);
  auto sourceNode = source.get_node()->subnode(sourceNid);
  const bytes data = sourceNode->read_all();
  auto db = dest.get_node()->database();
  // Source node ids mean nothing in the destination file, so the object bytes go into a subnode
  // with a newly allocated id. The new value records that id and the copied size.
  const std::uint32_t nid = db->alloc_nid(pstdb::nid_type_ltp);
  auto sub = WritableNode(dest)->create_subnode(nid);
  // Resized before writing, so an empty object still gets a saved, empty subnode.
  sub->resize(data.size());
  if (!data.empty()) sub->write(data.data(), data.size(), 0);
  sub->save();
  bytes value(8, 0);
  PutU32(value, 0, nid);
  PutU32(value, 4, static_cast<std::uint32_t>(data.size()));
  dest.write_binary_prop(tag_attach_data_obj, value);
}

}  // namespace

// Exposes NewAttachment. attachmentId receives the new node id, which is also the attachment's row
// id.
pstdb::property_bag CreateAttachment(pstdb::message& message, std::uint32_t& attachmentId) {
  return NewAttachment(message, attachmentId);
}

std::vector<std::uint8_t> NewSearchKey() {
  // One generator serves the whole process, guarded by a mutex because a boost random_generator
  // must not be called from several threads at once. Each call returns the 16 bytes of a new
  // random UUID.
  static std::mutex mutex;
  static boost::uuids::random_generator generator;
  std::lock_guard<std::mutex> lock(mutex);
  const boost::uuids::uuid id = generator();
  return bytes(id.begin(), id.end());
}

prop_tag StringTagFor(const pstdb::property_bag& bag, prop_tag tag) {
  // ANSI files get the string8 type and Unicode files the Unicode type; the property id is kept.
  return WithType(tag, IsAnsi(bag) ? pstdb::prop_type_string8 : pstdb::prop_type_unicode);
}

prop_tag WriteTextProperty(pstdb::property_bag& bag, prop_tag tag, const std::wstring& text) {
  const prop_tag u = StringTagFor(bag, tag);
  // An empty text writes nothing, so the property stays absent, but the chosen tag is still
  // returned.
  if (!text.empty()) bag.write_wstring_prop(u, text);
  return u;
}

// Each 8-byte little-endian FILETIME becomes whole seconds since 1970, truncated toward zero. A
// tail shorter than 8 bytes is ignored, and an empty value gives an empty vector.
std::vector<std::int64_t> ReadMultiTimeProp(const pstdb::const_property_object& object, prop_tag tag) {
  const bytes raw = object.value_bytes(tag);
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i + 8 <= raw.size(); i += 8) {
    std::uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v |= static_cast<std::uint64_t>(raw[i + k]) << (8 * k);
    out.push_back((static_cast<std::int64_t>(v) - kFiletime1970) / 10000000);
  }
  return out;
}

// An estimate built only from longs (4), booleans (1), systimes (8) and the stored size of
// strings; binaries, shorts and other types add nothing. The attachment size adds the embedded
// message's node size to this sum.
std::uint64_t SumPropertySizes(const pstdb::property_bag& bag) {
  std::uint64_t sum = 0;
  for (prop_tag tag : bag.tag_list()) {
    switch (pstdb::tag_type(tag)) {
      case pstdb::prop_type_long: sum += 4; break;
      case pstdb::prop_type_boolean: sum += 1; break;
      case pstdb::prop_type_string8:
      case pstdb::prop_type_unicode: sum += bag.value_size(tag); break;
      case pstdb::prop_type_systime: sum += 8; break;
      default: break;
    }
  }
  return sum;
}

void CopyPropertyValue(prop_tag t, prop_tag u, const pstdb::const_property_object& source, pstdb::property_bag& dest,
                       pstdb::table* rowTable) {
  // The destination bag's node id is its row id in rowTable: the contents table for a message, the
  // attachment table for an attachment.
  const std::uint32_t rowId = dest.node_id();
  const std::uint16_t type = pstdb::tag_type(t);
  switch (type) {
    case pstdb::prop_type_short: {
      const std::uint16_t v = source.value_u16(t);
      dest.write_inline_prop(u, v);
      // The table cell gets the short sign-extended to 64 bits, so 0xFFFF is stored with all bits
      // set. The bag keeps the 16-bit value.
      if (auto row = RowWithColumn(rowTable, rowId, u))
        rowTable->set_cell_value(*row, u, static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int16_t>(v))));
      return;
    }
    case pstdb::prop_type_long:
    case pstdb::prop_type_float:
    case pstdb::prop_type_error: {
      const std::uint32_t v = source.value_u32(t);
      dest.write_inline_prop(u, v);
      if (auto row = RowWithColumn(rowTable, rowId, u)) {
        // Only longs are sign-extended. Floats and error codes are zero-extended, so 0x80004005
        // stays 0x0000000080004005.
        const std::uint64_t cell = type == pstdb::prop_type_long
                                       ? static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(v)))
                                       : v;
        rowTable->set_cell_value(*row, u, cell);
      }
      return;
    }
    case pstdb::prop_type_boolean: {
      // Any non-zero source value is normalised to 1.
      const std::uint32_t v = source.value_u32(t) != 0 ? 1 : 0;
      dest.write_inline_prop(u, v);
      if (auto row = RowWithColumn(rowTable, rowId, u)) rowTable->set_cell_value(*row, u, v);
      return;
    }
    case pstdb::prop_type_double:
    case pstdb::prop_type_currency:
    case pstdb::prop_type_apptime:
    case pstdb::prop_type_longlong:
    case pstdb::prop_type_systime: {
      std::uint64_t v = source.value_u64(t);
      // Times lose their sub-second part in both the bag and the cell.
      if (type == pstdb::prop_type_systime) v = TruncateToSecond(v);
      dest.write_u64_prop(u, v);
      if (auto row = RowWithColumn(rowTable, rowId, u)) rowTable->set_cell_value(*row, u, v);
      return;
    }
    case pstdb::prop_type_string8:
    case pstdb::prop_type_unicode: {
      // Empty texts too: a property that is there but empty is not one that is absent.
      const std::wstring text = StoredText(source, t);
      // The string type follows the destination file, not the source, so a Unicode source written
      // into an ANSI file becomes string8.
      const prop_tag w = StringTagFor(dest, u);
      dest.write_wstring_prop(w, text);
      if (auto row = RowWithColumn(rowTable, rowId, w)) {
        const auto utf16 = WStringToUTF16LEBytes(text);
        SetCellBytes(*rowTable, *row, w, bytes(utf16.begin(), utf16.end()));
      }
      return;
    }
    case pstdb::prop_type_binary:
    case pstdb::prop_type_clsid: {
      const bytes value = source.value_bytes(t);
      dest.write_binary_prop(u, value);
      // Only binary values are mirrored into the table; CLSIDs go to the bag alone.
      if (type == pstdb::prop_type_binary) {
        if (auto row = RowWithColumn(rowTable, rowId, u)) SetCellBytes(*rowTable, *row, u, value);
      }
      return;
    }
    case pstdb::prop_type_mv_string8:
    case pstdb::prop_type_mv_unicode: {
      const std::uint16_t mvType = IsAnsi(dest) ? pstdb::prop_type_mv_string8 : pstdb::prop_type_mv_unicode;
      // An empty source value becomes an empty value of the destination's multi-value string type
      // instead of being dropped.
      if (source.value_size(t) == 0) {
        dest.write_binary_prop(WithType(u, mvType), {});
        return;
      }
      const auto items = pstdb::ReadMultiStringProp(source, t);
      // For an ANSI destination, each item is encoded in the destination's text encoding.
      if (IsAnsi(dest)) {
        std::vector<bytes> encoded;
        for (const auto& item : items) encoded.push_back(pstdb::encode_string8(item, dest.text_encoding()));
        dest.write_mv_bytes_prop(WithType(u, pstdb::prop_type_mv_string8), encoded);
      } else {
        dest.write_mv_string_prop(WithType(u, pstdb::prop_type_mv_unicode), items);
      }
      return;
    }
    case pstdb::prop_type_mv_short:
    case pstdb::prop_type_mv_long:
    case 0x1004:  // PT_MV_FLOAT
    case pstdb::prop_type_mv_double:
    case 0x1006:  // PT_MV_CURRENCY
    case 0x1007:  // PT_MV_APPTIME
    case pstdb::prop_type_mv_longlong:
    case pstdb::prop_type_mv_systime:
    case pstdb::prop_type_mv_clsid:
    case pstdb::prop_type_mv_binary: {
      // Same layout in every variant: the stored bytes are the value.
      dest.write_binary_prop(u, source.value_bytes(t));
      return;
    }
    default:
      return;  // objects are copied with their attachment; other types are not values
  }
}

namespace {

// Only a missing entry is added; a damaged map's errors propagate.
std::uint16_t MapNamedProp(pstdb::name_id_map& map, const pstdb::named_prop& p, bool create) {
  // Without create, the result is find_prop_id's lookup alone. With create, a missing entry is
  // added once and read back, so repeated copies of one named property reuse one id.
  if (!create) return map.find_prop_id(p);
  if (auto id = map.try_find_prop_id(p)) return *id;
  map.add_named_prop(p);
  return map.find_prop_id(p);
}

}  // namespace

std::uint16_t MapNamedPropById(pstdb::name_id_map& map, const pstdb::guid& set, std::uint32_t lid, bool create) {
  return MapNamedProp(map, pstdb::named_prop::numeric(set, lid), create);
}

std::uint16_t MapNamedPropByName(pstdb::name_id_map& map, const pstdb::guid& set, const std::wstring& name,
                                 bool create) {
  return MapNamedProp(map, pstdb::named_prop::string(set, name), create);
}

// Looks up a numeric named property in the file's store name-to-id map.
std::uint16_t GetNamedPropId(pstdb::pst& file, const pstdb::guid& set, std::uint32_t lid, bool create) {
  return MapNamedPropById(file.store_name_id_map(), set, lid, create);
}

void SetNamedLongProperty(pstdb::message& message, pstdb::pst& file, std::uint32_t lid, const pstdb::guid& set,
                          std::uint32_t value) {
  // Creates the map entry when it is missing, then writes the long under the mapped id.
  const std::uint16_t id = GetNamedPropId(file, set, lid, true);
  pstdb::SetProperty(message, pstdb::make_tag(id, pstdb::prop_type_long), &value);
}

prop_tag RemapNamedPropTag(prop_tag tag, pstdb::pst& sourceFile, pstdb::pst& destFile) {
  const std::uint16_t id = pstdb::tag_id(tag);
  // Ids below 0x8000 pass through unchanged. Ids from 0x8000 up are resolved to their name in the
  // source map and mapped, created if missing, in the destination map; the type is kept. For
  // example, source id 0x8005 may become 0x8012 in a file that numbered other names first.
  if (id < 0x8000) return tag;
  const pstdb::named_prop p = sourceFile.store_name_id_map().named_prop_of_id(id);
  auto& destMap = destFile.store_name_id_map();
  const std::uint16_t mapped =
      p.is_string ? MapNamedPropByName(destMap, p.set, p.name, true) : MapNamedPropById(destMap, p.set, p.id, true);
  return pstdb::make_tag(mapped, pstdb::tag_type(tag));
}

void CopyRecipients(pstdb::table& source, pstdb::pst& sourceFile, pstdb::table& dest, pstdb::pst& destFile,
                    ItemLosses& losses) {
  // Text columns are retyped to the destination file's variant, as in CopyPropertyValue.
  const bool ansiDest = destFile.get_db()->get_variant() == pstdb::db_variant::ansi;
  const auto tags = source.column_tags();
  struct Cell {
    prop_tag tag;
    bool fixed;
    std::uint64_t value;
    bytes data;
  };
  // Rows keep their row ids. A column missing in the destination is added when a row needs it, so
  // the destination's columns grow to cover every cell copied.
  for (std::uint64_t row = 0; row < source.size(); ++row) {
    // A row is read whole before it is added, so one that cannot be read leaves no trace.
    std::uint32_t rowId = 0;
    std::vector<Cell> cells;
    try {
      rowId = source.row_id_at(row);
      const pstdb::const_table_row sourceRow = source[row];
      for (prop_tag t : tags) {
        if (!source.cell_exists(row, t)) continue;
        prop_tag u = RemapNamedPropTag(t, sourceFile, destFile);
        const std::uint16_t type = pstdb::tag_type(t);
        const bool text = type == pstdb::prop_type_string8 || type == pstdb::prop_type_unicode;
        if (text) u = WithType(u, ansiDest ? pstdb::prop_type_string8 : pstdb::prop_type_unicode);
        switch (type) {
          case pstdb::prop_type_short:
          case pstdb::prop_type_long:
          case pstdb::prop_type_float:
          case pstdb::prop_type_double:
          case pstdb::prop_type_currency:
          case pstdb::prop_type_apptime:
          case pstdb::prop_type_error:
          case pstdb::prop_type_boolean:
          case pstdb::prop_type_longlong:
          case pstdb::prop_type_systime:
            // Fixed-size cells are copied as their raw 64-bit cell value, without the sign
            // extension or time truncation that CopyPropertyValue applies.
            cells.push_back({u, true, source.get_cell_value(row, t), {}});
            break;
          default: {
            bytes value;
            if (text) {
              // Text is read through the row with StoredText, so a leading U+0001 pair is kept,
              // and is stored as UTF-16LE bytes.
              const auto utf16 = WStringToUTF16LEBytes(StoredText(sourceRow, t));
              value.assign(utf16.begin(), utf16.end());
            } else {
              value = source.read_cell_bytes(row, t);
            }
            cells.push_back({u, false, 0, std::move(value)});
          }
        }
      }
    } catch (const std::exception& e) {
      // Row numbers in loss records count from 1.
      losses.Record("recipient row " + std::to_string(row + 1), e);
      continue;
    }
    // Added only after the whole row was read. The destination table is saved once, after all
    // rows.
    const std::uint64_t out = dest.add_row(rowId);
    for (const auto& cell : cells) {
      if (!dest.has_column(cell.tag)) dest.add_column(cell.tag);
      if (cell.fixed)
        dest.set_cell_value(out, cell.tag, cell.value);
      else
        SetCellBytes(dest, out, cell.tag, cell.data);
    }
  }
  dest.save();
}

void EnsureAttachmentTable(pstdb::message& message) {
  auto& bag = message.get_property_bag();
  // A message that already has the subnode is left alone. Otherwise the blocks of the
  // database-level node with that id are copied into a new subnode, and the bag's node is
  // refreshed so it sees the subnode.
  if (bag.get_node()->find_subnode(pstdb::nid_attachment_table)) return;
  auto db = bag.get_node()->database();
  auto node = WritableNode(bag)->create_subnode(pstdb::nid_attachment_table);
  node->copy_blocks_from(*db->lookup_node(pstdb::nid_attachment_table));
  node->save();
  bag.get_node()->refresh();
}

std::shared_ptr<pstdb::message> AddEmbeddedMessageAttachment(const std::shared_ptr<pstdb::message>& parent,
                                                             const std::wstring& messageClass) {
  // Also runs when the table exists with no rows; EnsureAttachmentTable returns early when the
  // subnode is already there.
  if (!parent->has_attachment_table() || parent->attachment_table().size() == 0) EnsureAttachmentTable(*parent);
  auto db = parent->get_property_bag().get_node()->database();

  std::uint32_t attachmentId = 0;
  pstdb::property_bag attachment = NewAttachment(*parent, attachmentId);
  pstdb::table& attachments = parent->attachment_table();
  // The method and rendering position go both into the attachment's bag and into its row, when the
  // attachment table has those columns.
  attachment.write_inline_prop(tag_attach_method, 5);
  SetCellIfColumn(attachments, attachmentId, tag_attach_method, 5);
  attachment.write_inline_prop(tag_rendering_position, 0xFFFFFFFF);
  SetCellIfColumn(attachments, attachmentId, tag_rendering_position, 0xFFFFFFFF);

  // The embedded message is a subnode of the attachment node. It gets its own recipient table,
  // copied from the database-level node with that id.
  const std::uint32_t messageId = db->alloc_nid(pstdb::nid_type_message);
  auto attachmentNode = WritableNode(attachment);
  auto messageNode = attachmentNode->create_subnode(messageId);
  auto recipients = messageNode->create_subnode(pstdb::nid_recipient_table);
  recipients->copy_blocks_from(*db->lookup_node(pstdb::nid_recipient_table));
  recipients->save();

  // Recorded in the parent's embedded list so that MessageSave can refresh this attachment's
  // object reference and size later.
  auto embedded = pstdb::make_message_ptr(pstdb::make_node_view(messageNode), nullptr);
  parent->embedded_messages().push_back({attachmentId, embedded});
  pstdb::SetProperty(*embedded, tag_message_class, &messageClass);
  // Creation and modification times come from time(), in seconds since 1970. The flags and size
  // start at 0, and a new search key is assigned.
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  pstdb::SetProperty(*embedded, tag_last_modification_time, &now);
  pstdb::SetProperty(*embedded, tag_creation_time, &now);
  const std::uint32_t zero = 0;
  pstdb::SetProperty(*embedded, tag_message_flags, &zero);
  const bytes key = NewSearchKey();
  pstdb::SetProperty(*embedded, tag_search_key, &key);
  pstdb::SetProperty(*embedded, tag_message_size, &zero);
  embedded->get_property_bag().save();

  // The object value is {embedded node id, total size with subnodes}, 4 little-endian bytes each,
  // with the size truncated to 32 bits.
  const std::uint64_t total = messageNode->total_size_with_subnodes();
  bytes object(8, 0);
  PutU32(object, 0, messageId);
  PutU32(object, 4, static_cast<std::uint32_t>(total));
  attachment.write_binary_prop(tag_attach_data_obj, object);

  const bool yes = true;
  pstdb::SetProperty(*parent, tag_has_attach, &yes);
  // Sets 0x10 in the parent's flags and keeps the other bits.
  std::uint32_t flags = parent->get_property_bag().value_u32(tag_message_flags) | 0x10;
  pstdb::SetProperty(*parent, tag_message_flags, &flags);

  // The size is written as 0 first so that SumPropertySizes counts the size property itself as a
  // 4-byte long. For example, 36 bytes of other properties plus 4 for the size, with a 1000-byte
  // message node, gives 1040.
  attachment.write_inline_prop(tag_attach_size, 0);
  const std::uint32_t size = static_cast<std::uint32_t>(SumPropertySizes(attachment) + total);
  attachment.write_inline_prop(tag_attach_size, size);
  SetCellIfColumn(attachments, attachmentId, tag_attach_size, size);

  // Saving the embedded message refreshes its size and tables before the attachment that refers to
  // it is saved.
  MessageSave(embedded);
  attachment.save();
  return embedded;
}

void MessageSave(const std::shared_ptr<pstdb::message>& message) {
  auto& bag = message->get_property_bag();
  // Content added after AddEmbeddedMessageAttachment changes the embedded node's size, so each
  // attachment's object reference and size are rewritten here.
  for (const auto& [attachmentId, embedded] : message->embedded_messages()) {
    pstdb::property_bag attachment(AttachmentNodeOf(*message, attachmentId));
    const std::uint64_t total = WritableNode(embedded->get_property_bag())->total_size_with_subnodes();
    bytes object(8, 0);
    PutU32(object, 0, embedded->get_id());
    PutU32(object, 4, static_cast<std::uint32_t>(total));
    attachment.write_binary_prop(tag_attach_data_obj, object);
    const std::uint32_t size = static_cast<std::uint32_t>(SumPropertySizes(attachment) + total);
    attachment.write_inline_prop(tag_attach_size, size);
    attachment.save();
    SetCellIfColumn(message->attachment_table(), attachmentId, tag_attach_size, size);
  }
  if (message->has_attachment_table()) message->attachment_table().save();
  if (message->has_recipient_table()) message->recipient_table().save();

  // Taken after the tables are saved, so the message size includes them; it is truncated to 32
  // bits.
  const std::uint32_t total = static_cast<std::uint32_t>(WritableNode(bag)->total_size_with_subnodes());
  pstdb::SetProperty(*message, tag_message_size, &total);
  // A message that defers its row leaves the contents table to its owner's commit.
  if (const auto& folder = message->get_folder())
    if (!message->defers_row_saves()) folder->contents_table().save();
  bag.save();

  // The folder's unread count changes only when bit 0 of the flags differs from the read state
  // last recorded on the message. Marking read subtracts one and marking unread adds one, counting
  // from 0 when the folder has no unread property.
  if (!bag.has_property(tag_message_flags)) return;
  const bool read = (bag.value_u32(tag_message_flags) & 1) != 0;
  if (read == message->get_read_state()) return;
  if (const auto& folder = message->get_folder()) {
    auto& folderBag = folder->get_property_bag();
    const std::int32_t unread = folderBag.has_property(tag_content_unread)
                                    ? static_cast<std::int32_t>(folderBag.value_u32(tag_content_unread))
                                    : 0;
    folder->set_unread_count(read ? unread - 1 : unread + 1);
    folderBag.save();
  }
  // Recording the new state makes a later MessageSave with unchanged flags leave the count alone.
  message->set_read_state(read);
}

namespace {

// Copies each property of `from` to `to`; one that cannot be read (or whose
// named id has no entry) is left out and recorded as `unit` + its tag.
void CopyProperties(const pstdb::property_bag& from, pstdb::property_bag& to, pstdb::table* rowTable,
                    pstdb::pst& sourceFile, pstdb::pst& destFile, ItemLosses& losses, const std::string& unit,
                    const std::function<bool(prop_tag)>& skip) {
  // skip is checked before any read, so skipped tags are never touched.
  for (prop_tag t : from.tag_list()) {
    if (skip(t)) continue;
    try {
      CopyPropertyValue(t, RemapNamedPropTag(t, sourceFile, destFile), from, to, rowTable);
    } catch (const std::exception& e) {
      losses.Record(unit + PropertyUnit(t), e);
    }
  }
}

}  // namespace

void CopyPSTMessage(const std::shared_ptr<pstdb::message>& source, pstdb::pst& sourceFile,
                    const std::shared_ptr<pstdb::message>& dest, pstdb::pst& destFile, ItemLosses& losses) {
  // 1. Properties.
  auto& sourceBag = source->get_property_bag();
  auto& destBag = dest->get_property_bag();
  // Without a folder there is no contents-table row to mirror into.
  pstdb::table* rowTable = dest->get_folder() ? &dest->get_folder()->contents_table() : nullptr;
  CopyProperties(sourceBag, destBag, rowTable, sourceFile, destFile, losses, std::string(), [](prop_tag t) {
    return std::find(std::begin(kSkippedTags), std::end(kSkippedTags), t) != std::end(kSkippedTags);
  });
  // Its named properties were translated through a map found via a damaged page.
  if (const auto pages = sourceFile.name_id_map_pages(); !pages.empty()) {
    // Records every damaged map page, but only for a message that has named properties (ids from
    // 0x8000).
    const auto tags = sourceBag.tag_list();
    if (std::any_of(tags.begin(), tags.end(), [](prop_tag t) { return pstdb::tag_id(t) >= 0x8000; }))
      for (const auto& page : pages) losses.Record(page.unit(), page.describe("the file's name-to-id map"));
  }
  // A message being built leaves its row to MessageSave.
  if (rowTable && !dest->defers_row_saves()) rowTable->save();

  // 2. Recipients.
  pstdb::table* sourceRecipients = nullptr;
  // A table that cannot be opened is recorded and its content skipped, and the rest of the message
  // is still copied.
  try {
    if (source->has_recipient_table() && source->recipient_table().size() > 0)
      sourceRecipients = &source->recipient_table();
  } catch (const std::exception& e) {
    losses.Record("recipient table", e);
  }
  if (sourceRecipients) CopyRecipients(*sourceRecipients, sourceFile, dest->recipient_table(), destFile, losses);

  // 3. Attachments, each on its own.
  pstdb::table* sourceAttachments = nullptr;
  try {
    if (source->has_attachment_table() && source->attachment_table().size() > 0)
      sourceAttachments = &source->attachment_table();
  } catch (const std::exception& e) {
    losses.Record("attachment table", e);
  }
  if (!sourceAttachments) return;
  // The destination gets an attachment table only when the source has at least one attachment row.
  if (!dest->has_attachment_table() || dest->attachment_table().size() == 0) EnsureAttachmentTable(*dest);
  for (std::uint64_t row = 0; row < sourceAttachments->size(); ++row) {
    std::optional<pstdb::attachment> sourceAttachment;
    try {
      // Each attachment is opened from the source subnode named by its row id. One that cannot be
      // opened is recorded under a unit built without its bag.
      sourceAttachment.emplace(pstdb::property_bag(sourceBag.get_node()->subnode(sourceAttachments->row_id_at(row))));
    } catch (const std::exception& e) {
      losses.Record(AttachmentUnit(row, nullptr), e);
      continue;
    }
    const auto& attBag = sourceAttachment->get_property_bag();
    const std::string unit = AttachmentUnit(row, &attBag);
    const bool hasMethod = attBag.has_property(tag_attach_method);
    // Without an attach method, method is 0, which matches neither the embedded case nor
    // kAttachMethodOle.
    const std::uint32_t method = hasMethod ? attBag.value_u32(tag_attach_method) : 0;
    if (hasMethod && method == pstdb::attach_method_embedded) {
      // Opened before anything is added, so a message that cannot be read leaves no attachment.
      std::shared_ptr<pstdb::message> inner;
      try {
        inner = sourceAttachment->open_embedded_message();
      } catch (const std::exception& e) {
        losses.Record(unit, e);
        continue;
      }
      // An empty message class becomes IPM.Note.
      const std::wstring cls = ReadTextOrRecord(losses, attBag, tag_message_class);
      auto embedded = AddEmbeddedMessageAttachment(dest, cls.empty() ? std::wstring(L"IPM.Note") : cls);
      // Losses inside the embedded message are collected separately and appended with a suffix
      // naming this attachment, such as "recipient row 2 of the message in " followed by the unit.
      ItemLosses innerLosses;
      CopyPSTMessage(inner, sourceFile, embedded, destFile, innerLosses);
      losses.Append(innerLosses, " of the message in " + unit);
      MessageSave(embedded);
      // The attachment's own properties (name, flags, content id ...) come too;
      // the four that describe the embedded object are the ones just written.
      const std::uint32_t destId = dest->embedded_messages().back().first;
      pstdb::property_bag destAttachment(AttachmentNodeOf(*dest, destId));
      CopyProperties(
          attBag, destAttachment, &dest->attachment_table(), sourceFile, destFile, losses, unit + " ", [](prop_tag t) {
            return t == tag_attach_size || t == tag_attach_method || t == tag_rendering_position || pstdb::tag_id(t) == pstdb::tag_id(tag_attach_data_bin);
          });
      destAttachment.save();
      continue;
    }
    std::uint32_t destId = 0;
    // The node and row are created before copying so that values can mirror into the row.
    pstdb::property_bag destAttachment = NewAttachment(*dest, destId);
    try {
      for (prop_tag t : attBag.tag_list()) {
        // Object-typed properties are not copied as values. Only an OLE attachment's object is
        // rebuilt, by CopyOleObject, and object values of other methods are left out.
        if (pstdb::tag_type(t) == pstdb::prop_type_object) {
          if (method == kAttachMethodOle) CopyOleObject(attBag, destAttachment);
          continue;
        }
        CopyPropertyValue(t, RemapNamedPropTag(t, sourceFile, destFile), attBag, destAttachment,
                          &dest->attachment_table());
      }
    } catch (const std::exception& e) {
      // Left out whole: an attachment without its data would pass for an empty file.
      // Never saved, its node is not part of the message; its row goes too.
      losses.Record(unit, e);
      auto& table = dest->attachment_table();
      table.delete_row(table.find_row(destId));
      continue;
    }
    // Saved only after every property was copied. CopyPSTMessage never calls MessageSave on dest
    // itself.
    destAttachment.save();
  }
}

}  // namespace OrvaneMIMEEngineCommon
