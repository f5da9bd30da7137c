/*
 * Reads and writes the properties of one node: a heap opened over the node holds a tree that maps
 * each property id to an entry of type plus a value slot, and a value lives in that slot, in a
 * heap item or in a subnode. Every read goes through entry(), which caches the last hit and lets
 * read_otherwise turn a stored type into the asked one or report it as left out through the node's
 * tell_loss. Every write first calls ensure_writable, then changes the heap or a subnode, then
 * calls set_entry or reload so the tree is reopened and cached entry pointers are dropped. save
 * makes the node's changes lasting.
 */
#include "pstdb/ltp/property_bag.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/TextConversion.h"
#include "pstdb/ltp/ltp_bytes.h"
#include "pstdb/ltp/ltp_errors.h"
#include "pstdb/ndb/byte_reader.h"
#include "pstdb/ndb/db_context.h"
#include "pstdb/ndb/node.h"

namespace pstdb {

property_bag::property_bag(std::shared_ptr<node_view> node) : node_(std::move(node)) {
  // A node without data has no heap yet; it reads as an empty bag (the writer makes the heap).
  if (node_->size() == 0) return;
  // open checks the property-context client signature; open_tree then tolerates a root that names
  // no usable tree.
  heap_ = heap_impl::open(node_, client_sig_property_context);
  open_tree();
}

property_bag::property_bag(const property_bag& other) : const_property_object(other), node_(other.node_) {
  if (!other.heap_) return;
  // The copy opens its own heap and tree, so the cached entry pointers of the two bags never point
  // into each other's trees.
  heap_ = heap_impl::open(node_);
  open_tree();
}

namespace {
// The 8-byte header of a property context's tree: signature, key and entry sizes.
bool is_prop_tree_header(std::span<const std::uint8_t> b) {
  // Besides the signature and the two sizes, the fourth byte must not exceed max_bth_levels, which
  // keeps a header with a nonsense level count from being tried.
  return b.size() == 8 && b[0] == 0xB5 && b[1] == 2 && b[2] == 6 && b[3] <= max_bth_levels;
}
}  // namespace

// A heap whose root names no tree header (0, or an item it does not hold or
// that is no header) still holds its properties: the tree is read from the
// header found among the first page's items, and the item is told.
void property_bag::open_tree() {
  const heap_id root = heap_->get_root_id();
  std::string why;
  if (root == 0) {
    why = "its heap names no root item";
  } else {
    try {
      root_ = heap_->open_bth<prop_id, disk::prop_entry>(root);
    } catch (const std::exception& e) {
      why = "its heap's root item " + to_hex(root) + " is no property tree (" + e.what() + ")";
    }
  }
  if (!root_) {
    // A heap whose first page cannot be read holds nothing to find: its error stands.
    const std::size_t slots = heap_->slot_count(0);
    heap_id found = 0;
    // The root item has already failed, so it is skipped. The first header that opens wins and
    // ends the loop, and an item that throws is passed over in silence.
    for (std::size_t k = 0; k < slots && !root_; ++k) {
      const heap_id id = heap_->id_of(0, k);
      if (id == root || !is_prop_tree_header(heap_->item(id))) continue;
      try {
        root_ = heap_->open_bth<prop_id, disk::prop_entry>(id);
        found = id;
      } catch (const std::exception&) {
      }
    }
    node_->tell_loss("property context of node " + to_hex(node_->id()),
                     why + (found ? ": its properties were read from the tree header at heap item " + to_hex(found)
                                  : ": none of its properties could be read"));
  } else if (root_->entry_count() == 0) {
    node_->tell_loss("property context of node " + to_hex(node_->id()),
                     "its property tree " + to_hex(root) + " is empty: none of its properties could be read");
  }
  // This is non-null only when the root is itself a leaf, and that is what enables the forward
  // scan in entry().
  leaf_root_ = dynamic_cast<const bth_leaf_node<prop_id, disk::prop_entry>*>(root_.get());
}

std::shared_ptr<OrvaneStringUtilities::TextEncodingInfo> property_bag::text_encoding() const {
  return node_->text_encoding();
}

disk::prop_entry property_bag::entry(prop_tag tag) const {
  // A tag holds the id in its high 16 bits and the type in its low 16: tag 0x0037001F gives id
  // 0x0037 and type 0x001F.
  const prop_id id = static_cast<prop_id>(tag >> 16);
  if (!root_) throw key_not_found<unsigned short>(id);
  const disk::prop_entry* e = nullptr;
  // Repeated asks for the same id, such as value_type followed by value_bytes, skip the search.
  if (last_entry_ && last_id_ == id) {
    e = last_entry_;
  } else {
    if (leaf_root_) {
      // The leaf search starts at next_index_ and then moves it past the hit, so tags asked in
      // stored order each cost a short scan.
      std::size_t at = next_index_;
      e = leaf_root_->find_from(id, at);
      if (e) next_index_ = at + 1;
    } else {
      e = root_->find(id);
    }
    if (!e) throw key_not_found<unsigned short>(id);
    // The entry lives in a tree node that root_ keeps, so the pointer stays valid.
    last_entry_ = e;
    last_id_ = id;
  }
  const auto asked = static_cast<std::uint16_t>(tag);
  // A tag of type 0 takes whatever type is stored.
  if (e->wPropType == asked || asked == 0) return *e;
  if (auto read = read_otherwise(tag, *e)) return *read;
  throw key_not_found<unsigned short>(id);
}

namespace {
bool is_text_type(std::uint16_t type) { return type == prop_type_string8 || type == prop_type_unicode; }

// Types whose value is kept in the entry's value slot itself.
bool is_slot_type(std::uint16_t type) {
  switch (type) {
    case prop_type_short:
    case prop_type_long:
    case prop_type_float:
    case prop_type_error:
    case prop_type_boolean:
      return true;
    default:
      return false;
  }
}

// The size every value of `type` has, or of each of its values for a
// multi-valued type of fixed-size values; 0 where values vary.
std::size_t fixed_value_size(std::uint16_t type) {
  switch (type & 0x0FFF) {
    case prop_type_short: return 2;
    case prop_type_long: case prop_type_float: case prop_type_error: return 4;
    case prop_type_double: case prop_type_currency: case prop_type_apptime:
    case prop_type_longlong: case prop_type_systime: return 8;
    case prop_type_clsid: return 16;
    default: return 0;
  }
}
}  // namespace

// Returns an empty string when the value's size suits `type`, or else the words that follow "its
// value" in a loss report. Slot types always suit, and an hnid of 0 counts as 0 bytes.
std::string property_bag::value_misfit(std::uint16_t type, std::uint32_t hnid) const {
  if (is_slot_type(type)) return {};
  std::uint64_t size = 0;
  std::uint8_t head[4] = {};  // the value's first bytes, for a list's count
  if (hnid != 0 && is_subnode_hnid(hnid)) {
    std::shared_ptr<node_view> sub;
    try {
      sub = node_->find_subnode(hnid);
      if (sub) {
        size = sub->size();
        // Only the first 4 bytes are read, enough for a list's count.
        sub->read(std::span<std::uint8_t>(head, size < 4 ? static_cast<std::size_t>(size) : 4), 0);
      }
    } catch (const std::exception& ex) {
      return "names subnode " + to_hex(hnid) + ", which cannot be read (" + ex.what() + ")";
    }
    if (!sub) return "names no subnode of the item (" + to_hex(hnid) + ")";
  } else if (hnid != 0) {
    if (!heap_) return "names no heap item (" + to_hex(hnid) + ")";
    try {
      const auto item = heap_->item(hnid);
      size = item.size();
      std::copy_n(item.begin(), std::min<std::size_t>(item.size(), 4), head);
    } catch (const std::exception& ex) {
      return "names no heap item that can be read (" + to_hex(hnid) + ": " + ex.what() + ")";
    }
  }
  if (type == prop_type_mv_string8 || type == prop_type_mv_unicode || type == prop_type_mv_binary) {
    // A list of values: a count, then that many offsets into the value.
    const std::uint64_t count = head[0] | head[1] << 8 | head[2] << 16 | std::uint64_t(head[3]) << 24;
    // Each value needs a 4-byte offset after the count: 12 bytes allow (12 - 4) / 4 = 2 values, so
    // a count of 3 is a misfit.
    if (size < 4 || count > (size - 4) / 4)
      return "has " + std::to_string(size) + " bytes, which hold no list of " + std::to_string(count) + " values";
    return {};
  }
  const std::size_t each = fixed_value_size(type);
  if (each == 0) return {};
  // Bit 0x1000 marks a multi-valued type. A single value must have exactly the fixed size, while a
  // list must be a whole multiple of it, so a 10-byte list of 4-byte values fails with 10 % 4 = 2.
  if ((type & 0x1000) == 0 && size != each)
    return "has " + std::to_string(size) + " bytes, not the " + std::to_string(each) + " of one";
  if (size % each != 0)
    return "has " + std::to_string(size) + " bytes, no whole number of " + std::to_string(each) + "-byte values";
  return {};
}

std::optional<disk::prop_entry> property_bag::read_otherwise(prop_tag tag, const disk::prop_entry& e) const {
  const auto asked = static_cast<std::uint16_t>(tag);
  const bool fits = prop_type_fits(asked, e.wPropType);
  // Types that fit are returned unchanged, except when text is asked of a stored value that is not
  // text.
  if (fits && !(is_text_type(asked) && !is_text_type(e.wPropType))) return e;
  // A named property's type is its writer's choice, not known from its id: one
  // stored with another type is absent to this reader, and no damage.
  if ((tag >> 16) >= 0x8000) return fits ? std::optional<disk::prop_entry>(e) : std::nullopt;
  // A text read from another type is read as the file's text.
  const std::uint16_t as =
      is_text_type(asked) && node_->layout().variant == db_variant::ansi ? std::uint16_t(prop_type_string8) : asked;
  const std::string said =
      "it is stored with type " + prop_type_name(e.wPropType) + ", not its tag's " + prop_type_name(asked);
  // The value is checked against the type it would be read as, not the type stored.
  const std::string misfit = value_misfit(as, e.dwValueHnid);
  if (!misfit.empty()) {
    node_->tell_loss(property_unit(tag), said + ": left out, as its value " + misfit);
    return std::nullopt;
  }
  node_->tell_loss(property_unit(tag), said + ": read as " + prop_type_name(as));
  // The copy keeps the stored value reference under the new type, so later value reads interpret
  // the same bytes as `as`.
  return disk::prop_entry{as, e.dwValueHnid};
}

std::vector<prop_tag> property_bag::tag_list() const {
  std::vector<prop_tag> tags;
  if (root_) collect_bth_prop_tags(tags, *root_);
  return tags;
}

std::uint16_t property_bag::value_type(prop_tag tag) const { return entry(tag).wPropType; }

// The tree is searched directly, outside entry()'s cache. read_otherwise may tell a loss as a side
// effect of this mere check.
bool property_bag::has_property(prop_tag tag) const {
  if (!root_) return false;
  const disk::prop_entry* e = root_->find(static_cast<prop_id>(tag >> 16));
  if (!e) return false;
  const auto asked = static_cast<std::uint16_t>(tag);
  return e->wPropType == asked || asked == 0 || read_otherwise(tag, *e).has_value();
}

// Slot values are read from the low bytes of dwValueHnid.
std::uint8_t property_bag::value_u8(prop_tag tag) const { return static_cast<std::uint8_t>(entry(tag).dwValueHnid); }
std::uint16_t property_bag::value_u16(prop_tag tag) const {
  return static_cast<std::uint16_t>(entry(tag).dwValueHnid);
}
std::uint32_t property_bag::value_u32(prop_tag tag) const { return entry(tag).dwValueHnid; }

std::string property_unit(prop_tag tag) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text = "property 0x00000000";
  // Hex digits are written from the last position leftwards, so tag 0x0037001F yields "property
  // 0x0037001F".
  for (int i = 0; i < 8; ++i) text[18 - i] = digits[(tag >> (4 * i)) & 0xF];
  return text;
}

