#include "stores/ConversionDriver.h"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <exception>
#include <functional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "assets/AssetFolderBase.h"
#include "core/AppInfo.h"
#include "core/ControlCharacters.h"
#include "core/OVFileSystem.h"
#include "core/OutputTree.h"
#include "core/PathDisplay.h"
#include "core/TextConversion.h"
#include "stores/OutputFile.h"
#include "stores/RenderAheadPool.h"
#include "stores/RunStatus.h"
#include "stores/UnwritableFolder.h"

namespace OrvaneMIMEEngineCommon {

namespace {

const std::wstring kStoreBanner(70, L'\u25A0');
const std::wstring kEquals(70, L'=');
const std::wstring kHyphens(70, L'-');

const wchar_t kErrorItemLine[] = L"ERROR : Error occurred while converting this item.\r\n";
const wchar_t kDeliveryLine[] =
    L"ERROR : Failed to retrieve item from data source. Please check if backup location is accessible or network "
    L"issue in case backup is stored at cloud.";
const wchar_t kNoFolderReason[] = L"the chosen output format has no place for this kind of item.";

// The line under an item's ERROR line that names it: its place in its
// folder, the source's name for it, and why, when that is known and not said
// already by the output folder's own line above it.
std::wstring FailedItemName(const std::shared_ptr<IAssetFolder>& folder, std::int64_t position,
                            const std::wstring& name, const std::wstring& cause) {
  std::wstring line = L"Item " + Int64ToWString(position) + L" of folder " +
                      EscapeControlCharacters(folder ? folder->GetPath() : std::wstring());
  if (!name.empty()) line += L" (" + EscapeControlCharacters(name) + L")";
  return line + (cause.empty() ? std::wstring(L" was not converted.") : L" was not converted: " + cause);
}

// What a failed output said, as the reason a file was not converted: without
// the "ERROR" its own log line starts with.
std::wstring FailureCause(std::wstring text) {
  for (const wchar_t* prefix : {L"ERROR : ", L"ERROR: "}) {
    const std::wstring start(prefix);
    if (text.compare(0, start.size(), start) == 0) return text.substr(start.size());
  }
  return text;
}

// Whether an error says the output refused a write: its own folder may still
// take new entries, which the provider is asked.
bool OutputRefused(int error) { return error == EPERM || error == EACCES; }

int SystemErrorOf(const std::exception& e) {
  const auto* system = dynamic_cast<const std::system_error*>(&e);
  if (!system) return 0;
  const std::error_code& code = system->code();
  return IsFileErrorCode(code) ? code.value() : 0;
}

}  // namespace

// Going on after these would only fail every item left. Told by the system's
// code, never by its text, whose wording depends on the locale.
bool OutputExhausted(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG || error == EROFS || error == kErrorOutputFolderGone;
}
bool OutputExhausted(const std::exception& e) {
  const auto* system = dynamic_cast<const std::system_error*>(&e);
  if (!system) return false;
  const std::error_code& code = system->code();
  return IsFileErrorCode(code) && OutputExhausted(code.value());
}

namespace {

// Renderings held ahead take at most this much memory together; an item whose
// size says it is larger than this is not rendered ahead at all.
constexpr std::size_t kRenderAheadBudget = std::size_t(32) << 20;
constexpr std::int64_t kLargestRenderedAhead = std::int64_t(4) << 20;
// Items fetched ahead per worker: enough that no worker waits for the next.
constexpr std::size_t kItemsAheadPerWorker = 4;
constexpr std::size_t kMostItemsAhead = 32;
constexpr std::int32_t kKindsRendered[] = {AssetKindEmail, AssetKindContact, AssetKindCalendarEvent, AssetKindTask,
                                           AssetKindNote};

struct FolderCounts {
  std::int64_t processed = 0;
  std::int64_t failed = 0;
  std::int64_t skipped = 0;
  std::int64_t incomplete = 0;
  std::int64_t reached = 0;  // items the loop came to, counted or passed over
};

// Items written to one output folder and, of them, those written incomplete.
struct WrittenTally {
  std::int64_t written = 0;
  std::int64_t incomplete = 0;
};

class Conversion : public WrittenOutputs {
 public:
  explicit Conversion(const ConversionOptions& options)
      : presenter_(options.presenter),
        logger_(options.logger),
        cancel_(options.cancel),
        provider_(options.provider),
        iteratorFlags_(options.iteratorFlags),
        useDefaultFolder_(!options.keepFolderStructure),
        itemsWorthWorkers_(options.itemsWorthWorkers),
        previousStore_(options.announcedStore),
        lostBefore_(options.lostBefore),
        lostBeforeCause_(options.lostBeforeCause),
        errorLinesBefore_(logger_ ? logger_->ErrorLines() : 0),
        warningLinesBefore_(logger_ ? logger_->WarningLines() : 0) {
    // The driver's thread writes the items in order; the others open and render them ahead.
    const unsigned threads = options.threads;
    if (threads <= 1 || !provider_) return;
    const bool any = std::any_of(std::begin(kKindsRendered), std::end(kKindsRendered), [this](std::int32_t kind) {
      return provider_->RenderAheadFor(kind).form != RenderForm::None;
    });
    if (!any) return;
    for (const std::int32_t kind : kKindsRendered) requests_.emplace_back(kind, provider_->RenderAheadFor(kind));
    workers_ = threads - 1;
  }

  ~Conversion() override {
    try {
      FlushLog();  // lines queued when an exception left the run
    } catch (...) {
    }
  }

  // Kept past the run to be asked again: only the output folders it ended and
  // its counts stay, not the provider with its stores, nor the workers.
  void KeepOnlyWritten() {
    pool_.reset();
    provider_.reset();
    presenter_.reset();
    cancel_.reset();
    previousStore_.reset();
    requests_.clear();
  }

  ConversionResult CheckAgain(const std::wstring& file) override {
    convertedFile_ = file;
    try {
      CheckWrittenAtEnd();
      FlushLog();
    } catch (...) {
      // What could not be logged still counts.
    }
    return result_;
  }

