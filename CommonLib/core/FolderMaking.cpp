#include "core/FolderMaking.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/OVFileSystem.h"
#include "core/OutputTreeSeam.h"

namespace OrvaneMIMEEngineCommon::OVFileSystem {

namespace {

// Entries the tree makes are first made under a name no one can guess: random bits, drawn from
// the system a batch at a time.
std::string HiddenName() {
  static std::mutex mutex;
  static std::uint64_t batch[32];
  static std::size_t left = 0;
  std::uint64_t bits = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (left == 0 && ::getrandom(batch, sizeof batch, 0) == static_cast<ssize_t>(sizeof batch)) left = 32;
    if (left > 0) bits = batch[--left];
  }
  if (bits == 0) {
    static std::atomic<std::uint64_t> counter{0};
    bits = (static_cast<std::uint64_t>(::getpid()) << 32) ^ ++counter ^
           static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&bits));
  }
  char text[32];
  std::snprintf(text, sizeof text, ".orv-%016llx", static_cast<unsigned long long>(bits));
  return text;
}

// An open that found no descriptor free (EMFILE, ENFILE) is tried again as long as `relieve`
// gives some back, a few times at most.
template <class Open>
int OpenRelieved(const std::function<bool()>& relieve, Open open) {
  int fd = open();
  for (int tries = 0; fd < 0 && (errno == EMFILE || errno == ENFILE) && relieve && tries < 2 && relieve(); ++tries)
    fd = open();
  return fd;
}

