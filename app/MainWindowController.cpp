/*
 * Drives the main window's workflow. The chosen files go into the shared state and start loading.
 * Convert copies the selection and options into that state, asks for a destination and starts the
 * export. The run's end opens the report, and closing the report may offer feedback. The lock,
 * meaning a run is going or a report is open, is worked out again on each change and passed to the
 * store view. AppControllers builds every controller over one state and wires their handlers.
 */
#include "app/MainWindowController.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "app/MainThread.h"
#include "app/RunReport.h"
#include "core/AppInfo.h"
#include "core/Bundle.h"
#include "core/OVFileSystem.h"
#include "stores/OutputFormats.h"

namespace OrvaneConverter {

using namespace OrvaneMIMEEngineCommon;

std::string ChooserStartFolder(const std::string& remembered, const std::string& fallback) {
  std::error_code ec;
  // A remembered folder on a kernel pseudo file system is skipped, and the fallback is not checked
  // for that. When neither is a folder, the empty string leaves the start folder to the chooser.
  if (!remembered.empty() && std::filesystem::is_directory(remembered, ec) && !IsVirtualFileSystemPath(remembered))
    return remembered;
  return std::filesystem::is_directory(fallback, ec) ? fallback : std::string();
}

std::vector<std::string> CommandLineFiles(const std::vector<std::string>& args) {
  std::vector<std::string> files;
  for (const auto& arg : args)
    if (!arg.empty() && arg.front() != '-') files.push_back(TypedFolder(arg));
  return files;
}

void OpenDatabaseWindowController::clickLoadMailDatabase() {
  FileChooserSpec spec;
  spec.message = "Select PST Files:";
  spec.extensions = {"pst", "ost"};
  spec.multiple = true;
  spec.startFolder = ChooserStartFolder(defaults_.getString(kLastSourceFolderKey), GetUserDirectory(2));
  auto paths = dialogs_.ChooseFiles(spec);
  if (paths.empty()) return;
  // Only the first chosen file's parent folder is remembered for the next chooser.
  defaults_.set(kLastSourceFolderKey, std::filesystem::path(paths.front()).parent_path().string());
  localFolderSelectionCompleted(std::move(paths));
}

void OpenDatabaseWindowController::localFolderSelectionCompleted(std::vector<std::string> paths) {
  state_.sourceStorePaths = std::move(paths);
  if (workflowStepCompletionHandler) workflowStepCompletionHandler->workflowStepCompleted(*this);
}

MainWindowController::MainWindowController(AppStateData& state, StoreContentViewController& stores,
                                           ProgressViewController& progress, ReportWindowController& report,
                                           OpenDatabaseWindowController& openFiles, FeedbackViewController& feedback,
                                           IDialogProvider& dialogs, IWorkspace& workspace, UserDefaults& defaults)
    : state_(state),
      stores_(stores),
      progress_(progress),
      report_(report),
      openFiles_(openFiles),
      feedback_(feedback),
      dialogs_(dialogs),
      workspace_(workspace),
      defaults_(defaults) {
  now = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
  // Every start or end of a run works the lock out again.
  progress_.onRunningChanged = [this] { lockChanged(); };
}

void MainWindowController::lockChanged() {
  stores_.setLocked(isLocked());
  if (onLockChanged) onLockChanged();
}

std::int32_t MainWindowController::TargetFormatKey(std::int32_t index) {
  const OutputFormat* format = FindOutputFormat(index);
  return format ? format->targetFormatKey : kOtherTargetFormatKey;
}

void MainWindowController::openImportGuide(std::int32_t outputFormatIndex) {
  if (const OutputFormat* format = FindOutputFormat(outputFormatIndex); format && format->guide)
    openResource(format->guide);
}

void MainWindowController::awakeFromNib() {
  appName = GetBundleDisplayName();
  aboutTitle = "About " + appName;
  hideTitle = "Hide " + appName;
  quitTitle = "Quit " + appName;
  versionText = "Version " + GetBundleShortVersion() + " (build " + std::to_string(GetBundleBuildNumber()) + ")";
  feedbackHidden = !feedback_.isOffered();
  setOutputFormatIndex(outputFormatIndex_);
}

void MainWindowController::setOutputFormatIndex(std::int32_t index) {
  outputFormatIndex_ = index;
  stores_.outputFormatChanged(index);
}

void MainWindowController::clickConvert() {
  // Nothing happens while locked or while a file is still loading, so a second run cannot start
  // and a half-loaded selection is never exported.
  if (isLocked() || stores_.isLoading()) return;
  if (stores_.getSelectedItems().empty()) {
    AlertSpec alert;
    alert.message = "Please select one or more folders for processing.";
    alert.buttons = {"Ok"};
    dialogs_.ShowAlert(alert);
    return;
  }
  startExport();
}

void MainWindowController::startExport() {
  if (isLocked() || stores_.isLoading()) return;
  // The run reads the selection, notes, stores, merge options and format from the shared state, so
  // they are copied there before the destination folder is chosen.
  state_.selectedItems = stores_.getSelectedItems();
  state_.selectionNotes = stores_.selectionNotes();
  state_.openStores = stores_.openStores();
  state_.mergeContacts = stores_.mergeContacts;
  state_.mergeCalendar = stores_.mergeCalendar;
  state_.targetFormatKey = TargetFormatKey(outputFormatIndex_);
  chooseSavePath();
}

bool MainWindowController::panelShouldEnableURL(const std::string& path) { return saveFolderRefusal(path).empty(); }

std::string MainWindowController::saveFolderRefusal(const std::string& typed) {
  const std::string path = TypedFolder(typed);
  // Root may write below /proc or /sys; converted data never belongs there.
  if (IsVirtualFileSystemPath(path))
    return "It belongs to a file system of the kernel (such as /proc or /sys), which holds no files of yours.";
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) return "There is no folder at this path.";
  // access checks the rights of the real user. errno is read only after a failure, and right away,
  // before another call can change it.
  if (::access(path.c_str(), W_OK) == 0) return std::string();
  const int error = errno;
  if (error == EROFS) return "It is on a read-only file system.";
  if (error == EACCES || error == EPERM) return "You do not have permission to write in it.";
  return std::strerror(error);
}