std::string prop_type_name(std::uint16_t type) {
  const char* name = nullptr;
  switch (type) {
    case prop_type_short: name = "16-bit integer"; break;
    case prop_type_long: name = "32-bit integer"; break;
    case prop_type_boolean: name = "boolean"; break;
    case prop_type_object: name = "object"; break;
    case prop_type_string8: name = "8-bit text"; break;
    case prop_type_unicode: name = "Unicode text"; break;
    case prop_type_longlong: name = "64-bit integer"; break;
    case prop_type_systime: name = "time"; break;
    case prop_type_clsid: name = "GUID"; break;
    case prop_type_binary: name = "binary"; break;
    default: break;
  }
  static const char digits[] = "0123456789ABCDEF";
  std::string text = "0x0000";
  for (int i = 0; i < 4; ++i) text[5 - i] = digits[(type >> (4 * i)) & 0xF];
  // A type outside the switch is shown as bare hex.
  return name ? text + " (" + name + ")" : text;
}

void tell_unreadable_value(node_view& node, std::string unit, std::uint32_t id, const std::exception& e) {
  const std::string why = "its value (heap item " + to_hex(id) + ") cannot be read from the heap of node " +
                          to_hex(node.id()) + ": " + e.what();
  node.tell_loss(std::move(unit), why);
  // This always throws after telling, which is why heap_value needs no return after its catch.
  throw database_corrupt(why);
}

