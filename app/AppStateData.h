#pragma once
// The workflow state the controllers hand each other. Main thread only: the
// export and loading threads take their inputs by value and post results back.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/ExportRun.h"

namespace OrvaneConverter {

class FolderNodeData;

struct AppStateData {
  std::vector<std::string> sourceStorePaths;                     // the open-files chooser's choice
  std::vector<std::shared_ptr<FolderNodeData>> selectedItems;  // the ticked folders at Convert
  bool mergeContacts = false;
  bool mergeCalendar = false;
  std::int32_t targetFormatKey = 0;
  std::vector<FileNotes> selectionNotes;  // what the selection leaves out of each file, for the log
  std::vector<std::shared_ptr<OrvaneMIMEEngineCommon::IAssetStore>> openStores;  // the files loaded, in order
  std::string exportPath;     // the destination, then the run's output root
  std::string logReportPath;  // the run's log file
  std::wstring logReportLoss;  // what of it is not at that path; empty when it is whole
  bool logReportMade = true;   // false: there is no log at that path (logReportLoss says why)
  // Where the output root and the log stand now (ExportOutcome::placesNow); held
  // from the run's end until its report is closed, so the root is not kept busy longer.
  std::function<OutputPlaces()> outputPlaces;
  std::wstring briefReport;   // the run's lines for the report
  OrvaneMIMEEngineCommon::ExportStatus exportResult = OrvaneMIMEEngineCommon::ExportSuccess;
  OrvaneMIMEEngineCommon::RunOutcome exportOutcome = OrvaneMIMEEngineCommon::RunOutcome::Success;  // the report's title

  // Forgets everything.
  void resetData() { *this = AppStateData(); }
};

}  // namespace OrvaneConverter