  ConversionResult Run(const std::vector<std::shared_ptr<IAssetFolder>>& folders, std::int64_t totalFolders,
                       std::int64_t* folderCounter, bool sourceDamaged) {
    if (sourceDamaged) result_.status = ExportCompletedWithFailures;
    if (lostBefore_ > 0) {
      result_.failed += lostBefore_;
      result_.status = ExportCompletedWithFailures;
      NoteFailure(lostBeforeCause_);
    }
    for (std::size_t i = 0; i < folders.size(); ++i) {
      const auto& folder = folders[i];
      if (!folder) continue;
      // A cancel that came while the last folder was ending stops the run
      // before the next folder, but only when items are left: a cancel after
      // the last item changes nothing.
      if (cancel_ && cancel_->IsCanceled() && ItemsRemain(folders, i)) {
        result_.status = ExportCancelled;
        break;
      }
      if (!ConvertFolder(folder, totalFolders, folderCounter) || stopping_) {
        CountFoldersNotBegun(folders, i + 1);
        break;
      }
      if (result_.status == ExportCancelled) break;
    }
    WriteSummary();
    return result_;
  }

 private:
  // Whether folders[from] or a later folder may hold an item; a count that
  // cannot be read may.
  static bool ItemsRemain(const std::vector<std::shared_ptr<IAssetFolder>>& folders, std::size_t from) {
    for (std::size_t i = from; i < folders.size(); ++i) {
      if (!folders[i]) continue;
      try {
        if (folders[i]->GetAssetCount() != 0) return true;
      } catch (...) {
        return true;
      }
    }
    return false;
  }

  void Log(const std::wstring& text, bool toMemory, bool toFile) {
    FlushLog();
    if (logger_) logger_->Log(text, toMemory, toFile);
  }

  // Lines logged one after the other with no work between them go to the log
  // as one group (one look at the log's path and one write, not one per line):
  // queued, then written by FlushLog, or by the next Log before its own line.
  void QueueLog(std::wstring text, bool toMemory, bool toFile) {
    if (logger_) pendingLog_.push_back({std::move(text), toMemory, toFile});
  }
  void FlushLog() {
    if (pendingLog_.empty()) return;
    std::vector<ILogger::Line> lines;
    lines.swap(pendingLog_);
    if (logger_) logger_->LogLines(lines);
  }

  // Logs the exception being handled; the caller decides what it costs. One
  // after which the output takes nothing more ends the run (see StopRun).
  // Gives the exception's text ("Unknown error" for one without).
  std::wstring LogCurrentException() {
    try {
      throw;
    } catch (const std::exception& e) {
      const std::wstring text = EscapeControlCharacters(UTF8ToWString(e.what()));
      Log(L"Exception occurred during conversion - " + text, true, true);
      if (OutputExhausted(e) || (OutputRefused(SystemErrorOf(e)) && OutputRefusedWhole())) StopRun(text);
      return text;
    } catch (...) {
      Log(L"Unknown error occurred during conversion.", true, true);
      return L"Unknown error";
    }
  }

  // Whether the output's own folder takes no new entry, as the provider finds.
  bool OutputRefusedWhole() {
    if (!provider_) return false;
    try {
      return provider_->OutputRefusal() != 0;
    } catch (...) {
      return false;
    }
  }

  // Keeps why the run's first failed item failed.
  void NoteFailure(const std::wstring& cause) {
    if (result_.firstFailure.empty()) result_.firstFailure = cause;
  }

  // The run ends as an error after the current item: what follows
  // could not be written either.
  void StopRun(const std::wstring& reason) {
    result_.status = ExportError;
    if (!stopping_) result_.stopReason = reason;
    result_.outputExhausted = true;
    stopping_ = true;
  }

  // An item lost costs that item: the run goes on, and ends with item
  // failures unless it ends worse.
  void FailItem(FolderCounts& counts) {
    ++result_.failed;
    ++counts.failed;
    if (result_.status == ExportSuccess) result_.status = ExportCompletedWithFailures;
  }

  // Items the output folder wrote earlier to a file that was then moved,
  // removed or replaced are at no path the run names: counted failed now, no
  // longer written (nor written incomplete), with the file named; so are
  // those of a pass whose close failed. Those of a pass whose footer failed
  // are in the file but lack its end: written incomplete. The source
  // folder's own counts follow for the items it wrote there. `earlier`: no
  // item had failed before the one just handled, so these, written before
  // it, failed first.
  void CountLostItems(IAssetFolderMutable& output, FolderCounts& counts, bool earlier = false) {
    const LostItems lost = output.TakeLostItems();
    if (!lost.Any()) return;
    WrittenTally& run = runTally_[&output];
    WrittenTally& here = folderTally_[&output];
    const std::int64_t count = std::min(lost.count, run.written);
    const std::int64_t mine = std::min(count, here.written);
    const std::wstring items = Int64ToWString(count) + (count == 1 ? L" item" : L" items");
    std::wstring cause;
    if (lost.error == 0) {
      cause = PathToDisplay(lost.path) + (convertedFile_.empty()
                                              ? std::wstring(L" was moved, removed or replaced during the run")
                                              : L" was moved, removed or replaced after " + convertedFile_ +
                                                    L" was converted");
      lostFiles_.insert(lost.path);
    } else {
      cause = OutputFileFailureText(OutputFileResult::WriteFailed, lost.path, lost.error);
      if (lost.error == kErrorOtherNames) lostFiles_.insert(lost.path);  // no longer the run's own
    }
    if (result_.status == ExportSuccess) result_.status = ExportCompletedWithFailures;
    if (lost.incomplete) {
      // Counted once: those written incomplete already stay so.
      const std::int64_t more = count - std::min(run.incomplete, count);
      const std::int64_t moreHere = mine - std::min(here.incomplete, mine);
      run.incomplete += more;
      here.incomplete += moreHere;
      result_.incomplete += more;
      counts.incomplete += moreHere;
      if (result_.endFailure.empty()) result_.endFailure = cause;
      Log(L"ERROR : " + cause + L": the file lacks its end; " + items +
              (count == 1 ? L" written to it is incomplete." : L" written to it are incomplete."),
          true, true);
      TellEarlierFolders(output, more - moreHere, true);
      return;
    }
    const std::int64_t incomplete = std::min(run.incomplete, count);
    const std::int64_t incompleteHere = std::min(here.incomplete, mine);
    run.written -= count;
    run.incomplete -= incomplete;
    here.written -= mine;
    here.incomplete -= incompleteHere;
    result_.processed -= count;
    result_.incomplete -= incomplete;
    result_.failed += count;
    counts.processed -= mine;
    counts.incomplete -= incompleteHere;
    counts.failed += mine;
    if (count == 0) {
      // A pass that wrote nothing: the file is all the close cost.
      if (result_.endFailure.empty()) result_.endFailure = cause;
      Log(L"ERROR : " + cause, true, true);
      return;
    }
    result_.writtenThenLost += count;
    if (lost.error == 0) {
      LostTally& gone = lostTally_[&output];
      gone.items.written += count;
      gone.items.incomplete += incomplete;
      gone.path = lost.path;
    }
    if (earlier) result_.firstFailure = cause;
    NoteFailure(cause);
    Log(L"ERROR : " + cause + L": " + items + (count == 1 ? L" written to it is lost." : L" written to it are lost."),
        true, true);
    TellEarlierFolders(output, count - mine, false);
  }

