/*
 * Test helpers that read and write whole image files, open a database, and read back everything it
 * holds. walk_all first collects every node B-tree entry and every block B-tree entry, then reads
 * each node with all its subnodes, and then each block, adding up counts and byte totals.
 * node_digests reads the same way but hashes each top-level node's bytes, its subnodes included,
 * and leaves out any node whose read throws.
 */
#pragma once
// Shared helpers of the node-database tests: opening fixtures, full walks, patched copies.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

#include "pstdb/ndb/btree_walk.h"
#include "pstdb/ndb/database_impl.h"
#include "pstdb/ndb/db_context.h"

namespace ndbtest {

inline std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be opened yields an empty vector rather than an error.
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::shared_ptr<pstdb::db_context> open(const std::filesystem::path& p) {
  return pstdb::open_database(p.wstring(), true);
}

struct walk_totals {
  std::uint64_t nodes = 0;
  std::uint64_t subnodes = 0;
  std::uint64_t node_bytes = 0;
  std::uint64_t blocks = 0;
  std::uint64_t block_bytes = 0;
  // This counts block entries whose inflated size differs from their stored size.
  std::uint64_t compressed_blocks = 0;
};

// Reads a node's whole data tree and, recursively, its subnodes.
inline void walk_node(pstdb::node_impl& n, walk_totals& t, std::vector<std::uint8_t>& buffer) {
  std::uint64_t size = n.size();
  // One buffer is reused for every node and subnode, resized to each node's size.
  buffer.resize(static_cast<std::size_t>(size));
  if (size) {
    std::size_t got = n.read(buffer.data(), buffer.size(), 0);
    if (got != size) throw std::runtime_error("short read of node " + std::to_string(n.get_id()));
  }
  t.node_bytes += size;
  // Subnodes are counted apart from nodes, but their bytes add to node_bytes.
  for (const auto& e : n.subnode_entries()) {
    auto sub = n.make_node_for_nid(e.nid);
    ++t.subnodes;
    walk_node(*sub, t, buffer);
  }
}

inline walk_totals walk_all(const std::shared_ptr<pstdb::db_context>& db) {
  walk_totals t;
  std::vector<std::uint8_t> buffer;
  std::vector<pstdb::NBTLEAFENTRY_INFO> nodes;
  // Entries are gathered first, so no node is read while the tree walk is still going on.
  pstdb::for_each_btree_entry<unsigned int, pstdb::NBTLEAFENTRY_INFO>(
      *db->read_nbt_root(), [&](unsigned int, const pstdb::NBTLEAFENTRY_INFO& e) { nodes.push_back(e); });
  for (const auto& e : nodes) {
    auto n = db->lookup_node(e.nid);
    ++t.nodes;
    walk_node(*n, t, buffer);
  }
  std::vector<pstdb::BBTLEAFENTRY_INFO> blocks;
  pstdb::for_each_btree_entry<unsigned long long, pstdb::BBTLEAFENTRY_INFO>(
      *db->read_bbt_root(), [&](unsigned long long, const pstdb::BBTLEAFENTRY_INFO& e) { blocks.push_back(e); });
  for (const auto& e : blocks) {
    // The block is read only so that any failure throws; block_bytes comes from the entry's
    // inflated size, not from the bytes read.
    auto b = db->read_block(db, e);
    ++t.blocks;
    t.block_bytes += e.inflated_size;
    if (e.inflated_size != e.size) ++t.compressed_blocks;
  }
  return t;
}

// Every node's data and subnodes, by node id, as an FNV-1a digest of its bytes;
// nodes that fail to read are left out.
inline std::map<unsigned int, std::uint64_t> node_digests(const std::shared_ptr<pstdb::db_context>& db) {
  std::vector<unsigned int> ids;
  pstdb::walk_btree_tolerant(db->read_nbt_root(),
                             [&](unsigned int nid, const pstdb::NBTLEAFENTRY_INFO&) { ids.push_back(nid); });
  std::map<unsigned int, std::uint64_t> out;
  std::function<void(pstdb::node_impl&, std::uint64_t&)> digest = [&](pstdb::node_impl& n, std::uint64_t& h) {
    std::vector<std::uint8_t> data(static_cast<std::size_t>(n.size()));
    if (!data.empty() && n.read(data.data(), data.size(), 0) != data.size()) throw std::runtime_error("short read");
    // These are 64-bit FNV-1a steps; the hash runs on through the subnodes in order, so each
    // top-level node gets one digest.
    for (auto c : data) h = (h ^ c) * 1099511628211ull;
    for (const auto& e : n.subnode_entries()) {
      auto sub = n.make_node_for_nid(e.nid);
      digest(*sub, h);
    }
  };
  for (auto nid : ids) {
    try {
      std::uint64_t h = 14695981039346656037ull;
      auto n = db->lookup_node(nid);
      digest(*n, h);
      out[nid] = h;
    } catch (const std::exception&) {
    }
  }
  return out;
}

}  // namespace ndbtest
