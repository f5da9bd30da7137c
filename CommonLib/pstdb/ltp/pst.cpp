#include "pstdb/ltp/pst.h"

#include <stdexcept>

#include "pstdb/ltp/message.h"
#include "pstdb/ltp/ndb_node_view.h"
#include "pstdb/ndb/exceptions.h"

namespace pstdb {

name_id_map::name_id_map(const std::shared_ptr<db_context>& db) : name_id_map(lookup_node_view(db, nid_name_id_map)) {}

pst::pst(const std::wstring& path, bool read_only) : db_(open_database(path, read_only)) {
  // No operation may run on a store without a database: refuse the file here.
  if (!db_) throw std::runtime_error("not a personal-folder file of a known variant");
}

pst::pst(std::shared_ptr<db_context> db) : db_(std::move(db)) {
  if (!db_) throw std::invalid_argument("pst: no database");
}

property_bag& pst::store_bag() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Its damage is the file's, told once, never that of the item that reads it.
  if (!store_bag_)
    store_bag_ = std::make_shared<property_bag>(
        lookup_node_view(db_, nid_message_store, std::make_shared<block_damage_log>()));
  return *store_bag_;
}

name_id_map& pst::store_name_id_map() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (name_map_) return *name_map_;
  if (name_map_failure_) std::rethrow_exception(name_map_failure_);
  // The map's blocks tell a log of their own, not that of the item whose lookup
  // first reads them: a damaged map costs every item that needs it alike.
  auto damage = std::make_shared<block_damage_log>();
  std::shared_ptr<name_id_map> map;
  try {
    map = std::make_shared<name_id_map>(lookup_node_view(db_, nid_name_id_map, damage));
    map->validate();
  } catch (...) {
    name_map_failure_ = std::current_exception();
  }
  // A damaged block of the map is named first: it is what broke whatever else
  // was found. A damaged page only led to the map: one that holds together is
  // used, and its readers are told of the page.
  std::vector<block_damage> pages;
  for (const block_damage& d : damage->entries()) {
    if (d.kind != damaged_unit::block) {
      pages.push_back(d);
      continue;
    }
    name_map_failure_ = std::make_exception_ptr(database_corrupt(d.unit() + ": " + d.describe()));
    break;
  }
  if (name_map_failure_) std::rethrow_exception(name_map_failure_);
  name_map_ = std::move(map);
  name_map_pages_ = std::move(pages);
  return *name_map_;
}

std::vector<block_damage> pst::name_id_map_pages() {
  std::lock_guard<std::mutex> lock(mutex_);
  return name_map_pages_;
}

std::shared_ptr<folder> pst::make_root_folder() {
  return open_folder(db_, nid_root_folder, nullptr);
}

// ---- folder ----

folder::folder(std::shared_ptr<db_context> db, std::shared_ptr<node_view> node, std::shared_ptr<folder> parent,
               std::shared_ptr<block_damage_log> properties_damage)
    : db_(std::move(db)),
      bag_(std::move(node)),
      parent_(std::move(parent)),
      properties_damage_(properties_damage ? std::move(properties_damage) : std::make_shared<block_damage_log>()) {}

folder::~folder() {
  if (!parent_) return;
  try {
    parent_->name_cache_.erase(read_prop_wstring(bag_, tag_display_name));
  } catch (...) {
    // No display name, or a broken one: nothing to remove; destruction never throws.
  }
}

table& folder::open_table_of_type(std::shared_ptr<table>& slot, std::uint32_t type) {
  // Each table tells its own log: its damage is the folder's, never that of an
  // item read while the table is.
  std::shared_ptr<block_damage_log> damage = type == nid_type_hierarchy_table ? hierarchy_damage_
                                             : type == nid_type_contents_table ? contents_damage_
                                                                               : nullptr;
  if (!slot) slot = std::make_shared<table>(lookup_node_view(db_, with_nid_type(get_id(), type), std::move(damage)));
  return *slot;
}

table& folder::hierarchy_table() { return open_table_of_type(hierarchy_, nid_type_hierarchy_table); }
table& folder::contents_table() { return open_table_of_type(contents_, nid_type_contents_table); }
table& folder::associated_contents_table() {
  return open_table_of_type(associated_, nid_type_associated_contents_table);
}

subfolder_iterator::subfolder_iterator(const_table_row_iter current, const_table_row_iter end,
                                       std::shared_ptr<db_context> db, std::shared_ptr<folder> owner)
    : current_(std::move(current)), end_(std::move(end)), db_(std::move(db)), owner_(std::move(owner)) {
  skip();
}

