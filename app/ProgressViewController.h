#pragma once
// The export progress sheet's controller and the export run it starts on a
// thread of its own. Its display properties change on the main thread only;
// the run reaches them through the post operations.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/AppStateData.h"
#include "app/ExportRun.h"
#include "app/WindowLayer.h"
#include "app/Workflow.h"

namespace OrvaneConverter {

enum class ProgressField {
  ProgressMessage,
  FilePath,
  CurrentProgressLabel,
  CurrentProgressValue,
  OverallFoldersLabel,
  OverallItemsLabel,
  OverallProgressValue,
};

struct ProgressDisplay {
  std::wstring progressMessage;
  std::wstring filePath;
  std::wstring currentProgressLabel;
  double currentProgressValue = 0;  // percent
  std::wstring overallFoldersLabel;
  std::wstring overallItemsLabel;
  double overallProgressValue = 0;  // percent
};

// The values one step of a run changes.
struct ProgressStep {
  double currentProgressValue = 0;  // percent
  std::wstring currentProgressLabel;
  std::wstring overallFoldersLabel;
  double overallProgressValue = 0;  // percent
  std::wstring overallItemsLabel;
};

class ProgressViewController : public WorkflowParticipant {
 public:
  ProgressViewController(AppStateData& state, ISheetHost& sheets, IDialogProvider& dialogs, IWorkspace& workspace);
  ~ProgressViewController() override;

  // ---- the sheet (main thread) ----
  const ProgressDisplay& display() const { return display_; }
  // Told on the main thread after a display property changed.
  std::function<void(ProgressField)> onChanged;
  void clickCancel() { set_cancelProgress(true); }

  // ---- any thread ----
  void postProgressMessage(std::wstring text);
  // A step's five values with one post, told to onChanged in the order
  // CurrentProgressValue, CurrentProgressLabel, OverallFoldersLabel,
  // OverallProgressValue, OverallItemsLabel.
  void postStep(ProgressStep step);
  // The file path and the folders text of a folder that begins, in one post:
  // the sheet never names one file's folder beside another file's path. The
  // folder bar and label are cleared with them, so the last folder's full bar
  // never stands beside the next folder's name.
  void postFolderBegun(std::wstring filePath, std::wstring overallFoldersText);
  // The label of a folder whose items are counted, with its bar at 0.
  void postFolderCounted(std::wstring currentProgressLabel);
  // The run's cancel state: cleared once, on the main thread, when a run starts
  // (doExport); set by Cancel; read by the run before each item and folder.
  bool _cancelProgress() const { return cancel_ || (cancelAlso && *cancelAlso); }
  void set_cancelProgress(bool cancel) { cancel_ = cancel; }

  std::atomic<std::int32_t> outputFormatIndex{OrvaneMIMEEngineCommon::OutputFormatEML};
  std::atomic<bool> createSeparateStore{false};
  std::atomic<bool> mapStoreRootFolders{false};
  WorkflowStepCompletionHandlerDelegate* workflowStepHandler = nullptr;
  // Told on the main thread when a run starts and when it ends.
  std::function<void()> onRunningChanged;

  // Set before a run: a flag that cancels it too once set, as Cancel does
  // (a signal handler's, which cannot reach the run's own).
  std::atomic<bool>* cancelAlso = nullptr;

  // ---- the run ----
  // Main thread: takes the selection and options from the workflow state and
  // starts the run (startExport).
  void doExport();
  // Main thread: starts the run of `options` on its own thread, or with
  // runOnCallingThread runs it here and returns when it ended.
  void startExport(ExportOptions options);
  // Set before a run: no thread of its own and no hand-offs to the main thread,
  // for a caller with nothing else to do meanwhile. What the run posts to the
  // main queue runs at the queue's next drain (its wake-up hook may drain it).
  bool runOnCallingThread = false;
  bool isRunning() const { return running_; }
  // Main thread: waits for the run, serving its requests meanwhile.
  void join();
  void cancelAndJoin();
  // Main thread, as the application quits: cancels a run and waits for it;
  // the run then opens no guide and hands on to no report. True when a run
  // was under way and ended cancelled.
  bool quit();

  // Replaces the output-store providers (tests).
  std::function<std::shared_ptr<OrvaneMIMEEngineCommon::IOutputStoreProvider>(std::int32_t formatIndex,
                                                                               const std::string& root)>
      providerFactory;
  // Called on the run's thread after each step (tests hold the run here).
  std::function<void()> stepGate;
  // Set before a run: steps closer together than this reach the display only
  // as the latest of them (a folder's first step and the run's last always
  // do). Zero shows every step.
  std::chrono::milliseconds stepInterval{0};
  // Set before a run: a display update posted less than this after the main
  // thread was last woken leaves it asleep and is shown at its next wake-up
  // (the run's end always wakes it). Zero wakes it for every update.
  std::chrono::milliseconds displayWakeInterval{0};
  // The outcome of the last run, for the headless mode.
  const ExportOutcome& lastOutcome() const { return lastOutcome_; }

 private:
  void RunExport(ExportOptions options);
  void Set(ProgressField field, std::function<void(ProgressDisplay&)> apply);
  void PostDisplayUpdate(std::function<void()> update);

  AppStateData& state_;
  ISheetHost& sheets_;
  IDialogProvider& dialogs_;
  IWorkspace& workspace_;
  ProgressDisplay display_;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> running_{false};
  std::thread worker_;
  ExportOutcome lastOutcome_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // Shared with the run's host, which reads it on the run's thread and in what it posts.
  std::shared_ptr<std::atomic<bool>> quitting_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace OrvaneConverter
