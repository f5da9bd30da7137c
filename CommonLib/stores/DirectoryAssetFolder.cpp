#include "stores/DirectoryAssetFolder.h"

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/OVFileSystem.h"
#include "core/TextConversion.h"
#include "stores/OutputFile.h"
#include "stores/UnwritableFolder.h"

namespace OrvaneMIMEEngineCommon {

namespace fs = std::filesystem;
using OrvaneStringUtilities::WStringToUTF8;

std::string DirectoryAssetFolder::FilePathIn(const std::wstring& fileName) const {
  if (location.empty()) return std::string();
  const std::string element = FitPathElement(location, WStringToUTF8(SafePathElement(fileName)));
  if (element.empty()) return std::string();
  // As fs::path's operator/ joins them (the element holds no slash), without
  // splitting the folder's path into its parts for each file.
  return location.back() == '/' ? location + element : location + '/' + element;
}

std::string DirectoryAssetFolder::GetDataLocation() {
  if (location.empty() || location.back() == '/') return location;
  return location + "/";
}

void DirectoryAssetFolder::CountHandledFiles(const std::string& hiddenPrefix) {
  std::lock_guard<std::recursive_mutex> lock(folderMutex);
  assetCount = 0;
  std::error_code ec;
  fs::directory_iterator it(location, ec);
  const fs::directory_iterator end;
  while (!ec && it != end) {
    const std::string name = it->path().filename().string();
    if (name.compare(0, hiddenPrefix.size(), hiddenPrefix) != 0 && ShouldHandleThisFile(it->path().string()))
      ++assetCount;
    it.increment(ec);
  }
}

std::shared_ptr<IAssetFolderMutable> DirectoryAssetFolder::UnwritableChild(const std::wstring& name,
                                                                          const std::string& childLocation,
                                                                          int error) {
  auto child = std::make_shared<UnwritableFolder>(
      name, childLocation, store, SelfAsParent(),
      OutputFileFailureText(OutputFileResult::FolderFailed, childLocation, error), error);
  AddSubFolder(child);
  return child;
}

std::shared_ptr<IAssetFolderMutable> DirectoryAssetFolder::CreateChildFolder(
    const std::wstring& name, std::int32_t folderType, const std::string& id,
    const std::function<std::shared_ptr<DirectoryAssetFolder>(const std::string& childLocation)>& make) {
  const std::wstring wanted = CleanFileName(name);
  const std::wstring cleaned = ChildElementName(location, wanted);
  std::lock_guard<std::recursive_mutex> lock(folderMutex);
  if (cleaned.empty()) {
    // No room left in the path: its items (and its sub-folders') fail with that cause.
    const std::wstring unfitted = SafeFolderName(wanted);
    if (auto existing = GetSubFolderMutableByName(unfitted)) return existing;
    return UnwritableChild(unfitted, (fs::path(location) / WStringToUTF8(unfitted)).string(), ENAMETOOLONG);
  }
  if (auto existing = GetSubFolderMutableByName(cleaned)) return existing;
  bool missing = false;  // the check just found nothing there: no second look
  const std::string childLocation = MakeChildLocation(location, cleaned, &missing);
  if (childLocation.empty()) return nullptr;
  std::error_code ec;
  bool made = false;
  if (missing || !fs::exists(fs::symlink_status(childLocation, ec))) {
    made = OVFileSystem::CreateFolder(OutputFolder(), OVPath(std::make_shared<OVFileSystem::OVPathTraitsFile>(), childLocation));
    // Its items fail with why, not with what writing into a missing folder says.
    if (!made && errno != EEXIST) return UnwritableChild(cleaned, childLocation, errno);
  }
  std::shared_ptr<DirectoryAssetFolder> child = make(childLocation);
  // Numbering in an existing directory goes on after the files there; one
  // made just now has none (no listing).
  if (made)
    child->assetCount = 0;
  else
    child->RefreshAssetCount();
  AddSubFolder(child);
  AssetFolderBase::CreateAssetFolder(cleaned, folderType, id);
  // The base part detaches a child whose directory leads out of the store (a link).
  if (GetSubFolderMutableById(child->GetId()) != child) return nullptr;
  return child;
}

}  // namespace OrvaneMIMEEngineCommon
