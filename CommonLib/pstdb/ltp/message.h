#pragma once
// Messages with their attachments, embedded messages and recipients.
//
// Used by one thread at a time, like the pstdb::pst they come from.
#include <boost/iterator/transform_iterator.hpp>
#include <memory>
#include <utility>
#include <vector>

#include "pstdb/ltp/property_bag.h"
#include "pstdb/ltp/property_tags.h"
#include "pstdb/ltp/table.h"

namespace pstdb {

class folder;
class message;
class attachment;
class recipient;

inline constexpr std::uint32_t attach_method_embedded = 5;
inline constexpr std::uint32_t attach_method_ole = 6;
inline constexpr std::uint32_t nid_attachment_table = 0x671;
inline constexpr std::uint32_t nid_recipient_table = 0x692;

// Opens the attachment of an attachment-table row, a subnode of the message's node.
struct attachment_transform_row {
  std::shared_ptr<node_view> message_node;
  std::shared_ptr<attachment> operator()(const const_table_row& row) const;
};
using attachment_iterator = boost::iterators::transform_iterator<attachment_transform_row, const_table_row_iter>;

// A recipient over its recipient-table row.
struct recipient_transform_row {
  std::shared_ptr<recipient> operator()(const const_table_row& row) const;
};
using recipient_iterator = boost::iterators::transform_iterator<recipient_transform_row, const_table_row_iter>;

class message : public std::enable_shared_from_this<message> {
 public:
  // Throws the bag's errors (a node whose heap is not a property context).
  message(std::shared_ptr<node_view> node, std::shared_ptr<folder> containing);
  message(const message&) = delete;
  message& operator=(const message&) = delete;

  property_bag& get_property_bag() { return bag_; }
  const property_bag& get_property_bag() const { return bag_; }
  std::uint32_t get_id() const { return bag_.node_id(); }
  const std::shared_ptr<folder>& get_folder() const { return folder_; }
  // The read state the message's folder counts it with: its read flag when opened,
  // then what the writer last counted (MessageSave keeps the unread count in step).
  bool get_read_state() const { return read_state_; }
  void set_read_state(bool read) { read_state_ = read; }
  // A message being built saves its folder's contents table once, when it is saved
  // (MessageSave), instead of after each property SetProperty mirrors there.
  bool defers_row_saves() const { return defer_row_saves_; }
  void set_defer_row_saves(bool defer) { defer_row_saves_ = defer; }

  // pstdb::key_not_found<unsigned int> (0x671 / 0x692) when the message has no such table.
  table& attachment_table();
  table& recipient_table();
  bool has_attachment_table();
  bool has_recipient_table();

  attachment_iterator attachment_begin_iterator();
  attachment_iterator attachment_end_iterator();
  recipient_iterator recipients_from_first_row();
  recipient_iterator recipients_past_last_row();

  // Filled and read by the writer only.
  std::vector<std::pair<std::uint32_t, std::shared_ptr<message>>>& embedded_messages() { return embedded_; }

 private:
  property_bag bag_;
  std::shared_ptr<table> attachments_;
  std::shared_ptr<table> recipients_;
  std::shared_ptr<folder> folder_;
  std::vector<std::pair<std::uint32_t, std::shared_ptr<message>>> embedded_;
  bool read_state_ = false;
  bool defer_row_saves_ = false;
};

class attachment : public std::enable_shared_from_this<attachment> {
 public:
  explicit attachment(property_bag bag) : bag_(std::move(bag)) {}

  property_bag& get_property_bag() { return bag_; }
  const property_bag& get_property_bag() const { return bag_; }
  std::uint32_t get_id() const { return bag_.node_id(); }