  // Items counted lost with the folder they were in, found in place after
  // all by a look at a file's or the run's end (the very folder back where
  // the run made it), count written again.
  void CountItemsFoundAgain(IAssetFolderMutable& output) {
    const std::int64_t found = output.TakeItemsFoundAgain();
    const auto gone = lostTally_.find(&output);
    if (found <= 0 || gone == lostTally_.end()) return;
    WrittenTally& lost = gone->second.items;
    const std::int64_t count = std::min(found, lost.written);
    if (count <= 0) return;
    const std::int64_t incomplete = count == lost.written ? lost.incomplete : std::min(lost.incomplete, count);
    lost.written -= count;
    lost.incomplete -= incomplete;
    WrittenTally& run = runTally_[&output];
    run.written += count;
    run.incomplete += incomplete;
    result_.processed += count;
    result_.incomplete += incomplete;
    result_.failed -= count;
    result_.writtenThenLost -= count;
    Log(PathToDisplay(gone->second.path) + L" is back where the run made it: " + Int64ToWString(count) +
            (count == 1 ? L" item counted lost with it is in place after all." :
                          L" items counted lost with it are in place after all."),
        true, true);
  }

  // Of the items just found lost (or incomplete) in `output`'s file, `rest`
  // were written by source folders that ended before, whose lines counted
  // them: each such folder is named with its share, so the folders' lines
  // and the totals can be matched.
  void TellEarlierFolders(const IAssetFolderMutable& output, std::int64_t rest, bool incomplete) {
    auto found = earlierTally_.find(&output);
    if (found == earlierTally_.end()) return;
    for (auto it = found->second.rbegin(); rest > 0 && it != found->second.rend(); ++it) {
      WrittenTally& tally = it->second;
      const std::int64_t take = std::min(rest, tally.written - (incomplete ? tally.incomplete : 0));
      if (take <= 0) continue;
      rest -= take;
      if (incomplete)
        tally.incomplete += take;
      else
        tally.written -= take;
      Log(L"ERROR : " + Int64ToWString(take) + (take == 1 ? L" of them was" : L" of them were") +
              L" written by folder " + it->first + (incomplete ? L" and counted there as whole." :
                                                               L" and counted there as processed."),
          true, true);
    }
  }

  // The run ended before the folder's last item: the items after the last it
  // came to are counted failed, as not converted.
  void CountNotReached(const std::shared_ptr<IAssetFolder>& folder, FolderCounts& counts) {
    std::int64_t held = 0;
    try {
      held = folder->GetAssetCount();
    } catch (...) {
    }
    const std::int64_t left = std::max<std::int64_t>(held - counts.reached, 0);
    if (left == 0) return;
    result_.failed += left;
    counts.failed += left;
    Log(L"ERROR : The run ended after item " + Int64ToWString(counts.reached) + L" of folder " +
            EscapeControlCharacters(folder->GetPath()) + L": " + Int64ToWString(left) +
            (left == 1 ? L" more item" : L" more items") + L" not converted.",
        false, true);
  }

  // The run ended before folders[from] and those after it: their items are
  // counted failed, as not converted.
  void CountFoldersNotBegun(const std::vector<std::shared_ptr<IAssetFolder>>& folders, std::size_t from) {
    std::int64_t left = 0, holding = 0;
    for (std::size_t i = from; i < folders.size(); ++i) {
      if (!folders[i]) continue;
      std::int64_t held = 0;
      try {
        held = folders[i]->GetAssetCount();
      } catch (...) {
      }
      if (held <= 0) continue;
      left += held;
      ++holding;
    }
    if (left == 0) return;
    result_.failed += left;
    Log(L"ERROR : The run ended before " + Int64ToWString(holding) +
            (holding == 1 ? L" more folder" : L" more folders") + L" of this file: " + Int64ToWString(left) +
            (left == 1 ? L" item" : L" items") + L" not converted.",
        true, true);
  }

  // A folder whose items cannot be listed costs those items, not the run: the
  // items the folder says it holds are counted failed.
  void LoseFolderItems(const std::shared_ptr<IAssetFolder>& folder) { LoseItemsAfter(folder, 0, nullptr); }

