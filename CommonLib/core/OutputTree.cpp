#include "core/OutputTree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/ErrorOutput.h"
#include "core/FolderMaking.h"
#include "core/VolumeRules.h"

namespace OrvaneMIMEEngineCommon {

namespace fs = std::filesystem;

namespace {

// False (and maybe a diagnostic) when the traits are missing or name a scheme we do not serve.
bool LocalScheme(const OVPath& path, const char* operation) {
  if (!path.traits) return false;
  const int scheme = path.traits->GetScheme();
  if (scheme == kPathSchemeFile) return true;
  if (scheme != 1) ErrorPrintf("ERROR: OVFileSystem : %s - Unsupported scheme for operation\n", operation);
  return false;
}

// A folder we just made: 0770 within the umask. It was created with 0777 & ~umask, so removing
// the bits for others gives exactly that without touching the process-wide umask.
void RestrictNewFolder(const fs::path& p) {
  std::error_code ec;
  fs::permissions(p, fs::perms::others_all, fs::perm_options::remove, ec);
  if (ec) ErrorPrintf("ERROR: Unable to change permission on folder - %s\n", ec.message().c_str());
}

std::string_view WithoutTrailingSlashes(std::string_view text) {
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  return text;
}

// Whether the path is in that form already, as every path the run builds is.
bool IsTreeKey(std::string_view path) {
  if (path.size() > 1 && path.back() == '/') return false;
  for (std::size_t at = !path.empty() && path.front() == '/' ? 1 : 0; at < path.size();) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    if (end == at || (end == at + 1 && path[at] == '.')) return false;
    at = end + 1;
  }
  return true;
}

// A path as the tree knows it: no empty or "." elements, no trailing slash.
std::string TreeKey(std::string_view path) {
  if (IsTreeKey(path)) return std::string(path);
  std::string key;
  key.reserve(path.size());
  if (!path.empty() && path.front() == '/') key = "/";
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    if (!part.empty() && part != ".") {
      if (!key.empty() && key.back() != '/') key += '/';
      key.append(part);
    }
    at = end + 1;
  }
  return key;
}

std::string JoinKey(const std::string& folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  return folder.back() == '/' ? folder + std::string(name) : folder + '/' + std::string(name);
}

// A folder operation's failure: its diagnostic line, then false with errno
// set to the cause for the caller to report.
bool Failed(const char* format, int error) {
  ErrorPrintf(format, FileErrorText(error).c_str());
  errno = error;
  return false;
}

// Why a file of this type is refused: the system's own code for a folder.
int NotRegularFileError(mode_t mode) {
  return S_ISDIR(mode) ? EISDIR : kErrorNotRegularFile | static_cast<int>(mode & S_IFMT);
}

// The path the kernel has for an open descriptor; empty once it was removed.
std::string PathOfDescriptor(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string path(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), path.data(), path.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return std::string();
  path.resize(static_cast<std::size_t>(n));
  static constexpr std::string_view kDeleted = " (deleted)";
  if (path.front() != '/' ||
      (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0))
    return std::string();
  return path;
}

// Whether the kernel's path of the open entry `fd` is `folder`, then "/" and `name` when one is
// given, byte for byte: read into room for one byte more, so a longer path (or one removed,
// " (deleted)" added) never matches.
bool AtKernelPath(int fd, std::string_view folder, std::string_view name) {
  const std::size_t size = folder.size() + (name.empty() ? 0 : 1 + name.size());
  if (folder.empty() || size >= 4096) return false;
  // The kernel adds " (deleted)" to a removed entry's path: a name ending so is never told by it.
  static constexpr std::string_view kDeleted = " (deleted)";
  const std::string_view last = name.empty() ? folder : name;
  if (last.size() >= kDeleted.size() && last.substr(last.size() - kDeleted.size()) == kDeleted) return false;
  // "/proc/self/fd/" and the number, written by hand: this runs once per item.
  char link[32] = "/proc/self/fd/";
  char digits[16];
  int n = 0;
  for (unsigned v = static_cast<unsigned>(fd); n == 0 || v != 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
  char* at = link + 14;
  while (n > 0) *at++ = digits[--n];
  *at = '\0';
  char path[4096];
  if (::readlink(link, path, size + 1) != static_cast<ssize_t>(size)) return false;
  if (std::memcmp(path, folder.data(), folder.size()) != 0) return false;
  return name.empty() || (path[folder.size()] == '/' && std::memcmp(path + folder.size() + 1, name.data(), name.size()) == 0);
}

}  // namespace

namespace OVFileSystem {

// How much of the way to a folder is looked at: nothing (a loss found before only), the clock's
// share, the folder itself too, or every folder up to the top (a folder let go looked at without
// opening it again, where its volume allows: no folder is then pinned for the caller).
enum class Look { None, Clock, Own, Whole, WholeUnopened };

using Ticks = std::chrono::steady_clock::rep;
inline Ticks Now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
// A folder found in place this recently is not looked at again by a whole look.
inline constexpr Ticks kFresh = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::milliseconds(0)).count();
// While a pass of whole looks runs (the end of a file or of the run), when it began: a folder above
// the one asked, found in place since, is not looked at again in that pass.
std::atomic<Ticks> wholePassFrom{0};

struct HeldFolder {
  std::shared_ptr<HeldFolder> parent;  // null for the top
  std::string name;                    // its name in the parent
  std::string key;                     // its path, as the tree knows it
  int fd = -1;                         // O_PATH; open while used, and a few after
  dev_t dev = 0;
  ino_t ino = 0;
  std::string stamp;  // IdentityStamp when it was first held
  // Its path as the kernel names it, where its volume tells (VolumeRules::kernelPaths): the top's
  // when it was held, then its parent's and its name. Set as it is held, never changed.
  std::string kernel;
  const VolumeRules* rules = nullptr;  // of its volume, as the tree met it
  int uses = 0;       // pins and open children
  bool idle = false;  // open, unused, in the tree's idle list
  std::list<HeldFolder*>::iterator idleAt;
  std::uint64_t lastUse = 0;  // when it was last pinned or made, by the tree's count
  std::atomic<int> lost{0};  // why it takes nothing more, once found gone
  std::atomic<bool> ends{false};  // its loss ends the run: the run's root or the top
  std::atomic<Ticks> goodAt{0};   // when it was last found in place
  bool byPath = false;       // a top asked by its path
  // Closed when not in use and opened again by its name. Where the volume keeps inode numbers
  // across a close and a stamp tells the very folder from one made anew there, it is known again
  // by them; elsewhere by what the run wrote into it (`written`).
  bool closable = false;
  bool byContents = false;
  // What the run made in it, by name: a file (its size once looked at, else -1) or a folder.
  // Kept only where the folder is known again by its contents.
  struct Entry {
    std::string name;
    bool folder = false;
    std::int64_t size = -1;
  };
  std::vector<Entry> written;  // guarded by the tree's mutex
};

class OutputTree {
 public:
  ~OutputTree() {
    for (auto& [key, folder] : folders_)
      if (folder->fd >= 0) ::close(folder->fd);
  }