std::span<const std::uint8_t> property_bag::heap_value(prop_tag tag, heap_id id) const {
  try {
    return heap_->item(id);
  } catch (const std::exception& e) {
    tell_unreadable_value(*node_, property_unit(tag), id, e);
  }
}

std::size_t property_bag::value_size(prop_tag tag) const {
  const std::uint32_t hnid = value_u32(tag);
  // Subnode sizes are taken as stored, without the odd-byte trim that text reads apply; a bag
  // without a heap reports 0.
  if (is_subnode_hnid(hnid)) return static_cast<std::size_t>(node_->subnode(hnid)->size());
  return heap_ ? heap_value(tag, hnid).size() : 0;
}

namespace {
// UTF-16 text comes in pairs of bytes: a last odd byte is no character and is
// dropped, which the item is told.
void tell_odd_text(const const_property_object& obj, prop_tag tag, std::uint64_t size, long value) {
  obj.tell_loss(property_unit(tag), (value < 0 ? std::string("its") : "value " + std::to_string(value + 1) + " of its") +
                                        " Unicode text has an odd number of bytes (" + std::to_string(size) +
                                        "): the last byte was left out");
}
}  // namespace

std::uint64_t property_bag::text_size(prop_tag tag, std::uint16_t type, std::uint64_t size) const {
  // Only Unicode text of odd length that read_as_text accepts is shortened, so 7 bytes become 6
  // and the loss is told once per call.
  if (type != prop_type_unicode || size % 2 == 0 || !read_as_text(tag)) return size;
  tell_odd_text(*this, tag, size, -1);
  return size - 1;
}

