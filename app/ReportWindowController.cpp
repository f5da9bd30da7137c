#include "app/ReportWindowController.h"

#include "core/Bundle.h"
#include "core/PathDisplay.h"
#include "core/TextConversion.h"
#include "stores/OutputFormats.h"

namespace OrvaneConverter {

using OrvaneMIMEEngineCommon::FindOutputFormatByTargetKey;
using OrvaneMIMEEngineCommon::OutputFormat;

bool ReportWindowController::OutcomeFor(OrvaneMIMEEngineCommon::ExportStatus status, std::int64_t itemsLost,
                                        std::string& image, std::string& title) {
  using namespace OrvaneMIMEEngineCommon;
  switch (status) {
    case ExportSuccess: image = "Success.png"; title = "Operation Completed Successfully."; return true;
    case ExportCancelled: image = "Cancel.png"; title = "Operation aborted. Data was Partially exported."; return true;
    case ExportError: image = "FatalError.png"; title = "Operation failed."; return true;
    case ExportCompletedWithFailures:
      image = "Error.png";
      // Every item written (a damaged file read whole, items written with parts
      // left out): warnings, not lost items.
      title = itemsLost > 0 ? "Operation Completed but few emails skipped." : "Operation Completed with warnings.";
      return true;
  }
  return false;
}

void ReportWindowController::FootersFor(const std::string& exportPath, const std::string& logPath,
                                        const std::wstring& logLoss, bool logMade, std::string& footer1,
                                        std::string& footer2) {
  using OrvaneMIMEEngineCommon::PathToDisplayUTF8;
  footer1 = "Converted Data is saved at following path:\n" + PathToDisplayUTF8(exportPath);
  // Never "saved" when lines of it are not there: the reader is told what is missing.
  if (!logMade)
    footer2 = "The detailed Log Report is missing: " +
              (logLoss.empty() ? std::string("it could not be made") : OrvaneMIMEEngineCommon::WStringToUTF8(logLoss)) +
              ".\nIt was to be saved at following path:\n" + PathToDisplayUTF8(logPath);
  else if (logLoss.empty())
    footer2 = "A detailed Log Report is saved at following path:\n" + PathToDisplayUTF8(logPath);
  else
    footer2 = "The detailed Log Report is not whole: " + OrvaneMIMEEngineCommon::WStringToUTF8(logLoss) +
              ".\nIt was written at following path:\n" + PathToDisplayUTF8(logPath);
}

void ReportWindowController::beginReport() {
  report = state_.briefReport;
  FootersFor(state_.exportPath, state_.logReportPath, state_.logReportLoss, state_.logReportMade, footer1, footer2);
  OutcomeFor(state_.exportResult, state_.exportItemsLost, statusImage, reportTitle);
  sheets_.BeginSheet(SheetKind::Report);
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

void ReportWindowController::locateOutput() {
  open(state_.exportPath, "No file manager was found to show the converted data.", "The converted data is at:");
}

void ReportWindowController::openLogReport() {
  open(state_.logReportPath, "No application was found to open the log report.", "The log report is at:");
}

void ReportWindowController::clickOk() {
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
