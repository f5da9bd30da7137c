#include "core/OutputTree.h"

// The file operations of the output tree: a path below a held folder is taken apart by its text
// (Beneath), the nearest folder the tree holds is pinned (HeldFolders.h) and looked at as the
// operation asks (PlaceChecks.h), each folder on the rest of the way is held in turn, and the
// call is made through the descriptor of the folder the last element lies in. Every descriptor
// used here is a pinned folder's: the operation holds a Lease until its call returns.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ErrorOutput.h"
#include "core/HeldFolders.h"
#include "core/KernelPath.h"
#include "core/PlaceChecks.h"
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

// A folder operation's failure: its diagnostic line, then false with errno
// set to the cause for the caller to report.
bool Failed(const char* format, int error) {
  ErrorPrintf(format, FileErrorText(error).c_str());
  errno = error;
  return false;
}

// The device and inode of the open file `fd`, which never change while it is open: asked without a
// trip to a user-space volume's daemon (its attributes as the kernel holds them). 0 or the errno.
int OpenFileInode(int fd, struct stat& st) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_INO, &sx) != 0)
    return errno == ENOSYS && ::fstat(fd, &st) == 0 ? 0 : errno;
  st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st.st_ino = sx.stx_ino;
  return 0;
}

// The status of the entry `name` reaches from `dirfd` (a link there not followed), as the item's
// own look asks it: the name resolved as the volume holds names valid, the entry found told by
// what the kernel holds of it. Its device, inode and kind never change, and its size and links
// changed through this kernel are current there, so a user-space volume's daemon is not asked
// for them again (a round trip that resolves the whole path anew). 0 or the errno.
int StatusAt(int dirfd, const char* name, struct stat& st) {
  struct statx sx {};
  if (::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC,
              STATX_TYPE | STATX_MODE | STATX_INO | STATX_NLINK | STATX_SIZE, &sx) != 0)
    return errno == ENOSYS ? (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno) : errno;
  st = {};
  st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st.st_ino = sx.stx_ino;
  st.st_mode = sx.stx_mode;
  st.st_nlink = sx.stx_nlink;
  st.st_size = static_cast<off_t>(sx.stx_size);
  return 0;
}

// Why a file of this type is refused: the system's own code for a folder.
int NotRegularFileError(mode_t mode) {
  return S_ISDIR(mode) ? EISDIR : kErrorNotRegularFile | static_cast<int>(mode & S_IFMT);
}

using OVFileSystem::JoinKey;
using OVFileSystem::Look;
using OVFileSystem::OutputTree;
using OVFileSystem::TreeKey;

// Whether `path` is, by its text, a key of the tree at or below `base` with no ".." in it (as
// every path the run builds is): then it is taken as it is, with no key made of it.
bool KeyBelow(std::string_view path, std::string_view base) {
  if (path.size() < base.size() || path.compare(0, base.size(), base) != 0) return false;
  if (path.size() == base.size()) return true;
  std::size_t at = base.size();
  if (base != "/") {
    if (path[at] != '/') return false;
    ++at;
  }
  for (;;) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::size_t size = end - at;
    // No empty element (nor a trailing slash), no "." and no "..".
    if (size == 0 || (size <= 2 && path[at] == '.' && (size == 1 || path[at + 1] == '.'))) return false;
    if (end == path.size()) return true;
    at = end + 1;
  }
}

// A path below a held folder: the nearest folder the tree holds at or above
// it, pinned, and the rest of the path ("" for the folder itself). No folder
// when none was given: the path is taken as it is.
//
// Where `path` lies below the folder `anchor` holds: by its text, as every path the run makes
// begins, else by the longest start of the path that names the folder itself (a path spelled
// with "..", or through another link to the folder); a path outside it is refused, never
// opened as given. A folder moved away takes nothing more: what would go below its path now
// (a folder made anew there, say) would split the output in two.
//
// `rest` is the tail of the path's text or of the key made of it: it ends in a NUL, and lives as
// long as both the path and this (which therefore never moves).
struct Beneath {
  Beneath(const OVFileSystem::OutputAnchor* anchor, const std::string& path, Look look = Look::Clock);
  Beneath(const Beneath&) = delete;
  Beneath& operator=(const Beneath&) = delete;

  const OVFileSystem::OutputAnchor* anchor = nullptr;
  OutputTree::Lease folder;
  std::string key;  // the path as the tree knows it, where its text is not that already
  std::string_view rest;
  int refused = 0;  // why nothing below the folder may be reached by this path
};

