#include "stores/OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/ErrorOutput.h"
#include "core/OVFileSystem.h"
#include "core/OutputTree.h"
#include "core/OrvaneLogger.h"
#include "core/PathDisplay.h"
#include "core/TextConversion.h"

namespace OrvaneMIMEEngineCommon {

namespace {

// The whole item into a file just opened (`opened`), kept only when all of it got in.
OutputFileResult WriteWhole(StreamedOutputFile& file, OutputFileResult opened, std::string_view bytes, int* error) {
  if (opened != OutputFileResult::Written) return opened;
  if (file.Write(bytes)) return file.Close(error);
  if (error) *error = file.Error();
  file.Abandon();
  return OutputFileResult::WriteFailed;
}

}  // namespace

bool AppendedFile::Open(const OVFileSystem::OutputAnchor* anchor, const std::string& path, std::string_view head,
                        int flags, int* error, bool* made) {
  if (made) *made = false;
  int cause = 0;
  if (gone_) {
    cause = kErrorReplaced;
  } else if (file_.IsOpen()) {
    return true;
  } else if (!known_) {
    struct stat opened {};  // its status at the open tells it by name from then on
    if (file_.Create(anchor, path, O_APPEND | flags, &opened)) {
      if (file_.WriteAll(head)) {
        Hold(std::move(file_));
        if (!identity_.NumbersLast()) file_.KeepTail(true, head);
        justMade_ = true;
        madeSize_ = static_cast<std::int64_t>(head.size());
        if (made) *made = true;
        return true;
      }
      cause = file_.Error();
      file_.Abandon();  // made just now: it goes
    } else {
      cause = file_.Error();
    }
  } else if (file_.OpenExisting(anchor_, path_, O_APPEND | flags)) {
    // Only the very file made: a file made anew at its name may get its inode, never its stamp;
    // where numbers do not last, only the one holding what the run left.
    int unknown = 0;
    bool same = identity_.Is(file_.Descriptor(), &unknown);
    // Not told for want of a descriptor to read it by: asked again once some are given back.
    if (unknown != 0 && OVFileSystem::RelieveDescriptors(anchor_)) same = identity_.Is(file_.Descriptor(), &unknown);
    if (same) {
      if (!identity_.NumbersLast()) file_.KeepTail(!identity_.Tail().empty(), identity_.Tail());
      return true;
    }
    file_.Close();
    if (unknown != 0) {
      cause = unknown;  // the file may well be the run's: not lost
    } else {
      Lose();
      cause = kErrorReplaced;
    }
  } else {
    cause = file_.Error();
    // Refused by its name: the file first made is no longer there.
    if (cause == ENOENT || NameTakenByOther(cause) || cause == kErrorFolderReplaced) {
      Lose();
      if (cause != kErrorFolderReplaced) cause = kErrorReplaced;
    }
  }
  if (error) *error = cause;
  errno = cause;
  return false;
}

void AppendedFile::Hold(OutputFileHandle file) {
  file_ = std::move(file);
  anchor_ = file_.Anchor();
  path_ = file_.Path();
  identity_ = OVFileSystem::EntryIdentity::Of(file_.Descriptor(), false, file_.Anchor(), file_.Opened());
  known_ = true;
  // Known again by what it ends with where its number does not last: an empty file made just now
  // ends with nothing; what one written before ends with is read at its close.
  if (!identity_.NumbersLast()) file_.KeepTail(file_.Created() && file_.MadeSize() == 0);
}

int AppendedFile::PlaceCheck(std::int64_t* size, bool whole) {
  checked_ = false;
  justMade_ = false;
  struct stat st {};
  const int place = OVFileSystem::OutputFileInPlace(anchor_, path_, file_.Descriptor(), &st, file_.Opened(), whole);
  // Moved, renamed, removed or replaced, or its folder so: what it held is not where the run put it.
  if (place == kErrorReplaced || place == kErrorFolderReplaced) Lose();
  if (place != 0) return place;
  // A second name, as at its open: what goes in would reach wherever that name lies.
  if (OVFileSystem::HasOtherNames(st)) {
    Lose(kErrorOtherNames);
    return kErrorOtherNames;
  }
  if (size) *size = static_cast<std::int64_t>(st.st_size);
  checked_ = true;
  checkedStatus_ = st;
  return 0;
}

int AppendedFile::Check(std::int64_t* size) {
  if (gone_) return kErrorReplaced;
  if (!file_.IsOpen()) return EBADF;
  if (std::exchange(justMade_, false)) {
    if (size) *size = madeSize_;
    return 0;
  }
  return PlaceCheck(size);
}

int AppendedFile::Close(bool whole) {
  if (!file_.IsOpen()) return 0;
  std::int64_t size = -1;
  if (!whole && checked_ && !gone_) {
    size = static_cast<std::int64_t>(checkedStatus_.st_size);
  } else if (const int place = PlaceCheck(&size, true);
             place == kErrorReplaced || place == kErrorOtherNames || gone_) {
    Lose();
    return place == kErrorOtherNames ? place : kErrorReplaced;
  }
  const bool looked = std::exchange(checked_, false);
  justMade_ = false;
  const std::int64_t pass = std::exchange(passItems_, 0);
  // Where only a descriptor held open knew it, or its number does not last, it is known again by
  // what the run left in it: its size and the bytes it ends with, kept as they were written (read
  // now when not). A run of many folders holds no descriptor for each file it closed.
  const bool byContent = identity_.WhileOpen() || (identity_.Known() && !identity_.NumbersLast());
  std::string tail;
  bool tailKnown = false;
  if (byContent && size >= 0) {
    const std::string* kept = file_.Tail();
    tailKnown = kept && static_cast<std::int64_t>(std::min<std::size_t>(
                            static_cast<std::size_t>(size), OVFileSystem::EntryIdentity::kTailBytes)) ==
                            static_cast<std::int64_t>(kept->size());
    if (tailKnown)
      tail = *kept;
    else
      tailKnown = OVFileSystem::EntryIdentity::ReadTail(file_.Descriptor(), size, tail);
  }
  // The status of the last look knows the file again after a failed close, with nothing asked.
  if (file_.Close(looked ? &checkedStatus_ : nullptr)) {
    if (byContent) identity_ = tailKnown ? identity_.LeftAs(size, std::move(tail)) : identity_.Lasting(size);
    return 0;
  }
  // What the pass wrote may never have reached the disk (a full disk or an
  // NFS server tells it only now): its items are lost, with the cause.
  const int error = file_.Error();
  ended_ = LostItems{pass, path_, error, false};
  items_ -= pass;
  return error;
}

void AppendedFile::EndFailed(int error) {
  // The whole file lacks its end: every item in it, not only the pass's.
  if (ended_.error == 0) ended_ = LostItems{items_, path_, error, true};
}

void AppendedFile::CheckAtEnd() {
  if (known_ && gone_ && lostError_ == 0 && lostTaken_ + lost_ + inPlaceAgain_ > 0) {
    // Moved away and back, the very file holds what was written to it.
    if (OVFileSystem::EntryFoundAgain(anchor_, path_, identity_) == 0) {
      const std::int64_t back = std::exchange(lostTaken_, 0);
      foundAgain_ += back;
      inPlaceAgain_ += back + std::exchange(lost_, 0);
    } else {
      lost_ += std::exchange(inPlaceAgain_, 0);
    }
    return;
  }
  if (!known_ || gone_ || items_ == 0) return;
  if (file_.IsOpen()) {
    PlaceCheck(nullptr, true);  // loses it when it is gone
    return;
  }
  // The whole output moved (kErrorOutputFolderGone) took the file with the log: not lost.
  const int place = OVFileSystem::EntryAt(anchor_, path_, identity_);
  if (place == kErrorReplaced || place == ENOENT || place == ENOTDIR || place == kErrorFolderReplaced) Lose();
}

LostItems AppendedFile::TakeLost() {
  if (lost_ > 0) {
    if (lostError_ == 0) lostTaken_ += lost_;
    return LostItems{std::exchange(lost_, 0), path_, lostError_};
  }
  return std::exchange(ended_, LostItems{});
}

void AppendedFile::Lose(int error) {
  // Closed, never abandoned: whatever is under its name now is not ours to remove.
  file_.Close();
  if (!gone_) lostError_ = error;
  gone_ = true;
  lost_ += std::exchange(items_, 0);
  // Lost with the file: a failed end of theirs is told no more.
  passItems_ = 0;
  ended_ = LostItems{};
}

OutputFileResult StreamedOutputFile::OpenNew(const OVFileSystem::OutputAnchor* anchor, const std::string& path,
                                             int* error) {
  Abandon();
  writeError_ = 0;
  sinceCheck_ = 0;
  if (!own_.Create(anchor, path)) {
    if (error) *error = own_.Error();
    return own_.Error() == EEXIST ? OutputFileResult::Exists : OutputFileResult::OpenFailed;
  }
  regular_ = false;
  start_ = 0;
  return OutputFileResult::Written;
}

OutputFileResult StreamedOutputFile::Append(AppendedFile& file, int* error) {
  Abandon();
  writeError_ = 0;
  sinceCheck_ = 0;
  std::int64_t size = 0;
  if (const int refused = file.Check(&size)) {
    if (error) *error = refused;
    return OutputFileResult::WriteFailed;
  }
  file.Writing();
  held_ = &file;
  file_ = &file.Handle();
  regular_ = true;
  start_ = size;
  return OutputFileResult::Written;
}

int StreamedOutputFile::InPlace(struct stat* status) {
  if (held_) return held_->Check();
  return OVFileSystem::OutputFileInPlace(own_.Anchor(), own_.Path(), own_.Descriptor(), status, own_.Opened(), false,
                                         own_.Place());
}

bool StreamedOutputFile::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::string_view piece = bytes.substr(0, static_cast<std::size_t>(kInPlaceCheckBytes - sinceCheck_));
    if (!file_->IsOpen() || !file_->WriteAll(piece)) {
      writeError_ = file_->IsOpen() ? file_->Error() : EBADF;
      return false;
    }
    bytes.remove_prefix(piece.size());
    sinceCheck_ += piece.size();
    if (sinceCheck_ >= kInPlaceCheckBytes) {
      sinceCheck_ = 0;
      if (const int gone = InPlace()) {
        writeError_ = gone;
        return false;
      }
    }
  }
  return true;
}

