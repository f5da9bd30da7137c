#include "core/PlaceChecks.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/KernelPath.h"
#include "core/OVFileSystem.h"
#include "core/OutputTree.h"

namespace OrvaneMIMEEngineCommon::OVFileSystem {

namespace {

// A folder found in place this recently is not looked at again by a whole look.
inline constexpr Ticks kFresh = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::milliseconds(0)).count();
// While a pass of whole looks runs (the end of a file or of the run), when it began: a folder above
// the one asked, found in place since, is not looked at again in that pass.
std::atomic<Ticks> wholePassFrom{0};

// Whether the folder `fd`, opened again by the name of `folder`, holds what the run made in it:
// each entry at its name, of its kind, a file of the size last seen. Every entry: a folder copied
// back in part is not the run's, and what is missing from it is told lost.
// Whether `st` (of the entry at its name) is what the run made there, `entry`.
bool AsWritten(const struct stat& st, const HeldFolder::Entry& entry) {
  if (entry.folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
  // A file still written to (the log) only grows past what was seen.
  return entry.folder || entry.size < 0 || st.st_size >= entry.size;
}

bool HoldsWhatWasWritten(int fd, const HeldFolder& folder) {
  for (const auto& [name, entry] : folder.written) {
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !AsWritten(st, entry)) return false;
  }
  return true;
}

// 0 when the folder `fd` (O_PATH) holds no more than `most` entries (`count` how many), ENOTEMPTY
// when it holds more, else why it cannot be listed (EMFILE short of descriptors: nothing told of
// the folder).
int ListedAtMost(int fd, std::size_t most, std::size_t& count) {
  count = 0;
  const int listed = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return errno;
  DIR* dir = ::fdopendir(listed);
  if (!dir) {
    const int error = errno;
    ::close(listed);
    return error;
  }
  int found = 0;
  while (const dirent* entry = ::readdir(dir))
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0 && ++count > most) {
      found = ENOTEMPTY;
      break;
    }
  ::closedir(dir);
  return found;
}

// 0 when the folder `fd` (O_PATH) holds no entry, ENOTEMPTY when it holds one, else why it
// cannot be listed.
int ListedEmpty(int fd) {
  std::size_t count = 0;
  return ListedAtMost(fd, 0, count);
}

// Whether the folder `fd`, opened again by the name of a folder the run made, holds what the run
// left in it and nothing else: 0, ENOENT when it holds other entries or lacks one of the run's,
// else why it cannot be listed.
int HoldsWhatWasLeft(int fd, const HeldFolder& folder) {
  std::size_t count = 0;
  // Listed first: one call tells a foreign entry or one gone, before a look at each of the run's.
  if (const int listed = ListedAtMost(fd, folder.written.size(), count))
    return listed == ENOTEMPTY ? ENOENT : listed;
  // As many entries as the run left, each of them there: no room for another's.
  return count == folder.written.size() && HoldsWhatWasWritten(fd, folder) ? 0 : ENOENT;
}

