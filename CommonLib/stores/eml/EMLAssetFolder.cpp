#include "stores/eml/EMLAssetFolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <cstring>
#include <system_error>

#include "assets/AssetBases.h"
#include "core/ErrorOutput.h"
#include "core/OVDataStream.h"
#include "core/OVFileSystem.h"
#include "core/TextConversion.h"
#include "stores/MIMEItemReaders.h"
#include "stores/OutputFile.h"

namespace OrvaneMIMEEngineCommon {

namespace fs = std::filesystem;

namespace {

bool HasEmlExtension(const fs::path& path) {
  const std::string ext = path.extension().string();
  return ext.size() == 4 && ext[0] == '.' && (ext[1] | 0x20) == 'e' && (ext[2] | 0x20) == 'm' &&
         (ext[3] | 0x20) == 'l';
}

// The message file, written straight through the descriptor that created it:
// no second open that truncates (which makes some file systems flush on
// close), no copy into a stdio buffer, and every failure remembered so a full
// disk is not taken for success.
class ExclusiveFileStream : public OVDataWritable, public OVDataRewindable {
 public:
  explicit ExclusiveFileStream(int fd) : fd_(fd) {}
  ~ExclusiveFileStream() override { Close(); }
  void Lock() override { mutex_.lock(); }
  void Unlock() override { mutex_.unlock(); }
  std::uint64_t Write(const void* data, std::uint64_t length) override {
    const auto* p = static_cast<const char*>(data);
    std::uint64_t done = 0;
    while (fd_ >= 0 && done < length) {
      const ssize_t n = ::write(fd_, p + done, static_cast<std::size_t>(std::min<std::uint64_t>(length - done, 1 << 30)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed_ = true;
        if (error_ == 0) error_ = n == 0 ? ENOSPC : errno;
        break;
      }
      done += static_cast<std::uint64_t>(n);
    }
    if (fd_ < 0) failed_ = true;
    position_ += done;
    return done;
  }
  bool Flush() override { return !failed_; }
  std::uint64_t Seek(std::int64_t offset, int origin) override {
    const int whence = origin == kSeekCurrent ? SEEK_CUR : origin == kSeekEnd ? SEEK_END : SEEK_SET;
    const off_t at = fd_ >= 0 ? ::lseek(fd_, static_cast<off_t>(offset), whence) : -1;
    if (at >= 0) position_ = static_cast<std::uint64_t>(at);
    return at < 0 ? 0 : static_cast<std::uint64_t>(at);
  }
  OVDataRewindable* Rewinder() override { return this; }
  std::uint64_t WritePosition() override { return position_; }
  bool RewindTo(std::uint64_t position) override {
    if (fd_ < 0 || ::ftruncate(fd_, static_cast<off_t>(position)) != 0 ||
        ::lseek(fd_, static_cast<off_t>(position), SEEK_SET) != static_cast<off_t>(position))
      return false;
    position_ = position;
    return true;
  }
  // False when any write or the close failed.
  bool Close() {
    if (fd_ >= 0 && ::close(fd_) != 0) {
      if (!failed_) error_ = errno;
      failed_ = true;
    }
    fd_ = -1;
    return !failed_;
  }
  // The errno of the first failed write or close; 0 when none failed that way.
  int Error() const { return error_; }

 private:
  int fd_;
  std::uint64_t position_ = 0;  // a new file, written from its start
  bool failed_ = false;
  int error_ = 0;
  std::mutex mutex_;
};

// Collisions with files already there move on to the next number; this many
// taken names in a row means something else is wrong.
constexpr int kMaxNameAttempts = 10000;

}  // namespace

EMLAssetFolder::EMLAssetFolder(const std::string& location, std::weak_ptr<IAssetStoreMutable> store,
                               std::weak_ptr<IAssetFolderMutable> parent, bool isDefaultFolder)
    : DirectoryAssetFolder(std::wstring(), location, std::move(store), std::move(parent), isDefaultFolder) {
  folderType = FolderTypeMail;
}

std::int32_t EMLAssetFolder::RefreshAssetCount() {
  std::lock_guard<std::recursive_mutex> lock(folderMutex);
  CountHandledFiles("._");
  return 0;
}

std::shared_ptr<IAssetIterator> EMLAssetFolder::CreateIterator(std::int32_t flags,
                                                               std::shared_ptr<IProgressPresenter> presenter,
                                                               std::shared_ptr<ICancelable> cancelable,
                                                               std::shared_ptr<ILogger> logger) {
  if (flags != 0) return nullptr;
  return std::make_shared<EMLAssetFolderIterator>(std::move(presenter), std::move(cancelable), std::move(logger),
                                                  std::static_pointer_cast<EMLAssetFolder>(shared_from_this()));
}

std::int32_t EMLAssetFolder::GetAssetById(const std::string& id, std::int32_t, const void*,
                                          std::shared_ptr<IAsset>& asset) {
  if (location.empty() || id.empty()) return 2;
  // Inside means below it by whole elements: "/out/Inbox2/x.eml" is not in "/out/Inbox".
  const fs::path relative = fs::path(id).lexically_normal().lexically_relative(fs::path(location).lexically_normal());
  if (relative.empty() || relative == "." || *relative.begin() == "..") return 2;
  std::error_code ec;
  if (!fs::is_regular_file(id, ec)) return 2;
  asset = MakeEMLFileAsset(id);
  return asset ? 0 : 2;
}

std::shared_ptr<IAssetFolderMutable> EMLAssetFolder::CreateAssetFolder(const std::wstring& name,
    std::int32_t folderType, const std::string& id) {
  return CreateChildFolder(name, folderType, id, [&](const std::string& childLocation) {
    return std::make_shared<EMLAssetFolder>(childLocation, store, SelfAsParent(), false);
  });
}

AddAssetResult EMLAssetFolder::AddAsset(std::shared_ptr<IAsset> asset, std::shared_ptr<IProgressPresenter>,
                                        std::shared_ptr<ILogger> logger, std::shared_ptr<ICancelable>,
                                        const std::wstring&) {
  auto email = std::dynamic_pointer_cast<IEmailAsset>(asset);
  if (!email) return {AddAssetError, std::string()};
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    // Item names come cleaned; FilePathIn only makes sure of it, and fits them.
    const std::string path = FilePathIn(MapFileName(asset));
    // Exclusive: never write over or into a file that is there already; and
    // through the output's anchor, so a folder swapped for a link is not followed.
    const int fd = OVFileSystem::OpenOutputFile(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0) {
      const int error = errno;
      if (error == EEXIST) {
        ++assetCount;
        continue;
      }
      // The cause goes to the driver too: a full disk ends the run.
      AddAssetResult failed =
          ReportOutputFileFailure(logger, OutputFileResult::OpenFailed, path, error, AddAssetError2);
      failed.id = path;
      return failed;
    }
    auto stream = std::make_shared<ExclusiveFileStream>(fd);
    bool written = false;
    try {
      written = email->WriteMIMEToDataStream(stream);
      written = stream->Close() && written;
    } catch (...) {
      stream->Close();
      OVFileSystem::RemoveOutputFile(path);
      throw;
    }
    if (!written) {
      // No half-written message stays behind under a name the count will give again.
      const int error = stream->Error();
      AddAssetResult failed;
      failed.status = AddAssetError2;
      if (error) failed = ReportOutputFileFailure(logger, OutputFileResult::WriteFailed, path, error, AddAssetError2);
      failed.id = path;
      OVFileSystem::RemoveOutputFile(path);
      return failed;
    }
    ++assetCount;
    return {AddAssetWritten, path};
  }
  ErrorPrintf("ERROR: No free file name for a message in %s\n", location.c_str());
  return {AddAssetError2, std::string()};
}

std::wstring EMLAssetFolder::MapFileName(std::shared_ptr<IAsset> asset) {
  return asset->GetItemName() + L"_" + Int64ToWString(GetAssetCount() + 1) + L".eml";
}

bool EMLAssetFolder::ShouldHandleThisFile(const std::string& path) { return HasEmlExtension(fs::path(path)); }

// ---- iterator ----

EMLAssetFolderIterator::EMLAssetFolderIterator(std::shared_ptr<IProgressPresenter> presenter,
                                               std::shared_ptr<ICancelable> cancelable,
                                               std::shared_ptr<ILogger> logger,
                                               std::shared_ptr<EMLAssetFolder> folder)
    : presenter_(std::move(presenter)),
      cancelable_(std::move(cancelable)),
      logger_(std::move(logger)),
      folder_(std::move(folder)) {}

std::int32_t EMLAssetFolderIterator::Start() {
  if (started_) return 0;
  started_ = true;
  const std::string location = folder_->GetLocation();
  std::error_code ec;
  if (!location.empty() && fs::is_directory(location, ec)) cursor_ = fs::directory_iterator(location);
  Increment();
  return 0;
}

void EMLAssetFolderIterator::Increment() {
  positioned_ = false;
  const fs::directory_iterator end;
  if (first_)
    first_ = false;
  else if (cursor_ != end)
    ++cursor_;
  while (cursor_ != end) {
    std::error_code ec;
    const fs::file_status status = cursor_->status(ec);
    if (ec || !fs::exists(status)) {
      cursor_ = end;
      return;
    }
    const std::string name = cursor_->path().filename().string();
    if (!name.empty() && name[0] == '.') {
      ++cursor_;
      continue;
    }
    if (folder_->ShouldHandleThisFile(cursor_->path().string())) {
      positioned_ = true;
      return;
    }
    ++cursor_;
  }
}

std::shared_ptr<IAssetQueryResult> EMLAssetFolderIterator::Current() {
  const fs::directory_iterator end;
  std::error_code ec;
  if (!positioned_ || cursor_ == end || !fs::exists(cursor_->path(), ec))
    return std::make_shared<NewAssetQueryResult>(nullptr, 0, std::string(), QueryResultNoItem);
  return std::make_shared<NewAssetQueryResult>(MakeEMLFileAsset(cursor_->path().string()), 1,
                                               std::string(), QueryResultItemPresent);
}

std::int32_t EMLAssetFolderIterator::GetCount(std::int64_t& count) {
  count = folder_->GetAssetCount();
  return 0;
}

}  // namespace OrvaneMIMEEngineCommon