bool StreamedOutputFile::CutBack(std::uint64_t keep) {
  if (!file_->IsOpen() || !CanCutBack()) return false;
  if (!file_->CutBack(static_cast<std::uint64_t>(start_) + keep)) return false;
  return true;
}

OutputFileResult StreamedOutputFile::Close(int* error) {
  if (!file_->IsOpen()) return OutputFileResult::WriteFailed;
  // Written where the run put it, or lost: a file moved meanwhile is not counted written. Where
  // the kernel's path does not tell it, the look's status knows the file again after a failed close.
  const bool told = own_.Place() && OVFileSystem::PathsTold(*own_.Place());
  struct stat status {};
  if (const int gone = InPlace(told ? nullptr : &status)) {
    writeError_ = gone;
    if (error) *error = gone;
    Abandon();  // a file of its own is removed only while it is still in place
    return OutputFileResult::WriteFailed;
  }
  if (held_) {
    // Stays open for the next item.
    held_->Wrote();
    held_ = nullptr;
    file_ = &own_;
    return OutputFileResult::Written;
  }
  if (own_.Close(told ? nullptr : &status)) return OutputFileResult::Written;
  if (error) *error = own_.Error();
  own_.Abandon();  // a file made for the item goes
  return OutputFileResult::WriteFailed;
}

