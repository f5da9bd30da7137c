#pragma once
// Folder interfaces: IAssetFolder is the read side, IAssetFolderMutable adds the
// operations that change a folder. Behaviour lives in AssetFolderBase.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "assets/AssetCoreTypes.h"
#include "assets/IAsset.h"
#include "assets/IAssetIterator.h"

namespace OrvaneMIMEEngineCommon {

class IAssetStore;
class IAssetStoreMutable;
class IAssetFolderMutable;

// What an output folder's AddAsset answers: an AddAssetStatus, the identifier
// under which the item was stored (unused by the driver) and, for a skipped
// item, why it was not written (the driver logs it under the item).
struct AddAssetResult {
  AddAssetStatus status = AddAssetError;
  std::string id;
  std::wstring reason = {};  // why a skipped item was left out, or a failed one failed; often empty
  // The system's error code (errno) of the failed open or write behind a
  // failure, 0 when none: the driver tells an output that takes nothing more
  // (no space, quota, file size limit, read-only) by it, whatever the
  // wording of `reason` in the running locale.
  int error = 0;
  // The folder logged `reason` itself: the driver does not repeat it.
  bool reasonLogged = false;
};

// Items an output folder had written to a file that was then moved, removed
// or replaced during the run (they are at no path the run names), or whose
// end failed: its footer, close or flush.
struct LostItems {
  std::int64_t count = 0;
  std::string path;  // the file they were in
  // 0 for a file moved, removed or replaced; else the errno of the end that failed.
  int error = 0;
  // The end failed after the items got in: the file holds them but lacks its
  // end, so they are written incomplete rather than lost.
  bool incomplete = false;
  bool Any() const { return count > 0 || error != 0; }
};

class IAssetFolder : public IOVNotificationSender {
 public:
  ~IAssetFolder() override = default;
  virtual std::int32_t GetFolderType() = 0;
  // -1 until the folder class counted its items.
  virtual std::int64_t GetAssetCount() = 0;
  virtual std::int32_t ReservedA() = 0;
  virtual std::int32_t ReservedB() = 0;
  // The flag is not read by any folder class.
  virtual std::wstring GetName(bool flag) = 0;
  // "/" for a root, else the parent's path, the name and "/".
  virtual std::wstring GetPath() = 0;
  // The directory or file the folder stands for (UTF-8), empty when none.
  virtual std::string GetLocation() = 0;
  virtual std::shared_ptr<IAssetFolder> GetParent() = 0;
  virtual std::shared_ptr<IAssetStore> GetStore() = 0;
  virtual std::int32_t RefreshAssetCount() = 0;
  virtual std::int32_t LoadSubFolders() = 0;
  virtual std::vector<std::shared_ptr<IAssetFolder>> GetSubFolders() = 0;
  virtual std::uint64_t GetSubFolderCount() = 0;
  virtual std::shared_ptr<IAssetFolder> GetSubFolderByName(const std::wstring& name) = 0;
  virtual std::shared_ptr<IAssetFolder> GetSubFolderById(const std::string& id) = 0;
  // The path in UTF-8, percent-encoded.
  virtual std::string GetId() = 0;
  virtual std::uint16_t GetAttributes() = 0;
  virtual std::shared_ptr<IAssetIterator> CreateIterator(std::int32_t flags,
                                                         std::shared_ptr<IProgressPresenter> presenter,
                                                         std::shared_ptr<ICancelable> cancelable,
                                                         std::shared_ptr<ILogger> logger) = 0;
  // 0 and the asset in `asset` when found, 2 otherwise; the middle arguments are reserved.
  virtual std::int32_t GetAssetById(const std::string& id, std::int32_t reserved1, const void* reserved2,
                                    std::shared_ptr<IAsset>& asset) = 0;
  virtual std::int32_t ReservedC() = 0;
};

class IAssetFolderMutable : public IAssetFolder {
 public:
  ~IAssetFolderMutable() override = default;
  virtual std::shared_ptr<IAssetStoreMutable> GetStoreMutable() = 0;
  virtual std::shared_ptr<IAssetFolderMutable> CreateAssetFolder(const std::wstring& name, std::int32_t folderType,
                                                                 const std::string& id) = 0;
  // The folder removes itself from its parent; 0 done, 2 refused.
  virtual std::int32_t Delete() = 0;
  virtual std::int32_t Rename(const std::wstring& newName) = 0;
  virtual std::int32_t MoveTo(std::shared_ptr<IAssetFolderMutable> newParent) = 0;
  virtual bool BeginWrite(std::shared_ptr<IAssetFolder> sourceFolder, std::shared_ptr<IProgressPresenter> presenter,
                          std::shared_ptr<ILogger> logger) = 0;
  virtual void EndWrite(std::shared_ptr<IAssetFolder> sourceFolder, std::shared_ptr<IProgressPresenter> presenter,
                        std::shared_ptr<ILogger> logger) = 0;
  virtual AddAssetResult AddAsset(std::shared_ptr<IAsset> asset, std::shared_ptr<IProgressPresenter> presenter,
                                  std::shared_ptr<ILogger> logger, std::shared_ptr<ICancelable> cancelable,
                                  const std::wstring& itemName) = 0;
  // Where the items written here are (UTF-8): the mailbox or merged file, or
  // the directory of the item files followed by "/"; empty when not on disk.
  virtual std::string GetDataLocation() = 0;
  virtual std::vector<std::shared_ptr<IAssetFolderMutable>> GetSubFoldersMutable() = 0;
  virtual std::shared_ptr<IAssetFolderMutable> GetSubFolderMutableByName(const std::wstring& name) = 0;
  virtual std::shared_ptr<IAssetFolderMutable> GetSubFolderMutableById(const std::string& id) = 0;
  // The int is not read (the Entourage archive provider passes 4).
  virtual std::wstring MakeUniqueSubFolderName(const std::wstring& name, std::int32_t reserved) = 0;
  virtual void SetAttributes(std::uint16_t attributes) = 0;
  virtual std::string ReservedD() = 0;
  virtual void RebuildPaths() = 0;
  virtual std::vector<std::string> ReservedE() = 0;
  // The items written here earlier that were lost since last asked: the file
  // they went to was moved, removed or replaced during the run, or the end of
  // a pass (EndWrite: its footer, close or flush) failed. Asked by the driver
  // after each item and pass, which then counts them failed or written
  // incomplete. None for a folder that writes each item to a file of its own.
  virtual LostItems TakeLostItems() { return {}; }
  // Asks once more, after the last pass, whether what this folder wrote still
  // stands where it was put; what was moved, removed or replaced since is
  // then given by TakeLostItems.
  virtual void CheckWrittenAtEnd() {}
  // Of the items TakeLostItems gave as lost with the folder they were in,
  // those that CheckWrittenAtEnd found in place after all: the very folder
  // stands again where the run made it. Given once.
  virtual std::int64_t TakeItemsFoundAgain() { return 0; }
  // Whether GetDataLocation still names what this folder wrote: false once
  // that file or folder, or a folder above it, was moved, removed or
  // replaced during the run.
  virtual bool DataLocationInPlace() { return true; }
};

}  // namespace OrvaneMIMEEngineCommon
