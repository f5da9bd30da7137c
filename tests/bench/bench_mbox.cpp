// Converts personal-folder files to the mbox output (one thread, as the
// headless command does) and prints, best of the rounds, wall time, messages/s
// and MB/s of mailbox written and of input read.
// Usage: bench_mbox [--rounds N] [--apple] [file...]
//        (default: enron.pst and the two 4096-byte-page .ost fixtures)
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

// seconds starts at 1e300 so any finished round is faster; a value still at 1e300 after the rounds
// means none finished, and the file is skipped.
struct Figures {
  double seconds = 1e300;
  long long messages = 0;
  double mailboxMB = 0;
};

// Entries and bytes of every mailbox below `dir`: an entry begins at a line
// starting "From " (quoted lines inside messages do not).
void CountMailboxes(const fs::path& dir, Figures& figures) {
  // Errors end the walk through the error code instead of throwing; only regular files named mbox
  // or ending in .mbox are counted.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path& p = it->path();
    if (!it->is_regular_file() || (p.extension() != ".mbox" && p.filename() != "mbox")) continue;
    // The size is added before opening, so a file that cannot be opened still counts its bytes but
    // no messages.
    figures.mailboxMB += static_cast<double>(fs::file_size(p, ec)) / 1e6;
    FILE* f = std::fopen(p.c_str(), "rb");
    if (!f) continue;
    // Holds up to the first five characters of the current line; atStart goes false once they are
    // checked, so the rest of the line is skipped until the next newline.
    char line[8];
    bool atStart = true;
    int c;
    std::size_t n = 0;
    while ((c = std::fgetc(f)) != EOF) {
      if (atStart && n < 5) line[n++] = static_cast<char>(c);
      if (c == '\n') {
        atStart = true;
        n = 0;
        continue;
      }
      // The fifth character was stored just above, so the check is made on it: a line ">From x"
      // begins ">From" and is not counted, and a newline within the first five resets the state
      // before any check.
      if (atStart && n == 5) {
        if (std::string(line, 5) == "From ") ++figures.messages;
        atStart = false;
      }
    }
    std::fclose(f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  OrvaneConverter::TuneMemoryForConversion();
  int rounds = 3;
  std::int32_t format = OutputFormatMbox;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc)
      rounds = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--apple")
      format = OutputFormatAppleMailArchive;
    else
      files.push_back(arg);
  }
  if (files.empty())
    for (const char* name : {"enron.pst", "mtnman1965@outlook.com.ost", "pstextractortest@outlook.com.ost"})
      files.push_back((fs::path(ORV_FIXTURES_DIR) / name).string());

  std::printf("%-36s %8s %9s %9s %10s %10s %10s\n", "file", "input MB", "seconds", "messages", "messages/s",
              "mbox MB/s", "input MB/s");
  for (const auto& file : files) {
    Figures best;
    for (int round = 0; round < rounds; ++round) {
      char pattern[] = "/tmp/bench_mbox.XXXXXX";
      const char* scratch = mkdtemp(pattern);
      if (!scratch) return 1;
      const auto start = std::chrono::steady_clock::now();
      auto store = std::make_shared<PSTAssetStore>(file, ToWString(fs::path(file).filename().string()), nullptr, 0, "");
      if (store->Open({}) != StoreOpenResult::Loaded) {
        std::printf("%-36s cannot be opened\n", file.c_str());
        fs::remove_all(scratch);
        // Breaking on a failed open keeps the best of the earlier rounds; if the first round
        // fails, best stays at 1e300 and the file gets no row.
        break;
      }
      OrvaneConverter::ExportOptions options;
      options.destination = scratch;
      options.outputFormatIndex = format;
      options.folders = OrvaneConverter::SelectAllFolders(store->GetRootFolder(0));
      // The run's status is not checked; messages are counted from what was written.
      OrvaneConverter::ExportRun(options, nullptr).Run();
      store->Close(nullptr, nullptr);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      Figures figures;
      figures.seconds = seconds;
      // Counting reads the output after the clock has stopped, so it is not part of the time.
      CountMailboxes(scratch, figures);
      fs::remove_all(scratch);
      if (figures.seconds < best.seconds) best = figures;
    }
    if (best.seconds >= 1e300) continue;
    std::error_code ec;
    const double inputMB = static_cast<double>(fs::file_size(file, ec)) / 1e6;
    // Rates come from the fastest round: 20 MB of mailbox written in 0.5 s prints 40.0 mbox MB/s.
    std::printf("%-36s %8.2f %9.4f %9lld %10.0f %10.1f %10.1f\n", fs::path(file).filename().c_str(), inputMB,
                best.seconds, best.messages, static_cast<double>(best.messages) / best.seconds,
                best.mailboxMB / best.seconds, inputMB / best.seconds);
  }
  return 0;
}
