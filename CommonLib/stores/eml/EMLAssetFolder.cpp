#include "stores/eml/EMLAssetFolder.h"

#include <cerrno>
#include <cstring>
#include <mutex>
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

// The message file as the stream an e-mail writes itself to, straight
// through the descriptor that created it: no second open that truncates
// (which makes some file systems flush on close), no copy into a stdio
// buffer, and every failure remembered so a full disk is not taken for
// success. It takes back what it was given, so a message streams and starts
// over there when a part fails.
class MessageFileStream : public OVDataStreamOut, public OVDataRewindable {
 public:
  explicit MessageFileStream(StreamedOutputFile& file) : file_(file) {}
  void Lock() override { mutex_.lock(); }
  void Unlock() override { mutex_.unlock(); }
  std::uint64_t Write(const void* data, std::uint64_t length) override {
    if (failed_ || !file_.Write({static_cast<const char*>(data), static_cast<std::size_t>(length)})) {
      failed_ = true;
      return 0;
    }
    position_ += length;
    return length;
  }
  bool Flush() override { return !failed_; }
  OVDataRewindable* Rewinder() override { return this; }
  std::uint64_t WritePosition() override { return position_; }
  bool RewindTo(std::uint64_t position) override {
    if (!file_.CutBack(position)) return false;
    position_ = position;
    return true;
  }

 private:
  StreamedOutputFile& file_;
  std::uint64_t position_ = 0;  // a new file, written from its start
  bool failed_ = false;
  std::mutex mutex_;
};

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
  // Item names come cleaned; FilePathIn only makes sure of it, and fits them.
  // Exclusive: never write over or into a file that is there already (a name
  // taken moves the count on to the next); and through the output tree, so a
  // folder swapped for a link is not followed.
  StreamedOutputFile file;
  std::string path;
  int error = 0;
  OutputFileResult opened = OutputFileResult::OpenFailed;
  MakeUnderFreeName(
      [&](std::uint64_t n) {
        if (n > 0) ++assetCount;
        return FilePathIn(MapFileName(asset));
      },
      [&](const std::string& candidate) {
        path = candidate;
        opened = file.OpenNew(OutputFolder(), candidate, &error);
        if (opened == OutputFileResult::Written) return 0;
        return opened == OutputFileResult::Exists ? EEXIST : EIO;  // any other cause ends the search
      });
  if (opened == OutputFileResult::Exists) {
    ErrorPrintf("ERROR: No free file name for a message in %s\n", location.c_str());
    return {AddAssetError, std::string()};
  }
  ItemNumber number(*this, true);
  if (opened != OutputFileResult::Written) {
    // The cause goes to the driver too: a full disk ends the run.
    AddAssetResult failed = ReportOutputFileFailure(logger, opened, path, error);
    failed.id = path;
    return failed;
  }
  // An exception thrown here takes the file back out (StreamedOutputFile's destructor).
  const bool rendered = email->WriteMIMEToDataStream(std::make_shared<MessageFileStream>(file));
  if (!rendered || file.Close(&error) != OutputFileResult::Written) {
    // No half-written message stays behind under a name the count will give again.
    error = file.Error();
    file.Abandon();
    AddAssetResult failed;
    failed.status = AddAssetError;
    if (error) failed = ReportOutputFileFailure(logger, OutputFileResult::WriteFailed, path, error);
    failed.id = path;
    return failed;
  }
  ++assetCount;
  number.Written();
  ItemFileWritten();
  return {AddAssetWritten, path};
}

std::wstring EMLAssetFolder::MapFileName(std::shared_ptr<IAsset> asset) {
  return asset->GetItemName() + L"_" + Int64ToWString(NextItemNumber()) + L".eml";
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
