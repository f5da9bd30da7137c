#include "app/ProgressViewController.h"

#include <cerrno>
#include <cstring>
#include <exception>

#include "app/ExportProgressPresenter.h"
#include "app/FolderNodeData.h"
#include "app/MainThread.h"
#include "core/Bundle.h"
#include "core/MainQueue.h"
#include "core/PathDisplay.h"

namespace OrvaneConverter {

using namespace OrvaneMIMEEngineCommon;

namespace {

// The window side of a run.
class SheetRunHost : public ExportRunHost {
 public:
  SheetRunHost(ISheetHost& sheets, IDialogProvider& dialogs, IWorkspace& workspace, std::weak_ptr<bool> alive,
               std::shared_ptr<const std::atomic<bool>> quitting)
      : sheets_(sheets), dialogs_(dialogs), workspace_(workspace), alive_(std::move(alive)), quitting_(std::move(quitting)) {}

  void ReportRootFailure(const std::string& outputRoot, int error) override {
    AlertSpec alert;
    alert.message = "An error occurred.";
    // Permission is named only where the system said it was refused; a
    // read-only file system, a full disk and the rest are told as they are.
    alert.informative = "Failed to save converted data at following path:\n\n" + PathToDisplayUTF8(outputRoot) +
                        (error == EACCES || error == EPERM
                             ? "\n\nThis may happen if you do not have permission to save in this location."
                         : error != 0 ? "\nReason: " + std::string(std::strerror(error))
                                      : std::string());
    alert.sheet = false;
    RunBlockOnMainQueue([alert, &dialogs = dialogs_, alive = alive_] {
      if (!alive.expired()) dialogs.ShowAlert(alert);
    });
  }
  void BeginProgress() override {
    PerformOnMainThreadAndWait([&] { sheets_.BeginSheet(SheetKind::Progress); });
  }
  void OpenGuide(const std::string& documentName) override {
    // Guides are not shipped with every build: a missing one is not offered.
    // A run that ends because the application quits opens nothing: a viewer
    // appearing after the user quit would be the program's, not the user's.
    const std::string path = FindResource(documentName, "");
    if (path.empty() || *quitting_) return;
    RunBlockOnMainQueue([path, &workspace = workspace_, &dialogs = dialogs_, alive = alive_, quitting = quitting_] {
      if (alive.expired() || *quitting) return;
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

ProgressViewController::~ProgressViewController() {
  quit();
  alive_.reset();
}

void ProgressViewController::PostDisplayUpdate(std::function<void()> update) {
  if (displayWakeInterval.count() > 0)
    RunOnMainQueueLazily(std::move(update), displayWakeInterval);
  else
    RunBlockOnMainQueue(std::move(update));
}

void ProgressViewController::Set(ProgressField field, std::function<void(ProgressDisplay&)> apply) {
  PostDisplayUpdate([this, field, apply = std::move(apply), alive = std::weak_ptr<bool>(alive_)] {
    if (alive.expired()) return;
    apply(display_);
    if (onChanged) onChanged(field);
  });
}

void ProgressViewController::postProgressMessage(std::wstring text) {
  Set(ProgressField::ProgressMessage, [text = std::move(text)](ProgressDisplay& d) { d.progressMessage = text; });
}

void ProgressViewController::postFolderBegun(std::wstring filePath, std::wstring overallFoldersText) {
  PostDisplayUpdate([this, filePath = std::move(filePath), overallFoldersText = std::move(overallFoldersText),
                       alive = std::weak_ptr<bool>(alive_)]() mutable {
    if (alive.expired()) return;
    display_.filePath = std::move(filePath);
    if (onChanged) onChanged(ProgressField::FilePath);
    display_.overallFoldersLabel = std::move(overallFoldersText);
    if (onChanged) onChanged(ProgressField::OverallFoldersLabel);
    display_.currentProgressValue = 0;
    if (onChanged) onChanged(ProgressField::CurrentProgressValue);
    display_.currentProgressLabel.clear();
    if (onChanged) onChanged(ProgressField::CurrentProgressLabel);
  });
}

void ProgressViewController::postFolderCounted(std::wstring currentProgressLabel) {
  PostDisplayUpdate([this, label = std::move(currentProgressLabel), alive = std::weak_ptr<bool>(alive_)]() mutable {
    if (alive.expired()) return;
    display_.currentProgressValue = 0;
    if (onChanged) onChanged(ProgressField::CurrentProgressValue);
    display_.currentProgressLabel = std::move(label);
    if (onChanged) onChanged(ProgressField::CurrentProgressLabel);
  });
}

void ProgressViewController::postStep(ProgressStep step) {
  PostDisplayUpdate([this, step = std::move(step), alive = std::weak_ptr<bool>(alive_)]() mutable {
    if (alive.expired()) return;
    const auto tell = [this](ProgressField field) {
      if (onChanged) onChanged(field);
    };
    display_.currentProgressValue = step.currentProgressValue;
    tell(ProgressField::CurrentProgressValue);
    display_.currentProgressLabel = std::move(step.currentProgressLabel);
    tell(ProgressField::CurrentProgressLabel);
    display_.overallFoldersLabel = std::move(step.overallFoldersLabel);
    tell(ProgressField::OverallFoldersLabel);
    display_.overallProgressValue = step.overallProgressValue;
    tell(ProgressField::OverallProgressValue);
    display_.overallItemsLabel = std::move(step.overallItemsLabel);
    tell(ProgressField::OverallItemsLabel);
  });
}

void ProgressViewController::doExport() {
  if (running_) return;
  join();  // the thread of a finished run
  ExportOptions options;
  options.destination = state_.exportPath;
  options.outputFormatIndex = outputFormatIndex;
  options.mergeContacts = state_.mergeContacts;
  options.mergeCalendar = state_.mergeCalendar;
  options.notes = state_.selectionNotes;
  options.makeProvider = providerFactory;
  mapStoreRootFolders = false;
  std::shared_ptr<IAssetStore> lastStore;
  for (const auto& item : state_.selectedItems) {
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
  display_ = ProgressDisplay();
  cancel_ = false;  // the one place a run's cancel state is cleared
  running_ = true;
  if (onRunningChanged) onRunningChanged();
  if (runOnCallingThread) {
    RunExport(std::move(options));  // its last step clears running_
    return;
  }
  worker_ = std::thread([this, options = std::move(options)]() mutable { RunExport(std::move(options)); });
}

void ProgressViewController::RunExport(ExportOptions options) {
  auto presenter = std::make_shared<ExportProgressPresenter>(*this, true);
  auto host = std::make_shared<SheetRunHost>(sheets_, dialogs_, workspace_, alive_, quitting_);
  ExportOutcome outcome = ExportRun(std::move(options), presenter, host).Run();
  presenter->Flush();
  presenter.reset();
  // On the calling thread the last step would run before the updates the run
  // left queued: they come first, as on a main thread draining in post order.
  // What one throws reaches the caller once the run has ended.
  std::exception_ptr failure;
  if (runOnCallingThread) {
    try {
      RunMainQueueUntilEmpty();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (!outcome.rootCreated) {
    PerformOnMainThreadAndWait([&] {
      lastOutcome_ = outcome;
      running_ = false;
      if (onRunningChanged) onRunningChanged();
    });
    if (failure) std::rethrow_exception(failure);
    return;
  }
  PerformOnMainThreadAndWait([&] {
    state_.exportPath = outcome.outputRoot;
    state_.logReportPath = outcome.logPath;
    state_.logReportLoss = outcome.logLoss;
    state_.logReportMade = outcome.logMade;
    state_.exportResult = outcome.status;
    state_.exportItemsLost = outcome.totals.failed + outcome.totals.skipped;
    state_.briefReport = outcome.reportText;
    lastOutcome_ = outcome;
    sheets_.EndSheet(SheetKind::Progress);
    running_ = false;
    // Quitting: no report follows, it would go with the window.
    if (workflowStepHandler && !*quitting_) workflowStepHandler->workflowStepCompleted(*this);
    if (onRunningChanged) onRunningChanged();
  });
  if (failure) std::rethrow_exception(failure);
}

// The worker's last step on the main thread clears running_.
void ProgressViewController::join() {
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
  return running && lastOutcome_.status == ExportCancelled;
}

}  // namespace OrvaneConverter
