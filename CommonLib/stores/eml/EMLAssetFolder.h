#pragma once
// EMLAssetFolder: one directory of .eml files, one message per file. As an
// output folder it writes each e-mail it is given into a new file and makes
// its sub-folders as sub-directories; as a source folder it counts its files
// and hands them out through an EMLAssetFolderIterator.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "stores/DirectoryAssetFolder.h"

namespace OrvaneMIMEEngineCommon {

class EMLAssetFolder : public DirectoryAssetFolder {
 public:
  // The name is the last element of the location; the type is always mail.
  EMLAssetFolder(const std::string& location, std::weak_ptr<IAssetStoreMutable> store,
                 std::weak_ptr<IAssetFolderMutable> parent, bool isDefaultFolder);

  // Counts the directory's .eml files (any case, not "._" files); always 0.
  std::int32_t RefreshAssetCount() override;
  // Empty for flags other than 0.
  std::shared_ptr<IAssetIterator> CreateIterator(std::int32_t flags, std::shared_ptr<IProgressPresenter> presenter,
                                                 std::shared_ptr<ICancelable> cancelable,
                                                 std::shared_ptr<ILogger> logger) override;
  // 0 and the message when the id is the path of an existing file inside
  // this folder's directory (whole path elements compared), else 2.
  std::int32_t GetAssetById(const std::string& id, std::int32_t reserved1, const void* reserved2,
                            std::shared_ptr<IAsset>& asset) override;
  // The child of the cleaned name, made (with its directory) when missing;
  // empty when its place would lie outside the store's root.
  std::shared_ptr<IAssetFolderMutable> CreateAssetFolder(const std::wstring& name, std::int32_t folderType,
                                                         const std::string& id) override;
  // Writes an e-mail into a new file of this directory: 0 written, 4 when it
  // could not be (nothing is left behind), 3 for an asset that is not an e-mail.
  AddAssetResult AddAsset(std::shared_ptr<IAsset> asset, std::shared_ptr<IProgressPresenter> presenter,
                          std::shared_ptr<ILogger> logger, std::shared_ptr<ICancelable> cancelable,
                          const std::wstring& itemName) override;

  // Item name, "_", the folder's count plus the numbers of the items that
  // failed here plus one, ".eml".
  virtual std::wstring MapFileName(std::shared_ptr<IAsset> asset);
  // True for a ".eml" extension in any case.
  bool ShouldHandleThisFile(const std::string& path) override;
};

class EMLAssetFolderIterator : public IAssetIterator {
 public:
  EMLAssetFolderIterator(std::shared_ptr<IProgressPresenter> presenter, std::shared_ptr<ICancelable> cancelable,
                         std::shared_ptr<ILogger> logger, std::shared_ptr<EMLAssetFolder> folder);

  // Opens the directory on the first call only; always 0. Throws
  // std::filesystem::filesystem_error when the directory cannot be listed.
  std::int32_t Start() override;
  std::int32_t NoOp() override { return 0; }
  std::shared_ptr<IAssetQueryResult> Current() override;
  void Increment() override;
  bool IsPositioned() override { return positioned_; }
  // The folder's count of its last recount (-1 when never counted).
  std::int32_t GetCount(std::int64_t& count) override;

 private:
  std::shared_ptr<IProgressPresenter> presenter_;
  std::shared_ptr<ICancelable> cancelable_;
  std::shared_ptr<ILogger> logger_;
  std::shared_ptr<EMLAssetFolder> folder_;
  std::filesystem::directory_iterator cursor_;
  bool first_ = true;
  bool positioned_ = false;
  bool started_ = false;
};

}  // namespace OrvaneMIMEEngineCommon
