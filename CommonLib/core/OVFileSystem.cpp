#include "core/OVFileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include <algorithm>
#include <atomic>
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

// A path below a held folder: the folder and the rest of the path ("" for the
// folder itself). No folder when none was given: the path is taken as it is.
struct Beneath {
  const OVFileSystem::OutputAnchor* anchor = nullptr;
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
  if (const int gone = anchor->GoneError()) {
    found.refused = gone;
    return found;
  }
  const std::string_view root = WithoutTrailingSlashes(anchor->Text());
  if (path.compare(0, root.size(), root) == 0 &&
      (path.size() == root.size() || root == "/" || path[root.size()] == '/')) {  // "/out2" is not below "/out"
    std::size_t at = root.size();
    while (at < path.size() && path[at] == '/') ++at;
    found.rest.assign(path, at, std::string::npos);
    return found;
  }
  std::vector<fs::path> parts;
  for (const fs::path& part : fs::path(path))
    if (!part.empty()) parts.push_back(part);
  for (std::size_t n = parts.size(); n > 0; --n) {
    fs::path start;
    for (std::size_t i = 0; i < n; ++i) start /= parts[i];
    if (!anchor->Names(start.string())) continue;
    fs::path rest;
    for (std::size_t i = n; i < parts.size(); ++i) rest /= parts[i];
    found.rest = rest.string();
    return found;
  }
  found.refused = kErrorOutsideOutputFolder;
  return found;
}

// Opens `rest` below the directory `dirfd` with no link followed on the way
// or at its end, and no ".." leaving it: one openat2 where the kernel has it,
// an openat per part otherwise.
int OpenBeneath(int dirfd, const std::string& rest, int flags, unsigned mode) {
  flags |= O_CLOEXEC;
  const bool creates = (flags & O_CREAT) != 0;
  const char* const target = rest.empty() ? "." : rest.c_str();
#if defined(SYS_openat2) && defined(RESOLVE_NO_SYMLINKS)
  static std::atomic<bool> unavailable{false};
  if (!unavailable.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW);
    how.mode = creates ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, dirfd, target, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != ENOSYS && errno != E2BIG && errno != EPERM) return -1;
    unavailable.store(true, std::memory_order_relaxed);
  }
#endif
  // Part by part: each folder opened without following a link.
  int current = dirfd;
  auto step = [&](int next) {
    if (current != dirfd) ::close(current);
    current = next;
  };
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = rest.find('/', at);
    if (end == std::string::npos) break;
    const std::string part(rest, at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    int next = -1;
    if (part == "..") {
      errno = EXDEV;
    } else {
      next = ::openat(current, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      const int error = errno;
      step(-1);
      errno = error;
      return -1;
    }
    step(next);
  }
  const std::string last(rest, at);
  if (last == "..") {
    step(-1);
    errno = EXDEV;
    return -1;
  }
  const int fd = ::openat(current, last.empty() ? "." : last.c_str(), flags | O_NOFOLLOW, creates ? mode : 0);
  const int error = errno;
  step(-1);
  errno = error;
  return fd;
}

// Calls op(folder descriptor, name) for the path's last element: through the
// folder opened below an anchor, or with AT_FDCWD and the whole path. Gives
// op's result, or errno of opening the folder.
template <class Op>
int AtParent(const OVFileSystem::OutputAnchor* anchor, const std::string& path, Op op) {
  Beneath beneath = Below(anchor, path);
  if (!beneath.anchor) return op(AT_FDCWD, path.c_str());
  if (beneath.refused != 0) return beneath.refused;
  std::string_view rest = WithoutTrailingSlashes(beneath.rest);
  if (rest.empty() || rest == "/") return op(beneath.anchor->Descriptor(), ".");  // the anchor itself
  const std::size_t slash = rest.rfind('/');
  const std::string name(slash == std::string_view::npos ? rest : rest.substr(slash + 1));
  if (name == "." || name == "..") return EINVAL;
  if (slash == std::string_view::npos) return op(beneath.anchor->Descriptor(), name.c_str());
  const int folder = OpenBeneath(beneath.anchor->Descriptor(), std::string(rest.substr(0, slash)),
                                 O_PATH | O_DIRECTORY, 0);
  if (folder < 0) return errno;
  const int result = op(folder, name.c_str());
  ::close(folder);
  return result;
}