void subfolder_iterator::skip() {
  while (current_ != end_ && get_nid_type(current_.table()->row_id_at(current_.row())) != nid_type_folder) ++current_;
}

void subfolder_iterator::increment() {
  ++current_;
  skip();
}

std::shared_ptr<folder> subfolder_iterator::dereference() const {
  const std::uint32_t nid = current_.table()->row_id_at(current_.row());
  return open_folder(db_, nid, owner_);
}

subfolder_iterator folder::make_subfolder_begin() {
  auto& t = hierarchy_table();
  return subfolder_iterator(table_begin_iterator(t), table_end_iterator(t), db_, shared_from_this());
}

subfolder_iterator folder::make_subfolder_end() {
  auto& t = hierarchy_table();
  return subfolder_iterator(table_end_iterator(t), table_end_iterator(t), db_, shared_from_this());
}

std::shared_ptr<message> message_transform_row::operator()(const const_table_row& row) const {
  return make_message_ptr(lookup_node_view(db, row.get_row_id()), owner);
}

message_iterator folder::message_begin_iterator() {
  auto& t = contents_table();
  return message_iterator(table_begin_iterator(t), message_transform_row{db_, shared_from_this()});
}

message_iterator folder::message_end_iterator() {
  auto& t = contents_table();
  return message_iterator(table_end_iterator(t), message_transform_row{db_, shared_from_this()});
}

std::shared_ptr<folder> folder::find_sub_folder_by_name(const std::wstring& name) {
  auto self = shared_from_this();
  auto cached = name_cache_.find(name);
  if (cached != name_cache_.end()) {
    // A cached folder that is gone is a miss: search again.
    if (auto f = cached->second.lock()) return f;
    name_cache_.erase(cached);
  }
  for (auto it = make_subfolder_begin(), end = make_subfolder_end(); it != end; ++it) {
    std::shared_ptr<folder> f;
    try {
      f = *it;
      if (read_prop_wstring(f->get_property_bag(), tag_display_name) != name) continue;
    } catch (const std::exception&) {
      // A sub-folder without a name, or one that cannot be opened or named, cannot
      // match; damage in one sibling must not hide the others.
      continue;
    }
    name_cache_[name] = f;
    return f;
  }
  throw key_not_found<std::wstring>(name);
}

std::shared_ptr<folder> make_folder_ptr(const std::shared_ptr<db_context>& db, std::shared_ptr<node_view> n,
                                        const std::shared_ptr<folder>& parent) {
  return std::make_shared<folder>(db, std::move(n), parent);
}

std::shared_ptr<folder> open_folder(const std::shared_ptr<db_context>& db, std::uint32_t nid,
                                    const std::shared_ptr<folder>& parent) {
  auto damage = std::make_shared<block_damage_log>();
  return std::make_shared<folder>(db, lookup_node_view(db, nid, damage), parent, damage);
}

std::shared_ptr<folder> make_folder_without_properties(const std::shared_ptr<db_context>& db, std::uint32_t nid,
                                                       const std::shared_ptr<folder>& parent) {
  auto empty = std::make_shared<memory_node>(nid, std::vector<std::vector<std::uint8_t>>{}, db->get_variant());
  return std::make_shared<folder>(db, std::move(empty), parent);
}

std::shared_ptr<folder> make_folder_ptr(const std::shared_ptr<db_context>& db, const node& n,
                                        const std::shared_ptr<folder>& parent) {
  return make_folder_ptr(db, make_node_view(n), parent);
}

std::shared_ptr<folder> folder_row_dereference(const subfolder_iterator& it) { return *it; }
std::shared_ptr<message> message_row_dereference(const message_iterator& it) { return *it; }

}  // namespace pstdb

namespace pstdb {

namespace {
void set_folder_count(folder& f, prop_tag tag, std::int32_t count) {
  f.get_property_bag().write_inline_prop(tag, static_cast<std::uint32_t>(count));
  const auto& parent = f.get_parent();
  if (!parent) return;
  table& h = parent->hierarchy_table();
  const std::uint64_t row = h.find_row(f.get_id());
  if (!h.has_column(tag)) h.add_column(tag);
  h.set_cell_value(row, tag, static_cast<std::uint32_t>(count));
  h.save();
}
}  // namespace

void folder::set_content_count(std::int32_t count) { set_folder_count(*this, tag_content_count, count); }
void folder::set_unread_count(std::int32_t count) { set_folder_count(*this, tag_content_unread, count); }

}  // namespace pstdb