// The status of what is at `folder`'s name: through its parent's descriptor, or, where the folders
// above it were let go for want of descriptors, by its path from the nearest one open (each of
// those is looked at by its own name in the same walk up).
int StatusAtName(const HeldFolder& folder, struct stat& st) {
  const HeldFolder* base = folder.parent.get();
  std::string path = folder.name;
  while (base->fd < 0 && base->parent) {
    path.insert(0, base->name + '/');
    base = base->parent.get();
  }
  if (base->fd < 0) return EBADF;
  return ::fstatat(base->fd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

// Whether openat2 may be asked (a kernel before 5.6 has none).
std::atomic<bool> wayInOneLook{true};

// The whole way from the top of the tree to `folder` (pinned) in one look: the folder opened by
// its path below the top with no link followed and no mount crossed, and found to be the very
// folder held. True tells every folder on the way in place; false asks the looks level by level,
// which tell which one went. A top asked by its path is looked at by that path, level by level.
bool WholeWayInOneLook(const HeldFolder& folder) {
  if (!wayInOneLook.load(std::memory_order_relaxed)) return false;
  const HeldFolder* top = &folder;
  std::size_t size = 0;
  for (; top->parent; top = top->parent.get()) size += top->name.size() + 1;
  if (top == &folder || top->byPath || top->fd < 0 || size >= 4096) return false;
  std::string path(size - 1, '/');
  std::size_t end = path.size();
  for (const HeldFolder* at = &folder; at != top; at = at->parent.get()) {
    end -= at->name.size();
    path.replace(end, at->name.size(), at->name);
    if (end > 0) --end;
  }
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV | RESOLVE_BENEATH;
  const int fd = static_cast<int>(::syscall(SYS_openat2, top->fd.load(), path.c_str(), &how, sizeof how));
  if (fd < 0) {
    if (errno == ENOSYS) wayInOneLook.store(false, std::memory_order_relaxed);
    return false;
  }
  struct stat st {};
  const bool same = ::fstat(fd, &st) == 0 && st.st_dev == folder.dev && st.st_ino == folder.ino;
  ::close(fd);
  return same;
}

}  // namespace

WholeLookPass::WholeLookPass() { wholePassFrom.store(Now()); }
WholeLookPass::~WholeLookPass() { wholePassFrom.store(0); }

int CheckPlace(HeldFolder& folder, int levels) {
  const auto now = Now();
  // The whole way asked outside a pass of whole looks (the clock's look, a place asked): one look
  // from the top while nothing on it was found lost, however deep the folder lies.
  if (levels < 0 && wholePassFrom.load(std::memory_order_relaxed) == 0 && FoundLost(folder) == 0 &&
      WholeWayInOneLook(folder)) {
    for (HeldFolder* at = &folder; at; at = at->parent.get()) at->goodAt.store(now, std::memory_order_relaxed);
    return 0;
  }
  int found = 0;
  for (HeldFolder* at = &folder; at && levels != 0; at = at->parent.get(), --levels) {
    int lost = at->lost.load(std::memory_order_relaxed);
    const Ticks good = at->goodAt.load(std::memory_order_relaxed);
    const Ticks pass = wholePassFrom.load(std::memory_order_relaxed);
    const bool inPass = pass != 0 && good >= pass;
    if (lost == 0 && !inPass && (at == &folder || good < now - kFresh)) {
      // Each look goes by name, so that a folder mounted over, a top whose path now leads
      // elsewhere or one that came to refuse the look is told.
      struct stat st {};
      int error = 0;
      if (at->parent)
        error = StatusAtName(*at, st);
      else if (at->byPath)
        error = ::stat(at->key.c_str(), &st) == 0 ? 0 : errno;
      else
        continue;
      if (error == EACCES || error == EPERM) return error;
      if (error != 0 && error != ENOENT && error != ENOTDIR) return error;
      if (error != 0 || st.st_dev != at->dev || st.st_ino != at->ino) {
        lost = at->ends ? kErrorOutputFolderGone : kErrorFolderReplaced;
        at->lost.store(lost);
      } else {
        at->goodAt.store(now, std::memory_order_relaxed);
      }
    }
    if (lost != 0) found = lost;
  }
  return found;
}

int FoundLost(const HeldFolder& folder) {
  int found = 0;
  for (const HeldFolder* at = &folder; at; at = at->parent.get())
    if (const int lost = at->lost.load(std::memory_order_relaxed)) found = lost;
  return found;
}

bool SeenInPlace(const HeldFolder& folder, int fd, std::string_view name) {
  // What it finds serves the item or the folder's end only: the clock's and the whole looks
  // still go by name (CheckPlace).
  if (fd < 0) fd = folder.fd;
  return fd >= 0 && FoundLost(folder) == 0 && AtKernelPath(fd, folder.kernel, name);
}

bool Unopenable(const HeldFolder& folder) {
  return folder.rules && folder.rules->kernelPaths && !folder.byContents && !folder.stamp.empty() &&
         folder.stamp.front() == 'h';
}

bool LookedAtUnopened(const HeldFolder& folder) { return Unopenable(folder) || folder.byContents; }

bool InPass(const HeldFolder& folder) {
  const Ticks pass = wholePassFrom.load(std::memory_order_relaxed);
  return pass != 0 && folder.goodAt.load(std::memory_order_relaxed) >= pass;
}

int SameFolderOpened(int fd, HeldFolder& folder) {
  struct stat st {};
  if (folder.byContents) {
    if (::fstat(fd, &st) != 0) return errno;
    if (st.st_dev != folder.dev) return ENOENT;
    if (folder.made) {
      // Its number tells nothing either way: the volume may give it a new one once let go, and
      // a folder removed meanwhile may give its number to the next one made. Only the very
      // folder holds what the run left in it, and nothing else (empty where it left it empty).
      // Its number and its change times as it was let go tell that nothing changed in it since.
      auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
      const bool untouched = folder.leftKnown && st.st_ino == folder.leftIno &&
                             same(st.st_mtim, folder.leftModified) && same(st.st_ctim, folder.leftChanged);
      if (!untouched)
        if (const int error = HoldsWhatWasLeft(fd, folder)) return error;
      folder.ino = st.st_ino;  // the number it has while open again
      return 0;
    }
    // The number it had while held: the very folder, as no other entry of the volume took it
    // meanwhile. Another number may be the same folder given a new one once let go: then only
    // all that was written into it tells it.
    if (st.st_ino != folder.ino && !HoldsWhatWasWritten(fd, folder)) return ENOENT;
    // One the run wrote nothing in yet (let go only for want of descriptors): while it is empty.
    if (st.st_ino != folder.ino && folder.written.empty())
      if (const int listed = ListedEmpty(fd)) return listed == ENOTEMPTY ? ENOENT : listed;
    folder.ino = st.st_ino;  // the number it has while open again
    return 0;
  }
  // A handle names the inode and its generation on its volume: nothing more to ask.
  const bool handle = folder.stamp.front() == 'h';
  if (!handle && ::fstat(fd, &st) != 0) return errno;
  if ((!handle && (st.st_dev != folder.dev || st.st_ino != folder.ino)) ||
      IdentityStamp(fd, *folder.rules) != folder.stamp)
    return ENOENT;
  return 0;
}

int OutputTree::Clocked(HeldFolder& folder) {
  const auto now = Now();
  auto due = nextChainLook_.load(std::memory_order_relaxed);
  const auto every = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kChainLookEvery).count();
  if (now >= due && nextChainLook_.compare_exchange_strong(due, now + every))
    return LookUp(folder);
  return FoundLost(folder);
}

