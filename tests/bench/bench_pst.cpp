// Walks every node (data and subnode trees) and reads every block of one file,
// then prints throughput. Usage: bench_pst <file.pst> [rounds]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pstdb/ndb/db_context.h"

namespace {

struct totals {
  std::uint64_t nodes = 0, node_bytes = 0, blocks = 0, block_bytes = 0;
};

// Counts the node, reads its whole data from offset 0 into the shared buffer, which only ever
// grows, then recurses into each subnode; node_bytes adds what read returns.
void walk_node(pstdb::node_impl& n, totals& t, std::vector<std::uint8_t>& buffer) {
  ++t.nodes;
  std::uint64_t size = n.size();
  if (buffer.size() < size) buffer.resize(static_cast<std::size_t>(size));
  if (size) t.node_bytes += n.read(buffer.data(), static_cast<std::size_t>(size), 0);
  for (const auto& e : n.subnode_entries()) walk_node(*n.make_node_for_nid(e.nid), t, buffer);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <file.pst> [rounds]\n", argv[0]);
    return 2;
  }
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  std::string path = argv[1];
  std::wstring wpath(path.begin(), path.end());
  // Best times start high so the first round sets them; each phase reports its fastest round.
  double best_nodes = 1e9, best_blocks = 1e9;
  totals t;
  for (int round = 0; round < rounds; ++round) {
    // Each round opens the file anew, so the node walk never starts from an earlier round's
    // database.
    auto db = pstdb::open_database(wpath, true);
    if (!db) {
      std::fprintf(stderr, "not a personal-folder file: %s\n", argv[1]);
      return 1;
    }
    // Counts restart each round, so the printed totals are those of the last round.
    t = totals();
    std::vector<std::uint8_t> buffer;

    auto start = std::chrono::steady_clock::now();
    // Node ids are gathered from the node B-tree first and walked afterwards; both steps fall
    // inside the timed span.
    std::vector<pstdb::node_id> ids;
    pstdb::for_each_btree_entry<unsigned int, pstdb::NBTLEAFENTRY_INFO>(
        *db->read_nbt_root(), [&](unsigned int k, const pstdb::NBTLEAFENTRY_INFO&) { ids.push_back(k); });
    for (auto nid : ids) walk_node(*db->lookup_node(nid), t, buffer);
    best_nodes = std::min(best_nodes, seconds_since(start));

    // A fresh database, so that every block is read and inflated rather than found in
    // the block cache the node walk filled.
    db = pstdb::open_database(wpath, true);
    start = std::chrono::steady_clock::now();
    pstdb::for_each_btree_entry<unsigned long long, pstdb::BBTLEAFENTRY_INFO>(
        *db->read_bbt_root(), [&](unsigned long long, const pstdb::BBTLEAFENTRY_INFO& e) {
          // The block's data is discarded; block_bytes adds the inflated size recorded in the tree
          // entry, not a count of bytes read.
          db->read_block(db, e);
          ++t.blocks;
          t.block_bytes += e.inflated_size;
        });
    best_blocks = std::min(best_blocks, seconds_since(start));
  }
  // Megabytes here are 1024 × 1024 bytes, so 10,485,760 bytes prints as 10.0 MB.
  const double mb = 1024.0 * 1024.0;
  std::printf("%s\n", argv[1]);
  std::printf("  node walk : %8llu nodes  %10.1f MB  %8.1f MB/s  %10.0f nodes/s\n",
              static_cast<unsigned long long>(t.nodes), t.node_bytes / mb, t.node_bytes / mb / best_nodes,
              t.nodes / best_nodes);
  std::printf("  block read: %8llu blocks %10.1f MB  %8.1f MB/s  %10.0f blocks/s\n",
              static_cast<unsigned long long>(t.blocks), t.block_bytes / mb, t.block_bytes / mb / best_blocks,
              t.blocks / best_blocks);
  return 0;
}
