#include "pstdb/ltp/message.h"

#include <typeinfo>

#include "pstdb/ltp/ltp_bytes.h"
#include "pstdb/ltp/ltp_errors.h"
#include "pstdb/ltp/ndb_node_view.h"

namespace pstdb {

message::message(std::shared_ptr<node_view> node, std::shared_ptr<folder> containing)
    : bag_(std::move(node)), folder_(std::move(containing)) {
  read_state_ = bag_.has_property(tag_message_flags) && (bag_.value_u32(tag_message_flags) & 1) != 0;
}

namespace {
table& open_sub_table(std::shared_ptr<table>& slot, property_bag& bag, std::uint32_t nid) {
  if (!slot) slot = std::make_shared<table>(bag.get_node()->subnode(nid));
  return *slot;
}
// Most messages lack one of the two tables: asking must not throw.
bool has_sub_table(std::shared_ptr<table>& slot, property_bag& bag, std::uint32_t nid) {
  if (slot) return true;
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
  return attachment_iterator(table_begin_iterator(t), attachment_transform_row{bag_.get_node()});
}

attachment_iterator message::attachment_end_iterator() {
  auto& t = attachment_table();
  auto self = shared_from_this();
  return attachment_iterator(table_end_iterator(t), attachment_transform_row{bag_.get_node()});
}

recipient_iterator message::recipients_from_first_row() {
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
  if (bag_.value_u32(tag_attach_method) != attach_method_embedded) throw std::bad_cast();
  const auto obj = bag_.value_bytes(0x37010102);
  // The value is {node id, size}; without its first 4 bytes there is no node to open.
  if (obj.size() < 4)
    throw_corrupt("attachment " + to_hex(bag_.node_id()) + ": embedded-message data object has " +
                  std::to_string(obj.size()) + " bytes, expected at least 4");
  return make_message_ptr(bag_.get_node()->subnode(le32(obj.data())), nullptr);
}

std::shared_ptr<message> make_message_ptr(std::shared_ptr<node_view> n, const std::shared_ptr<folder>& containing) {
  return std::make_shared<message>(std::move(n), containing);
}
std::shared_ptr<message> make_message_ptr(const node& n, const std::shared_ptr<folder>& containing) {
  return make_message_ptr(make_node_view(n), containing);
}

std::shared_ptr<attachment> attachment_row_dereference(const attachment_iterator& it) { return *it; }
std::shared_ptr<recipient> recipient_row_dereference(const recipient_iterator& it) { return *it; }
attachment_iterator make_attachment_from_row(message& m) { return m.attachment_begin_iterator(); }

}  // namespace pstdb