Beneath::Beneath(const OVFileSystem::OutputAnchor* at, const std::string& path, Look look) : anchor(at) {
  if (!anchor) return;
  const OVFileSystem::HeldFolder& base = *anchor->Folder();
  if (KeyBelow(path, base.key)) {
    folder = anchor->Tree().Nearest(base, path, rest, refused, look);
    return;
  }
  key = TreeKey(path);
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
      refused = kErrorOutsideOutputFolder;
      return;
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
        refused = EXDEV;
        return;
      } else {
        kept.pop_back();
      }
    }
    key = base.key;
    for (const auto& part : kept) key = JoinKey(key, part);
  }
  folder = anchor->Tree().Nearest(base, key, rest, refused, look);
}

// The folder that holds the last element of `beneath.rest`, each folder on the way held, and
// that element's name (the tail of `beneath.rest`: it ends in a NUL). 0 or the errno. Takes
// over `beneath.folder`'s pin.
int ParentOf(Beneath& beneath, OutputTree::Lease& parent, std::string_view& name) {
  const std::string_view rest = beneath.rest;
  parent = std::move(beneath.folder);  // its pin passes on: `beneath` holds no folder afterwards
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = rest.find('/', at);
    if (end == std::string_view::npos) break;
    OutputTree::Lease next;
    if (const int error = beneath.anchor->Tree().HoldChild(parent, std::string(rest.substr(at, end - at)), next))
      return error;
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
  Beneath beneath(anchor, path, look);
  if (!beneath.anchor) return op(AT_FDCWD, path.c_str());
  if (beneath.refused != 0) return beneath.refused;
  if (beneath.rest.empty()) return op(beneath.folder->fd, ".");  // the folder itself
  OutputTree::Lease parent;
  std::string_view name;
  if (const int error = ParentOf(beneath, parent, name)) return error;
  if (name == "..") return EINVAL;
  return op(parent->fd, name.data());
}

// Tells the tree that the file at `path` is gone (`made` false) or made anew there, for the
// folders it knows again by what the run wrote into them.
void NoteEntry(const OVFileSystem::OutputAnchor* anchor, const std::string& path, bool made) {
  if (!anchor) return;
  Beneath beneath(anchor, path);
  if (beneath.refused != 0 || beneath.rest.empty()) return;
  OutputTree::Lease parent;
  std::string_view name;
  if (ParentOf(beneath, parent, name) != 0) return;
  if (made)
    anchor->Tree().NoteFile(*parent, std::string(name), -1);
  else
    anchor->Tree().ForgetEntry(*parent, std::string(name));
}