std::vector<std::uint8_t> property_bag::value_bytes(prop_tag tag) const { return read_value_bytes(tag, nullptr); }

std::vector<std::uint8_t> property_bag::value_bytes(prop_tag tag, data_gaps& gaps) const {
  return read_value_bytes(tag, &gaps);
}

std::vector<std::uint8_t> property_bag::read_value_bytes(prop_tag tag, data_gaps* gaps) const {
  const disk::prop_entry e = entry(tag);
  const std::uint32_t hnid = e.dwValueHnid;
  std::vector<std::uint8_t> bytes;
  if (is_subnode_hnid(hnid)) {
    // A subnode value passes `gaps` on to read_all; an hnid of 0 or a missing heap leaves the
    // bytes empty.
    bytes = node_->subnode(hnid)->read_all(gaps);
  } else if (heap_ && hnid != 0) {
    auto it = heap_value(tag, hnid);
    bytes.assign(it.begin(), it.end());
  }
  bytes.resize(text_size(tag, e.wPropType, bytes.size()));
  return bytes;
}

std::span<const std::uint8_t> property_bag::value_view(prop_tag tag, std::vector<std::uint8_t>& storage) const {
  const disk::prop_entry e = entry(tag);
  // A heap value is returned as a span into the heap without copying. Other values are read into
  // `storage`, which the returned span then refers to, so the caller must keep `storage` alive.
  if (!is_subnode_hnid(e.dwValueHnid) && heap_ && e.dwValueHnid != 0) {
    const auto value = heap_value(tag, e.dwValueHnid);
    return value.first(text_size(tag, e.wPropType, value.size()));
  }
  storage = value_bytes(tag);
  return storage;
}

std::uint64_t property_bag::value_u64(prop_tag tag) const {
  std::vector<std::uint8_t> storage;
  const auto value = value_view(tag, storage);
  // Fewer than 8 bytes is corrupt, while more than 8 are allowed and only the first 8 are read.
  if (value.size() < 8)
    throw_corrupt("property " + to_hex(tag) + " of node " + to_hex(node_->id()) + ": 64-bit value has " +
                  std::to_string(value.size()) + " bytes");
  return byte_reader(value, "64-bit value").u64_at(0);
}

