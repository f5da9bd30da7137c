#pragma once
// The store object of an opened personal-folder file and its folders.
//
// Threads: every object made from a pstdb::pst (folders, messages, attachments,
// recipients, tables, bags, value streams) is used by one thread at a time, and
// none of them locks; different messages may be read on different threads. The
// store's own bag and named-property map are shared by all of them: they are
// built under the store's lock, and the map locks its reads. The node database
// below serialises its own file access.
#include <boost/iterator/iterator_facade.hpp>
#include <boost/iterator/transform_iterator.hpp>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pstdb/ltp/name_id_map.h"
#include "pstdb/ltp/property_bag.h"
#include "pstdb/ltp/property_tags.h"
#include "pstdb/ltp/table.h"
#include "pstdb/ndb/block_damage.h"
#include "pstdb/ndb/db_context.h"

namespace pstdb {

class folder;
class message;

// The store: one opened file with its message store bag (node 0x21), named-property
// map (node 0x61) and root folder (node 0x122).
class pst {
 public:
  // Opens the file (errors of open_database pass through); std::runtime_error when no
  // file variant accepts it.
  pst(const std::wstring& path, bool read_only);
  // Over an opened database; std::invalid_argument when it is empty.
  explicit pst(std::shared_ptr<db_context> db);

  const std::shared_ptr<db_context>& get_db() const { return db_; }
  // Built on first use and kept.
  property_bag& store_bag();
  // Built and validated (name_id_map::validate) on first use and kept. A map
  // that cannot be built, does not hold together or was read from a block whose
  // CRC does not match its bytes is not used: every call throws what judged
  // it, pstdb::database_corrupt for a damaged block, without reading it again.
  // A map found through a B-tree page whose CRC fails is used when its own
  // blocks are sound and it holds together; name_id_map_pages names the pages.
  name_id_map& store_name_id_map();
  // The damaged B-tree pages the map in use was found through (its node's
  // entry, its blocks' entries); empty before the map is built or when unused.
  std::vector<block_damage> name_id_map_pages();
  // A new folder object over node 0x122.
  std::shared_ptr<folder> make_root_folder();

 private:
  std::shared_ptr<db_context> db_;
  std::mutex mutex_;  // builds the store's bag and map (or judges the map) once
  std::shared_ptr<property_bag> store_bag_;
  std::shared_ptr<name_id_map> name_map_;
  std::exception_ptr name_map_failure_;
  std::vector<block_damage> name_map_pages_;
};

// Iterator over the sub-folders (hierarchy rows of node type 2) of a folder.
class subfolder_iterator : public boost::iterator_facade<subfolder_iterator, std::shared_ptr<folder>,
                                                         boost::forward_traversal_tag, std::shared_ptr<folder>> {
 public:
  subfolder_iterator() = default;
  subfolder_iterator(const_table_row_iter current, const_table_row_iter end, std::shared_ptr<db_context> db,
                     std::shared_ptr<folder> owner);
  const const_table_row_iter& position() const { return current_; }
  const std::shared_ptr<db_context>& get_db() const { return db_; }
  const std::shared_ptr<folder>& owner() const { return owner_; }

 private:
  friend class boost::iterator_core_access;
  std::shared_ptr<folder> dereference() const;
  bool equal(const subfolder_iterator& o) const { return current_ == o.current_; }
  void increment();
  void skip();

  const_table_row_iter current_, end_;
  std::shared_ptr<db_context> db_;
  std::shared_ptr<folder> owner_;
};

// Opens the message of a contents-table row.
struct message_transform_row {
  std::shared_ptr<db_context> db;
  std::shared_ptr<folder> owner;
  std::shared_ptr<message> operator()(const const_table_row& row) const;
};
using message_iterator = boost::iterators::transform_iterator<message_transform_row, const_table_row_iter>;

// A folder: its bag, its hierarchy, contents and associated-contents tables (opened
// on first use and kept) and a name cache of its sub-folders.
class folder : public std::enable_shared_from_this<folder> {
 public:
  // `properties_damage`: the log the view of `node` tells, when it has one.
  folder(std::shared_ptr<db_context> db, std::shared_ptr<node_view> node, std::shared_ptr<folder> parent,
         std::shared_ptr<block_damage_log> properties_damage = nullptr);
  ~folder();
  folder(const folder&) = delete;
  folder& operator=(const folder&) = delete;

