#include "core/OVFileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <unordered_map>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <deque>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/ErrorOutput.h"
#include "core/OVDataStream.h"
#include "core/Romaniser.h"
#include "core/TextConversion.h"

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

std::mutex hookMutex;
std::function<void(const std::string&)> folderMadeHook, folderMakeGapHook;
OVFileSystem::VolumeHooks volumeHooks;
std::atomic<bool> volumeHooksSet{false};

OVFileSystem::VolumeHooks CurrentVolumeHooks() {
  if (!volumeHooksSet.load(std::memory_order_relaxed)) return {};
  std::lock_guard<std::mutex> lock(hookMutex);
  return volumeHooks;
}

// fstat/fstatat as the tree sees them: what a test makes a volume report.
int StatAt(int dirfd, const char* name, struct stat& st, int flags) {
  if (::fstatat(dirfd, name, &st, flags) != 0) return errno;
  if (volumeHooksSet.load(std::memory_order_relaxed)) {
    const auto hooks = CurrentVolumeHooks();
    if (hooks.status) hooks.status(st);
  }
  return 0;
}

int StatOf(int fd, struct stat& st) { return StatAt(fd, "", st, AT_EMPTY_PATH); }

void CallHook(const std::function<void(const std::string&)>& which, const std::string& path) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(hookMutex);
    hook = which;
  }
  if (hook) hook(path);
}

}  // namespace

namespace OVFileSystem {

// What tells a file or folder from one made anew at its place once the first is gone: the
// file system's handle of it (its inode and generation), else its birth time; empty when the
// system gives neither. Never throws.
std::string IdentityStamp(int fd);

struct HeldFolder {
  std::shared_ptr<HeldFolder> parent;  // null for the top
  std::string name;                    // its name in the parent
  std::string key;                     // its path, as the tree knows it
  int fd = -1;                         // O_PATH; open while used, and a few after
  dev_t dev = 0;
  ino_t ino = 0;
  std::string stamp;  // IdentityStamp when it was first held
  int uses = 0;       // pins and open children
  bool idle = false;  // open, unused, in the tree's idle list
  std::list<HeldFolder*>::iterator idleAt;
  std::atomic<int> lost{0};  // why it takes nothing more, once found gone
  std::atomic<bool> ends{false};  // its loss ends the run: the run's root or the top
  bool byPath = false;       // a top asked by its path
  // Closed when not in use and opened again by its name: only where the volume keeps inode
  // numbers across a close and a stamp tells the very folder from one made anew there.
  bool closable = false;
};

namespace {

// Entries the tree makes are first made under a name no one can guess.
std::string HiddenName() {
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
    static std::atomic<std::uint64_t> counter{0};
    bits = (static_cast<std::uint64_t>(::getpid()) << 32) ^ ++counter ^
           static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&bits));
  }
  char text[32];
  std::snprintf(text, sizeof text, ".orv-%016llx", static_cast<unsigned long long>(bits));
  return text;
}