// mkdir(2) of the last element; 0 or the errno.
int MakeFolderAt(const OVFileSystem::OutputAnchor* anchor, const std::string& path, unsigned mode) {
  return AtParent(anchor, path, [mode](int dirfd, const char* name) { return ::mkdirat(dirfd, name, mode) == 0 ? 0 : errno; });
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

}  // namespace

namespace OVFileSystem {

OutputAnchor::OutputAnchor(int fd, std::string text, std::shared_ptr<OutputAnchor> above)
    : fd_(fd), text_(std::move(text)), above_(std::move(above)) {
  struct stat st {};
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
}

OutputAnchor::~OutputAnchor() {
  if (fd_ >= 0) ::close(fd_);
}

bool OutputAnchor::Names(const std::string& path) const {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
}

int OutputAnchor::PlaceError() const {
  struct stat st {};
  if (::stat(text_.c_str(), &st) == 0) return st.st_dev == dev_ && st.st_ino == ino_ ? 0 : -1;
  // No search permission on the way (chmod 000) says nothing of a move: told as it is.
  return errno == EACCES || errno == EPERM ? errno : -1;
}

int OutputAnchor::GoneError() const {
  const int place = PlaceError();
  if (place == 0) return 0;
  if (above_)
    if (const int aboveGone = above_->GoneError()) return aboveGone;
  if (place > 0) return place;
  return above_ ? kErrorFolderReplaced : kErrorOutputFolderGone;
}

std::shared_ptr<OutputAnchor> AnchorOutputFolder(const std::shared_ptr<OutputAnchor>& above, const std::string& dir,
                                                 bool storeFolder) {
  if (dir.empty()) {
    errno = ENOENT;
    return nullptr;
  }
  Beneath beneath = Below(above.get(), dir);
  if (beneath.refused != 0) {
    errno = beneath.refused;
    return nullptr;
  }
  if (beneath.anchor && WithoutTrailingSlashes(beneath.rest).empty()) return above;
  // Below a held folder, reached through it as every output is.
  const int fd = beneath.anchor ? OpenBeneath(beneath.anchor->Descriptor(), beneath.rest, O_PATH | O_DIRECTORY, 0)
                                : ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_shared<OutputAnchor>(fd, dir, storeFolder ? above : nullptr);
}

int OpenOutputFile(const OutputAnchor* anchor, const std::string& path, int flags, unsigned mode,
                   struct stat* opened) {
  // A file made by this open is ours; anything else under the name may have been put there.
  const bool fresh = (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
  if (!fresh) flags |= O_NONBLOCK | O_NOCTTY;  // regular files ignore O_NONBLOCK
  Beneath beneath = Below(anchor, path);
  if (beneath.refused != 0) {
    errno = beneath.refused;
    return -1;
  }
  auto open = [&](int how) {
    return beneath.anchor ? OpenBeneath(beneath.anchor->Descriptor(), beneath.rest, how, mode)
                          : ::open(path.c_str(), how | O_CLOEXEC, mode);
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
    else if ((flags & O_ACCMODE) != O_RDONLY && st.st_nlink > 1)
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

bool OutputFolderGone(const OutputAnchor* anchor) { return anchor && !anchor->InPlace(); }

int OutputFolderGoneError(const OutputAnchor* anchor) { return anchor ? anchor->GoneError() : 0; }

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
    const int error = MakeFolderAt(anchor, probe, 0700);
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
  // Mostly only the last folder is missing: one mkdir, with the mode of
  // CreateFolder, instead of a stat per level and a stat and chmod after.
  const int error = MakeFolderAt(anchor, path.path, 0770);
  if (error == 0) {
    if (made) *made = true;
    return true;
  }
  if (error == kErrorOutputFolderGone || error == kErrorFolderReplaced || error == kErrorOutsideOutputFolder)
    return Failed("ERROR: Unable to create directories - %s\n", error);
  if (error == EEXIST) {
    const int there = FolderThere(anchor, path.path);
    if (there == 0) return true;
    return Failed("ERROR: Unable to create directories - %s\n", there);
  }
  Beneath beneath = Below(anchor, path.path);
  if (beneath.anchor) {
    // Below an anchor: each missing level made in the one before, none reached through a link.
    const std::string_view rest = WithoutTrailingSlashes(beneath.rest);
    bool createdLast = false;
    for (std::size_t end = 0; end != std::string_view::npos;) {
      end = rest.find('/', end + 1);
      const std::string upTo(rest.substr(0, end));
      if (upTo.empty() || upTo.back() == '/') continue;
      createdLast = false;
      const int folder = OpenBeneath(beneath.anchor->Descriptor(), upTo, O_PATH | O_DIRECTORY, 0);
      if (folder >= 0) {
        ::close(folder);
        continue;
      }
      int failure = errno;
      if (failure == ENOENT) {
        // Parents get the default mode, as create_directories gives them; the folder asked for 0770.
        failure = MakeFolderAt(anchor, anchor->Text() + "/" + upTo, end == std::string_view::npos ? 0770 : 0777);
        createdLast = failure == 0;
        if (failure == EEXIST) failure = FolderThere(anchor, anchor->Text() + "/" + upTo);
      }
      if (failure != 0) return Failed("ERROR: Unable to create directories - %s\n", failure);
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

namespace {

bool Exists(const fs::path& p) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(p, ec);  // a dangling link is taken, not written through
  if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("MakeUniquePath", p, ec);
  return fs::exists(st);
}

}  // namespace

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

std::string MakeUnderFreeName(const std::string& dir, const std::string& base, const std::string& suffix,
                              const std::function<int(const std::string& path)>& make, int* error,
                              std::uint64_t tries) {
  int last = 0;
  for (std::uint64_t n = 0; n < tries; ++n) {
    // As fs::path's operator/ joins them (the name holds no slash).
    const std::string name = NumberedName(base, n, suffix);
    std::string path = dir.empty() ? name : dir.back() == '/' ? dir + name : dir + '/' + name;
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

int MakeProviderRoot(const OVFileSystem::OutputAnchor* anchor, std::string& root, bool fresh) {
  if (!fresh) {
    if (OVFileSystem::CreateFolderTree(anchor, OVPath(std::make_shared<OVFileSystem::OVPathTraitsFile>(), root))) return 0;
    return errno != 0 ? errno : ENOTDIR;
  }
  const fs::path planned(root);
  int error = 0;
  const std::string made = MakeNewFolderUnderFreeName(anchor, planned.parent_path().string(),
                                                      planned.filename().string(), std::string(), nullptr, &error,
                                                      UINT64_MAX);
  if (made.empty()) return error != 0 ? error : EIO;
  root = made;
  return 0;
}

std::string MakeUniquePath(const std::string& dir, const std::wstring& name, const std::wstring& ext) {
  const std::string suffix = ext.empty() ? std::string() : "." + WStringToUTF8(SafePathElement(ext));
  // Room for the suffix and a number in brackets.
  const std::string base = FitPathElement(dir, WStringToUTF8(SafePathElement(name)), suffix.size() + 24);
  // Looked at, not made: free is whatever has no entry, a dangling link being one.
  return (fs::path(dir) / fs::path(MakeUnderFreeName(
                              std::string(), base, suffix,
                              [&dir](const std::string& candidate) { return Exists(fs::path(dir) / candidate) ? EEXIST : 0; },
                              nullptr, UINT64_MAX)))
      .string();
}

std::string CreateUniqueFolder(const std::string& dir, const std::wstring& name) {
  fs::create_directories(dir);
  const std::string base = WStringToUTF8(SafePathElement(name));
  // Not create_directory: it also answers false for an existing folder that another process
  // made a moment ago, and both would take it. 0770 whatever the umask lets others in: the
  // run's log and output are theirs to read only when the user opens the folder to them.
  int error = 0;
  const std::string made = MakeNewFolderUnderFreeName(
      nullptr, dir, base, std::string(), [](const std::string& candidate) {
        return ::mkdir(candidate.c_str(), 0770) == 0 ? 0 : errno;
      }, &error, UINT64_MAX);
  if (made.empty())
    throw fs::filesystem_error("cannot create folder", fs::path(dir) / base,
                               std::error_code(error, std::generic_category()));
  return made;
}

std::string MakeNewFolderUnderFreeName(const OVFileSystem::OutputAnchor* anchor, const std::string& dir,
                                       const std::string& base, const std::string& suffix,
                                       const std::function<int(const std::string& path)>& make, int* error,
                                       std::uint64_t tries) {
  // Only EEXIST says the name itself is taken: ENOTDIR or ELOOP from a mkdir tell of a folder
  // above it, which no other name mends.
  int cause = 0;
  const std::string made = MakeUnderFreeName(
      dir, base, suffix,
      [&](const std::string& candidate) {
        cause = make ? make(candidate) : OVFileSystem::CreateNewFolder(anchor, candidate);
        return cause == 0 || cause == EEXIST ? cause : EIO;  // EIO: not a taken name
      },
      nullptr, tries);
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
