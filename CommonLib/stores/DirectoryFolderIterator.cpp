/*
 * Walks one folder's directory, yielding only entries whose names do not begin with "." and that
 * Accepts takes. Start opens the cursor once and positions on the first accepted entry through
 * Increment. first_ makes that first Increment skip advancing, so the directory's first entry is
 * examined. Every listing error goes through EndWalk, which logs, resets the cursor to end and
 * clears positioned_.
 */
#include "stores/DirectoryFolderIterator.h"

#include "core/ErrorOutput.h"

namespace OrvaneMIMEEngineCommon {

namespace fs = std::filesystem;

DirectoryFolderIterator::DirectoryFolderIterator(std::shared_ptr<IProgressPresenter> presenter,
                                                 std::shared_ptr<ICancelable> cancelable,
                                                 std::shared_ptr<ILogger> logger,
                                                 std::shared_ptr<IAssetFolder> folder)
    : presenter_(std::move(presenter)),
      cancelable_(std::move(cancelable)),
      logger_(std::move(logger)),
      folder_(std::move(folder)) {}

std::int32_t DirectoryFolderIterator::Start() {
  if (started_) return 0;
  started_ = true;
  const std::string location = folder_->GetLocation();
  std::error_code ec;
  // The error_code form is used so that an unreadable directory reports through ec instead of
  // throwing.
  cursor_ = fs::directory_iterator(location, ec);
  if (ec) {
    EndWalk(ec);
    return 0;
  }
  Increment();
  return 0;
}

void DirectoryFolderIterator::EndWalk(const std::error_code& ec) {
  ErrorPrintf("ERROR: Cannot list folder %s: %s\n", folder_->GetLocation().c_str(), ec.message().c_str());
  cursor_ = fs::directory_iterator();
  positioned_ = false;
}

void DirectoryFolderIterator::Increment() {
  positioned_ = false;
  const fs::directory_iterator end;
  std::error_code ec;
  if (first_) {
    first_ = false;
  } else if (cursor_ != end) {
    cursor_.increment(ec);
    if (ec) return EndWalk(ec);
  }
  while (cursor_ != end) {
    // A dangling link or an entry removed meanwhile ends the walk.
    const fs::file_status status = cursor_->status(ec);
    // Unlike a listing error, this ends the walk with no log line, and it ends rather than
    // skipping the entry.
    if (ec || !fs::exists(status)) {
      cursor_ = end;
      return;
    }
    const std::string name = cursor_->path().filename().string();
    if ((name.empty() || name[0] != '.') && Accepts(cursor_->path().string())) {
      positioned_ = true;
      return;
    }
    cursor_.increment(ec);
    if (ec) return EndWalk(ec);
  }
}

std::shared_ptr<IAssetQueryResult> DirectoryFolderIterator::Current() {
  const fs::directory_iterator end;
  std::error_code ec;
  // The file is checked again, since it may have been removed between Increment and Current.
  if (!positioned_ || cursor_ == end || !fs::exists(cursor_->path(), ec))
    return std::make_shared<NewAssetQueryResult>(nullptr, 0, std::string(), QueryResultNoItem);
  return std::make_shared<NewAssetQueryResult>(MakeAsset(cursor_->path().string()), 1, std::string(),
                                               QueryResultItemPresent);
}

std::int32_t DirectoryFolderIterator::GetCount(std::int64_t& count) {
  // This is the folder's stored count, not the number of entries the walk would accept.
  count = folder_->GetAssetCount();
  return 0;
}

}  // namespace OrvaneMIMEEngineCommon
