#include "stores/DirectoryAssetFolder.h"

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/OVFileSystem.h"
#include "core/OutputTree.h"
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
  // splitting the folder's path into its parts for each file, in one allocation.
  std::string path;
  path.reserve(location.size() + 1 + element.size());
  path.append(location);
  if (location.back() != '/') path += '/';
  return path.append(element);
}

std::string DirectoryAssetFolder::GetDataLocation() {
  if (location.empty() || location.back() == '/') return location;
  return location + "/";
}

void DirectoryAssetFolder::EndWrite(std::shared_ptr<IAssetFolder> sourceFolder,
                                    std::shared_ptr<IProgressPresenter> presenter, std::shared_ptr<ILogger> logger) {
  // Its own place now, the folders above on the tree's clock: the run's end asks them all.
  const int place = CheckFolderInPlace(false);
  {
    std::lock_guard<std::recursive_mutex> lock(folderMutex);
    endPlace_ = place;
  }
  AssetFolderBase::EndWrite(std::move(sourceFolder), std::move(presenter), std::move(logger));
}

bool DirectoryAssetFolder::DataLocationInPlace() {
  int place = -1;
  {
    std::lock_guard<std::recursive_mutex> lock(folderMutex);
    place = std::exchange(endPlace_, -1);
  }
  // The folder itself, looked at a moment ago by its end with nothing written since: not asked twice.
  if (place >= 0 && GetDataLocation() == DirectoryAssetFolder::GetDataLocation()) return place == 0;
  return AssetFolderBase::DataLocationInPlace();
}

void DirectoryAssetFolder::CheckWrittenAtEnd() {
  CheckFolderInPlace(true);
  std::lock_guard<std::recursive_mutex> lock(folderMutex);
  if (!folderGone_ || location.empty() || lostTaken_ + folderLost_ + inPlaceAgain_ == 0) return;
  // Moved away and back, the very directory holds what was written to it: its
  // items are in place after all (those not yet given as lost never are).
  if (OVFileSystem::FolderFoundAgain(OutputFolder(), location) == 0) {
    const std::int64_t back = std::exchange(lostTaken_, 0);
    foundAgain_ += back;
    inPlaceAgain_ += back + std::exchange(folderLost_, 0);
  } else {
    folderLost_ += std::exchange(inPlaceAgain_, 0);
  }
}

std::int64_t DirectoryAssetFolder::TakeItemsFoundAgain() {
  std::lock_guard<std::recursive_mutex> lock(folderMutex);
  return std::exchange(foundAgain_, 0);
}

int DirectoryAssetFolder::CheckFolderInPlace(bool whole) {
  std::lock_guard<std::recursive_mutex> lock(folderMutex);
  if (itemFiles_ == 0 || folderGone_ || location.empty()) return -1;
  const int place = OVFileSystem::OutputPathInPlace(OutputFolder(), location, whole);
  if (place == kErrorFolderReplaced || place == kErrorReplaced || place == ENOENT || place == ENOTDIR) {
    folderGone_ = true;
    folderLost_ += std::exchange(itemFiles_, 0);
  }
  return place;
}

LostItems DirectoryAssetFolder::TakeLostItems() {
  std::lock_guard<std::recursive_mutex> lock(folderMutex);
  if (folderLost_ > 0) {
    lostTaken_ += folderLost_;
    return LostItems{std::exchange(folderLost_, 0), location};
  }
  return {};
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
  return CreateNewChildFolder(cleaned, folderType, id, make);
}

namespace {

// `planned` split as std::filesystem splits a path into its folder, stem and extension: by its
// text where it is "folder/name" (every file the stores plan), without a path taken apart into
// its parts for each item.
void SplitPlanned(const std::string& planned, std::string& dir, std::string& stem, std::string& extension) {
  const std::size_t slash = planned.rfind('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 >= planned.size() || planned[slash - 1] == '/') {
    const fs::path at(planned);
    dir = at.parent_path().string();
    stem = at.stem().string();
    extension = at.extension().string();
    return;
  }
  dir.assign(planned, 0, slash);
  const std::string_view name = std::string_view(planned).substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // No extension for "." and "..", nor for a name whose only dot begins it.
  const bool none = dot == std::string_view::npos || dot == 0 || name == "..";
  stem = name.substr(0, none ? name.size() : dot);
  extension = none ? std::string() : std::string(name.substr(dot));
}

}  // namespace

std::string DirectoryAssetFolder::MergedFileAt(const std::string& planned) const {
  const auto made = madeMergedFiles_.find(planned);
  return made == madeMergedFiles_.end() ? planned : made->second;
}

bool DirectoryAssetFolder::MergedFileDue(const std::string& planned) { return madeMergedFiles_.count(planned) == 0; }

bool DirectoryAssetFolder::OpenAppendedFile(const std::string& planned, AppendedFile& file, std::string_view head,
                                            int flags, int* cause, bool* made) {
  if (!MergedFileDue(planned)) return file.Open(OutputFolder(), MergedFileAt(planned), head, flags, cause, made);
  // Never one found there: even an empty regular file under its name was not made by this run.
  // The file made is the one held from then on, by the descriptor that made it.
  int error = 0;
  std::string dir, stem, extension;
  SplitPlanned(planned, dir, stem, extension);
  const std::string path = MakeUnderFreeName(
      dir, stem, extension, [&](const std::string& candidate) {
        int refused = 0;
        if (file.Open(OutputFolder(), candidate, head, flags, &refused, made)) return 0;
        return refused != 0 ? refused : EIO;
      }, &error);
  if (path.empty()) {
    if (cause) *cause = error;
    return false;
  }
  madeMergedFiles_[planned] = path;
  return true;
}

std::shared_ptr<IAssetFolderMutable> DirectoryAssetFolder::CreateNewChildFolder(
    const std::wstring& cleaned, std::int32_t folderType, const std::string& id,
    const std::function<std::shared_ptr<DirectoryAssetFolder>(const std::string& childLocation)>& make) {
  // The children the run made are known by name: anything at the name now (a
  // folder, a file, a link) is someone else's, left alone for the next free
  // name. Made through the output tree, so no link on the way is followed.
  const std::string element = WStringToUTF8(cleaned);
  int error = 0;
  const std::string childLocation =
      MakeNewFolderUnderFreeName(OutputFolder(), location, element, std::string(), nullptr, &error);
  if (childLocation.empty()) {
    const std::string wanted = location.empty() || location.back() == '/' ? location + element : location + '/' + element;
    return UnwritableChild(cleaned, wanted, error);
  }
  std::shared_ptr<DirectoryAssetFolder> child = make(childLocation);
  child->name = cleaned;  // found again by the name asked for, wherever it lies
  child->assetCount = 0;  // made just now: no files to count
  AddSubFolder(child);
  AssetFolderBase::CreateAssetFolder(cleaned, folderType, id);
  // Detached: a folder on its way was swapped for a link since; its items fail with that cause.
  if (GetSubFolderMutableById(child->GetId()) != child) return UnwritableChild(cleaned, childLocation, kErrorFolderReplaced);
  return child;
}

}  // namespace OrvaneMIMEEngineCommon
