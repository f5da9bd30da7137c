#pragma once
// The iterator shared by the folders over one directory of item files (vCard,
// iCalendar, text notes): it walks the directory's entries, passes over names
// beginning with "." and files the folder does not take, and hands out one
// asset per accepted file.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "assets/IAssetFolder.h"

namespace OrvaneMIMEEngineCommon {

class DirectoryFolderIterator : public IAssetIterator {
 public:
  DirectoryFolderIterator(std::shared_ptr<IProgressPresenter> presenter, std::shared_ptr<ICancelable> cancelable,
                          std::shared_ptr<ILogger> logger, std::shared_ptr<IAssetFolder> folder);
  virtual ~DirectoryFolderIterator() = default;

  // Opens the directory on the first call only; always 0. A directory that
  // cannot be listed gives no items and an "ERROR: " line.
  std::int32_t Start() override;
  std::int32_t NoOp() override { return 0; }
  // The asset of the file under the cursor (weight 1, status 0); status 2 and
  // no asset past the end or when the file is gone.
  std::shared_ptr<IAssetQueryResult> Current() override;
  // Moves to the next accepted file; a walk error ends the walk.
  void Increment() override;
  bool IsPositioned() override { return positioned_; }
  // The folder's item count; always 0.
  std::int32_t GetCount(std::int64_t& count) override;

 protected:
  // Whether the folder takes the file (its ShouldHandleThisFile).
  virtual bool Accepts(const std::string& path) = 0;
  // The asset over one file; it must not throw for a file it cannot read.
  virtual std::shared_ptr<IAsset> MakeAsset(const std::string& path) = 0;

 private:
  void EndWalk(const std::error_code& ec);

  std::shared_ptr<IProgressPresenter> presenter_;
  std::shared_ptr<ICancelable> cancelable_;
  std::shared_ptr<ILogger> logger_;
  std::shared_ptr<IAssetFolder> folder_;
  std::filesystem::directory_iterator cursor_;
  bool first_ = true;
  bool positioned_ = false;
  bool started_ = false;
};

}  // namespace OrvaneMIMEEngineCommon
