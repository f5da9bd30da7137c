/*
 * Keeps one process-wide list of enrolled give-back callbacks and a small reserve of descriptors
 * open on /dev/null, all under one mutex. Enroll numbers holders from 1 upward, so the default
 * `except` of 0 excludes none. MakeRoom asks the holders first, and only when none gave anything
 * does it close the whole reserve. TakeBack or HoldBack later reopens the reserve up to the wanted
 * count.
 */
#include "core/DescriptorRelief.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <utility>
#include <vector>

namespace OrvaneMIMEEngineCommon::DescriptorRelief {

namespace {

struct Holders {
  std::mutex mutex;
  std::uint64_t next = 1;
  std::vector<std::pair<std::uint64_t, LetGo>> list;
  std::vector<int> heldBack;
  int wanted = 0;  // how many are held back when they can be
};

Holders& TheHolders() {
  static auto* holders = new Holders;  // never freed: holders withdraw from it at exit
  return *holders;
}

// Stops at the first open that fails (EMFILE, for one), leaving the reserve short until a later
// call tops it up.
void TakeHeldBackLocked(Holders& h) {
  while (static_cast<int>(h.heldBack.size()) < h.wanted) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    h.heldBack.push_back(fd);
  }
}

}  // namespace

std::uint64_t Enroll(LetGo letGo) {
  Holders& h = TheHolders();
  std::lock_guard<std::mutex> lock(h.mutex);
  const std::uint64_t id = h.next++;
  h.list.emplace_back(id, std::move(letGo));
  return id;
}

void Withdraw(std::uint64_t holder) {
  Holders& h = TheHolders();
  std::lock_guard<std::mutex> lock(h.mutex);
  std::erase_if(h.list, [holder](const auto& entry) { return entry.first == holder; });
}

bool LetGoUnused(std::uint64_t except) {
  Holders& h = TheHolders();
  std::lock_guard<std::mutex> lock(h.mutex);
  bool any = false;
  for (const auto& [id, letGo] : h.list)
    if (id != except && letGo()) any = true;
  return any;
}

void HoldBack(int count) {
  Holders& h = TheHolders();
  std::lock_guard<std::mutex> lock(h.mutex);
  h.wanted = count;
  // A smaller count closes the surplus from the back before any refill.
  while (static_cast<int>(h.heldBack.size()) > count) {
    ::close(h.heldBack.back());
    h.heldBack.pop_back();
  }
  TakeHeldBackLocked(h);
}

void TakeBack() {
  Holders& h = TheHolders();
  std::lock_guard<std::mutex> lock(h.mutex);
  TakeHeldBackLocked(h);
}

bool MakeRoom() {
  // Called before taking the lock, since LetGoUnused takes the same non-recursive mutex itself.
  if (LetGoUnused()) return true;
  Holders& h = TheHolders();
  std::lock_guard<std::mutex> lock(h.mutex);
  if (h.heldBack.empty()) return false;
  for (const int fd : h.heldBack) ::close(fd);
  h.heldBack.clear();
  return true;
}

}  // namespace OrvaneMIMEEngineCommon::DescriptorRelief
