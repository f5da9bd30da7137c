// Reliability on damaged files: for each fixture, copies damaged with fixed seeds
// in four ways (bytes flipped anywhere, bytes flipped in the first 4 KiB, the file
// cut short, a 4 KiB run zeroed) are opened through PSTAssetStore in a process of
// their own; the items its iterators deliver are counted (opened), and the items
// the conversion then writes (rendered as MIME, vCard, iCalendar or note text;
// journal and generic items have no output form and count as written when
// opened). Prints, per kind of damage, the items opened and the items written as
// shares of the undamaged files' items, side by side, with the share the strict
// open alone would have opened (files it refuses keep nothing), and the crashes
// and hangs. Run it under the sanitizers too.
// Usage: bench_reliability [--copies N] [--timeout S] [--keep DIR] [file...]
//   N copies per kind and file (default 12, so 48 per file); S seconds before a
//   copy counts as hung (default 60); DIR receives every copy that lost items,
//   for a closer look; default files: every sound .pst/.ost fixture.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "assets/IAsset.h"
#include "assets/pst/PSTAssetStore.h"
#include "core/TextConversion.h"
#include "pstdb/ndb/db_context.h"

namespace fs = std::filesystem;
using namespace OrvaneMIMEEngineCommon;

namespace {

enum Kind { FlipsAnywhere, FlipsInHeader, Truncated, ZeroedRun, KindCount };
const char* const kKindNames[KindCount] = {"flips anywhere", "flips in first 4 KiB", "truncation",
                                           "zeroed 4 KiB run"};

using Bytes = std::vector<char>;

Bytes ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(b.data(), static_cast<std::streamsize>(b.size()));
}

// The damaged copy: the seed is fixed by the file, the kind and the copy's number.
Bytes Damage(const Bytes& intact, Kind kind, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes b = intact;
  auto below = [&](std::uint64_t n) { return n ? rng() % n : 0; };
  auto flip = [&](std::uint64_t at) { b[at] = static_cast<char>(b[at] ^ static_cast<char>(1 + below(255))); };
  switch (kind) {
    case FlipsAnywhere:
      for (int i = 0; i < 8; ++i) flip(below(b.size()));
      break;
    case FlipsInHeader:
      for (int i = 0; i < 4; ++i) flip(below(std::min<std::uint64_t>(4096, b.size())));
      break;
    case Truncated:
      b.resize(static_cast<std::size_t>(b.size() / 20 + below(b.size() * 18 / 20)));
      break;
    case ZeroedRun: {
      const std::uint64_t at = below(b.size() - 4096);
      std::fill(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + 4096), 0);
      break;
    }
    default:
      break;
  }
  return b;
}

struct Count {
  long long items = 0;    // opened: delivered by the iterators
  long long written = 0;  // rendered by the conversion
  bool strictOpens = false;  // the open before the tolerant one existed: strict open and both roots
};

