#pragma once
// Held folders: every folder of a run's output tree, known by its key (its path as the tree knows
// it), opened through its parent and held while in use. Internal to the tree's own files.
//
// Locks, taken in this order: OutputTree::makeMutex_ (one make at a time), OutputTree::mutex_
// (the folders, their pins and the idle list), OutputTree::volumesMutex_ (the volumes met).
//
// What a pin guarantees: a folder pinned (a Lease, or an anchor's pin) is open and never closed
// while the pin lives, so its holder may read the folder's `fd` and `ino` without a lock. The
// folders above a pinned one are never closed while it is pinned but by the letting go of the
// way for want of descriptors (OutputTree::Relieve), which takes way_ alone: so the way up is
// read under way_ shared (OutputTree::LookUp, KeepWay), and a descriptor read so stays open until
// the lock is given back. On that way a folder let go (`released`, `fd` -1) is looked at by its
// name from the nearest open folder above it; a pin meanwhile may open it again, and set its `fd`
// and `ino` under mutex_ alone: those two are atomic, so a look reads either -1 or the folder
// opened again, which is as good. Anything else of a folder not pinned is read under mutex_
// only: the idle list may close it at any time.
//
// Fixed once a folder is published in the tree (read with no lock): parent, name, key, dev,
// stamp, kernel, rules, closable, byContents, made, byPath. Atomic (read anywhere): fd, ino, lost,
// ends, goodAt, justMade, seenAt; fd and ino are changed under mutex_ only (and fd closed on the
// way above a pinned folder under way_ too).
// Under mutex_: uses, children, released, idle, lastUse, written, leftKnown, leftIno, leftModified,
// leftChanged.
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/VolumeRules.h"

namespace OrvaneMIMEEngineCommon::OVFileSystem {

// A path as the tree knows it: no empty or "." elements, no trailing slash.
std::string TreeKey(std::string_view path);
// `name` below the folder known by `folder`.
std::string JoinKey(const std::string& folder, std::string_view name);

using Ticks = std::chrono::steady_clock::rep;
inline Ticks Now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// How much of the way to a folder is looked at: nothing (a loss found before only), the clock's
// share, the folder itself too (OwnForFolder: as Own, but a folder the tree made a moment ago and
// has not asked after since is not looked at again to make a folder in it), or every folder up to
// the top (a folder let go looked at without opening it again, where its volume allows: no folder
// is then pinned for the caller).
enum class Look { None, Clock, Own, OwnForFolder, Whole, WholeUnopened };

struct HeldFolder {
  std::shared_ptr<HeldFolder> parent;  // null for the top
  std::string name;                    // its name in the parent
  std::string key;                     // its path, as the tree knows it
  std::atomic<int> fd{-1};             // O_PATH; open while used, and a few after
  dev_t dev = 0;
  std::atomic<ino_t> ino{0};
  std::string stamp;  // IdentityStamp when it was first held, where the volume keeps inode numbers
  // Its path as the kernel names it, where its volume tells (VolumeRules::kernelPaths): the top's
  // when it was held, then its parent's and its name. Set as it is held, never changed.
  std::string kernel;
  const VolumeRules* rules = nullptr;  // of its volume, as the tree met it
  int uses = 0;       // pins and open children
  int children = 0;   // of `uses`, its children open (or let go with children of their own open)
  bool released = false;  // let go for want of descriptors while children of it are open
  bool idle = false;  // open, unused, in the tree's idle list
  std::uint64_t lastUse = 0;  // when it was last pinned or made, by the tree's count
  std::atomic<int> lost{0};  // why it takes nothing more, once found gone
  std::atomic<bool> ends{false};  // its loss ends the run: the run's root or the top
  std::atomic<Ticks> goodAt{0};   // when it was last found in place
  // Made and opened at its name by the tree, not asked after since: the make was its own look.
  std::atomic<bool> justMade{false};
  // The tree's operation (OutputTree::Nearest) whose look of its own found it at its name last.
  std::atomic<std::uint64_t> seenAt{0};
  bool byPath = false;       // a top asked by its path
  // Closed when not in use and opened again by its name. Where the volume keeps inode numbers
  // across a close and a stamp tells the very folder from one made anew there, it is known again
  // by them; elsewhere by the number it had while held, or else by all the run wrote into it
  // (`written`).
  bool closable = false;
  bool byContents = false;
  bool made = false;  // made by the run (empty then), not one found and held
  // Of a folder the run made and knows by its contents: its number and its change times when it
  // was let go last (`leftKnown`). Opened again with all three the same, nothing was put in it
  // or taken from it since, and no folder made since stands in its place.
  bool leftKnown = false;
  ino_t leftIno = 0;
  struct timespec leftModified {}, leftChanged {};
  // What the run made in it, by name: a file (its size once looked at, else -1) or a folder.
  // Kept only where the folder is known again by its contents; by name, so that noting a file
  // costs the same whatever the folder holds.
  struct Entry {
    bool folder = false;
    std::int64_t size = -1;
  };
  std::unordered_map<std::string, Entry> written;
};

class OutputTree {
 public:
  // Enrolled in the shared relief: its idle folders are given back when an open anywhere finds no
  // descriptor.
  OutputTree();
  ~OutputTree();

