#pragma once
// The one road of every file the run writes, its outputs and its log: made new
// by an exclusive create or taken as an existing regular file of one name,
// opened as OpenOutputFile opens (through the output folder's descriptor),
// held by its descriptor until it is closed, written whole or not at all, cut
// back to a mark, or abandoned. Each failure keeps its errno for the log.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/OVFileSystem.h"
#include "core/OutputTree.h"

namespace OrvaneMIMEEngineCommon {

// Writes every byte to `fd`; false with errno set on a failed or short write
// (a write that takes nothing counts as a full disk, ENOSPC). Never throws.
bool WriteAll(int fd, const char* data, std::size_t size);

class OutputFileHandle {
 public:
  OutputFileHandle() = default;
  // Closes the file (it stays: only Abandon removes it).
  ~OutputFileHandle();
  OutputFileHandle(OutputFileHandle&& other) noexcept;
  OutputFileHandle& operator=(OutputFileHandle&& other) noexcept;
  OutputFileHandle(const OutputFileHandle&) = delete;
  OutputFileHandle& operator=(const OutputFileHandle&) = delete;

  // Makes the file, which must not exist yet (EEXIST), below the folder
  // `anchor` holds (OpenOutputFile; it must outlive the handle), opened for
  // writing with `flags` added (O_APPEND, O_RDWR); `made`, when given, gets
  // its status; `mode` goes through the umask. False with Error() set on failure.
  bool Create(const OVFileSystem::OutputAnchor* anchor, const std::string& path, int flags = 0,
              struct stat* made = nullptr, unsigned mode = 0666);
  // Opens an existing regular file of one name for writing, as Create reaches
  // it, with `flags` added; `opened`, when given, gets its status. False with
  // Error() set.
  bool OpenExisting(const OVFileSystem::OutputAnchor* anchor, const std::string& path, int flags = 0,
                    struct stat* opened = nullptr);

  // False, with Error() set, when not every byte got in.
  bool WriteAll(std::string_view bytes);
  // Keeps the first `length` bytes of the file; the next write goes there.
  bool CutBack(std::uint64_t length);
  // Closes the file; false with Error() set when the close failed. A file
  // this handle made can still be abandoned after a failed close (but on a volume whose paths
  // the kernel tells, where only a bad descriptor fails one). `status`, when given, is the
  // file's status taken just before, which knows it again after a failed close.
  bool Close(const struct stat* status = nullptr);
  // Closes the file, if open, and removes it when this handle made it and
  // did not close it cleanly, only while its name still reaches that very
  // file; a file that was there before, or put at the name since, stays.
  void Abandon();

  bool IsOpen() const { return fd_ >= 0; }
  int Descriptor() const { return fd_; }
  // Whether Create made the file.
  bool Created() const { return created_; }
  const std::string& Path() const { return path_; }
  const OVFileSystem::OutputAnchor* Anchor() const { return anchor_; }
  // The file's status at its open, while it is open (its device and inode are the file's then),
  // for OutputFileInPlace; null when closed, or for a file made whose status was not asked.
  const struct stat* Opened() const { return fd_ >= 0 && openedKnown_ ? &opened_ : nullptr; }
  // Where the open file lies in the output tree (for OutputFileInPlace); empty when closed.
  const OVFileSystem::OutputPlace* Place() const { return fd_ >= 0 && place_.folder ? &place_ : nullptr; }
  // Keeps the bytes the file ends with (EntryIdentity::kTailBytes) as they are written, from
  // `seed` on, what it ends with now (`known` false: not known, so none is kept). For a file
  // known again by what the run left in it; costs a write no call to the system.
  void KeepTail(bool known, std::string_view seed = {});
  // What the file ends with, kept since KeepTail; null when not kept, or not known since a write
  // failed or the file was cut back.
  const std::string* Tail() const { return keepTail_ && tailKnown_ ? &tail_ : nullptr; }
  // The size of a file Create made, while every write to it is known to have got in; else -1.
  std::int64_t MadeSize() const { return written_; }
  // The errno of the last failure; 0 when none failed.
  int Error() const { return error_; }

 private:
  bool Open(const OVFileSystem::OutputAnchor* anchor, const std::string& path, int flags, struct stat* status,
            bool create, unsigned mode = 0666);
  bool Fail();

  const OVFileSystem::OutputAnchor* anchor_ = nullptr;
  std::string path_;
  int fd_ = -1;
  bool created_ = false;
  bool kept_ = false;  // closed cleanly: Abandon leaves it
  int error_ = 0;
  struct stat opened_ {};  // taken at the open
  bool openedKnown_ = false;
  OVFileSystem::OutputPlace place_;  // set by an open through the tree
  std::int64_t written_ = -1;  // the size of a file made, while every write is known to have got in
  OVFileSystem::EntryIdentity identity_;  // of a file made whose close failed, until Abandon
  bool keepTail_ = false;   // KeepTail asked since the open
  bool tailKnown_ = false;  // `tail_` is what the file ends with
  std::string tail_;
};

}  // namespace OrvaneMIMEEngineCommon
