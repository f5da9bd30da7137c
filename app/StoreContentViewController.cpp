/*
 * Keeps the list of open source stores behind the folder tree and loads files into it on worker
 * threads. startWorker counts each worker in runningLoads_, and loadLock_ makes loads and encoding
 * re-reads run one after another. Their screen work is handed to the main thread with
 * PerformOnMainThreadAndWait. Stores live in sourceAssetStoreVector_ under storesMutex_ and
 * failures in failedLoads_ under failuresMutex_. Alerts are posted with a weak_ptr to alive_, so
 * one that runs after destruction shows nothing. The encoding menu groups supported code pages by
 * region and re-reads an ANSI store with the chosen one, falling back to the code page that
 * worked.
 */
#include "app/StoreContentViewController.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <set>

#include <unicode/ucnv.h>

#include "app/MainThread.h"
#include "assets/AssetTypes.h"
#include "assets/pst/PSTAssetStore.h"
#include "core/PathDisplay.h"
#include "core/TextConversion.h"
#include "stores/OutputFormats.h"

namespace OrvaneConverter {

using namespace OrvaneMIMEEngineCommon;
namespace fs = std::filesystem;

namespace {

// Null for a null store or one that is not a PSTAssetStore.
std::shared_ptr<PSTAssetStore> AsPST(const std::shared_ptr<IAssetStore>& store) {
  return std::dynamic_pointer_cast<PSTAssetStore>(store);
}

// Clears a flag when the load ends, whichever way.
struct LoadScope {
  std::atomic<int>& running;
  ~LoadScope() {
    // The count drops before the empty block is posted, so a main thread woken by it already sees
    // the lower count.
    --running;
    RunBlockOnMainQueue([] {});  // wakes a main thread that waits for the end
  }
};

}  // namespace

StoreContentViewController::StoreContentViewController(AppStateData& state, FolderViewController& folders,
                                                       LoadingProgressController& loading,
                                                       ProgressViewController& progress, IDialogProvider& dialogs)
    : state_(state), folders_(folders), loading_(loading), progress_(progress), dialogs_(dialogs) {
  // initialEncoding is read at each call, not captured, so setting it after construction still
  // applies to later loads.
  storeFactory = [this](const std::string& path) { return MakeSourceStore(path, initialEncoding); };
  folders_.setStoreViewDelegate(this);
}

StoreContentViewController::~StoreContentViewController() {
  // Workers are cancelled and joined first, so none touches members being torn down; resetting
  // alive_ then makes queued alert blocks show nothing.
  cancelAndJoin();
  alive_.reset();
  // Only clears the delegate when it is still this one, leaving one set by another object in
  // place.
  if (folders_.storeViewDelegate() == this) folders_.setStoreViewDelegate(nullptr);
  std::lock_guard<std::mutex> lock(storesMutex_);
  for (auto& store : sourceAssetStoreVector_) store->Close(nullptr, nullptr);
}

void StoreContentViewController::setFolderLoading(bool loading) {
  folderLoading_ = loading;
  if (onChanged) onChanged();
}

void StoreContentViewController::startWorker(std::function<void()> work) {
  // Counted before the thread exists, so isLoading is true as soon as loadStore returns; LoadScope
  // in the thread undoes it on every exit.
  ++runningLoads_;
  std::lock_guard<std::mutex> lock(workersMutex_);
  workers_.emplace_back([this, work = std::move(work)] {
    LoadScope scope{runningLoads_};
    work();
  });
}

void StoreContentViewController::setLocked(bool locked) {
  locked_ = locked;
  folders_.setLocked(locked);
}

void StoreContentViewController::loadStore(std::vector<std::string> paths) {
  // A locked window ignores the request without telling the user.
  if (locked_) return;
  startWorker([this, paths = std::move(paths)] { loadFolder(paths); });
}

void StoreContentViewController::loadFolder(const std::vector<std::string>& paths) {
  // A second load waits here for the first to end, so only one load or re-read touches loading_ at
  // a time.
  std::lock_guard<std::mutex> lock(loadLock_);
  PerformOnMainThreadAndWait([this] {
    hideIgnoreEmptyFolders_ = false;
    setFolderLoading(true);
    // Clears a Cancel left over from an earlier load, which would otherwise stop this one at once.
    loading_.cancel = false;
    loading_.beginProgress();
  });
  auto presenter = std::make_shared<LoadingProgressPresenterWrapper>(loading_);
  auto cancelable = std::make_shared<LoadingCancelable>(loading_);
  for (const auto& path : paths) {
    // The stores open so far are passed along with each path; the result is one of Opened,
    // Cancelled, Failed or another outcome that needs no note.
    const SourceOpening opening = OpenSourceFile(path, storeFactory, openStores(), presenter, cancelable);
    if (opening.result == SourceOpening::Opened) {
      {
        std::lock_guard<std::mutex> stores(storesMutex_);
        // Pushed before the main-thread step because addLastStoreToFolderView shows whatever is
        // last in the vector.
        sourceAssetStoreVector_.push_back(opening.store);
      }
      PerformOnMainThreadAndWait([this] { addLastStoreToFolderView(); });
    } else if (opening.result == SourceOpening::Cancelled) {
      // Stops at the cancelled file; files opened earlier in the same drop stay open.
      loadCancelled = true;
      break;
    } else if (opening.result == SourceOpening::Failed) {
      noteLoadFailure(opening.failure);
    }  // already shown: nothing to tell
  }
  // Runs on every path out of the loop, including after a Cancel, so the progress sheet always
  // closes.
  PerformOnMainThreadAndWait([this] {
    loading_.endProgress();
    setFolderLoading(false);
  });
}

void StoreContentViewController::noteLoadFailure(const LoadFailure& failure) {
  {
    std::lock_guard<std::mutex> lock(failuresMutex_);
    failedLoads_.push_back(failure);
  }
  // The list is appended before the counter grows, so a reader who sees the new count finds the
  // failure in failedLoads.
  ++loadFailures;
  showLoadFailure(failure);
}

std::vector<LoadFailure> StoreContentViewController::failedLoads() {
  std::lock_guard<std::mutex> lock(failuresMutex_);
  return failedLoads_;
}

void StoreContentViewController::showLoadFailure(const LoadFailure& failure) {
  AlertSpec alert;
  alert.message = kLoadFailureMessage;
  alert.informative = LoadFailureText(failure, supportContact);
  alert.buttons = {"Ok"};
  alert.sheet = true;
  // dialogs_ is captured by reference; the alive check keeps the block from using it once the
  // controller is gone.
  RunBlockOnMainQueue([alert = std::move(alert), &dialogs = dialogs_, alive = std::weak_ptr<bool>(alive_)] {
    if (!alive.expired()) dialogs.ShowAlert(alert);
  });
}

void StoreContentViewController::addLastStoreToFolderView() {
  std::shared_ptr<IAssetStore> last;
  {
    std::lock_guard<std::mutex> lock(storesMutex_);
    if (!sourceAssetStoreVector_.empty()) last = sourceAssetStoreVector_.back();
  }
  folders_.addStoreToFolderView(last);
  // Passing the store limits unticking to the folders of the file just added.
  if (last) untickFiltersWithoutPlace(last);
  setFolderLoading(false);
  folders_.setShowHeaderRows(true);
}

std::vector<std::shared_ptr<FolderNodeData>> StoreContentViewController::getSelectedItems() {
  std::vector<std::shared_ptr<FolderNodeData>> items;
  folders_.getSelectedItems(nullptr, items);
  return items;
}

void StoreContentViewController::waitForLoads() {
  for (;;) {
    std::thread worker;
    {
      std::lock_guard<std::mutex> lock(workersMutex_);
      if (workers_.empty()) return;
      // Workers are taken out one at a time and joined outside the lock, so startWorker can still
      // add threads; the loop picks those up too.
      worker = std::move(workers_.front());
      workers_.erase(workers_.begin());
    }
    // A worker's last step is leaving the count of running loads.
    JoinWhileDraining(worker, [this] { return runningLoads_ == 0; });
  }
}

void StoreContentViewController::cancelAndJoin() {
  // Cancel is raised only while a load runs; loadFolder clears it again at the start of the next
  // load.
  if (isLoading()) loading_.cancel = true;
  waitForLoads();
}

std::vector<std::shared_ptr<IAssetStore>> StoreContentViewController::openStores() {
  std::lock_guard<std::mutex> lock(storesMutex_);
  return sourceAssetStoreVector_;
}

// The store type is not used; any folder type not listed gets Folder.png.
std::string StoreContentViewController::getFolderIconNameForFolderType(std::int32_t folderType, std::int32_t) {
  switch (folderType) {
    case FolderTypeCalendar: return "Calendar.png";
    case FolderTypeContacts: return "Contact.png";
    case FolderTypeTasks: return "Task.png";
    case FolderTypeNotes: return "Note.png";
    case FolderTypeSubFolder: return "AssetFolder.png";
    case 8: return "FolderGroup.png";
    case FolderTypeStoreRoot: return "Outlook2015Logo.png";
    default: return "Folder.png";
  }
}

std::wstring StoreContentViewController::getTooltipForStore(const std::shared_ptr<IAssetStore>& store) {
  if (!store) return std::wstring();
  std::wstring tip = PathToDisplay(store->GetPath());
  // Only ANSI PST stores get the encoding lines; a store with no default encoding shows an empty
  // name.
  if (auto pst = AsPST(store); pst && !pst->IsUnicodeStore()) {
    auto encoding = pst->GetDefaultEncoding();
    tip += L"\n\nText encoding: " + (encoding ? UTF8ToWString(encoding->GetDisplayName()) : std::wstring()) +
           L"\nRight click to change text encoding.";
  }
  return tip;
}

void StoreContentViewController::removedStoreFromView(const std::shared_ptr<IAssetStore>& store) {
  if (!store) return;
  std::shared_ptr<IAssetStore> removed;
  {
    std::lock_guard<std::mutex> lock(storesMutex_);
    auto it = std::find_if(sourceAssetStoreVector_.begin(), sourceAssetStoreVector_.end(),
                           [&](const auto& s) { return SameSourceFile(*s, *store); });
    if (it == sourceAssetStoreVector_.end()) return;
    removed = *it;
    sourceAssetStoreVector_.erase(it);
  }
  // Closed after the lock is released, so a slow close does not hold up loads that read the store
  // list.
  removed->Close(nullptr, nullptr);
}

bool StoreContentViewController::IsPersonalFolderFileName(const std::string& name) {
  if (name.size() < 4) return false;
  // Compares the last four characters case-insensitively: "mail.PST" gives ".pst" and passes;
  // "a.ps" is too short and fails.
  std::string ext = name.substr(name.size() - 4);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".pst" || ext == ".ost";
}

bool StoreContentViewController::validateDrop(const std::vector<std::string>& fileNames) {
  if (isLoading() || locked_) return false;
  // The drag is accepted when any one name qualifies; acceptDrop later sorts out the rest.
  return std::any_of(fileNames.begin(), fileNames.end(), IsPersonalFolderFileName);
}

bool StoreContentViewController::acceptDrop(const std::vector<std::string>& fileNames) {
  if (fileNames.empty() || locked_) return false;
  std::vector<std::string> accepted, refused;
  // Each name goes to accepted or refused, keeping the order in which they were dropped.
  for (const auto& name : fileNames) (IsPersonalFolderFileName(name) ? accepted : refused).push_back(name);
  if (accepted.empty()) return false;  // a drop of these alone is refused as it is dragged
  // The others dropped with them are named, all in one alert, once the drop has ended.
  if (!refused.empty())
    RunBlockOnMainQueue([alert = NotPersonalFolderFilesAlert(refused), &dialogs = dialogs_,
                         alive = std::weak_ptr<bool>(alive_)] {
      if (!alive.expired()) dialogs.ShowAlert(alert);
    });
  // The accepted names load on a worker; loadStore returns at once.
  loadStore(std::move(accepted));
  return true;
}

AlertSpec StoreContentViewController::NotPersonalFolderFilesAlert(const std::vector<std::string>& paths) {
  AlertSpec alert;
  // With three refused paths the message reads "3 files were not opened: they are not PST or OST
  // files."
  alert.message = paths.size() == 1 ? "A file was not opened: it is not a PST or OST file."
                                    : std::to_string(paths.size()) + " files were not opened: they are not PST or OST files.";
  alert.informative = "Only files whose names end in .pst or .ost are opened.\n";
  for (const auto& path : paths) alert.informative += "\n" + PathToDisplayUTF8(path);
  alert.buttons = {"Ok"};
  return alert;
}

void StoreContentViewController::outputFormatChanged(std::int32_t index) {
  // An index with no format leaves both merge switches as they were, yet the index is still stored
  // below.
  if (const OutputFormat* format = FindOutputFormat(index))
    mergeContactsEnabled = mergeCalendarEnabled = format->mergeOptions;
  progress_.outputFormatIndex = index;
  untickFiltersWithoutPlace();
  if (onChanged) onChanged();
}

bool StoreContentViewController::FormatHoldsFilter(std::int32_t formatIndex, int filterIndex) {
  const OutputFormat* format = FindOutputFormat(formatIndex);
  // An unknown format allows every filter, so nothing is unticked for it.
  if (!format) return true;
  const std::int32_t type = FolderViewController::FilterFolderType(filterIndex);
  return std::find(format->foldersKept.begin(), format->foldersKept.end(), type) != format->foldersKept.end();
}

void StoreContentViewController::untickFiltersWithoutPlace(const std::shared_ptr<IAssetStore>& store) {
  if (!untickKindsWithoutPlace) return;
  for (int i = 0; i < FolderViewController::kFilterCount; ++i) {
    const std::int32_t type = FolderViewController::FilterFolderType(i);
    // Without a store, filters the format allows are released across every store; with a store,
    // only disallowed ones are held off and nothing is released.
    if (!filterAllowed(i))
      folders_.holdOffFoldersOfType(type, store);
    else if (!store)
      folders_.releaseFoldersOfType(type);
  }
}

std::vector<FileNotes> StoreContentViewController::selectionNotes() {
  static const wchar_t* const kinds[FolderViewController::kFilterCount] = {L"Mails", L"Contacts", L"Calendars",
                                                                           L"Tasks", L"Notes"};
  // Stores with at least one selected folder; null items or items without a folder are skipped.
  std::set<IAssetStore*> converted;
  for (const auto& item : getSelectedItems())
    if (auto folder = item ? item->getFolder() : nullptr) converted.insert(folder->GetStore().get());
  std::vector<FileNotes> notes;
  for (const auto& store : openStores()) {
    // A file the run does not convert has no lines of its own to stand under.
    const std::wstring of = converted.count(store.get()) ? std::wstring() : L" of " + PathToDisplay(store->GetPath());
    FileNotes file{store, {}};
    for (const KindLeftOut& kind : folders_.kindsLeftOut(store)) {
      // One kind with items 1 and folders 3 gives "Not selected: Mails, 1 item in 3 folders", plus
      // the suffix below.
      std::wstring line = L"Not selected: " + std::wstring(kinds[kind.filter]) + L", " + std::to_wstring(kind.items) +
                          (kind.items == 1 ? L" item in " : L" items in ") + std::to_wstring(kind.folders) +
                          (kind.folders == 1 ? L" folder" : L" folders") + of;
      line += filterAllowed(kind.filter) ? L"." : L"; the chosen output format has no place for them.";
      file.lines.push_back(std::move(line));
    }
    // Files with nothing left out get no entry at all.
    if (!file.lines.empty()) notes.push_back(std::move(file));
  }
  return notes;
}

std::vector<EncodingMenuItem> StoreContentViewController::encodingMenuItems() {
  std::vector<EncodingMenuItem> items;
  for (const auto& [page, info] : GetAllEncodings())
    if (info && info->IsSupported()) items.push_back({static_cast<std::int32_t>(page), info->GetDisplayName()});
  return items;
}

namespace {

// The region or script of a code page's encoding.
std::string EncodingGroupOf(std::int32_t page, const std::string& title) {
  struct Group {
    const char* title;
    std::initializer_list<std::int32_t> pages;
  };
  static const Group groups[] = {
      {"Arabic", {708, 720, 864, 1256, 10004, 20420, 28596}},
      {"Baltic", {775, 1257, 28594, 28603}},
      {"Central European", {852, 870, 1250, 10010, 10029, 10082, 28592}},
      {"Chinese", {936, 950, 10002, 10008, 20000, 20001, 20002, 20003, 20004, 20005, 20936, 50227, 51936, 52936, 54936}},
      {"Cyrillic", {855, 866, 1251, 10007, 10017, 20866, 20880, 21025, 21866, 28595}},
      {"Greek", {737, 869, 875, 1253, 10006, 20423, 28597}},
      {"Hebrew", {862, 1255, 10005, 20424, 28598, 38598}},
      {"Indic", {57002, 57003, 57004, 57005, 57006, 57007, 57008, 57009, 57010, 57011}},
      {"Japanese", {932, 10001, 20290, 20932, 50220, 50221, 50222, 50932, 51932}},
      {"Korean", {949, 1361, 10003, 20833, 20949, 50225, 50949, 51949}},
      {"Thai", {874, 10021, 20838}},
      {"Turkish", {857, 1026, 1254, 10081, 20905, 28599}},
      {"Unicode", {1200, 1201, 12000, 12001, 65000, 65001}},
      {"Vietnamese", {1258}},
      {"Other", {20261, 20269, 29001, 50000}},
  };
  // The first group listing the page wins; pages in no group fall to the EBCDIC title test, then
  // to Western European.
  for (const Group& group : groups)
    if (std::find(group.pages.begin(), group.pages.end(), page) != group.pages.end()) return group.title;
  // The remaining IBM mainframe pages are Western ones, but a long list of their own.
  if (title.rfind("IBM EBCDIC", 0) == 0) return "IBM EBCDIC";
  return "Western European";
}

// ICU's own name of the converter a charset name opens; empty when it opens none.
std::string ConverterName(const std::string& charset) {
  UErrorCode status = U_ZERO_ERROR;
  // The unique_ptr closes the converter on every return below.
  std::unique_ptr<UConverter, decltype(&ucnv_close)> converter(ucnv_open(charset.c_str(), &status), &ucnv_close);
  if (U_FAILURE(status) || !converter) return std::string();
  // Reset because ICU calls do nothing when handed a status that already holds an error.
  status = U_ZERO_ERROR;
  const char* name = ucnv_getName(converter.get(), &status);
  return U_SUCCESS(status) && name ? name : std::string();
}

}  // namespace

std::vector<EncodingMenuGroup> StoreContentViewController::encodingMenuGroups() {
  std::set<std::string> converters, titles;
  std::map<std::string, std::vector<EncodingMenuItem>> byGroup;
  for (const auto& [page, info] : GetAllEncodings()) {
    if (!info || !info->IsSupported()) continue;
    const std::string converter = ConverterName(info->GetCharsetName());
    // A page whose charset opens no converter is never dropped as a converter duplicate; only the
    // title test below can drop it.
    if (!converter.empty() && !converters.insert(converter).second) continue;
    if (!titles.insert(info->GetDisplayName()).second) continue;
    byGroup[EncodingGroupOf(static_cast<std::int32_t>(page), info->GetDisplayName())].push_back(
        {static_cast<std::int32_t>(page), info->GetDisplayName()});
  }
  std::vector<EncodingMenuGroup> groups;
  // std::map keeps group titles sorted, so the groups come out in alphabetical order.
  for (auto& [title, items] : byGroup) {
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.title < b.title; });
    groups.push_back({title, std::move(items)});
  }
  return groups;
}

