#pragma once
// The database context: the interface through which everything above the file reads
// (and, with the later write side, changes) a personal-folder file.
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pstdb/ndb/block.h"
#include "pstdb/ndb/geometry.h"
#include "pstdb/ndb/node.h"
#include "pstdb/ndb/page.h"
#include "pstdb/ndb/subnode_block.h"
#include "pstdb/ndb/util.h"

namespace OrvaneStringUtilities {
class TextEncodingInfo;
}

namespace pstdb {

class allocation_map;
class amap_page;
class dlist_page;
class pmap_page;
class fmap_page;
class fpmap_page;

enum update_kind : std::int32_t { update_none = 0, update_insert = 1, update_modify = 2, update_remove = 3 };

// One pending change of the node B-tree.
struct nbt_update {
  std::int32_t kind = update_none;
  node_id nid = 0;
  NBTLEAFENTRY_INFO entry;
};

// One pending change of the block B-tree.
struct bbt_update {
  std::int32_t kind = update_none;
  block_id bid = 0;
  BBTLEAFENTRY_INFO entry;
};

// The allocation fields of the header's ROOT structure.
struct allocation_info {
  std::uint8_t fAMapValid = 0;
  std::uint64_t ibAMapLast = 0;
  std::uint64_t ibFileEof = 0;
  std::uint64_t cbAMapFree = 0;
  std::uint64_t cbPMapFree = 0;
};

using text_encoding_ptr = std::shared_ptr<OrvaneStringUtilities::TextEncodingInfo>;

// Abstract database context; implemented by database_impl for the three variants.
// Always lives in a shared pointer.
class db_context : public std::enable_shared_from_this<db_context> {
 public:
  virtual ~db_context() = default;

  // ---- read side ----
  virtual std::uint16_t get_header_version() const = 0;
  virtual std::uint16_t get_client_version() const = 0;
  // A new node over the NBT entry; key_not_found<unsigned int> when absent.
  virtual std::shared_ptr<node_impl> lookup_node(node_id nid) = 0;
  virtual NBTLEAFENTRY_INFO lookup_node_info(node_id nid) = 0;
  // All-zero entry for id 0; else the entry of bid with bit 0 cleared; key_not_found<unsigned long long>.
  virtual BBTLEAFENTRY_INFO lookup_block_info(block_id bid) = 0;
  virtual bool node_exists(node_id nid) = 0;
  virtual bool block_exists(block_id bid) = 0;
  // Whether a node the file no longer holds is one older pages found in a
  // damaged file give and a newer page dropped: deleted since, not lost.
  virtual bool node_deleted_since(node_id) const { return false; }
  // Whether a node's entry may be only the history of a damaged page: it was
  // found in a page read past a count that cannot be right (where what follows
  // the real count is entries of things deleted since). Such a node that no
  // table lists is no item.
  virtual bool node_known_only_from_history(node_id) { return false; }
  // Whether a block B-tree entry names a block this file can hold (entry_rules.h):
  // what reading a damaged page, piecing trees together and the scans all keep.
  virtual bool block_entry_can_be(const BBTLEAFENTRY_INFO&) const { return true; }

  virtual std::shared_ptr<bbt_page> read_bbt_root() = 0;
  virtual std::shared_ptr<nbt_page> read_nbt_root() = 0;
  virtual std::shared_ptr<bbt_page> read_bbt_page(const page_reference& ref) = 0;
  virtual std::shared_ptr<nbt_page> read_nbt_page(const page_reference& ref) = 0;
  virtual std::shared_ptr<nbt_leaf_page> read_nbt_leaf_page(const page_reference& ref) = 0;
  virtual std::shared_ptr<bbt_leaf_page> read_bbt_leaf_page(const page_reference& ref) = 0;
  virtual std::shared_ptr<nbt_nonleaf_page> read_nbt_nonleaf_page(const page_reference& ref) = 0;
  virtual std::shared_ptr<bbt_nonleaf_page> read_bbt_nonleaf_page(const page_reference& ref) = 0;
  // The page an intermediate page of parent_level names: as read_bbt_page, but
  // refused (database_corrupt) before its entries are read unless one level below.
  virtual std::shared_ptr<bbt_page> read_bbt_child_page(const page_reference& ref, std::uint16_t parent_level) = 0;
  virtual std::shared_ptr<nbt_page> read_nbt_child_page(const page_reference& ref, std::uint16_t parent_level) = 0;
  // Keeps a leaf page read from the file alive for a while (its tree names it weakly).
  virtual void cache_page(std::shared_ptr<const page> p, std::size_t bytes) = 0;