hnid_stream_device property_bag::open_value_stream(prop_tag tag) {
  const disk::prop_entry e = entry(tag);
  const std::uint32_t hnid = e.dwValueHnid;
  hnid_stream_device stream;
  if (is_subnode_hnid(hnid)) {
    stream = hnid_stream_device(node_->subnode(hnid));
  } else {
    if (heap_ && hnid != 0) heap_value(tag, hnid);  // an item it cannot read is told now
    stream = hnid_stream_device(heap_ ? hnid : 0, heap_);
  }
  // The stream is limited, not copied, so a text value is read without its odd last byte.
  if (e.wPropType == prop_type_unicode && read_as_text(tag)) stream.limit(text_size(tag, e.wPropType, stream.size()));
  return stream;
}

namespace {
// Some writers store the C terminator with the text (enron.pst: "IPM.Note\0"); it is
// never part of the value.
std::wstring without_terminators(std::wstring s) {
  while (!s.empty() && s.back() == L'\0') s.pop_back();
  return s;
}
}  // namespace

std::wstring read_prop_wstring(const const_property_object& obj, prop_tag tag) {
  std::vector<std::uint8_t> storage;
  const auto bytes = obj.value_view(tag, storage);
  const auto type = obj.value_type(tag);
  if (type == prop_type_string8) {
    // For 8-bit text, a leading 01 01 pair is dropped before decoding with the bag's encoding.
    std::size_t skip = (bytes.size() > 2 && bytes[0] == 0x01 && bytes[1] == 0x01) ? 2 : 0;
    return without_terminators(decode_string8(bytes.data() + skip, bytes.size() - skip, obj.text_encoding()));
  }
  if (bytes.size() % 2 != 0 && type == prop_type_unicode) tell_odd_text(obj, tag, bytes.size(), -1);
  // For Unicode text, a leading 01 00 01 00 is dropped; the odd length has already been told
  // above.
  std::size_t skip = (bytes.size() > 4 && bytes[0] == 1 && bytes[1] == 0 && bytes[2] == 1 && bytes[3] == 0) ? 4 : 0;
  return without_terminators(OrvaneStringUtilities::UTF16LEBytesToWString(bytes.data() + skip, bytes.size() - skip));
}

std::int64_t read_prop_time_t(const const_property_object& obj, prop_tag tag) {
  const auto type = obj.value_type(tag);
  const std::uint64_t v = obj.value_u64(tag);
  // The value is read first, so a value shorter than 8 bytes fails as corrupt before this type
  // check.
  if (type == prop_type_apptime) throw not_implemented("vt_date_to_time_t");
  // A FILETIME counts 100-nanosecond ticks; after the offset between the two epochs is subtracted,
  // dividing by 10,000,000 gives whole seconds.
  return (static_cast<std::int64_t>(v) - 116444736000000000LL) / 10000000LL;
}

std::vector<std::vector<std::uint8_t>> read_mv_variable_prop(const const_property_object& obj, prop_tag tag) {
  const auto bytes = obj.value_bytes(tag);
  byte_reader reader(bytes, "multi-valued property");
  const std::uint32_t count = reader.u32();
  // Each value needs its own 4-byte offset after the count, so a count that the remaining bytes
  // cannot index is rejected before any allocation.
  if (count > reader.remaining() / 4)
    throw database_corrupt("multi-valued property: " + std::to_string(count) + " values in " +
                           std::to_string(bytes.size()) + " bytes");
  std::vector<std::vector<std::uint8_t>> items;
  items.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t start = reader.u32();
    // A value ends at the next offset, which is peeked without moving the reader; the last value
    // runs to the end. With 20 bytes, count 2 and offsets 12 and 15, the values span 12..15 and
    // 15..20.
    const std::uint64_t end = i + 1 < count ? reader.u32_at(reader.position()) : bytes.size();
    if (end < start)
      throw database_corrupt("multi-valued property: value " + std::to_string(i) + " ends at " + std::to_string(end) +
                             " before its start " + std::to_string(start));
    const auto value = reader.slice(start, end - start, "value " + std::to_string(i)).data();
    items.emplace_back(value.begin(), value.end());
  }
  return items;
}

