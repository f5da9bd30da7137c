#pragma once
// The database context of the three file variants: T = unsigned int (ANSI),
// unsigned long long (Unicode), ost2013_type (4096-byte pages).
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <memory>
#include <vector>

#include <boost/thread/recursive_mutex.hpp>

#include "pstdb/ndb/block_cache.h"
#include "pstdb/ndb/block_damage.h"
#include "pstdb/ndb/copy_choice.h"
#include "pstdb/ndb/db_context.h"
#include "pstdb/ndb/entry_rules.h"
#include "pstdb/ndb/file.h"
#include "pstdb/ndb/page_cache.h"

namespace pstdb {

template <class T>
struct variant_of;
template <>
struct variant_of<unsigned int> {
  static constexpr db_variant value = db_variant::ansi;
};
template <>
struct variant_of<unsigned long long> {
  static constexpr db_variant value = db_variant::unicode;
};
template <>
struct variant_of<ost2013_type> {
  static constexpr db_variant value = db_variant::ost2013;
};

// What a tolerant open (open_tolerant.h) settled on for the header fields the
// reading needs; the header copy itself stays as read.
struct header_overrides {
  page_reference nbt_root;
  page_reference bbt_root;
  std::uint64_t file_eof = 0;
  std::uint8_t crypt_method = 0;
  // When set, the whole tree as one leaf, in key order, read instead of the
  // root's pages: a cut file's trees pieced together from the pages it still
  // holds (open_tolerant.cpp).
  std::shared_ptr<const std::vector<std::pair<unsigned int, NBTLEAFENTRY_INFO>>> nbt_entries;
  std::shared_ptr<const std::vector<std::pair<unsigned long long, BBTLEAFENTRY_INFO>>> bbt_entries;
  // The keys served from outside the live tree, told to whoever reads them, and
  // the maps that judge blocks found by their trailers (copy_choice.h).
  std::shared_ptr<const served_copies> served;
  std::shared_ptr<const space_map> space;
};

template <class T>
class database_impl : public db_context {
 public:
  // Reads and checks the header. Throws invalid_format for a version outside the
  // variant's range, crc_fail for a bad header CRC, std::out_of_range "fread failed".
  explicit database_impl(const std::shared_ptr<file>& f);
  // Tolerant open: the header is read but not checked; roots, read bound and
  // encoding come from values. Only open_database_tolerant makes these.
  database_impl(const std::shared_ptr<file>& f, const header_overrides& values);
  // A child context over parent (write side).
  explicit database_impl(const std::shared_ptr<database_impl>& parent);
  ~database_impl() override;

  std::uint16_t get_header_version() const override;
  std::uint16_t get_client_version() const override;
  std::shared_ptr<node_impl> lookup_node(node_id nid) override;
  NBTLEAFENTRY_INFO lookup_node_info(node_id nid) override;
  BBTLEAFENTRY_INFO lookup_block_info(block_id bid) override;
  bool node_exists(node_id nid) override;
  bool block_exists(block_id bid) override;
  bool node_deleted_since(node_id nid) const override;
  bool node_known_only_from_history(node_id nid) override;
  bool block_entry_can_be(const BBTLEAFENTRY_INFO& e) const override;

  std::shared_ptr<bbt_page> read_bbt_root() override;
  std::shared_ptr<nbt_page> read_nbt_root() override;
  std::shared_ptr<bbt_page> read_bbt_page(const page_reference& ref) override;
  std::shared_ptr<nbt_page> read_nbt_page(const page_reference& ref) override;
  std::shared_ptr<nbt_leaf_page> read_nbt_leaf_page(const page_reference& ref) override;
  std::shared_ptr<bbt_leaf_page> read_bbt_leaf_page(const page_reference& ref) override;
  std::shared_ptr<nbt_nonleaf_page> read_nbt_nonleaf_page(const page_reference& ref) override;
  std::shared_ptr<bbt_nonleaf_page> read_bbt_nonleaf_page(const page_reference& ref) override;
  std::shared_ptr<bbt_page> read_bbt_child_page(const page_reference& ref, std::uint16_t parent_level) override;
  std::shared_ptr<nbt_page> read_nbt_child_page(const page_reference& ref, std::uint16_t parent_level) override;
  void cache_page(std::shared_ptr<const page> p, std::size_t bytes) override;

