#pragma once
// Ids, references and B-tree entry values shared by the whole node database.
#include <cstdint>

namespace pstdb {

// Tag type that selects the 4096-byte-page variant of database_impl.
struct ost2013_type {};

using node_id = unsigned int;
using block_id = unsigned long long;
using page_id = unsigned long long;

// Node types (low 5 bits of a node id).
enum nid_type : std::uint32_t {
  nid_type_internal = 0x01,
  nid_type_folder = 0x02,
  nid_type_message = 0x04,
  nid_type_attachment = 0x05,
  nid_type_hierarchy_table = 0x0D,
  nid_type_contents_table = 0x0E,
  nid_type_associated_contents_table = 0x0F,
  nid_type_attachment_table = 0x11,
  nid_type_recipient_table = 0x12,
  nid_type_ltp = 0x1F,
};
constexpr std::uint32_t nid_type_mask = 0x1F;

constexpr node_id nid_message_store = 0x21;
constexpr node_id nid_name_id_map = 0x61;
constexpr node_id nid_root_folder = 0x122;
// The tables a new folder's own tables start as copies of.
constexpr node_id nid_hierarchy_table_template = 0x60D;
constexpr node_id nid_contents_table_template = 0x60E;
constexpr node_id nid_associated_contents_table_template = 0x60F;
constexpr node_id nid_search_contents_table_template = 0x610;

constexpr std::uint32_t get_nid_type(node_id nid) { return nid & nid_type_mask; }
constexpr std::uint32_t get_nid_index(node_id nid) { return nid >> 5; }
constexpr node_id make_nid(std::uint32_t type, std::uint32_t index) { return (index << 5) | (type & nid_type_mask); }
// The node of the same index with another type: a folder's tables, a message's attachments.
constexpr node_id with_nid_type(node_id nid, std::uint32_t type) { return make_nid(type, get_nid_index(nid)); }

// Bit 1 of a block id marks an internal block (extended or subnode block).
constexpr bool bid_is_internal(block_id bid) { return (bid & 2) != 0; }
constexpr bool bid_is_external(block_id bid) { return (bid & 2) == 0; }

// The BREF: a page or block id and its file offset.
struct page_reference {
  std::uint64_t id = 0;
  std::uint64_t offset = 0;
  bool operator==(const page_reference&) const = default;
};
using block_reference = page_reference;

// Value of a block B-tree leaf entry.
struct BBTLEAFENTRY_INFO {
  page_reference ref;            // block id and file offset
  std::uint16_t size = 0;        // stored size (cb)
  std::uint16_t inflated_size = 0;  // equals size except for compressed 4096-byte-variant blocks
  std::uint16_t ref_count = 0;
  bool operator==(const BBTLEAFENTRY_INFO&) const = default;
};

// Value of a node B-tree leaf entry.
struct NBTLEAFENTRY_INFO {
  node_id nid = 0;
  block_id data_bid = 0;
  block_id sub_bid = 0;
  node_id parent_nid = 0;
  bool operator==(const NBTLEAFENTRY_INFO&) const = default;
};

// Value of a subnode leaf entry.
struct SLENTRY_INFO {
  node_id nid = 0;
  block_id data_bid = 0;
  block_id sub_bid = 0;
  bool operator==(const SLENTRY_INFO&) const = default;
};

}  // namespace pstdb