int OutputTree::LookUp(HeldFolder& folder, int levels) {
  const std::shared_lock<std::shared_mutex> way(way_);
  return CheckPlace(folder, levels);
}

void OutputTree::MeetPass(HeldFolder* folder, std::uint64_t operation) {
  const Ticks pass = wholePassFrom.load(std::memory_order_relaxed);
  if (pass == 0) return;
  Ticks met = passMet_.load(std::memory_order_relaxed);
  if (met != pass && passMet_.compare_exchange_strong(met, pass)) beforePass_.store(operation - 1);
  if (!folder) return;
  // Nothing of the tree was asked between that look and the pass.
  const std::uint64_t seen = folder->seenAt.load(std::memory_order_relaxed);
  if (seen != 0 && seen == beforePass_.load() && folder->goodAt.load(std::memory_order_relaxed) < pass)
    folder->goodAt.store(pass, std::memory_order_relaxed);
}

int OutputTree::Own(HeldFolder& folder, bool madeAnew, bool opened, std::uint64_t operation) {
  // A folder made in a folder the tree made a moment ago: opened at its name by that make, the
  // parent is not asked again by name; a move since is told by the next look (an item's, the
  // clock's, a folder's end). So too right after a look of its own, with no operation of the tree
  // between (a store's folder held, then its first folder made; a folder's end, then its first
  // sub-folder). Anything else (a file, the log) asks first, unless this very operation opened
  // the folder again at its name, which was the look.
  const bool fresh = folder.justMade.exchange(false, std::memory_order_relaxed);
  const std::uint64_t seen = folder.seenAt.load(std::memory_order_relaxed);
  const bool justSeen = madeAnew && (fresh || (seen != 0 && seen + 1 == operation));
  if ((opened || justSeen) && folder.lost.load() == 0) {
    if (!opened) folder.goodAt.store(Now(), std::memory_order_relaxed);
    else folder.seenAt.store(operation, std::memory_order_relaxed);
    return Clocked(folder);
  }
  if (!SeenInPlace(folder))
    if (const int error = LookUp(folder, 1)) return error;
  folder.seenAt.store(operation, std::memory_order_relaxed);
  return Clocked(folder);
}

