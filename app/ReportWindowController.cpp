#include "app/ReportWindowController.h"

#include "app/RunReport.h"
#include "core/Bundle.h"
#include "core/PathDisplay.h"
#include "core/TextConversion.h"
#include "stores/OutputFormats.h"

namespace OrvaneConverter {

using OrvaneMIMEEngineCommon::FindOutputFormatByTargetKey;
using OrvaneMIMEEngineCommon::OutputFormat;
using OrvaneMIMEEngineCommon::PathToDisplayUTF8;
using OrvaneStringUtilities::WStringToUTF8;

void ReportWindowController::beginReport() {
  report = state_.briefReport;
  places_ = state_.outputPlaces ? state_.outputPlaces() : OutputPlaces();
  tellPlaces();
  OutcomeFor(state_.exportOutcome, statusImage, reportTitle);
  sheets_.BeginSheet(SheetKind::Report);
}

void ReportWindowController::checkPlaces() {
  // The user may have moved the output while the run went on, or after it
  // while an alert held the sheet back: it never names a folder or a log that
  // is no longer there. Asked once as the sheet opens; what the buttons need
  // later is in the marks.
  if (state_.outputPlaces) places_ = state_.outputPlaces();
  state_.outputPlaces = nullptr;  // lets go of the output root and the log
  tellPlaces();
}

void ReportWindowController::tellPlaces() {
  FootersFor(state_.exportPath, state_.logReportPath, state_.logReportLoss, state_.logReportMade, footer1, footer2,
             places_);
}

bool ReportWindowController::canLocateOutput() const { return places_.root.state == OutputPlace::InPlace; }

bool ReportWindowController::canOpenLogReport() const {
  return state_.logReportMade && places_.log.state == OutputPlace::InPlace;
}

void ReportWindowController::open(const std::string& path, const char* missing, const char* what) {
  workspace_.OpenFile(path, [this, path, missing, what, alive = std::weak_ptr<bool>(alive_)] {
    if (alive.expired() || !dialogs) return;
    AlertSpec alert;
    alert.message = missing;
    alert.informative = std::string(what) + "\n\n" + path;
    alert.buttons = {"Ok"};
    dialogs->ShowAlert(alert);
  });
}

// The alert of a button whose folder or file is no longer where the run made it.
static void TellGone(IDialogProvider* dialogs, const char* message, const std::string& footer) {
  if (!dialogs) return;
  AlertSpec alert;
  alert.message = message;
  alert.informative = footer;
  alert.buttons = {"Ok"};
  dialogs->ShowAlert(alert);
}

void ReportWindowController::locateOutput() {
  if (canLocateOutput()) places_.root = PlaceOfMarked(state_.exportPath, places_.rootMark);
  if (!canLocateOutput()) {
    places_.log = places_.root;  // the log goes with its folder
    tellPlaces();
    TellGone(dialogs, "The converted data cannot be shown.", footer1);
    return;
  }
  open(state_.exportPath, "No file manager was found to show the converted data.", "The converted data is at:");
}

void ReportWindowController::openLogReport() {
  if (canOpenLogReport()) places_.log = PlaceOfMarked(state_.logReportPath, places_.logMark);
  if (!canOpenLogReport()) {
    tellPlaces();
    TellGone(dialogs, "The log report cannot be opened.", footer2);
    return;
  }
  open(state_.logReportPath, "No application was found to open the log report.", "The log report is at:");
}

void ReportWindowController::clickOk() {
  state_.outputPlaces = nullptr;  // lets go of the output root, where no sheet opened to do it
  sheets_.EndSheet(SheetKind::Report);
  if (workflowStepHandler) workflowStepHandler->workflowStepCompleted(*this);
}

std::string ReportWindowController::helpGuidePath() const {
  const OutputFormat* format = FindOutputFormatByTargetKey(state_.targetFormatKey);
  if (!format || !format->guide) return std::string();
  return OrvaneMIMEEngineCommon::FindResource(format->guide, "");
}

void ReportWindowController::launchHelpGuide() {
  const std::string path = helpGuidePath();
  if (!path.empty()) open(path, "No application to open PDF documents was found.", "The import guide is at:");
}

}  // namespace OrvaneConverter
