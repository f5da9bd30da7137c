#include "stores/ics/ICSAssetFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <filesystem>
#include <istream>
#include <sstream>
#include <string_view>
#include <system_error>

#include "core/ChunkedOutputBuffer.h"
#include "core/OVFileSystem.h"
#include "core/TextConversion.h"
#include "stores/OutputFile.h"
#include "stores/ics/ICSCalendarEventAsset.h"
#include "stores/ics/ICSComponents.h"
#include "stores/ics/ICSTaskAsset.h"

namespace OrvaneMIMEEngineCommon {

namespace fs = std::filesystem;

namespace {

// An item reaches its file in pieces of this size at most.
constexpr std::size_t kItemChunk = std::size_t(256) << 10;

bool ReadAt(int fd, char* buffer, std::size_t count, off_t offset) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(fd, buffer + done, count - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Takes the closing line off the end of the merged file held open (read and
// append) so that more items can follow. A file that does not end with one (a
// run stopped before it was written) is left as it is. False when it cannot be
// read or shortened.
bool TakeOffClosingLine(OutputFileHandle& file, off_t size) {
  const int fd = file.Descriptor();
  static const std::string crlf(kCalendarFooter);
  static const std::string lf = "END:VCALENDAR\n";
  std::string tail(crlf.size(), '\0');
  off_t cut = -1;
  if (size >= static_cast<off_t>(crlf.size()) &&
      ReadAt(fd, tail.data(), crlf.size(), size - static_cast<off_t>(crlf.size()))) {
    if (tail == crlf) cut = size - static_cast<off_t>(crlf.size());
    else if (tail.compare(1, lf.size(), lf) == 0) cut = size - static_cast<off_t>(lf.size());
  } else if (size == static_cast<off_t>(lf.size()) && ReadAt(fd, tail.data(), lf.size(), 0) &&
             tail.compare(0, lf.size(), lf) == 0) {
    cut = 0;
  }
  return cut < 0 || file.CutBack(static_cast<std::uint64_t>(cut));
}

}  // namespace

ICSAssetFolder::ICSAssetFolder(const std::string& location, std::weak_ptr<IAssetStoreMutable> store,
                               std::weak_ptr<IAssetFolderMutable> parent, bool merge, bool isDefaultFolder,
                               bool tasks)
    : DirectoryAssetFolder(std::wstring(), location, std::move(store), std::move(parent), isDefaultFolder),
      mergeFlag(merge),
      taskFlag(tasks) {
  folderType = tasks ? FolderTypeTasks : FolderTypeCalendar;
}

ICSAssetFolder::~ICSAssetFolder() = default;

std::int32_t ICSAssetFolder::RefreshAssetCount() {
  std::lock_guard<std::recursive_mutex> lock(folderMutex);
  CountHandledFiles(".");
  return 0;
}

std::shared_ptr<IAssetIterator> ICSAssetFolder::CreateIterator(std::int32_t flags,
                                                               std::shared_ptr<IProgressPresenter> presenter,
                                                               std::shared_ptr<ICancelable> cancelable,
                                                               std::shared_ptr<ILogger> logger) {
  if (flags != 0) return nullptr;
  return std::make_shared<ICSAssetFolderIterator>(std::move(presenter), std::move(cancelable), std::move(logger),
                                                  std::static_pointer_cast<ICSAssetFolder>(shared_from_this()));
}

std::shared_ptr<IAssetFolderMutable> ICSAssetFolder::CreateAssetFolder(const std::wstring& name,
    std::int32_t folderType, const std::string& id) {
  return CreateChildFolder(name, folderType, id, [&](const std::string& childLocation) {
    return std::make_shared<ICSAssetFolder>(childLocation, store, SelfAsParent(), mergeFlag, false, taskFlag);
  });
}

std::string ICSAssetFolder::PlannedMergedFilePath() { return FilePathIn(MapFileName(nullptr)); }

std::string ICSAssetFolder::MergedFilePath() { return MergedFileAt(PlannedMergedFilePath()); }

std::string ICSAssetFolder::GetDataLocation() {
  return mergeFlag ? MergedFilePath() : DirectoryAssetFolder::GetDataLocation();
}

bool ICSAssetFolder::DataLocationInPlace() {
  return !(mergeFlag && merged_.Lost()) && DirectoryAssetFolder::DataLocationInPlace();
}

bool ICSAssetFolder::OpenMergedFile(const std::shared_ptr<ILogger>& logger, AddAssetResult* failure) {
  const auto fail = [&](OutputFileResult result, const std::string& path, int error) {
    AddAssetResult failed = ReportOutputFileFailure(logger, result, path, error);
    if (failure) *failure = std::move(failed);
    return false;
  };
  const std::string planned = PlannedMergedFilePath();
  if (planned.empty()) return fail(OutputFileResult::OpenFailed, location, 0);
  int cause = 0;
  bool made = false;
  // Read too: its closing line is looked at and taken off for the next pass. In a
  // store made new, the first open makes it new, under the next free name when taken.
  const bool opened = OpenAppendedFile(planned, merged_, kCalendarHeader, O_RDWR, &cause, &made);
  const std::string path = MergedFilePath();
  if (!opened) return fail(OutputFileResult::OpenFailed, path, cause);
  if (made) {
    timeZoneIds_.clear();
    passOpen_ = true;
    return true;
  }
  // Every pass reopens the file: items always go before one closing line.
  std::int64_t size = 0;
  int refused = merged_.Check(&size);
  if (refused == 0 && !TakeOffClosingLine(merged_.Handle(), static_cast<off_t>(size)))
    refused = merged_.Handle().Error();
  if (refused != 0) {
    merged_.Close();  // not held while no pass is open
    return fail(OutputFileResult::OpenFailed, path, refused);
  }
  // The time zones are read again only when someone else changed the file:
  // a folder begun once per item would otherwise read its file again and again.
  if (size != closedSize_) {
    timeZoneIds_.clear();
    // A line at a time, from the start of the file held: it holds every item
    // written to it, more than one read should take.
    const int fd = ::dup(merged_.Handle().Descriptor());
    if (fd >= 0 && ::lseek(fd, 0, SEEK_SET) == 0) {
      __gnu_cxx::stdio_filebuf<char> buffer(fd, std::ios::in | std::ios::binary);  // closes fd
      std::istream in(&buffer);
      CollectTimeZoneIds(in, timeZoneIds_);
    } else if (fd >= 0) {
      ::close(fd);
    }
  }
  passOpen_ = true;
  return true;
}

bool ICSAssetFolder::BeginWrite(std::shared_ptr<IAssetFolder> sourceFolder,
                                std::shared_ptr<IProgressPresenter> presenter, std::shared_ptr<ILogger> logger) {
  if (!AssetFolderBase::BeginWrite(sourceFolder, presenter, logger)) return false;
  if (mergeFlag && !passOpen_) OpenMergedFile(logger);
  return true;
}

void ICSAssetFolder::EndWrite(std::shared_ptr<IAssetFolder> sourceFolder, std::shared_ptr<IProgressPresenter> presenter,
                              std::shared_ptr<ILogger> logger) {
  if (mergeFlag && passOpen_) {
    passOpen_ = false;
    std::int64_t size = 0;
    int cause = merged_.Check(&size);
    OutputFileHandle& file = merged_.Handle();
    if (cause == 0 && !file.WriteAll(kCalendarFooter)) {
      cause = file.Error();
      file.CutBack(static_cast<std::uint64_t>(size));
    }
    // The file holds the pass's items but not its end.
    if (cause != 0 && !merged_.Lost()) merged_.EndFailed(cause);
    const int closed = merged_.Close();
    if (cause == 0) cause = closed;
    closedSize_ = cause == 0 ? size + static_cast<std::int64_t>(sizeof kCalendarFooter - 1) : -1;
    // A failed end, or a file lost, is told by the driver with the items it costs (TakeLostItems).
  }
  DirectoryAssetFolder::EndWrite(sourceFolder, presenter, logger);
}

void ICSAssetFolder::CheckWrittenAtEnd() {
  {
    std::lock_guard<std::recursive_mutex> lock(folderMutex);
    merged_.CheckAtEnd();
  }
  DirectoryAssetFolder::CheckWrittenAtEnd();
}

std::int64_t ICSAssetFolder::TakeItemsFoundAgain() {
  std::int64_t found = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(folderMutex);
    found = merged_.TakeFoundAgain();
  }
  return found + DirectoryAssetFolder::TakeItemsFoundAgain();
}

LostItems ICSAssetFolder::TakeLostItems() {
  if (LostItems lost = merged_.TakeLost(); lost.Any()) return lost;
  return DirectoryAssetFolder::TakeLostItems();
}

AddAssetResult ICSAssetFolder::AddAsset(std::shared_ptr<IAsset> asset, std::shared_ptr<IProgressPresenter>,
                                        std::shared_ptr<ILogger> logger, std::shared_ptr<ICancelable>,
                                        const std::wstring&) {
  if (!asset) return {AddAssetSkipped, std::string()};
  std::shared_ptr<ITaskAsset> task;
  std::shared_ptr<ICalendarEventAsset> event;
  if (taskFlag) {
    task = std::dynamic_pointer_cast<ITaskAsset>(asset);
    if (!task || asset->GetAssetType() != AssetKindTask)
      return {AddAssetSkipped, std::string(), L"a tasks folder holds only tasks."};
  } else {
    event = std::dynamic_pointer_cast<ICalendarEventAsset>(asset);
    if (!event || asset->GetAssetType() != AssetKindCalendarEvent)
      return {AddAssetSkipped, std::string(), L"a calendar folder holds only calendar events."};
  }

  // The item streams into its file a chunk at a time; one that fails is cut
  // back out (a merged file keeps the items before it, a file of its own goes).
  StreamedOutputFile file;
  std::string path;
  int cause = 0;
  OutputFileResult opened = OutputFileResult::OpenFailed;
  if (mergeFlag) {
    AddAssetResult failed;
    if (!passOpen_ && !OpenMergedFile(logger, &failed)) return failed;
    path = MergedFilePath();
    opened = file.Append(merged_, &cause);
  } else {
    // A new file for every item: a name taken already moves on to the next number.
    if (!location.empty())
      MakeUnderFreeName(
          [&](std::uint64_t n) {
            if (n > 0) ++assetCount;
            return FilePathIn(MapFileName(asset));
          },
          [&](const std::string& candidate) {
            path = candidate;
            opened = file.OpenNew(OutputFolder(), candidate, &cause);
            if (opened == OutputFileResult::Written) return 0;
            return opened == OutputFileResult::Exists ? EEXIST : EIO;  // any other cause ends the search
          });
    if (opened == OutputFileResult::Exists) opened = OutputFileResult::OpenFailed;
    if (path.empty()) path = location;
  }
  ItemNumber number(*this, !mergeFlag);
  if (opened != OutputFileResult::Written) return ReportOutputFileFailure(logger, opened, path, cause);
  // A file of its own starts with the calendar's header, which goes out with
  // the item's first chunk: a small item reaches its file in one write.
  const std::string_view header = mergeFlag ? std::string_view() : std::string_view(kCalendarHeader);
  bool headerOut = header.empty();
  const auto sink = [&file, &header, &headerOut](const char* data, std::size_t size) {
    if (headerOut) return file.Write({data, size});
    headerOut = true;
    std::string first;
    first.reserve(header.size() + size);
    first.append(header).append(data, size);
    return file.Write(first);
  };
  // A file that cannot be cut back (a pipe) gets the item whole: the writer then holds it.
  ChunkedOutputBuffer chunks(sink, kItemChunk,
                             file.CanCutBack() ? ChunkedOutputBuffer::Unsink([&file, &header, &headerOut] {
                               headerOut = header.empty();
                               return file.CutBack(0);
                             })
                                               : ChunkedOutputBuffer::Unsink());
  // Time zones already in the file are left out; a file of its own starts with none.
  std::set<std::string> zones = mergeFlag ? timeZoneIds_ : std::set<std::string>();
  TimeZoneDroppingBuffer dropping(chunks, zones);
  RewindableStream text(dropping);
  bool rendered = false;
  bool written = true;
  std::exception_ptr renderError;  // what the rendering threw
  try {
    rendered = task ? task->WriteICalendar(text, nullptr, nullptr) : event->WriteICalendar(text, nullptr, nullptr);
  } catch (...) {
    renderError = std::current_exception();
  }
  if (rendered) {
    written = dropping.Finish();
    if (written && !mergeFlag) written = chunks.sputn(kCalendarFooter, sizeof kCalendarFooter - 1) ==
                                         static_cast<std::streamsize>(sizeof kCalendarFooter - 1);
    written = written && chunks.pubsync() == 0;
  }
  written = written && chunks.ok();
  if (!written) {
    // The disk's failure, not the item's: reported with its cause.
    file.Abandon();
    return ReportOutputFileFailure(logger, OutputFileResult::WriteFailed, path, file.Error());
  }
  if (!rendered) {
    file.Abandon();
    return RenderingFailure("Calendar item", renderError);
  }
  if (const OutputFileResult closed = file.Close(&cause); closed != OutputFileResult::Written)
    return ReportOutputFileFailure(logger, closed, path, cause);
  if (mergeFlag) timeZoneIds_ = std::move(zones);
  ++assetCount;
  number.Written();
  if (!mergeFlag) ItemFileWritten();
  return {AddAssetWritten, std::string()};
}

std::wstring ICSAssetFolder::MapFileName(std::shared_ptr<IAsset> asset) {
  if (mergeFlag || !asset) return GetName(true) + L".ics";
  return asset->GetItemName() + L"_" + Int64ToWString(NextItemNumber()) + L".ics";
}

bool ICSAssetFolder::ShouldHandleThisFile(const std::string& path) { return HasExtensionIgnoringCase(path, ".ics"); }

ICSAssetFolderIterator::ICSAssetFolderIterator(std::shared_ptr<IProgressPresenter> presenter,
                                               std::shared_ptr<ICancelable> cancelable,
                                               std::shared_ptr<ILogger> logger,
                                               std::shared_ptr<ICSAssetFolder> folder)
    : DirectoryFolderIterator(std::move(presenter), std::move(cancelable), std::move(logger), folder),
      icsFolder_(std::move(folder)) {}

bool ICSAssetFolderIterator::Accepts(const std::string& path) { return icsFolder_->ShouldHandleThisFile(path); }

std::shared_ptr<IAsset> ICSAssetFolderIterator::MakeAsset(const std::string& path) {
  if (icsFolder_->GetFolderType() == FolderTypeTasks) return std::make_shared<ICSTaskAsset>(path);
  return std::make_shared<ICSCalendarEventAsset>(path);
}

}  // namespace OrvaneMIMEEngineCommon
