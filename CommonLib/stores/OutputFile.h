#pragma once
// Whole-item writes into the output files of the vCard, iCalendar and text-note
// folders. An item is rendered into memory first and reaches its file in one
// append, or streams into it and is cut back out when it fails, so a failed
// rendering or write never leaves part of an item behind.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "assets/IAssetFolder.h"
#include "core/OVFileSystem.h"
#include "core/OutputTree.h"
#include "core/OutputFileHandle.h"

namespace OrvaneMIMEEngineCommon {

enum class OutputFileResult {
  Written,
  Exists,       // CreateNewOutputFile only: the name is taken
  OpenFailed,   // the file could not be opened or created
  WriteFailed,  // a write or the close failed; the file is as it was before
  FolderFailed,  // the folder that was to hold it could not be made
};

// Creates the file, which must not exist yet, and writes the bytes; a failed
// write removes it again. The file is made through the output tree
// (OpenOutputFile), so no link below it is followed. `error`, when given, gets
// the errno of a failure. Never throws.
OutputFileResult CreateNewOutputFile(const OVFileSystem::OutputAnchor* anchor, const std::string& path,
                                     std::string_view bytes, int* error = nullptr);

// A file the run makes once and then appends items to, pass after pass (a
// mailbox, a merged vCard, iCalendar or note file). Once made it is only ever
// that file: held open while its folder writes, asked before each item and at
// the end of each pass whether its name in its held folder still reaches it
// (and that folder still stands at its own name, up to the top), and opened
// again for a later pass only when the name reaches the very file made, known
// by its identity stamp, which a file made anew at the name never shares.
// Moved, renamed, removed or replaced, or its folder so, it is lost: the items
// it held are told once (TakeLost), and nothing more goes under its name,
// least of all a file made anew there.
class AppendedFile {
 public:
  // Readies the file for a pass of items, opened with `flags` added to
  // O_APPEND. The first time it is made anew with `head` in it (`made` set);
  // anything found at its name is left alone (EEXIST). Later only the file
  // first made is. False with the cause in `error`. Never throws.
  bool Open(const OVFileSystem::OutputAnchor* anchor, const std::string& path, std::string_view head = {},
            int flags = 0, int* error = nullptr, bool* made = nullptr);
  // Holds a file its folder first opened itself as the one Open would have made.
  void Hold(OutputFileHandle file);
  // Before an item: 0 while the file held still stands at its name and its
  // folders at theirs (size in `size`), else why nothing goes in. A file
  // found lost is closed. The first Check after Open made the file asks
  // nothing: it was made below its held folder just now. Never throws.
  int Check(std::int64_t* size = nullptr);
  // Bytes are about to go in: a Close(false) looks at the file again.
  void Writing() { checked_ = false; }
  // One more item is in the file.
  void Wrote() {
    ++items_;
    ++passItems_;
  }
  // Ends a pass: checks that the name still reaches the file, then closes it.
  // 0, kErrorReplaced when it was found lost, or the errno of a failed close,
  // which costs the items of the pass (TakeLost). `whole` looks at every
  // folder up to the top too, as at a folder's end; without it, a file
  // found in place by a Check with nothing written since is not looked at
  // again (a file closed after each item).
  int Close(bool whole = true);
  // The pass's end (its footer) could not be written: the file holds its
  // items but lacks its end, and every item in it, those of earlier passes
  // too, is told written incomplete with `error` (TakeLost). Close still
  // follows.
  void EndFailed(int error);
  // The items the file held when it was found lost, or those of a pass whose
  // end failed, once; none otherwise.
  LostItems TakeLost();
  // After the last pass: a file moved, removed or replaced since it was
  // closed is lost with its items (TakeLost); one found lost that stands
  // again where the run made it (the very file, its folders too) has them
  // back (TakeFoundAgain), until found lost again. Never throws.
  void CheckAtEnd();
  // The items TakeLost gave as lost that CheckAtEnd found in place after all, once.
  std::int64_t TakeFoundAgain() { return std::exchange(foundAgain_, 0); }

  bool IsOpen() const { return file_.IsOpen(); }
  // Whether the file was opened once: only that file is from then on.
  bool Known() const { return known_; }
  bool Lost() const { return gone_; }
  const std::string& Path() const { return path_; }
  OutputFileHandle& Handle() { return file_; }

 private:
  // 0 while the file is in place with no other name (its size in `size`);
  // else why not, the file lost when it or its folder is gone or it has
  // another name.
  // another name. `whole`: every folder up to the top looked at now, not on the tree's clock.
  int PlaceCheck(std::int64_t* size = nullptr, bool whole = false);
  // `error`: 0 for a file moved, removed or replaced, else why it is no
  // longer the run's own (kErrorOtherNames).
  void Lose(int error = 0);

