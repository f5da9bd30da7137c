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
#include "app/ProgressDisplay.h"
#include "app/WindowLayer.h"
#include "app/Workflow.h"

namespace OrvaneConverter {

class ProgressViewController : public WorkflowParticipant, public ExportProgressSink {
 public:
  ProgressViewController(AppStateData& state, ISheetHost& sheets, IDialogProvider& dialogs, IWorkspace& workspace);
  ~ProgressViewController() override;

  // ---- the sheet (main thread) ----
  const ProgressDisplay& display() const { return display_; }
  // Told on the main thread after a display property changed.
  std::function<void(ProgressField)> onChanged;
  void clickCancel() { set_cancelProgress(true); }

  // ---- any thread ----
  // Each reaches the display with one post to the main thread (ProgressDisplay's Apply operations).
  void postProgressMessage(std::wstring text) override;
  void postStep(ProgressStep step) override;
  void postFolderBegun(std::wstring filePath, std::wstring overallFoldersText) override;
  void postFolderCounted(std::wstring currentProgressLabel) override;
  // The run's cancel state: cleared once, on the main thread, when a run starts
  // (doExport); set by Cancel; read by the run before each item and folder.
  bool _cancelProgress() const { return cancel_; }
  void set_cancelProgress(bool cancel) { cancel_ = cancel; }
  bool isCanceled() const override { return _cancelProgress(); }
  void cancel() override { set_cancelProgress(true); }

  std::atomic<std::int32_t> outputFormatIndex{OrvaneMIMEEngineCommon::OutputFormatEML};
  std::atomic<bool> createSeparateStore{false};
  std::atomic<bool> mapStoreRootFolders{false};
  WorkflowStepCompletionHandlerDelegate* workflowStepHandler = nullptr;
  // Told on the main thread when a run starts and when it ends.
  std::function<void()> onRunningChanged;

  // ---- the run ----
  // Main thread: takes the selection and options from the workflow state and
  // starts the run (startExport).
  void doExport();
  // Main thread: starts the run of `options` on its own thread.
  void startExport(ExportOptions options);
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

 private:
  void RunExport(ExportOptions options);
  // Runs `apply` on the display on the main thread, told to onChanged.
  void PostDisplayUpdate(std::function<void(ProgressDisplay&, const ProgressDisplay::Changed&)> apply);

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