  std::shared_ptr<block> read_block_by_id(const std::shared_ptr<db_context>& owner, block_id bid) override;
  std::shared_ptr<data_block> read_data_block_by_id(const std::shared_ptr<db_context>& owner, block_id bid) override;
  std::shared_ptr<extended_block> read_extended_block_by_id(const std::shared_ptr<db_context>& owner,
                                                            block_id bid) override;
  std::shared_ptr<external_block> read_external_block_by_id(const std::shared_ptr<db_context>& owner,
                                                            block_id bid) override;
  std::shared_ptr<subnode_block> read_subnode_block_by_id(const std::shared_ptr<db_context>& owner,
                                                          block_id bid) override;
  std::shared_ptr<subnode_leaf_block> read_subnode_leaf_block_by_id(const std::shared_ptr<db_context>& owner,
                                                                    block_id bid) override;
  std::shared_ptr<subnode_nonleaf_block> read_subnode_nonleaf_block_by_id(const std::shared_ptr<db_context>& owner,
                                                                          block_id bid) override;
  std::shared_ptr<block> read_block(const std::shared_ptr<db_context>& owner, const BBTLEAFENTRY_INFO& entry) override;
  std::shared_ptr<data_block> read_data_block(const std::shared_ptr<db_context>& owner,
                                              const BBTLEAFENTRY_INFO& entry) override;
  std::shared_ptr<extended_block> read_extended_block(const std::shared_ptr<db_context>& owner,
                                                      const BBTLEAFENTRY_INFO& entry) override;
  std::shared_ptr<external_block> read_external_block(const std::shared_ptr<db_context>& owner,
                                                      const BBTLEAFENTRY_INFO& entry) override;
  std::shared_ptr<subnode_block> read_subnode_block(const std::shared_ptr<db_context>& owner,
                                                    const BBTLEAFENTRY_INFO& entry) override;
  std::shared_ptr<subnode_leaf_block> read_subnode_leaf_block(const std::shared_ptr<db_context>& owner,
                                                              const BBTLEAFENTRY_INFO& entry) override;
  std::shared_ptr<subnode_nonleaf_block> read_subnode_nonleaf_block(const std::shared_ptr<db_context>& owner,
                                                                    const BBTLEAFENTRY_INFO& entry) override;