  // The folder's cursor was lost after `read` items: the items it says it holds
  // beyond them are counted failed (in `counts` too, when its block is logged),
  // and the run goes on with the next folder.
  void LoseItemsAfter(const std::shared_ptr<IAssetFolder>& folder, std::int64_t read, FolderCounts* counts) {
    std::int64_t held = 0;
    try {
      held = folder->GetAssetCount();
    } catch (...) {
    }
    const std::int64_t lost = std::max<std::int64_t>(held - read, 0);
    if (result_.status == ExportSuccess) result_.status = ExportCompletedWithFailures;
    const std::wstring path = EscapeControlCharacters(folder->GetPath());
    const std::wstring after = read > 0 ? L" after item " + Int64ToWString(read) : std::wstring();
    if (lost == 0) {
      // Past every item the folder says it holds: none is known to be lost.
      Log(L"WARNING: Folder " + path + L" could not be read" + after + L"; it says it holds " +
              Int64ToWString(held) + (held == 1 ? L" item." : L" items."),
          false, true);
      return;
    }
    result_.failed += lost;
    if (counts) counts->failed += lost;
    NoteFailure(L"the items of folder " + path + after + L" could not be read");
    Log(L"ERROR : The items of folder " + path + after + L" could not be read: " + Int64ToWString(lost) +
            (lost == 1 ? L" item" : L" items") + L" not converted.",
        false, true);
  }

  // What the source says the folder itself lost, in the folder's lines: its
  // damage, and the items it counts that were not delivered (failed).
  void TellShortfall(const std::shared_ptr<IAssetFolder>& folder, IAssetIterator& iterator, FolderCounts& counts) {
    FolderShortfall shortfall;
    try {
      shortfall = iterator.TakeFolderShortfall();
    } catch (...) {
      LogCurrentException();
      return;
    }
    for (const auto& warning : shortfall.warnings) QueueLog(L"WARNING: " + EscapeControlCharacters(warning), false, true);
    if (!shortfall.warnings.empty() && result_.status == ExportSuccess) result_.status = ExportCompletedWithFailures;
    const std::wstring path = EscapeControlCharacters(folder->GetPath());
    if (shortfall.itemsMayBeMissing && result_.itemsMayBeMissing.empty())
      result_.itemsMayBeMissing = L"folder " + path + L" is damaged, items of it may be missing";
    if (shortfall.itemsNotRead <= 0) return;
    const std::int64_t lost = shortfall.itemsNotRead;
    result_.failed += lost;
    counts.failed += lost;
    if (result_.status == ExportSuccess) result_.status = ExportCompletedWithFailures;
    const std::wstring cause = EscapeControlCharacters(shortfall.cause);
    NoteFailure(Int64ToWString(lost) + (lost == 1 ? L" item" : L" items") + L" of folder " + path +
                L" could not be read: " + cause);
    QueueLog(L"ERROR : " + Int64ToWString(lost) + (lost == 1 ? L" item" : L" items") +
                 L" this folder lists could not be read: " + cause,
             false, true);
  }

  // Under the item's ERROR line: which item the source could not deliver, and why.
  void LogUndelivered(const std::shared_ptr<IAssetFolder>& folder, std::int64_t position,
                      const DeliveryFailure& failure) {
    std::wstring line = L"Item " + Int64ToWString(position) + L" of folder " +
                        EscapeControlCharacters(folder->GetPath());
    if (!failure.item.empty()) line += L" (" + EscapeControlCharacters(failure.item) + L")";
    const std::wstring cause =
        failure.cause.empty() ? std::wstring(L"the source gave no reason.") : EscapeControlCharacters(failure.cause);
    line += L" could not be read: " + cause;
    NoteFailure(cause);
    Log(line, false, true);
  }

  // An item left out on purpose is counted and says why under its own lines;
  // the run is then no plain success, but an error already met stays.
  void SkipItem(FolderCounts& counts, const std::wstring& reason) {
    ++result_.skipped;
    ++counts.skipped;
    if (result_.status == ExportSuccess) result_.status = ExportCompletedWithFailures;
    Log(L"WARNING: Skipped (not converted): " + (reason.empty() ? std::wstring(L"the output folder did not take it.")
                                                                  : reason),
        false, true);
  }

  // Ends the current output folder of a source folder and queues its saved-as
  // group for the caller to write.
  void EndOutputFolder(const std::shared_ptr<IAssetFolderMutable>& output,
                       const std::shared_ptr<IAssetFolder>& source, FolderCounts& counts) {
    FlushLog();
    output->EndWrite(source, presenter_, logger_);
    CountLostItems(*output, counts);
    if (endedOutputs_.insert(output.get()).second) ended_.push_back(output);
    // Where the items are: a mailbox or merged file is named itself, and only
    // when it is there (a merged file of items all skipped is never made),
    // holds something (a mailbox whose messages were all skipped or failed is
    // left empty) and is still the one the run wrote (what is at the name of
    // one lost is not).
    if (const std::string data = output->GetDataLocation(); !data.empty()) {
      if (lostFiles_.count(data) != 0) return;
      // Asked of the output tree: moved, removed or replaced, it is not what the run wrote.
      if (!output->DataLocationInPlace()) return;
      // A file's size asked through the tree too, no link followed (a folder, named with its
      // slash, was asked for in place just now).
      if (data.back() != '/') {
        auto* folder = dynamic_cast<AssetFolderBase*>(output.get());
        struct stat st {};
        if (OVFileSystem::OutputEntryStatus(folder ? folder->OutputFolder() : nullptr, data, st) != 0) return;
        if (S_ISREG(st.st_mode) && st.st_size == 0) return;
      }
      QueueLog(kHyphens, false, true);
      QueueLog(L"Saved As: " + PathToDisplay(data), false, true);
    } else {
      // A folder that could not be made holds nothing: its items failed, and it is named nowhere.
      if (std::dynamic_pointer_cast<UnwritableFolder>(output)) return;
      QueueLog(kHyphens, false, true);
      auto store = output->GetStore();
      const std::wstring storePath = store ? PathToDisplay(store->GetPath()) : std::wstring();
      QueueLog(L"Saved As: " + storePath + EscapeControlCharacters(output->GetPath()), false, true);
    }
    QueueLog(L"", true, true);
  }

