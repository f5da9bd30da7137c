#include "core/HeldFolders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/DescriptorRelief.h"
#include "core/FolderMaking.h"
#include "core/KernelPath.h"
#include "core/OVFileSystem.h"
#include "core/OutputTreeSeam.h"
#include "core/PlaceChecks.h"

namespace OrvaneMIMEEngineCommon::OVFileSystem {

namespace {

bool ShortOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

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

}  // namespace

std::string TreeKey(std::string_view path) {
  if (IsTreeKey(path)) return std::string(path);
  std::string key;
  key.reserve(path.size());
  if (!path.empty() && path.front() == '/') key.push_back('/');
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
  std::string key;
  key.reserve(folder.size() + 1 + name.size());
  key.append(folder);
  if (folder.back() != '/') key += '/';
  return key.append(name);
}

OutputTree::OutputTree() {
  // Asked while other locks are held: it gives nothing when its own is taken.
  relief_ = DescriptorRelief::Enroll([this] {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    return lock && LetGoIdleLocked();
  });
}

OutputTree::~OutputTree() {
  DescriptorRelief::Withdraw(relief_);
  for (auto& [key, folder] : folders_)
    if (folder->fd >= 0) ::close(folder->fd);
}

std::shared_ptr<HeldFolder> OutputTree::Top(int fd, const std::string& path, bool byPath) {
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

int OutputTree::PinHeld(const std::shared_ptr<HeldFolder>& folder, Lease& lease) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (const int refused = Pin(*folder)) return refused;
  lease = Lease(this, folder);
  return 0;
}

OutputTree::Lease OutputTree::Again(const std::shared_ptr<HeldFolder>& folder) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++folder->uses;
  return Lease(this, folder);
}

OutputTree::Lease OutputTree::Nearest(const HeldFolder& base, std::string_view key, std::string_view& rest,
                                      int& refused, Look look) {
  refused = 0;
  const std::uint64_t operation = operations_.fetch_add(1, std::memory_order_relaxed) + 1;
  MeetPass(nullptr, operation);
  Lease lease;
  std::shared_ptr<HeldFolder> unopened;
  bool opened = false;  // opened again at its name by this operation's pin: its own look
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string_view probe = key;
    for (;;) {
      if (auto found = folders_.find(probe); found != folders_.end()) {
        opened = found->second->fd < 0;
        if (look == Look::WholeUnopened && probe.size() == key.size() && opened && LookedAtUnopened(*found->second))
          unopened = found->second;
        else if ((refused = Pin(*found->second)) == 0)
          lease = Lease(this, found->second);
        break;
      }
      const std::size_t slash = probe.rfind('/');
      if (probe.size() <= base.key.size() || slash == std::string_view::npos) {
        refused = kErrorOutsideOutputFolder;
        break;
      }
      probe = probe.substr(0, slash == 0 ? 1 : slash);
    }
    if (refused != 0) return Lease();
    rest = key.size() > probe.size() ? key.substr(probe.size() + (probe.back() == '/' ? 0 : 1)) : std::string_view();
  }
  if (unopened) {
    if ((refused = LookUnopened(*unopened)) >= 0) return Lease();
    if ((refused = PinHeld(unopened, lease)) != 0) return Lease();
  }
  HeldFolder& found = *lease;
  MeetPass(&found, operation);
  refused = look == Look::Whole || look == Look::WholeUnopened ? LookUp(found)
            : look == Look::Own || look == Look::OwnForFolder
                ? Own(found, look == Look::OwnForFolder, opened, operation)
            : look == Look::Clock ? Clocked(found)
                                  : FoundLost(found);
  if (refused != 0) return Lease();
  return lease;
}

