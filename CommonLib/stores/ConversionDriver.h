#pragma once
// The export driver: walks source folders item by item, asks an output-store
// provider where each item goes, writes it there and logs every step.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "assets/IAssetFolder.h"
#include "assets/IOutputStoreProvider.h"
#include "core/OrvaneLogger.h"
#include "core/ProgressPresenter.h"

namespace OrvaneMIMEEngineCommon {

class WrittenOutputs;

// What one driver call did; every field starts at zero.
struct ConversionResult {
  ExportStatus status = ExportSuccess;
  std::int64_t processed = 0;           // items written
  std::int64_t failed = 0;              // items that failed or that the source could not deliver
  std::int64_t skipped = 0;             // items skipped: by the output folder, or no folder takes them
  std::int64_t incomplete = 0;          // items written (and counted in `processed`) with parts left out
  std::int64_t writtenThenLost = 0;     // items written, then lost with their file or folder (counted in `failed`)
  // Why the run ended before the last folder's last item, when an error ended
  // it ("No space left on device"); empty when it went through or was cancelled.
  std::wstring stopReason;
  // The run ended because the output takes nothing more (no space, quota, file
  // size limit, read-only, its own folder refusing new entries): later files
  // could not be written either.
  bool outputExhausted = false;
  // Why the first item that failed failed; empty when none failed or none said.
  std::wstring firstFailure;
  // Why items may be missing though none is known lost (a folder's
  // properties or its list of items or sub-folders damaged), for the first
  // folder that says so; empty when none does.
  std::wstring itemsMayBeMissing;
  // Why the first output file whose end failed lacks it (its footer or close:
  // "Error while writing file: ... (No space left on device)"), when that cost
  // no item or left its items written incomplete; empty when none did.
  std::wstring endFailure;
  // What the call wrote, kept when ConversionOptions::keepWritten asks; else empty.
  std::shared_ptr<WrittenOutputs> written;
};

// The output folders a driver call ended, kept past the call with what it
// counted in them (without the provider or its stores), so that the end of a
// run over several files can ask once more whether what they wrote still
// stands where it was put.
class WrittenOutputs {
 public:
  virtual ~WrittenOutputs() = default;
  // Asks each output folder once more (IAssetFolderMutable::CheckWrittenAtEnd):
  // the items of a folder or file moved, removed or replaced since are moved
  // from written to failed under an ERROR line naming it and `file`, the
  // source file they came from, each source folder that wrote them named with
  // its share. Gives the call's result as it now stands. Never throws.
  virtual ConversionResult CheckAgain(const std::wstring& file) = 0;
};

// Whether an error says the output takes nothing more: no space, quota, file
// size limit, read-only.
bool OutputExhausted(int error);
bool OutputExhausted(const std::exception& e);

constexpr std::int64_t kItemsWorthWorkers = 64;

// What a driver call is given besides its folders. Presenter, logger and
// cancel token may be empty.
struct ConversionOptions {
  std::int64_t totalFolders = 0;           // the N of the "Overall: Folders [ i / N ]" text
  std::int64_t* folderCounter = nullptr;   // the i: raised by one per folder begun
  std::shared_ptr<IProgressPresenter> presenter;
  std::shared_ptr<ILogger> logger;
  std::shared_ptr<ICancelable> cancel;
  std::shared_ptr<IOutputStoreProvider> provider;
  std::uint32_t iteratorFlags = 0;         // given to each folder's CreateIterator
  bool keepFolderStructure = true;         // false: every item goes to its kind's default folder
  // The caller logged what the source file lost when it was opened, so the
  // run starts as ExportCompletedWithFailures and its summary points at those
  // warnings.
  bool sourceDamaged = false;
  // Items the source lost before any folder was walked (sub-folders that
  // could not be read, by their own counts; the caller logged them), counted
  // failed with `lostBeforeCause`.
  std::int64_t lostBefore = 0;
  std::wstring lostBeforeCause;
  // The store whose banner ("Processing Content From: ...") the caller logged
  // already, with its own lines under it: its folders get no second one.
  std::shared_ptr<IAssetStore> announcedStore;
  // Above 1: while the driver's thread writes an item, threads - 1 workers
  // open the next few and render them into memory in the form the provider
  // names (IOutputStoreProvider::RenderAheadFor); output, its order and the
  // log are those of a one-thread run.
  unsigned threads = 1;
  // The workers start with the first folder of at least this many items.
  std::int64_t itemsWorthWorkers = kItemsWorthWorkers;
  // The output folders ended are kept in ConversionResult::written, to be
  // asked again at the end of a run over several files.
  bool keepWritten = false;
};

// Converts the items of `folders`, in order.
// Exceptions from the store and folder banners reach the caller; from the
// iterator's creation on, an exception costs its item (or, from the iterator
// itself, its folder) and is logged. What an item's rendering left out is
// logged under the item as "WARNING: " lines; an item written with losses
// counts as processed and as written incomplete, and makes the run end with
// ExportCompletedWithFailures unless it ends worse. An item that fails, or
// that the source cannot deliver, costs that item alone: counted failed, the
// run ends with ExportCompletedWithFailures unless it ends worse. Every item
// that fails is named under its ERROR line (its folder, its position there,
// the source's name for it when it has one) with the cause, unless the output
// folder logged the cause above (AddAssetResult::reasonLogged); one not
// delivered with the reader's cause. One that fails because the output takes
// nothing more (by its error code: no space, quota, file size limit,
// read-only; or refused, EPERM or EACCES, where the provider's
// OutputRefusal says its own folder takes no new entry) ends the run with
// ExportError after that item, stopReason says why and outputExhausted is set.
// Items an output folder wrote to a file that it then finds moved, removed or
// replaced, or in a pass whose close failed (IAssetFolderMutable::TakeLostItems),
// are moved from written to failed, under an ERROR line naming the file and
// their count; those of a pass whose footer failed count written incomplete.
// Those lost with their folder count written again when a look at the file's
// end (or the run's, CheckAgain) finds that very folder back where the run
// made it (IAssetFolderMutable::TakeItemsFoundAgain), with a line saying so.
// After a folder's items, what its iterator says the folder lost
// (IAssetIterator::TakeFolderShortfall) stands in its lines: its damage as
// WARNING lines, the items it counts but did not deliver counted failed under
// an ERROR line. A run that ends early (the output takes nothing more, the
// source stops giving items) counts the items it did not come to as failed,
// with their number. A run whose log took an ERROR or a WARNING line
// (ILogger::ErrorLines, ILogger::WarningLines) never ends with ExportSuccess.
ConversionResult RunConversion(const std::vector<std::shared_ptr<IAssetFolder>>& folders,
                               const ConversionOptions& options);

}  // namespace OrvaneMIMEEngineCommon