  property_bag& get_property_bag() { return bag_; }
  const property_bag& get_property_bag() const { return bag_; }
  std::uint32_t get_id() const { return bag_.node_id(); }
  const std::shared_ptr<folder>& get_parent() const { return parent_; }
  const std::shared_ptr<db_context>& get_db() const { return db_; }

  // pstdb::key_not_found<unsigned int> when the folder has no such table.
  table& hierarchy_table();
  // Write side: PR_CONTENT_COUNT / PR_CONTENT_UNREAD in the folder's bag and in its row
  // of the parent's hierarchy table (saved); the caller saves the folder's node.
  // key_not_found<unsigned int> when the parent's table lacks the folder's row.
  void set_content_count(std::int32_t count);
  void set_unread_count(std::int32_t count);
  table& contents_table();
  table& associated_contents_table();

  subfolder_iterator make_subfolder_begin();
  subfolder_iterator make_subfolder_end();
  message_iterator message_begin_iterator();
  message_iterator message_end_iterator();

  // The sub-folder with exactly that display name (first in row order), skipping
  // sub-folders that cannot be opened or named; pstdb::key_not_found<std::wstring>
  // when none has it.
  std::shared_ptr<folder> find_sub_folder_by_name(const std::wstring& name);

  // Damaged blocks met so far reading the folder's own properties (a folder
  // made by open_folder) and its hierarchy and contents tables.
  const block_damage_log& properties_damage() const { return *properties_damage_; }
  const block_damage_log& hierarchy_damage() const { return *hierarchy_damage_; }
  const block_damage_log& contents_damage() const { return *contents_damage_; }

  // Cache entry written by the store when it creates a sub-folder.
  void remember_sub_folder(const std::wstring& name, const std::shared_ptr<folder>& f) { name_cache_[name] = f; }

 private:
  table& open_table_of_type(std::shared_ptr<table>& slot, std::uint32_t type);

  std::shared_ptr<db_context> db_;
  property_bag bag_;
  std::shared_ptr<table> contents_;
  std::shared_ptr<table> hierarchy_;
  std::shared_ptr<table> associated_;
  std::shared_ptr<folder> parent_;
  std::map<std::wstring, std::weak_ptr<folder>> name_cache_;
  std::shared_ptr<block_damage_log> properties_damage_;
  std::shared_ptr<block_damage_log> hierarchy_damage_ = std::make_shared<block_damage_log>();
  std::shared_ptr<block_damage_log> contents_damage_ = std::make_shared<block_damage_log>();
};

std::shared_ptr<folder> make_folder_ptr(const std::shared_ptr<db_context>& db, const node& n,
                                        const std::shared_ptr<folder>& parent);
std::shared_ptr<folder> make_folder_ptr(const std::shared_ptr<db_context>& db, std::shared_ptr<node_view> n,
                                        const std::shared_ptr<folder>& parent);
// The folder of a top-level node, its properties read through a view that
// tells the folder's properties_damage; key_not_found<unsigned int> when the
// database lacks the node.
std::shared_ptr<folder> open_folder(const std::shared_ptr<db_context>& db, std::uint32_t nid,
                                    const std::shared_ptr<folder>& parent);
// A folder whose own node cannot be read: an empty bag under its id, through
// which its tables are still found.
std::shared_ptr<folder> make_folder_without_properties(const std::shared_ptr<db_context>& db, std::uint32_t nid,
                                                       const std::shared_ptr<folder>& parent);
std::shared_ptr<folder> folder_row_dereference(const subfolder_iterator& it);
std::shared_ptr<message> message_row_dereference(const message_iterator& it);

}  // namespace pstdb
