// Opens a mutated personal-folder file, strictly and tolerantly, and walks every node and block: any damage
// must end in an exception, never a crash, a hang or a runaway allocation.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "pstdb/ndb/crypt.h"
#include "pstdb/ndb/db_context.h"
#include "pstdb/ndb/file.h"
#include "pstdb/ndb/open_tolerant.h"

namespace {

// Caps keep one input's work bounded even when the tree is valid but huge.
constexpr std::uint64_t kMaxNodes = 4096;
constexpr std::uint64_t kMaxBlocks = 8192;

struct budget {
  std::uint64_t nodes = 0;
};

void walk_node(pstdb::node_impl& n, budget& b, std::vector<std::uint8_t>& buffer) {
  if (++b.nodes > kMaxNodes) return;
  // Read in pieces through a fixed buffer: a node's claimed size is not trusted.
  std::uint64_t size = n.size();
  for (std::uint64_t off = 0; off < size;) {
    std::size_t got = n.read(buffer.data(), buffer.size(), off);
    if (got == 0) break;
    off += got;
  }
  for (std::size_t i = 0, count = n.get_page_count(); i < count && i < 64; ++i) n.get_data_block()->leaf_block_at(i);
  for (const auto& e : n.subnode_entries()) {
    try {
      walk_node(*n.make_node_for_nid(e.nid), b, buffer);
    } catch (const pstdb::database_corrupt&) {
    } catch (const std::out_of_range&) {
    }
  }
}

void walk(const std::shared_ptr<pstdb::db_context>& db) {
  std::vector<std::uint8_t> buffer(70000);
  budget b;
  std::vector<pstdb::node_id> ids;
  try {
    pstdb::for_each_btree_entry<unsigned int, pstdb::NBTLEAFENTRY_INFO>(
        *db->read_nbt_root(), [&](unsigned int k, const pstdb::NBTLEAFENTRY_INFO&) {
          if (ids.size() < kMaxNodes) ids.push_back(k);
        });
  } catch (const pstdb::database_corrupt&) {
  } catch (const std::out_of_range&) {
  }
  for (auto nid : ids) {
    try {
      walk_node(*db->lookup_node(nid), b, buffer);
    } catch (const pstdb::database_corrupt&) {
    } catch (const std::out_of_range&) {
    } catch (const pstdb::key_not_found<unsigned int>&) {
    } catch (const pstdb::key_not_found<unsigned long long>&) {
    }
  }
  std::vector<pstdb::BBTLEAFENTRY_INFO> blocks;
  try {
    pstdb::for_each_btree_entry<unsigned long long, pstdb::BBTLEAFENTRY_INFO>(
        *db->read_bbt_root(), [&](unsigned long long, const pstdb::BBTLEAFENTRY_INFO& e) {
          if (blocks.size() < kMaxBlocks) blocks.push_back(e);
        });
  } catch (const pstdb::database_corrupt&) {
  } catch (const std::out_of_range&) {
  }
  for (const auto& e : blocks) {
    try {
      db->read_block(db, e);
    } catch (const pstdb::database_corrupt&) {
    } catch (const std::out_of_range&) {
    }
  }
}

// Most inputs get valid header CRCs, so mutations of the header's fields reach
// the pages and blocks instead of stopping at the CRC check; the last byte decides.
std::vector<std::uint8_t> with_header_crcs(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> b(data, data + size);
  if (size < 528 || (b[size - 1] & 7) == 0) return b;
  auto put32 = [&](std::size_t off, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put32(4, pstdb::pst_header_crc(b.data() + 8, 471));
  if ((b[10] | b[11] << 8) >= 20) put32(524, pstdb::pst_header_crc(b.data() + 8, 516));
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* raw, std::size_t size) {
  std::vector<std::uint8_t> input = with_header_crcs(raw, size);
  const std::uint8_t* data = input.data();
  int fd = memfd_create("fuzz_ndb", 0);
  if (fd < 0) return 0;
  if (size && ::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  try {
    auto f = std::make_shared<pstdb::file>(path, true);
    if (auto db = pstdb::open_database(f)) walk(db);
  } catch (const pstdb::database_corrupt&) {
  } catch (const std::out_of_range&) {
  } catch (const std::runtime_error&) {
  }
  // The same bytes through the tolerant open, which reads past damage the strict one refuses.
  try {
    auto f = std::make_shared<pstdb::file>(path, true);
    walk(pstdb::open_database_tolerant(f).db);
  } catch (const pstdb::database_corrupt&) {
  } catch (const std::out_of_range&) {
  } catch (const std::runtime_error&) {
  }
  ::close(fd);
  return 0;
}