// Whether the folder `fd` holds no entry. 0 when empty, ENOTEMPTY, or the errno. Read through
// `fd` itself when it was opened for reading, else through a descriptor of its own.
int EmptyFolder(int fd) {
  const bool readable = (::fcntl(fd, F_GETFL) & O_PATH) == 0;
  const int dir = readable ? fd : ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errno;
  alignas(8) char buffer[1024];
  int result = 0;
  for (;;) {
    const long got = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (got < 0) {
      result = errno;
      break;
    }
    if (got == 0) break;
    for (long at = 0; at < got;) {
      struct Entry {
        std::uint64_t ino;
        std::int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      const auto* entry = reinterpret_cast<const Entry*>(buffer + at);
      if (std::strcmp(entry->name, ".") != 0 && std::strcmp(entry->name, "..") != 0) result = ENOTEMPTY;
      at += entry->reclen;
    }
    if (result != 0) break;
  }
  if (dir != fd) ::close(dir);
  return result;
}

}  // namespace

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
      Volume(fd, st.st_dev);
    }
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
  Lease Nearest(const HeldFolder& base, const std::string& key, std::string& rest, int& refused) {
    refused = 0;
    Lease lease;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::string probe = key;
      for (;;) {
        if (auto found = folders_.find(probe); found != folders_.end()) {
          if ((refused = Pin(*found->second)) == 0) lease = Lease(this, found->second);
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
    refused = Check(*lease.operator->());
    if (refused != 0) return Lease();
    return lease;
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
    bool renameRefused = !rules.renameNoReplace;
    int error = renameRefused ? 0 : MakeHidden(parent, name, mode, rules, shownPath, fd, made, renameRefused);
    if (renameRefused) {
      // No rename without replace here (told once per volume), or one the volume refused
      // otherwise (a share that will not rename an open folder): made at the name itself.
      if (error == EINVAL || error == ENOSYS) rules.renameNoReplace = false;
      error = MakeAtName(parent, name, mode, rules, shownPath, fd, made);
    }
    if (error == kErrorFolderReplaced) {
      // Ours was at the name and went at once: never made again there, and
      // what stands there now is another's, so the name is taken.
      Register(parent, name, key, -1, 0);
      return EEXIST;
    }
    if (error != 0) return error;
    Register(parent, name, key, fd, 0, &made);
    making.unlock();
    CallHook(folderMadeHook, shownPath);
    return 0;
  }

  // Still in place: each folder from `folder` up to the top still at its name
  // in its parent (the top, when asked by its path, at its path). 0, the loss
  // of the highest folder found gone, or EACCES/EPERM from a folder that
  // refuses the look. `folder` is pinned: its parents are open.
  static int Check(HeldFolder& folder) {
    int found = 0;
    for (HeldFolder* at = &folder; at; at = at->parent.get()) {
      int lost = at->lost.load(std::memory_order_relaxed);
      if (lost == 0) {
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
        }
      }
      if (lost != 0) found = lost;
    }
    return found;
  }

  void MarkEnds(HeldFolder& folder) {
    std::lock_guard<std::mutex> lock(mutex_);
    folder.ends = true;
  }

  // Whether the volume of the entry `fd` (on device `dev`) keeps inode numbers across a close.
  bool KeepsInodes(int fd, dev_t dev) { return Volume(fd, dev).inodes; }

 private:
  // How many folders not in use stay open (with the folders above them): the
  // run writes one folder at a time, and the one it just left is the parent
  // of the next it makes, or near it.
  static constexpr std::size_t kIdleOpen = 1;

  // The rules of the volume `dev` (`fd` one of its entries), decided the first
  // time the tree meets it.
  VolumeRules& Volume(int fd, dev_t dev) {
    std::lock_guard<std::mutex> lock(volumesMutex_);
    auto found = volumes_.find(dev);
    if (found != volumes_.end()) return found->second;
    struct statfs info {};
    unsigned long type = ::fstatfs(fd, &info) == 0 ? static_cast<unsigned long>(info.f_type) & 0xffffffffUL : 0;
    const VolumeHooks hooks = CurrentVolumeHooks();
    if (hooks.kind) type = hooks.kind(type);
    VolumeRules rules = RulesForVolume(type);
    if (hooks.noReplaceRename) rules.renameNoReplace = false;
    return volumes_.emplace(dev, rules).first->second;
  }

  // Whether the folder just opened (`fd`) can be the one made with `mode`:
  // empty, and by what the volume truly reports, ours and with no permission
  // bit beyond those asked (umask and default ACLs only take bits away).
  // 0 when it can, ESTALE when it cannot, else why it could not be asked (EMFILE).
  static int MadeByUs(int fd, unsigned mode, const VolumeRules& rules, struct stat& st) {
    if (const int error = StatOf(fd, st)) return error;
    if (!S_ISDIR(st.st_mode)) return ESTALE;
    if (rules.owners && st.st_uid != ::geteuid()) return ESTALE;
    if (rules.modes && (st.st_mode & 0777 & ~mode) != 0) return ESTALE;
    // Where owners are real, only the same user could have put it there, and an empty folder of
    // theirs looks like ours anyway: emptiness tells something only where owners are made up.
    if (rules.owners) return 0;
    const int empty = EmptyFolder(fd);
    return empty == ENOTEMPTY ? ESTALE : empty;
  }

  // A folder just made, opened for reading where it can be (its emptiness is then read through
  // the descriptor the tree keeps, with no second one), else as a path.
  static int OpenFolder(int parent, const std::string& name) {
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && (errno == EACCES || errno == EPERM))
      fd = ::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return fd >= 0 ? fd : -errno;
  }

  // Made under a hidden name, held and checked there, then renamed to `name`
  // with no replace and found there. 0 with `fd`, EEXIST when the name is
  // taken, or why not; `renameRefused` when the rename failed otherwise
  // (EINVAL: the volume has no such rename).
  int MakeHidden(const Lease& parent, const std::string& name, unsigned mode, const VolumeRules& rules,
                 const std::string& shownPath, int& fd, struct stat& st, bool& renameRefused) {
    for (int tries = 0; tries < 8; ++tries) {
      const std::string hidden = HiddenName();
      if (::mkdirat(parent->fd, hidden.c_str(), mode) != 0) {
        if (errno == EEXIST) continue;
        return errno;
      }
      CallHook(folderMakeGapHook, shownPath);
      const int opened = OpenFolder(parent->fd, hidden);
      if (opened < 0) {
        const int error = -opened;
        if (error == ENOENT || error == ENOTDIR || error == ELOOP) continue;  // taken away: not ours to touch
        ::unlinkat(parent->fd, hidden.c_str(), AT_REMOVEDIR);  // ours, and empty (EMFILE, ENOMEM)
        return error;
      }
      if (const int error = MadeByUs(opened, mode, rules, st)) {
        ::close(opened);
        if (error == ESTALE) continue;  // swapped in under the hidden name: left as it is
        ::unlinkat(parent->fd, hidden.c_str(), AT_REMOVEDIR);  // only an empty folder goes
        return error;
      }
      // Gives the held folder back its hidden name's place: removed only while it is the one held.
      auto drop = [&] {
        struct stat there {};
        if (::fstatat(parent->fd, hidden.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && there.st_dev == st.st_dev &&
            there.st_ino == st.st_ino)
          ::unlinkat(parent->fd, hidden.c_str(), AT_REMOVEDIR);
        ::close(opened);
      };
      const bool unsupported = CurrentVolumeHooks().noReplaceRename;
      if (unsupported || ::renameat2(parent->fd, hidden.c_str(), parent->fd, name.c_str(), RENAME_NOREPLACE) != 0) {
        const int error = unsupported ? EINVAL : errno;
        drop();
        if (error == EEXIST || error == ENOTEMPTY) return EEXIST;
        // A name too long or a folder full is told by the make at the name as well.
        renameRefused = true;
        return error;
      }
      struct stat there {};
      if (::fstatat(parent->fd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || there.st_dev != st.st_dev ||
          there.st_ino != st.st_ino) {
        ::close(opened);
        return kErrorFolderReplaced;  // ours was at the name and was moved away at once
      }
      fd = opened;
      return 0;
    }
    return EEXIST;
  }

  // Made at `name` itself, then opened and checked: where the volume has no
  // rename without replace. 0 with `fd`, EEXIST for anything at the name, or
  // why not; a folder at the name that cannot be the one made is not taken.
  int MakeAtName(const Lease& parent, const std::string& name, unsigned mode, const VolumeRules& rules,
                 const std::string& shownPath, int& fd, struct stat& st) {
    if (::mkdirat(parent->fd, name.c_str(), mode) != 0) return errno;
    CallHook(folderMakeGapHook, shownPath);
    const int opened = OpenFolder(parent->fd, name);
    if (opened < 0) {
      const int error = -opened;
      // Gone or swapped for something else at once: not ours any more.
      return error == ENOENT || error == ENOTDIR || error == ELOOP ? kErrorFolderReplaced : error;
    }
    if (const int error = MadeByUs(opened, mode, rules, st)) {
      ::close(opened);
      return error == ESTALE ? kErrorFolderReplaced : error;
    }
    fd = opened;
    return 0;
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
      folder->stamp = IdentityStamp(fd);
      folder->closable = Volume(fd, st.st_dev).inodes && !folder->stamp.empty();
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
    folder->uses = 1;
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
      if (error == 0 && ::fstat(fd, &st) != 0) error = errno;
      if (error == 0 && (st.st_dev != folder.dev || st.st_ino != folder.ino || IdentityStamp(fd) != folder.stamp))
        error = ENOENT;
      if (error != 0) {
        if (fd >= 0) ::close(fd);
        Unpin(*folder.parent);
        if (error != ENOENT && error != ENOTDIR && error != ELOOP) return error;
        const int lost = folder.ends ? kErrorOutputFolderGone : kErrorFolderReplaced;
        folder.lost.store(lost);
        return lost;
      }
      folder.fd = fd;  // the parent's pin stays, for its open child
    } else if (folder.idle) {
      idle_.erase(folder.idleAt);
      folder.idle = false;
    }
    ++folder.uses;
    return 0;
  }

  // Called locked.
  void Unpin(HeldFolder& folder) {
    // One the volume gives no way to know again stays open: its descriptor is what knows it.
    if (--folder.uses > 0 || !folder.parent || folder.fd < 0 || !folder.closable) return;
    idle_.push_front(&folder);
    folder.idle = true;
    folder.idleAt = idle_.begin();
    while (idle_.size() > kIdleOpen) {
      HeldFolder* last = idle_.back();
      idle_.pop_back();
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
  std::list<HeldFolder*> idle_;  // most recently used first
};

}  // namespace OVFileSystem

namespace {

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
Beneath Below(const OVFileSystem::OutputAnchor* anchor, const std::string& path) {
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
  found.folder = anchor->Tree().Nearest(base, key, found.rest, found.refused);
  return found;
}

// The folder that holds the last element of `beneath.rest`, each folder on the way held, and
// that element's name. 0 or the errno.
int ParentOf(Beneath& beneath, OutputTree::Lease& parent, std::string& name) {
  const std::string& rest = beneath.rest;
  parent = beneath.anchor->Tree().Again(beneath.folder.Folder());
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
int AtParent(const OVFileSystem::OutputAnchor* anchor, const std::string& path, Op op) {
  Beneath beneath = Below(anchor, path);
  if (!beneath.anchor) return op(AT_FDCWD, path.c_str());
  if (beneath.refused != 0) return beneath.refused;
  if (beneath.rest.empty()) return op(beneath.folder->fd, ".");  // the folder itself
  OutputTree::Lease parent;
  std::string name;
  if (const int error = ParentOf(beneath, parent, name)) return error;
  if (name == "..") return EINVAL;
  return op(parent->fd, name.c_str());
}

// mkdir(2) of the last element; 0 or the errno. A folder made below a held
// one is held from then on (`hold`), unless it is a probe.
int MakeFolderAt(const OVFileSystem::OutputAnchor* anchor, const std::string& path, unsigned mode, bool hold = true) {
  Beneath beneath = Below(anchor, path);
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

int OutputAnchor::GoneError() const {
  OutputTree::Lease held;
  if (!pinned_)
    if (const int refused = tree_->PinHeld(folder_, held)) return refused;
  return OutputTree::Check(*folder_);
}

namespace {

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

}  // namespace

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
    error = folder.parent ? StatAt(folder.parent->fd, folder.name.c_str(), there, AT_SYMLINK_NOFOLLOW)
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
  });
}

EntryIdentity EntryIdentity::Of(int fd, bool hold, const OutputAnchor* within) {
  EntryIdentity identity;
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return identity;
  identity.known_ = true;
  identity.dev_ = st.st_dev;
  identity.ino_ = st.st_ino;
  identity.kind_ = st.st_mode & S_IFMT;
  bool inodes = false;
  if (within) {
    inodes = within->Tree().KeepsInodes(fd, st.st_dev);  // a volume the tree met already
  } else {
    struct statfs info {};
    unsigned long type = ::fstatfs(fd, &info) == 0 ? static_cast<unsigned long>(info.f_type) & 0xffffffffUL : 0;
    if (const auto hooks = CurrentVolumeHooks(); hooks.kind) type = hooks.kind(type);
    inodes = RulesForVolume(type).inodes;
  }
  identity.stamp_ = IdentityStamp(fd);
  const bool lasts = inodes && !identity.stamp_.empty();
  if (hold || !lasts) {
    // Nothing the volume keeps tells it again once closed: held open, its inode stays the same.
    // The stamp stays for a Lasting look.
    identity.held_ = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_PATH | O_CLOEXEC);
    if (identity.held_ < 0) identity.held_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (identity.held_ < 0 && !lasts) identity.known_ = false;  // nothing can tell it again: never taken for it
  }
  return identity;
}

