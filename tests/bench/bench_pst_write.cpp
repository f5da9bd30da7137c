// Writes messages into a copy of a personal-folder file and prints throughput.
// Each message: a node with a property context (subject, flags, a 4 KB body) and an
// attachment-sized subnode (24 KB); commits whenever many blocks are pending, and at
// the end. Usage: bench_pst_write <source.pst> <target.pst> [messages]
// (Folder contents tables are not written here.)
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "pstdb/ltp/ndb_node_view.h"
#include "pstdb/ltp/property_bag.h"
#include "pstdb/ndb/db_context.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_pst_write <source.pst> <target.pst> [messages]\n");
    return 2;
  }
  const std::uint64_t count = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 100000;
  std::filesystem::copy_file(argv[1], argv[2], std::filesystem::copy_options::overwrite_existing);
  auto db = pstdb::open_database(std::filesystem::path(argv[2]).wstring(), false);
  if (!db) {
    std::fprintf(stderr, "not a personal-folder file\n");
    return 1;
  }
  std::vector<std::uint8_t> body(4096), attachment(24 * 1024);
  for (std::size_t i = 0; i < attachment.size(); ++i) attachment[i] = static_cast<std::uint8_t>(i * 31 + (i >> 9));
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>('a' + i % 26);
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t commits = 0, bytes = 0;
  for (std::uint64_t k = 0; k < count; ++k) {
    auto n = db->create_node(db->alloc_nid(pstdb::nid_type_message));
    pstdb::property_bag bag(pstdb::make_node_view(n));
    bag.write_wstring_prop(0x0037001F, L"Benchmark message " + std::to_wstring(k));
    bag.write_inline_prop(0x0E070003, 1);
    bag.write_binary_prop(0x10000102, body);
    auto a = n->create_subnode(db->alloc_nid(pstdb::nid_type_attachment));
    a->resize(attachment.size());
    a->write(attachment.data(), attachment.size(), 0);
    n->save_subnode(a);
    bag.save();
    bytes += body.size() + attachment.size();
    if (db->has_many_pending_blocks()) {
      db->commit(true);
      ++commits;
    }
  }
  db->commit(true);
  ++commits;
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("messages %llu in %.2f s: %.0f messages/s, %.1f MB/s of values, %llu commits, file %.1f MB, peak RSS %.0f MB\n",
              static_cast<unsigned long long>(count), secs, count / secs, bytes / secs / 1e6,
              static_cast<unsigned long long>(commits), std::filesystem::file_size(argv[2]) / 1e6,
              ru.ru_maxrss / 1024.0);
  return 0;
}