// Whether the folder `fd` holds no entry. 0 when empty, ENOTEMPTY, or the errno. Read through
// `fd` itself when it was opened for reading, else through a descriptor of its own.
int EmptyFolder(int fd, const std::function<bool()>& relieve) {
  const bool readable = (::fcntl(fd, F_GETFL) & O_PATH) == 0;
  const int dir =
      readable ? fd : OpenRelieved(relieve, [fd] { return ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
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

// Whether the folder just opened (`fd`) can be the one made with `mode`:
// empty, and by what the volume truly reports, ours and with no permission
// bit beyond those asked (umask and default ACLs only take bits away).
// 0 when it can, ESTALE when it cannot, else why it could not be asked (EMFILE).
int MadeByUs(int fd, unsigned mode, const VolumeRules& rules, struct stat& st, const std::function<bool()>& relieve) {
  if (const int error = StatOf(fd, st)) return error;
  if (!S_ISDIR(st.st_mode)) return ESTALE;
  static const uid_t self = ::geteuid();  // a process's own user does not change under it
  if (rules.owners && st.st_uid != self) return ESTALE;
  if (rules.modes && (st.st_mode & 0777 & ~mode) != 0) return ESTALE;
  // Where owners are real, only the same user could have put it there, and an empty folder of
  // theirs looks like ours anyway: emptiness tells something only where owners are made up.
  if (rules.owners) return 0;
  const int empty = EmptyFolder(fd, relieve);
  return empty == ENOTEMPTY ? ESTALE : empty;
}

// A folder just made, opened for reading where it can be (its emptiness is then read through
// the descriptor the tree keeps, with no second one), else as a path.
int OpenFolder(int parent, const std::string& name, const std::function<bool()>& relieve) {
  const int fd = OpenRelieved(relieve, [&] {
    int opened = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (opened < 0 && (errno == EACCES || errno == EPERM))
      opened = ::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return opened;
  });
  return fd >= 0 ? fd : -errno;
}

// Made under a hidden name, held and checked there, then renamed to `name`
// with no replace. 0 with `fd`, EEXIST when the name is
// taken, or why not; `renameRefused` when the rename failed otherwise
// (EINVAL: the volume has no such rename).
int MakeHidden(int parent, const std::string& name, unsigned mode, const VolumeRules& rules,
               const std::string& shownPath, int& fd, struct stat& st, bool& renameRefused,
               const std::function<bool()>& relieve) {
  for (int tries = 0; tries < 8; ++tries) {
    const std::string hidden = HiddenName();
    if (::mkdirat(parent, hidden.c_str(), mode) != 0) {
      if (errno == EEXIST) continue;
      return errno;
    }
    if (const OutputTreeSeam* seam = SeamOfTests(); seam && seam->folderMakeGap) seam->folderMakeGap(shownPath);
    const int opened = OpenFolder(parent, hidden, relieve);
    if (opened < 0) {
      const int error = -opened;
      if (error == ENOENT || error == ENOTDIR || error == ELOOP) continue;  // taken away: not ours to touch
      ::unlinkat(parent, hidden.c_str(), AT_REMOVEDIR);  // ours, and empty (EMFILE, ENOMEM)
      return error;
    }
    if (const int error = MadeByUs(opened, mode, rules, st, relieve)) {
      ::close(opened);
      if (error == ESTALE) continue;  // swapped in under the hidden name: left as it is
      ::unlinkat(parent, hidden.c_str(), AT_REMOVEDIR);  // only an empty folder goes
      return error;
    }
    // Gives the held folder back its hidden name's place: removed only while it is the one held.
    auto drop = [&] {
      struct stat there {};
      if (::fstatat(parent, hidden.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && there.st_dev == st.st_dev &&
          there.st_ino == st.st_ino)
        ::unlinkat(parent, hidden.c_str(), AT_REMOVEDIR);
      ::close(opened);
    };
    if (::renameat2(parent, hidden.c_str(), parent, name.c_str(), RENAME_NOREPLACE) != 0) {
      const int error = errno;
      drop();
      if (error == EEXIST || error == ENOTEMPTY) return EEXIST;
      // A name too long or a folder full is told by the make at the name as well.
      renameRefused = true;
      return error;
    }
    // Renamed with no replace, the folder held is the one at the name: a move right after is the
    // tree's to catch, as any later move.
    fd = opened;
    return 0;
  }
  return EEXIST;
}

// Made at `name` itself, then opened and checked: where the volume has no
// rename without replace. 0 with `fd`, EEXIST for anything at the name, or
// why not; a folder at the name that cannot be the one made is not taken.
int MakeAtName(int parent, const std::string& name, unsigned mode, const VolumeRules& rules,
               const std::string& shownPath, int& fd, struct stat& st, const std::function<bool()>& relieve) {
  if (::mkdirat(parent, name.c_str(), mode) != 0) return errno;
  if (const OutputTreeSeam* seam = SeamOfTests(); seam && seam->folderMakeGap) seam->folderMakeGap(shownPath);
  const int opened = OpenFolder(parent, name, relieve);
  if (opened < 0) {
    const int error = -opened;
    // Gone or swapped for something else at once: not ours any more.
    return error == ENOENT || error == ENOTDIR || error == ELOOP ? kErrorFolderReplaced : error;
  }
  if (const int error = MadeByUs(opened, mode, rules, st, relieve)) {
    ::close(opened);
    return error == ESTALE ? kErrorFolderReplaced : error;
  }
  fd = opened;
  return 0;
}

}  // namespace

int MakeFolderIn(int parent, const std::string& name, unsigned mode, VolumeRules& rules,
                 const std::string& shownPath, int& fd, struct stat& st, const std::function<bool()>& relieve) {
  bool renameRefused = !rules.renameNoReplace;
  int error = renameRefused ? 0 : MakeHidden(parent, name, mode, rules, shownPath, fd, st, renameRefused, relieve);
  if (renameRefused) {
    // No rename without replace here (told once per volume), or one the volume refused
    // otherwise (a share that will not rename an open folder): made at the name itself.
    if (error == EINVAL || error == ENOSYS) rules.renameNoReplace = false;
    error = MakeAtName(parent, name, mode, rules, shownPath, fd, st, relieve);
  }
  return error;
}

}  // namespace OrvaneMIMEEngineCommon::OVFileSystem
