#pragma once
// The report sheet: the run's outcome, its brief report and where the data
// and the log are.
#include <cstdint>
#include <memory>
#include <string>

#include "app/AppStateData.h"
#include "app/WindowLayer.h"
#include "app/Workflow.h"

namespace OrvaneConverter {

class ReportWindowController : public WorkflowParticipant {
 public:
  ReportWindowController(AppStateData& state, ISheetHost& sheets, IWorkspace& workspace)
      : state_(state), sheets_(sheets), workspace_(workspace) {}

  void beginReport();
  // Tells in the footers where the output and the log are now. Called as the
  // sheet opens, which may be later than beginReport: an alert up when the run
  // ended holds the sheet back until it is closed.
  void checkPlaces();
  void locateOutput();
  void openLogReport();
  void clickOk();
  // Opens the import guide of the last run's output.
  void launchHelpGuide();
  // The import guide of the last run's output when it ships; empty when there is none.
  std::string helpGuidePath() const;

  std::string statusImage = "Success.png";
  std::string reportTitle;
  std::wstring report;
  std::string footer1;
  std::string footer2;
  WorkflowStepCompletionHandlerDelegate* workflowStepHandler = nullptr;
  // Where it tells that no application took the output, the log or a guide.
  IDialogProvider* dialogs = nullptr;

 private:
  AppStateData& state_;
  ISheetHost& sheets_;
  void open(const std::string& path, const char* missing, const char* what);

  IWorkspace& workspace_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // for what a helper program tells later
};

}  // namespace OrvaneConverter
