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

class OutputAnchor;
class OutputTree;
struct HeldFolder;

// What tells an entry the run made (a file or a folder) from one put at its name later, by the
// one rule of its volume: its inode and stamp where the volume keeps them across a close, else a
// descriptor held open on it (O_PATH), which keeps its inode number from changing. Move-only.
class EntryIdentity {
 public:
  EntryIdentity() = default;
  // Taken from `fd`, open on the entry (any flags). Unknown when it cannot be stat'ed. With `hold`,
  // the entry is held open on every volume, so that Removed tells its removal wherever it lies.
  // `within`, when given, is a folder of the tree the entry lies below, whose volumes the tree
  // knows already. Never throws.
  static EntryIdentity Of(int fd, bool hold = false, const OutputAnchor* within = nullptr);
  EntryIdentity(EntryIdentity&& other) noexcept;
  EntryIdentity& operator=(EntryIdentity&& other) noexcept;
  EntryIdentity(const EntryIdentity&) = delete;
  EntryIdentity& operator=(const EntryIdentity&) = delete;
  ~EntryIdentity();
  bool Known() const { return known_; }
  // What of the entry outlives a close on every volume kind, holding nothing: its kind and its
  // stamp (a volume that gives none tells a folder from a file only). For a look long after, by Is
  // or EntryAt only. Never throws.
  EntryIdentity Lasting() const;
  // Whether `fd` is open on the very entry. Never throws.
  bool Is(int fd) const;
  // Whether `st` (of an entry found at a name) is the entry's status: its device and inode,
  // which a held or open entry keeps. Never throws.
  bool Matches(const struct stat& st) const { return known_ && st.st_dev == dev_ && st.st_ino == ino_; }
  // Whether the entry itself was removed (its last name gone, by what the volume or the kernel
  // tells; known only for one held open): then nothing at any path is it. Never throws.
  bool Removed() const;

 private:
  bool known_ = false;
  bool lasting_ = false;  // only its kind and stamp
  mode_t kind_ = 0;       // st_mode & S_IFMT
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::string stamp_;  // where the volume keeps inode numbers across a close
  int held_ = -1;      // else the entry held open
};

// Where a held folder (the run's root, say) is now, for a report after the run: still at its name
// (InPlace), given another name on the same volume (Moved, CurrentPath telling where), its name
// now reaching another entry (Replaced, CurrentPath telling where it went), gone from its volume,
// removed or moved to another one, which cannot be told apart ("moved or removed"), or hidden by
// a folder on the way that refuses the look (Unseen).
enum class Whereabouts { InPlace, Moved, Replaced, Gone, Unseen };

// Every function below that takes an `anchor` reaches the path through the run's output tree
// (OutputTree) that the held folder belongs to: made and opened through its parent's
// descriptor, no link below it followed, nothing outside it (kErrorOutsideOutputFolder) and
// nothing in or below a folder that no longer stands at its name (kErrorOutputFolderGone,
// kErrorFolderReplaced). Without one, the path is taken as given.

// Creates the one folder named by the path (its parent must exist). True when it was created,
// false when it existed already (errno EEXIST) or on failure ("ERROR: " line, errno the cause).
// A folder we create gets 0770 within the umask; an existing folder keeps its permissions.
// Never throws.
bool CreateFolder(const OutputAnchor* anchor, const OVPath& path);

// Makes the one folder named by the path anew (0770 within the umask; its parent must exist): 0
// when it was made, else the errno, EEXIST for anything already there (a folder, a file, a link,
// a pipe), which is never taken for ours. No diagnostic. Never throws.
int CreateNewFolder(const OutputAnchor* anchor, const std::string& path);

// Creates the folder and any missing parents; true when it is a folder afterwards, else false
// with errno the cause. The last folder gets 0770 within the umask when we create it; `made`,
// when given, tells whether we did. Never throws.
bool CreateFolderTree(const OutputAnchor* anchor, const OVPath& path, bool* made = nullptr);