int OutputTree::HoldChild(const Lease& parent, const std::string& name, Lease& child, bool knownOnly) {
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
  int fd = ::openat(parent->fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  for (int tries = 0; fd < 0 && ShortOfDescriptors(errno) && tries < 2 && Relieve(); ++tries)
    fd = ::openat(parent->fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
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

int OutputTree::Make(const Lease& parent, const std::string& name, unsigned mode, bool hold,
                     const std::string& shownPath) {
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
  const int error = MakeFolderIn(parent->fd, name, mode, rules, shownPath, fd, made, [this] { return Relieve(); });
  if (error == kErrorFolderReplaced) {
    // Ours was at the name and went at once: never made again there, and
    // what stands there now is another's, so the name is taken.
    Register(parent, name, key, -1, 0);
    return EEXIST;
  }
  if (error != 0) return error;
  Register(parent, name, key, fd, 0, &made);
  making.unlock();
  if (const OutputTreeSeam* seam = SeamOfTests(); seam && seam->folderMade) seam->folderMade(shownPath);
  return 0;
}

void OutputTree::RemoveHeldIn(const std::string& key, const std::string& name, int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = folders_.find(key);
  if (found == folders_.end() || found->second->fd < 0) return;
  struct stat held {}, there {};
  if (::fstat(fd, &held) == 0 && ::fstatat(found->second->fd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
      held.st_dev == there.st_dev && held.st_ino == there.st_ino)
    ::unlinkat(found->second->fd, name.c_str(), 0);
}

bool OutputTree::Holds(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = folders_.find(key);
  return found != folders_.end() && FoundLost(*found->second) == 0;
}

void OutputTree::MarkEnds(HeldFolder& folder) {
  std::lock_guard<std::mutex> lock(mutex_);
  folder.ends = true;
}

VolumeRules& OutputTree::Volume(int fd, dev_t dev) {
  std::lock_guard<std::mutex> lock(volumesMutex_);
  auto found = volumes_.find(dev);
  if (found != volumes_.end()) return found->second;
  return volumes_.emplace(dev, RulesOfVolume(fd)).first->second;
}

OutputTree::Lease OutputTree::Register(const Lease& parent, const std::string& name, const std::string& key, int fd,
                                       int uses, const struct stat* known) {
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
    // A volume that does not keep inode numbers knows its folders again by their contents only:
    // no stamp is asked there.
    if (folder->rules->inodes) folder->stamp = IdentityStamp(fd, *folder->rules);
    folder->byContents = !folder->rules->inodes || folder->stamp.empty();
    if (folder->rules->kernelPaths && !parent->kernel.empty())
      folder->kernel = parent->kernel.back() == '/' ? parent->kernel + name : parent->kernel + '/' + name;
    folder->closable = true;
    folder->made = known != nullptr;
    if (known) folder->justMade.store(true, std::memory_order_relaxed);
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
  if (fd >= 0) {
    ++parent->uses;  // an open child keeps its parent open
    ++parent->children;
  }
  if (parent->byContents) parent->written.insert_or_assign(name, HeldFolder::Entry{true, -1});
  folder->uses = 1;
  folder->lastUse = ++useCount_;
  if (uses == 0) {
    Unpin(*folder);
    return Lease();
  }
  return Lease(this, folder);
}

int OutputTree::FoundAgain(const std::string& key, const std::function<int(int dirfd)>& inside) {
  std::lock_guard<std::mutex> lock(mutex_);  // no folder of the chain is closed meanwhile
  const auto found = folders_.find(key);
  if (found == folders_.end()) return ENOENT;
  std::vector<HeldFolder*> chain;  // the folder, then those above it up to the top
  for (HeldFolder* at = found->second.get(); at; at = at->parent.get()) chain.push_back(at);
  const HeldFolder& top = *chain.back();
  if (top.fd < 0) return kErrorOutputFolderGone;
  if (top.byPath) {
    struct stat st {};
    if (::stat(top.key.c_str(), &st) != 0 || st.st_dev != top.dev || st.st_ino != top.ino)
      return kErrorOutputFolderGone;
  }
  int above = -1;  // the folder above the one looked at, opened here; -1: the top's own
  int error = 0;
  for (auto at = chain.rbegin() + 1; error == 0 && at != chain.rend(); ++at) {
    HeldFolder& folder = **at;
    const int fd = ::openat(above >= 0 ? above : top.fd.load(), folder.name.c_str(),
                            O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      error = errno;
    } else if (!folder.rules) {
      error = ENOENT;  // lost as it was made: nothing tells it
    } else if (folder.fd >= 0) {
      // Still held open: its inode is its own for as long.
      struct stat now {}, held {};
      error = ::fstat(fd, &now) == 0 && ::fstat(folder.fd, &held) == 0 && now.st_dev == held.st_dev &&
                      now.st_ino == held.st_ino
                  ? 0
                  : ENOENT;
    } else {
      error = SameFolderOpened(fd, folder);
    }
    if (above >= 0) ::close(above);
    above = fd;
  }
  if (error == 0 && inside) error = inside(above >= 0 ? above : top.fd.load());
  if (above >= 0) ::close(above);
  return error;
}

int OutputTree::Pin(HeldFolder& folder) {
  if (const int lost = folder.lost.load()) return lost;
  if (folder.fd < 0) {
    if (!folder.parent) return EBADF;
    if (const int refused = Pin(*folder.parent)) return refused;
    // Opened again by its name in its parent: only the very folder made.
    int fd = ::openat(folder.parent->fd, folder.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    for (int tries = 0; fd < 0 && ShortOfDescriptors(errno) && tries < 2 && RelieveLocked(); ++tries)
      fd = ::openat(folder.parent->fd, folder.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int error = fd < 0 ? errno : SameFolderOpened(fd, folder);
    // Telling it may take a descriptor too (an empty folder is listed).
    for (int tries = 0; fd >= 0 && ShortOfDescriptors(error) && tries < 2 && RelieveLocked(); ++tries)
      error = SameFolderOpened(fd, folder);
    if (error != 0) {
      if (fd >= 0) ::close(fd);
      Unpin(*folder.parent);
      if (error != ENOENT && error != ENOTDIR && error != ELOOP) return error;
      const int lost = folder.ends ? kErrorOutputFolderGone : kErrorFolderReplaced;
      folder.lost.store(lost);
      return lost;
    }
    folder.fd = fd;
    if (folder.released) {
      // Counted among its parent's children all along.
      folder.released = false;
      Unpin(*folder.parent);
    } else {
      ++folder.parent->children;  // the parent's pin stays, for its open child
    }
    folder.goodAt.store(Now(), std::memory_order_relaxed);  // found at its name just now
  } else if (folder.idle) {
    idle_.erase(std::find(idle_.begin(), idle_.end(), &folder));
    folder.idle = false;
  }
  ++folder.uses;
  folder.lastUse = ++useCount_;
  return 0;
}

void OutputTree::Unpin(HeldFolder& folder) {
  if (--folder.uses > 0) return;
  if (folder.released) {
    // Let go while its children were open: the last of them gone, it no longer keeps its parent.
    folder.released = false;
    --folder.parent->children;
    Unpin(*folder.parent);
    return;
  }
  if (!folder.parent || folder.fd < 0 || !folder.closable) return;
  // Known again only by what the run made in it: one holding nothing yet stays open.
  if (folder.byContents && folder.written.empty()) return;
  idle_.insert(idle_.begin(), &folder);
  folder.idle = true;
  while (idle_.size() > kIdleOpen) {
    // The one used longest ago goes, not the one let go first: a folder just made is let go
    // before the one the run left, and is the one it writes next.
    auto oldest = idle_.begin();
    for (auto at = idle_.begin(); at != idle_.end(); ++at)
      if ((*at)->lastUse < (*oldest)->lastUse) oldest = at;
    HeldFolder* last = *oldest;
    idle_.erase(oldest);
    last->idle = false;
    LetGo(*last);
    last->fd = -1;
    --last->parent->children;
    Unpin(*last->parent);
  }
}

void OutputTree::LetGo(HeldFolder& folder) {
  struct stat st {};
  folder.leftKnown = folder.made && folder.byContents && ::fstat(folder.fd, &st) == 0;
  if (folder.leftKnown) {
    folder.leftIno = st.st_ino;
    folder.leftModified = st.st_mtim;
    folder.leftChanged = st.st_ctim;
  }
  ::close(folder.fd);
}

bool OutputTree::Relieve() {
  std::lock_guard<std::mutex> lock(mutex_);
  return RelieveLocked();
}

bool OutputTree::LetGoIdleLocked() {
  if (idle_.empty()) return false;
  while (!idle_.empty()) {
    HeldFolder* last = idle_.back();
    idle_.pop_back();
    last->idle = false;
    LetGo(*last);
    last->fd = -1;
    --last->parent->children;
    Unpin(*last->parent);
  }
  return true;
}

bool OutputTree::RelieveLocked() {
  // What nothing is using first: the idle folders, and what other holders keep unused (source
  // files not being read).
  if (LetGoIdleLocked() || DescriptorRelief::LetGoUnused(relief_)) return true;
  // Then the folders kept open only for the children open below them: let go, and looked at by
  // name from the nearest folder open above them until they are pinned again. A folder pinned is
  // never let go, nor the top.
  pressed_.store(true, std::memory_order_release);
  const std::unique_lock<std::shared_mutex> way(way_);
  bool any = false;
  for (auto& [key, folder] : folders_) {
    HeldFolder& at = *folder;
    if (at.fd < 0 || !at.parent || !at.closable || at.idle || at.uses == 0 || at.uses != at.children) continue;
    LetGo(at);
    at.fd = -1;
    at.released = true;
    any = true;
  }
  if (any) return true;
  // Last, the folders not in use kept open only because nothing the run wrote in them yet would
  // tell them again (where inode numbers do not outlive a close): let go, and known again at
  // their name while they stay empty (SameFolderOpened).
  for (auto& [key, folder] : folders_) {
    HeldFolder& at = *folder;
    if (at.fd < 0 || !at.parent || !at.closable || at.idle || at.uses != 0 || !at.byContents || !at.written.empty())
      continue;
    LetGo(at);
    at.fd = -1;
    --at.parent->children;
    Unpin(*at.parent);
    any = true;
  }
  return any;
}

}  // namespace OrvaneMIMEEngineCommon::OVFileSystem