  // A folder pinned open (its parents with it) while the lease lives.
  class Lease {
   public:
    Lease() = default;
    Lease(OutputTree* tree, std::shared_ptr<HeldFolder> folder) : tree_(tree), folder_(std::move(folder)) {}
    Lease(Lease&& other) noexcept : tree_(std::exchange(other.tree_, nullptr)), folder_(std::move(other.folder_)) {}
    Lease& operator=(Lease&& other) noexcept {
      if (this != &other) {
        Release();
        tree_ = std::exchange(other.tree_, nullptr);
        folder_ = std::move(other.folder_);
      }
      return *this;
    }
    ~Lease() { Release(); }
    HeldFolder* operator->() const { return folder_.get(); }
    explicit operator bool() const { return folder_ != nullptr; }
    const std::shared_ptr<HeldFolder>& Folder() const { return folder_; }
    // The folder, its pin now the caller's.
    std::shared_ptr<HeldFolder> Keep() {
      tree_ = nullptr;
      return std::move(folder_);
    }
    void Release() {
      if (!tree_) return;
      std::lock_guard<std::mutex> lock(tree_->mutex_);
      tree_->Unpin(*folder_);
      tree_ = nullptr;
    }

   private:
    OutputTree* tree_ = nullptr;
    std::shared_ptr<HeldFolder> folder_;
  };