  std::shared_ptr<external_block> create_external_block(const std::shared_ptr<db_context>& owner,
                                                        std::uint64_t size) override;
  std::shared_ptr<extended_block> create_extended_block_over_external(
      const std::shared_ptr<db_context>& owner, const std::shared_ptr<external_block>& child) override;
  std::shared_ptr<extended_block> create_extended_block_over_extended(
      const std::shared_ptr<db_context>& owner, const std::shared_ptr<extended_block>& child) override;
  std::shared_ptr<extended_block> create_extended_block(const std::shared_ptr<db_context>& owner,
                                                        std::uint64_t size) override;
  std::shared_ptr<subnode_nonleaf_block> create_subnode_nonleaf_block(
      const std::shared_ptr<db_context>& owner, std::vector<std::shared_ptr<subnode_block>> children) override;
  block_id alloc_bid(bool internal) override;
  page_id alloc_page_id() override;
  node_id alloc_nid(std::uint32_t type) override;
  node_id alloc_related_nid(std::uint32_t type, std::uint32_t index) override;
  std::shared_ptr<amap_page> read_amap_page(const page_reference& ref) override;
  std::shared_ptr<amap_page> create_amap_page(const page_reference& ref) override;
  std::shared_ptr<dlist_page> read_dlist_page() override;
  std::shared_ptr<dlist_page> create_dlist_page() override;
  std::size_t write_dlist_page(const std::shared_ptr<dlist_page>& page) override;
  std::size_t write_amap_page(const std::shared_ptr<amap_page>& page) override;
  std::size_t write_pmap_page(const std::shared_ptr<pmap_page>& page) override;
  std::size_t write_fmap_page(const std::shared_ptr<fmap_page>& page) override;
  std::size_t write_fpmap_page(const std::shared_ptr<fpmap_page>& page) override;
  std::size_t write_nbt_leaf_page(const std::shared_ptr<nbt_leaf_page>& page) override;
  std::size_t write_bbt_leaf_page(const std::shared_ptr<bbt_leaf_page>& page) override;
  std::size_t write_nbt_nonleaf_page(const std::shared_ptr<nbt_nonleaf_page>& page) override;
  std::size_t write_bbt_nonleaf_page(const std::shared_ptr<bbt_nonleaf_page>& page) override;
  std::shared_ptr<nbt_nonleaf_page> create_nbt_nonleaf_page(
      const std::vector<std::shared_ptr<nbt_page>>& children) override;
  std::shared_ptr<bbt_nonleaf_page> create_bbt_nonleaf_page(
      const std::vector<std::shared_ptr<bbt_page>>& children) override;
  std::size_t read_raw(std::vector<std::uint8_t>& buffer, std::uint64_t offset) override;
  void prefetch_blocks(std::span<const block_id> ids) override;
  void prefetch_pages(std::span<const page_reference> refs) override;
  bool reads_ahead() const override { return m_file->is_read_only(); }
  std::size_t write_raw(const std::vector<std::uint8_t>& buffer, std::uint64_t offset) override;
  void zero_fill(std::uint64_t from, std::uint64_t end) override;
  std::shared_ptr<allocation_map> get_allocation_map() override;
  allocation_info get_allocation_info() override;
  void set_allocation_info(const allocation_info& info) override;
  void update_nbt(std::vector<nbt_update>& updates) override;
  void update_bbt(std::vector<bbt_update>& updates) override;
  void add_pending_data_block(const std::map<block_id, std::shared_ptr<data_block>>& blocks) override;
  void add_pending_subnode_block(const std::map<block_id, std::shared_ptr<subnode_block>>& blocks) override;
  nbt_update make_nbt_update(const NBTLEAFENTRY_INFO& entry, bool remove) override;
  void name_blocks(block_id namer, std::vector<block_id> named) override;
  bbt_update make_bbt_update(const BBTLEAFENTRY_INFO& entry, bool release) override;
  void commit(bool force) override;
  void discard_changes() override;
  std::size_t write_data_block(const std::shared_ptr<data_block>& block) override;
  void write_data_block_now(const std::shared_ptr<data_block>& block) override;
  void flush_block_writes() override;
  std::size_t write_subnode_block(const std::shared_ptr<subnode_block>& block) override;
  std::uint64_t get_block_disk_size(std::uint64_t payload_size) override;
  std::shared_ptr<node_impl> create_node(node_id nid) override;
  void delete_node(node_id nid) override;
  std::shared_ptr<db_context> create_child_context() override;
  void commit_context(const std::shared_ptr<db_context>& context, bool force) override;
  void add_child_ref() override;
  void release_child_ref() override;
  void lock_db() override;
  void unlock_db() override;
  bool has_many_pending_blocks() override;
  page_reference committed_root(bool bbt) const override;
  void note_allocation_info(const allocation_info& info) override;
  void flush() override;

  text_encoding_ptr get_text_encoding() const override;
  void set_text_encoding(const text_encoding_ptr& encoding) override;

  const variant_geometry& get_geometry() const override { return *m_geo; }
  std::uint8_t get_crypt_method() const override;
  std::uint64_t get_file_eof() const override;
  std::uint64_t get_file_size() override;

  // The checked bytes of one page (trailer id, ptype pair, signature).
  std::vector<std::uint8_t> read_page_data(const page_reference& ref);
  // The checked bytes of one block: its aligned image, or for a compressed block its decoded, inflated data.
  // A stored CRC that does not match is noted (note_block_damage), not thrown.
  std::vector<std::uint8_t> read_block_data(const BBTLEAFENTRY_INFO& entry);
  const std::vector<std::uint8_t>& get_header_bytes() const { return m_header; }