void MainWindowController::chooseSavePath() {
  FolderChooserSpec spec;
  spec.message = "Select a folder to save converted data:";
  spec.prompt = "Save";
  spec.startFolder = ChooserStartFolder(defaults_.getString(kLastDestinationFolderKey), GetUserDesktopDirectory());
  spec.refusal = saveFolderRefusal;
  savePanelDidEnd(dialogs_.ChooseFolder(spec));
}

void MainWindowController::savePanelDidEnd(const std::optional<std::string>& chosen) {
  // A cancelled chooser gives no folder. A lock taken while the chooser was open also makes the
  // choice be dropped.
  if (!chosen || isLocked()) return;
  const std::string folder = TypedFolder(*chosen);
  defaults_.set(kLastDestinationFolderKey, folder);
  state_.exportPath = folder;
  progress_.doExport();
}

void MainWindowController::workflowStepCompleted(WorkflowParticipant& sender) {
  if (&sender == &progress_) {
    reportOpen_ = true;
    lockChanged();
    // The report is begun later from the main queue rather than inside this call, after the lock
    // change has already been told.
    RunBlockOnMainQueue([this] { report_.beginReport(); });
  } else if (&sender == &openFiles_) {
    // Chosen files load only while the window is unlocked; otherwise the paths stay in the state
    // without being loaded.
    if (!isLocked()) stores_.loadStore(state_.sourceStorePaths);
  } else if (&sender == &report_) {
    reportOpen_ = false;
    lockChanged();
    // The feedback offer follows the report's close only when the offer is due at now().
    if (feedback_.isDue(now())) feedback_.beginFeedbackWindow();
  }
}

bool MainWindowController::HasResource(const std::string& name) { return !FindResource(name, "").empty(); }

void MainWindowController::openResource(const std::string& name) {
  const std::string path = FindResource(name, "");
  if (path.empty()) return;
  // The workspace may call this back after the controller is gone. The weak alive_ pointer makes
  // it return in that case instead of using dialogs_.
  workspace_.OpenFile(path, [this, path, alive = std::weak_ptr<bool>(alive_)] {
    if (alive.expired()) return;
    AlertSpec alert;
    alert.message = "No application to open PDF documents was found.";
    alert.informative = "Install a PDF viewer, or open the guide with another program. It is at:\n\n" + path;
    alert.buttons = {"Ok"};
    dialogs_.ShowAlert(alert);
  });
}

// Members are built in declaration order, so state, folders, loading and progress exist before
// stores takes them, and main is built after every controller it refers to.
AppControllers::AppControllers(ISheetHost& sheets, IDialogProvider& dialogs, IWorkspace& workspace,
                               UserDefaults& defaults)
    : loading(sheets),
      progress(state, sheets, dialogs, workspace),
      stores(state, folders, loading, progress, dialogs),
      report(state, sheets, workspace),
      feedback(sheets, defaults, workspace),
      openFiles(state, dialogs, defaults),
      main(state, stores, progress, report, openFiles, feedback, dialogs, workspace, defaults) {
  progress.workflowStepHandler = &main;
  report.workflowStepHandler = &main;
  report.dialogs = &dialogs;
  openFiles.workflowStepCompletionHandler = &main;
  if (auto info = GetAppInfo()) stores.supportContact = info->GetSupportContact();
  // Called last, once every handler points at main. It fills the window's titles and pushes the
  // default output format to the store view.
  main.awakeFromNib();
}

AppControllers::~AppControllers() { shutdown(); }

void AppControllers::shutdown() {
  // The destructor calls this too, before any member is destroyed, so the run's and the load's
  // threads are joined while the controllers they use still exist.
  progress.cancelAndJoin();
  stores.cancelAndJoin();
  feedback.quit();
}

}  // namespace OrvaneConverter