  // One source folder; false when the run must stop after it.
  bool ConvertFolder(const std::shared_ptr<IAssetFolder>& folder, std::int64_t totalFolders,
                     std::int64_t* folderCounter) {
    auto store = folder->GetStore();
    if (store && store != previousStore_) {
      previousStore_ = store;
      const std::wstring storePath = PathToDisplay(store->GetPath());
      QueueLog(kStoreBanner, true, true);
      QueueLog(L"Processing Content From: " + storePath, true, true);
      if (presenter_) presenter_->PostFilePath(storePath);
    }
    QueueLog(kEquals, true, true);
    QueueLog(L"Begin processing Folder: " + EscapeControlCharacters(folder->GetPath()), true, true);
    QueueLog(kEquals, false, true);
    FlushLog();
    std::int64_t index = 0;
    if (folderCounter) index = ++*folderCounter;
    if (presenter_)
      presenter_->SetOverallFoldersText(L"Overall: Folders [ " + Int64ToWString(index) + L" / " +
                                        Int64ToWString(totalFolders) + L" ]");

    std::shared_ptr<IAssetIterator> iterator;
    try {
      iterator = folder->CreateIterator(static_cast<std::int32_t>(iteratorFlags_), presenter_, cancel_, logger_);
      if (!iterator) return true;
      if (iterator->Start() != 0) {
        LoseFolderItems(folder);
        return true;
      }
      if (presenter_) {
        std::int64_t count = 0;
        if (iterator->GetCount(count) != 0) {
          Log(L"ERROR : Failed to retrieve Unit count for this folder.", false, true);
          LoseFolderItems(folder);
          return true;
        }
        presenter_->SetCurrentTotal(count);
        presenter_->SetCurrentText(L"Folder: " + EscapeControlCharacters(folder->GetName(true)));
      }
    } catch (...) {
      LogCurrentException();
      LoseFolderItems(folder);
      return true;
    }

    FolderCounts counts;
    // What the folder before wrote, kept by output: its lines are written.
    for (const auto& [output, tally] : folderTally_)
      if (tally.written > 0) earlierTally_[output].emplace_back(tallyFolder_, tally);
    folderTally_.clear();
    tallyFolder_ = EscapeControlCharacters(folder->GetPath());
    std::shared_ptr<IAssetFolderMutable> output;
    bool keepGoing = true;
    ItemLoop(folder, *iterator, counts, output, keepGoing);
    if (!keepGoing) CountNotReached(folder, counts);

    try {
      if (output) EndOutputFolder(output, folder, counts);
    } catch (...) {
      LogCurrentException();
      result_.status = ExportError;
    }
    if (result_.status != ExportCancelled) TellShortfall(folder, *iterator, counts);
    try {
      QueueLog(kHyphens, false, true);
      QueueLog(L"End processing Folder: " + EscapeControlCharacters(folder->GetName(true)), false, true);
      QueueLog(L"Processed Item Count: " + Int64ToWString(counts.processed), true, true);
      if (counts.incomplete > 0)
        QueueLog(L"Written Incomplete Item Count: " + Int64ToWString(counts.incomplete), true, true);
      if (counts.failed + counts.skipped > 0)
        QueueLog(L"Failed/Skipped Item Count: " + Int64ToWString(counts.failed + counts.skipped), true, true);
      QueueLog(L"", true, true);
      // Written with the next folder's banner, before anything of that folder
      // is read (or with the run's totals): one write where there were two.
    } catch (...) {
      LogCurrentException();
      result_.status = ExportError;
    }
    return keepGoing;
  }

  // What the loop does after an item.
  enum class Step { Next, Leave, Again, Return };

  // One item as the iterator gave it (or the exception its Current threw).
  // `position`: the item's place in the folder, from 1.
  Step HandleItem(const std::shared_ptr<IAssetFolder>& folder, std::int64_t position,
                  const std::shared_ptr<IAssetQueryResult>& item, const std::exception_ptr& currentError,
                  FolderCounts& counts, std::shared_ptr<IAssetFolderMutable>& output, bool& keepGoing,
                  bool offeredAgain) {
    bool advance = true;
    bool leave = false;
    const std::int64_t countedBefore = counts.processed + counts.failed + counts.skipped;
    try {
      if (currentError) std::rethrow_exception(currentError);
      auto asset = item ? item->GetAsset() : nullptr;
      if (cancel_ && cancel_->IsCanceled()) {
        result_.status = ExportCancelled;
        return Step::Return;
      }
      const QueryResultStatus status = item ? item->GetStatus() : QueryResultNoItem;
      if (status == QueryResultNoItem || status == QueryResultFatalError ||
          (status == QueryResultItemPresent && !asset)) {
        FailItem(counts);
        Log(kDeliveryLine, false, true);
        LogUndelivered(folder, position, item ? item->GetDeliveryFailure() : DeliveryFailure{});
        if (status == QueryResultFatalError) {
          // This file's conversion ends; the run goes on with the next file.
          result_.status = ExportError;
          leave = true;
          keepGoing = false;
          result_.stopReason = L"the source file stopped giving its items";
        }
      } else if (item->GetKind() == 2) {
        // passed over without a trace
      } else {
        advance = AddItem(folder, position, *item, asset, counts, output, offeredAgain);
      }
    } catch (...) {
      // One damaged item costs that item alone; one already counted (the
      // exception came after its outcome) is not counted again.
      const std::wstring text = LogCurrentException();
      if (counts.processed + counts.failed + counts.skipped == countedBefore) {
        FailItem(counts);
        NoteFailure(text);
        std::wstring name;
        try {
          if (item) name = UTF8ToWString(item->GetName());
        } catch (...) {
        }
        Log(FailedItemName(folder, position, name, text), false, true);
      } else {
        result_.status = ExportError;
      }
    }
    if (stopping_) {
      leave = true;
      keepGoing = false;
    }
    if (!advance) return Step::Again;
    return leave ? Step::Leave : Step::Next;
  }