// A folder of the run's output tree, held open while the handle lives. The tree is the one
// owner of everything the run makes below the folder the user chose: it knows each folder it
// made or went through by its parent and its name, makes and opens every child through its
// parent's descriptor (exclusive, no link followed), and before each use asks whether the
// folder still stands at its name under its parent, and that parent under its own, up to the
// top: a folder moved, removed or replaced takes nothing more wherever it went, and nothing is
// made again at its name. A folder is made under a hidden name, held and checked there, and
// given its name with no replace (where the volume has no such rename: made at its name and
// checked by owner and bits where the volume reports them truly, and emptiness), so what another
// puts at the name is never taken for it. Folders not in use are closed (a few stay open) and,
// opened again through their parent, must be the very folder made: the inode and its generation,
// which a folder made anew at the name never shares; where the volume keeps neither across a
// close (VolumeRules), they stay open.
class OutputAnchor {
 public:
  // Takes over a pin of `folder`, one of `tree`'s; an anchor not `pinned` holds none, and the
  // folder is opened (through its parent) whenever the anchor is asked.
  OutputAnchor(std::shared_ptr<OutputTree> tree, std::shared_ptr<HeldFolder> folder, std::string text,
               bool pinned = true);
  ~OutputAnchor();
  OutputAnchor(const OutputAnchor&) = delete;
  OutputAnchor& operator=(const OutputAnchor&) = delete;
  // The folder's descriptor; -1 for an anchor not pinned whose folder is closed.
  int Descriptor() const;
  const std::string& Text() const { return text_; }
  // Whether the folder still stands where the run put it (see GoneError).
  bool InPlace() const { return GoneError() == 0; }
  // Whether `path`, links followed, names the folder held.
  bool Names(const std::string& path) const;
  // Where the folder held is now (see Whereabouts): asked at its name in the folder above it,
  // or by its path for a top. Never throws.
  Whereabouts Where() const;
  // The folder's path now, wherever it went on its volume; empty when it was removed or cannot be
  // told. Never throws.
  std::string CurrentPath() const;
  // Whether `path`, below this folder, reaches the very entry `identity` tells (a file or folder
  // the run made), through the folders the tree holds: 0, kErrorReplaced when the name reaches
  // another entry or none, or why the folders on the way take nothing more. Never throws.
  int Reaches(const std::string& path, const EntryIdentity& identity) const;
  // Why nothing more goes below this folder, 0 while it is in place: the run's output folder
  // moved or removed (kErrorOutputFolderGone, which ends the run), or only a folder below it
  // (kErrorFolderReplaced, which costs the items below that folder). A folder on the way that
  // may not be searched (EACCES, EPERM) hides where it went: that errno, as told.
  int GoneError() const;

  OutputTree& Tree() const { return *tree_; }
  const std::shared_ptr<OutputTree>& SharedTree() const { return tree_; }
  const std::shared_ptr<HeldFolder>& Folder() const { return folder_; }

 private:
  std::shared_ptr<OutputTree> tree_;
  std::shared_ptr<HeldFolder> folder_;  // pinned open while the handle lives, when `pinned_`
  std::string text_;
  bool pinned_ = true;
};

// Holds the existing folder `dir`: below `above` it is opened through that folder, with no link
// followed (`above` itself when `dir` names it), and belongs to its tree; without `above`, links
// in `dir` are followed, which is the user's choice, and it is the top of a tree of its own,
// asked by its path whether it is still there. A folder held below `above` that is moved or
// replaced later costs what goes below it: a store's folder (`storeFolder`) the items below it,
// another (the run's root) the rest of the run (GoneError). A store's folder is not kept open by
// its anchor: a run has a store per kind of item, and only the one it writes needs its folder. Null (errno set) when the folder
// cannot be opened. Never throws.
std::shared_ptr<OutputAnchor> AnchorOutputFolder(const std::shared_ptr<OutputAnchor>& above, const std::string& dir,
                                                 bool storeFolder = false);

// The folder the user chose to write into, held as the top of the run's output tree: the run's
// root is made and asked after through it, and it is not asked by its path before each item
// (moved, it takes the whole output with it; the run asks between its files). Null (errno set)
// when it cannot be opened. Never throws.
std::shared_ptr<OutputAnchor> HoldDestination(const std::string& dir);

// For tests: called with a folder's path right after the tree made it and holds it, before
// anything else uses it. Empty to stop.
void SetFolderMadeHook(std::function<void(const std::string& path)> hook);
// For tests: called with a folder's path between the tree's make and its open. Empty to stop.
void SetFolderMakeGapHook(std::function<void(const std::string& path)> hook);

// What the output tree may go by on a volume, by its kind: what it reports truly.
struct VolumeRules {
  bool modes = false;   // a new entry's permission bits are those asked within the umask, not fixed by the mount
  bool owners = false;  // a new entry's owner is the user who made it
  bool inodes = false;  // an entry keeps its inode number once its last descriptor is closed
  bool renameNoReplace = true;  // renameat2(RENAME_NOREPLACE), until the volume refuses it
};

// The rules for a volume of this statfs type (f_type): one table; any kind not in it (FAT, exFAT,
// NTFS, FUSE, CIFS, ...) gets the weakest, where nothing but what the tree holds open tells its
// entries apart. Never throws.
VolumeRules RulesForVolume(unsigned long type);

// For tests: what the output tree takes a volume for and what it reports, for volumes a tree
// meets from now on. Default-constructed to stop.
struct VolumeHooks {
  std::function<unsigned long(unsigned long type)> kind;  // the statfs type the tree goes by
  std::function<void(struct stat& st)> status;  // rewrites what fstat reports (fixed modes, owners)
  bool noHandles = false;        // name_to_handle_at fails, as where the volume has no handles
  bool noReplaceRename = false;  // renameat2(RENAME_NOREPLACE) fails, as on a libfuse 2 volume or NFS
};
void SetVolumeHooks(VolumeHooks hooks);

// Whether a file the run holds (its status `st`) has a name besides its own (a hard link), where
// what goes in would reach too: a count above one, which every volume kind gives for a second name
// (one that keeps no count reports 0 or 1, and has no hard links). Never throws.
inline bool HasOtherNames(const struct stat& st) { return st.st_nlink > 1; }