  // The message embedded in this attachment: std::bad_cast when the attach method is
  // not 5, pstdb::database_corrupt when the data object is shorter than 4 bytes,
  // pstdb::key_not_found when its property or subnode is missing.
  std::shared_ptr<message> open_embedded_message() const;
  // The message in the subnode PR_ATTACH_DATA_OBJ names, whatever the method
  // says; the errors of open_embedded_message but std::bad_cast.
  std::shared_ptr<message> open_object_message() const;
  // The data of an OLE object (method 6) as stored: the storage in the subnode that
  // PR_ATTACH_DATA_OBJ names (also when that reference is stored as 8 bytes of binary),
  // or PR_ATTACH_DATA_BIN's bytes where a writer kept it as binary. pstdb::database_corrupt when the object value is shorter than 8 bytes,
  // pstdb::key_not_found when its property or subnode is missing.
  hnid_stream_device open_object_data();

 private:
  property_bag bag_;
};

// A recipient: one row of the recipient table, sharing the table.
class recipient : public const_table_row {
 public:
  explicit recipient(const const_table_row& row) : const_table_row(row) {}
};

// Writes one typed value into a message's bag and, when its folder's contents table
// has the column, into the message's row there (the table is saved unless the message
// defers row saves; the message's node is saved by the caller). `value` points to: std::uint16_t (PT_SHORT),
// std::uint32_t (PT_LONG, PT_ERROR), float (PT_FLOAT), bool (PT_BOOLEAN), double
// (PT_DOUBLE, PT_APPTIME), std::int64_t (PT_CURRENCY, PT_I8; PT_SYSTIME as seconds since
// 1970), std::string in UTF-8 (PT_STRING8), std::wstring (PT_UNICODE), a byte vector
// (PT_BINARY, PT_OBJECT, PT_CLSID), std::vector of std::uint16_t, std::uint32_t, double,
// std::int64_t (PT_MV_I8; PT_MV_SYSTIME as seconds), std::wstring (PT_MV_UNICODE,
// PT_MV_STRING8) or byte vectors (PT_MV_BINARY). std::invalid_argument for any other
// type. An empty container replaces an existing value and creates nothing when absent.
void SetProperty(message& m, prop_tag tag, const void* value);
// A string property; nothing is written for an empty string.
void WriteStringProp(property_bag& bag, prop_tag tag, const std::wstring& text);

std::shared_ptr<message> make_message_ptr(const node& n, const std::shared_ptr<folder>& containing);
// Writes one typed value into a message's bag and, when its folder's contents table
// has the column, into the message's row there (the table is saved unless the message
// defers row saves; the message's node is saved by the caller). `value` points to: std::uint16_t (PT_SHORT),
// std::uint32_t (PT_LONG, PT_ERROR), float (PT_FLOAT), bool (PT_BOOLEAN), double
// (PT_DOUBLE, PT_APPTIME), std::int64_t (PT_CURRENCY, PT_I8; PT_SYSTIME as seconds since
// 1970), std::string in UTF-8 (PT_STRING8), std::wstring (PT_UNICODE), a byte vector
// (PT_BINARY, PT_OBJECT, PT_CLSID), std::vector of std::uint16_t, std::uint32_t, double,
// std::int64_t (PT_MV_I8; PT_MV_SYSTIME as seconds), std::wstring (PT_MV_UNICODE,
// PT_MV_STRING8) or byte vectors (PT_MV_BINARY). std::invalid_argument for any other
// type. An empty container replaces an existing value and creates nothing when absent.
void SetProperty(message& m, prop_tag tag, const void* value);
// A string property; nothing is written for an empty string.
void WriteStringProp(property_bag& bag, prop_tag tag, const std::wstring& text);

std::shared_ptr<message> make_message_ptr(std::shared_ptr<node_view> n, const std::shared_ptr<folder>& containing);
std::shared_ptr<attachment> attachment_row_dereference(const attachment_iterator& it);
std::shared_ptr<recipient> recipient_row_dereference(const recipient_iterator& it);
// The attachment iterator at the first row (another name of attachment_begin_iterator).
attachment_iterator make_attachment_from_row(message& m);

}  // namespace pstdb
