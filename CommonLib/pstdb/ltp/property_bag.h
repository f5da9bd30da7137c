#pragma once
// Property access: the read interface shared by property contexts (bags) and
// table rows, the property bag, and the typed readers.
//
// Nothing here locks: one pstdb::pst and every object made from it are used by
// one thread at a time.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/TextEncoding.h"

#include "pstdb/ltp/bth.h"
#include "pstdb/ltp/hnid_stream.h"
#include "pstdb/ltp/node_view.h"


namespace pstdb {

class node;

using prop_tag = std::uint32_t;
using prop_id = std::uint16_t;

// Property types used by this layer (MS-OXCDATA codes).
enum prop_type : std::uint16_t {
  prop_type_short = 0x0002,
  prop_type_long = 0x0003,
  prop_type_apptime = 0x0007,
  prop_type_float = 0x0004,
  prop_type_double = 0x0005,
  prop_type_currency = 0x0006,
  prop_type_error = 0x000A,
  prop_type_boolean = 0x000B,
  prop_type_object = 0x000D,
  prop_type_longlong = 0x0014,
  prop_type_string8 = 0x001E,
  prop_type_unicode = 0x001F,
  prop_type_systime = 0x0040,
  prop_type_clsid = 0x0048,
  prop_type_binary = 0x0102,
  prop_type_mv_short = 0x1002,
  prop_type_mv_long = 0x1003,
  prop_type_mv_double = 0x1005,
  prop_type_mv_longlong = 0x1014,
  prop_type_mv_systime = 0x1040,
  prop_type_mv_clsid = 0x1048,
  prop_type_mv_string8 = 0x101E,
  prop_type_mv_unicode = 0x101F,
  prop_type_mv_binary = 0x1102,
};

// Whether a property stored with type `stored` is there for a reader that asks
// for type `read_as` (the low half of its tag). The one rule of every read by
// tag, in bags and table rows alike: the same type, PT_UNSPECIFIED (0) for any,
// or one the readers take alike (8-bit and Unicode text, binary, object and
// GUID bytes; the multi-valued texts and binaries; the two kinds of date; the
// 16- and 32-bit integers and booleans). Any other stored type makes the
// property absent to that reader, as the mail client sees it: a 32-bit 1 where
// a list of strings is read is never followed as a reference.
constexpr bool prop_type_fits(std::uint16_t read_as, std::uint16_t stored) {
  const auto family = [](std::uint16_t t) {
    switch (t) {
      case 0x0002: case 0x0003: case 0x000B:
        return 1;
      case 0x000D: case 0x001E: case 0x001F: case 0x0048: case 0x0102:
        return 2;
      case 0x0007: case 0x0040:
        return 3;
      case 0x101E: case 0x101F: case 0x1102:
        return 4;
      default:
        return 0;
    }
  };
  return read_as == stored || read_as == 0 || (family(read_as) != 0 && family(read_as) == family(stored));
}

// Whether a read by `tag` takes the value as text: a tag of a text type, or of
// none. A tag of binary type reads a value stored as text byte for byte (an
// RTF body stored with the Unicode type is still the RTF).
constexpr bool read_as_text(std::uint32_t tag) {
  const auto type = static_cast<std::uint16_t>(tag);
  return type == 0x001E || type == 0x001F || type == 0;
}

// Read interface of a set of properties. A missing property, or one stored with a
// type that does not fit the tag's (prop_type_fits), makes every operation but
// has_property throw pstdb::key_not_found (unsigned short for a bag, unsigned int
// carrying the tag for a table row), and has_property answer false.
class const_property_object {
 public:
  virtual ~const_property_object() = default;
  // Encoding of 8-bit strings: the database's; empty when it has none.
  virtual std::shared_ptr<OrvaneStringUtilities::TextEncodingInfo> text_encoding() const = 0;
  virtual std::vector<prop_tag> tag_list() const = 0;
  virtual std::uint16_t value_type(prop_tag tag) const = 0;
  virtual bool has_property(prop_tag tag) const = 0;
  virtual std::size_t value_size(prop_tag tag) const = 0;
  virtual hnid_stream_device open_value_stream(prop_tag tag) = 0;
  virtual std::uint8_t value_u8(prop_tag tag) const = 0;
  virtual std::uint16_t value_u16(prop_tag tag) const = 0;
  virtual std::uint32_t value_u32(prop_tag tag) const = 0;
  // An 8-byte out-of-line value; pstdb::database_corrupt when the value is shorter.
  virtual std::uint64_t value_u64(prop_tag tag) const = 0;
  virtual std::vector<std::uint8_t> value_bytes(prop_tag tag) const = 0;
  // The value's bytes, read in place where they can be (a bag's heap item) and else into
  // `storage`; valid while this object and `storage` live and are unchanged.
  virtual std::span<const std::uint8_t> value_view(prop_tag tag, std::vector<std::uint8_t>& storage) const {
    storage = value_bytes(tag);
    return storage;
  }
  // Tells the item these properties belong to that `what` (a property of
  // them) was left out or read otherwise than stored (node_view::tell_loss);
  // objects of no item tell no one.
  virtual void tell_loss(std::string what, std::string why) const {
    (void)what;
    (void)why;
  }
};

// "property 0x0037001F": how a property is named where it is lost.
std::string property_unit(prop_tag tag);

// "0x001F (Unicode text)": a stored property type as the log names it.
std::string prop_type_name(std::uint16_t type);

// For a value whose heap item `id` could not be read (`e`): tells `node`'s item
// that `unit` was lost (its reader may take a missing value as absent) and
// throws database_corrupt with the same reason.
[[noreturn]] void tell_unreadable_value(node_view& node, std::string unit, std::uint32_t id, const std::exception& e);

// A property context over one node. A node without data, or a heap without a
// root, reads as an empty bag.
class property_bag : public const_property_object {
 public:
  // Throws the heap's sig_mismatch ("invalid heap_sig", "invalid client_sig") and the
  // heap B-tree's header errors.
  explicit property_bag(std::shared_ptr<node_view> node);
  explicit property_bag(const node& n);
  property_bag(const property_bag& other);
  property_bag& operator=(const property_bag&) = delete;

