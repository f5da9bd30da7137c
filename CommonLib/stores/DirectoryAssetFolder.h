#pragma once
// DirectoryAssetFolder: the part the folders over one directory of item files
// (EML, vCard, iCalendar, text notes) share: counting their files and making
// child folders as sub-directories.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "assets/AssetFolderBase.h"
#include "stores/OutputFile.h"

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
  // A file items of this folder are appended to, planned at `planned`: the
  // one this folder made for it (OpenAppendedFile), else `planned`.
  std::string MergedFileAt(const std::string& planned) const;
  // Whether that file is still to be made new (OpenAppendedFile): until this
  // folder has made it. A file found at its name is never taken for it.
  bool MergedFileDue(const std::string& planned);

  // Asks whether the directory still stands where the run made it: one moved,
  // removed or replaced takes the items written to files of their own in it
  // (TakeLostItems), as a mailbox found lost takes its messages.
  void EndWrite(std::shared_ptr<IAssetFolder> sourceFolder, std::shared_ptr<IProgressPresenter> presenter,
                std::shared_ptr<ILogger> logger) override;
  // The items of the directory found lost at an EndWrite, once.
  LostItems TakeLostItems() override;
  // The same question once more after the last pass. A directory found lost
  // that stands again where the run made it (the very one) has its items
  // back (TakeItemsFoundAgain); found lost again later, it takes them again.
  void CheckWrittenAtEnd() override;
  std::int64_t TakeItemsFoundAgain() override;
  // Right after EndWrite, what its look found; else asked now.
  bool DataLocationInPlace() override;

 protected:
  // Sets the count to the files ShouldHandleThisFile takes, names beginning
  // with `hiddenPrefix` left out; a directory that cannot be listed counts
  // what was found before.
  void CountHandledFiles(const std::string& hiddenPrefix);
  // The child of the cleaned name, made by `make(childLocation)` with its
  // directory made new (CreateNewChildFolder); an UnwritableChild when that
  // directory cannot be made.
  std::shared_ptr<IAssetFolderMutable> CreateChildFolder(
      const std::wstring& name, std::int32_t folderType, const std::string& id,
      const std::function<std::shared_ptr<DirectoryAssetFolder>(const std::string& childLocation)>& make);
  // CreateChildFolder's part: the child's directory made now, under the
  // cleaned name or the next free one.
  std::shared_ptr<IAssetFolderMutable> CreateNewChildFolder(
      const std::wstring& cleaned, std::int32_t folderType, const std::string& id,
      const std::function<std::shared_ptr<DirectoryAssetFolder>(const std::string& childLocation)>& make);
  // A child whose directory at `childLocation` could not be made (`error`):
  // attached, so it is asked once, and failing every item with that cause.
  std::shared_ptr<IAssetFolderMutable> UnwritableChild(const std::wstring& name, const std::string& childLocation,
                                                       int error);
  // Readies `file`, the file planned at `planned` that items are appended to
  // (AppendedFile::Open with `head` and `flags`; `made` says whether it was
  // made just now). While MergedFileDue, it is made new at `planned`, or under
  // the next free name ("Calendar (1).ics") when anything is there, and
  // MergedFileAt names it from then on. False with the
  // cause in `cause`.
  bool OpenAppendedFile(const std::string& planned, AppendedFile& file, std::string_view head, int flags, int* cause,
                        bool* made = nullptr);
  // One more item went into a file in the directory that no other check
  // answers for (a file of its own, or one named after its items).
  void ItemFileWritten() { ++itemFiles_; }
  // The number in the name of the next file of its own: past the items
  // written and those that failed here, so a failed item keeps its number.
  std::int64_t NextItemNumber() { return GetAssetCount() + numbersOfFailed_ + 1; }
  // Counts the item failed, however AddAsset leaves (a return or an
  // exception), unless Written() was called; nothing for an item that gets
  // no file of its own (`ownFile` false).
  class ItemNumber {
   public:
    ItemNumber(DirectoryAssetFolder& folder, bool ownFile) : failed_(ownFile ? &folder.numbersOfFailed_ : nullptr) {}
    ~ItemNumber() {
      if (failed_) ++*failed_;
    }
    ItemNumber(const ItemNumber&) = delete;
    ItemNumber& operator=(const ItemNumber&) = delete;
    void Written() { failed_ = nullptr; }

   private:
    std::int64_t* failed_;
  };

  std::shared_ptr<IAssetFolderMutable> SelfAsParent() {
    return std::static_pointer_cast<IAssetFolderMutable>(shared_from_this());
  }

 private:
  // Whether the folder is still where it was made: the folders above it on the tree's clock, or all of
  // them now (`whole`).
  // What it found (0: in place), -1 when it did not look.
  int CheckFolderInPlace(bool whole = false);
  std::map<std::string, std::string> madeMergedFiles_;  // planned path -> the file made for it
  std::int64_t itemFiles_ = 0;   // ItemFileWritten since the directory was last asked
  std::int64_t folderLost_ = 0;  // items lost with the directory, not yet taken
  bool folderGone_ = false;
  std::int64_t lostTaken_ = 0;     // items given as lost with the directory (TakeLostItems)
  std::int64_t foundAgain_ = 0;    // of them, found in place since, not yet taken
  std::int64_t inPlaceAgain_ = 0;  // items of the directory found in place at the last look after its loss
  int endPlace_ = -1;  // what the look at EndWrite found, until DataLocationInPlace asks
  std::int64_t numbersOfFailed_ = 0;  // items that failed here, each keeping its number
};

}  // namespace OrvaneMIMEEngineCommon