  void ItemLoop(const std::shared_ptr<IAssetFolder>& folder, IAssetIterator& iterator, FolderCounts& counts,
                std::shared_ptr<IAssetFolderMutable>& output, bool& keepGoing) {
    if (!pool_ && workers_ > 0 && WorthWorkers(iterator)) {
      window_ = std::min(kMostItemsAhead, kItemsAheadPerWorker * workers_);
      // The workers allocate from arenas of their own. Memory the opening of the
      // file touched and freed (its B-tree check: 8 MB on a 2 GB file) stays
      // touched in the loading thread's arena unless handed back now, and would
      // add to what the workers touch.
      malloc_trim(0);
      pool_ = std::make_unique<RenderAheadPool>(workers_, kRenderAheadBudget);
    }
    if (pool_) return ItemLoopAhead(folder, iterator, counts, output, keepGoing);
    bool offeredAgain = false;  // the current item met a full store once already
    std::int64_t position = 0;
    for (;;) {
      bool more = false;
      try {
        more = iterator.HasMore();
      } catch (...) {
        LogCurrentException();
        LoseItemsAfter(folder, position, &counts);
        return;
      }
      if (!more) return;

      std::shared_ptr<IAssetQueryResult> item;
      std::exception_ptr currentError;
      try {
        item = iterator.Current();
      } catch (...) {
        currentError = std::current_exception();
      }
      if (!offeredAgain) counts.reached = ++position;
      const Step step = HandleItem(folder, position, item, currentError, counts, output, keepGoing, offeredAgain);
      if (step == Step::Return) return;
      if (step == Step::Again) {
        offeredAgain = true;
        continue;
      }
      offeredAgain = false;
      try {
        iterator.Increment();
      } catch (...) {
        LogCurrentException();
        // After a Leave the source has stopped giving items, and its error says so.
        if (step != Step::Leave) LoseItemsAfter(folder, position, &counts);
        return;
      }
      if (step == Step::Leave) return;
    }
  }

  // What a worker made of an item opened ahead: what Current would have given
  // or thrown. Read by the driver once the job is settled.
  struct Opened {
    std::shared_ptr<IAssetQueryResult> item;
    std::exception_ptr error;
  };

  // Workers start with the first folder of many items: for a few, starting
  // them costs more than they save.
  bool WorthWorkers(IAssetIterator& iterator) const {
    if (itemsWorthWorkers_ <= 0) return true;
    std::int64_t count = 0;
    try {
      return iterator.GetCount(count) == 0 && count >= itemsWorthWorkers_;
    } catch (...) {
      return false;
    }
  }

  // An iterator step taken ahead of its item's turn: what HasMore, Current and
  // Increment gave or threw (or the task that gives what Current would), and
  // the job opening or rendering the item ahead, if any.
  struct Fetched {
    bool end = false;
    std::exception_ptr hasMoreError;
    std::shared_ptr<IAssetQueryResult> item;
    std::exception_ptr currentError;
    std::exception_ptr incrementError;
    std::function<std::shared_ptr<IAssetQueryResult>()> open;
    std::shared_ptr<Opened> opened;
    std::shared_ptr<RenderAheadPool::Job> job;
  };

  // The rendering the provider asks for an item of this kind.
  RenderRequest RequestFor(std::int32_t kind) const {
    for (const auto& [k, request] : requests_)
      if (k == kind) return request;
    return {};
  }

  // On a worker: renders the item into memory when its writer takes that.
  void RenderItem(const std::shared_ptr<IAssetQueryResult>& item) {
    if (!item || item->GetStatus() != QueryResultItemPresent || item->GetKind() == 2) return;
    auto asset = item->GetAsset();
    if (!asset) return;
    const RenderRequest request = RequestFor(asset->GetAssetType());
    // A large item is streamed by its writer, as without the pool.
    if (request.form == RenderForm::None || asset->GetSize() > kLargestRenderedAhead) return;
    asset->RenderAhead(request, pool_->Budget());
  }

  // Moves the iterator one item on, ahead of the items being written; the
  // iterator is stepped in the same order as in ItemLoop, only earlier.
  Fetched FetchAhead(IAssetIterator& iterator) {
    Fetched fetched;
    try {
      fetched.end = !iterator.HasMore();
    } catch (...) {
      fetched.hasMoreError = std::current_exception();
      fetched.end = true;
    }
    if (fetched.end) return fetched;
    try {
      fetched.open = iterator.CurrentLater();
    } catch (...) {
      fetched.open = nullptr;
    }
    if (!fetched.open) {
      try {
        fetched.item = iterator.Current();
      } catch (...) {
        fetched.currentError = std::current_exception();
      }
    }
    try {
      iterator.Increment();
    } catch (...) {
      fetched.incrementError = std::current_exception();
    }
    try {
      if (fetched.open) {
        // A worker opens the item too, and renders it.
        auto opened = std::make_shared<Opened>();
        fetched.opened = opened;
        fetched.job = pool_->Submit([this, opened, open = fetched.open] {
          try {
            opened->item = open();
          } catch (...) {
            opened->error = std::current_exception();
            return;
          }
          RenderItem(opened->item);
        });
      } else if (fetched.item && !fetched.currentError) {
        fetched.job = pool_->Submit([this, item = fetched.item] { RenderItem(item); });
      }
    } catch (...) {
      // Not handed to a worker: the driver opens and writes it in its turn.
      fetched.job.reset();
    }
    return fetched;
  }

  // The item at its turn: the worker's, or opened now when no worker took it.
  void SettleItem(Fetched& fetched) {
    bool ran = false;
    if (fetched.job) {
      ran = pool_->Settle(*fetched.job);
      fetched.job.reset();
    }
    if (!fetched.open) return;
    if (ran && fetched.opened) {
      fetched.item = std::move(fetched.opened->item);
      fetched.currentError = fetched.opened->error;
    } else {
      try {
        fetched.item = fetched.open();
      } catch (...) {
        fetched.currentError = std::current_exception();
      }
    }
    fetched.open = nullptr;
    fetched.opened.reset();
  }

