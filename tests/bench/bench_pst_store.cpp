// Speed of the PST source store: per file, the time to open it (fresh store,
// warm page cache), the time to load it as the window does (open, then every
// folder listed with its count), and the rate at which every folder is listed
// and every item iterated with its kind and display text made, one thread.
//
//   bench_pst_store [file.pst ...]   (default: the fixtures folder's files)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "assets/pst/PSTAssetStore.h"

namespace {

using namespace OrvaneMIMEEngineCommon;
using Clock = std::chrono::steady_clock;

std::filesystem::path FixturesDir() {
  if (const char* env = std::getenv("ORV_FIXTURES_DIR")) return env;
  return ORV_FIXTURES_DIR;
}

std::shared_ptr<PSTAssetStore> OpenStore(const std::filesystem::path& path) {
  auto store = std::make_shared<PSTAssetStore>(path.string(), L"", nullptr, 0, "");
  if (store->Open({}) != StoreOpenResult::Loaded) return nullptr;
  return store;
}

struct Walk {
  std::uint64_t folders = 0, items = 0, textChars = 0;
};

void WalkFolder(const std::shared_ptr<IAssetFolder>& folder, Walk& w) {
  ++w.folders;
  auto it = folder->CreateIterator(0, nullptr, nullptr, nullptr);
  for (it->Start(); it->HasMore(); it->Increment()) {
    auto asset = it->Current()->GetAsset();
    if (!asset) continue;
    ++w.items;
    w.textChars += asset->GetDisplayText().size() + static_cast<std::uint64_t>(asset->GetAssetType());
  }
  for (const auto& child : folder->GetSubFolders()) WalkFolder(child, w);
}

std::uint64_t ListTree(const std::shared_ptr<IAssetFolder>& folder) {
  std::uint64_t counted = folder->GetAssetCount() > 0 ? 1 : 0;
  for (const auto& child : folder->GetSubFolders()) counted += ListTree(child);
  return counted;
}

void Run(const std::filesystem::path& path) {
  if (!OpenStore(path)) {
    std::printf("%-36s does not open\n", path.filename().string().c_str());
    return;
  }
  // Open time: the median of many opens of a fresh store.
  std::vector<double> opens;
  for (int i = 0; i < 51; ++i) {
    const auto t0 = Clock::now();
    auto store = OpenStore(path);
    opens.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(opens.begin(), opens.end());
  std::vector<double> loads;
  for (int i = 0; i < 51; ++i) {
    const auto t0 = Clock::now();
    auto store = OpenStore(path);
    ListTree(store->GetRootFolder(0));
    loads.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(loads.begin(), loads.end());

  // Listing and iteration, open excluded, for at least a second.
  Walk total;
  double seconds = 0;
  std::uint64_t rounds = 0;
  do {
    auto store = OpenStore(path);
    const auto t0 = Clock::now();
    Walk w;
    WalkFolder(store->GetRootFolder(0), w);
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    total.folders += w.folders;
    total.items += w.items;
    ++rounds;
  } while (seconds < 1.0 && rounds < 100000);
  std::printf("%-36s open %7.3f ms  load %7.3f ms (medians)  %4llu folders %5llu items/round  walk %8.3f ms/round  %9.0f items/s\n",
              path.filename().string().c_str(), opens[opens.size() / 2], loads[loads.size() / 2],
              static_cast<unsigned long long>(total.folders / rounds),
              static_cast<unsigned long long>(total.items / rounds), seconds * 1000.0 / rounds,
              total.items / seconds);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) files.emplace_back(argv[i]);
  if (files.empty()) {
    for (const auto& entry : std::filesystem::directory_iterator(FixturesDir()))
      if (entry.is_regular_file() && entry.path().extension() != ".md") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
  }
  for (const auto& f : files) Run(f);
  return 0;
}
