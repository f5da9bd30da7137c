// Rendering speed of the PST contact and calendar assets (vCard and
// iCalendar writers, one thread): the items of the given files are collected
// first, then rendered in rounds. Usage: bench_pim_render <file.pst|.ost>... 
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "assets/IAsset.h"
#include "assets/pst/PSTAssetStore.h"

using namespace OrvaneMIMEEngineCommon;

namespace {

// Gathers items depth-first, a folder's own items before its subfolders', into three lists by
// GetAssetType value; other values and null assets are skipped.
void Collect(const std::shared_ptr<IAssetFolder>& folder, std::vector<std::shared_ptr<IAsset>>& contacts,
             std::vector<std::shared_ptr<IAsset>>& events, std::vector<std::shared_ptr<IAsset>>& tasks) {
  auto it = folder->CreateIterator(0, nullptr, nullptr, nullptr);
  for (it->Start(); it->HasMore(); it->Increment()) {
    auto asset = it->Current()->GetAsset();
    if (!asset) continue;
    if (asset->GetAssetType() == 3) contacts.push_back(asset);
    if (asset->GetAssetType() == 4) events.push_back(asset);
    if (asset->GetAssetType() == 5) tasks.push_back(asset);
  }
  for (const auto& child : folder->GetSubFolders()) Collect(child, contacts, events, tasks);
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Renders the items until half a second has passed; items per second and bytes per item.
template <class Render>
void Measure(const char* what, const std::vector<std::shared_ptr<IAsset>>& items, Render render) {
  // An empty list prints none and returns, which also keeps rendered from being zero in the
  // division below.
  if (items.empty()) {
    std::printf("%-8s none\n", what);
    return;
  }
  std::size_t rendered = 0, bytes = 0, failed = 0;
  const auto start = std::chrono::steady_clock::now();
  // Whole passes over the list repeat until half a second has passed; the check follows each full
  // pass, so a long list can run well past it.
  do {
    for (const auto& item : items) {
      std::ostringstream out;
      // A failed render still counts as rendered and its partial output still adds to bytes;
      // failed sums over all passes, so after 3 passes it is three times one pass's failures.
      if (!render(*item, out)) ++failed;
      bytes += out.str().size();
      ++rendered;
    }
  } while (Seconds(start) < 0.5);
  const double s = Seconds(start);
  std::printf("%-8s %6zu items  %9.0f items/s  %7.0f bytes/item  %zu failed\n", what, items.size(), rendered / s,
              static_cast<double>(bytes) / static_cast<double>(rendered), failed);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <file.pst|.ost>...\n", argv[0]);
    return 2;
  }
  std::vector<std::shared_ptr<PSTAssetStore>> stores;
  std::vector<std::shared_ptr<IAsset>> contacts, events, tasks;
  for (int i = 1; i < argc; ++i) {
    auto store = std::make_shared<PSTAssetStore>(argv[i], L"", nullptr, 0, "");
    // A store that does not load is reported and skipped; loaded ones are held in stores, which
    // keeps them alive until the Close calls at the end.
    if (store->Open({}) != StoreOpenResult::Loaded) {
      std::fprintf(stderr, "%s: cannot open\n", argv[i]);
      continue;
    }
    Collect(store->GetRootFolder(0), contacts, events, tasks);
    stores.push_back(store);
  }
  // dynamic_cast on a reference throws std::bad_cast if an item lacks the interface.
  Measure("contacts", contacts, [](IAsset& a, std::ostream& out) {
    return dynamic_cast<IContactAsset&>(a).WriteVCard(out, 0);
  });
  Measure("events", events, [](IAsset& a, std::ostream& out) {
    return dynamic_cast<ICalendarEventAsset&>(a).WriteICalendar(out, nullptr, nullptr);
  });
  Measure("tasks", tasks, [](IAsset& a, std::ostream& out) {
    return dynamic_cast<ITaskAsset&>(a).WriteICalendar(out, nullptr, nullptr);
  });
  for (auto& s : stores) s->Close(nullptr, nullptr);
  return 0;
}
