// Converts personal-folder files to EML into a temporary folder, one thread,
// as the headless command does, and prints wall time (best of the rounds),
// MB/s of input, items/s and the peak resident size of the process that did it.
// Usage: bench_convert [--rounds N] [file...]   (default: every .pst/.ost fixture)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/ExportRun.h"
#include "app/HeapTuning.h"
#include "assets/AssetTypes.h"
#include "assets/pst/PSTAssetStore.h"
#include "core/TextConversion.h"

namespace fs = std::filesystem;
using namespace OrvaneMIMEEngineCommon;

namespace {

// Result of one round; the child process sends it to the parent as raw bytes through a pipe, so it
// must stay a plain struct of fixed size.
struct Figures {
  double seconds = 0;
  long long items = 0;
  // -1 when the store does not load, otherwise the status ExportRun reports.
  int status = 0;
};

// One conversion of the file into a fresh folder below `scratch`.
Figures ConvertOnce(const std::string& file, const fs::path& scratch) {
  Figures figures;
  // The clock covers opening and closing the store as well as the export itself.
  const auto start = std::chrono::steady_clock::now();
  auto store = std::make_shared<PSTAssetStore>(file, ToWString(fs::path(file).filename().string()), nullptr, 0, "");
  if (store->Open({}) != StoreOpenResult::Loaded) {
    figures.status = -1;
    return figures;
  }
  OrvaneConverter::ExportOptions options;
  options.destination = scratch.string();
  options.outputFormatIndex = OutputFormatEML;
  options.folders = OrvaneConverter::SelectAllFolders(store->GetRootFolder(0));
  // Items are summed from the selected folders' own counts before exporting; a negative count adds
  // nothing.
  for (const auto& folder : options.folders) figures.items += std::max<std::int64_t>(0, folder->GetAssetCount());
  figures.status = OrvaneConverter::ExportRun(options, nullptr).Run().status;
  store->Close(nullptr, nullptr);
  figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  OrvaneConverter::TuneMemoryForConversion();  // as the program does
  int rounds = 3;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      // A value that atoi reads as 0 or less becomes one round; a final --rounds with no value
      // falls to the else branch and is taken as a file name.
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      files.push_back(arg);
    }
  }
  if (files.empty()) {
    std::error_code ec;
    // The error_code form makes a missing fixtures folder give an empty list, which ends in the
    // usage message and exit code 2, instead of throwing.
    for (const auto& entry : fs::directory_iterator(ORV_FIXTURES_DIR, ec)) {
      const std::string ext = entry.path().extension().string();
      if (ext == ".pst" || ext == ".ost") files.push_back(entry.path().string());
    }
    // Directory order is unspecified, so sorting keeps the output rows in a stable order.
    std::sort(files.begin(), files.end());
  }
  if (files.empty()) {
    std::fprintf(stderr, "usage: %s [--rounds N] file.pst...\n", argv[0]);
    return 2;
  }

  std::printf("%-36s %9s %9s %9s %10s %9s %s\n", "file", "MB", "seconds", "MB/s", "items/s", "RSS MB", "status");
  for (const auto& file : files) {
    int channel[2];
    if (pipe(channel) != 0) return 1;
    const pid_t child = fork();
    if (child == 0) {
      // A process per file, so the peak resident size is this file's alone.
      close(channel[0]);
      char pattern[] = "/tmp/bench_convert.XXXXXX";
      const char* scratch = mkdtemp(pattern);
      if (!scratch) _exit(1);
      Figures best;
      // Starts above any real time, so the first finished round becomes the best.
      best.seconds = 1e300;
      for (int round = 0; round < rounds; ++round) {
        const fs::path dir = fs::path(scratch) / std::to_string(round);
        fs::create_directories(dir);
        Figures figures = ConvertOnce(file, dir);
        // Each round's output is deleted before the next, so disk use stays at one conversion's.
        fs::remove_all(dir);
        if (figures.seconds < best.seconds) best = figures;
      }
      fs::remove_all(scratch);
      if (write(channel[1], &best, sizeof best) != static_cast<ssize_t>(sizeof best)) _exit(1);
      _exit(0);
    }
    close(channel[1]);
    Figures figures;
    // If the child exits before writing the whole struct, the read comes up short and the row
    // reports a failed process.
    const bool got = read(channel[0], &figures, sizeof figures) == static_cast<ssize_t>(sizeof figures);
    close(channel[0]);
    int wstatus = 0;
    struct rusage usage {};
    // Reaping with wait4 also returns the child's resource usage, whose ru_maxrss is the peak over
    // that one file's rounds.
    wait4(child, &wstatus, 0, &usage);
    std::error_code ec;
    const double mb = static_cast<double>(fs::file_size(file, ec)) / 1e6;
    const std::string name = fs::path(file).filename().string();
    if (!got) {
      std::printf("%-36s %9.2f   (conversion process failed)\n", name.c_str(), mb);
      continue;
    }
    // Rates use the best round's seconds: a 50 MB file converted in 2 s with 10,000 items prints
    // 25.0 MB/s and 5000 items/s.
    std::printf("%-36s %9.2f %9.4f %9.1f %10.0f %9.1f %d\n", name.c_str(), mb, figures.seconds, mb / figures.seconds,
                static_cast<double>(figures.items) / figures.seconds, usage.ru_maxrss / 1024.0, figures.status);
  }
  return 0;
}
