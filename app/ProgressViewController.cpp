/*
 * Runs an export on a worker thread and brings its progress to the sheet. The run's presenter
 * calls the post operations on the worker, and each one queues an Apply of ProgressDisplay onto
 * the main thread, so display_ is only touched there. doExport gathers the selected folders and
 * the options from the workflow state, startExport starts the worker, and RunExport hands the
 * outcome back to the state on the main thread, ends the sheet and hands on to the next workflow
 * step. alive_ is a guard held only by the controller: anything queued that outlives it finds its
 * weak copy expired and does nothing.
 */
#include "app/ProgressViewController.h"

#include "app/ExportProgressPresenter.h"
#include "app/FolderNodeData.h"
#include "app/MainThread.h"
#include "app/RunReport.h"
#include "core/Bundle.h"

#include <utility>

namespace OrvaneConverter {

using namespace OrvaneMIMEEngineCommon;

namespace {

// The window side of a run.
class SheetRunHost : public ExportRunHost {
 public:
  SheetRunHost(ISheetHost& sheets, IDialogProvider& dialogs, IWorkspace& workspace, std::weak_ptr<bool> alive,
               std::shared_ptr<const std::atomic<bool>> quitting)
      : sheets_(sheets), dialogs_(dialogs), workspace_(workspace), alive_(std::move(alive)), quitting_(std::move(quitting)) {}

  // Runs on the worker: the alert is copied into the queued block and shown as a free-standing
  // alert only if the controller still exists.
  void ReportRootFailure(const std::string& outputRoot, int error) override {
    AlertSpec alert;
    alert.message = kRootFailureMessage;
    alert.informative = RootFailureText(outputRoot, error);
    alert.sheet = false;
    RunBlockOnMainQueue([alert, &dialogs = dialogs_, alive = alive_] {
      if (!alive.expired()) dialogs.ShowAlert(alert);
    });
  }
  // Waits until the progress sheet has begun before the run goes on.
  void BeginProgress() override {
    PerformOnMainThreadAndWait([&] { sheets_.BeginSheet(SheetKind::Progress); });
  }
  void OpenGuide(const std::string& documentName) override {
    // Guides are not shipped with every build: a missing one is not offered.
    // A run that ends because the application quits opens nothing: a viewer
    // appearing after the user quit would be the program's, not the user's.
    const std::string path = FindResource(documentName, "");
    // Quitting is checked here on the worker and again in the queued block, because the
    // application may start quitting between the two.
    if (path.empty() || *quitting_) return;
    RunBlockOnMainQueue([path, &workspace = workspace_, &dialogs = dialogs_, alive = alive_, quitting = quitting_] {
      if (alive.expired() || *quitting) return;
      // The callback is the case where no application took the file.
      workspace.OpenFile(path, [path, &dialogs, alive] {
        if (!alive.expired())
          dialogs.ShowStatus("No application to open PDF documents was found; the import guide is at " + path);
      });
    });
  }