std::shared_ptr<IAssetStore> StoreContentViewController::encodingStoreFor(const std::vector<TreeNode::Ptr>& rows) {
  if (rows.empty()) return nullptr;
  // Only the first context row decides; the rest are ignored.
  auto data = FolderViewController::payload(rows.front());
  if (!data) return nullptr;
  auto folder = data->getFolder();
  auto store = folder->GetStore();
  auto pst = AsPST(store);
  // The store must be a PSTAssetStore object and also report the PST or OST store type.
  if (!pst || (store->GetStoreType() != StoreTypePST && store->GetStoreType() != StoreTypeOST)) return nullptr;
  // Only the root row of a non-Unicode store offers the encoding menu.
  if (folder->GetFolderType() != FolderTypeStoreRoot || pst->IsUnicodeStore()) return nullptr;
  return store;
}

std::optional<std::int32_t> StoreContentViewController::menuWillOpen(const std::vector<TreeNode::Ptr>& contextRows) {
  if (locked_) return std::nullopt;
  auto pst = AsPST(encodingStoreFor(contextRows));
  if (!pst) return std::nullopt;
  auto encoding = pst->GetDefaultEncoding();
  // A store without a default encoding yields 0 rather than no value, so the menu still opens.
  return encoding ? static_cast<std::int32_t>(encoding->GetCodePage()) : 0;
}