  // Write side.
  // The only way a page image reaches the file: checks location and size first.
  std::size_t write_page_data(const page_reference& ref, const std::vector<std::uint8_t>& image);
  std::vector<std::uint8_t> read_header();
  // Computes both CRCs into header, then writes it at offset 0.
  void write_header(std::vector<std::uint8_t>& header);
  void commit_to_parent();
  bool check_nbt_conflicts();
  void commit_to_disk(bool force);
  void drop_unreferenced_blocks();
  std::size_t write_extended_block(const std::shared_ptr<extended_block>& b);
  std::size_t write_external_block(const std::shared_ptr<external_block>& b);
  std::size_t write_subnode_leaf_block(const std::shared_ptr<subnode_leaf_block>& b);
  std::size_t write_subnode_nonleaf_block(const std::shared_ptr<subnode_nonleaf_block>& b);
  std::size_t pending_data_block_count() const { return m_pending_data_blocks.size(); }
  // The decoded bytes of recently read blocks.
  const block_cache& get_block_cache() const { return m_block_cache; }
  const block_cache& get_plain_block_cache() const { return m_plain_block_cache; }
  // The leaf pages kept alive; tests shrink it.
  page_cache& get_page_cache() { return m_page_cache; }

 private:
  // Reads the checked block into the thread's scratch buffer; returns the payload span
  // (cb bytes) valid until the next block read on this thread. With may_borrow, a
  // block this thread read ahead is checked where it lies and the span is there:
  // valid until the thread's next read-ahead, and never to be changed. `damage` is
  // set when the stored CRC does not match the stored bytes (they are returned all the same).
  std::span<const std::uint8_t> read_block_payload(const BBTLEAFENTRY_INFO& entry,
                                                   std::optional<block_damage>& damage, bool may_borrow = false);
  // The bytes the block builders use: an external block's data decoded and inflated,
  // an internal block's bytes inflated. From the cache when read lately. A block
  // whose stored CRC does not match is noted (note_block_damage) each time it is handed out.
  block_cache::bytes_ptr read_block_bytes(const BBTLEAFENTRY_INFO& entry);
  // The cache that keeps the block's bytes, or null when they are not kept.
  block_cache* cache_for(const BBTLEAFENTRY_INFO& entry);
  std::shared_ptr<extended_block> build_extended_block(const std::shared_ptr<db_context>& owner,
                                                       const BBTLEAFENTRY_INFO& entry,
                                                       std::span<const std::uint8_t> bytes);
  std::shared_ptr<subnode_block> build_subnode_block(const std::shared_ptr<db_context>& owner,
                                                     const BBTLEAFENTRY_INFO& entry, std::span<const std::uint8_t> bytes);
  // Reads, checks and parses one B-tree page; a stored CRC that does not match
  // marks the page (page::crc_damage), it is not thrown. Where the CRC holds, a
  // trailer whose id or type disagrees and keys out of order are set right and
  // noted (page::read_repair). An intermediate page out of order takes its keys
  // from the pages it names (read without that step: fix_children false).
  // A page whose level, entry size or count cannot be its tree's at its place
  // (exact_level, when known) is read with its variant's geometry up to its
  // room, and only as far as its entries can be its tree's (page::field_damage).
  template <class P>
  std::shared_ptr<P> read_typed_page(const page_reference& ref, bool bbt, int want_level, bool fix_children = true,
                                     int exact_level = -1);
  // The page of the checked bytes data. Keys out of order are set right only
  // where the CRC holds, else refused.
  template <class P>
  std::shared_ptr<P> parse_typed_page(std::span<const std::uint8_t> data, const page_reference& ref, bool bbt,
                                      int want_level, bool fix_children, bool crc_holds, int exact_level);
  // What the entries of a page with a field that cannot be right must be to be
  // taken: keys whose unused high bytes are clear, block ids and child pages
  // this file can have given (below the header's next ids, within its end).
  bool key_can_be(std::span<const std::uint8_t> entry, bool bbt) const;
  // Of the entries an intermediate page whose count is past its room gives, how
  // many are its own. Entries past the count are the page's history: one whose
  // key lies inside the keys of the page the entry before it names is older
  // than that page, and so is every entry after it; of the rest, those whose
  // pages cannot be read at the end are left out too. all_borne: each entry
  // kept names a page of the level below whose first key is the entry's.
  template <class P, class K>
  std::size_t borne_count(const std::vector<bt_intermediate_entry<K>>& entries, bool bbt, unsigned level,
                          bool& all_borne);
  entry_bounds entry_bounds_of_file() const;
  bool block_id_can_be(std::uint64_t bid) const;
  bool page_ref_can_be(const page_reference& ref) const;
  // The level of a root page whose own cannot be: one above the page its first
  // entry names, when that is a page of the tree; else a leaf's (0).
  int root_level_guess(std::span<const std::uint8_t> data, bool bbt);
  // Each level at least doubles the pages of a tree: a level whose tree would
  // take more pages than the file has room for is none.
  bool level_can_be(unsigned level) const;
  template <class P>
  std::shared_ptr<P> cached_root(std::shared_ptr<P>& root, bool bbt);
  std::uint64_t header_uint(std::uint32_t offset) const;
  page_reference root_reference(bool bbt) const;
  void set_header_uint(std::vector<std::uint8_t>& header, std::uint32_t offset, std::uint64_t value,
                       unsigned width) const;
  void store_allocation_info(std::vector<std::uint8_t>& header, const allocation_info& info) const;
  std::vector<std::uint8_t> page_image(std::uint8_t ptype, const page_reference& ref,
                                       std::span<const std::uint8_t> data, bool signed_page) const;
  // encode: apply the file's data encoding (external blocks).
  std::size_t write_block_image(const block& b, std::span<const std::uint8_t> data, std::uint64_t disk_offset,
                                bool encode);
  void flush_batch();
  template <class K, class V>
  page_reference write_tree_pages(const std::shared_ptr<bt_page<K, V>>& page, bool bbt);
  // Pages a commit wrote stop being owned by their parents: the page cache bounds them.
  template <class K, class V>
  void release_written_pages(const std::shared_ptr<bt_page<K, V>>& page);
  void keep_committed_subtree(std::uint64_t offset, std::unordered_set<std::uint64_t>& kept);
  // Committed pages the new trees no longer name.
  std::vector<std::uint64_t> dropped_committed_pages();
  void load_committed_pages();
  void refuse_ost() const;
  // One more place names id; database_corrupt when the BBT lacks it.
  void count_reference(block_id id);
  // Counts what the placed blocks name: those named by now (all of them when
  // nothing is dropped at this commit), and what they name in turn. Without `all`
  // the counts go to m_count_changes.
  void count_named_blocks(bool all);
  // One more place names id, noted in m_count_changes; database_corrupt when the BBT lacks it.
  void note_reference(block_id id);
  // A block's count with the noted changes.
  int counted_refs(const BBTLEAFENTRY_INFO& e) const;
  // Writes the noted changes that did not cancel out into the BBT.
  void apply_count_changes();
  // counted_refs of the block `id` names, its stored count kept in m_stored_counts; false when the BBT lacks it.
  bool counted_refs(block_id id, int& count);
  // Ids an internal block names (children, or the blocks of its subnode entries).
  std::vector<block_id> named_blocks(const BBTLEAFENTRY_INFO& e);
  // The root a tree gets when its last entry goes.
  std::shared_ptr<nbt_page> empty_nbt_root();
  std::shared_ptr<bbt_page> empty_bbt_root();

