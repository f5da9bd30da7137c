#pragma once
// Folders, unique output paths and file-name cleaning. Paths are narrow UTF-8 strings whatever
// the process locale; names are wide.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

namespace OrvaneMIMEEngineCommon {

enum PathScheme : int { kPathSchemeFile = 0 };

namespace OVFileSystem {

// The storage behind a path; only the local file system (scheme 0) is served.
class OVPathTraits {
 public:
  explicit OVPathTraits(int scheme) : scheme_(scheme) {}
  virtual ~OVPathTraits() = default;
  int GetScheme() const { return scheme_; }

 private:
  int scheme_;
};

class OVPathTraitsFile : public OVPathTraits {
 public:
  OVPathTraitsFile() : OVPathTraits(kPathSchemeFile) {}
};

}  // namespace OVFileSystem

struct OVPath {
  OVPath() = default;
  OVPath(std::shared_ptr<OVFileSystem::OVPathTraits> t, std::string p) : traits(std::move(t)), path(std::move(p)) {}
  std::shared_ptr<OVFileSystem::OVPathTraits> traits;
  std::string path;
};

namespace OVFileSystem {

// Opens a file to read from, without blocking on a pipe or device, and refuses anything but a
// regular file before a byte is read (kErrorNotRegularFile). -1 with errno on failure. Never throws.
int OpenInputFile(const std::string& path, int flags = O_RDONLY);

}  // namespace OVFileSystem

// Causes of refusing a file that the system has no code for. They travel where an errno does and
// FileErrorText tells them.
inline constexpr int kErrorNotRegularFile = 0x10000;   // | the file's type bits (st_mode & S_IFMT)
inline constexpr int kErrorOtherNames = 0x20001;       // a hard link gives the file a second name
inline constexpr int kErrorReplaced = 0x20002;         // the name no longer reaches the file the run made
inline constexpr int kErrorOutputFolderGone = 0x20003;  // the output folder was moved or removed
inline constexpr int kErrorOutsideOutputFolder = 0x20004;  // the path does not lie below the output folder
inline constexpr int kErrorFolderReplaced = 0x20005;  // a folder below the output folder was moved or replaced

// Whether a name could not be made or taken because something else sits there: a link, a pipe, a
// device, a file of another name, a folder where a file goes or a file where a folder goes. Such an
// output is made under the next free name instead, as the output folder is, so that what another
// process put there costs nothing.
bool NameTakenByOther(int error);

// The names the next-free-name rule tries, the first included, before it gives up: that many
// taken names in a row means something else is wrong. One limit for every name the run makes.
inline constexpr std::uint64_t kFreeNameTries = 10000;

// The n-th name of the next-free-name rule: "base" + suffix for 0, "base (n)" + suffix after it
// ("Inbox (1).mbox").
std::string NumberedName(const std::string& base, std::uint64_t n, const std::string& suffix = std::string());
std::wstring NumberedName(const std::wstring& base, std::uint64_t n, const std::wstring& suffix = std::wstring());

// The next-free-name rule, the one loop every output name goes through: `make` is asked to make
// name(n) for n = 0, 1, ... and answers 0 when it made it, else the errno. A name taken by
// something else (NameTakenByOther) moves on to the next one, at most kFreeNameTries names in
// all; any other cause ends the search. The path made, or empty with `error` (when given) the
// last cause. `name` and `make` may throw; nothing else does.
// A template, so that each item's name and make are called directly, with no std::function
// (nor the allocation one takes for a lambda of many captures).
template <class Name, class Make>
std::string MakeUnderFreeName(const Name& name, const Make& make, int* error = nullptr) {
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

// MakeUnderFreeName of dir/NumberedName(base, n, suffix): "Inbox.mbox", "Inbox (1).mbox", ...
std::string MakeUnderFreeName(const std::string& dir, const std::string& base, const std::string& suffix,
                              const std::function<int(const std::string& path)>& make, int* error = nullptr);

// The system's text for an errno value, or ours for the codes above ("Not a regular file (FIFO)").
std::string FileErrorText(int error);

// The category of an error_code that holds an errno value or one of the codes above: its message
// is FileErrorText, never "Unknown error N", and an errno value compares equal to the same
// std::errc. Build every error_code that may hold our codes with it.
const std::error_category& output_category();

// Whether `code` holds an errno value or one of our codes (generic, system or output category).
bool IsFileErrorCode(const std::error_code& code);

// Raises the soft limit of open descriptors toward the hard one (at most 65536, for libraries
// that size tables by it), once at the start of a run: a run holds a folder of the output open
// for each level, more where the volume cannot tell its folders apart once closed. The limit in
// force afterwards. Never throws.
std::uint64_t RaiseOpenFileLimit();

// One path element that cannot leave its folder, otherwise unchanged: '/' becomes U+2215,
// '\' becomes '_', NUL characters are dropped, and "." or ".." get a '_' in front.
std::wstring SafePathElement(std::wstring name);

// True for a path on one of the kernel's pseudo file systems (/proc, /sys, /dev and the like),
// whose files are not data: reading one may block for ever (/proc/kmsg) or have effects. Such
// folders are never offered as places to read from or write to. Never throws.
bool IsVirtualFileSystemPath(const std::string& path);

// The room one element of a path, and a whole path, may take (NAME_MAX and PATH_MAX less its NUL).
inline constexpr std::size_t kMaxPathElementBytes = 255;
inline constexpr std::size_t kMaxPathBytes = 4095;

// `name` (UTF-8) as an element of a path in `dir` that keeps within the system's limits: the
// element with `suffix` more bytes (".mbox") within kMaxPathElementBytes, and dir, a separator,
// the element and the suffix within kMaxPathBytes less `room`, kept for what goes below it. A
// name gets at most an eighth of what is left of that room (24 bytes at least), so deep trees
// still find room at every level. A name that does not fit is cut on a character boundary, keeps its extension,
// and gets "~" and 8 hexadecimal digits of a hash of the whole name, so names cut alike stay
// apart; fitting a fitted name changes nothing. Empty when not even that fits. Never throws.
std::string FitPathElement(const std::string& dir, const std::string& name, std::size_t suffix = 0,
                           std::size_t room = 0);

// dir/name.ext as the next-free-name rule begins it: name and extension pass through
// SafePathElement first, and the name through FitPathElement, with room for a number. Looks at
// and makes nothing: whoever makes it takes the next free name when this one is taken.
std::string PlannedOutputPath(const std::string& dir, const std::wstring& name, const std::wstring& ext);

// A name safe as one element of a path: romanised to ASCII, ':' and \ < > | ? " * ~ ' and control
// characters become '_', '/' becomes U+2215, blanks trimmed, a leading '.' prefixed with '_', at
// most 128 UTF-8 bytes (cut to 125 and "..." appended), and "Untitled" when nothing is left.
std::wstring CleanFileName(const std::wstring& name);

// The name with its tail replaced by number's decimal digits shifted to letters ('0' -> 'A',
// ..., '9' -> 'J'): ReplaceTailWithLetterNumber(L"ADR0000", 12) == L"ADR00BC". Throws
// std::out_of_range when the name is shorter than the letters.
std::wstring ReplaceTailWithLetterNumber(const std::wstring& name, std::int64_t number);

}  // namespace OrvaneMIMEEngineCommon
