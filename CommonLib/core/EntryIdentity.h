#pragma once
// Entry identity: what tells a file or folder the run made from one put at its name later, by the
// one rule of its volume (VolumeRules): its inode and handle stamp where the volume keeps them
// across a close, else a descriptor held open on it. An identity is owned by one caller and read
// by it alone; it takes no lock and pins no folder.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace OrvaneMIMEEngineCommon::OVFileSystem {

class OutputAnchor;

// What tells an entry the run made (a file or a folder) from one put at its name later, by the
// one rule of its volume: its inode and stamp where the volume keeps them across a close, else a
// descriptor held open on it (O_PATH), which keeps its inode number from changing. Move-only.
class EntryIdentity {
 public:
  EntryIdentity() = default;
  // Taken from `fd`, open on the entry (any flags). Unknown when it cannot be stat'ed. With `hold`,
  // the entry is held open on every volume, so that Removed tells its removal wherever it lies.
  // Short of descriptors, the tree of `within` gives back what it can for the hold; where none
  // is had even so, the entry is told while `fd` stays open (WhileOpen).
  // `within`, when given, is a folder of the tree the entry lies below, whose volumes the tree
  // knows already. Never throws.
  // `known`, when given, is `fd`'s status taken already.
  static EntryIdentity Of(int fd, bool hold = false, const OutputAnchor* within = nullptr,
                          const struct stat* known = nullptr);
  // Its device and inode only, from a status just taken: for a look soon after, with nothing
  // held and no call to the system. Never throws.
  static EntryIdentity OfStatus(const struct stat& st);
  // A regular file of exactly `size` bytes: what a file the run made is known by after a failed
  // close where nothing else of it was taken (a volume whose paths the kernel tells, where only a
  // fault fails a close). Never throws.
  static EntryIdentity OfWritten(std::int64_t size);
  EntryIdentity(EntryIdentity&& other) noexcept;
  EntryIdentity& operator=(EntryIdentity&& other) noexcept;
  EntryIdentity(const EntryIdentity&) = delete;
  EntryIdentity& operator=(const EntryIdentity&) = delete;
  ~EntryIdentity();
  bool Known() const { return known_; }
  // What of the entry outlives a close on every volume kind, holding nothing: its kind and its
  // stamp (a volume that gives none tells a folder from a file only). For a look long after, by Is
  // or EntryAt only. Never throws.
  EntryIdentity Lasting(std::int64_t size = -1) const;
  // What the run left in a file it closed: exactly `size` bytes, ending in `tail` (the last
  // kTailBytes, or all of a shorter file). Where the volume keeps inode numbers across a close, as
  // Lasting, held to that size and tail too; elsewhere neither its number nor its handle (a user-
  // space volume's handle is its number) tells it, either way: only what it holds. As Lasting
  // (size not exact) when `size` is unknown (-1). Never throws.
  EntryIdentity LeftAs(std::int64_t size, std::string tail) const;
  // How many of a file's last bytes LeftAs goes by.
  static constexpr std::size_t kTailBytes = 64;
  // The last bytes (up to kTailBytes) of the first `size` of the file `fd` (any flags, O_PATH
  // too): what LeftAs goes by. False, errno the cause, when they cannot be read. Never throws.
  static bool ReadTail(int fd, std::int64_t size, std::string& tail);
  // Whether its volume keeps inode numbers across a close (VolumeRules::inodes).
  bool NumbersLast() const { return lasts_; }
  // The last bytes LeftAs was given; empty for any other identity.
  const std::string& Tail() const { return tail_; }
  // Whether it holds a descriptor open on the entry.
  bool Holds() const { return held_ >= 0; }
  // Whether it tells the entry only while a descriptor on it stays open: one it holds, or, where
  // none could be had for want of descriptors, the one it was taken from. Lasting before that
  // one is closed.
  bool WhileOpen() const { return held_ >= 0 || whileOpen_; }
  // Its kind (st_mode & S_IFMT), which an entry Is tells it keeps.
  mode_t Kind() const { return kind_; }
  // Whether `fd` is open on the very entry. `unknown`, when given, is set to EMFILE or ENFILE when
  // it could not be told for want of a descriptor (its last bytes could not be read): worth
  // asking again once some are given back. Never throws.
  bool Is(int fd, int* unknown = nullptr) const;
  // Whether `st` (of an entry found at a name) is the entry's status: its device and inode,
  // which a held or open entry keeps. Never throws.
  bool Matches(const struct stat& st) const { return known_ && st.st_dev == dev_ && st.st_ino == ino_; }
  // Whether the entry itself was removed (its last name gone, by what the volume or the kernel
  // tells; known only for one held open): then nothing at any path is it. Never throws.
  bool Removed() const;

 private:
  // Every member taken from `other`, whose descriptor (if any) passes over; `other` is left
  // unknown. The one list of the members a move carries.
  void Take(EntryIdentity& other) noexcept;

  bool known_ = false;
  bool lasting_ = false;  // only its kind and stamp
  bool inodeOnly_ = false;  // only its device and inode
  bool handles_ = true;     // its volume's handles may be asked
  bool lasts_ = false;      // its volume keeps inode numbers across a close
  mode_t kind_ = 0;       // st_mode & S_IFMT
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::string stamp_;  // where the volume keeps inode numbers across a close
  int held_ = -1;      // else the entry held open
  bool whileOpen_ = false;  // none held for want of descriptors: told while its caller's stays open
  std::int64_t size_ = -1;  // a lasting look's size, when known
  bool exactSize_ = false;  // the size it must have, not the least
  bool tailed_ = false;     // known by its size and `tail_`: the bytes the run left at its end
  std::string tail_;
};

}  // namespace OrvaneMIMEEngineCommon::OVFileSystem
