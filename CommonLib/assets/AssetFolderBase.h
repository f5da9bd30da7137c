#pragma once
// AssetFolderBase: what every folder of every store shares — its place in the
// store's tree (store, parent, children, name, path, id), type, item count,
// attribute word and lock. Folder classes add reading children, iterators and
// writing items.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "assets/IAssetFolder.h"

namespace OrvaneMIMEEngineCommon {

namespace OVFileSystem {
class OutputAnchor;
}

// The sender type id that every folder class reports (fixed before the stores' one).
std::int64_t AssetFolderSenderTypeId();

class AssetFolderBase : public IAssetFolderMutable, public std::enable_shared_from_this<AssetFolderBase> {
 public:
  // Attribute bit of a folder that, with its whole sub-tree, is left out of the saved folder state.
  static constexpr std::uint16_t kAttributeNotSaved = 0x2000;

  // An empty name takes the last element of the location. Type 7 with a live
  // parent, 9 otherwise; folder classes set their own type afterwards.
  AssetFolderBase(const std::wstring& name, const std::string& location, std::weak_ptr<IAssetStoreMutable> store,
                  std::weak_ptr<IAssetFolderMutable> parent, bool isDefaultFolder);
  ~AssetFolderBase() override;

  std::int64_t GetSenderTypeId() override;
  std::int32_t GetFolderType() override;
  std::int64_t GetAssetCount() override;
  std::int32_t ReservedA() override;
  std::int32_t ReservedB() override;
  std::wstring GetName(bool flag) override;
  std::wstring GetPath() override;
  std::string GetLocation() override;
  std::shared_ptr<IAssetFolder> GetParent() override;
  std::shared_ptr<IAssetStore> GetStore() override;
  std::int32_t RefreshAssetCount() override;
  std::int32_t LoadSubFolders() override;
  std::vector<std::shared_ptr<IAssetFolder>> GetSubFolders() override;
  std::uint64_t GetSubFolderCount() override;
  std::shared_ptr<IAssetFolder> GetSubFolderByName(const std::wstring& name) override;
  std::shared_ptr<IAssetFolder> GetSubFolderById(const std::string& id) override;
  std::string GetId() override;
  std::uint16_t GetAttributes() override;
  std::shared_ptr<IAssetIterator> CreateIterator(std::int32_t flags, std::shared_ptr<IProgressPresenter> presenter,
                                                 std::shared_ptr<ICancelable> cancelable,
                                                 std::shared_ptr<ILogger> logger) override;
  std::int32_t GetAssetById(const std::string& id, std::int32_t reserved1, const void* reserved2,
                            std::shared_ptr<IAsset>& asset) override;
  std::int32_t ReservedC() override;
  std::shared_ptr<IAssetStoreMutable> GetStoreMutable() override;
  // The base part that folder classes call after making and attaching the
  // child: finds the child of that id and posts the folder-created
  // notification. A child whose location lies outside the store's root is
  // detached again and not returned.
  std::shared_ptr<IAssetFolderMutable> CreateAssetFolder(const std::wstring& name, std::int32_t folderType,
                                                         const std::string& id) override;
  std::int32_t Delete() override;
  std::int32_t Rename(const std::wstring& newName) override;
  std::int32_t MoveTo(std::shared_ptr<IAssetFolderMutable> newParent) override;
  bool BeginWrite(std::shared_ptr<IAssetFolder> sourceFolder, std::shared_ptr<IProgressPresenter> presenter,
                  std::shared_ptr<ILogger> logger) override;
  void EndWrite(std::shared_ptr<IAssetFolder> sourceFolder, std::shared_ptr<IProgressPresenter> presenter,
                std::shared_ptr<ILogger> logger) override;
  AddAssetResult AddAsset(std::shared_ptr<IAsset> asset, std::shared_ptr<IProgressPresenter> presenter,
                          std::shared_ptr<ILogger> logger, std::shared_ptr<ICancelable> cancelable,
                          const std::wstring& itemName) override;
  std::vector<std::shared_ptr<IAssetFolderMutable>> GetSubFoldersMutable() override;
  std::shared_ptr<IAssetFolderMutable> GetSubFolderMutableByName(const std::wstring& name) override;
  std::shared_ptr<IAssetFolderMutable> GetSubFolderMutableById(const std::string& id) override;
  std::wstring MakeUniqueSubFolderName(const std::wstring& name, std::int32_t reserved) override;
  void SetAttributes(std::uint16_t attributes) override;
  std::string ReservedD() override;
  void RebuildPaths() override;
  // Empty: a folder class with files on disk says where.
  std::string GetDataLocation() override;
  // Asked through the output tree (OVFileSystem::OutputPathInPlace).
  bool DataLocationInPlace() override;
  std::vector<std::string> ReservedE() override;

