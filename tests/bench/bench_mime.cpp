// Renders every message of each file to EML in memory, one thread, and prints
// messages/s and MB/s of output (best round).
// Usage: bench_mime [--rounds N] <file.pst>...
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "mime/PSTMessageToMIMEConverter.h"
#include "pstdb/ltp/message.h"
#include "pstdb/ltp/pst.h"

namespace {

// Depth-first: a folder's messages, then each subfolder's. An exception drops only that message,
// that folder's messages or that folder's subtree. Subfolders are not entered below depth 64, so
// with the root at 0 the deepest folder read is at depth 65.
void CollectMessages(const std::shared_ptr<pstdb::folder>& folder, std::vector<std::shared_ptr<pstdb::message>>& out,
                     int depth) {
  try {
    folder->contents_table();
    for (auto it = folder->message_begin_iterator(), end = folder->message_end_iterator(); it != end; ++it) {
      try {
        out.push_back(*it);
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
  }
  if (depth > 64) return;
  try {
    folder->hierarchy_table();
    for (auto it = folder->make_subfolder_begin(), end = folder->make_subfolder_end(); it != end; ++it)
      CollectMessages(*it, out, depth + 1);
  } catch (const std::exception&) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
      rounds = std::atoi(argv[++i]);
    else
      files.push_back(argv[i]);
  }
  if (files.empty()) {
    std::fprintf(stderr, "usage: %s [--rounds N] <file.pst>...\n", argv[0]);
    return 2;
  }
  std::printf("%-36s %8s %10s %12s %10s\n", "file", "messages", "MB out", "messages/s", "MB/s");
  for (const auto& path : files) {
    try {
      // Each byte of the path becomes one wide character.
      pstdb::pst store(std::wstring(path.begin(), path.end()), true);
      const auto db = store.get_db();
      // Version 20 and above is treated as the Unicode format; without a text encoding the code
      // page defaults to 1252.
      const bool unicode = db->get_header_version() >= 20;
      const std::int32_t codePage = db->get_text_encoding() ? db->get_text_encoding()->GetCodePage() : 1252;
      std::vector<std::shared_ptr<pstdb::message>> messages;
      // Messages are gathered once, before any timing, so walking the folders is not measured.
      CollectMessages(store.make_root_folder(), messages, 0);
      double best = 1e30;
      std::uint64_t bytes = 0, failed = 0;
      for (int round = 0; round < rounds; ++round) {
        // Byte and failure counts are reset each round, so the row shows the last round's totals
        // next to the fastest round's time.
        bytes = failed = 0;
        const auto start = std::chrono::steady_clock::now();
        for (const auto& m : messages) {
          OrvaneMIMEEngineCommon::PSTMessageToMIMEConverter converter(false, false, unicode, codePage);
          std::ostringstream out;
          try {
            converter.Convert(out, m);
          } catch (const std::exception&) {
            ++failed;
          }
          // tellp also counts what a failed conversion wrote before throwing.
          bytes += static_cast<std::uint64_t>(out.tellp());
        }
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      }
      // With no '/', npos + 1 wraps to 0 and the whole argument is the name.
      const std::string name = path.substr(path.find_last_of('/') + 1);
      std::printf("%-36s %8zu %10.2f %12.0f %10.1f%s\n", name.c_str(), messages.size(), bytes / 1e6,
                  messages.size() / best, bytes / 1e6 / best,
                  failed ? (" (" + std::to_string(failed) + " failed)").c_str() : "");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), e.what());
    }
  }
  return 0;
}
