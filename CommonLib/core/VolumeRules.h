#pragma once
// What the output tree may go by on a volume, by its kind: what the volume reports truly, and what
// tells an entry of it from one made anew at its place.
#include <sys/stat.h>

#include <atomic>
#include <string>

namespace OrvaneMIMEEngineCommon::OVFileSystem {

// A flag of a volume's rules that a make may clear while other threads copy the rules.
class VolumeFlag {
 public:
  constexpr VolumeFlag(bool value) noexcept : value_(value) {}
  VolumeFlag(const VolumeFlag& other) noexcept : value_(other) {}
  VolumeFlag& operator=(const VolumeFlag& other) noexcept { return *this = bool(other); }
  VolumeFlag& operator=(bool value) noexcept {
    value_.store(value, std::memory_order_relaxed);
    return *this;
  }
  operator bool() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> value_;
};

struct VolumeRules {
  bool modes = false;   // a new entry's permission bits are those asked within the umask, not fixed by the mount
  bool owners = false;  // a new entry's owner is the user who made it
  bool inodes = false;  // an entry keeps its inode number once its last descriptor is closed
  VolumeFlag renameNoReplace = true;  // renameat2(RENAME_NOREPLACE), until the volume refuses it
  bool handles = true;                // name_to_handle_at may be asked
  // The kernel's path of an open entry (/proc/self/fd) is where it lies now: every change to the
  // volume goes through this kernel, so one look at it tells the entry and every folder above it.
  bool kernelPaths = false;
};

// The rules for a volume of this statfs type (f_type): one table; any kind not in it (FAT, exFAT,
// NTFS, FUSE, CIFS, ...) gets the weakest, where nothing but what the tree holds open tells its
// entries apart. Never throws.
VolumeRules RulesForVolume(unsigned long type);

// The rules of the volume the entry `fd` lies on, asked once when a tree meets it. Never throws.
VolumeRules RulesOfVolume(int fd);

// fstat(2) as the tree sees the volume: 0 or the errno. Never throws.
int StatOf(int fd, struct stat& st);

// What tells a file or folder from one made anew at its place once the first is gone: the file
// system's handle of it (its inode and generation), else its birth time; empty when the system
// gives neither. Never throws.
std::string IdentityStamp(int fd, const VolumeRules& rules);

// The handle stamp (as IdentityStamp gives it) of the entry at `path` below the folder `dirfd`, a
// link at its end not followed: empty with `error` the errno when there is none. Never throws.
std::string HandleStampAt(int dirfd, const std::string& path, int& error);

// Whether a file the run holds (its status `st`) has a name besides its own (a hard link), where
// what goes in would reach too: a count above one, which every volume kind gives for a second name
// (one that keeps no count reports 0 or 1, and has no hard links). Never throws.
inline bool HasOtherNames(const struct stat& st) { return st.st_nlink > 1; }

}  // namespace OrvaneMIMEEngineCommon::OVFileSystem
