#pragma once
// What a run, or one file of it, came to: one rule over its counts gives the
// status line that ends its log (or the file's block), the report's outcome,
// the four-code status and the exit code.
#include <cstdint>
#include <string>

#include "assets/AssetTypes.h"

namespace OrvaneMIMEEngineCommon {

// Exit codes of a headless run; bad arguments (64) are told before any run.
enum RunExitCode : int {
  RunExitSuccess = 0,
  RunExitCancelled = 1,
  RunExitError = 2,        // a file not loaded, a run that could not go on, or one that wrote nothing
  RunExitItemsFailed = 3,  // items failed, skipped or written incomplete, or other warnings
};

// What the rule is given. Files count only for a whole run.
struct RunCounts {
  std::int64_t written = 0;            // items written, whole or not
  std::int64_t incomplete = 0;         // of them, those written with parts left out
  std::int64_t failed = 0;             // items not converted
  std::int64_t skipped = 0;            // items left out on purpose
  std::int64_t filesNotLoaded = 0;
  std::int64_t filesNotConverted = 0;  // loaded, nothing of them written
  std::int64_t filesInPart = 0;        // some of them written, or read past their damage
  bool cancelled = false;              // the user stopped it
  bool stopped = false;                // an error ended it, or a file's conversion, before its end
  bool warned = false;                 // warnings stand that no count shows (a WARNING line in a file's block)
  bool errorLogged = false;            // the log holds an ERROR line
  bool logIncomplete = false;          // lines of the log could not be written
};

// The report's outcomes, each with its own title.
enum class RunOutcome : std::int32_t {
  Success,    // everything written whole
  Warnings,   // every item written, some with warnings
  Errors,     // a file not loaded beside others written, or errors that cost no counted item
  ItemsLost,  // items failed or were skipped
  Failed,     // nothing written, and something was lost
  Cancelled,
};

struct RunStatus {
  RunOutcome outcome = RunOutcome::Success;
  ExportStatus status = ExportSuccess;
  int exitCode = RunExitSuccess;
  std::wstring logText;  // the log's status line: "look for ERROR" only when an ERROR line stands
};

// The rule, the one source of the report's title and of the status line that
// ends the log or a file's block. "Failed" only when nothing was written; a
// file not loaded outranks items lost ("with errors"); "few emails skipped"
// only when items failed or were skipped; an ERROR line, a WARNING line, a
// file not loaded and an error that ended the run never give a plain success.
RunStatus DecideRunStatus(const RunCounts& counts);

}  // namespace OrvaneMIMEEngineCommon