int OutputTree::LookUnopened(HeldFolder& folder) {
  // The nearest folder above it that is held open as any folder is (CheckPlace), then each one
  // let go below that where it lies, from the top down, so that a link put on the way before the
  // pass is seen at its own level: by its handle at its path from there, or by its name and the
  // number it had while held. Each is looked at once in a pass.
  struct Closed {
    HeldFolder* folder;
    dev_t dev;
    ino_t ino;
  };
  std::vector<Closed> closed;
  Lease open;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    HeldFolder* at = &folder;
    for (; at->fd < 0 && at->parent && LookedAtUnopened(*at); at = at->parent.get())
      closed.push_back({at, at->dev, at->ino});
    if (at->fd < 0 || closed.empty()) return -1;
    if (Pin(*at) != 0) return -1;
    open = Lease(this, closed.back().folder->parent);
  }
  if (const int lost = InPass(*open) ? FoundLost(*open) : LookUp(*open)) return lost;
  const HeldFolder& base = *open;
  for (auto at = closed.rbegin(); at != closed.rend(); ++at) {
    HeldFolder& level = *at->folder;
    if (const int lost = level.lost.load()) return lost;
    if (InPass(level)) continue;
    std::string_view below(level.key);
    below.remove_prefix(std::min(below.size(), base.key.size()));
    while (!below.empty() && below.front() == '/') below.remove_prefix(1);
    if (!Unopenable(level)) {
      // Only the very folder has its number while it stands there; anything else, nothing there
      // included, is opened again and told by what it holds.
      struct stat st {};
      if (::fstatat(base.fd, std::string(below).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == EACCES || errno == EPERM ? errno : -1;
      if (!S_ISDIR(st.st_mode) || st.st_dev != at->dev || st.st_ino != at->ino) return -1;
      // A folder the run made: its number may be a removed one's given to the next folder made
      // there, so what the run left in it must be there too.
      if (level.made) {
        const std::lock_guard<std::mutex> lock(mutex_);  // its list of what the run made
        const std::string inside = std::string(below) + '/';
        for (const auto& [name, entry] : level.written)
          if (::fstatat(base.fd, (inside + name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !AsWritten(st, entry))
            return -1;
      }
      level.goodAt.store(Now(), std::memory_order_relaxed);
      continue;
    }
    int error = 0;
    const std::string stamp = HandleStampAt(base.fd, std::string(below), error);
    if (error == EACCES || error == EPERM) return error;
    // Nothing there: not the folder made. Any other failure is no finding: opened as any.
    if (error != 0 && error != ENOENT && error != ENOTDIR && error != ELOOP) return -1;
    if (error != 0 || stamp != level.stamp) {
      const int lost = level.ends ? kErrorOutputFolderGone : kErrorFolderReplaced;
      level.lost.store(lost);
      return lost;
    }
    level.goodAt.store(Now(), std::memory_order_relaxed);
  }
  return 0;
}

void OutputTree::NoteFile(HeldFolder& folder, const std::string& name, std::int64_t size) {
  if (!folder.byContents) return;
  std::lock_guard<std::mutex> lock(mutex_);
  folder.written.insert_or_assign(name, HeldFolder::Entry{false, size});
}

void OutputTree::ForgetEntry(HeldFolder& folder, const std::string& name) {
  if (!folder.byContents) return;
  std::lock_guard<std::mutex> lock(mutex_);
  folder.written.erase(name);
}

}  // namespace OrvaneMIMEEngineCommon::OVFileSystem