EntryIdentity EntryIdentity::Lasting() const {
  EntryIdentity lasting;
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
      kind_(other.kind_),
      dev_(other.dev_),
      ino_(other.ino_),
      stamp_(std::move(other.stamp_)),
      held_(std::exchange(other.held_, -1)) {}

EntryIdentity& EntryIdentity::operator=(EntryIdentity&& other) noexcept {
  if (this != &other) {
    if (held_ >= 0) ::close(held_);
    known_ = std::exchange(other.known_, false);
    lasting_ = other.lasting_;
    kind_ = other.kind_;
    dev_ = other.dev_;
    ino_ = other.ino_;
    stamp_ = std::move(other.stamp_);
    held_ = std::exchange(other.held_, -1);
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
  if (lasting_) return (st.st_mode & S_IFMT) == kind_ && (stamp_.empty() || IdentityStamp(fd) == stamp_);
  if (!Matches(st)) return false;
  return held_ >= 0 || IdentityStamp(fd) == stamp_;
}

bool EntryIdentity::Removed() const {
  // A link count may be made up (FUSE); the kernel's own name of the entry is not.
  struct stat st {};
  return held_ >= 0 && (StatOf(held_, st) != 0 || st.st_nlink == 0 || PathOfDescriptor(held_).empty());
}

void SetFolderMadeHook(std::function<void(const std::string& path)> hook) {
  std::lock_guard<std::mutex> lock(hookMutex);
  folderMadeHook = std::move(hook);
}

void SetFolderMakeGapHook(std::function<void(const std::string& path)> hook) {
  std::lock_guard<std::mutex> lock(hookMutex);
  folderMakeGapHook = std::move(hook);
}

VolumeRules RulesForVolume(unsigned long type) {
  // The types of <linux/magic.h>. Local POSIX file systems report what was
  // made; everything else (FAT, exFAT, NTFS, FUSE, CIFS, network and unknown
  // kinds) may show fixed modes and owners and new inode numbers after a
  // close. NFS keeps inode numbers but may squash owners.
  struct Row {
    unsigned long type;
    VolumeRules rules;
  };
  static constexpr VolumeRules kLocal{true, true, true, true};
  static constexpr Row kRows[] = {
      {0xef53, kLocal},      // ext2, ext3, ext4
      {0x58465342, kLocal},  // xfs
      {0x9123683e, kLocal},  // btrfs
      {0x01021994, kLocal},  // tmpfs
      {0x858458f6, kLocal},  // ramfs
      {0xf2f52010, kLocal},  // f2fs
      {0x794c7630, kLocal},  // overlayfs
      {0x2fc12fc1, kLocal},  // zfs
      {0xca451a4e, kLocal},  // bcachefs
      {0x3153464a, kLocal},  // jfs
      {0x52654973, kLocal},  // reiserfs
      {0x6969, {true, false, true, true}},  // nfs
  };
  for (const Row& row : kRows)
    if (row.type == type) return row.rules;
  return VolumeRules{false, false, false, true};
}

void SetVolumeHooks(VolumeHooks hooks) {
  std::lock_guard<std::mutex> lock(hookMutex);
  const bool any = hooks.kind || hooks.status || hooks.noHandles || hooks.noReplaceRename;
  volumeHooks = std::move(hooks);
  volumeHooksSet.store(any);
}

std::string IdentityStamp(int fd) {
  struct {
    struct file_handle handle;
    unsigned char bytes[MAX_HANDLE_SZ];
  } found{};
  found.handle.handle_bytes = MAX_HANDLE_SZ;
  int mount = 0;
  if (!CurrentVolumeHooks().noHandles &&
      ::name_to_handle_at(fd, "", &found.handle, &mount, AT_EMPTY_PATH) == 0) {
    std::string stamp = "h" + std::to_string(found.handle.handle_type) + ":";
    stamp.append(reinterpret_cast<const char*>(found.handle.f_handle), found.handle.handle_bytes);
    return stamp;
  }
  struct statx born {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &born) == 0 && (born.stx_mask & STATX_BTIME) != 0)
    return "b" + std::to_string(born.stx_btime.tv_sec) + "." + std::to_string(born.stx_btime.tv_nsec);
  return std::string();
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
  Beneath beneath = Below(above.get(), dir);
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
                   struct stat* opened) {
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

int OpenInputFile(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 && errno == ENXIO) {
    // A socket, or a pipe or device that cannot be opened so: told by what it is.
    const bool told = ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
    errno = told ? NotRegularFileError(st.st_mode) : ENXIO;
    return -1;
  }
  if (fd < 0) return -1;
  const int refused = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : NotRegularFileError(st.st_mode);
  if (refused == 0) return fd;
  ::close(fd);
  errno = refused;
  return -1;
}

int OutputEntryStatus(const OutputAnchor* anchor, const std::string& path, struct stat& st, bool* folderReached) {
  bool reached = false;
  const int error = AtParent(anchor, path, [&](int dirfd, const char* name) {
    reached = true;
    return ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
  });
  if (folderReached) *folderReached = reached;
  return error;
}

int OutputFileInPlace(const OutputAnchor* anchor, const std::string& path, int fd) {
  struct stat held {};
  if (::fstat(fd, &held) != 0) return errno;
  if (!anchor) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? kErrorReplaced : errno;
    return st.st_dev == held.st_dev && st.st_ino == held.st_ino ? 0 : kErrorReplaced;
  }
  Beneath beneath = Below(anchor, path);
  if (beneath.refused != 0) return beneath.refused;
  OutputTree::Lease parent;
  std::string name;
  if (const int error = ParentOf(beneath, parent, name)) return error == ENOENT ? kErrorFolderReplaced : error;
  struct stat st {};
  if (::fstatat(parent->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT || errno == ENOTDIR ? kErrorReplaced : errno;
  return st.st_dev == held.st_dev && st.st_ino == held.st_ino ? 0 : kErrorReplaced;
}

int OutputPathInPlace(const OutputAnchor* anchor, const std::string& path) {
  struct stat st {};
  // Only a file or a folder is what the run made: a link, a pipe or a device at the name is not.
  auto made = [&st] { return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) ? 0 : NotRegularFileError(st.st_mode); };
  if (!anchor) return ::lstat(path.c_str(), &st) == 0 ? made() : errno;
  Beneath beneath = Below(anchor, path);
  if (beneath.refused != 0 || beneath.rest.empty()) return beneath.refused;
  OutputTree::Lease parent;
  std::string name;
  if (const int error = ParentOf(beneath, parent, name)) return error;
  return ::fstatat(parent->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? made() : errno;
}

int RemoveOutputFile(const OutputAnchor* anchor, const std::string& path) {
  return AtParent(anchor, path, [](int dirfd, const char* name) { return ::unlinkat(dirfd, name, 0) == 0 ? 0 : errno; });
}

int RenameOutputFile(const OutputAnchor* anchor, const std::string& from, const std::string& to) {
  return AtParent(anchor, from, [anchor, &to](int fromFolder, const char* fromName) {
    return AtParent(anchor, to, [fromFolder, fromName](int toFolder, const char* toName) {
      return ::renameat(fromFolder, fromName, toFolder, toName) == 0 ? 0 : errno;
    });
  });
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
  return AtParent(anchor, from, [anchor, &to](int fromFolder, const char* fromName) {
    return AtParent(anchor, to, [fromFolder, fromName](int toFolder, const char* toName) {
      if (::renameat2(fromFolder, fromName, toFolder, toName, RENAME_NOREPLACE) == 0) return 0;
      if (errno != EINVAL && errno != ENOSYS) return errno;
      // A file system without the flag: a second name made where none is, the first one removed.
      if (::linkat(fromFolder, fromName, toFolder, toName, 0) != 0) return errno;
      ::unlinkat(fromFolder, fromName, 0);
      return 0;
    });
  });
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


bool NameTakenByOther(int error) {
  return error == EEXIST || error == ELOOP || error == EISDIR || error == ENOTDIR || error == ENXIO ||
         error == kErrorOtherNames || (error & ~static_cast<int>(S_IFMT)) == kErrorNotRegularFile;
}

std::string FileErrorText(int error) {
  if ((error & ~static_cast<int>(S_IFMT)) == kErrorNotRegularFile) {
    const char* kind = "not a file";
    switch (error & S_IFMT) {
      case S_IFIFO: kind = "FIFO"; break;
      case S_IFCHR: kind = "character device"; break;
      case S_IFBLK: kind = "block device"; break;
      case S_IFSOCK: kind = "socket"; break;
      case S_IFLNK: kind = "symbolic link"; break;
      default: break;
    }
    return std::string("Not a regular file (") + kind + ")";
  }
  switch (error) {
    case kErrorOtherNames: return "The file has another name (a hard link)";
    case kErrorReplaced: return "The file was moved, removed or replaced during the run";
    case kErrorOutputFolderGone: return "The output folder was moved or removed during the run";
    case kErrorOutsideOutputFolder: return "The path does not lie below the output folder";
    case kErrorFolderReplaced: return "A folder of the output was moved, removed or replaced during the run";
    default: return std::generic_category().message(error);
  }
}

namespace {

class OutputCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "output"; }
  std::string message(int error) const override { return FileErrorText(error); }
  std::error_condition default_error_condition(int error) const noexcept override {
    // An errno value is what the system's own code is; ours have no equivalent.
    if (error > 0 && error < kErrorNotRegularFile) return std::error_condition(error, std::generic_category());
    return std::error_condition(error, *this);
  }
};

}  // namespace

const std::error_category& output_category() {
  static const OutputCategory category;
  return category;
}

bool IsFileErrorCode(const std::error_code& code) {
  return code.category() == std::generic_category() || code.category() == std::system_category() ||
         code.category() == output_category();
}

std::uint64_t RaiseOpenFileLimit() {
  constexpr rlim_t kCeiling = 65536;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? kCeiling : std::min(limit.rlim_max, kCeiling);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    struct rlimit raised = limit;
    raised.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::wstring SafePathElement(std::wstring name) {
  std::erase(name, L'\0');
  for (wchar_t& c : name) {
    if (c == L'/') c = L'\u2215';  // DIVISION SLASH, as CleanFileName does
    else if (c == L'\\') c = L'_';
  }
  if (name == L"." || name == L"..") name.insert(0, L"_");
  return name;
}

// Whether an absolute path without links or dots lies on a kernel pseudo file system.
static bool OnPseudoFileSystem(const fs::path& normal) {
  // devtmpfs cannot be told from a tmpfs by its type: /dev goes by its name.
  auto it = normal.begin();
  if (it != normal.end() && *it == "/" && ++it != normal.end() && *it == "dev") return true;
  struct statfs info {};
  if (::statfs(normal.c_str(), &info) != 0) return false;
  // The types of <linux/magic.h>.
  static constexpr unsigned long kPseudo[] = {
      0x9fa0,      // proc
      0x62656572,  // sysfs
      0x1cd1,      // devpts
      0x64626720,  // debugfs
      0x74726163,  // tracefs
      0x27e0eb,    // cgroup
      0x63677270,  // cgroup2
      0x73636673,  // securityfs
      0xcafe4a11,  // bpf
      0x6165676c,  // pstore
      0x62656570,  // configfs
      0x65735543,  // fusectl
      0xde5e81e4,  // efivarfs
      0x42494e4d,  // binfmt_misc
      0xf97cff8c,  // selinuxfs
      0x19800202,  // mqueue
      0x6e736673,  // nsfs
  };
  const auto type = static_cast<unsigned long>(info.f_type) & 0xffffffffUL;
  return std::find(std::begin(kPseudo), std::end(kPseudo), type) != std::end(kPseudo);
}

bool IsVirtualFileSystemPath(const std::string& path) {
  if (path.empty()) return false;
  // Resolved link by link, and every step counts, not only where it ends: a
  // link to /dev names the same folder, and /proc/self/cwd leads out of /proc
  // to a folder that is another one for every process that reads it.
  fs::path absolute(path);
  if (absolute.is_relative()) {
    std::error_code ec;
    absolute = fs::current_path(ec) / absolute;
  }
  std::deque<fs::path> left(absolute.begin(), absolute.end());
  fs::path at("/");
  int links = 0;
  while (!left.empty()) {
    const fs::path part = left.front();
    left.pop_front();
    if (part.empty() || part == "/" || part == ".") continue;
    if (part == "..") {
      at = at.parent_path();
      continue;
    }
    const fs::path next = at / part;
    if (OnPseudoFileSystem(next)) return true;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) return false;  // not there (yet): nothing below it is
    if (!S_ISLNK(st.st_mode)) {
      at = next;
      continue;
    }
    std::error_code ec;
    const fs::path target = fs::read_symlink(next, ec);
    if (ec || ++links > 40) return false;  // the system's own limit: it would not resolve either
    if (target.is_absolute()) at = "/";
    left.insert(left.begin(), target.begin(), target.end());
  }
  return OnPseudoFileSystem(at);
}

std::string FitPathElement(const std::string& dir, const std::string& name, std::size_t suffix, std::size_t room) {
  const std::size_t used = dir.size() + 1 + suffix + room;
  const std::size_t left = used < kMaxPathBytes ? kMaxPathBytes - used : 0;
  // An eighth of what is left (at least a short name): the levels below, however many, find room too.
  const std::size_t share = std::max(left / 8, std::min<std::size_t>(left, 24));
  const std::size_t limit =
      std::min(suffix < kMaxPathElementBytes ? kMaxPathElementBytes - suffix : std::size_t{0}, share);
  if (name.size() <= limit && name.size() <= left) return name;
  // FNV-1a over the whole name: what tells apart names cut to the same start.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const unsigned char c : name) hash = (hash ^ c) * 0x100000001b3ULL;
  char tag[16];
  std::snprintf(tag, sizeof tag, "~%08x", static_cast<unsigned>(hash ^ (hash >> 32)));
  std::string extension;
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0 && name.size() - dot <= 16) extension = name.substr(dot);
  const std::size_t tail = std::strlen(tag) + extension.size();
  if (limit < tail + 1) return std::string();
  std::size_t keep = std::min(limit - tail, dot != std::string::npos && !extension.empty() ? dot : name.size());
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;  // not inside a character
  if (keep == 0) return std::string();
  return name.substr(0, keep) + tag + extension;
}