  virtual std::shared_ptr<block> read_block_by_id(const std::shared_ptr<db_context>& owner, block_id bid) = 0;
  virtual std::shared_ptr<data_block> read_data_block_by_id(const std::shared_ptr<db_context>& owner,
                                                            block_id bid) = 0;
  virtual std::shared_ptr<extended_block> read_extended_block_by_id(const std::shared_ptr<db_context>& owner,
                                                                    block_id bid) = 0;
  virtual std::shared_ptr<external_block> read_external_block_by_id(const std::shared_ptr<db_context>& owner,
                                                                    block_id bid) = 0;
  virtual std::shared_ptr<subnode_block> read_subnode_block_by_id(const std::shared_ptr<db_context>& owner,
                                                                  block_id bid) = 0;
  virtual std::shared_ptr<subnode_leaf_block> read_subnode_leaf_block_by_id(
      const std::shared_ptr<db_context>& owner, block_id bid) = 0;
  virtual std::shared_ptr<subnode_nonleaf_block> read_subnode_nonleaf_block_by_id(
      const std::shared_ptr<db_context>& owner, block_id bid) = 0;

  virtual std::shared_ptr<block> read_block(const std::shared_ptr<db_context>& owner,
                                            const BBTLEAFENTRY_INFO& entry) = 0;
  virtual std::shared_ptr<data_block> read_data_block(const std::shared_ptr<db_context>& owner,
                                                      const BBTLEAFENTRY_INFO& entry) = 0;
  virtual std::shared_ptr<extended_block> read_extended_block(const std::shared_ptr<db_context>& owner,
                                                              const BBTLEAFENTRY_INFO& entry) = 0;
  virtual std::shared_ptr<external_block> read_external_block(const std::shared_ptr<db_context>& owner,
                                                              const BBTLEAFENTRY_INFO& entry) = 0;
  virtual std::shared_ptr<subnode_block> read_subnode_block(const std::shared_ptr<db_context>& owner,
                                                            const BBTLEAFENTRY_INFO& entry) = 0;
  virtual std::shared_ptr<subnode_leaf_block> read_subnode_leaf_block(const std::shared_ptr<db_context>& owner,
                                                                      const BBTLEAFENTRY_INFO& entry) = 0;
  virtual std::shared_ptr<subnode_nonleaf_block> read_subnode_nonleaf_block(
      const std::shared_ptr<db_context>& owner, const BBTLEAFENTRY_INFO& entry) = 0;