  // Attaches a folder of the same store as a child; false for another store's
  // folder. A child whose id is taken already is not added (true all the same).
  bool AddSubFolder(std::shared_ptr<AssetFolderBase> child);
  // Removes the first child of that id; true when one was removed.
  bool RemoveSubFolderById(const std::string& id);

  // A source folder name made safe as one element of a file-system path:
  // "/" and "\" cannot split it, "." and ".." cannot climb, NUL is dropped,
  // and an empty or blank name becomes "Untitled", as CleanFileName treats
  // them (so cleaning afterwards changes none of this). Other names are kept.
  static std::wstring SafeFolderName(const std::wstring& name);
  // The location of a child folder named `name` inside `parentLocation`
  // (UTF-8), built from SafeFolderName; empty when the result would not lie
  // inside the store's root directory (see IsInsideStoreRoot). Folder classes
  // that make directories or files for new children build their paths here.
  // `missing`, when given, is set when the check found nothing at the result.
  std::string MakeChildLocation(const std::string& parentLocation, const std::wstring& name,
                                bool* missing = nullptr);
  // The last element of a child's location in `parentLocation`: SafeFolderName
  // of `name`, shortened (FitPathElement) so that the child, a mailbox name
  // after it and a file in it keep within the system's limits. Folder classes
  // know their children by it.
  static std::wstring ChildElementName(const std::string& parentLocation, const std::wstring& name);
  // True when `location` is the store's root directory or lies below it, after
  // resolving "..", "." and existing symbolic links; also true when the store
  // has no path or is gone (nothing to confine to). `missing`, when given, is
  // set when the check found that nothing exists at `location`.
  bool IsInsideStoreRoot(const std::string& location, bool* missing = nullptr);
  // Whether `location` lies below the store's root by its text and is a folder the output tree
  // made there (no link on the way): told with no call to the system. False tells nothing.
  bool HeldInsideStoreRoot(const std::string& location);
  // The held folder this folder's output is reached through
  // (AssetStoreBase::OutputFolderFor), asked once; null without one.
  const OVFileSystem::OutputAnchor* OutputFolder();

 protected:
  std::int32_t folderType;
  std::wstring name;
  std::wstring path;
  std::string location;
  std::weak_ptr<IAssetStoreMutable> store;
  bool subFoldersLoaded = false;
  bool isDefaultFolder;
  std::atomic<std::int64_t> assetCount{-1};
  std::atomic<std::uint16_t> attributes{0};
  std::recursive_mutex folderMutex;

 private:
  std::vector<std::shared_ptr<IAssetFolderMutable>> ChildrenSnapshot();
  void ResortChildren();
  void SetParent(std::weak_ptr<IAssetFolderMutable> newParent);

  // name, path, the id derived from them and the parent change on rename and
  // move while other threads may read them; a leaf lock, never held while
  // calling out.
  std::once_flag outputFolderOnce_;
  std::shared_ptr<OVFileSystem::OutputAnchor> outputFolder_;

  mutable std::mutex identityMutex_;
  std::string id_;
  std::weak_ptr<IAssetFolderMutable> parent_;
  // Children sorted by id (byte-wise), at most one per id. Guarded by a leaf
  // lock of its own so RebuildPaths can walk them without folderMutex, whose
  // order (child before parent) it would otherwise break.
  std::mutex childrenMutex_;
  std::vector<std::shared_ptr<IAssetFolderMutable>> children_;
  // The child most recently attached, checked by CreateAssetFolder's base part.
  std::weak_ptr<IAssetFolderMutable> lastAttached_;
};

}  // namespace OrvaneMIMEEngineCommon