  // Page offsets of the committed trees (offset -> child page offsets); the pages
  // the running commit writes, and the committed pages its trees still name
  // directly (each with all of its committed subtree).
  std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> m_committed_pages;
  std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> m_new_pages;
  std::unordered_set<std::uint64_t> m_kept_pages;
  bool m_committed_pages_loaded = false;
  // A damaged file can name one page from two places: then the pages a commit
  // keeps are found by walking every kept subtree.
  bool m_committed_pages_shared = false;
  // Blocks whose count this session set below 2, and whether the file's own
  // blocks below 2 were dropped already: a commit looks at these, not at the whole BBT.
  std::vector<block_id> m_drop_candidates;
  bool m_file_blocks_dropped = false;
  // Placed internal blocks whose named blocks are not counted yet (root context).
  std::unordered_map<block_id, std::vector<block_id>> m_uncounted;
  // Count changes of the running commit not yet in the BBT. A new internal block
  // and the one it replaces mostly name the same blocks: their counts rise and fall
  // back, and each change written would rewrite a BBT page wherever the block lies
  // (a table's blocks lie all over the file).
  std::unordered_map<block_id, int> m_count_changes;
  // BBT counts of blocks the commits looked up, kept while their entries stay as
  // they are: a table's rewritten index names its unchanged blocks at every commit,
  // and their counts rise and fall back without a B-tree lookup. Every change to
  // an entry drops it from here (root context only).
  std::unordered_map<block_id, std::uint16_t> m_stored_counts;