  // ---- write side (PST writing; throw not_implemented until it lands) ----
  virtual std::shared_ptr<external_block> create_external_block(const std::shared_ptr<db_context>& owner,
                                                                std::uint64_t size) = 0;
  virtual std::shared_ptr<extended_block> create_extended_block_over_external(
      const std::shared_ptr<db_context>& owner, const std::shared_ptr<external_block>& child) = 0;
  virtual std::shared_ptr<extended_block> create_extended_block_over_extended(
      const std::shared_ptr<db_context>& owner, const std::shared_ptr<extended_block>& child) = 0;
  virtual std::shared_ptr<extended_block> create_extended_block(const std::shared_ptr<db_context>& owner,
                                                                std::uint64_t size) = 0;
  virtual std::shared_ptr<subnode_nonleaf_block> create_subnode_nonleaf_block(
      const std::shared_ptr<db_context>& owner, std::vector<std::shared_ptr<subnode_block>> children) = 0;
  virtual block_id alloc_bid(bool internal) = 0;
  virtual page_id alloc_page_id() = 0;
  virtual node_id alloc_nid(std::uint32_t type) = 0;
  virtual node_id alloc_related_nid(std::uint32_t type, std::uint32_t index) = 0;
  virtual std::shared_ptr<amap_page> read_amap_page(const page_reference& ref) = 0;
  virtual std::shared_ptr<amap_page> create_amap_page(const page_reference& ref) = 0;
  virtual std::shared_ptr<dlist_page> read_dlist_page() = 0;
  virtual std::shared_ptr<dlist_page> create_dlist_page() = 0;
  virtual std::size_t write_dlist_page(const std::shared_ptr<dlist_page>& page) = 0;
  virtual std::size_t write_amap_page(const std::shared_ptr<amap_page>& page) = 0;
  virtual std::size_t write_pmap_page(const std::shared_ptr<pmap_page>& page) = 0;
  virtual std::size_t write_fmap_page(const std::shared_ptr<fmap_page>& page) = 0;
  virtual std::size_t write_fpmap_page(const std::shared_ptr<fpmap_page>& page) = 0;
  virtual std::size_t write_nbt_leaf_page(const std::shared_ptr<nbt_leaf_page>& page) = 0;
  virtual std::size_t write_bbt_leaf_page(const std::shared_ptr<bbt_leaf_page>& page) = 0;
  virtual std::size_t write_nbt_nonleaf_page(const std::shared_ptr<nbt_nonleaf_page>& page) = 0;
  virtual std::size_t write_bbt_nonleaf_page(const std::shared_ptr<bbt_nonleaf_page>& page) = 0;
  virtual std::shared_ptr<nbt_nonleaf_page> create_nbt_nonleaf_page(
      const std::vector<std::shared_ptr<nbt_page>>& children) = 0;
  virtual std::shared_ptr<bbt_nonleaf_page> create_bbt_nonleaf_page(
      const std::vector<std::shared_ptr<bbt_page>>& children) = 0;
  virtual std::size_t read_raw(std::vector<std::uint8_t>& buffer, std::uint64_t offset) = 0;
  // Hints that these blocks (the first one next) or pages are about to be read:
  // where they lie next to each other in the file, they are read in one go.
  // Never fails; a file open for writing ignores them.
  virtual void prefetch_blocks(std::span<const block_id> ids) { (void)ids; }
  virtual void prefetch_pages(std::span<const page_reference> refs) { (void)refs; }
  // Whether hints are taken (a file open for reading only).
  virtual bool reads_ahead() const { return false; }
  virtual std::size_t write_raw(const std::vector<std::uint8_t>& buffer, std::uint64_t offset) = 0;
  // Zeros [from, end) of the file, growing it to end when shorter.
  virtual void zero_fill(std::uint64_t from, std::uint64_t end) = 0;
  virtual std::shared_ptr<allocation_map> get_allocation_map() = 0;
  virtual allocation_info get_allocation_info() = 0;
  virtual void set_allocation_info(const allocation_info& info) = 0;
  virtual void update_nbt(std::vector<nbt_update>& updates) = 0;
  virtual void update_bbt(std::vector<bbt_update>& updates) = 0;
  virtual void add_pending_data_block(const std::map<block_id, std::shared_ptr<data_block>>& blocks) = 0;
  virtual void add_pending_subnode_block(const std::map<block_id, std::shared_ptr<subnode_block>>& blocks) = 0;
  virtual nbt_update make_nbt_update(const NBTLEAFENTRY_INFO& entry, bool remove) = 0;
  // A placed internal block names these blocks (ids 0 skipped): each count rises by
  // one, now in a child context; in the root one at the next commit, and only when
  // the naming block is itself named by then (a block placed and replaced before
  // the commit never counts for what it named).
  virtual void name_blocks(block_id namer, std::vector<block_id> named) = 0;
  virtual bbt_update make_bbt_update(const BBTLEAFENTRY_INFO& entry, bool release) = 0;
  virtual void commit(bool force) = 0;
  virtual void discard_changes() = 0;
  virtual std::size_t write_data_block(const std::shared_ptr<data_block>& block) = 0;
  // The image of a data block already placed (write_data_block) and in the BBT, written
  // now and left out of the commit's writes: a value streamed to the file is never held
  // whole. Images of neighbouring blocks may wait for flush_block_writes.
  virtual void write_data_block_now(const std::shared_ptr<data_block>& block) = 0;
  virtual void flush_block_writes() = 0;
  virtual std::size_t write_subnode_block(const std::shared_ptr<subnode_block>& block) = 0;
  virtual std::uint64_t get_block_disk_size(std::uint64_t payload_size) = 0;
  virtual std::shared_ptr<node_impl> create_node(node_id nid) = 0;
  virtual void delete_node(node_id nid) = 0;
  virtual std::shared_ptr<db_context> create_child_context() = 0;
  virtual void commit_context(const std::shared_ptr<db_context>& context, bool force) = 0;
  virtual void add_child_ref() = 0;
  virtual void release_child_ref() = 0;
  virtual void lock_db() = 0;
  virtual void unlock_db() = 0;
  virtual bool has_many_pending_blocks() = 0;
  // The root references the header names: the last committed state of the trees.
  virtual page_reference committed_root(bool bbt) const = 0;
  // Keeps allocation fields in the header copy only (the file grows between commits
  // without its header changing).
  virtual void note_allocation_info(const allocation_info& info) = 0;
  // Flushes written bytes to the device.
  virtual void flush() = 0;

  // ---- text encoding of 8-bit strings (carried for the property layer) ----
  virtual text_encoding_ptr get_text_encoding() const = 0;
  virtual void set_text_encoding(const text_encoding_ptr& encoding) = 0;

  // The variant chosen at open; heap and table layouts follow it.
  virtual const variant_geometry& get_geometry() const = 0;
  db_variant get_variant() const { return get_geometry().variant; }
  // bCryptMethod of the header.
  virtual std::uint8_t get_crypt_method() const = 0;
  // ibFileEof of the header: the bound of every page and block read.
  virtual std::uint64_t get_file_eof() const = 0;
  // Bytes the file holds now: what the header's claims are checked against.
  virtual std::uint64_t get_file_size() = 0;
};

class file;

// Opens a personal-folder file: tries the ANSI, Unicode and 4096-byte-page variants in
// turn. Empty when no variant accepts the header version; file and CRC errors throw.
std::shared_ptr<db_context> open_database(const std::wstring& path, bool read_only);
// The same over an already open file (used by tests and the fuzzer).
std::shared_ptr<db_context> open_database(const std::shared_ptr<file>& f);

}  // namespace pstdb
