#pragma once
// One export run, without any window: makes the output root and the
// conversion log, groups the selected folders by store, converts each store
// through the export driver with the provider of the chosen output format,
// and answers the run's outcome. The desktop front end wraps it with its
// sheets (through ExportRunHost); the command line runs it as it is.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/RunReport.h"
#include "assets/IAssetFolder.h"
#include "assets/IOutputStoreProvider.h"
#include "core/ProgressPresenter.h"
#include "stores/ConversionDriver.h"
#include "stores/RunStatus.h"

namespace OrvaneMIMEEngineCommon {
class OrvaneLogger;
namespace OVFileSystem {
class OutputAnchor;
}
}  // namespace OrvaneMIMEEngineCommon

namespace OrvaneConverter {

using OrvaneMIMEEngineCommon::IAssetFolder;
using OrvaneMIMEEngineCommon::ICancelableProgressPresenter;
using OrvaneMIMEEngineCommon::IOutputStoreProvider;

// Conversion threads when none are chosen: ORV_THREADS (1 to 256) when set, else the default.
unsigned DefaultConversionThreads();

// A file of a run that was not converted, or not to its end, and why.
struct UnconvertedFile {
  enum Kind { NotLoaded, NotConverted, Partly };
  std::string path;     // as the system names it: shown escaped
  Kind kind = NotConverted;
  std::wstring reason;  // "Operation canceled by user", "No space left on device", ...
};

// What a whole run did, over all its files.
struct RunTotals {
  OrvaneMIMEEngineCommon::ExportStatus status = OrvaneMIMEEngineCommon::ExportSuccess;  // Status()'s, once settled
  std::int64_t files = 0;   // every file of the run, converted or not
  std::int64_t processed = 0;
  std::int64_t incomplete = 0;
  std::int64_t failed = 0;
  std::int64_t skipped = 0;
  std::vector<UnconvertedFile> unconverted;  // in the run's order; load failures first
  bool errorLogged = false;    // the log holds an ERROR line, or its summary will
  bool cancelled = false;      // the user stopped the run
  bool stopped = false;        // an error ended the run, or a file's conversion, before its end
  bool warned = false;         // a file's own block ended with warnings
  bool logIncomplete = false;  // lines of the log could not be written

  // The counts the run's status follows from.
  OrvaneMIMEEngineCommon::RunCounts Counts() const;
  // What the run came to: its status line, the report's outcome, its exit code.
  OrvaneMIMEEngineCommon::RunStatus Status() const { return OrvaneMIMEEngineCommon::DecideRunStatus(Counts()); }
};

// The lines that end the log and the report of a run over at least one file:
// a black-square line, the files, the run's status text, its four item totals,
// and the files not converted (or not to their end) with why: an ERROR line
// each for a file not loaded or not converted, unless a cancel left it.
std::vector<std::wstring> RunSummaryLines(const RunTotals& totals);

// Lines about one file for the report and the log, written under that file's
// own lines (after the last file's when none of its folders is converted).
struct FileNotes {
  std::shared_ptr<OrvaneMIMEEngineCommon::IAssetStore> store;
  std::vector<std::wstring> lines;
};

// What the user chose.
struct ExportOptions {
  std::string destination;                              // the folder "Converted Data" goes into
  std::int32_t outputFormatIndex = 2;                   // an OutputFormatIndex; unknown values mean EML
  bool mergeContacts = false;
  bool mergeCalendar = false;
  std::vector<std::shared_ptr<IAssetFolder>> folders;  // the selection, in display order
  // Threads that convert: while one writes the items in order, the others
  // open and render the next ones. 0: DefaultConversionThreads(). 1: item
  // after item on the run's thread.
  unsigned threads = 0;
  // The workers start with the first folder of this many items (tests: 0, always).
  std::int64_t itemsWorthWorkers = OrvaneMIMEEngineCommon::kItemsWorthWorkers;
  // Files the caller could not load: not converted, and listed so.
  std::vector<UnconvertedFile> notLoaded;
  // The files loaded for the run, in their order. One whose folder tree offers
  // no folder at all (its root or hierarchy unreadable) gets its block in the
  // log all the same, and counts as not converted when it is damaged; one
  // whose folders were just not selected is left to `notes`.
  std::vector<std::shared_ptr<OrvaneMIMEEngineCommon::IAssetStore>> stores;
  // Lines about the files, each file's under its own lines.
  std::vector<FileNotes> notes;
  // Makes the provider of a store instead of the output format's own (tests).
  std::function<std::shared_ptr<IOutputStoreProvider>(std::int32_t formatIndex, const std::string& root)>
      makeProvider;
};

// What the run left for the report.
struct ExportOutcome {
  // The run's, as totals.Status() gives it.
  OrvaneMIMEEngineCommon::ExportStatus status = OrvaneMIMEEngineCommon::ExportSuccess;
  std::string outputRoot;    // the "Converted Data" folder made
  std::string logPath;       // "Detailed Conversion Report.txt" in it
  std::wstring reportText;   // the lines logged for the report
  std::wstring logLoss;      // the log's lines that could not be written (OrvaneLogger::GetLossText); empty: none
  bool logMade = false;      // false: there is no log at logPath, and logLoss says why
  bool rootCreated = false;  // false: nothing was converted and there is no log
  RunTotals totals;          // the whole run's counts, as its summary gives them
  // Where the root and the log stand when called, each against what the run
  // made, as the output tree that holds the root answers, with their marks
  // where in place: the root's tree and the log are held open while this
  // lives, so a folder made at its path later is never taken for it; the
  // report lets go of it once asked. Empty when the root could not be made.
  std::function<OutputPlaces()> placesNow;
  // What placesNow answered at the run's end, before its summary was logged: for a report made
  // at once. Null when the root could not be held.
  std::shared_ptr<const OutputPlaces> placesAtEnd;
};

// The window side of a run; every operation does nothing by default.
class ExportRunHost {
 public:
  virtual ~ExportRunHost() = default;
  // The output root cannot be made (`error`: the system's error code, 0 when
  // none is known): the run ends without a log.
  virtual void ReportRootFailure(const std::string& outputRoot, int error) {
    (void)outputRoot;
    (void)error;
  }
  // The log exists and conversion starts.
  virtual void BeginProgress() {}
  // The import guide of the output format, due once per process.
  virtual void OpenGuide(const std::string& documentName) { (void)documentName; }
  // The run is over.
  virtual void EndProgress() {}
};

class ExportRun {
 public:
  ExportRun(ExportOptions options, std::shared_ptr<ICancelableProgressPresenter> presenter,
            std::shared_ptr<ExportRunHost> host = nullptr);