std::string NumberedName(const std::string& base, std::uint64_t n, const std::string& suffix) {
  if (n == 0) return base + suffix;
  return base + " (" + std::to_string(n) + ")" + suffix;
}

std::wstring NumberedName(const std::wstring& base, std::uint64_t n, const std::wstring& suffix) {
  if (n == 0) return base + suffix;
  return base + L" (" + std::to_wstring(n) + L")" + suffix;
}

std::string MakeUnderFreeName(const std::function<std::string(std::uint64_t n)>& name,
                              const std::function<int(const std::string& path)>& make, int* error) {
  int last = 0;
  for (std::uint64_t n = 0; n < kFreeNameTries; ++n) {
    std::string path = name(n);
    last = make(path);
    if (last == 0) {
      if (error) *error = 0;
      return path;
    }
    if (!NameTakenByOther(last)) break;
  }
  if (error) *error = last;
  return std::string();
}

std::string MakeUnderFreeName(const std::string& dir, const std::string& base, const std::string& suffix,
                              const std::function<int(const std::string& path)>& make, int* error) {
  return MakeUnderFreeName(
      [&](std::uint64_t n) {
        // As fs::path's operator/ joins them (the name holds no slash).
        const std::string name = NumberedName(base, n, suffix);
        return dir.empty() ? name : dir.back() == '/' ? dir + name : dir + '/' + name;
      },
      make, error);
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

std::string PlannedOutputPath(const std::string& dir, const std::wstring& name, const std::wstring& ext) {
  const std::string suffix = ext.empty() ? std::string() : "." + WStringToUTF8(SafePathElement(ext));
  // Room for the suffix and a number in brackets.
  const std::string base = FitPathElement(dir, WStringToUTF8(SafePathElement(name)), suffix.size() + 24);
  return (fs::path(dir) / (base + suffix)).string();
}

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

namespace {

size_t Utf8Length(wchar_t c) {
  const auto u = static_cast<std::uint32_t>(c);
  return u < 0x80 ? 1 : u < 0x800 ? 2 : u < 0x10000 ? 3 : 4;
}

// Room for " (N)" and an extension within the 255-byte limit of Linux file names.
constexpr size_t kMaxNameBytes = 128;
constexpr size_t kCutNameBytes = 125;

}  // namespace

std::wstring CleanFileName(const std::wstring& name) {
  std::wstring out = Romanise(name);
  for (wchar_t& c : out) {
    switch (c) {
      case L'/': c = L'\u2215'; break;
      case L':': case L'\\': case L'<': case L'>': case L'|': case L'?': case L'"': case L'*': case L'~':
      case L'\'':
        c = L'_';
        break;
      default:
        if (static_cast<std::uint32_t>(c) < 0x20 || c == 0x7F) c = L'_';  // a NUL would cut the path
    }
  }
  size_t first = 0, last = out.size();
  while (first < last && std::iswspace(static_cast<wint_t>(out[first]))) ++first;
  while (last > first && std::iswspace(static_cast<wint_t>(out[last - 1]))) --last;
  out = out.substr(first, last - first);
  if (!out.empty() && out[0] == L'.') out.insert(out.begin(), L'_');
  // Cut by UTF-8 bytes, after "/" became the 3-byte U+2215, on a character boundary.
  size_t bytes = 0;
  for (wchar_t c : out) bytes += Utf8Length(c);
  if (bytes > kMaxNameBytes) {
    size_t keep = 0, used = 0;
    while (keep < out.size() && used + Utf8Length(out[keep]) <= kCutNameBytes) used += Utf8Length(out[keep++]);
    out = out.substr(0, keep);
    while (!out.empty() && std::iswspace(static_cast<wint_t>(out.back()))) out.pop_back();
    out += L"...";
  }
  // Nothing romanisable: a visible name instead of "" (which would give hidden files like ".eml").
  if (out.empty()) out = L"Untitled";
  return out;
}

std::wstring ReplaceTailWithLetterNumber(const std::wstring& name, std::int64_t number) {
  std::wstring letters;
  for (char c : std::to_string(number)) letters += static_cast<wchar_t>(c + 17);
  if (name.size() < letters.size()) throw std::out_of_range("ReplaceTailWithLetterNumber: name shorter than number");
  std::wstring result = name;
  result.replace(result.size() - letters.size(), letters.size(), letters);
  return result;
}

}  // namespace OrvaneMIMEEngineCommon

namespace OrvaneMIMEEngineCommon::OVFileSystem {

int RemoveOutputFileHeld(const OutputAnchor* anchor, const std::string& path, int fd) {
  // Only while the name reaches the very file held: what someone put at it since stays.
  if (const int place = OutputFileInPlace(anchor, path, fd)) return place;
  return RemoveOutputFile(anchor, path);
}

}  // namespace OrvaneMIMEEngineCommon::OVFileSystem
