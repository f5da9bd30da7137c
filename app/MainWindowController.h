#pragma once
// The main window's workflow: the step machine that goes from chosen files to
// loading, from Convert to the destination and the run, from the run to the
// report, and from the report to the feedback offer.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/AppStateData.h"
#include "app/FeedbackViewController.h"
#include "app/ProgressViewController.h"
#include "app/ReportWindowController.h"
#include "app/StoreContentViewController.h"
#include "app/Transformers.h"
#include "app/UserDefaults.h"
#include "app/WindowLayer.h"
#include "app/Workflow.h"

namespace OrvaneConverter {

// The open-files chooser: the first step.
class OpenDatabaseWindowController : public WorkflowParticipant {
 public:
  OpenDatabaseWindowController(AppStateData& state, IDialogProvider& dialogs, UserDefaults& defaults)
      : state_(state), dialogs_(dialogs), defaults_(defaults) {}
  // The chooser opens in the folder of the files chosen last.
  void clickLoadMailDatabase();
  void localFolderSelectionCompleted(std::vector<std::string> paths);
  WorkflowStepCompletionHandlerDelegate* workflowStepCompletionHandler = nullptr;

 private:
  AppStateData& state_;
  IDialogProvider& dialogs_;
  UserDefaults& defaults_;
};

// Settings keys of the window.
inline constexpr const char* kLastSourceFolderKey = "LastSourceFolder";
inline constexpr const char* kLastDestinationFolderKey = "LastDestinationFolder";
inline constexpr const char* kHideEmptyFoldersKey = "HideEmptyFolders";
inline constexpr const char* kOutputFormatKey = "OutputFormat";  // the window's last output choice

// Where a chooser opens: the remembered folder when it still is a folder
// outside the kernel's pseudo file systems, else the fallback when it is a
// folder, else none (the chooser's own default).
std::string ChooserStartFolder(const std::string& remembered, const std::string& fallback);

// The files named by the window's arguments (after the program's name, Qt's
// options taken out): their bytes as given, options left out, each made
// absolute and normalised lexically.
std::vector<std::string> CommandLineFiles(const std::vector<std::string>& args);

class MainWindowController : public WorkflowStepCompletionHandlerDelegate {
 public:
  MainWindowController(AppStateData& state, StoreContentViewController& stores, ProgressViewController& progress,
                       ReportWindowController& report, OpenDatabaseWindowController& openFiles,
                       FeedbackViewController& feedback, IDialogProvider& dialogs, IWorkspace& workspace,
                       UserDefaults& defaults);

  // The output choice's target format code.
  static std::int32_t TargetFormatKey(std::int32_t outputFormatIndex);

  void awakeFromNib();
  void clickConvert();
  void startExport();
  void chooseSavePath();
  void savePanelDidEnd(const std::optional<std::string>& folder);
  void workflowStepCompleted(WorkflowParticipant& sender) override;
  static bool panelShouldEnableURL(const std::string& path);
  // Why converted data cannot be saved in a folder; empty when it can.
  static std::string saveFolderRefusal(const std::string& path);

  // The import guide of an output format, when it has one.
  void openImportGuide(std::int32_t outputFormatIndex);
  void openAppleImportGuide() { openImportGuide(OrvaneMIMEEngineCommon::OutputFormatAppleMailArchive); }
  void openTBImportGuide() { openImportGuide(OrvaneMIMEEngineCommon::OutputFormatEML); }
  void openOutlookImportGuide() { openImportGuide(OrvaneMIMEEngineCommon::OutputFormatEntourageArchive); }
  void openUserGuide() { openResource("Help - Lanterra.pdf"); }
  static bool HasResource(const std::string& name);

  // A run or its report is under way: nothing may change the files, the
  // options or start another run until the report is closed.
  bool isLocked() const { return progress_.isRunning() || reportOpen_; }
  // Told on the main thread when isLocked() may have changed.
  std::function<void()> onLockChanged;

  std::int32_t outputFormatIndex() const { return outputFormatIndex_; }
  void setOutputFormatIndex(std::int32_t index);

  std::string appName, aboutTitle, hideTitle, quitTitle;
  std::string versionText;  // "Version 1.2.0 (build 345)", for About
  bool feedbackHidden = false;
  OnlyIntegerValueFormatter maxPSTSizeFormatter;
  // The clock of the feedback offer (tests move it).
  std::function<std::int64_t()> now;

 private:
  void openResource(const std::string& name);
  void lockChanged();

  AppStateData& state_;
  StoreContentViewController& stores_;
  ProgressViewController& progress_;
  ReportWindowController& report_;
  OpenDatabaseWindowController& openFiles_;
  FeedbackViewController& feedback_;
  IDialogProvider& dialogs_;
  IWorkspace& workspace_;
  UserDefaults& defaults_;
  std::int32_t outputFormatIndex_ = OrvaneMIMEEngineCommon::OutputFormatEML;
  bool reportOpen_ = false;  // from the run's end until the report's OK
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // for what a helper program tells later
};

// Every controller of the window, wired together.
struct AppControllers {
  AppControllers(ISheetHost& sheets, IDialogProvider& dialogs, IWorkspace& workspace, UserDefaults& defaults);
  ~AppControllers();
  // Cancels a load, a run or a send; waits for the load's and the run's
  // threads, and for a send no longer than its short grace.
  void shutdown();

  AppStateData state;
  FolderViewController folders;
  LoadingProgressController loading;
  ProgressViewController progress;
  StoreContentViewController stores;
  ReportWindowController report;
  FeedbackViewController feedback;
  OpenDatabaseWindowController openFiles;
  MainWindowController main;
};

}  // namespace OrvaneConverter