 private:
  ISheetHost& sheets_;
  IDialogProvider& dialogs_;
  IWorkspace& workspace_;
  std::weak_ptr<bool> alive_;
  std::shared_ptr<const std::atomic<bool>> quitting_;
};

}  // namespace

ProgressViewController::ProgressViewController(AppStateData& state, ISheetHost& sheets, IDialogProvider& dialogs,
                                               IWorkspace& workspace)
    : state_(state), sheets_(sheets), dialogs_(dialogs), workspace_(workspace) {}

// quit cancels and joins the run first, so the worker never outlives the controller. Resetting
// alive_ then makes every block still queued skip its work.
ProgressViewController::~ProgressViewController() {
  quit();
  alive_.reset();
}

void ProgressViewController::PostDisplayUpdate(
    std::function<void(ProgressDisplay&, const ProgressDisplay::Changed&)> apply) {
  RunBlockOnMainQueue([this, apply = std::move(apply), alive = std::weak_ptr<bool>(alive_)] {
    // onChanged is read when the block runs on the main thread, not when the update was posted.
    if (!alive.expired()) apply(display_, onChanged);
  });
}

void ProgressViewController::postProgressMessage(std::wstring text) {
  PostDisplayUpdate([text = std::move(text)](ProgressDisplay& d, const ProgressDisplay::Changed& changed) mutable {
    d.ApplyProgressMessage(std::move(text), changed);
  });
}

void ProgressViewController::postFolderBegun(std::wstring filePath, std::wstring overallFoldersText) {
  PostDisplayUpdate([filePath = std::move(filePath), overallFoldersText = std::move(overallFoldersText)](
                        ProgressDisplay& d, const ProgressDisplay::Changed& changed) mutable {
    d.ApplyFolderBegun(std::move(filePath), std::move(overallFoldersText), changed);
  });
}

void ProgressViewController::postFolderCounted(std::wstring currentProgressLabel) {
  PostDisplayUpdate([label = std::move(currentProgressLabel)](ProgressDisplay& d,
                                                              const ProgressDisplay::Changed& changed) mutable {
    d.ApplyFolderCounted(std::move(label), changed);
  });
}

void ProgressViewController::postStep(ProgressStep step) {
  PostDisplayUpdate([step = std::move(step)](ProgressDisplay& d, const ProgressDisplay::Changed& changed) mutable {
    d.ApplyStep(std::move(step), changed);
  });
}

void ProgressViewController::doExport() {
  // A second export request while a run is under way does nothing.
  if (running_) return;
  join();  // the thread of a finished run
  ExportOptions options;
  options.destination = state_.exportPath;
  options.outputFormatIndex = outputFormatIndex;
  options.mergeContacts = state_.mergeContacts;
  options.mergeCalendar = state_.mergeCalendar;
  options.notes = state_.selectionNotes;
  options.stores = state_.openStores;
  options.makeProvider = providerFactory;
  // Becomes true only when the selection spans stores and they share one output. For example, with
  // folders from stores A, A, B, the third folder's store differs from the last, so it turns true;
  // with createSeparateStore set, it stays false.
  mapStoreRootFolders = false;
  std::shared_ptr<IAssetStore> lastStore;
  for (const auto& item : state_.selectedItems) {
    // Null items and items with no folder are skipped.
    auto folder = item ? item->getFolder() : nullptr;
    if (!folder) continue;
    auto store = folder->GetStore();
    if (!createSeparateStore && !options.folders.empty() && store != lastStore) mapStoreRootFolders = true;
    lastStore = store;
    options.folders.push_back(folder);
  }
  startExport(std::move(options));
}

void ProgressViewController::startExport(ExportOptions options) {
  if (running_) return;
  join();  // the thread of a finished run
  // Each run starts from an empty display, so none of the previous run's bars or labels remain.
  display_ = ProgressDisplay();
  cancel_ = false;  // the one place a run's cancel state is cleared
  running_ = true;
  // Told after running_ is set, so a listener sees isRunning true.
  if (onRunningChanged) onRunningChanged();
  worker_ = std::thread([this, options = std::move(options)]() mutable { RunExport(std::move(options)); });
}

void ProgressViewController::RunExport(ExportOptions options) {
  auto presenter = std::make_shared<ExportProgressPresenter>(*this, true);
  auto host = std::make_shared<SheetRunHost>(sheets_, dialogs_, workspace_, alive_, quitting_);
  ExportOutcome outcome = ExportRun(std::move(options), presenter, host).Run();
  // The presenter is flushed and released on the worker before the main thread is told the run
  // ended.
  presenter->Flush();
  presenter.reset();
  // When the root could not be made, only the outcome is kept and running_ is cleared; the state's
  // paths stay as they were and no next step is started.
  if (!outcome.rootCreated) {
    PerformOnMainThreadAndWait([&] {
      lastOutcome_ = outcome;
      running_ = false;
      if (onRunningChanged) onRunningChanged();
    });
    return;
  }
  // The root stays held only for the report that checks it.
  std::function<OutputPlaces()> placesNow = std::exchange(outcome.placesNow, nullptr);
  PerformOnMainThreadAndWait([&] {
    state_.exportPath = outcome.outputRoot;
    state_.outputPlaces = std::move(placesNow);
    state_.logReportPath = outcome.logPath;
    state_.logReportLoss = outcome.logLoss;
    state_.logReportMade = outcome.logMade;
    state_.exportResult = outcome.status;
    state_.exportOutcome = outcome.totals.Status().outcome;
    state_.briefReport = outcome.reportText;
    lastOutcome_ = outcome;
    sheets_.EndSheet(SheetKind::Progress);
    running_ = false;
    // Quitting: no report follows, it would go with the window.
    if (workflowStepHandler && !*quitting_) workflowStepHandler->workflowStepCompleted(*this);
    if (onRunningChanged) onRunningChanged();
  });
}

// The worker's last step on the main thread clears running_.
void ProgressViewController::join() {
  // Joining must serve the main queue meanwhile: the worker's last step waits on the main thread,
  // so a plain join from there would never return.
  JoinWhileDraining(worker_, [this] { return !running_; });
}

void ProgressViewController::cancelAndJoin() {
  if (running_) set_cancelProgress(true);
  join();
}

bool ProgressViewController::quit() {
  *quitting_ = true;
  const bool running = running_;
  cancelAndJoin();
  // lastOutcome_ is written by the run's last main-thread step, which the join waits for. A run
  // that finished before the cancel took effect gives false.
  return running && lastOutcome_.status == ExportCancelled;
}

}  // namespace OrvaneConverter
