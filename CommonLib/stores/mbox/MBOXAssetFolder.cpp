#include "stores/mbox/MBOXAssetFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <system_error>

#include "assets/AssetBases.h"
#include "assets/IAssetStore.h"
#include "core/ChunkedOutputBuffer.h"
#include "core/ControlCharacters.h"
#include "core/ErrorOutput.h"
#include "core/OVDataStream.h"
#include "core/OVFileSystem.h"
#include "core/OutputTree.h"
#include "core/OrvaneLogger.h"
#include "core/PathDisplay.h"
#include "core/TextConversion.h"
#include "stores/MIMEItemReaders.h"
#include "stores/OutputFile.h"
#include "stores/UnwritableFolder.h"
#include "stores/MBOXEntryWriter.h"

namespace OrvaneMIMEEngineCommon {

namespace fs = std::filesystem;

namespace {

bool EqualsIgnoringCase(const std::string& a, const char* b) {
  const std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::wstring StemName(const std::string& location) {
  return UTF8ToWString(fs::path(location).filename().stem().string());
}

// What an entry costs in memory while it streams to the file (written on the
// converting thread: a writer thread's wake-ups cost more than they saved).
constexpr std::size_t kEntryChunk = std::size_t(256) << 10;

}  // namespace

MBOXAssetFolder::MBOXAssetFolder(const std::string& location, const std::wstring& name, bool package,
                                 std::weak_ptr<IAssetStoreMutable> store, std::weak_ptr<IAssetFolderMutable> parent,
                                 bool isDefaultFolder)
    : AssetFolderBase(name.empty() ? StemName(location) : name, location, std::move(store), parent, isDefaultFolder),
      dataFilePath(package ? (fs::path(location) / "mbox").string() : location),
      package_(package) {
  folderType = parent.lock() ? FolderTypeMail : FolderTypeStoreRoot;
}

// The message file, if open, is closed with the folder: the run's checks of its name are over.
MBOXAssetFolder::~MBOXAssetFolder() = default;

std::string MBOXAssetFolder::GetDataLocation() { return package_ ? location : dataFilePath; }

bool MBOXAssetFolder::DataLocationInPlace() {
  {
    std::lock_guard<std::recursive_mutex> lock(folderMutex);
    if (file_.Lost()) return false;
  }
  return AssetFolderBase::DataLocationInPlace();
}

std::int32_t MBOXAssetFolder::RefreshAssetCount() {
  std::lock_guard<std::recursive_mutex> lock(folderMutex);
  std::error_code ec;
  const fs::file_status status = fs::status(dataFilePath, ec);
  if (ec || !fs::exists(status) || fs::is_directory(status)) return 0;
  const auto size = fs::file_size(dataFilePath, ec);
  if (!ec) assetCount = static_cast<std::int64_t>(size);
  return 0;
}

std::shared_ptr<IAssetIterator> MBOXAssetFolder::CreateIterator(std::int32_t flags,
                                                                std::shared_ptr<IProgressPresenter> presenter,
                                                                std::shared_ptr<ICancelable> cancelable,
                                                                std::shared_ptr<ILogger> logger) {
  if (flags != 0) return nullptr;
  return std::make_shared<MBOXAssetFolderIterator>(std::move(presenter), std::move(cancelable), std::move(logger),
                                                   std::static_pointer_cast<MBOXAssetFolder>(shared_from_this()));
}

std::shared_ptr<IAssetFolderMutable> MBOXAssetFolder::CreateAssetFolder(const std::wstring& requestedName,
                                                                        std::int32_t requestedType,
                                                                        const std::string& id) {
  std::lock_guard<std::recursive_mutex> lock(folderMutex);
  return CreateNewMailbox(requestedName, requestedType, id);
}

int MBOXAssetFolder::ChildrenFolder(std::string& base) {
  if (!childrenFolder_.empty() || childrenFolderError_ != 0) {
    base = childrenFolder_;
    return childrenFolderError_;
  }
  const fs::path here(location);
  if (folderType == FolderTypeStoreRoot) {
    childrenFolder_ = here.parent_path().string();  // the store's folder
  } else if (!package_ && dataFilePath != location) {
    childrenFolder_ = location;  // a folder of its own, made with the mailbox
  } else {
    // Beside the mailbox, made on the first child: new, as every folder of the store.
    const std::string made = MakeNewFolderUnderFreeName(OutputFolder(), here.parent_path().string(),
                                                        here.filename().stem().string(), std::string(), nullptr,
                                                        &childrenFolderError_);
    if (made.empty()) {
      base = (here.parent_path() / here.filename().stem()).string();
      return childrenFolderError_;
    }
    childrenFolder_ = made;
  }
  base = childrenFolder_;
  return 0;
}

std::shared_ptr<IAssetFolderMutable> MBOXAssetFolder::CreateNewMailbox(const std::wstring& requestedName,
                                                                       std::int32_t requestedType,
                                                                       const std::string& id) {
  // Everything below a store made new is the run's own, and the children the
  // run made are known by name: whatever sits at a name it is about to make (a
  // file, a folder, a link, a pipe) is someone else's and is left alone for the
  // next free name, the mailbox's file and any folder of it made anew.
  std::string base;
  const int notMadeBase = ChildrenFolder(base);
  const std::wstring wanted = CleanFileName(requestedName);
  const std::wstring cleaned = ChildElementName(base, wanted);
  auto self = std::static_pointer_cast<IAssetFolderMutable>(shared_from_this());
  const auto unwritable = [&](const std::wstring& name, const std::string& where, OutputFileResult result, int error) {
    auto stand = std::make_shared<UnwritableFolder>(name, where, store, self,
                                                    OutputFileFailureText(result, where, error), error);
    AddSubFolder(stand);
    return std::static_pointer_cast<IAssetFolderMutable>(stand);
  };
  if (cleaned.empty()) {
    // No room left in the path: its items (and its sub-folders') fail with that cause.
    if (auto existing = GetSubFolderMutableByName(SafeFolderName(wanted))) return existing;
    const std::string where = (fs::path(base) / WStringToUTF8(SafeFolderName(wanted))).string();
    return unwritable(SafeFolderName(wanted), where, OutputFileResult::OpenFailed, ENAMETOOLONG);
  }
  if (auto existing = GetSubFolderMutableByName(cleaned)) return existing;
  const std::string element = WStringToUTF8(cleaned);
  if (notMadeBase != 0)
    return unwritable(cleaned, (fs::path(base) / element).string(), OutputFileResult::FolderFailed, notMadeBase);
  std::shared_ptr<MBOXAssetFolder> child;
  AddAssetResult notMade;
  const std::string made = MakeUnderFreeName(base, element, std::string(), [&](const std::string& childBase) {
    child = MakeChildFolder(childBase, cleaned, store, self, false);
    if (!child) return EINVAL;
    // A package, or a folder holding the mailbox: made new before its file.
    if (child->package_ || child->dataFilePath != child->location) {
      if (const int error = OVFileSystem::CreateNewFolder(OutputFolder(), child->location)) {
        notMade = {AddAssetError, std::string(),
                   OutputFileFailureText(OutputFileResult::FolderFailed, child->location, error), error, false};
        return error;
      }
    }
    // The empty message file exists from now on; not kept open (a tree of
    // thousands of folders would run out of files).
    if (!child->OpenForAppend(nullptr, &notMade)) return notMade.error != 0 ? notMade.error : EIO;
    child->CloseAppend();
    return 0;
  });
  if (made.empty() || !child) {
    if (!child) return nullptr;
    // In its place, one that fails its items (and its sub-folders') with why.
    auto stand = std::make_shared<UnwritableFolder>(cleaned, child->GetLocation(), store, self,
                                                    std::move(notMade.reason), notMade.error);
    AddSubFolder(stand);
    return stand;
  }
  if (made != (fs::path(base) / element).string())
    ErrorPrintf("Mailbox name taken: %s made instead\n", child->GetLocation().c_str());
  if (requestedType == FolderTypeSubFolder || requestedType == 8) child->folderType = requestedType;
  AddSubFolder(child);
  AssetFolderBase::CreateAssetFolder(cleaned, requestedType, id);
  // Detached: a folder on its way was swapped for a link since; its items fail with that cause.
  if (GetSubFolderMutableById(child->GetId()) != child)
    return unwritable(cleaned, child->GetLocation(), OutputFileResult::FolderFailed, kErrorFolderReplaced);
  return child;
}

bool MBOXAssetFolder::OpenForAppend(std::shared_ptr<ILogger> logger, AddAssetResult* failure) {
  std::lock_guard<std::recursive_mutex> lock(folderMutex);
  if (file_.IsOpen()) return true;
  const fs::path file(dataFilePath);
  // A folder that cannot be made is the cause, not the file missing in it.
  std::string failedPath = dataFilePath;
  OutputFileResult failed = OutputFileResult::OpenFailed;
  int error = 0;
  if (file_.Known()) {
    // Once the folder has its file, only that file is: another one under its
    // name (put there, or made anew after it was removed) would split the
    // mailbox or lead its messages elsewhere, and its folder is not made again.
    file_.Open(OutputFolder(), dataFilePath, {}, 0, &error);
  } else if (file.has_parent_path() &&
             !OVFileSystem::CreateFolderTree(
                 OutputFolder(),
                 OVPath(std::make_shared<OVFileSystem::OVPathTraitsFile>(), file.parent_path().string()))) {
    error = errno;
    failedPath = file.parent_path().string();
    failed = OutputFileResult::FolderFailed;
  } else {
    // Through the output tree: a folder on the way swapped for a link is not followed, and the
    // first open makes the file: one found under its name was put there, never taken.
    OutputFileHandle first;
    const bool opened = first.Create(OutputFolder(), dataFilePath, O_APPEND);
    error = opened ? 0 : first.Error();
    if (opened) file_.Hold(std::move(first));
  }
  std::int64_t size = 0;
  if (file_.IsOpen() && (error = file_.Check(&size)) != 0) CloseAppend();
  if (!file_.IsOpen()) {
    const std::wstring text = OutputFileFailureText(failed, failedPath, error);
    if (logger) logger->Log(text, true, true);
    if (failure) *failure = {AddAssetError, std::string(), text, error, logger != nullptr};
    return false;
  }
  size_ = size;  // where the next entry begins: the file is ours while it is open
  return true;
}

bool MBOXAssetFolder::CloseAppend() {
  std::lock_guard<std::recursive_mutex> lock(folderMutex);
  return file_.Close() == 0;
}

int MBOXAssetFolder::HeldDataFileInPlace() {
  std::lock_guard<std::recursive_mutex> lock(folderMutex);
  if (!file_.IsOpen() || file_.Check() != 0) return -1;
  return file_.Handle().Descriptor();
}

void MBOXAssetFolder::CheckWrittenAtEnd() {
  std::lock_guard<std::recursive_mutex> lock(folderMutex);
  file_.CheckAtEnd();
}

std::int64_t MBOXAssetFolder::TakeItemsFoundAgain() {
  std::lock_guard<std::recursive_mutex> lock(folderMutex);
  return file_.TakeFoundAgain();
}

LostItems MBOXAssetFolder::TakeLostItems() {
  std::lock_guard<std::recursive_mutex> lock(folderMutex);
  return file_.TakeLost();
}

bool MBOXAssetFolder::BeginWrite(std::shared_ptr<IAssetFolder> sourceFolder,
                                 std::shared_ptr<IProgressPresenter> presenter, std::shared_ptr<ILogger> logger) {
  if (!AssetFolderBase::BeginWrite(std::move(sourceFolder), std::move(presenter), logger)) return false;
  if (folderType == FolderTypeMail) OpenForAppend(logger);
  return true;
}

void MBOXAssetFolder::EndAppendPass(const std::shared_ptr<ILogger>& logger) {
  std::lock_guard<std::recursive_mutex> lock(folderMutex);
  const bool leftEmpty = file_.IsOpen() && size_ == 0 && failedInPass_ > 0;
  failedInPass_ = 0;
  // A failed close, or a file lost, is told by the driver with the messages it costs.
  CloseAppend();
  if (leftEmpty && logger)
    logger->Log(L"Mailbox file left empty, none of its messages could be written: " + PathToDisplay(dataFilePath),
                true, true);
}

void MBOXAssetFolder::EndWrite(std::shared_ptr<IAssetFolder> sourceFolder,
                               std::shared_ptr<IProgressPresenter> presenter, std::shared_ptr<ILogger> logger) {
  EndAppendPass(logger);
  AssetFolderBase::EndWrite(std::move(sourceFolder), std::move(presenter), std::move(logger));
}

AddAssetResult MBOXAssetFolder::AddAsset(std::shared_ptr<IAsset> asset, std::shared_ptr<IProgressPresenter> presenter,
                                         std::shared_ptr<ILogger> logger, std::shared_ptr<ICancelable> cancelable,
                                         const std::wstring& itemName) {
  if (!asset) return {AddAssetError, std::string()};
  if (asset->GetAssetType() != AssetKindEmail) {
    auto owner = store.lock();
    auto target = owner ? owner->GetDefaultFolderMutable(asset->GetAssetType(), true) : nullptr;
    if (!target || target.get() == static_cast<IAssetFolderMutable*>(this)) return {AddAssetError, std::string()};
    return target->AddAsset(std::move(asset), std::move(presenter), std::move(logger), std::move(cancelable),
                            itemName);
  }
  auto email = std::dynamic_pointer_cast<IEmailAsset>(asset);
  if (!email) return {AddAssetError, std::string()};
  AddAssetResult notOpened;
  if (!OpenForAppend(logger, &notOpened)) return notOpened;
  // Removed or replaced while open: messages written on would be in no file
  // at the mailbox's path, yet counted as converted.
  if (const int refused = file_.Check(&size_))
    return ReportOutputFileFailure(logger, OutputFileResult::WriteFailed, dataFilePath, refused);
  struct CountFailure {
    std::int64_t& failed;
    bool written = false;
    ~CountFailure() {
      if (!written) ++failed;
    }
  } countFailure{failedInPass_};

  // Streamed to the file in large chunks; an entry that fails half-way is cut
  // off again, so nothing of it merges with the next one.
  std::lock_guard<std::recursive_mutex> lock(folderMutex);
  const std::int64_t entryStart = size_;
  std::int64_t written = 0;
  int writeError = 0;
  std::uint64_t sinceCheck = 0;
  ChunkedOutputBuffer buffer(
      [this, &written, &writeError, &sinceCheck](const char* data, std::size_t size) {
        if (!file_.Handle().WriteAll({data, size})) {
          if (writeError == 0) writeError = file_.Handle().Error();
          return false;
        }
        written += static_cast<std::int64_t>(size);
        // A mailbox moved during a large message takes little more of it.
        if ((sinceCheck += size) >= kInPlaceCheckBytes) {
          sinceCheck = 0;
          if (const int gone = file_.Check()) {
            if (writeError == 0) writeError = gone;
            return false;
          }
        }
        return true;
      },
      kEntryChunk,
      [this, entryStart, &written] {
        // The descriptor appends: cutting the file is enough.
        if (!file_.Handle().CutBack(static_cast<std::uint64_t>(entryStart))) return false;
        written = 0;
        return true;
      },
      false);
  RewindableStream out(buffer);
  bool rendered = false;
  std::wstring error;
  try {
    rendered = email->WriteMIME(out);
    out.flush();
    rendered = rendered && out.good() && buffer.ok();
  } catch (const std::exception& e) {
    error = L"ERROR : " + EscapeControlCharacters(UTF8ToWString(e.what()));
  } catch (...) {
    error = L"ERROR : the message could not be converted.";
  }
  // Asked once more: a message that went into a mailbox moved meanwhile is lost with it.
  if (rendered && writeError == 0 && (writeError = file_.Check()) != 0) rendered = false;
  if (rendered) {
    size_ += written;
    countFailure.written = true;
    file_.Wrote();
    return {AddAssetWritten, std::string()};
  }
  if (!file_.Handle().CutBack(static_cast<std::uint64_t>(entryStart))) {  // a write may have taken part of a chunk
    // The part stays: the next entry starts after it, not inside it.
    struct stat st {};
    if (::fstat(file_.Handle().Descriptor(), &st) == 0) size_ = static_cast<decltype(size_)>(st.st_size);
  }
  AddAssetResult failed;
  if (!buffer.ok() || writeError != 0) {
    // The write's cause goes to the driver too: a full disk ends the run.
    error = failed.reason = OutputFileFailureText(OutputFileResult::WriteFailed, dataFilePath, writeError);
    failed.error = writeError;
    failed.reasonLogged = logger != nullptr;
  }
  if (logger && !error.empty()) logger->Log(error, true, true);
  return failed;
}

std::shared_ptr<MBOXAssetFolder> MBOXAssetFolder::MakeChildFolder(const std::string& childLocation,
                                                                  const std::wstring& childName,
                                                                  std::weak_ptr<IAssetStoreMutable> childStore,
                                                                  std::weak_ptr<IAssetFolderMutable> parent,
                                                                  bool childIsDefault) {
  auto owner = childStore.lock();
  const bool package = owner && owner->GetStoreType() == StoreTypeAppleMailArchive;
  return std::make_shared<MBOXAssetFolder>(childLocation + ".mbox", childName, package, childStore, parent,
                                           childIsDefault);
}

std::wstring MBOXAssetFolder::MapFileName(std::shared_ptr<IAsset>) {
  throw std::runtime_error("MBOXAssetFolder::MapFileName : Not implemented.");
}

bool MBOXAssetFolder::ShouldHandleThisFile(const std::string& filePath) {
  return EqualsIgnoringCase(fs::path(filePath).extension().string(), ".mbox");
}

// ---- iterator ----

MBOXAssetFolderIterator::MBOXAssetFolderIterator(std::shared_ptr<IProgressPresenter> presenter,
                                                 std::shared_ptr<ICancelable> cancelable,
                                                 std::shared_ptr<ILogger> logger,
                                                 std::shared_ptr<MBOXAssetFolder> folder)
    : presenter_(std::move(presenter)),
      cancelable_(std::move(cancelable)),
      logger_(std::move(logger)),
      folder_(std::move(folder)) {}

MBOXAssetFolderIterator::~MBOXAssetFolderIterator() = default;

std::int32_t MBOXAssetFolderIterator::Start() {
  if (started_) return 0;
  started_ = true;
  Increment();
  return 0;
}

void MBOXAssetFolderIterator::Increment() {
  positioned_ = false;
  entry_.clear();
  if (exhausted_ || !folder_) return;
  const std::string file = folder_->GetDataFilePath();
  if (!readerOpen_) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec))) {  // nothing written to it yet
      exhausted_ = true;
      return;
    }
    // Checked before a byte is read: a pipe would block the walk, a folder or device is no mailbox.
    const int fd = OVFileSystem::OpenInputFile(file);
    if (fd < 0) {
      readError_ = errno;
      if (logger_)
        logger_->Log(L"ERROR: The mailbox " + PathToDisplay(file) + L" cannot be read: " +
                         UTF8ToWString(FileErrorText(readError_)),
                     true, true);
      exhausted_ = true;
      return;
    }
    ::close(fd);
    try {
      reader_ = std::make_shared<OVLineReader>(std::make_shared<OVFileData>(file));
    } catch (const std::exception&) {
      exhausted_ = true;
      return;
    }
    // The file's first line is its first separator (a file without one loses that line).
    std::vector<unsigned char> scratch;
    OVByteVectorData first(&scratch);
    if (!reader_->ReadLine(first)) {
      reader_.reset();
      exhausted_ = true;
      return;
    }
    readerOpen_ = true;
  }
  OVByteVectorData sink(&entry_);
  for (;;) {
    const std::size_t lineStart = entry_.size();
    if (!reader_->ReadLine(sink)) {
      exhausted_ = true;
      break;
    }
    entry_.push_back('\n');
    if (entry_.size() - lineStart >= 5 && std::memcmp(entry_.data() + lineStart, "From ", 5) == 0) {
      entry_.resize(lineStart);
      break;
    }
  }
  positioned_ = !entry_.empty();
  if (!positioned_) exhausted_ = true;
}

std::shared_ptr<IAssetQueryResult> MBOXAssetFolderIterator::Current() {
  if (!positioned_ || entry_.empty()) return std::make_shared<NewAssetQueryResult>(nullptr, 0, std::string(), QueryResultNoItem);
  return std::make_shared<NewAssetQueryResult>(MakeMBOXEntryAsset(entry_),
                                               static_cast<std::int64_t>(entry_.size()), std::string(),
                                               QueryResultItemPresent);
}

std::int32_t MBOXAssetFolderIterator::GetCount(std::int64_t& count) {
  count = folder_ ? folder_->GetAssetCount() : 0;
  return 0;
}

}  // namespace OrvaneMIMEEngineCommon
