#pragma once
// ICSAssetFolder: one directory of iCalendar files holding calendar events or,
// in a task folder, tasks. As an output folder it writes every item into a new
// file of its own, wrapped in a VCALENDAR object, or, merging, appends the
// items of each writing pass to one file named after the folder, which keeps
// one header and ends with one closing line after every pass. As a source
// folder it counts its .ics files and hands them out through
// ICSAssetFolderIterator.
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "stores/DirectoryAssetFolder.h"
#include "stores/DirectoryFolderIterator.h"
#include "stores/OutputFile.h"

namespace OrvaneMIMEEngineCommon {

class ICSAssetFolder : public DirectoryAssetFolder {
 public:
  // The name is the last element of the location; type 6 for a task folder,
  // else 1.
  ICSAssetFolder(const std::string& location, std::weak_ptr<IAssetStoreMutable> store,
                 std::weak_ptr<IAssetFolderMutable> parent, bool merge, bool isDefaultFolder, bool tasks);
  ~ICSAssetFolder() override;

  // Counts the files ShouldHandleThisFile takes (names beginning with "." left
  // out); always 0.
  std::int32_t RefreshAssetCount() override;
  // Empty for flags other than 0.
  std::shared_ptr<IAssetIterator> CreateIterator(std::int32_t flags, std::shared_ptr<IProgressPresenter> presenter,
                                                 std::shared_ptr<ICancelable> cancelable,
                                                 std::shared_ptr<ILogger> logger) override;
  // The child of the cleaned name, made with its directory when missing; its
  // type follows the task flag. Empty when its place would lie outside the
  // store's root.
  std::shared_ptr<IAssetFolderMutable> CreateAssetFolder(const std::wstring& name, std::int32_t folderType,
                                                         const std::string& id) override;
  // Merging: makes the merged file with its header, or reopens the file it
  // made for more items by taking off its closing line; the file is held
  // open until EndWrite. A file that cannot be made or reopened is logged;
  // its items then fail one by one. True unless the base part answers false.
  bool BeginWrite(std::shared_ptr<IAssetFolder> sourceFolder, std::shared_ptr<IProgressPresenter> presenter,
                  std::shared_ptr<ILogger> logger) override;
  // Merging: appends the closing line to the merged file and closes it.
  void EndWrite(std::shared_ptr<IAssetFolder> sourceFolder, std::shared_ptr<IProgressPresenter> presenter,
                std::shared_ptr<ILogger> logger) override;
  // Writes an event (a task in a task folder): 0 written, 2 for any other
  // kind, 3 when the rendering failed or the file could not be written
  // (logged; no file or part of an item is left behind).
  AddAssetResult AddAsset(std::shared_ptr<IAsset> asset, std::shared_ptr<IProgressPresenter> presenter,
                          std::shared_ptr<ILogger> logger, std::shared_ptr<ICancelable> cancelable,
                          const std::wstring& itemName) override;

  // Merging: the items of the merged file when it was found moved, removed or
  // replaced, once.
  LostItems TakeLostItems() override;
  void CheckWrittenAtEnd() override;
  // Merging: the merged file's items found in place again too.
  std::int64_t TakeItemsFoundAgain() override;

  // Merging: the folder's name and ".ics"; else the item name, "_", the
  // folder's count plus one and ".ics".
  virtual std::wstring MapFileName(std::shared_ptr<IAsset> asset);
  // True for a ".ics" extension in any case.
  bool ShouldHandleThisFile(const std::string& path) override;

  // Merging: the merged file; else the directory.
  std::string GetDataLocation() override;
  // A merged file found lost is not where its items are.
  bool DataLocationInPlace() override;

  bool IsMerged() const { return mergeFlag; }
  bool IsTaskFolder() const { return taskFlag; }

 protected:
  bool mergeFlag;
  bool taskFlag;

 private:
  // The merged file's path.
  std::string MergedFilePath();
  // Where the merged file goes unless its name was taken.
  std::string PlannedMergedFilePath();
  // Gets the merged file ready for items; false when it cannot be, with the
  // failure, as logged, in `failure` when given.
  bool OpenMergedFile(const std::shared_ptr<ILogger>& logger, AddAssetResult* failure = nullptr);

  AppendedFile merged_;                // the merged file
  bool passOpen_ = false;              // the merged file has no closing line now
  std::set<std::string> timeZoneIds_;  // VTIMEZONE ids the merged file holds
  long long closedSize_ = -1;          // the merged file's size after this folder's last closing line
};

class ICSAssetFolderIterator : public DirectoryFolderIterator {
 public:
  ICSAssetFolderIterator(std::shared_ptr<IProgressPresenter> presenter, std::shared_ptr<ICancelable> cancelable,
                         std::shared_ptr<ILogger> logger, std::shared_ptr<ICSAssetFolder> folder);

 protected:
  bool Accepts(const std::string& path) override;
  // An ICSTaskAsset in a task folder, else an ICSCalendarEventAsset.
  std::shared_ptr<IAsset> MakeAsset(const std::string& path) override;

 private:
  std::shared_ptr<ICSAssetFolder> icsFolder_;
};

}  // namespace OrvaneMIMEEngineCommon