void StreamedOutputFile::Abandon() {
  if (held_) {
    // Cut off what part of the item got in; the file stays open with its earlier items.
    if (file_->IsOpen()) file_->CutBack(static_cast<std::uint64_t>(start_));
    held_ = nullptr;
    file_ = &own_;
    return;
  }
  own_.Abandon();  // a file made for the item goes
}

OutputFileResult CreateNewOutputFile(const OVFileSystem::OutputAnchor* anchor, const std::string& path,
                                     std::string_view bytes, int* error) {
  StreamedOutputFile file;
  return WriteWhole(file, file.OpenNew(anchor, path, error), bytes, error);
}

std::wstring OutputFileFailureText(OutputFileResult result, const std::string& path, int error) {
  const char* what = nullptr;
  if (result == OutputFileResult::OpenFailed) what = "Error while opening file: ";
  if (result == OutputFileResult::WriteFailed) what = "Error while writing file: ";
  if (result == OutputFileResult::FolderFailed) what = "Error while creating folder: ";
  if (!what) return std::wstring();
  std::wstring text = UTF8ToWString(what) + PathToDisplay(path);
  if (error != 0) text += L" (" + UTF8ToWString(FileErrorText(error)) + L")";
  return text;
}

AddAssetResult ReportOutputFailure(const std::shared_ptr<ILogger>& logger, std::wstring reason, int error,
                                   AddAssetStatus status) {
  AddAssetResult failed{status, std::string(), std::move(reason), error};
  if (failed.reason.empty()) return failed;
  ErrorPrintf("ERROR: %s\n", WStringToUTF8(failed.reason).c_str());
  if (logger) logger->Log(failed.reason, true, true);
  failed.reasonLogged = logger != nullptr;
  return failed;
}

