#pragma once
// The run's output tree: every folder and file the run makes below the folder the user chose, made
// and opened through the folder above it and known by it from then on, so that nothing another
// process moves, removes or puts at a name is taken for the run's own.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/EntryIdentity.h"
#include "core/OVFileSystem.h"
#include "core/VolumeRules.h"

namespace OrvaneMIMEEngineCommon {

namespace OVFileSystem {

class OutputAnchor;
class OutputTree;
struct HeldFolder;

// Where a file opened through the tree lies: its folder, held by the tree, and its name there.
// Kept with the open file, it spares finding the folder again for each look at the file.
struct OutputPlace {
  std::shared_ptr<HeldFolder> folder;
  std::string name;
};

// Whether the file at `place` is told in place by the kernel's path of it (OutputFileInPlace then
// asks no status), as OutputAnchor::PathsTold tells of a folder. Never throws.
bool PathsTold(const OutputPlace& place);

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
// parent's descriptor (exclusive, no link followed), and asks whether a folder still stands at
// its name under its parent: the folder an item goes in with each item (one look, together with
// the item's file: the kernel's path of the open file where the volume tells it), the folders
// above it on a clock (kChainLookEvery), at each folder's end and whenever asked (GoneError),
// and every folder at each file's end and the run's end (a folder let go by its handle where it
// lies, not opened again). A folder moved, removed or replaced takes nothing more wherever it
// went, and nothing is made again at its name (FolderMaking.h tells how one is made). Folders not
// in use are let go (a few stay open), so the run holds about as many descriptors as the tree is
// deep; opened again through their parent, they must be the very folder made: the inode and its
// generation where the volume keeps them across a close (VolumeRules), else the inode number it
// had while held or, given another, all the run wrote into it, its files by name and size and
// its folders (a folder the run made by that only, and nothing else in it). Short of descriptors, the tree lets go of what it holds and opens again.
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
  // Whether the kernel's path tells where entries below the folder lie: its volume's changes all go
  // through this kernel (local volumes, not network or user-space ones) and the tree's top is not
  // one asked by its path.
  bool PathsTold() const;
  // Whether the folder held has no name left on its volume: removed, or moved to another volume,
  // which cannot be told apart (for a report after the run: "moved or removed"). A folder still
  // at its name, or hidden by one on the way that refuses the look, is not. Never throws.
  bool Gone() const;
  // What tells the folder held from one put at its path later (EntryIdentity::Of), taken from what
  // the tree knows of it. Never throws.
  EntryIdentity Identity() const;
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
// its anchor: a run has a store per kind of item, and only the one it writes needs its folder.
// Null (errno set) when the folder cannot be opened. Never throws.
std::shared_ptr<OutputAnchor> AnchorOutputFolder(const std::shared_ptr<OutputAnchor>& above, const std::string& dir,
                                                 bool storeFolder = false);

// The folder the user chose to write into, held as the top of the run's output tree: the run's
// root is made and asked after through it, and it is not asked by its path before each item
// (moved, it takes the whole output with it; the run asks between its files). Null (errno set)
// when it cannot be opened. Never throws.
std::shared_ptr<OutputAnchor> HoldDestination(const std::string& dir);

// How often the folders above the one an item goes in are looked at by name: each item looks at
// its own folder or file only (where the kernel's path tells it, at the whole way in that one
// look), and the rest of the path is looked at on this clock, at each folder's end and whenever
// a folder's place is asked (GoneError, OutputPathInPlace).
inline constexpr std::chrono::milliseconds kChainLookEvery{50};

// While it lives, the whole looks asked one after another (every folder's at the end of a file or
// of the run) share their looks at the folders above: each is looked at once in the pass.
class WholeLookPass {
 public:
  WholeLookPass();
  ~WholeLookPass();
  WholeLookPass(const WholeLookPass&) = delete;
  WholeLookPass& operator=(const WholeLookPass&) = delete;
};

// Whether the folder at `path` is one the tree holds below `anchor` (made or gone through by the
// run, no link followed on the way) and has not found lost: by the path's text, with no call to
// the system. False tells nothing: the path may still be asked otherwise. Never throws.
bool HoldsFolder(const OutputAnchor* anchor, const std::string& path);

// Whether `path`, reached as OpenOutputFile reaches a file (a link at its end is not followed),
// names the entry `identity` tells: 0; kErrorReplaced when another entry is there (a file, a
// folder, a pipe, a link); ENOENT or ENOTDIR when nothing is; else the errno or why the folders on
// the way take nothing more. With `read`, the very entry must also open for reading (a folder
// for listing), else that errno (EACCES). `folderSeen`: the folder it lies in was found in place a
// moment ago (by its path, say), and only a loss the tree found before is told of the folders on
// the way. Never throws.
int EntryAt(const OutputAnchor* anchor, const std::string& path, const EntryIdentity& identity, bool read = false,
            bool folderSeen = false);

// Whether the regular file `fd` (opened at `path`) still stands at its name under its held
// folder, and that folder at its own: one look, the folders above them on the tree's clock. 0,
// kErrorReplaced when the name reaches nothing or another file, or why its folder takes nothing
// more. `status`, when given, gets the file's status. `opened`, the status `fd` had at its open
// (OpenOutputFile), spares asking `fd`: its device and inode are the file's while it is open.
// `whole` looks at every folder up to the top now, as at the end of a file's pass. `place`, where
// OpenOutputFile put the file, spares finding its folder again. Never throws.
int OutputFileInPlace(const OutputAnchor* anchor, const std::string& path, int fd, struct stat* status = nullptr,
                      const struct stat* opened = nullptr, bool whole = false, const OutputPlace* place = nullptr);

// open(2) for output, reached through `anchor` (see above), refusing every link below it
// (ELOOP). Never blocks on a pipe or device; a file it did not
// create anew (O_CREAT|O_EXCL) must be a regular file, and one opened for writing must have no
// other name (a hard link planted in the output would lead the bytes elsewhere). `opened`, when
// given, gets the file's status; `place`, where it lies in the tree. -1 with errno (or a code of
// FileErrorText) on failure. Never throws.
int OpenOutputFile(const OutputAnchor* anchor, const std::string& path, int flags, unsigned mode = 0666,
                   struct stat* opened = nullptr, OutputPlace* place = nullptr);

// The status of the entry at `path` itself (a link there is not followed), reached as
// OpenOutputFile reaches a file: 0 with `st` set, or the errno. `folderReached`, when given, tells
// whether the folder it lies in was reached, so that a name gone (ENOENT) is told from a folder on
// the way moved, swapped for a link or refusing the look. Never throws.
int OutputEntryStatus(const OutputAnchor* anchor, const std::string& path, struct stat& st,
                      bool* folderReached = nullptr);

// Whether the file or folder at `path` is still where the run put it: 0 when it stands at its
// name in its folder and each folder above it at its own (a folder the run holds, the very one
// made), else why not (kErrorFolderReplaced, kErrorOutputFolderGone, ENOENT, ...). Without an
// anchor, whether anything is at the path. The folders above the entry's own are looked at on the
// tree's clock, or all of them now (`whole`, as at the run's end). Never throws.
int OutputPathInPlace(const OutputAnchor* anchor, const std::string& path, bool whole = false);

// Whether the folder at `path`, one the tree made (below `anchor`) and may have found lost since,
// stands again where the run made it, and each folder above it at its own, as the very folders
// made: a folder moved away and back. 0, or why not. Looks only: a folder found lost still takes
// nothing more. Never throws.
int FolderFoundAgain(const OutputAnchor* anchor, const std::string& path);
// The same of a file the run made: its folder found again so, and the very entry `identity` tells
// at its name in it. 0, kErrorReplaced for another entry there, or why not. Never throws.
int EntryFoundAgain(const OutputAnchor* anchor, const std::string& path, const EntryIdentity& identity);

// Gives back what descriptors the tree of `anchor` can spare, for a call that failed for want of
// them (EMFILE, ENFILE): true when any was given back. Never throws.
bool RelieveDescriptors(const OutputAnchor* anchor);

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

}  // namespace OVFileSystem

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

}  // namespace OrvaneMIMEEngineCommon