  // ItemLoop with items rendered ahead: the same calls on the folder, the
  // provider and the log, in the same order, with the same results.
  void ItemLoopAhead(const std::shared_ptr<IAssetFolder>& folder, IAssetIterator& iterator, FolderCounts& counts,
                     std::shared_ptr<IAssetFolderMutable>& output, bool& keepGoing) {
    std::deque<Fetched> ahead;
    // Whatever ends the loop, no worker keeps an item of this folder.
    struct SettleAll {
      RenderAheadPool& pool;
      std::deque<Fetched>& ahead;
      ~SettleAll() {
        for (auto& fetched : ahead)
          if (fetched.job) pool.Settle(*fetched.job);
      }
    } settleAll{*pool_, ahead};
    bool fetchedEnd = false;
    bool offeredAgain = false;
    std::int64_t position = 0;
    for (;;) {
      while (!fetchedEnd && ahead.size() < window_) {
        ahead.push_back(FetchAhead(iterator));
        fetchedEnd = ahead.back().end || ahead.back().incrementError;
      }
      Fetched& fetched = ahead.front();
      if (fetched.end) {
        if (fetched.hasMoreError) {
          try {
            std::rethrow_exception(fetched.hasMoreError);
          } catch (...) {
            LogCurrentException();
          }
          LoseItemsAfter(folder, position, &counts);
        }
        return;
      }
      SettleItem(fetched);
      if (!offeredAgain) counts.reached = ++position;
      const Step step = HandleItem(folder, position, fetched.item, fetched.currentError, counts, output, keepGoing,
                                   offeredAgain);
      if (step == Step::Return) return;
      if (step == Step::Again) {
        offeredAgain = true;
        continue;
      }
      offeredAgain = false;
      if (fetched.incrementError) {
        try {
          std::rethrow_exception(fetched.incrementError);
        } catch (...) {
          LogCurrentException();
        }
        if (step != Step::Leave) LoseItemsAfter(folder, position, &counts);
        return;
      }
      ahead.pop_front();
      if (step == Step::Leave) return;
    }
  }

  // Maps and adds one item; false when the same item must be offered again.
  bool AddItem(const std::shared_ptr<IAssetFolder>& folder, std::int64_t position, IAssetQueryResult& item,
               const std::shared_ptr<IAsset>& asset, FolderCounts& counts,
               std::shared_ptr<IAssetFolderMutable>& output, bool& offeredAgain) {
    const std::wstring display = asset->GetDisplayText();
    if (presenter_) presenter_->PostProgressMessage(display);
    // The output it goes to is known (from its kind alone) before its lines
    // begin: the previous output's "Saved As:" comes before its header, also
    // when no output takes it, and its header, warnings and its own
    // "Saved As:" stand together.
    std::shared_ptr<IAssetFolderMutable> target;
    std::exception_ptr outputError;
    try {
      target = provider_ ? provider_->GetTargetFolder(folder, asset, useDefaultFolder_) : nullptr;
      if (output && target != output) {
        auto previous = std::move(output);
        output.reset();
        EndOutputFolder(previous, folder, counts);
      }
    } catch (...) {
      outputError = std::current_exception();
    }
    QueueLog(display, false, true);
    QueueLog(L"", false, true);
    FlushLog();  // on disk before the item is read: a crash in it leaves its name last
    if (outputError) std::rethrow_exception(outputError);

    if (!target) {
      Log(L"Failed to map this folder for current asset.", false, true);
      SkipItem(counts, kNoFolderReason);
      if (presenter_) presenter_->Step(item.GetWeight());
      return true;
    }
    if (target != output) {
      target->BeginWrite(folder, presenter_, logger_);
      output = target;
    }
    // What the output folder threw or answered is the item's cause of failure.
    AddAssetResult added;
    std::wstring cause;
    bool causeLogged = false;  // the output folder's own line says it already
    bool exhausted = false;
    int error = 0;
    const std::wstring name = UTF8ToWString(item.GetName());
    const bool failedBefore = !result_.firstFailure.empty();
    try {
      added = target->AddAsset(asset, presenter_, logger_, cancel_, name);
      if (added.status != AddAssetWritten && added.status != AddAssetSkipped) {
        cause = EscapeControlCharacters(added.reason);
        causeLogged = added.reasonLogged;
        error = added.error;
      }
    } catch (const std::exception& e) {
      added = AddAssetResult{};
      cause = EscapeControlCharacters(UTF8ToWString(e.what()));
      error = SystemErrorOf(e);
    }
    exhausted = OutputExhausted(error);
    // Refused: the run ends when the output's own folder takes nothing more
    // (immutable, read-only, no permission), not when one file of it refuses.
    if (!exhausted && OutputRefused(error)) exhausted = OutputRefusedWhole();
    // The item under its ERROR line, and why unless the output folder's own line says it.
    const std::wstring naming = FailedItemName(folder, position, name, causeLogged ? std::wstring() : cause);
    // Taken whatever the result, so an item offered again starts with none.
    const std::vector<ItemLoss> losses = asset->TakeLosses();
    // Units are named by the item's own texts (attachment and folder names): escaped like them.
    if (added.status != AddAssetStoreFull || offeredAgain)
      for (const auto& loss : losses) Log(EscapeControlCharacters(UTF8ToWString(LossLine(loss))), false, true);
    switch (added.status) {
      case AddAssetWritten: {
        ++result_.processed;
        ++counts.processed;
        WrittenTally& run = runTally_[target.get()];
        WrittenTally& here = folderTally_[target.get()];
        ++run.written;
        ++here.written;
        if (AnyLost(losses)) {
          ++result_.incomplete;
          ++counts.incomplete;
          ++run.incomplete;
          ++here.incomplete;
          if (result_.status == ExportSuccess) result_.status = ExportCompletedWithFailures;
        }
        break;
      }
      case AddAssetFailed:
        ++result_.failed;
        ++counts.failed;
        NoteFailure(FailureCause(cause));
        if (result_.status == ExportSuccess) result_.status = ExportCompletedWithFailures;
        if (!cause.empty() && !causeLogged) Log(L"WARNING: Not converted: " + cause, false, true);
        break;
      case AddAssetSkipped:
        SkipItem(counts, added.reason);
        break;
      case AddAssetStoreFull:
        // Offered to the provider once more (it may answer another folder); a
        // second full store costs the item instead of looping for ever.
        if (!offeredAgain) {
          offeredAgain = true;
          CountLostItems(*target, counts);
          return false;
        }
        FailItem(counts);
        NoteFailure(FailureCause(cause));
        Log(kErrorItemLine + naming + L"\r\n", false, true);
        break;
      default:
        FailItem(counts);
        NoteFailure(FailureCause(cause));
        Log(kErrorItemLine + naming + L"\r\n", false, true);
        if (exhausted) StopRun(FailureCause(cause));
        break;
    }
    // The file it went to found lost costs the items it held, this one too
    // when it got in: counted once, after the item's own outcome.
    CountLostItems(*target, counts, !failedBefore);
    if (presenter_) presenter_->Step(item.GetWeight());
    return true;
  }