void StoreContentViewController::changeTextEncoding(const std::vector<TreeNode::Ptr>& contextRows,
                                                    std::int32_t codePage) {
  auto store = encodingStoreFor(contextRows);
  auto encoding = FindEncodingByCodePage(codePage);
  // An unknown or unsupported code page, a load in progress or a locked window drops the request
  // without a message.
  if (!store || !encoding || !encoding->IsSupported() || isLoading() || locked_) return;
  startWorker([this, store, encoding] { reopenWithEncoding(store, encoding); });
}

void StoreContentViewController::reopenWithEncoding(const std::shared_ptr<IAssetStore>& store,
                                                    const std::shared_ptr<OrvaneStringUtilities::TextEncodingInfo>& encoding) {
  // Shares loadLock_ with loadFolder, so a re-read waits for any load still running.
  std::lock_guard<std::mutex> lock(loadLock_);
  PerformOnMainThreadAndWait([this] {
    loading_.cancel = false;
    loading_.beginProgress();
  });
  auto pst = AsPST(store);
  auto presenter = std::make_shared<LoadingProgressPresenterWrapper>(loading_);
  auto cancelable = std::make_shared<LoadingCancelable>(loading_);
  // Taken before Close so the fallback can return to the code page that last opened.
  const auto previous = pst->GetDefaultEncoding();
  pst->Close(nullptr, nullptr);
  pst->SetDefaultEncoding(encoding);
  StoreOpenResult result = pst->Open({.presenter = presenter, .cancelable = cancelable, .reload = true});
  if (result != StoreOpenResult::Loaded) {
    // A cancelled re-read shows no alert; only a failure is reported before falling back.
    if (result == StoreOpenResult::Failed)
      showLoadFailure({pst->GetPath(), pst->GetOpenFailure(), pst->GetOpenFailureError()});
    // Back to the code page that worked; without Cancel this time.
    pst->Close(nullptr, nullptr);
    pst->SetDefaultEncoding(previous);
    // No cancelable is passed, so the return to the old code page runs to its end.
    result = pst->Open({.presenter = presenter, .reload = true});
  }
  // Capturing by reference works because the call waits for the block, so result and store still
  // exist when it runs.
  PerformOnMainThreadAndWait([&] {
    if (result == StoreOpenResult::Loaded) {
      folders_.reloadStore(store);
      untickFiltersWithoutPlace(store);
    } else
      folders_.removeStoreFromFolderView(store);  // the file cannot be read any more
    loading_.endProgress();
  });
}

}  // namespace OrvaneConverter