  // A folder pinned open (its parents with it) while the lease lives.
  class Lease {
   public:
    Lease() = default;
    Lease(OutputTree* tree, std::shared_ptr<HeldFolder> folder) : tree_(tree), folder_(std::move(folder)) {}
    Lease(Lease&& other) noexcept : tree_(std::exchange(other.tree_, nullptr)), folder_(std::move(other.folder_)) {}
    Lease& operator=(Lease&& other) noexcept {
      if (this != &other) {
        Release();
        tree_ = std::exchange(other.tree_, nullptr);
        folder_ = std::move(other.folder_);
      }
      return *this;
    }
    ~Lease() { Release(); }
    HeldFolder* operator->() const { return folder_.get(); }
    HeldFolder& operator*() const { return *folder_; }
    explicit operator bool() const { return folder_ != nullptr; }
    const std::shared_ptr<HeldFolder>& Folder() const { return folder_; }
    // The folder, its pin now the caller's.
    std::shared_ptr<HeldFolder> Keep() {
      tree_ = nullptr;
      return std::move(folder_);
    }
    void Release() {
      if (!tree_) return;
      std::lock_guard<std::mutex> lock(tree_->mutex_);
      tree_->Unpin(*folder_);
      tree_ = nullptr;
    }

   private:
    OutputTree* tree_ = nullptr;
    std::shared_ptr<HeldFolder> folder_;
  };

  // The top of a new tree, opened by the caller (`fd`).
  std::shared_ptr<HeldFolder> Top(int fd, const std::string& path, bool byPath);

  // Pins a folder of the tree, opened again through its parent when closed:
  // 0, or why it cannot be (its loss).
  int PinHeld(const std::shared_ptr<HeldFolder>& folder, Lease& lease);

  // Pins a folder its caller holds already.
  Lease Again(const std::shared_ptr<HeldFolder>& folder);

  // The held folder nearest above `key` (or at it), within `base`, pinned
  // open and asked whether it still stands where the run put it (`look`): `rest` the
  // path below it, the tail of `key`. `refused` says why nothing may go there.
  Lease Nearest(const HeldFolder& base, std::string_view key, std::string_view& rest, int& refused, Look look);

  // The existing folder `name` in `parent` (pinned), held from now on and
  // pinned: known already, or (unless `knownOnly`: EEXIST) opened with no
  // link followed. 0 or the errno.
  int HoldChild(const Lease& parent, const std::string& name, Lease& child, bool knownOnly = false);

  // Makes the folder `name` in `parent` (pinned) anew and holds it: 0, EEXIST
  // for anything there, or why not. A folder the run made and lost is never
  // made again at its name (FolderMaking.h tells how one is made).
  int Make(const Lease& parent, const std::string& name, unsigned mode, bool hold, const std::string& shownPath);

  // The place checks that need the tree (PlaceChecks.cpp).
  // The chain above a folder on the tree's clock (and whenever asked whole), a loss found before at once.
  int Clocked(HeldFolder& folder);
  // The folder itself looked at, the folders above it on the clock. Not looked at again: a folder
  // `opened` at its name by this very operation (`operation`, from Nearest), and, with `madeAnew`
  // (a folder is to be made in it), one just made that nothing asked after since
  // (HeldFolder::justMade) or found at its name by the tree's operation just before this one.
  int Own(HeldFolder& folder, bool madeAnew = false, bool opened = false, std::uint64_t operation = 0);
  // Notes the operation `operation` (from Nearest) in a pass of whole looks: the look of its own
  // that found `folder` (pinned; none: only the operation noted) at its name in the tree's last
  // operation before the pass began (the last folder's end, say) counts as the pass's.
  void MeetPass(HeldFolder* folder, std::uint64_t operation);
  // The whole way to `folder`, let go, looked at without opening it: 0, the loss found, why a
  // folder refuses the look, or -1 when one on the way cannot be looked at so.
  int LookUnopened(HeldFolder& folder);
  // A file made in `folder` (pinned), or its size now: what knows the folder again where the
  // volume keeps nothing else.
  void NoteFile(HeldFolder& folder, const std::string& name, std::int64_t size);
  // `name` no longer holds what the run made in `folder` (removed, or renamed away).
  void ForgetEntry(HeldFolder& folder, const std::string& name);

  // Removes `name` from the folder known by `key`, lost or not, while the name reaches the very
  // file `fd` holds.
  void RemoveHeldIn(const std::string& key, const std::string& name, int fd);