// mkdir(2) of the last element; 0 or the errno. A folder made below a held
// one is held from then on (`hold`), unless it is a probe.
int MakeFolderAt(const OVFileSystem::OutputAnchor* anchor, const std::string& path, unsigned mode, bool hold = true) {
  // Its own folder asked: a folder made in one moved away would take all that goes below it.
  Beneath beneath(anchor, path, Look::OwnForFolder);
  if (!beneath.anchor) return ::mkdir(path.c_str(), mode) == 0 ? 0 : errno;
  if (beneath.refused != 0) return beneath.refused;
  if (beneath.rest.empty()) return EEXIST;  // the folder itself
  OutputTree::Lease parent;
  std::string_view name;
  if (const int error = ParentOf(beneath, parent, name)) return error;
  return anchor->Tree().Make(parent, std::string(name), mode, hold, path);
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

bool OutputAnchor::PathsTold() const { return KernelPathKnown(*folder_); }

bool PathsTold(const OutputPlace& place) { return place.folder && KernelPathKnown(*place.folder); }

int OutputAnchor::GoneError() const {
  OutputTree::Lease held;
  if (!pinned_)
    if (const int refused = tree_->PinHeld(folder_, held)) return refused;
  return tree_->LookUp(*folder_);
}

bool OutputAnchor::Gone() const {
  const HeldFolder& folder = *folder_;
  OutputTree::Lease pin;
  if (!pinned_) {
    // Not opened for want of descriptors tells nothing of where it is.
    if (const int refused = tree_->PinHeld(folder_, pin)) return refused != EMFILE && refused != ENFILE;
  }
  struct stat held {};
  if (::fstat(folder.fd, &held) != 0 || held.st_nlink == 0) return true;
  struct stat there {};
  int error = 0;
  {
    OutputTree::Lease parent;
    // Opened again when it was let go for want of descriptors.
    if (folder.parent && tree_->PinHeld(folder.parent, parent) != 0) parent = tree_->Again(folder.parent);
    error = folder.parent
                ? (::fstatat(folder.parent->fd, folder.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno)
                : (::stat(folder.key.c_str(), &there) == 0 ? 0 : errno);
  }
  if (error == 0 && there.st_dev == folder.dev && there.st_ino == folder.ino) return false;
  if (error == EACCES || error == EPERM) return false;
  return KernelTellsRemoved(folder.fd);
}

EntryIdentity OutputAnchor::Identity() const {
  OutputTree::Lease held;
  if (!pinned_ && tree_->PinHeld(folder_, held) != 0) return EntryIdentity();
  // Its device and number as held (pinned, they stay): no status asked again.
  struct stat known {};
  known.st_dev = folder_->dev;
  known.st_ino = folder_->ino;
  known.st_mode = S_IFDIR;
  return EntryIdentity::Of(folder_->fd, false, this, &known);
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

int EntryAt(const OutputAnchor* anchor, const std::string& path, const EntryIdentity& identity, bool read,
            bool folderSeen) {
  return AtParent(anchor, path, [&](int dirfd, const char* name) {
    int fd = ::openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && anchor && anchor->Tree().Relieve())
      fd = ::openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    int unknown = 0;
    bool same = identity.Is(fd, &unknown);
    // Its last bytes not read for want of a descriptor: asked again once some are given back,
    // else not told replaced.
    if (unknown != 0 && anchor && anchor->Tree().Relieve()) same = identity.Is(fd, &unknown);
    int error = same ? 0 : unknown != 0 ? unknown : kErrorReplaced;
    if (error == 0 && read) {
      // The very entry, opened once more for reading: what its owner allows now. Its kind is the
      // one the identity was taken with.
      const mode_t kind = identity.Kind();
      int readable = S_ISDIR(kind) ? ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                   : ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(),
                                            O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (readable < 0 && errno == ENOENT && S_ISREG(kind)) {
        // No /proc: opened by its name once more, and taken only as the very entry.
        readable = ::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (readable >= 0 && !identity.Is(readable)) {
          ::close(readable);
          readable = -1;
          errno = kErrorReplaced;
        }
      }
      if (readable < 0) error = errno;
      else ::close(readable);
    }
    ::close(fd);
    return error;
  }, folderSeen ? Look::None : Look::Whole);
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
  Beneath beneath(above.get(), dir, Look::Own);
  if (beneath.refused != 0) {
    errno = beneath.refused;
    return nullptr;
  }
  if (beneath.rest.empty() && beneath.folder.Folder() == above->Folder()) return above;
  OutputTree::Lease held;
  if (beneath.rest.empty()) {
    held = std::move(beneath.folder);
  } else {
    std::string_view name;
    OutputTree::Lease parent;
    int error = ParentOf(beneath, parent, name);
    if (error == 0) error = above->Tree().HoldChild(parent, std::string(name), held);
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
  Beneath beneath(anchor, path);
  OutputTree::Lease parent;
  std::string_view name;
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
    return ::openat(parent->fd, name.data(), how | O_NOFOLLOW | O_CLOEXEC, (how & O_CREAT) != 0 ? mode : 0);
  };
  int fd = open(flags);
  // Short of descriptors: what the tree holds is let go and the open tried again.
  for (int tries = 0; fd < 0 && (errno == EMFILE || errno == ENFILE) && beneath.anchor && tries < 2 &&
                      anchor->Tree().Relieve();
       ++tries)
    fd = open(flags);
  if (fd >= 0 && beneath.anchor && (fresh || place)) {
    std::string named(name);
    if (fresh) anchor->Tree().NoteFile(*parent, named, -1);
    if (place) *place = OutputPlace{parent.Folder(), std::move(named)};
  }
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

int OutputFileInPlace(const OutputAnchor* anchor, const std::string& path, int fd, struct stat* status,
                      const struct stat* opened, bool whole, const OutputPlace* place) {
  if (anchor && !status) {
    // Where the volume's paths tell it, one look at the kernel's path of the open file tells the
    // file and every folder above it; anything else there is asked by name below.
    OutputPlace found;
    if (!place || !place->folder) {
      Beneath beneath(anchor, path, Look::None);
      if (beneath.refused != 0) return beneath.refused;
      OutputTree::Lease parent;
      std::string_view name;
      if (ParentOf(beneath, parent, name) == 0) {
        found.folder = parent.Folder();
        found.name = name;
      }
      place = &found;
    }
    if (place->folder) {
      if (SeenInPlace(*place->folder, fd, place->name)) return 0;
      // Not where it was made: which of the folders on the way went, or the file, is asked now.
      if (KernelPathKnown(*place->folder)) whole = true;
    }
  }
  // The open file's device and inode, which stay while it is open on every volume kind: taken at
  // its open when given, so that a look by name tells it with no call on the descriptor.
  struct stat held {};
  if (opened) {
    held = *opened;
  } else if (const int error = OpenFileInode(fd, held)) {
    return error;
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
  Beneath beneath(anchor, path, whole ? Look::Whole : Look::Clock);
  if (beneath.refused != 0) return beneath.refused;
  OutputTree::Lease parent;
  std::string_view last;
  if (const int error = ParentOf(beneath, parent, last)) return error == ENOENT ? kErrorFolderReplaced : error;
  const std::string name(last);
  struct stat st {};
  // One look tells both the file and its folder: the file's name reached from the folder above
  // its own, through its own folder's name there.
  if (parent->parent) {
    const std::string through = parent->name + '/' + name;
    bool reached = false;
    {
      // The folder above is open unless it was let go for want of descriptors.
      const auto way = anchor->Tree().KeepWay();
      const int above = parent->parent->fd;
      reached = above >= 0 && StatusAt(above, through.c_str(), st) == 0 && same(st);
    }
    if (reached) {
      anchor->Tree().NoteFile(*parent, name, found(st));
      return 0;
    }
    // Not reached so: which of the two went.
    if (const int lost = anchor->Tree().LookUp(*parent)) return lost;
  }
  if (const int error = StatusAt(parent->fd, name.c_str(), st))
    return error == ENOENT || error == ENOTDIR ? kErrorReplaced : error;
  if (!same(st)) return kErrorReplaced;
  anchor->Tree().NoteFile(*parent, name, found(st));
  return 0;
}

int OutputPathInPlace(const OutputAnchor* anchor, const std::string& path, bool whole) {
  struct stat st {};
  // Only a file or a folder is what the run made: a link, a pipe or a device at the name is not.
  auto made = [&st] { return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) ? 0 : NotRegularFileError(st.st_mode); };
  if (!anchor) return ::lstat(path.c_str(), &st) == 0 ? made() : errno;
  // A folder the run let go is looked at where it lies, not opened again.
  Beneath beneath(anchor, path, whole ? Look::WholeUnopened : Look::Own);
  if (beneath.refused != 0 || beneath.rest.empty()) return beneath.refused;
  OutputTree::Lease parent;
  std::string_view name;
  if (const int error = ParentOf(beneath, parent, name)) return error;
  return ::fstatat(parent->fd, name.data(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? made() : errno;
}

int FolderFoundAgain(const OutputAnchor* anchor, const std::string& path) {
  if (!anchor) return EINVAL;
  try {
    return anchor->Tree().FoundAgain(TreeKey(path));
  } catch (...) {
    return ENOMEM;
  }
}

int EntryFoundAgain(const OutputAnchor* anchor, const std::string& path, const EntryIdentity& identity) {
  if (!anchor || !identity.Known()) return EINVAL;
  try {
    const std::string key = TreeKey(path);
    const std::size_t slash = key.rfind('/');
    if (slash == std::string::npos || slash + 1 >= key.size()) return EINVAL;
    const std::string name = key.substr(slash + 1);
    return anchor->Tree().FoundAgain(key.substr(0, slash == 0 ? 1 : slash), [&](int dirfd) {
      const int fd = ::openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return errno;
      int unknown = 0;
      const int error = identity.Is(fd, &unknown) ? 0 : unknown != 0 ? unknown : kErrorReplaced;
      ::close(fd);
      return error;
    });
  } catch (...) {
    return ENOMEM;
  }
}

bool RelieveDescriptors(const OutputAnchor* anchor) { return anchor && anchor->Tree().Relieve(); }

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
    if (anchor && Beneath(anchor, folder).refused != 0) return 0;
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
  Beneath beneath(anchor, path.path);
  if (beneath.anchor) {
    if (beneath.refused != 0) return Failed("ERROR: Unable to create directories - %s\n", beneath.refused);
    // Each missing level made in the one before, held from then on; none reached through a link.
    OutputTree& tree = anchor->Tree();
    OutputTree::Lease at = tree.Again(beneath.folder.Folder());
    const std::string_view rest = beneath.rest;
    bool createdLast = false;
    for (std::size_t from = 0; from < rest.size();) {
      std::size_t end = rest.find('/', from);
      if (end == std::string_view::npos) end = rest.size();
      const std::string part(rest.substr(from, end - from));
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
    if (OVFileSystem::CreateFolderTree(anchor, OVPath(std::make_shared<OVFileSystem::OVPathTraitsFile>(), root)))
      return 0;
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
    if (slash != std::string::npos && slash > 0)
      anchor->Tree().RemoveHeldIn(key.substr(0, slash), key.substr(slash + 1), fd);
  }
  return place;
}

}  // namespace OrvaneMIMEEngineCommon::OVFileSystem
