// Writes messages into a copy of a personal-folder file and prints throughput.
// Each message: a node with a property context (class, subject, flags, a 4 KB body) and an
// attachment-sized subnode (24 KB), filed in the folder of the fixture's first
// message with a row in that folder's contents table; commits whenever many blocks
// are pending, and at the end, saving the contents table just before each commit as
// the PST store does.
// Usage: bench_pst_write <source.pst> <target.pst> [messages] [--no-rows]
// Figures (simple.pst, 100,000 messages, one thread, a shared and loaded 8-core
// machine): without rows 5,319 msg/s, 152.5 MB/s, 70 commits, 3.0 GB, peak RSS
// 182 MB, user CPU 11.2 s (before the commit and allocation work: 3,294 msg/s,
// 94.5 MB/s, user 16.2 s); with rows, on a quieter moment, 5,881 msg/s, 168.6 MB/s,
// 70 commits, 3.1 GB, peak RSS 214 MB, user CPU 13.0 s (with the table saved per
// message instead: 1,177 msg/s). Our reader lists the 100,000 new rows, readpst
// exports 100,001 messages, pffinfo opens the file.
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
#include "pstdb/ltp/table.h"
#include "pstdb/ndb/btree.h"
#include "pstdb/ndb/db_context.h"

namespace {

// The folder of the file's first message (the root folder when it holds none).
pstdb::node_id first_message_folder(pstdb::db_context& db) {
  pstdb::node_id folder = 0x122;
  bool found = false;
  pstdb::for_each_btree_entry<unsigned int, pstdb::NBTLEAFENTRY_INFO>(
      *db.read_nbt_root(), [&](unsigned int nid, const pstdb::NBTLEAFENTRY_INFO& e) {
        if (!found && (nid & 0x1F) == pstdb::nid_type_message && e.parent_nid != 0) {
          folder = e.parent_nid;
          found = true;
        }
      });
  return folder;
}

std::vector<std::uint8_t> utf16(const std::wstring& s) {
  std::vector<std::uint8_t> out;
  for (wchar_t c : s) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_pst_write <source.pst> <target.pst> [messages] [--no-rows]\n");
    return 2;
  }
  const std::uint64_t count = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 100000;
  const bool rows = !(argc > 4 && std::string(argv[4]) == "--no-rows");
  std::filesystem::copy_file(argv[1], argv[2], std::filesystem::copy_options::overwrite_existing);
  auto db = pstdb::open_database(std::filesystem::path(argv[2]).wstring(), false);
  if (!db) {
    std::fprintf(stderr, "not a personal-folder file\n");
    return 1;
  }
  std::vector<std::uint8_t> body(4096), attachment(24 * 1024);
  for (std::size_t i = 0; i < attachment.size(); ++i) attachment[i] = static_cast<std::uint8_t>(i * 31 + (i >> 9));
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>('a' + i % 26);
  const pstdb::node_id folder = first_message_folder(*db);
  std::unique_ptr<pstdb::table> contents;
  if (rows)
    contents = std::make_unique<pstdb::table>(
        pstdb::make_node_view(db->lookup_node(pstdb::make_nid(pstdb::nid_type_contents_table, folder >> 5))));
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t commits = 0, bytes = 0;
  for (std::uint64_t k = 0; k < count; ++k) {
    const pstdb::node_id nid = db->alloc_nid(pstdb::nid_type_message);
    auto n = db->create_node(nid);
    n->set_parent_id(folder);
    const std::wstring subject = L"Benchmark message " + std::to_wstring(k);
    pstdb::property_bag bag(pstdb::make_node_view(n));
    bag.write_wstring_prop(0x001A001F, L"IPM.Note");
    bag.write_wstring_prop(0x0037001F, subject);
    bag.write_inline_prop(0x0E070003, 1);
    bag.write_binary_prop(0x10000102, body);
    auto a = n->create_subnode(db->alloc_nid(pstdb::nid_type_attachment));
    a->resize(attachment.size());
    a->write(attachment.data(), attachment.size(), 0);
    n->save_subnode(a);
    bag.save();
    if (contents) {
      const std::uint64_t row = contents->add_row(nid);
      if (contents->has_column(0x001A001F)) contents->set_cell_bytes(row, 0x001A001F, utf16(L"IPM.Note"));
      if (contents->has_column(0x0037001F)) contents->set_cell_bytes(row, 0x0037001F, utf16(subject));
      if (contents->has_column(0x0E070003)) contents->set_cell_value(row, 0x0E070003, 1);
      if (contents->has_column(0x0E080003)) contents->set_cell_value(row, 0x0E080003, 28672);
    }
    bytes += body.size() + attachment.size();
    if (db->has_many_pending_blocks()) {
      if (contents) contents->save();
      db->commit(true);
      ++commits;
    }
  }
  if (contents) contents->save();
  db->commit(true);
  ++commits;
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("messages %llu%s in %.2f s: %.0f messages/s, %.1f MB/s of values, %llu commits, file %.1f MB, "
              "peak RSS %.0f MB, user CPU %.2f s\n",
              static_cast<unsigned long long>(count), rows ? " with contents rows" : "", secs, count / secs,
              bytes / secs / 1e6,
              static_cast<unsigned long long>(commits), std::filesystem::file_size(argv[2]) / 1e6,
              ru.ru_maxrss / 1024.0, ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6);
  return 0;
}
