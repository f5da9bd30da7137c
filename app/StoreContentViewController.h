#pragma once
// The open personal-folder files: loads them on a thread of its own (one load
// after another) behind the loading sheet, hands each to the folder tree,
// answers the tree's questions (icons, tool tips, drops, removal), holds the
// output options of the window and changes the text encoding of ANSI files.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/AppStateData.h"
#include "app/FolderViewController.h"
#include "app/LoadingProgressController.h"
#include "app/ProgressViewController.h"
#include "app/StoreLoading.h"
#include "app/WindowLayer.h"
#include "core/TextEncoding.h"

namespace OrvaneConverter {

struct EncodingMenuItem {
  std::int32_t tag;   // the Windows code page
  std::string title;  // the encoding's display name
};

// A submenu of the encoding menu: the encodings of one region or script.
struct EncodingMenuGroup {
  std::string title;
  std::vector<EncodingMenuItem> items;  // by title
};

class StoreContentViewController : public IStoreViewDelegate {
 public:
  StoreContentViewController(AppStateData& state, FolderViewController& folders, LoadingProgressController& loading,
                             ProgressViewController& progress, IDialogProvider& dialogs);
  ~StoreContentViewController() override;

  // ---- loading ----
  // Main thread: loads the files on a thread of their own and returns.
  void loadStore(std::vector<std::string> paths);
  // The load itself: on its thread, or on the main thread of a headless run.
  void loadFolder(const std::vector<std::string>& paths);
  void addLastStoreToFolderView();
  std::vector<std::shared_ptr<FolderNodeData>> getSelectedItems();
  void beginExport() { progress_.doExport(); }
  bool isLoading() const { return runningLoads_ > 0; }
  // While a run or its report is open no file is loaded, dropped, re-read or
  // removed and no tick changes.
  void setLocked(bool locked);
  bool isLocked() const { return locked_; }
  // Main thread: waits for every load, serving the loads' requests meanwhile.
  void waitForLoads();
  void cancelAndJoin();
  // The open stores in load order.
  std::vector<std::shared_ptr<OrvaneMIMEEngineCommon::IAssetStore>> openStores();

  // Makes the store of a file (tests replace it); default: a PSTAssetStore.
  StoreFactory storeFactory;
  // The code page given to every store made for loading; empty: the store's own.
  std::shared_ptr<OrvaneStringUtilities::TextEncodingInfo> initialEncoding;
  // The address at the end of the load-failure alert; empty drops the sentence.
  std::string supportContact;
  // Files that failed to load since start.
  std::atomic<int> loadFailures{0};
  // The same files with their causes, in the order they failed.
  std::vector<LoadFailure> failedLoads();
  std::atomic<bool> loadCancelled{false};

  bool folderLoading() const { return folderLoading_; }
  bool hideIgnoreEmptyFolders() const { return hideIgnoreEmptyFolders_; }
  std::function<void()> onChanged;

  // ---- IStoreViewDelegate ----
  std::string getFolderIconNameForFolderType(std::int32_t folderType, std::int32_t storeType) override;
  std::wstring getTooltipForStore(const std::shared_ptr<OrvaneMIMEEngineCommon::IAssetStore>& store) override;
  void removedStoreFromView(const std::shared_ptr<OrvaneMIMEEngineCommon::IAssetStore>& store) override;
  bool validateDrop(const std::vector<std::string>& fileNames) override;
  bool acceptDrop(const std::vector<std::string>& fileNames) override;
  // ".pst" or ".ost", any case.
  static bool IsPersonalFolderFileName(const std::string& name);
  // What the user is told of dropped files that are not opened for their names.
  static AlertSpec NotPersonalFolderFilesAlert(const std::vector<std::string>& paths);

  // ---- output options ----
  bool mergeContacts = true;
  bool mergeCalendar = true;
  bool mergeContactsEnabled = false;
  bool mergeCalendarEnabled = false;
  // The output popup moved to an item (its OutputFormatIndex).
  void outputFormatChanged(std::int32_t index);
  // False for a type filter whose folders the output format has no place for
  // (an Entourage archive holds no tasks or notes): that filter is kept off.
  static bool FormatHoldsFilter(std::int32_t formatIndex, int filterIndex);
  bool filterAllowed(int filterIndex) const { return FormatHoldsFilter(progress_.outputFormatIndex, filterIndex); }
  // Whether such filters are unticked. The window does (its boxes show why);
  // the headless mode, which shows no boxes, keeps every folder so that what
  // the format has no place for is reported as skipped, not left out unseen.
  bool untickKindsWithoutPlace = true;
  // Lines for the run's report per file: one per kind that no ticked folder
  // of the file holds while the file has items of it. A file none of whose
  // folders is ticked is named in its lines.
  std::vector<FileNotes> selectionNotes();

  // ---- text-encoding menu ----
  // One item per supported code page, ascending.
  static std::vector<EncodingMenuItem> encodingMenuItems();
  // The supported code pages by region or script, groups and items sorted by
  // title; a code page that decodes as an earlier one (the same converter
  // under another name) or repeats its title is left out.
  static std::vector<EncodingMenuGroup> encodingMenuGroups();
  // The store of the first context row when the menu applies to it: an ANSI
  // file's root row.
  static std::shared_ptr<OrvaneMIMEEngineCommon::IAssetStore> encodingStoreFor(const std::vector<TreeNode::Ptr>& rows);
  // Opening the submenu: the code page to check, none to close it at once.
  std::optional<std::int32_t> menuWillOpen(const std::vector<TreeNode::Ptr>& contextRows);
  // Re-reads the context row's store with the code page, on the loading thread.
  void changeTextEncoding(const std::vector<TreeNode::Ptr>& contextRows, std::int32_t codePage);

 private:
  void startWorker(std::function<void()> work);
  void reopenWithEncoding(const std::shared_ptr<OrvaneMIMEEngineCommon::IAssetStore>& store,
                          const std::shared_ptr<OrvaneStringUtilities::TextEncodingInfo>& encoding);
  void noteLoadFailure(const LoadFailure& failure);
  void showLoadFailure(const LoadFailure& failure);
  void setFolderLoading(bool loading);
  // With a store: only the folders of that file just shown, the others keep their ticks.
  void untickFiltersWithoutPlace(const std::shared_ptr<OrvaneMIMEEngineCommon::IAssetStore>& store = nullptr);

  AppStateData& state_;
  FolderViewController& folders_;
  LoadingProgressController& loading_;
  ProgressViewController& progress_;
  IDialogProvider& dialogs_;

  std::mutex loadLock_;  // held by a load from start to end
  std::mutex storesMutex_;
  std::mutex failuresMutex_;
  std::vector<LoadFailure> failedLoads_;
  std::vector<std::shared_ptr<OrvaneMIMEEngineCommon::IAssetStore>> sourceAssetStoreVector_;
  std::mutex workersMutex_;
  std::vector<std::thread> workers_;
  std::atomic<int> runningLoads_{0};
  bool locked_ = false;
  bool folderLoading_ = false;
  bool hideIgnoreEmptyFolders_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace OrvaneConverter
