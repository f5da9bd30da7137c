#include "pstdb/ndb/file_holding.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/DescriptorRelief.h"
#include "pstdb/ndb/file.h"

namespace pstdb {

namespace {

constexpr std::size_t unplanned = std::numeric_limits<std::size_t>::max();

struct holding {
  std::mutex mutex;
  std::unordered_set<file*> files;
  std::size_t open = 0;  // of them, those holding a descriptor
  std::unordered_map<std::string, std::size_t> plan;  // path -> its place in the order of reading
  std::size_t reading = 0;
  std::atomic<std::uint64_t> clock{1};
  std::vector<std::tuple<int, std::uint64_t, file*>> ranked;  // reused by let_go
};

holding& the_holding() {
  static auto* h = new holding;  // never freed: files may outlive static destruction
  return *h;
}

// How many files may hold a descriptor at once: what the limit leaves beside the output's
// folders and files, the log and the libraries' own (a quarter of it, and at least 10). None
// when the limit is beyond counting.
std::size_t budget() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > (rlim_t(1) << 30))
    return unplanned;
  const std::size_t soft = static_cast<std::size_t>(limit.rlim_cur);
  const std::size_t room = std::max<std::size_t>(soft / 4, 10);
  return soft > room + 2 ? soft - room : 2;
}

// Short of descriptors anywhere: a few files no thread reads give theirs back.
void enroll_relief() {
  static const bool enrolled = [] {
    OrvaneMIMEEngineCommon::DescriptorRelief::Enroll([] { return file_holding::let_go(4, nullptr) > 0; });
    return true;
  }();
  (void)enrolled;
}

}  // namespace

// Called locked: beyond the budget, files give their descriptors back.
void file_holding::keep_to_budget(const file* except) {
  holding& h = the_holding();
  const std::size_t most = budget();
  if (h.open > most) let_go_locked(h.open - most, except);
}

std::uint64_t file_holding::now() { return the_holding().clock.load(std::memory_order_relaxed); }

void file_holding::enroll(file* f) {
  enroll_relief();
  holding& h = the_holding();
  std::lock_guard<std::mutex> lock(h.mutex);
  f->last_use_.store(h.clock.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (auto at = h.plan.find(f->path_); at != h.plan.end()) f->planned_ = at->second;
  h.files.insert(f);
  ++h.open;
  keep_to_budget(f);
}

void file_holding::withdraw(file* f) {
  holding& h = the_holding();
  std::lock_guard<std::mutex> lock(h.mutex);
  if (h.files.erase(f) && f->fd_.load(std::memory_order_relaxed) >= 0) --h.open;
}

void file_holding::opened(file* f) {
  holding& h = the_holding();
  std::lock_guard<std::mutex> lock(h.mutex);
  f->last_use_.store(h.clock.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  ++h.open;
  keep_to_budget(f);
}

std::size_t file_holding::let_go(std::size_t count, const file* except) {
  std::lock_guard<std::mutex> lock(the_holding().mutex);
  return let_go_locked(count, except);
}

std::size_t file_holding::let_go_locked(std::size_t count, const file* except) {
  holding& h = the_holding();
  // Furthest from being read next first: those read already, or in no order, least recently
  // read first; then those of the order, the last of it first.
  const std::uint64_t clock = h.clock.load(std::memory_order_relaxed);
  auto& ranked = h.ranked;
  ranked.clear();
  for (file* f : h.files) {
    if (f == except || f->fd_.load(std::memory_order_relaxed) < 0) continue;
    if (f->planned_ != unplanned && f->planned_ >= h.reading)
      ranked.emplace_back(1, f->planned_ - h.reading, f);
    else
      ranked.emplace_back(2, clock - std::min(clock, f->last_use_.load(std::memory_order_relaxed)), f);
  }
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    return std::tie(std::get<0>(b), std::get<1>(b)) < std::tie(std::get<0>(a), std::get<1>(a));
  });
  std::size_t given = 0;
  for (const auto& [tier, distance, f] : ranked) {
    if (given == count) break;
    // A file being read, or being opened again, is passed by.
    std::unique_lock<std::shared_mutex> use(f->use_, std::try_to_lock);
    if (!use) continue;
    const int fd = f->fd_.exchange(-1, std::memory_order_acq_rel);
    if (fd < 0) continue;
    ::close(fd);
    --h.open;
    ++given;
  }
  return given;
}

void file::plan_reads(const std::vector<std::string>& paths) {
  holding& h = the_holding();
  std::lock_guard<std::mutex> lock(h.mutex);
  h.plan.clear();
  for (std::size_t i = 0; i < paths.size(); ++i) h.plan.emplace(paths[i], i);
  h.reading = 0;
  for (file* f : h.files) {
    const auto at = h.plan.find(f->path_);
    f->planned_ = at == h.plan.end() ? unplanned : at->second;
  }
}

void file::reading(std::size_t position) {
  holding& h = the_holding();
  std::lock_guard<std::mutex> lock(h.mutex);
  h.reading = position;
}

}  // namespace pstdb
