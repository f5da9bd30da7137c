// Opens a mutated personal-folder file writable, builds its allocation map, saves a
// node with a property context and a table row, changes nodes the file holds, and
// commits: damage must end in an exception (and a file still holding its last
// committed state), never a crash or hang.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "pstdb/ltp/name_id_map.h"
#include "pstdb/ltp/ndb_node_view.h"
#include "pstdb/ltp/property_bag.h"
#include "pstdb/ltp/table.h"
#include "pstdb/ndb/crypt.h"
#include "pstdb/ndb/db_context.h"
#include "pstdb/ndb/file.h"

namespace {

// Most inputs get valid header CRCs, so mutations reach the pages and blocks.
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

// One step of a writer session; a step the damage stops is given up, as the PST store
// counts an item as failed and goes on, and the session still commits.
template <class F>
void step(F&& f) {
  try {
    f();
  } catch (const std::exception&) {
  }
}

pstdb::node_id write_some(const std::shared_ptr<pstdb::db_context>& db) {
  db->get_allocation_map();
  pstdb::node_id message = 0;
  step([&] {
    auto n = db->create_node(db->alloc_nid(pstdb::nid_type_message));
    pstdb::property_bag bag(pstdb::make_node_view(n));
    bag.write_inline_prop(0x0E070003, 1);
    bag.write_binary_prop(0x10000102, std::vector<std::uint8_t>(5000, 0x41));
    bag.write_wstring_prop(0x0037001F, L"fuzz");
    bag.save();
    message = n->get_id();
  });
  step([&] {
    // A table node's index is its folder's, as for a new folder: the per-type counter of
    // table nodes is not kept by every writer and may name one that exists.
    const pstdb::node_id folder = db->alloc_nid(pstdb::nid_type_folder);
    auto t = db->create_node(db->alloc_related_nid(pstdb::nid_type_contents_table, pstdb::get_nid_index(folder)));
    t->copy_blocks_from(*db->lookup_node(0x60E));
    pstdb::table contents(pstdb::make_node_view(t));
    auto row = contents.add_row(message ? message : 0x24);
    if (contents.has_column(0x0037001F)) contents.set_cell_bytes(row, 0x0037001F, {0x66, 0, 0x75, 0});
    contents.save();
  });
  // Changes to what the file holds, damage included: the store's bag, the root
  // folder's hierarchy table, the named-property map, and a deleted node.
  step([&] {
    pstdb::property_bag store(pstdb::make_node_view(db->lookup_node(pstdb::nid_message_store)));
    store.write_wstring_prop(0x3001001F, L"fuzzed store");
    store.write_binary_prop(0x67FF0102, std::vector<std::uint8_t>(4000, 0x42));
    store.save();
  });
  step([&] {
    pstdb::table hierarchy(pstdb::make_node_view(db->lookup_node(0x12D)));
    auto row = hierarchy.add_row(db->alloc_nid(pstdb::nid_type_folder));
    if (!hierarchy.has_column(0x36020003)) hierarchy.add_column(0x36020003);
    hierarchy.set_cell_value(row, 0x36020003, 7);
    hierarchy.save();
  });
  step([&] {
    pstdb::name_id_map names(db);
    names.add_named_prop(pstdb::named_prop::string(pstdb::ps_public_strings, L"X-Fuzz"));
    if (auto n = names.bag().get_node()->writable_node()) n->save();
  });
  step([&] { db->delete_node(0x12E); });
  db->commit(true);
  return message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* raw, std::size_t size) {
  std::vector<std::uint8_t> input = with_header_crcs(raw, size);
  int fd = memfd_create("fuzz_ndbwrite", 0);
  if (fd < 0) return 0;
  if (size && ::write(fd, input.data(), size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  // The header is written last and only over a sound state: a file that opened before
  // the session opens after it, whether the commit went through or was refused.
  bool opened_before = false;
  try {
    opened_before = pstdb::open_database(std::make_shared<pstdb::file>(path, true)) != nullptr;
  } catch (const std::exception&) {
  }
  pstdb::node_id written = 0;
  try {
    auto f = std::make_shared<pstdb::file>(path, false);
    if (auto db = pstdb::open_database(f)) written = write_some(db);
  } catch (const std::exception&) {
    // Every refusal is an exception: damaged pages, blocks, maps, trees, limits.
  }
  if (opened_before) {
    try {
      pstdb::open_database(std::make_shared<pstdb::file>(path, true));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "the file opened before the writer session but not after it: %s\n", e.what());
      std::abort();
    }
  }
  if (written) {
    // A commit that succeeded wrote what it can read back.
    try {
      auto db = pstdb::open_database(std::make_shared<pstdb::file>(path, true));
      auto n = db->lookup_node(written);
      std::vector<std::uint8_t> data(static_cast<std::size_t>(n->size()));
      if (!data.empty()) n->read(data.data(), data.size(), 0);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "committed node %u does not read back: %s\n", written, e.what());
      std::abort();
    }
  }
  ::close(fd);
  return 0;
}