  // The top of a new tree, opened by the caller (`fd`).
  std::shared_ptr<HeldFolder> Top(int fd, const std::string& path, bool byPath) {
    auto top = std::make_shared<HeldFolder>();
    top->key = TreeKey(path);
    top->fd = fd;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
      top->dev = st.st_dev;
      top->ino = st.st_ino;
      top->rules = &Volume(fd, st.st_dev);
    }
    // A top asked by its path is asked so at every look: its kernel path would not tell that
    // path leading elsewhere now.
    if (!byPath && top->rules && top->rules->kernelPaths) top->kernel = PathOfDescriptor(fd);
    top->ends = true;
    top->byPath = byPath;
    top->uses = 1;  // by its anchor, for good
    std::lock_guard<std::mutex> lock(mutex_);
    folders_[top->key] = top;
    return top;
  }

  // Pins a folder of the tree, opened again through its parent when closed:
  // 0, or why it cannot be (its loss).
  int PinHeld(const std::shared_ptr<HeldFolder>& folder, Lease& lease) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (const int refused = Pin(*folder)) return refused;
    lease = Lease(this, folder);
    return 0;
  }

  // Pins a folder its caller holds already.
  Lease Again(const std::shared_ptr<HeldFolder>& folder) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++folder->uses;
    return Lease(this, folder);
  }

  // The held folder nearest above `key` (or at it), within `base`, pinned
  // open and asked whether it still stands where the run put it: `rest` the
  // path below it. `refused` says why nothing may go there.
  Lease Nearest(const HeldFolder& base, const std::string& key, std::string& rest, int& refused, Look look) {
    refused = 0;
    Lease lease;
    std::shared_ptr<HeldFolder> unopened;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::string probe = key;
      for (;;) {
        if (auto found = folders_.find(probe); found != folders_.end()) {
          if (look == Look::WholeUnopened && probe == key && found->second->fd < 0 && Unopenable(*found->second))
            unopened = found->second;
          else if ((refused = Pin(*found->second)) == 0)
            lease = Lease(this, found->second);
          break;
        }
        const std::size_t slash = probe.rfind('/');
        if (probe.size() <= base.key.size() || slash == std::string::npos) {
          refused = kErrorOutsideOutputFolder;
          break;
        }
        probe.resize(slash == 0 ? 1 : slash);
      }
      if (refused != 0) return Lease();
      rest = key.size() > probe.size() ? key.substr(probe.size() + (probe.back() == '/' ? 0 : 1)) : std::string();
    }
    if (unopened) {
      if ((refused = LookUnopened(*unopened)) >= 0) return Lease();
      if ((refused = PinHeld(unopened, lease)) != 0) return Lease();
    }
    HeldFolder& found = *lease.operator->();
    refused = look == Look::Whole || look == Look::WholeUnopened ? Check(found)
              : look == Look::Own ? Own(found)
              : look == Look::Clock ? Clocked(found)
                                    : Lost(found);
    if (refused != 0) return Lease();
    return lease;
  }

  // Check on the tree's clock: the chain above a folder is looked at once in a
  // while (and whenever asked whole), a loss found before is told at once.
  int Clocked(HeldFolder& folder) {
    const auto now = Now();
    auto due = nextChainLook_.load(std::memory_order_relaxed);
    if (now >= due && nextChainLook_.compare_exchange_strong(
                          due, now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(kChainLookEvery).count()))
      return Check(folder);
    return Lost(folder);
  }

  // The loss already found of `folder` or of a folder above it; no look.
  static int Lost(const HeldFolder& folder) {
    int found = 0;
    for (const HeldFolder* at = &folder; at; at = at->parent.get())
      if (const int lost = at->lost.load(std::memory_order_relaxed)) found = lost;
    return found;
  }

  // The existing folder `name` in `parent` (pinned), held from now on and
  // pinned: known already, or (unless `knownOnly`: EEXIST) opened with no
  // link followed. 0 or the errno.
  int HoldChild(const Lease& parent, const std::string& name, Lease& child, bool knownOnly = false) {
    const std::string key = JoinKey(parent->key, name);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (auto found = folders_.find(key); found != folders_.end()) {
        if (const int refused = Pin(*found->second)) return refused;
        child = Lease(this, found->second);
        return 0;
      }
    }
    if (knownOnly) return EEXIST;
    if (name == "..") return EXDEV;
    const int fd = ::openat(parent->fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // A link on the way is told as one, not as something that is no folder.
      struct stat st {};
      const int error = errno;
      return error == ENOTDIR && ::fstatat(parent->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                     S_ISLNK(st.st_mode)
                 ? ELOOP
                 : error;
    }
    child = Register(parent, name, key, fd, 1);
    return child ? 0 : kErrorFolderReplaced;
  }

  // Makes the folder `name` in `parent` (pinned) anew and holds it: 0, EEXIST
  // for anything there, or why not. A folder the run made and lost is never
  // made again at its name. What stands at the name afterwards is taken only
  // when it is the very folder made: made under a hidden name, held, checked,
  // and given its name with no replace; where the volume has no such rename,
  // made at its name and checked by what the volume truly reports.
  int Make(const Lease& parent, const std::string& name, unsigned mode, bool hold, const std::string& shownPath) {
    if (name == ".." || name == ".") return EXDEV;
    if (!hold) return ::mkdirat(parent->fd, name.c_str(), mode) == 0 ? 0 : errno;
    const std::string key = JoinKey(parent->key, name);
    // One make at a time: a folder another thread of the run is making is
    // known by its key before this one looks at the name.
    std::unique_lock<std::mutex> making(makeMutex_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (auto found = folders_.find(key); found != folders_.end()) {
        const int lost = found->second->lost.load();
        return lost != 0 ? lost : EEXIST;
      }
    }
    VolumeRules& rules = Volume(parent->fd, parent->dev);
    int fd = -1;
    struct stat made {};
    const int error = MakeFolderIn(parent->fd, name, mode, rules, shownPath, fd, made);
    if (error == kErrorFolderReplaced) {
      // Ours was at the name and went at once: never made again there, and
      // what stands there now is another's, so the name is taken.
      Register(parent, name, key, -1, 0);
      return EEXIST;
    }
    if (error != 0) return error;
    Register(parent, name, key, fd, 0, &made);
    making.unlock();
    if (rules.seam && rules.seam->folderMade) rules.seam->folderMade(shownPath);
    return 0;
  }

  // Still in place: each folder from `folder` up to the top still at its name
  // in its parent (the top, when asked by its path, at its path). 0, the loss
  // of the highest folder found gone, or EACCES/EPERM from a folder that
  // refuses the look. `folder` is pinned: its parents are open. A folder above
  // it found in place a moment ago (kFresh) is not looked at again, so folders
  // asked one after the other share the looks at the folders above them. Each
  // look goes by name, so that a folder mounted over, a top whose path now
  // leads elsewhere or one that came to refuse the look is told.
  static int Check(HeldFolder& folder, int levels = -1) {
    const auto now = Now();
    int found = 0;
    for (HeldFolder* at = &folder; at && levels != 0; at = at->parent.get(), --levels) {
      int lost = at->lost.load(std::memory_order_relaxed);
      const Ticks good = at->goodAt.load(std::memory_order_relaxed);
      const Ticks pass = wholePassFrom.load(std::memory_order_relaxed);
      if (lost == 0 && (at == &folder || (good < now - kFresh && (pass == 0 || good < pass)))) {
        struct stat st {};
        int error = 0;
        if (at->parent)
          error = ::fstatat(at->parent->fd, at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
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

  // Whether the kernel's path of entries of `folder` is known (KernelPath).
  static bool KernelPathKnown(const HeldFolder& folder) { return !folder.kernel.empty(); }

  // One look at the whole way to the open entry `fd` (`name` in `folder`, or the folder itself): the
  // kernel's path of it, where the volume's paths tell it. True only when it is the very path the
  // run made and no folder on the way was found lost before; false asks for the looks by name.
  // What it finds serves the item or the folder's end only: the clock's and the whole looks still
  // go by name (Check).
  static bool SeenInPlace(const HeldFolder& folder, int fd = -1, std::string_view name = {}) {
    if (fd < 0) fd = folder.fd;
    return fd >= 0 && Lost(folder) == 0 && AtKernelPath(fd, folder.kernel, name);
  }

  // Whether a folder let go can be looked at where it lies without opening it again: its handle
  // names it for good, on a local volume. Called locked.
  static bool Unopenable(const HeldFolder& folder) {
    return folder.rules && folder.rules->kernelPaths && !folder.byContents && !folder.stamp.empty() &&
           folder.stamp.front() == 'h';
  }

  // The whole way to `folder`, let go, looked at without opening it: the nearest folder above it
  // that is held open as any folder is (Check), then each one let go below that by its handle at
  // its path from there, from the top down, so that a link put on the way before the pass is
  // seen at its own level. Each is looked at once in a pass of whole looks. 0, or the loss of the
  // highest folder found gone, or why one refuses the look; -1 when a folder on the way cannot be
  // looked at so.
  int LookUnopened(HeldFolder& folder) {
    std::vector<HeldFolder*> closed;
    Lease open;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      HeldFolder* at = &folder;
      for (; at->fd < 0 && at->parent && Unopenable(*at); at = at->parent.get()) closed.push_back(at);
      if (at->fd < 0 || closed.empty()) return -1;
      if (Pin(*at) != 0) return -1;
      open = Lease(this, closed.back()->parent);
    }
    if (const int lost = InPass(*open.operator->()) ? Lost(*open.operator->()) : Check(*open.operator->())) return lost;
    const HeldFolder& base = *open.operator->();
    for (auto at = closed.rbegin(); at != closed.rend(); ++at) {
      HeldFolder& level = **at;
      if (const int lost = level.lost.load()) return lost;
      if (InPass(level)) continue;
      std::string_view below(level.key);
      below.remove_prefix(std::min(below.size(), base.key.size()));
      while (!below.empty() && below.front() == '/') below.remove_prefix(1);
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

  // Whether `folder` was found in place since a pass of whole looks began, while one runs.
  static bool InPass(const HeldFolder& folder) {
    const Ticks pass = wholePassFrom.load(std::memory_order_relaxed);
    return pass != 0 && folder.goodAt.load(std::memory_order_relaxed) >= pass;
  }

  // The folder itself looked at, the folders above it on the clock.
  int Own(HeldFolder& folder) {
    if (!SeenInPlace(folder))
      if (const int error = Check(folder, 1)) return error;
    return Clocked(folder);
  }

  // Removes `name` from the folder known by `key`, lost or not, while the name reaches the very
  // file `fd` holds.
  void RemoveHeldIn(const std::string& key, const std::string& name, int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = folders_.find(key);
    if (found == folders_.end() || found->second->fd < 0) return;
    struct stat held {}, there {};
    if (::fstat(fd, &held) == 0 && ::fstatat(found->second->fd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == there.st_dev && held.st_ino == there.st_ino)
      ::unlinkat(found->second->fd, name.c_str(), 0);
  }

  // A file made in `folder` (pinned), or its size now: what knows the folder again where the
  // volume keeps nothing else.
  void NoteFile(HeldFolder& folder, const std::string& name, std::int64_t size) {
    if (!folder.byContents) return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto at = folder.written.rbegin(); at != folder.written.rend(); ++at)
      if (at->name == name) {
        at->size = size;
        return;
      }
    folder.written.push_back({name, false, size});
  }

  // `name` no longer holds what the run made in `folder` (removed, or renamed away).
  void ForgetEntry(HeldFolder& folder, const std::string& name) {
    if (!folder.byContents) return;
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(folder.written, [&](const HeldFolder::Entry& entry) { return entry.name == name; });
  }

  // Whether the folder known by `key` is held and not found lost.
  bool Holds(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = folders_.find(key);
    return found != folders_.end() && Lost(*found->second) == 0;
  }

  void MarkEnds(HeldFolder& folder) {
    std::lock_guard<std::mutex> lock(mutex_);
    folder.ends = true;
  }

  // Whether the volume of the entry `fd` (on device `dev`) keeps inode numbers across a close.
  VolumeRules RulesOf(int fd, dev_t dev) { return Volume(fd, dev); }

 private:
  // How many folders not in use stay open (with the folders above them): the
  // run writes one folder at a time, and the one it just left is the parent
  // of the next it makes, or near it.
  static constexpr std::size_t kIdleOpen = 1;
  std::atomic<std::chrono::steady_clock::rep> nextChainLook_{0};

  // The rules of the volume `dev` (`fd` one of its entries), decided the first
  // time the tree meets it.
  VolumeRules& Volume(int fd, dev_t dev) {
    std::lock_guard<std::mutex> lock(volumesMutex_);
    auto found = volumes_.find(dev);
    if (found != volumes_.end()) return found->second;
    return volumes_.emplace(dev, RulesOfVolume(fd)).first->second;
  }

  // Takes `fd` (or -1: lost at once) as the folder `name` in `parent`,
  // known by its key from now on, with `uses` pins.
  // `known`, when given, is the folder's status already taken.
  Lease Register(const Lease& parent, const std::string& name, const std::string& key, int fd, int uses,
                 const struct stat* known = nullptr) {
    auto folder = std::make_shared<HeldFolder>();
    folder->parent = parent.Folder();
    folder->name = name;
    folder->key = key;
    folder->fd = fd;
    struct stat st {};
    if (known) st = *known;
    if (fd >= 0 && (known || ::fstat(fd, &st) == 0)) {
      folder->dev = st.st_dev;
      folder->ino = st.st_ino;
      folder->rules = &Volume(fd, st.st_dev);
      folder->stamp = IdentityStamp(fd, *folder->rules);
      folder->byContents = !folder->rules->inodes || folder->stamp.empty();
      if (folder->rules->kernelPaths && !parent->kernel.empty())
        folder->kernel = parent->kernel.back() == '/' ? parent->kernel + name : parent->kernel + '/' + name;
      folder->closable = true;
    } else {
      folder->lost.store(kErrorFolderReplaced);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto [at, added] = folders_.emplace(key, folder);
    if (!added) {
      // Another thread held it first: that one stands.
      if (fd >= 0) ::close(fd);
      folder->fd = -1;
      if (uses == 0 || Pin(*at->second) != 0) return Lease();
      return Lease(this, at->second);
    }
    if (fd >= 0) ++parent->uses;  // an open child keeps its parent open
    if (parent->byContents) parent->written.push_back({name, true, -1});
    folder->uses = 1;
    folder->lastUse = ++useCount_;
    if (uses == 0) {
      Unpin(*folder);
      return Lease();
    }
    return Lease(this, folder);
  }

  // Opens (when closed) and pins; 0 or why it cannot be. Called locked.
  int Pin(HeldFolder& folder) {
    if (const int lost = folder.lost.load()) return lost;
    if (folder.fd < 0) {
      if (!folder.parent) return EBADF;
      if (const int refused = Pin(*folder.parent)) return refused;
      // Opened again by its name in its parent: only the very folder made.
      const int fd = ::openat(folder.parent->fd, folder.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      int error = fd < 0 ? errno : 0;
      struct stat st {};
      if (error == 0 && folder.byContents) {
        if (::fstat(fd, &st) != 0) error = errno;
        else if (st.st_dev != folder.dev || !HoldsWhatWasWritten(fd, folder)) error = ENOENT;
        folder.ino = st.st_ino;  // the number it has while open again
      } else if (error == 0) {
        // A handle names the inode and its generation on its volume: nothing more to ask.
        const bool handle = folder.stamp.front() == 'h';
        if (!handle && ::fstat(fd, &st) != 0) error = errno;
        else if ((!handle && (st.st_dev != folder.dev || st.st_ino != folder.ino)) ||
                 IdentityStamp(fd, *folder.rules) != folder.stamp)
          error = ENOENT;
      }
      if (error != 0) {
        if (fd >= 0) ::close(fd);
        Unpin(*folder.parent);
        if (error != ENOENT && error != ENOTDIR && error != ELOOP) return error;
        const int lost = folder.ends ? kErrorOutputFolderGone : kErrorFolderReplaced;
        folder.lost.store(lost);
        return lost;
      }
      folder.fd = fd;  // the parent's pin stays, for its open child
      folder.goodAt.store(Now(), std::memory_order_relaxed);  // found at its name just now
    } else if (folder.idle) {
      idle_.erase(folder.idleAt);
      folder.idle = false;
    }
    ++folder.uses;
    folder.lastUse = ++useCount_;
    return 0;
  }

  // Whether the folder `fd`, opened again by the name of `folder`, holds what the run made in it:
  // each entry at its name, of its kind, a file of the size last seen. The latest entries only,
  // so finding a folder again costs no more than a few looks.
  static bool HoldsWhatWasWritten(int fd, const HeldFolder& folder) {
    constexpr std::size_t kLooks = 32;
    const auto& written = folder.written;
    for (std::size_t i = written.size() > kLooks ? written.size() - kLooks : 0; i < written.size(); ++i) {
      const HeldFolder::Entry& entry = written[i];
      struct stat st {};
      if (::fstatat(fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
      if (entry.folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
      // A file still written to (the log) only grows past what was seen.
      if (!entry.folder && entry.size >= 0 && st.st_size < entry.size) return false;
    }
    return true;
  }

  // Called locked.
  void Unpin(HeldFolder& folder) {
    if (--folder.uses > 0 || !folder.parent || folder.fd < 0 || !folder.closable) return;
    // Known again only by what the run made in it: one holding nothing yet stays open.
    if (folder.byContents && folder.written.empty()) return;
    idle_.push_front(&folder);
    folder.idle = true;
    folder.idleAt = idle_.begin();
    while (idle_.size() > kIdleOpen) {
      // The one used longest ago goes, not the one let go first: a folder just made is let go
      // before the one the run left, and is the one it writes next.
      auto oldest = idle_.begin();
      for (auto at = idle_.begin(); at != idle_.end(); ++at)
        if ((*at)->lastUse < (*oldest)->lastUse) oldest = at;
      HeldFolder* last = *oldest;
      idle_.erase(oldest);
      last->idle = false;
      ::close(last->fd);
      last->fd = -1;
      Unpin(*last->parent);
    }
  }

  std::mutex mutex_;
  std::mutex makeMutex_;     // taken before mutex_
  std::mutex volumesMutex_;  // taken last
  std::unordered_map<dev_t, VolumeRules> volumes_;  // never erased: references stay good
  std::unordered_map<std::string, std::shared_ptr<HeldFolder>> folders_;
  std::list<HeldFolder*> idle_;  // most recently let go first
  std::uint64_t useCount_ = 0;   // pins and makes so far
};

}  // namespace OVFileSystem

namespace {

using OVFileSystem::Look;
using OVFileSystem::OutputTree;

// A path below a held folder: the nearest folder the tree holds at or above
// it, pinned, and the rest of the path ("" for the folder itself). No folder
// when none was given: the path is taken as it is.
struct Beneath {
  const OVFileSystem::OutputAnchor* anchor = nullptr;
  OutputTree::Lease folder;
  std::string rest;
  int refused = 0;  // why nothing below the folder may be reached by this path
};

// Where `path` lies below the folder `anchor` holds: by its text, as every path the run makes
// begins, else by the longest start of the path that names the folder itself (a path spelled
// with "..", or through another link to the folder); a path outside it is refused, never
// opened as given. A folder moved away takes nothing more: what would go below its path now
// (a folder made anew there, say) would split the output in two.
Beneath Below(const OVFileSystem::OutputAnchor* anchor, const std::string& path, Look look = Look::Clock) {
  Beneath found;
  found.anchor = anchor;
  if (!anchor) return found;
  const OVFileSystem::HeldFolder& base = *anchor->Folder();
  std::string key = TreeKey(path);
  const bool inside = key.compare(0, base.key.size(), base.key) == 0 &&
                      (key.size() == base.key.size() || base.key == "/" || key[base.key.size()] == '/');
  if (!inside) {
    std::vector<fs::path> parts;
    for (const fs::path& part : fs::path(path))
      if (!part.empty()) parts.push_back(part);
    std::size_t n = parts.size();
    for (; n > 0; --n) {
      fs::path start;
      for (std::size_t i = 0; i < n; ++i) start /= parts[i];
      if (anchor->Names(start.string())) break;
    }
    if (n == 0) {
      found.refused = kErrorOutsideOutputFolder;
      return found;
    }
    key = base.key;
    for (std::size_t i = n; i < parts.size(); ++i) key = JoinKey(key, parts[i].string());
    key = TreeKey(key);
  }
  // ".." below the folder: taken by its text, as no link below it is followed; never above it.
  if (key.find("..") != std::string::npos) {
    std::vector<std::string> kept;
    const std::string below = key.substr(std::min(key.size(), base.key.size() + (base.key == "/" ? 0 : 1)));
    std::size_t at = 0;
    while (at < below.size()) {
      std::size_t end = below.find('/', at);
      if (end == std::string::npos) end = below.size();
      const std::string part = below.substr(at, end - at);
      at = end + 1;
      if (part != "..") {
        kept.push_back(part);
      } else if (kept.empty()) {
        found.refused = EXDEV;
        return found;
      } else {
        kept.pop_back();
      }
    }
    key = base.key;
    for (const auto& part : kept) key = JoinKey(key, part);
  }
  found.folder = anchor->Tree().Nearest(base, key, found.rest, found.refused, look);
  return found;
}

// The folder that holds the last element of `beneath.rest`, each folder on the way held, and
// that element's name. 0 or the errno. Takes over `beneath.folder`'s pin.
int ParentOf(Beneath& beneath, OutputTree::Lease& parent, std::string& name) {
  const std::string& rest = beneath.rest;
  parent = std::move(beneath.folder);  // its pin passes on: `beneath` holds no folder afterwards
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = rest.find('/', at);
    if (end == std::string::npos) break;
    OutputTree::Lease next;
    if (const int error = beneath.anchor->Tree().HoldChild(parent, rest.substr(at, end - at), next)) return error;
    parent = std::move(next);
    at = end + 1;
  }
  name = rest.substr(at);
  return 0;
}

// Calls op(folder descriptor, name) for the path's last element: through the
// folder it lies in, held by the tree, or with AT_FDCWD and the whole path.
// Gives op's result, or why the folder could not be reached.
template <class Op>
int AtParent(const OVFileSystem::OutputAnchor* anchor, const std::string& path, Op op, Look look = Look::Own) {
  Beneath beneath = Below(anchor, path, look);
  if (!beneath.anchor) return op(AT_FDCWD, path.c_str());
  if (beneath.refused != 0) return beneath.refused;
  if (beneath.rest.empty()) return op(beneath.folder->fd, ".");  // the folder itself
  OutputTree::Lease parent;
  std::string name;
  if (const int error = ParentOf(beneath, parent, name)) return error;
  if (name == "..") return EINVAL;
  return op(parent->fd, name.c_str());
}

// Tells the tree that the file at `path` is gone (`made` false) or made anew there, for the
// folders it knows again by what the run wrote into them.
void NoteEntry(const OVFileSystem::OutputAnchor* anchor, const std::string& path, bool made) {
  if (!anchor) return;
  Beneath beneath = Below(anchor, path);
  if (beneath.refused != 0 || beneath.rest.empty()) return;
  OutputTree::Lease parent;
  std::string name;
  if (ParentOf(beneath, parent, name) != 0) return;
  if (made)
    anchor->Tree().NoteFile(*parent.operator->(), name, -1);
  else
    anchor->Tree().ForgetEntry(*parent.operator->(), name);
}

// mkdir(2) of the last element; 0 or the errno. A folder made below a held
// one is held from then on (`hold`), unless it is a probe.
int MakeFolderAt(const OVFileSystem::OutputAnchor* anchor, const std::string& path, unsigned mode, bool hold = true) {
  // Whole: a folder made in one moved away would take all that goes below it.
  Beneath beneath = Below(anchor, path, Look::Own);
  if (!beneath.anchor) return ::mkdir(path.c_str(), mode) == 0 ? 0 : errno;
  if (beneath.refused != 0) return beneath.refused;
  if (beneath.rest.empty()) return EEXIST;  // the folder itself
  OutputTree::Lease parent;
  std::string name;
  if (const int error = ParentOf(beneath, parent, name)) return error;
  return anchor->Tree().Make(parent, name, mode, hold, path);
}

// Whether the last element is a folder, not followed when it is a link; 0 when
// it is, the errno or ENOTDIR otherwise.
int FolderThere(const OVFileSystem::OutputAnchor* anchor, const std::string& path) {
  return AtParent(anchor, path, [](int dirfd, const char* name) {
    struct stat st {};
    if (::fstatat(dirfd, name, &st, dirfd == AT_FDCWD ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  });
}

}  // namespace

namespace OVFileSystem {

OutputAnchor::OutputAnchor(std::shared_ptr<OutputTree> tree, std::shared_ptr<HeldFolder> folder, std::string text,
                           bool pinned)
    : tree_(std::move(tree)), folder_(std::move(folder)), text_(std::move(text)), pinned_(pinned) {}

OutputAnchor::~OutputAnchor() {
  // The pin this handle held goes with it.
  if (pinned_) OutputTree::Lease(tree_.get(), folder_).Release();
}

int OutputAnchor::Descriptor() const { return folder_->fd; }

bool OutputAnchor::Names(const std::string& path) const {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_dev == folder_->dev && st.st_ino == folder_->ino;
}

bool OutputAnchor::PathsTold() const { return OutputTree::KernelPathKnown(*folder_); }

bool PathsTold(const OutputPlace& place) { return place.folder && OutputTree::KernelPathKnown(*place.folder); }

int OutputAnchor::GoneError() const {
  OutputTree::Lease held;
  if (!pinned_)
    if (const int refused = tree_->PinHeld(folder_, held)) return refused;
  return OutputTree::Check(*folder_);
}

Whereabouts OutputAnchor::Where() const {
  const HeldFolder& folder = *folder_;
  OutputTree::Lease pin;
  if (!pinned_ && tree_->PinHeld(folder_, pin) != 0) return Whereabouts::Gone;
  struct stat held {};
  if (::fstat(folder.fd, &held) != 0 || held.st_nlink == 0) return Whereabouts::Gone;
  struct stat there {};
  int error = 0;
  {
    OutputTree::Lease parent;
    if (folder.parent) parent = tree_->Again(folder.parent);
    error = folder.parent ? (::fstatat(folder.parent->fd, folder.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno)
                          : (::stat(folder.key.c_str(), &there) == 0 ? 0 : errno);
  }
  if (error == 0 && there.st_dev == folder.dev && there.st_ino == folder.ino) return Whereabouts::InPlace;
  if (error == EACCES || error == EPERM) return Whereabouts::Unseen;
  if (PathOfDescriptor(folder.fd).empty()) return Whereabouts::Gone;
  return error == 0 ? Whereabouts::Replaced : Whereabouts::Moved;
}

std::string OutputAnchor::CurrentPath() const {
  OutputTree::Lease pin;
  if (!pinned_ && tree_->PinHeld(folder_, pin) != 0) return std::string();
  return PathOfDescriptor(folder_->fd);
}

int OutputAnchor::Reaches(const std::string& path, const EntryIdentity& identity) const {
  if (!identity.Known()) return kErrorReplaced;
  const int error = EntryAt(this, path, identity);
  return error == ENOENT || error == ENOTDIR || error == ELOOP ? kErrorReplaced : error;
}

bool HoldsFolder(const OutputAnchor* anchor, const std::string& path) {
  if (!anchor) return false;
  const std::string& base = anchor->Folder()->key;
  const std::string key = TreeKey(path);
  // Inside by its text, with no ".." that could lead above: else it is no key the tree made.
  const bool inside = key.compare(0, base.size(), base) == 0 &&
                      (key.size() == base.size() || base == "/" || key[base.size()] == '/');
  if (!inside || key.find("..") != std::string::npos) return false;
  return anchor->Tree().Holds(key);
}

int EntryAt(const OutputAnchor* anchor, const std::string& path, const EntryIdentity& identity, bool read) {
  return AtParent(anchor, path, [&](int dirfd, const char* name) {
    const int fd = ::openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    int error = identity.Is(fd) ? 0 : kErrorReplaced;
    if (error == 0 && read) {
      // The very entry, opened once more for reading: what its owner allows now.
      struct stat st {};
      const int readable =
          ::fstat(fd, &st) != 0 ? -1
          : S_ISDIR(st.st_mode) ? ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                : ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(),
                                         O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (readable < 0) error = errno;
      else ::close(readable);
    }
    ::close(fd);
    return error;
  }, Look::Whole);
}

EntryIdentity EntryIdentity::Of(int fd, bool hold, const OutputAnchor* within, const struct stat* known) {
  EntryIdentity identity;
  struct stat st {};
  if (known) st = *known;
  if (fd < 0 || (!known && ::fstat(fd, &st) != 0)) return identity;
  identity.known_ = true;
  identity.dev_ = st.st_dev;
  identity.ino_ = st.st_ino;
  identity.kind_ = st.st_mode & S_IFMT;
  // A volume the tree met already, else asked now.
  const VolumeRules rules = within ? within->Tree().RulesOf(fd, st.st_dev) : RulesOfVolume(fd);
  identity.handles_ = rules.handles;
  identity.stamp_ = IdentityStamp(fd, rules);
  const bool lasts = rules.inodes && !identity.stamp_.empty();
  if (hold || !lasts) {
    // Nothing the volume keeps tells it again once closed: held open, its inode stays the same.
    // The stamp stays for a Lasting look.
    identity.held_ = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_PATH | O_CLOEXEC);
    if (identity.held_ < 0) identity.held_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (identity.held_ < 0 && !lasts) identity.known_ = false;  // nothing can tell it again: never taken for it
  }
  return identity;
}

EntryIdentity EntryIdentity::OfStatus(const struct stat& st) {
  EntryIdentity identity;
  identity.known_ = true;
  identity.inodeOnly_ = true;
  identity.dev_ = st.st_dev;
  identity.ino_ = st.st_ino;
  identity.kind_ = st.st_mode & S_IFMT;
  return identity;
}

EntryIdentity EntryIdentity::OfWritten(std::int64_t size) {
  EntryIdentity identity;
  identity.known_ = true;
  identity.lasting_ = true;
  identity.kind_ = S_IFREG;
  identity.size_ = size;
  identity.exactSize_ = true;
  return identity;
}

EntryIdentity EntryIdentity::Lasting(std::int64_t size) const {
  EntryIdentity lasting;
  lasting.size_ = size;
  lasting.handles_ = handles_;
  lasting.known_ = known_;
  lasting.lasting_ = true;
  lasting.kind_ = kind_;
  lasting.dev_ = dev_;
  lasting.ino_ = ino_;
  lasting.stamp_ = stamp_;
  return lasting;
}

EntryIdentity::EntryIdentity(EntryIdentity&& other) noexcept
    : known_(std::exchange(other.known_, false)),
      lasting_(other.lasting_),
      inodeOnly_(other.inodeOnly_),
      handles_(other.handles_),
      kind_(other.kind_),
      dev_(other.dev_),
      ino_(other.ino_),
      stamp_(std::move(other.stamp_)),
      held_(std::exchange(other.held_, -1)),
      size_(other.size_),
      exactSize_(other.exactSize_) {}

EntryIdentity& EntryIdentity::operator=(EntryIdentity&& other) noexcept {
  if (this != &other) {
    if (held_ >= 0) ::close(held_);
    known_ = std::exchange(other.known_, false);
    lasting_ = other.lasting_;
    inodeOnly_ = other.inodeOnly_;
    handles_ = other.handles_;
    kind_ = other.kind_;
    dev_ = other.dev_;
    ino_ = other.ino_;
    stamp_ = std::move(other.stamp_);
    held_ = std::exchange(other.held_, -1);
    size_ = other.size_;
    exactSize_ = other.exactSize_;
  }
  return *this;
}

EntryIdentity::~EntryIdentity() {
  if (held_ >= 0) ::close(held_);
}

bool EntryIdentity::Is(int fd) const {
  struct stat st {};
  if (!known_ || ::fstat(fd, &st) != 0) return false;
  // Long after, an inode number may be another's (FAT, exFAT, FUSE): the kind and the stamp only.
  VolumeRules rules;
  rules.handles = handles_;
  if (lasting_)
    return (st.st_mode & S_IFMT) == kind_ && (size_ < 0 || st.st_size == size_ || (!exactSize_ && st.st_size > size_)) &&
           (stamp_.empty() || IdentityStamp(fd, rules) == stamp_);
  if (!Matches(st)) return false;
  return held_ >= 0 || inodeOnly_ || IdentityStamp(fd, rules) == stamp_;
}

bool EntryIdentity::Removed() const {
  // A link count may be made up (FUSE); the kernel's own name of the entry is not.
  struct stat st {};
  return held_ >= 0 && (::fstat(held_, &st) != 0 || st.st_nlink == 0 || PathOfDescriptor(held_).empty());
}

namespace {

std::shared_ptr<OutputAnchor> HoldTop(const std::string& dir, bool byPath) {
  if (dir.empty()) {
    errno = ENOENT;
    return nullptr;
  }
  const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  auto tree = std::make_shared<OutputTree>();
  auto top = tree->Top(fd, dir, byPath);
  return std::make_shared<OutputAnchor>(std::move(tree), std::move(top), dir);
}

}  // namespace

std::shared_ptr<OutputAnchor> HoldDestination(const std::string& dir) { return HoldTop(dir, false); }

std::shared_ptr<OutputAnchor> AnchorOutputFolder(const std::shared_ptr<OutputAnchor>& above, const std::string& dir,
                                                 bool storeFolder) {
  if (dir.empty()) {
    errno = ENOENT;
    return nullptr;
  }
  if (!above) return HoldTop(dir, true);
  Beneath beneath = Below(above.get(), dir, Look::Own);
  if (beneath.refused != 0) {
    errno = beneath.refused;
    return nullptr;
  }
  if (beneath.rest.empty() && beneath.folder.Folder() == above->Folder()) return above;
  OutputTree::Lease held;
  if (beneath.rest.empty()) {
    held = std::move(beneath.folder);
  } else {
    std::string name;
    OutputTree::Lease parent;
    int error = ParentOf(beneath, parent, name);
    if (error == 0) error = above->Tree().HoldChild(parent, name, held);
    if (error != 0) {
      errno = error;
      return nullptr;
    }
  }
  // The run's root: moved away, it ends the run; a store's folder costs what goes below it.
  if (!storeFolder) {
    above->Tree().MarkEnds(*held.Folder());
    return std::make_shared<OutputAnchor>(above->SharedTree(), held.Keep(), dir);  // the pin passes to the handle
  }
  return std::make_shared<OutputAnchor>(above->SharedTree(), held.Folder(), dir, false);
}


int OpenOutputFile(const OutputAnchor* anchor, const std::string& path, int flags, unsigned mode,
                   struct stat* opened, OutputPlace* place) {
  // A file made by this open is ours; anything else under the name may have been put there.
  const bool fresh = (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
  if (!fresh) flags |= O_NONBLOCK | O_NOCTTY;  // regular files ignore O_NONBLOCK
  Beneath beneath = Below(anchor, path);
  OutputTree::Lease parent;
  std::string name;
  if (beneath.refused == 0 && beneath.anchor) {
    if (beneath.rest.empty())
      beneath.refused = EISDIR;  // the held folder itself
    else
      beneath.refused = ParentOf(beneath, parent, name);
  }
  if (beneath.refused != 0) {
    errno = beneath.refused;
    return -1;
  }
  auto open = [&](int how) {
    if (!beneath.anchor) return ::open(path.c_str(), how | O_CLOEXEC, mode);
    if (name == "..") {
      errno = EXDEV;
      return -1;
    }
    return ::openat(parent->fd, name.c_str(), how | O_NOFOLLOW | O_CLOEXEC, (how & O_CREAT) != 0 ? mode : 0);
  };
  const int fd = open(flags);
  if (fd >= 0 && fresh && beneath.anchor) anchor->Tree().NoteFile(*parent.operator->(), name, -1);
  if (fd >= 0 && place && beneath.anchor) *place = OutputPlace{parent.Folder(), name};
  struct stat st {};
  if (fd < 0 && errno == ENXIO) {
    // A pipe without a reader or a device without a driver: told by what it is.
    const int node = open(O_PATH | O_NOFOLLOW);
    const bool told = node >= 0 && ::fstat(node, &st) == 0 && !S_ISREG(st.st_mode);
    if (node >= 0) ::close(node);
    errno = told ? NotRegularFileError(st.st_mode) : ENXIO;
    return -1;
  }
  if (fd < 0 || (fresh && !opened)) return fd;
  int refused = ::fstat(fd, &st) == 0 ? 0 : errno;
  if (refused == 0 && !fresh) {
    if (!S_ISREG(st.st_mode))
      refused = NotRegularFileError(st.st_mode);
    else if ((flags & O_ACCMODE) != O_RDONLY && HasOtherNames(st))
      refused = kErrorOtherNames;
  }
  if (refused != 0) {
    ::close(fd);
    errno = refused;
    return -1;
  }
  if (opened) *opened = st;
  return fd;
}

int OutputEntryStatus(const OutputAnchor* anchor, const std::string& path, struct stat& st, bool* folderReached) {
  bool reached = false;
  const int error = AtParent(
      anchor, path,
      [&](int dirfd, const char* name) {
        reached = true;
        return ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
      },
      Look::Clock);
  if (folderReached) *folderReached = reached;
  return error;
}

WholeLookPass::WholeLookPass() { wholePassFrom.store(Now()); }
WholeLookPass::~WholeLookPass() { wholePassFrom.store(0); }

int OutputFileInPlace(const OutputAnchor* anchor, const std::string& path, int fd, struct stat* status,
                      const struct stat* opened, bool whole, const OutputPlace* place) {
  if (anchor && !status) {
    // Where the volume's paths tell it, one look at the kernel's path of the open file tells the
    // file and every folder above it; anything else there is asked by name below.
    OutputPlace found;
    if (!place || !place->folder) {
      Beneath beneath = Below(anchor, path, Look::None);
      if (beneath.refused != 0) return beneath.refused;
      OutputTree::Lease parent;
      if (ParentOf(beneath, parent, found.name) == 0) found.folder = parent.Folder();
      place = &found;
    }
    if (place->folder) {
      if (OutputTree::SeenInPlace(*place->folder, fd, place->name)) return 0;
      // Not where it was made: which of the folders on the way went, or the file, is asked now.
      if (OutputTree::KernelPathKnown(*place->folder)) whole = true;
    }
  }
  // The open file's device and inode, which stay while it is open on every volume kind: taken at
  // its open when given, so that a look by name tells it with no call on the descriptor.
  struct stat held {};
  if (opened) {
    held = *opened;
  } else if (::fstat(fd, &held) != 0) {
    return errno;
  }
  auto same = [&held](const struct stat& st) { return st.st_dev == held.st_dev && st.st_ino == held.st_ino; };
  // The status of the entry found at the name, the very file: what it is now, size included.
  auto found = [&](const struct stat& st) {
    if (status) *status = st;
    return static_cast<std::int64_t>(st.st_size);
  };
  if (!anchor) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? kErrorReplaced : errno;
    if (!same(st)) return kErrorReplaced;
    found(st);
    return 0;
  }
  Beneath beneath = Below(anchor, path, whole ? Look::Whole : Look::Clock);
  if (beneath.refused != 0) return beneath.refused;
  OutputTree::Lease parent;
  std::string name;
  if (const int error = ParentOf(beneath, parent, name)) return error == ENOENT ? kErrorFolderReplaced : error;
  struct stat st {};
  // One look tells both the file and its folder: the file's name reached from the folder above
  // its own, through its own folder's name there.
  if (parent->parent) {
    const std::string through = parent->name + '/' + name;
    if (::fstatat(parent->parent->fd, through.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && same(st)) {
      anchor->Tree().NoteFile(*parent.operator->(), name, found(st));
      return 0;
    }
    // Not reached so: which of the two went.
    if (const int lost = OutputTree::Check(*parent.operator->())) return lost;
  }
  if (::fstatat(parent->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT || errno == ENOTDIR ? kErrorReplaced : errno;
  if (!same(st)) return kErrorReplaced;
  anchor->Tree().NoteFile(*parent.operator->(), name, found(st));
  return 0;
}

int OutputPathInPlace(const OutputAnchor* anchor, const std::string& path, bool whole) {
  struct stat st {};
  // Only a file or a folder is what the run made: a link, a pipe or a device at the name is not.
  auto made = [&st] { return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) ? 0 : NotRegularFileError(st.st_mode); };
  if (!anchor) return ::lstat(path.c_str(), &st) == 0 ? made() : errno;
  // A folder the run let go is looked at where it lies, not opened again.
  Beneath beneath = Below(anchor, path, whole ? Look::WholeUnopened : Look::Own);
  if (beneath.refused != 0 || beneath.rest.empty()) return beneath.refused;
  OutputTree::Lease parent;
  std::string name;
  if (const int error = ParentOf(beneath, parent, name)) return error;
  return ::fstatat(parent->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? made() : errno;
}

int RemoveOutputFile(const OutputAnchor* anchor, const std::string& path) {
  const int error =
      AtParent(anchor, path, [](int dirfd, const char* name) { return ::unlinkat(dirfd, name, 0) == 0 ? 0 : errno; });
  if (error == 0) NoteEntry(anchor, path, false);
  return error;
}

int RenameOutputFile(const OutputAnchor* anchor, const std::string& from, const std::string& to) {
  const int error = AtParent(anchor, from, [anchor, &to](int fromFolder, const char* fromName) {
    return AtParent(anchor, to, [fromFolder, fromName](int toFolder, const char* toName) {
      return ::renameat(fromFolder, fromName, toFolder, toName) == 0 ? 0 : errno;
    });
  });
  if (error == 0) {
    NoteEntry(anchor, from, false);
    NoteEntry(anchor, to, true);
  }
  return error;
}

int NewEntryRefusal(const OutputAnchor* anchor, const std::string& dir) {
  static std::atomic<unsigned> probes{0};
  std::string folder(WithoutTrailingSlashes(dir));
  for (int depth = 0; !folder.empty() && depth < 64; ++depth) {
    const std::string probe = folder + "/.probe-" + std::to_string(::getpid()) + "-" + std::to_string(++probes);
    const int error = MakeFolderAt(anchor, probe, 0700, false);
    if (error == 0) {
      AtParent(anchor, probe,
               [](int dirfd, const char* name) { return ::unlinkat(dirfd, name, AT_REMOVEDIR) == 0 ? 0 : errno; });
      return 0;
    }
    if (error != ENOENT) return error == EEXIST || error == kErrorOutsideOutputFolder ? 0 : error;
    // Not made yet: what its parent takes.
    const std::size_t slash = folder.rfind('/');
    if (slash == std::string::npos || slash == 0) return 0;
    folder.erase(slash);
    if (anchor && Below(anchor, folder).refused != 0) return 0;
  }
  return 0;
}

int PlaceOutputFile(const OutputAnchor* anchor, const std::string& from, const std::string& to) {
  const int error = AtParent(anchor, from, [anchor, &to](int fromFolder, const char* fromName) {
    return AtParent(anchor, to, [fromFolder, fromName](int toFolder, const char* toName) {
      if (::renameat2(fromFolder, fromName, toFolder, toName, RENAME_NOREPLACE) == 0) return 0;
      if (errno != EINVAL && errno != ENOSYS) return errno;
      // A file system without the flag: a second name made where none is, the first one removed.
      if (::linkat(fromFolder, fromName, toFolder, toName, 0) != 0) return errno;
      ::unlinkat(fromFolder, fromName, 0);
      return 0;
    });
  });
  if (error == 0) {
    NoteEntry(anchor, from, false);
    NoteEntry(anchor, to, true);
  }
  return error;
}

bool CreateFolder(const OutputAnchor* anchor, const OVPath& path) {
  if (!LocalScheme(path, "CreateFolder") || path.path.empty()) return false;
  // 0770 within the umask gives what 0777 within it less the bits for others
  // gives, in one call instead of a mkdir, a stat and a chmod.
  const int error = MakeFolderAt(anchor, path.path, 0770);
  if (error == 0) return true;
  if (error == EEXIST && FolderThere(anchor, path.path) == 0) {
    errno = EEXIST;
    return false;  // there already
  }
  return Failed("ERROR: Unable to create directory - %s\n", error);
}

int CreateNewFolder(const OutputAnchor* anchor, const std::string& path) {
  if (path.empty()) return ENOENT;
  return MakeFolderAt(anchor, path, 0770);
}

bool CreateFolderTree(const OutputAnchor* anchor, const OVPath& path, bool* made) {
  if (made) *made = false;
  if (!LocalScheme(path, "CreateFolderTree") || path.path.empty()) return false;
  Beneath beneath = Below(anchor, path.path);
  if (beneath.anchor) {
    if (beneath.refused != 0) return Failed("ERROR: Unable to create directories - %s\n", beneath.refused);
    // Each missing level made in the one before, held from then on; none reached through a link.
    OutputTree& tree = anchor->Tree();
    OutputTree::Lease at = tree.Again(beneath.folder.Folder());
    const std::string& rest = beneath.rest;
    bool createdLast = false;
    for (std::size_t from = 0; from < rest.size();) {
      std::size_t end = rest.find('/', from);
      if (end == std::string::npos) end = rest.size();
      const std::string part = rest.substr(from, end - from);
      const bool last = end == rest.size();
      from = end + 1;
      OutputTree::Lease next;
      int failure = tree.HoldChild(at, part, next);
      createdLast = false;
      if (failure == ENOENT) {
        // Parents get the default mode, as create_directories gives them; the folder asked for 0770.
        const std::string shown = last ? path.path : JoinKey(at->key, part);
        failure = tree.Make(at, part, last ? 0770 : 0777, true, shown);
        createdLast = failure == 0;
        // Made by the run (or by another of its threads just now), or the name is another's.
        if (failure == 0 || failure == EEXIST) failure = tree.HoldChild(at, part, next, true);
      }
      if (failure != 0) return Failed("ERROR: Unable to create directories - %s\n", failure);
      at = std::move(next);
    }
    if (made) *made = createdLast;
    return true;
  }
  std::error_code ec;
  const bool created = fs::create_directories(path.path, ec);
  if (ec) return Failed("ERROR: Unable to create directories - %s\n", ec.value());
  if (created) {
    RestrictNewFolder(path.path);
    if (made) *made = true;
    return true;
  }
  if (fs::is_directory(path.path, ec)) return true;
  errno = ENOTDIR;  // something else is there
  return false;
}

}  // namespace OVFileSystem

std::string MakeNewFolderUnderFreeName(const OVFileSystem::OutputAnchor* anchor, const std::string& dir,
                                       const std::string& base, const std::string& suffix,
                                       const std::function<int(const std::string& path)>& make, int* error) {
  // Only EEXIST says the name itself is taken: ENOTDIR or ELOOP from a mkdir tell of a folder
  // above it, which no other name mends.
  int cause = 0;
  const std::string made = MakeUnderFreeName(
      dir, base, suffix,
      [&](const std::string& candidate) {
        cause = make ? make(candidate) : OVFileSystem::CreateNewFolder(anchor, candidate);
        return cause == 0 || cause == EEXIST ? cause : EIO;  // EIO: not a taken name
      },
      nullptr);
  if (error) *error = made.empty() ? cause : 0;
  return made;
}

int MakeProviderRoot(const OVFileSystem::OutputAnchor* anchor, std::string& root, bool fresh) {
  if (!fresh) {
    if (OVFileSystem::CreateFolderTree(anchor, OVPath(std::make_shared<OVFileSystem::OVPathTraitsFile>(), root))) return 0;
    return errno != 0 ? errno : ENOTDIR;
  }
  const fs::path planned(root);
  int error = 0;
  const std::string made = MakeNewFolderUnderFreeName(anchor, planned.parent_path().string(),
                                                      planned.filename().string(), std::string(), nullptr, &error);
  if (made.empty()) return error != 0 ? error : EIO;
  root = made;
  return 0;
}

}  // namespace OrvaneMIMEEngineCommon

namespace OrvaneMIMEEngineCommon::OVFileSystem {

int RemoveOutputFileHeld(const OutputAnchor* anchor, const std::string& path, int fd) {
  // Only while the name reaches the very file held: what someone put at it since stays.
  const int place = OutputFileInPlace(anchor, path, fd);
  if (place == 0) return RemoveOutputFile(anchor, path);
  // Its folder went with it: the file begun there is still the run's to take back, in the folder
  // the tree holds wherever it went.
  if (anchor && (place == kErrorFolderReplaced || place == kErrorOutputFolderGone)) {
    const std::string key = TreeKey(path);
    const std::size_t slash = key.rfind('/');
    if (slash != std::string::npos && slash > 0) anchor->Tree().RemoveHeldIn(key.substr(0, slash), key.substr(slash + 1), fd);
  }
  return place;
}

}  // namespace OrvaneMIMEEngineCommon::OVFileSystem