  // What the run wrote is asked once more at its end: a folder or file moved,
  // removed or replaced after its last item costs those items here, each
  // source folder named with its share.
  void CheckWrittenAtEnd() {
    // The last folder's lines are written too.
    for (const auto& [output, tally] : folderTally_)
      if (tally.written > 0) earlierTally_[output].emplace_back(tallyFolder_, tally);
    folderTally_.clear();
    const OVFileSystem::WholeLookPass pass;
    for (const auto& output : ended_) {
      output->CheckWrittenAtEnd();
      FolderCounts none;
      CountItemsFoundAgain(*output);
      CountLostItems(*output, none);
    }
  }

  void WriteSummary() {
    CheckWrittenAtEnd();
    FlushLog();
    // Whatever logged it, an ERROR line makes no plain success.
    const bool errorLogged = logger_ && logger_->ErrorLines() > errorLinesBefore_;
    // So does a WARNING line, whatever logged it: the file converted with warnings at best.
    const bool warningLogged = logger_ && logger_->WarningLines() > warningLinesBefore_;
    if ((errorLogged || warningLogged) && result_.status == ExportSuccess)
      result_.status = ExportCompletedWithFailures;
    RunCounts counts;
    counts.written = result_.processed;
    counts.incomplete = result_.incomplete;
    counts.failed = result_.failed;
    counts.skipped = result_.skipped;
    counts.cancelled = result_.status == ExportCancelled;
    counts.stopped = result_.status == ExportError;
    counts.warned = result_.status == ExportCompletedWithFailures;  // the file's damage, a folder's warnings
    counts.errorLogged = errorLogged;
    QueueLog(kStoreBanner, true, true);
    QueueLog(DecideRunStatus(counts).logText + L"\n", true, true);
    if (result_.processed > 0)
      QueueLog(L"Total number of items processed:" + Int64ToWString(result_.processed), true, true);
    if (result_.incomplete > 0)
      QueueLog(L"Total number of items written incomplete:" + Int64ToWString(result_.incomplete), true, true);
    if (result_.skipped > 0) QueueLog(L"Total number of items skipped:" + Int64ToWString(result_.skipped), true, true);
    if (result_.failed > 0) {
      std::string contact;
      if (auto info = GetAppInfo()) contact = info->GetSupportContact();
      // Without a configured contact the sentence that would name it is left out.
      std::wstring line = L"Total number of items failed:" + Int64ToWString(result_.failed);
      if (!contact.empty())
        line += L" (Please contact our Support Team for assistance at " + UTF8ToWString(contact) + L")";
      QueueLog(line, true, true);
    }
    FlushLog();
  }

  std::shared_ptr<IProgressPresenter> presenter_;
  std::shared_ptr<ILogger> logger_;
  std::vector<ILogger::Line> pendingLog_;  // see QueueLog
  std::shared_ptr<ICancelable> cancel_;
  std::shared_ptr<IOutputStoreProvider> provider_;
  std::uint32_t iteratorFlags_;
  bool useDefaultFolder_;
  std::int64_t itemsWorthWorkers_;
  std::shared_ptr<IAssetStore> previousStore_;
  std::int64_t lostBefore_;
  std::wstring lostBeforeCause_;
  std::int64_t errorLinesBefore_;  // the logger's ERROR lines when the run began
  std::int64_t warningLinesBefore_;  // ... and its WARNING lines
  ConversionResult result_;
  // Items written by the output folder they went to: in the run, and in the
  // current source folder.
  std::unordered_map<const IAssetFolderMutable*, WrittenTally> runTally_, folderTally_;
  // Items counted lost with the folder or file they were in, that a later look may find in place.
  struct LostTally {
    WrittenTally items;
    std::string path;
  };
  std::unordered_map<const IAssetFolderMutable*, LostTally> lostTally_;
  // Of source folders that ended, what each wrote to an output, in order.
  std::unordered_map<const IAssetFolderMutable*, std::vector<std::pair<std::wstring, WrittenTally>>> earlierTally_;
  std::wstring tallyFolder_;  // the source folder folderTally_ is of
  // Files found moved, removed or replaced: never named as where items are.
  std::unordered_set<std::string> lostFiles_;
  std::vector<std::shared_ptr<IAssetFolderMutable>> ended_;  // every output folder ended, in order
  std::unordered_set<const IAssetFolderMutable*> endedOutputs_;
  std::wstring convertedFile_;  // asked again after the run: the source file, as shown
  bool stopping_ = false;  // the output takes nothing more: the run ends after this item
  unsigned workers_ = 0;                   // threads that may open and render ahead
  std::unique_ptr<RenderAheadPool> pool_;  // empty: one thread, items rendered as they are written
  std::size_t window_ = 0;                 // items fetched ahead at most
  // What the provider renders ahead for each kind, asked once: workers read it.
  std::vector<std::pair<std::int32_t, RenderRequest>> requests_;
};

}  // namespace

ConversionResult RunConversion(const std::vector<std::shared_ptr<IAssetFolder>>& folders,
                               const ConversionOptions& options) {
  if (!options.keepWritten) {
    Conversion conversion(options);
    return conversion.Run(folders, options.totalFolders, options.folderCounter, options.sourceDamaged);
  }
  auto conversion = std::make_shared<Conversion>(options);
  ConversionResult result =
      conversion->Run(folders, options.totalFolders, options.folderCounter, options.sourceDamaged);
  conversion->KeepOnlyWritten();
  result.written = std::move(conversion);
  return result;
}

}  // namespace OrvaneMIMEEngineCommon
