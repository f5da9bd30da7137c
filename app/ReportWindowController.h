#pragma once
// The report sheet: the run's outcome, its brief report and where the data
// and the log are.
#include <cstdint>
#include <memory>
#include <string>

#include "app/AppStateData.h"
#include "app/RunReport.h"
#include "app/WindowLayer.h"
#include "app/Workflow.h"

namespace OrvaneConverter {

class ReportWindowController : public WorkflowParticipant {
 public:
  ReportWindowController(AppStateData& state, ISheetHost& sheets, IWorkspace& workspace)
      : state_(state), sheets_(sheets), workspace_(workspace) {}

  void beginReport();
  // Tells in the footers where the output and the log are now, then lets go of
  // the output, so that nothing of the run keeps its drive busy while the sheet
  // is up. Called as the sheet opens, which may be later than beginReport: an
  // alert up when the run ended holds the sheet back until it is closed.
  void checkPlaces();
  // Whether the output and the log were found in place, for their buttons.
  bool canLocateOutput() const;
  bool canOpenLogReport() const;
  // Each opens only the very folder or log the run made, found in place once
  // more; else the footers and an alert tell what became of it.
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
  // The footers from places_.
  void tellPlaces();
  // Where the output and the log were found last.
  OutputPlaces places_;

  IWorkspace& workspace_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // for what a helper program tells later
};

}  // namespace OrvaneConverter
