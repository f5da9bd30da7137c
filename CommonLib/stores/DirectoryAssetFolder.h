#pragma once
// DirectoryAssetFolder: the part the folders over one directory of item files
// (EML, vCard, iCalendar, text notes) share: counting their files and making
// child folders as sub-directories.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "assets/AssetFolderBase.h"

namespace OrvaneMIMEEngineCommon {

class DirectoryAssetFolder : public AssetFolderBase {
 public:
  using AssetFolderBase::AssetFolderBase;

  // True for a file of this folder's format.
  virtual bool ShouldHandleThisFile(const std::string& path) = 0;
  // The directory followed by "/", empty without a location.
  std::string GetDataLocation() override;
  // The file `fileName` in the directory, made one safe path element and fitted
  // to the system's limits (FitPathElement); empty without a location or room.
  std::string FilePathIn(const std::wstring& fileName) const;
  // For a directory made just now: it holds no files, no need to count them.
  void CountNoFiles() { assetCount = 0; }

 protected:
  // Sets the count to the files ShouldHandleThisFile takes, names beginning
  // with `hiddenPrefix` left out; a directory that cannot be listed counts
  // what was found before.
  void CountHandledFiles(const std::string& hiddenPrefix);
  // The child of the cleaned name, made by `make(childLocation)` with its
  // directory when missing; an UnwritableChild when that directory cannot be
  // made; empty when its place would lie outside the store's root.
  std::shared_ptr<IAssetFolderMutable> CreateChildFolder(
      const std::wstring& name, std::int32_t folderType, const std::string& id,
      const std::function<std::shared_ptr<DirectoryAssetFolder>(const std::string& childLocation)>& make);
  // A child whose directory at `childLocation` could not be made (`error`):
  // attached, so it is asked once, and failing every item with that cause.
  std::shared_ptr<IAssetFolderMutable> UnwritableChild(const std::wstring& name, const std::string& childLocation,
                                                       int error);
  std::shared_ptr<IAssetFolderMutable> SelfAsParent() {
    return std::static_pointer_cast<IAssetFolderMutable>(shared_from_this());
  }
};

}  // namespace OrvaneMIMEEngineCommon
