#include "stores/entourage/MSEArchivePackage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

#include "core/Bundle.h"
#include "core/OVFileSystem.h"
#include "core/OutputTree.h"
#include "core/OutputFileHandle.h"

namespace OrvaneMIMEEngineCommon {

namespace fs = std::filesystem;

bool SetHFSTypeAndCreator(int fd, std::uint32_t type, std::uint32_t creator) {
  unsigned char info[32] = {};
  for (int i = 0; i < 4; ++i) {
    info[i] = static_cast<unsigned char>(type >> (24 - 8 * i));
    info[4 + i] = static_cast<unsigned char>(creator >> (24 - 8 * i));
  }
  // The attribute changes the file: one with a second name may lie outside the output.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (OVFileSystem::HasOtherNames(st)) {
    errno = kErrorOtherNames;
    return false;
  }
  return ::fsetxattr(fd, "user.com.apple.FinderInfo", info, sizeof info, 0) == 0;
}

namespace {

// Writes a built-in resource to a new file at path, marked `hfsType` (when not
// 0) while the run holds it; 0 or the errno of the failure (EEXIST when
// something is there already).
int PlaceResource(const OVFileSystem::OutputAnchor* anchor, const fs::path& path, const char* name, const char* type,
                  std::uint32_t hfsType = 0) {
  const std::string_view bytes = BuiltInResource(name, type);
  if (bytes.empty()) return ENOENT;
  // Exclusive: a file already there, an empty one or a hard link put there by
  // another process, is never taken as the archive's own, nor changed.
  OutputFileHandle file;
  if (file.Create(anchor, path.string()) && file.WriteAll(bytes)) {
    if (hfsType != 0) SetHFSTypeAndCreator(file.Descriptor(), hfsType, kHFSCreatorOPIM);
    if (file.Close()) return 0;
  }
  file.Abandon();
  return file.Error();
}

}  // namespace

bool CreateArchivePackage(const OVFileSystem::OutputAnchor* anchor, const std::string& packagePath) {
  const fs::path package(packagePath);
  int error = PlaceResource(anchor, package / "Archive.xml", "Entourage_Archive", "xml", kHFSTypeTEXT);
  // Made new like every folder of the package: one found there is someone else's.
  if (const int contents = OVFileSystem::CreateNewFolder(anchor, (package / "Contents").string())) {
    errno = error != 0 ? error : contents;
    return false;
  }
  // The first failure is the cause: the later ones follow from it.
  for (const int next : {PlaceResource(anchor, package / "Contents" / "Info.plist", "Entourage_Info", "plist"),
                         PlaceResource(anchor, package / "Contents" / "PkgInfo", "Entourage_PkgInfo", "")})
    if (error == 0) error = next;
  errno = error;
  return error == 0;
}

}  // namespace OrvaneMIMEEngineCommon