  std::shared_ptr<OrvaneStringUtilities::TextEncodingInfo> text_encoding() const override;
  std::vector<prop_tag> tag_list() const override;
  std::uint16_t value_type(prop_tag tag) const override;
  bool has_property(prop_tag tag) const override;
  std::size_t value_size(prop_tag tag) const override;
  // Values are read as stored, but a Unicode text of an odd number of bytes,
  // whose last byte is no character: read as text, it is read without it
  // (value_size aside), and the item told.
  hnid_stream_device open_value_stream(prop_tag tag) override;
  std::uint8_t value_u8(prop_tag tag) const override;
  std::uint16_t value_u16(prop_tag tag) const override;
  std::uint32_t value_u32(prop_tag tag) const override;
  std::uint64_t value_u64(prop_tag tag) const override;
  std::vector<std::uint8_t> value_bytes(prop_tag tag) const override;
  // The same, read past the gaps of a damaged data tree into `gaps`
  // (data_block::read_across_gaps), where value_bytes throws.
  std::vector<std::uint8_t> value_bytes(prop_tag tag, data_gaps& gaps) const;
  std::span<const std::uint8_t> value_view(prop_tag tag, std::vector<std::uint8_t>& storage) const override;
  void tell_loss(std::string what, std::string why) const override { node_->tell_loss(std::move(what), std::move(why)); }

  // The entry of a property as it is read by `tag`; pstdb::key_not_found<unsigned short>
  // when absent or when stored with another type whose value cannot be read by the
  // tag's (read_otherwise).
  disk::prop_entry entry(prop_tag tag) const;
  const std::shared_ptr<node_view>& get_node() const { return node_; }
  const std::shared_ptr<heap_impl>& get_heap() const { return heap_; }
  std::uint32_t node_id() const { return node_->id(); }

  // ---- write side: a bag over a database node; the caller saves the node ----
  // Stores bytes under tag with the tag's type: a heap item up to 3579 bytes, a subnode
  // from 3580. A value it replaces loses its old storage.
  void write_binary_prop(prop_tag tag, const std::vector<std::uint8_t>& value);
  // The same for `size` bytes that `source` gives (a buffer and the most bytes it may
  // take; it returns how many it put there, 0 at the end): the same storage and blocks
  // as write_binary_prop with those bytes, but a subnode value goes to the file block by
  // block and is never held whole. A subnode it replaces is dropped, not rewritten.
  // std::runtime_error when the source ends before `size` bytes.
  void write_binary_prop_stream(prop_tag tag, std::uint64_t size,
                                const std::function<std::size_t(std::uint8_t*, std::size_t)>& source);
  // A value of at most 4 bytes, kept in the entry itself (short, long, float, error, boolean).
  void write_inline_prop(prop_tag tag, std::uint32_t value);
  // An 8-byte value (double, currency, apptime, 64-bit integer, FILETIME).
  void write_u64_prop(prop_tag tag, std::uint64_t value);
  // PT_UNICODE as UTF-16LE; PT_STRING8 in the database's encoding (code page 1252 when
  // it has none), characters it cannot hold becoming '?'.
  void write_wstring_prop(prop_tag tag, const std::wstring& text);
  void write_mv_short_prop(prop_tag tag, const std::vector<std::uint16_t>& items);
  void write_mv_long_prop(prop_tag tag, const std::vector<std::uint32_t>& items);
  void write_mv_double_prop(prop_tag tag, const std::vector<double>& items);
  void write_mv_systime_prop(prop_tag tag, const std::vector<std::uint64_t>& filetimes);
  void write_mv_i8_prop(prop_tag tag, const std::vector<std::int64_t>& items);
  // Variable-size items (PT_MV_UNICODE, PT_MV_STRING8, PT_MV_BINARY): count, offsets, data.
  void write_mv_bytes_prop(prop_tag tag, const std::vector<std::vector<std::uint8_t>>& items);
  void write_mv_string_prop(prop_tag tag, const std::vector<std::wstring>& items);
  // Removes a property and its storage; key_not_found<unsigned short> when absent.
  void remove_prop(prop_tag tag);
  // Saves the bag's node (and so its container chain).
  void save();
  // The heap item of the bag's tree header (the heap's root id); 0 before the first write.
  heap_id bth_header_id() const { return heap_ ? heap_->get_root_id() : 0; }

