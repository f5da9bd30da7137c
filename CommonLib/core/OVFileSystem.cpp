#include "core/OVFileSystem.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>

#include <cwctype>
#include <filesystem>
#include <stdexcept>

#include "core/Bundle.h"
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

}  // namespace

namespace OVFileSystem {

bool CreateFolder(const OVPath& path) {
  if (!LocalScheme(path, "CreateFolder") || path.path.empty()) return false;
  // 0770 within the umask gives what 0777 within it less the bits for others
  // gives, in one call instead of a mkdir, a stat and a chmod.
  if (::mkdir(path.path.c_str(), 0770) == 0) return true;
  const int error = errno;
  if (error == EEXIST) {
    struct stat st {};
    if (::stat(path.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;  // there already
  }
  ErrorPrintf("ERROR: Unable to create directory - %s\n",
              std::error_code(error, std::generic_category()).message().c_str());
  return false;
}

bool CreateFolderTree(const OVPath& path, bool* made) {
  if (made) *made = false;
  if (!LocalScheme(path, "CreateFolderTree") || path.path.empty()) return false;
  // Mostly only the last folder is missing: one mkdir, with the mode of
  // CreateFolder, instead of a stat per level and a stat and chmod after.
  if (::mkdir(path.path.c_str(), 0770) == 0) {
    if (made) *made = true;
    return true;
  }
  std::error_code ec;
  const bool created = fs::create_directories(path.path, ec);
  if (ec) {
    ErrorPrintf("ERROR: Unable to create directories - %s\n", ec.message().c_str());
    return false;
  }
  if (created) {
    RestrictNewFolder(path.path);
    if (made) *made = true;
    return true;
  }
  return fs::is_directory(path.path, ec);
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

std::wstring SafePathElement(std::wstring name) {
  std::erase(name, L'\0');
  for (wchar_t& c : name) {
    if (c == L'/') c = L'\u2215';  // DIVISION SLASH, as CleanFileName does
    else if (c == L'\\') c = L'_';
  }
  if (name == L"." || name == L"..") name.insert(0, L"_");
  return name;
}

bool IsVirtualFileSystemPath(const std::string& path) {
  if (path.empty()) return false;
  // Through links too: a link to /dev names the same folder.
  std::error_code ec;
  fs::path normal = fs::weakly_canonical(fs::path(path), ec);
  if (ec) normal = fs::path(path).lexically_normal();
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

std::string MakeUniquePath(const std::string& dir, const std::wstring& name, const std::wstring& ext) {
  const std::string base = WStringToUTF8(SafePathElement(name));
  const std::string suffix = ext.empty() ? std::string() : "." + WStringToUTF8(SafePathElement(ext));
  fs::path candidate = fs::path(dir) / (base + suffix);
  for (std::uint64_t n = 1; Exists(candidate); ++n)
    candidate = fs::path(dir) / (base + " (" + std::to_string(n) + ")" + suffix);
  return candidate.string();
}

std::string CreateUniqueFolder(const std::string& dir, const std::wstring& name) {
  fs::create_directories(dir);
  const std::string base = WStringToUTF8(SafePathElement(name));
  for (std::uint64_t n = 0;; ++n) {
    const fs::path candidate = fs::path(dir) / (n == 0 ? base : base + " (" + std::to_string(n) + ")");
    // Not create_directory: it also answers false for an existing folder that
    // another process made a moment ago, and both would take it.
    if (::mkdir(candidate.c_str(), 0777) == 0) return candidate.string();
    if (errno != EEXIST)
      throw fs::filesystem_error("cannot create folder", candidate, std::error_code(errno, std::generic_category()));
  }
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

bool SetHFSTypeAndCreator(const std::string& path, std::uint32_t type, std::uint32_t creator) {
  unsigned char info[32] = {};
  for (int i = 0; i < 4; ++i) {
    info[i] = static_cast<unsigned char>(type >> (24 - 8 * i));
    info[4 + i] = static_cast<unsigned char>(creator >> (24 - 8 * i));
  }
  return ::setxattr(path.c_str(), "user.com.apple.FinderInfo", info, sizeof info, 0) == 0;
}

namespace {

// Writes a built-in resource to path unless something is there already.
bool PlaceResource(const fs::path& path, const char* name, const char* type) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec))) return fs::is_regular_file(path, ec);
  const std::string_view bytes = BuiltInResource(name, type);
  if (bytes.empty()) return false;
  // "x": fails on an existing file, which is what keeps it unchanged.
  FilePtr file(std::fopen(path.c_str(), "wbx"));
  if (!file) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
  ok = std::fclose(file.release()) == 0 && ok;
  if (!ok) fs::remove(path, ec);
  return ok;
}

}  // namespace

bool CreateArchivePackage(const std::string& packagePath) {
  const fs::path package(packagePath);
  std::error_code ec;
  bool ok = PlaceResource(package / "Archive.xml", "Entourage_Archive", "xml");
  SetHFSTypeAndCreator((package / "Archive.xml").string(), kHFSTypeTEXT, kHFSCreatorOPIM);
  fs::create_directory(package / "Contents", ec);
  ok = PlaceResource(package / "Contents" / "Info.plist", "Entourage_Info", "plist") && ok;
  ok = PlaceResource(package / "Contents" / "PkgInfo", "Entourage_PkgInfo", "") && ok;
  return ok;
}

void SetMailboxFileType(const std::string& path) { SetHFSTypeAndCreator(path, kHFSTypeMBOX, kHFSCreatorOPIM); }

}  // namespace OrvaneMIMEEngineCommon