  // Never throws: every failure inside is logged and makes the status 2.
  ExportOutcome Run();

  // True when this build can write the output format's e-mail.
  static bool IsFormatAvailable(std::int32_t outputFormatIndex);

 private:
  // The provider of the stores at `root`, made and written through `folder` (the run's output folder).
  std::shared_ptr<IOutputStoreProvider> MakeProvider(
      std::int32_t formatIndex, const std::string& root,
      const std::shared_ptr<OrvaneMIMEEngineCommon::OVFileSystem::OutputAnchor>& folder, std::string& guide);

  // The steps of Run, in order; each logs what fails in it and goes on.
  struct RunState;
  // Makes the output root and holds it; false when it cannot be made (told to the host).
  bool CreateOutputRoot(RunState& run);
  // Makes the log and groups the selected folders by store; a failure leaves no group.
  void OpenLogAndGroupFolders(RunState& run);
  // Adds the files of `stores` whose tree offers no folder, each after the file before it.
  void AddFilesWithoutFolders(RunState& run);
  // Converts store after store until one stops the run.
  void ConvertStores(RunState& run);
  // Whether the output root still takes a new file (in place, taking new
  // entries); if not, why is noted. Asked only when a file is still to come.
  bool OutputTakesAnotherFile(RunState& run);
  // Whether the output root still stands where the run made it; if not, why is noted.
  bool RootStillInPlace(RunState& run);
  // At the run's end: the log moved, removed or replaced since it was made
  // took the lines written to it since, which count as lines of the log lost.
  void CheckLogAtEnd(RunState& run);
  // Converts one store and closes its output; never throws.
  struct StoreConversion;
  StoreConversion ConvertStore(RunState& run, const std::shared_ptr<OrvaneMIMEEngineCommon::IAssetStore>& store,
                               const std::vector<std::shared_ptr<IAssetFolder>>& folders);
  // Adds what one store came to to the run's totals and names it when it was not
  // converted whole; false when the run ends with it.
  bool CountStore(RunState& run, const std::shared_ptr<OrvaneMIMEEngineCommon::IAssetStore>& store,
                  const std::string& path, const StoreConversion& converted);
  // How a file converted is named among the files not converted whole
  // (false: it was converted whole), and in `cause` why the run ends with it.
  static bool EntryOf(const std::string& path, const StoreConversion& converted, UnconvertedFile& entry,
                      std::wstring& cause);
  // Asks every earlier file's output once more at the run's end (the last
  // file's own end asked its output just before): items of an earlier file
  // whose output was moved, removed or replaced since count failed, and that
  // file is converted in part.
  void CheckOutputsAtEnd(RunState& run);
  void CheckEachOutput(RunState& run);
  // The notes about a store, as lines for the log.
  std::vector<OrvaneMIMEEngineCommon::ILogger::Line> NotesOf(
      const std::shared_ptr<OrvaneMIMEEngineCommon::IAssetStore>& store) const;
  // The stores the run did not reach, named with why it stopped.
  void NameFilesNotReached(RunState& run);
  // The run's status from what it converted and what it could not load.
  void SettleStatus(RunState& run);
  // The notes of files not converted at all, then the run's summary, at the log's end.
  void LogTheRest(RunState& run);

  ExportOptions options_;
  std::shared_ptr<ICancelableProgressPresenter> presenter_;
  std::shared_ptr<ExportRunHost> host_;
  std::vector<std::int32_t> mergeTypeList_;
  std::vector<std::int32_t> defaultFolderTypeList_;
};

// The worse of two run results: error over cancelled over items failed over success.
OrvaneMIMEEngineCommon::ExportStatus WorseExportStatus(OrvaneMIMEEngineCommon::ExportStatus a,
                                                       OrvaneMIMEEngineCommon::ExportStatus b);

// Makes the run's log, "Detailed Conversion Report.txt" in `outputRoot`, through the held folder
// `anchor`; when something else sits under that name (a pipe, a link, a file put there) it is
// left alone and the log takes the next free name ("Detailed Conversion Report (1).txt").
// `logPath` gets the path made. Throws std::system_error when no log can be made.
std::shared_ptr<OrvaneMIMEEngineCommon::OrvaneLogger> CreateRunLog(
    const std::string& outputRoot, const std::shared_ptr<OrvaneMIMEEngineCommon::OVFileSystem::OutputAnchor>& anchor,
    std::string& logPath);

// The folders the folder tree offers with everything ticked, in display
// order: each folder before its sub-folders, without the store's root and
// without journal folders and what lies below them.
std::vector<std::shared_ptr<IAssetFolder>> SelectAllFolders(const std::shared_ptr<IAssetFolder>& root);

// Every import guide is due again, as at the program's start (tests).
void ForgetOfferedGuides();

}  // namespace OrvaneConverter