  const variant_geometry* m_geo;
  std::shared_ptr<file> m_file;
  std::vector<std::uint8_t> m_header;
  std::shared_ptr<bbt_page> m_bbt_root;
  std::shared_ptr<nbt_page> m_nbt_root;
  std::shared_ptr<allocation_map> m_allocation_map;
  std::shared_ptr<db_context> m_parent;
  std::vector<nbt_update> m_nbt_updates;
  std::vector<bbt_update> m_bbt_updates;
  std::shared_ptr<nbt_page> m_saved_nbt_root;
  std::shared_ptr<bbt_page> m_saved_bbt_root;
  std::map<block_id, std::shared_ptr<data_block>> m_pending_data_blocks;
  std::map<block_id, std::shared_ptr<subnode_block>> m_pending_subnode_blocks;
  // Data blocks written at once since the last commit: they count toward the pending
  // blocks that call for a commit, so a value streamed or held commits at the same points.
  std::size_t m_streamed_blocks = 0;
  std::uint64_t m_child_refs = 1;
  mutable boost::recursive_mutex m_mutex;
  text_encoding_ptr m_text_encoding;
  std::uint64_t m_file_eof = 0;
  bool m_header_sound = true;  // its CRCs hold: its next ids and end bound the entries
  std::uint8_t m_crypt_method = 0;
  // Set by the tolerant open: the roots to read instead of the header's BREFs.
  bool m_root_refs_given = false;
  // Blocks the chosen block B-tree does not give, found once by their
  // trailers when a lookup misses in a file whose roots were replaced.
  std::shared_ptr<const served_copies> m_served;
  std::shared_ptr<const space_map> m_space;
  // Tells the current reader of a key served from outside the live tree.
  void tell_served(bool block, std::uint64_t key, const copy_source* from) const;
  bool m_lost_blocks_scanned = false;
  struct found_block {
    BBTLEAFENTRY_INFO info;
    copy_doubt why;
  };
  std::vector<std::pair<unsigned long long, found_block>> m_lost_blocks;  // by key
  const found_block* find_lost_block(block_id bid);
  page_reference m_nbt_root_ref, m_bbt_root_ref;
  std::shared_ptr<const std::vector<std::pair<unsigned int, NBTLEAFENTRY_INFO>>> m_nbt_entries;
  std::shared_ptr<const std::vector<std::pair<unsigned long long, BBTLEAFENTRY_INFO>>> m_bbt_entries;
  block_cache m_block_cache{default_block_cache_bytes};
  // Small plain blocks apart: they are read again soon or not at all.
  block_cache m_plain_block_cache{plain_block_cache_bytes};
  page_cache m_page_cache{default_page_cache_bytes};
  // Block images waiting to go out as one write (a commit writes blocks in file order).
  static constexpr std::size_t max_batch_bytes = std::size_t(1) << 20;
  std::vector<std::uint8_t> m_batch;
  std::uint64_t m_batch_offset = 0;
  bool m_batching = false;
  // Set while a commit writes the placed blocks its drop found in the BBT.
  bool m_placed_blocks_checked = false;
};

extern template class database_impl<unsigned int>;
extern template class database_impl<unsigned long long>;
extern template class database_impl<ost2013_type>;

using small_pst = database_impl<unsigned int>;
using large_pst = database_impl<unsigned long long>;
using ost2013_pst = database_impl<ost2013_type>;

}  // namespace pstdb
