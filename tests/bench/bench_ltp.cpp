// Reading speed of the property and table layer: walks every folder of a file and
// opens every message with all its properties, attachments (value streams read to
// the end) and recipients, on a warm cache, one thread.
//
//   bench_ltp [file.pst ...]   (default: the fixtures folder's files)
// Prints messages/s and MB/s of property data per file.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../pstdb/ltp/ltp_walk.h"

namespace {

std::filesystem::path fixtures_dir() {
  if (const char* env = std::getenv("ORV_FIXTURES_DIR")) return env;
  return ORV_FIXTURES_DIR;
}

void run(const std::filesystem::path& path) {
  using clock = std::chrono::steady_clock;
  ltpwalk::options o;
  o.check_streams = true;
  // Warm the page cache and the code paths once.
  {
    pstdb::pst store(path.wstring(), true);
    ltpwalk::walk_store(store, o);
  }
  // ORV_BENCH_ROUNDS fixes the number of timed rounds (for instruction counts under a profiler).
  const char* fixed = std::getenv("ORV_BENCH_ROUNDS");
  const std::uint64_t want = fixed ? std::strtoull(fixed, nullptr, 10) : 0;
  std::uint64_t messages = 0, bytes = 0, rounds = 0;
  const auto start = clock::now();
  double seconds = 0;
  do {
    pstdb::pst store(path.wstring(), true);
    const auto s = ltpwalk::walk_store(store, o);
    messages += s.messages;
    bytes += s.bytes;
    ++rounds;
    seconds = std::chrono::duration<double>(clock::now() - start).count();
  } while (want ? rounds < want : (seconds < 1.0 && rounds < 10000));
  std::printf("%-36s %6llu msgs/round %10.0f messages/s %9.1f MB/s (%llu rounds)\n",
              path.filename().string().c_str(), static_cast<unsigned long long>(rounds ? messages / rounds : 0),
              messages / seconds, bytes / seconds / 1e6, static_cast<unsigned long long>(rounds));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) files.emplace_back(argv[i]);
  if (files.empty()) {
    for (const char* name : {"enron.pst", "mixed-folders.pst", "mtnman1965@outlook.com.ost",
                             "pstextractortest@outlook.com.ost", "unicode-cache.ost", "72-contacts.pst",
                             "support.pst", "outlook2019.pst"})
      files.push_back(fixtures_dir() / name);
  }
  for (const auto& f : files) {
    try {
      run(f);
    } catch (const std::exception& e) {
      std::printf("%-36s failed: %s\n", f.filename().string().c_str(), e.what());
    }
  }
  return 0;
}