// The item in its output form, as the conversion writes it.
bool Render(const std::shared_ptr<IAsset>& asset) {
  std::ostringstream out;
  try {
    if (auto mail = std::dynamic_pointer_cast<IEmailAsset>(asset)) return mail->WriteMIME(out);
    if (auto contact = std::dynamic_pointer_cast<IContactAsset>(asset)) return contact->WriteVCard(out, 0);
    if (auto event = std::dynamic_pointer_cast<ICalendarEventAsset>(asset))
      return event->WriteICalendar(out, nullptr, nullptr);
    if (auto task = std::dynamic_pointer_cast<ITaskAsset>(asset)) return task->WriteICalendar(out, nullptr, nullptr);
    if (auto note = std::dynamic_pointer_cast<INoteAsset>(asset)) return note->WriteText(out);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

void CountFolder(const std::shared_ptr<IAssetFolder>& folder, int depth, Count& c) {
  if (auto it = folder->CreateIterator(0, nullptr, nullptr, nullptr)) {
    for (it->Start(); it->HasMore(); it->Increment()) {
      auto result = it->Current();
      auto asset = result ? result->GetAsset() : nullptr;
      if (!asset) continue;
      try {
        asset->GetSize();
        asset->GetDisplayText();
      } catch (const std::exception&) {
        continue;
      }
      ++c.items;
      if (Render(asset)) ++c.written;
    }
  }
  if (depth < 64)
    for (const auto& child : folder->GetSubFolders()) CountFolder(child, depth + 1, c);
}

Count CountItems(const std::string& path) {
  Count c;
  try {
    auto db = pstdb::open_database(ToWString(path), true);
    if (db) {
      db->read_nbt_root();
      db->read_bbt_root();
      c.strictOpens = true;
    }
  } catch (const std::exception&) {
  }
  auto store = std::make_shared<PSTAssetStore>(path, L"", nullptr, 0, "");
  if (store->Open({}) == StoreOpenResult::Loaded) {
    if (auto root = store->GetRootFolder(0)) CountFolder(root, 0, c);
  }
  store->Close(nullptr, nullptr);
  return c;
}

enum class Outcome { Done, Crashed, Hung };

// Counts in a child process, so a crash or a hang costs that copy only.
Outcome CountInChild(const std::string& path, int timeoutSeconds, Count& out) {
  int fds[2];
  if (pipe(fds) != 0) return Outcome::Crashed;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Count c = CountItems(path);
    long long msg[3] = {c.items, c.written, c.strictOpens ? 1 : 0};
    ssize_t ignored = write(fds[1], msg, sizeof msg);
    (void)ignored;
    _exit(0);
  }
  close(fds[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  int status = 0;
  Outcome outcome = Outcome::Done;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      outcome = Outcome::Hung;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  long long msg[3] = {0, 0, 0};
  const bool complete = read(fds[0], msg, sizeof msg) == static_cast<ssize_t>(sizeof msg);
  close(fds[0]);
  if (outcome == Outcome::Hung) return outcome;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !complete) return Outcome::Crashed;
  out.items = msg[0];
  out.written = msg[1];
  out.strictOpens = msg[2] != 0;
  return Outcome::Done;
}

struct Tally {
  long long intactItems = 0, keptBefore = 0, keptAfter = 0, written = 0, copies = 0, crashes = 0, hangs = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int copies = 12;
  int timeoutSeconds = 60;
  std::string keep;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--copies" && i + 1 < argc) {
      copies = std::atoi(argv[++i]);
    } else if (arg == "--keep" && i + 1 < argc) {
      keep = argv[++i];
    } else if (arg == "--timeout" && i + 1 < argc) {
      timeoutSeconds = std::atoi(argv[++i]);
    } else {
      files.push_back(arg);
    }
  }
  if (files.empty()) {
    for (const auto& e : fs::directory_iterator(ORV_FIXTURES_DIR)) {
      const auto ext = e.path().extension().string();
      if (e.is_regular_file() && (ext == ".pst" || ext == ".ost")) files.push_back(e.path().string());
    }
    std::sort(files.begin(), files.end());
  }
  const fs::path scratch = fs::temp_directory_path() / ("bench_reliability-" + std::to_string(getpid()));
  fs::create_directories(scratch);

  Tally tally[KindCount];
  for (const auto& file : files) {
    const Bytes intact = ReadFile(file);
    Count base;
    if (intact.size() < 8192 || CountInChild(file, timeoutSeconds, base) != Outcome::Done || base.items == 0) {
      std::printf("%-36s skipped (no items in the undamaged file)\n", fs::path(file).filename().c_str());
      continue;
    }
    const std::uint64_t fileSeed = std::hash<std::string>{}(fs::path(file).filename().string());
    std::printf("%-36s %5lld items:", fs::path(file).filename().c_str(), base.items);
    for (int k = 0; k < KindCount; ++k) {
      long long before = 0, after = 0, written = 0;
      for (int i = 0; i < copies; ++i) {
        const fs::path copy = scratch / (fs::path(file).filename().string());
        WriteFile(copy, Damage(intact, static_cast<Kind>(k), fileSeed * 31 + static_cast<std::uint64_t>(k) * 1000 + i));
        Count c;
        const Outcome o = CountInChild(copy.string(), timeoutSeconds, c);
        Tally& t = tally[k];
        ++t.copies;
        t.intactItems += base.items;
        if (o == Outcome::Crashed) {
          ++t.crashes;
          std::fprintf(stderr, "CRASH: %s, %s, copy %d\n", file.c_str(), kKindNames[k], i);
          continue;
        }
        if (o == Outcome::Hung) {
          ++t.hangs;
          std::fprintf(stderr, "HANG: %s, %s, copy %d\n", file.c_str(), kKindNames[k], i);
          continue;
        }
        // Damage can make an item look like two; a copy never keeps more than the file had.
        const long long kept = std::min(c.items, base.items);
        after += kept;
        written += std::min(c.written, base.items);
        if (!keep.empty() && kept < base.items) {
          fs::create_directories(keep);
          fs::copy_file(copy, fs::path(keep) / (std::to_string(k) + "-" + std::to_string(i) + "-" + copy.filename().string()),
                        fs::copy_options::overwrite_existing);
        }
        if (c.strictOpens) before += kept;
      }
      tally[k].keptAfter += after;
      tally[k].keptBefore += before;
      tally[k].written += written;
      const double all = double(base.items) * copies;
      std::printf("  %5.1f%% %5.1f%% (%5.1f%%)", 100.0 * after / all, 100.0 * written / all, 100.0 * before / all);
      std::fflush(stdout);
    }
    std::printf("\n");
  }
  fs::remove_all(scratch);

  std::printf("\n%-22s %8s %10s %10s %10s %8s %6s\n", "damage", "copies", "opened", "written", "strict", "crashes",
              "hangs");
  for (int k = 0; k < KindCount; ++k) {
    const Tally& t = tally[k];
    const double base = t.intactItems ? double(t.intactItems) : 1.0;
    std::printf("%-22s %8lld %9.1f%% %9.1f%% %9.1f%% %8lld %6lld\n", kKindNames[k], t.copies,
                100.0 * t.keptAfter / base, 100.0 * t.written / base, 100.0 * t.keptBefore / base, t.crashes, t.hangs);
  }
  return 0;
}