 private:
  // Opens the tree the heap's root names, or tells the item where it is not one.
  void open_tree();
  std::vector<std::uint8_t> read_value_bytes(prop_tag tag, data_gaps* gaps) const;
  // A property asked for by `tag` but stored as `e` with another type: the entry
  // that reads it by the tag's type where its value allows (the value slot holds
  // the value itself for types of 4 bytes or less, else the heap item or subnode
  // of its bytes), else none. Either way the item is told. Text stored as binary
  // reads as the text of the file (8-bit in an ANSI file). A named property
  // (id 0x8000 and up), whose type its writer chose, is only absent, untold.
  std::optional<disk::prop_entry> read_otherwise(prop_tag tag, const disk::prop_entry& e) const;
  // Why the value slot `hnid` cannot hold a value of type `type`; empty when it can.
  std::string value_misfit(std::uint16_t type, std::uint32_t hnid) const;
  // The bytes of a `size`-byte value of stored type `type` that are read: a
  // Unicode text of an odd size, read as text, loses its last byte, which the
  // item is told.
  std::uint64_t text_size(prop_tag tag, std::uint16_t type, std::uint64_t size) const;
  // The heap item a value names; one that cannot be read is told to the item
  // (callers may take a missing value as absent) and throws database_corrupt.
  std::span<const std::uint8_t> heap_value(prop_tag tag, heap_id id) const;
  void ensure_writable();
  void reload();
  void set_entry(prop_id id, const disk::prop_entry& e);
  // Frees the heap item or subnode a stored value uses.
  void free_value(const disk::prop_entry& e);
  const disk::prop_entry* stored_entry(prop_id id) const;

  std::shared_ptr<node_view> node_;
  std::shared_ptr<heap_impl> heap_;  // empty for a node without data
  std::shared_ptr<bth_node<prop_id, disk::prop_entry>> root_;  // empty when the bag has no tree
  // The entry found last: callers ask for a property's type and then its value, so the
  // same id is looked up two or three times in a row. The writer must clear it.
  mutable const disk::prop_entry* last_entry_ = nullptr;
  mutable prop_id last_id_ = 0;
  // The tree when it is one leaf (most bags), and the record after the last one found:
  // callers that walk the tag list then find each property without a search.
  const bth_leaf_node<prop_id, disk::prop_entry>* leaf_root_ = nullptr;
  mutable std::size_t next_index_ = 0;
};

// A string property as wide text: PT_STRING8 decoded with the object's encoding (code
// page 1252 when the database has none), every other type as UTF-16LE; a leading pair
// of 0x01 characters is dropped.
std::wstring read_prop_wstring(const const_property_object& obj, prop_tag tag);
// A FILETIME property as seconds since 1970 (truncated toward zero);
// pstdb::not_implemented "vt_date_to_time_t" for PT_APPTIME.
std::int64_t read_prop_time_t(const const_property_object& obj, prop_tag tag);
// The items of a variable-size multi-valued property (PT_MV_STRING8, PT_MV_UNICODE,
// PT_MV_BINARY); pstdb::database_corrupt when the count or an offset runs outside the value.
std::vector<std::vector<std::uint8_t>> read_mv_variable_prop(const const_property_object& obj, prop_tag tag);
// PT_MV_STRING8 / PT_MV_UNICODE items as wide strings, decoded like read_prop_wstring.
std::vector<std::wstring> ReadMultiStringProp(const const_property_object& obj, prop_tag tag);

// Text in an 8-bit encoding (code page 1252 when enc is empty); characters it cannot
// hold become '?'.
std::vector<std::uint8_t> encode_string8(const std::wstring& text,
                                         const std::shared_ptr<OrvaneStringUtilities::TextEncodingInfo>& enc);

// Decoding helpers used by the readers above.
std::wstring decode_string8(const std::uint8_t* data, std::size_t n,
                            const std::shared_ptr<OrvaneStringUtilities::TextEncodingInfo>& enc);

}  // namespace pstdb