  OutputFileHandle file_;
  const OVFileSystem::OutputAnchor* anchor_ = nullptr;
  std::string path_;
  OVFileSystem::EntryIdentity identity_;  // of the file made
  bool known_ = false;
  bool gone_ = false;
  std::int64_t items_ = 0;  // written to the file
  std::int64_t lost_ = 0;   // lost with it, not yet taken
  int lostError_ = 0;       // why it was lost: 0 moved or replaced, else the code
  std::int64_t passItems_ = 0;  // written since the file was last closed
  bool justMade_ = false;       // made by Open, not yet asked
  std::int64_t madeSize_ = 0;   // its size then
  bool checked_ = false;        // found in place, nothing written since
  struct stat checkedStatus_ {};  // its status then
  LostItems ended_;             // the last pass's failed end, not yet taken
  std::int64_t lostTaken_ = 0;     // given as lost with the file moved or replaced (TakeLost)
  std::int64_t foundAgain_ = 0;    // of them, found in place since, not yet taken
  std::int64_t inPlaceAgain_ = 0;  // items of the file found in place at the last look after its loss
};

// An item streamed into an output file, made as CreateNewOutputFile makes it
// or appended to a held file, written a piece at a time, then either kept
// (Close) or taken back out (Abandon, or the destructor of one not closed):
// the file is cut back to its former length, or removed when it was made for
// the item. An item of any size then costs no more memory than a piece.
class StreamedOutputFile {
 public:
  StreamedOutputFile() = default;
  ~StreamedOutputFile() { Abandon(); }
  StreamedOutputFile(const StreamedOutputFile&) = delete;
  StreamedOutputFile& operator=(const StreamedOutputFile&) = delete;

  // Creates the file, which must not exist yet (Exists when it does).
  OutputFileResult OpenNew(const OVFileSystem::OutputAnchor* anchor, const std::string& path, int* error = nullptr);
  // Appends to a file its folder holds open, checked first (AppendedFile::Check:
  // WriteFailed with the cause); it stays open after Close and Abandon, and a
  // kept item counts as written to it.
  OutputFileResult Append(AppendedFile& file, int* error = nullptr);

  // False, with Error() set, on a failed or short write, or when the file
  // (or its folder) was found moved, removed or replaced: it is asked every
  // kInPlaceCheckBytes written, so a large item stops soon after a move.
  bool Write(std::string_view bytes);
  // Whether CutBack can take back what was written: the file was made for
  // the item or is a regular file (not a pipe).
  bool CanCutBack() const { return file_->Created() || regular_; }
  // Keeps only the first `keep` bytes this item wrote.
  bool CutBack(std::uint64_t keep);
  // Closes the file: Written, or WriteFailed with the item taken back out
  // when the file was found no longer in place (asked once more) or the
  // close failed.
  OutputFileResult Close(int* error = nullptr);
  // Takes the item back out and closes the file; nothing once closed.
  void Abandon();
  int Error() const { return writeError_ != 0 ? writeError_ : file_->Error(); }

 private:
  OutputFileHandle own_;
  OutputFileHandle* file_ = &own_;  // own_, or the handle of `held_`
  AppendedFile* held_ = nullptr;
  bool regular_ = false;  // a held file, whose length before the item is `start_`
  // 0 while the file (or the held one) still stands where it was made.
  int InPlace(struct stat* status = nullptr);

  std::int64_t start_ = 0;
  int writeError_ = 0;  // of the last failed Write
  std::uint64_t sinceCheck_ = 0;  // bytes written since the file was last asked
};

// How much of an item goes into its file between two questions whether the
// file is still in place: what goes out after a move stays within it.
inline constexpr std::uint64_t kInPlaceCheckBytes = std::uint64_t{1} << 20;

// The line for an open, write or folder failure: "Error while opening file: ",
// "Error while writing file: " or "Error while creating folder: ", the path
// and, when `error` is not 0, its system text in brackets ("... (No space
// left on device)"). Empty for the other results.
std::wstring OutputFileFailureText(OutputFileResult result, const std::string& path, int error = 0);

// Reports an output failure told by `reason` to the report and the log file,
// plus an "ERROR: " diagnostic line; nothing when the reason is empty.
// Answers it as an item's result with `status`: the reason, marked as logged
// when a logger took it, and `error` as its code.
AddAssetResult ReportOutputFailure(const std::shared_ptr<ILogger>& logger, std::wstring reason, int error,
                                   AddAssetStatus status = AddAssetError);

// ReportOutputFailure of an open, write or folder failure (OutputFileFailureText).
AddAssetResult ReportOutputFileFailure(const std::shared_ptr<ILogger>& logger, OutputFileResult result,
                                       const std::string& path, int error = 0,
                                       AddAssetStatus status = AddAssetError);

// The failure of an item whose rendering threw (call it inside the catch
// block) or gave nothing: what was thrown is its reason, which the driver
// logs under the item's ERROR line. `what` names the item ("Contact") in the
// "ERROR: " diagnostic line.
AddAssetResult RenderingFailure(const char* what, std::exception_ptr thrown = std::current_exception());

// True when the path's last element ends in `extension` (".vcf", lower case
// expected) in any letter case.
bool HasExtensionIgnoringCase(const std::string& path, std::string_view extension);

// The most ReadWholeFile takes by default: no contact, calendar item or note
// comes near it, and a larger file would take the memory of the whole run.
inline constexpr std::uint64_t kMaxItemFileBytes = std::uint64_t{256} << 20;

// Reads a whole regular file opened read-only (OpenInputFile); false (with
// `bytes` empty, errno the cause) when it cannot be opened or read, is no
// regular file, or holds more than `maxBytes` (EFBIG).
bool ReadWholeFile(const std::string& path, std::string& bytes, std::uint64_t maxBytes = kMaxItemFileBytes);

}  // namespace OrvaneMIMEEngineCommon
