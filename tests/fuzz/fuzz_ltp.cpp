// Fuzzes the property and table layer two ways, chosen by the first byte:
//   'P': the rest is a personal-folder file; open it and walk every folder, message,
//        attachment (embedded messages too) and recipient, reading every property.
//   anything else: the rest is the data of one node (pages separated by 2-byte
//        lengths), read as a property context, a table context and a named-property map.
// Only the exceptions a damaged file may raise are caught.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../pstdb/ltp/ltp_walk.h"
#include "pstdb/ltp/name_id_map.h"
#include "pstdb/ltp/node_view.h"
#include "pstdb/ltp/table.h"

namespace {

void read_node(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return;
  const auto variant = static_cast<pstdb::db_variant>(data[0] % 3);
  std::vector<std::vector<std::uint8_t>> pages;
  std::size_t at = 1;
  while (at + 2 <= size && pages.size() < 64) {
    std::size_t n = data[at] | (data[at + 1] << 8);
    at += 2;
    n = std::min(n, size - at);
    pages.emplace_back(data + at, data + at + n);
    at += n;
  }
  auto node = std::make_shared<pstdb::memory_node>(0x122, pages, variant);
  // The same pages also serve as the node's one subnode, so HNIDs naming 0x3F resolve.
  node->add_subnode(std::make_shared<pstdb::memory_node>(0x3F, pages, variant));
  try {
    pstdb::property_bag bag(node);
    ltpwalk::stats s;
    ltpwalk::read_all(bag, s, {});
  } catch (const std::exception&) {
  }
  try {
    pstdb::table t(node);
    for (std::uint64_t r = 0; r < t.size() && r < 4096; ++r) {
      auto row = t[r];
      try {
        ltpwalk::stats s;
        t.row_id_at(r);
        ltpwalk::read_all(row, s, {});
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
  }
  try {
    pstdb::name_id_map map(node);
    for (std::size_t k = 0; k < map.size() && k < 4096; ++k) {
      try {
        map.find_prop_id(map.named_prop_at(k));
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
  }
}

void read_file(const std::uint8_t* data, std::size_t size) {
  static const std::string path =
      (std::filesystem::temp_directory_path() / ("fuzz_ltp_" + std::to_string(::getpid()) + ".pst")).string();
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  } else {
    return;
  }
  try {
    pstdb::pst store(std::filesystem::path(path).wstring(), true);
    ltpwalk::options o;
    o.catch_errors = true;
    ltpwalk::walk_store(store, o);
  } catch (const std::exception&) {
  }
  std::remove(path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  if (data[0] == 'P')
    read_file(data + 1, size - 1);
  else
    read_node(data + 1, size - 1);
  return 0;
}
