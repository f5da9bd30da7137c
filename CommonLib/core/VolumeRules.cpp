#include "core/VolumeRules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include "core/OutputTreeSeam.h"

namespace OrvaneMIMEEngineCommon::OVFileSystem {

VolumeRules RulesForVolume(unsigned long type) {
  // The types of <linux/magic.h>. Local POSIX file systems report what was
  // made; everything else (FAT, exFAT, NTFS, FUSE, CIFS, network and unknown
  // kinds) may show fixed modes and owners and new inode numbers after a
  // close. NFS keeps inode numbers but may squash owners.
  struct Row {
    unsigned long type;
    VolumeRules rules;
  };
  static const VolumeRules kLocal{.modes = true, .owners = true, .inodes = true, .kernelPaths = true};
  static const Row kRows[] = {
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
      {0x6969, {.modes = true, .inodes = true}},  // nfs: changed by other clients
  };
  for (const Row& row : kRows)
    if (row.type == type) return row.rules;
  return VolumeRules{};
}

VolumeRules RulesOfVolume(int fd) {
  struct statfs info {};
  unsigned long type = ::fstatfs(fd, &info) == 0 ? static_cast<unsigned long>(info.f_type) & 0xffffffffUL : 0;
  const OutputTreeSeam* seam = SeamOfTests();
  if (seam && seam->kind) type = seam->kind(type);
  VolumeRules rules = RulesForVolume(type);
  if (seam && seam->noReplaceRename) rules.renameNoReplace = false;
  if (seam && seam->noHandles) rules.handles = false;
  return rules;
}

int StatOf(int fd, struct stat& st) {
  if (::fstat(fd, &st) != 0) return errno;
  if (const OutputTreeSeam* seam = SeamOfTests(); seam && seam->status) seam->status(st);
  return 0;
}

namespace {

// The handle of the entry `path` names below `dirfd` as a stamp; empty with errno set when none.
std::string HandleStamp(int dirfd, const char* path, int flags) {
  struct {
    struct file_handle handle;
    unsigned char bytes[MAX_HANDLE_SZ];
  } found{};
  found.handle.handle_bytes = MAX_HANDLE_SZ;
  int mount = 0;
  if (::name_to_handle_at(dirfd, path, &found.handle, &mount, flags) != 0) return std::string();
  std::string stamp = "h" + std::to_string(found.handle.handle_type) + ":";
  stamp.append(reinterpret_cast<const char*>(found.handle.f_handle), found.handle.handle_bytes);
  return stamp;
}

}  // namespace

std::string HandleStampAt(int dirfd, const std::string& path, int& error) {
  std::string stamp = HandleStamp(dirfd, path.c_str(), 0);
  error = stamp.empty() ? errno : 0;
  return stamp;
}

std::string IdentityStamp(int fd, const VolumeRules& rules) {
  if (rules.handles)
    if (std::string stamp = HandleStamp(fd, "", AT_EMPTY_PATH); !stamp.empty()) return stamp;
  struct statx born {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &born) == 0 && (born.stx_mask & STATX_BTIME) != 0)
    return "b" + std::to_string(born.stx_btime.tv_sec) + "." + std::to_string(born.stx_btime.tv_nsec);
  return std::string();
}

}  // namespace OrvaneMIMEEngineCommon::OVFileSystem
