#include "core/OVFileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

// Why a file of this type is refused: the system's own code for a folder.
int NotRegularFileError(mode_t mode) {
  return S_ISDIR(mode) ? EISDIR : kErrorNotRegularFile | static_cast<int>(mode & S_IFMT);
}

}  // namespace

namespace OVFileSystem {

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


std::string PlannedOutputPath(const std::string& dir, const std::wstring& name, const std::wstring& ext) {
  const std::string suffix = ext.empty() ? std::string() : "." + WStringToUTF8(SafePathElement(ext));
  // Room for the suffix and a number in brackets.
  const std::string base = FitPathElement(dir, WStringToUTF8(SafePathElement(name)), suffix.size() + 24);
  return (fs::path(dir) / (base + suffix)).string();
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