std::vector<std::wstring> ReadMultiStringProp(const const_property_object& obj, prop_tag tag) {
  const auto items = read_mv_variable_prop(obj, tag);
  const std::uint16_t type = obj.value_type(tag);
  const bool eight_bit = type == prop_type_mv_string8;
  std::vector<std::wstring> out;
  out.reserve(items.size());
  for (const auto& it : items) {
    if (eight_bit) {
      out.push_back(decode_string8(it.data(), it.size(), obj.text_encoding()));
    } else {
      // The value's index goes into the report. Unlike read_prop_wstring, trailing terminators are
      // kept here.
      if (it.size() % 2 != 0 && type == prop_type_mv_unicode) tell_odd_text(obj, tag, it.size(), static_cast<long>(out.size()));
      std::size_t skip = (it.size() > 4 && it[0] == 1 && it[1] == 0 && it[2] == 1 && it[3] == 0) ? 4 : 0;
      out.push_back(OrvaneStringUtilities::UTF16LEBytesToWString(it.data() + skip, it.size() - skip));
    }
  }
  return out;
}

}  // namespace pstdb

// ---------------------------------------------------------------- write side

namespace pstdb {

namespace {

constexpr std::size_t max_heap_value = 3579;  // larger values go to a subnode

// Copies the items' bytes in host memory order, with no per-item conversion.
template <class T>
std::vector<std::uint8_t> fixed_items(const std::vector<T>& items) {
  std::vector<std::uint8_t> out(items.size() * sizeof(T));
  if (!items.empty()) std::memcpy(out.data(), items.data(), out.size());
  return out;
}

}  // namespace

std::vector<std::uint8_t> encode_string8(const std::wstring& text,
                                         const std::shared_ptr<OrvaneStringUtilities::TextEncodingInfo>& enc) {
  // With no encoding given, code page 1252 is used.
  static const auto fallback = OrvaneStringUtilities::FindEncodingByCodePage(1252);
  const auto& use = enc ? enc : fallback;
  auto whole = OrvaneStringUtilities::WStringToMultiBytes(text, use);
  // When the whole text survives a round trip, it is used as is. Otherwise each character is
  // encoded alone, and any that cannot round-trip becomes '?'.
  if (OrvaneStringUtilities::MultiBytesToWString(whole, use) == text) return {whole.begin(), whole.end()};
  std::vector<std::uint8_t> out;
  for (wchar_t c : text) {
    std::wstring one(1, c);
    auto bytes = OrvaneStringUtilities::WStringToMultiBytes(one, use);
    if (bytes.empty() || OrvaneStringUtilities::MultiBytesToWString(bytes, use) != one)
      out.push_back('?');
    else
      out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

// This throws before changing anything when the node cannot be written. It makes the heap and an
// empty tree on first write, then reloads so root_ reflects them.
void property_bag::ensure_writable() {
  if (!node_->writable_node()) throw std::logic_error("property bag of node " + to_hex(node_->id()) + " is read-only");
  if (!heap_) heap_ = heap_impl::open_writable(node_, client_sig_property_context);
  if (heap_->get_root_id() == 0) heap_->set_root_id(create_empty_prop_bth(*heap_));
  reload();
}

// Heap changes can move or replace tree nodes, so the cached entry and the forward-scan index are
// reset and the tree is reopened.
void property_bag::reload() {
  heap_->refresh();
  last_entry_ = nullptr;
  next_index_ = 0;
  root_ = heap_->get_root_id() ? heap_->open_bth<prop_id, disk::prop_entry>(heap_->get_root_id()) : nullptr;
  leaf_root_ = dynamic_cast<const bth_leaf_node<prop_id, disk::prop_entry>*>(root_.get());
}

const disk::prop_entry* property_bag::stored_entry(prop_id id) const { return root_ ? root_->find(id) : nullptr; }

void property_bag::set_entry(prop_id id, const disk::prop_entry& e) {
  bth_insert<prop_id, disk::prop_entry>(*heap_, heap_->get_root_id(), id, e);
  reload();
}

// Slot types and an hnid of 0 own no storage. A subnode is dropped and the view refreshed so stale
// pages are not served, while a heap item is freed; both end with a reload.
void property_bag::free_value(const disk::prop_entry& e) {
  if (is_slot_type(e.wPropType) || e.dwValueHnid == 0) return;
  if (is_subnode_hnid(e.dwValueHnid)) {
    node_->writable_node()->drop_subnode(e.dwValueHnid);
    node_->refresh();
  } else {
    heap_->free_heap_item(e.dwValueHnid);
  }
  reload();
}

void property_bag::write_binary_prop(prop_tag tag, const std::vector<std::uint8_t>& value) {
  ensure_writable();
  const prop_id id = static_cast<prop_id>(tag >> 16);
  const std::uint16_t type = static_cast<std::uint16_t>(tag & 0xFFFF);
  const disk::prop_entry* found = stored_entry(id);
  // The entry is copied because free_value reloads the tree, which would leave `found` pointing at
  // a replaced tree.
  disk::prop_entry old = found ? *found : disk::prop_entry{};
  const bool had_heap = found && !is_slot_type(old.wPropType) && old.dwValueHnid && !is_subnode_hnid(old.dwValueHnid);
  const bool had_subnode = found && !is_slot_type(old.wPropType) && is_subnode_hnid(old.dwValueHnid);
  std::uint32_t hnid = 0;
  // A value longer than max_heap_value goes to a subnode: an existing subnode id is reused, or
  // else any old heap item is freed and a new nid is allocated.
  if (value.size() > max_heap_value) {
    // A subnode: the old one is rewritten, else a new one takes its place.
    auto node = node_->writable_node();
    std::shared_ptr<node_impl> sub;
    if (had_subnode) {
      hnid = old.dwValueHnid;
      sub = node->find_node_for_nid(hnid);
    } else {
      if (had_heap) free_value(old);
      hnid = node_->database()->alloc_nid(nid_type_ltp);
      sub = node->create_subnode(hnid);
    }
    // When the old subnode id cannot be found, a subnode is created under the same id.
    if (!sub) sub = node->create_subnode(hnid);
    sub->resize(value.size());
    sub->write(value.data(), value.size(), 0);
    node->save_subnode(sub);
    // The view is refreshed after save_subnode so the node's pages are read anew.
    node_->refresh();
  } else {
    if (had_subnode) free_value(old);
    heap_id keep = had_heap ? old.dwValueHnid : 0;
    if (value.empty()) {
      // An existing heap item is resized in place, and its id may change. An empty value with no
      // old item stores hnid 0.
      hnid = keep ? heap_->re_allocate_heap_item(keep, 0) : 0;
    } else if (keep) {
      hnid = heap_->re_allocate_heap_item(keep, value.size());
      heap_->write(value, hnid, 0);
    } else {
      hnid = heap_->add_heap_item(value);
    }
  }
  // The stored type comes from the tag's low 16 bits.
  set_entry(id, disk::prop_entry{type, hnid});
}

void property_bag::write_binary_prop_stream(prop_tag tag, std::uint64_t size,
                                            const std::function<std::size_t(std::uint8_t*, std::size_t)>& source) {
  // A small value is read whole and written through write_binary_prop. A source that returns 0
  // before the size is reached throws, and an n larger than asked is clamped.
  if (size <= max_heap_value) {
    std::vector<std::uint8_t> value(static_cast<std::size_t>(size));
    for (std::size_t done = 0; done < value.size();) {
      const std::size_t n = source(value.data() + done, value.size() - done);
      if (n == 0) throw std::runtime_error("the value ended after " + std::to_string(done) + " of " +
                                           std::to_string(size) + " bytes");
      done += std::min(n, value.size() - done);
    }
    write_binary_prop(tag, value);
    return;
  }
  ensure_writable();
  const prop_id id = static_cast<prop_id>(tag >> 16);
  const std::uint16_t type = static_cast<std::uint16_t>(tag & 0xFFFF);
  // A large value always gets a fresh subnode; the old value of any kind is freed first.
  if (const disk::prop_entry* found = stored_entry(id)) free_value(*found);
  auto node = node_->writable_node();
  const std::uint32_t hnid = node_->database()->alloc_nid(nid_type_ltp);
  auto sub = node->create_subnode(hnid);
  sub->write_stream(size, source);
  node->save_subnode(sub);
  node_->refresh();
  set_entry(id, disk::prop_entry{type, hnid});
}

void property_bag::write_inline_prop(prop_tag tag, std::uint32_t value) {
  const std::uint16_t type = static_cast<std::uint16_t>(tag & 0xFFFF);
  // The type is checked before ensure_writable, so a wrong call changes nothing.
  if (!is_slot_type(type))
    throw std::invalid_argument("property type " + to_hex(type) + " is not kept in the entry itself");
  ensure_writable();
  const prop_id id = static_cast<prop_id>(tag >> 16);
  if (const disk::prop_entry* found = stored_entry(id)) free_value(*found);
  set_entry(id, disk::prop_entry{type, value});
}

void property_bag::write_u64_prop(prop_tag tag, std::uint64_t value) {
  // The 8 bytes are copied in host order and stored like any binary value.
  std::vector<std::uint8_t> bytes(8);
  std::memcpy(bytes.data(), &value, 8);
  write_binary_prop(tag, bytes);
}

void property_bag::write_wstring_prop(prop_tag tag, const std::wstring& text) {
  const std::uint16_t type = static_cast<std::uint16_t>(tag & 0xFFFF);
  if (type == prop_type_string8) {
    write_binary_prop(tag, encode_string8(text, node_->text_encoding()));
  } else {
    // No terminator is added to either form of text.
    auto bytes = OrvaneStringUtilities::WStringToUTF16LEBytes(text);
    write_binary_prop(tag, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
}

void property_bag::write_mv_short_prop(prop_tag tag, const std::vector<std::uint16_t>& items) {
  write_binary_prop(tag, fixed_items(items));
}
void property_bag::write_mv_long_prop(prop_tag tag, const std::vector<std::uint32_t>& items) {
  write_binary_prop(tag, fixed_items(items));
}
void property_bag::write_mv_double_prop(prop_tag tag, const std::vector<double>& items) {
  write_binary_prop(tag, fixed_items(items));
}
void property_bag::write_mv_systime_prop(prop_tag tag, const std::vector<std::uint64_t>& filetimes) {
  write_binary_prop(tag, fixed_items(filetimes));
}
void property_bag::write_mv_i8_prop(prop_tag tag, const std::vector<std::int64_t>& items) {
  write_binary_prop(tag, fixed_items(items));
}

void property_bag::write_mv_bytes_prop(prop_tag tag, const std::vector<std::vector<std::uint8_t>>& items) {
  // The layout is a count and one offset per value, each measured from the start: for "ab" and
  // "c", the header takes 12 bytes, the offsets are 12 and 14, and the total is 15.
  std::vector<std::uint8_t> out(4 + 4 * items.size());
  auto put32 = [&](std::size_t at, std::uint64_t v) {
    if (v > 0xFFFFFFFFull) throw std::invalid_argument("multi-valued property too large");
    for (int k = 0; k < 4; ++k) out[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
  };
  put32(0, items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    put32(4 + 4 * i, out.size());
    out.insert(out.end(), items[i].begin(), items[i].end());
  }
  write_binary_prop(tag, out);
}

void property_bag::write_mv_string_prop(prop_tag tag, const std::vector<std::wstring>& items) {
  const bool narrow = (tag & 0xFFFF) == prop_type_mv_string8;
  std::vector<std::vector<std::uint8_t>> bytes;
  for (const auto& s : items) {
    if (narrow) {
      bytes.push_back(encode_string8(s, node_->text_encoding()));
    } else {
      auto u = OrvaneStringUtilities::WStringToUTF16LEBytes(s);
      bytes.emplace_back(u.begin(), u.end());
    }
  }
  write_mv_bytes_prop(tag, bytes);
}

// ensure_writable runs before the lookup, so removing from an empty bag creates its heap and tree
// before key_not_found is thrown.
void property_bag::remove_prop(prop_tag tag) {
  ensure_writable();
  const prop_id id = static_cast<prop_id>(tag >> 16);
  const disk::prop_entry* found = stored_entry(id);
  if (!found) throw key_not_found<unsigned short>(id);
  free_value(*found);
  bth_remove<prop_id, disk::prop_entry>(*heap_, heap_->get_root_id(), id);
  reload();
}

void property_bag::save() {
  auto node = node_->writable_node();
  if (!node) throw std::logic_error("property bag of node " + to_hex(node_->id()) + " is read-only");
  node->save();
  // The view is refreshed before the heap is reloaded, so the reopened tree reads the saved pages.
  node_->refresh();
  if (heap_) reload();
}

}  // namespace pstdb
