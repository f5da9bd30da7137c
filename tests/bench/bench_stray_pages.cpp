// The scans of a file whose node B-tree root cannot be read, against many stray
// leaf pages: copies of dist-list.pst with the root's entries made random bytes
// (its CRC made right) and N node B-tree leaf pages appended, each
// newer than every page of the file and spanning keys 1 to 0xFFFFFF00 with a
// message's key of its own between, the header's end moved to take them in.
// Prints, per N, the seconds the tolerant open takes (both scans and the choice
// among the copies found) and what it served, once for pages naming no block
// of the file (refused) and once for pages naming the file's own blocks (kept,
// each covering every key). Figures only; it never fails on a bound.
// Usage: bench_stray_pages [N...]     (default 16384 65536)
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pstdb/ndb/btree_walk.h"
#include "pstdb/ndb/crypt.h"
#include "pstdb/ndb/db_context.h"
#include "pstdb/ndb/geometry.h"
#include "pstdb/ndb/open_tolerant.h"

namespace fs = std::filesystem;

namespace {

using bytes_t = std::vector<std::uint8_t>;

std::uint64_t get(const bytes_t& b, std::size_t at, unsigned width) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) v |= std::uint64_t(b[at + i]) << (8 * i);
  return v;
}

void put(bytes_t& b, std::size_t at, std::uint64_t v, unsigned width) {
  for (unsigned i = 0; i < width; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void fix_page_crc(bytes_t& b, std::size_t at, const pstdb::variant_geometry& g) {
  put(b, at + g.page_crc, pstdb::pst_header_crc(b.data() + at, g.page_ptype), 4);
}

// The fixture (a Unicode file) with its root unreadable (entries of random
// bytes are no page of the tree, where one impossible field would still be
// read up to the page's room) and
// `strays` leaf pages appended whose entries name block `bid`.
bytes_t Damaged(const bytes_t& intact, std::size_t strays, std::uint64_t bid) {
  const auto& g = pstdb::geometry_of(pstdb::db_variant::unicode);
  bytes_t b = intact;
  const std::size_t root = get(b, g.hdr_nbt_root + g.id_width, g.id_width);
  std::uint32_t x = 0x9E3779B9;
  for (std::size_t i = 0; i < g.page_cent; ++i) {
    x = x * 1664525 + 1013904223;
    b[root + i] = static_cast<std::uint8_t>(x >> 24);
  }
  fix_page_crc(b, root, g);
  b.reserve(b.size() + strays * g.page_size);
  for (std::size_t i = 0; i < strays; ++i) {
    const std::size_t at = b.size();
    const std::uint64_t id = 0x100000 + i;
    b.resize(at + g.page_size);
    // A key of its own between the two every page gives.
    const unsigned keys[] = {1, static_cast<unsigned>(0x10004 + 32 * i), 0xFFFFFF00u};
    for (unsigned k = 0; k < 3; ++k) {
      const std::size_t e = at + k * g.nbt_leaf_entry_size;
      put(b, e, keys[k], g.id_width);
      put(b, e + g.id_width, bid, g.id_width);
      put(b, e + 3 * g.id_width, 0x122, 4);  // the root folder as parent
    }
    put(b, at + g.page_cent, 3, g.page_cent_width);
    b[at + g.page_centmax] = static_cast<std::uint8_t>(g.nbt_leaf_max_entries);
    b[at + g.page_cbent] = static_cast<std::uint8_t>(g.nbt_leaf_entry_size);
    b[at + g.page_clevel] = 0;
    b[at + g.page_ptype] = b[at + g.page_ptype_repeat] = pstdb::page_type_nbt;
    put(b, at + g.page_sig, pstdb::compute_signature(id, at), 2);
    put(b, at + g.page_id, id, g.id_width);
    fix_page_crc(b, at, g);
  }
  put(b, g.hdr_file_eof, b.size(), g.id_width);
  // The header's CRCs made right, so that only the root is damaged.
  put(b, 4, pstdb::pst_header_crc(b.data() + 8, 471), 4);
  put(b, 524, pstdb::pst_header_crc(b.data() + 8, 516), 4);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::strtoull(argv[i], nullptr, 10));
  if (counts.empty()) counts = {16384, 65536};
  const fs::path source = fs::path(ORV_FIXTURES_DIR) / "dist-list.pst";
  std::ifstream in(source, std::ios::binary);
  if (!in) {
    std::printf("bench_stray_pages: %s is missing\n", source.c_str());
    return 0;
  }
  const bytes_t intact((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A block the file holds: the message store's data.
  std::uint64_t held = 0;
  {
    auto db = pstdb::open_database(source.wstring(), true);
    held = db->lookup_node_info(pstdb::nid_message_store).data_bid;
  }
  const fs::path dir = fs::temp_directory_path() / ("bench-stray-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::printf("%-8s %-28s %9s %7s %s\n", "pages", "their entries name", "open_s", "nodes", "open's words");
  for (std::size_t n : counts) {
    for (const bool names_held : {false, true}) {
      const fs::path copy = dir / "stray.pst";
      {
        const bytes_t b = Damaged(intact, n, names_held ? held : 0x7FFFFFF0);
        std::ofstream(copy, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
      }
      const auto start = std::chrono::steady_clock::now();
      std::string said;
      std::uint64_t nodes = 0;
      try {
        auto result = pstdb::open_database_tolerant(copy.wstring());
        pstdb::walk_btree_tolerant(result.db->read_nbt_root(),
                                   [&](unsigned int, const pstdb::NBTLEAFENTRY_INFO&) { ++nodes; });
        said = result.describe();
      } catch (const std::exception& e) {
        said = std::string("refused: ") + e.what();
      }
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (said.size() > 110) said = said.substr(0, 110) + "...";
      std::printf("%-8zu %-28s %9.2f %7llu %s\n", n, names_held ? "a block the file holds" : "no block of the file",
                  seconds, static_cast<unsigned long long>(nodes), said.c_str());
      std::fflush(stdout);
    }
  }
  fs::remove_all(dir);
  return 0;
}