// Whether `path`, reached as OpenOutputFile reaches a file (a link at its end is not followed),
// names the entry `identity` tells: 0; kErrorReplaced when another entry is there (a file, a
// folder, a pipe, a link); ENOENT or ENOTDIR when nothing is; else the errno or why the folders on
// the way take nothing more. With `read`, the very entry must also open for reading (a folder
// for listing), else that errno (EACCES). Never throws.
int EntryAt(const OutputAnchor* anchor, const std::string& path, const EntryIdentity& identity, bool read = false);

// Whether the regular file `fd` (opened at `path`) still stands at its name under its held
// folder, and that folder at its own up to the top: 0, kErrorReplaced when the name reaches
// nothing or another file, or why its folder takes nothing more. Never throws.
int OutputFileInPlace(const OutputAnchor* anchor, const std::string& path, int fd);

// open(2) for output, reached through `anchor` (see above), refusing every link below it
// (ELOOP). Never blocks on a pipe or device; a file it did not
// create anew (O_CREAT|O_EXCL) must be a regular file, and one opened for writing must have no
// other name (a hard link planted in the output would lead the bytes elsewhere). `opened`, when
// given, gets the file's status. -1 with errno (or a code of FileErrorText) on failure. Never throws.
int OpenOutputFile(const OutputAnchor* anchor, const std::string& path, int flags, unsigned mode = 0666,
                   struct stat* opened = nullptr);

// The status of the entry at `path` itself (a link there is not followed), reached as
// OpenOutputFile reaches a file: 0 with `st` set, or the errno. `folderReached`, when given, tells
// whether the folder it lies in was reached, so that a name gone (ENOENT) is told from a folder on
// the way moved, swapped for a link or refusing the look. Never throws.
int OutputEntryStatus(const OutputAnchor* anchor, const std::string& path, struct stat& st,
                      bool* folderReached = nullptr);

// Whether the file or folder at `path` is still where the run put it: 0 when it stands at its
// name in its folder and each folder above it at its own (a folder the run holds, the very one
// made), else why not (kErrorFolderReplaced, kErrorOutputFolderGone, ENOENT, ...). Without an
// anchor, whether anything is at the path. Never throws.
int OutputPathInPlace(const OutputAnchor* anchor, const std::string& path);

// Removes the file at `path` (a link there is removed, never followed); 0 or the errno.
int RemoveOutputFile(const OutputAnchor* anchor, const std::string& path);

// Removes the file at `path` only while its name reaches the file `fd` holds (OutputFileInPlace):
// 0, or why it stays (kErrorReplaced, kErrorFolderReplaced, ...) or the errno of the removal.
int RemoveOutputFileHeld(const OutputAnchor* anchor, const std::string& path, int fd);

// Renames the file at `from` to `to` as rename(2) does, each reached as OpenOutputFile reaches
// a file; 0 or the errno.
int RenameOutputFile(const OutputAnchor* anchor, const std::string& from, const std::string& to);

// Why the folder `dir` takes no new entry, reached as OpenOutputFile reaches a file: a folder is
// made in it and removed again; when `dir` is not there, the nearest folder above it (below the
// anchor) is tried. 0 when it takes one, or when nothing could be tried; else the errno (EPERM
// for an immutable folder, EACCES, EROFS, ENOSPC). Never throws.
int NewEntryRefusal(const OutputAnchor* anchor, const std::string& dir);

// Gives the file at `from` the name `to`, each reached as OpenOutputFile reaches a file, and
// refuses (EEXIST) when anything has that name already, a link included: a new file never
// replaces what someone put at its place. 0 or the errno.
int PlaceOutputFile(const OutputAnchor* anchor, const std::string& from, const std::string& to);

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
std::string MakeUnderFreeName(const std::function<std::string(std::uint64_t n)>& name,
                              const std::function<int(const std::string& path)>& make, int* error = nullptr);

// MakeUnderFreeName of dir/NumberedName(base, n, suffix): "Inbox.mbox", "Inbox (1).mbox", ...
std::string MakeUnderFreeName(const std::string& dir, const std::string& base, const std::string& suffix,
                              const std::function<int(const std::string& path)>& make, int* error = nullptr);

// MakeUnderFreeName for a folder: made by CreateNewFolder through `anchor` (or by `make` when
// given), moving on only when the name itself is taken (EEXIST), never for a cause that lies
// above it. 0770 within the umask. The path made, or empty with `error` the cause.
std::string MakeNewFolderUnderFreeName(const OVFileSystem::OutputAnchor* anchor, const std::string& dir,
                                       const std::string& base, const std::string& suffix = std::string(),
                                       const std::function<int(const std::string& path)>& make = nullptr,
                                       int* error = nullptr);

// The folder an output provider writes its stores in: with `fresh`, made new under its name or
// the next free one, `root` then naming it; else made when missing, parents included. 0 or the
// errno. Never throws.
int MakeProviderRoot(const OVFileSystem::OutputAnchor* anchor, std::string& root, bool fresh);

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