AddAssetResult ReportOutputFileFailure(const std::shared_ptr<ILogger>& logger, OutputFileResult result,
                                       const std::string& path, int error, AddAssetStatus status) {
  return ReportOutputFailure(logger, OutputFileFailureText(result, path, error), error, status);
}

AddAssetResult RenderingFailure(const char* what, std::exception_ptr thrown) {
  std::string cause = "nothing was rendered";
  if (thrown) {
    try {
      std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
      cause = e.what();
    } catch (...) {
      cause = "unknown error";
    }
  }
  ErrorPrintf("ERROR: %s rendering failed: %s\n", what, cause.c_str());
  return {AddAssetError, std::string(), L"the item could not be rendered: " + UTF8ToWString(cause)};
}

bool HasExtensionIgnoringCase(const std::string& path, std::string_view extension) {
  const std::string found = std::filesystem::path(path).extension().string();
  if (found.size() != extension.size()) return false;
  for (std::size_t i = 0; i < found.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(found[i])) != extension[i]) return false;
  return true;
}

bool ReadWholeFile(const std::string& path, std::string& bytes, std::uint64_t maxBytes) {
  bytes.clear();
  // Not blocked by a pipe that has no writer; devices and pipes are no item
  // files (/dev/zero would never end).
  const int fd = OVFileSystem::OpenInputFile(path);
  if (fd < 0) return false;
  struct stat info {};
  int cause = ::fstat(fd, &info) != 0 ? errno : 0;
  if (cause == 0 && static_cast<std::uint64_t>(info.st_size) > maxBytes) cause = EFBIG;
  if (cause == 0 && info.st_size > 0) bytes.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  while (cause == 0) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) cause = errno;
    if (n <= 0) break;
    // A file that grows while it is read is held to the limit all the same.
    if (static_cast<std::uint64_t>(n) > maxBytes - bytes.size()) {
      cause = EFBIG;
      break;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (cause == 0) return true;
  bytes.clear();
  errno = cause;
  return false;
}

}  // namespace OrvaneMIMEEngineCommon