  // Whether the folder known by `key` is held and not found lost.
  bool Holds(const std::string& key);

  // Gives back descriptors for an open that failed for want of them (EMFILE, ENFILE): what
  // nothing is using first (its idle folders, and what other holders in the shared relief hold
  // unused: source files not being read), else the folders above the ones pinned (looked at by
  // name from then on). True when any was given back, so that the open is worth trying again.
  bool Relieve();
  // Whether descriptors ran short once in this tree: the way above a pinned folder may be let go.
  bool Pressed() const { return pressed_.load(std::memory_order_acquire); }
  // Each folder from `folder` (pinned) up, `levels` of them when not negative, still at its name
  // (CheckPlace), the way up kept as it is while the look runs.
  int LookUp(HeldFolder& folder, int levels = -1);
  // The way above a pinned folder kept from being let go while the holder lives.
  std::shared_lock<std::shared_mutex> KeepWay() { return std::shared_lock<std::shared_mutex>(way_); }

  // Whether the folder known by `key` and each folder above it stand at their names as the very
  // folders held (SameFolderOpened), whatever loss was found before: a folder moved away and back.
  // Looked at from the top down through descriptors of its own; nothing held changes, and a folder
  // found lost stays so. 0, or why not; then, when given, what `inside` answers of the folder
  // opened so (its descriptor, for the call only).
  int FoundAgain(const std::string& key, const std::function<int(int dirfd)>& inside = nullptr);

  // Its loss ends the run.
  void MarkEnds(HeldFolder& folder);

  // The rules of the volume of the entry `fd` (on device `dev`), as the tree met it.
  VolumeRules RulesOf(int fd, dev_t dev) { return Volume(fd, dev); }

 private:
  // How many folders not in use stay open (with the folders above them): the
  // run writes one folder at a time, and the one it just left is the parent
  // of the next it makes, or near it.
  static constexpr std::size_t kIdleOpen = 1;

  // The rules of the volume `dev` (`fd` one of its entries), decided the first
  // time the tree meets it.
  VolumeRules& Volume(int fd, dev_t dev);

  // Takes `fd` (or -1: lost at once) as the folder `name` in `parent`,
  // known by its key from now on, with `uses` pins.
  // `known`, when given, is the folder's status already taken.
  Lease Register(const Lease& parent, const std::string& name, const std::string& key, int fd, int uses,
                 const struct stat* known = nullptr);

  // Opens (when closed) and pins; 0 or why it cannot be. Called locked.
  int Pin(HeldFolder& folder);
  // Called locked.
  void Unpin(HeldFolder& folder);
  // Closes the folder's descriptor, noting what knows it again at its name (HeldFolder::leftKnown).
  // Called locked.
  static void LetGo(HeldFolder& folder);
  // Relieve, called locked.
  bool RelieveLocked();
  // Closes the idle folders; called locked. Whether there were any.
  bool LetGoIdleLocked();

  std::atomic<Ticks> nextChainLook_{0};
  std::atomic<std::uint64_t> operations_{0};  // Nearest's calls so far: what "just before" counts
  std::atomic<Ticks> passMet_{0};               // the pass of whole looks this tree met last
  std::atomic<std::uint64_t> beforePass_{0};    // the tree's last operation before that pass
  std::atomic<bool> pressed_{false};
  std::uint64_t relief_ = 0;  // its number in the shared relief
  // Taken shared by every look up the way above a pinned folder, alone by the letting go of the
  // folders on it: a descriptor read on the way stays open until the look is done.
  std::shared_mutex way_;  // taken after mutex_
  std::mutex mutex_;
  std::mutex makeMutex_;     // taken before mutex_
  std::mutex volumesMutex_;  // taken last
  std::unordered_map<dev_t, VolumeRules> volumes_;  // never erased: references stay good
  // Looked up by a part of a path's text, with no string made for it. The keys of a tree share
  // their start (the top's path): hashed by their end and their length only. Not noexcept: so
  // the map keeps each key's hash (libstdc++) and a lookup hashes only the key it is given.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const {
      constexpr std::size_t kTail = 32;
      const std::string_view tail = key.size() > kTail ? key.substr(key.size() - kTail) : key;
      return std::hash<std::string_view>{}(tail) ^ (key.size() * 0x9E3779B97F4A7C15ULL);
    }
  };
  std::unordered_map<std::string, std::shared_ptr<HeldFolder>, KeyHash, std::equal_to<>> folders_;
  // Most recently let go first; a few at most (kIdleOpen and the one let go), so that pinning
  // and letting go a folder allocate nothing.
  std::vector<HeldFolder*> idle_;
  std::uint64_t useCount_ = 0;   // pins and makes so far
};

}  // namespace OrvaneMIMEEngineCommon::OVFileSystem
