#include "stores/RunStatus.h"

namespace OrvaneMIMEEngineCommon {

namespace {

RunOutcome OutcomeOf(const RunCounts& c) {
  const bool filesLost = c.filesNotLoaded > 0 || c.filesNotConverted > 0;
  if (c.cancelled) return RunOutcome::Cancelled;
  if (c.written == 0 && (c.failed > 0 || filesLost || c.stopped)) return RunOutcome::Failed;
  // A whole file lost outweighs items lost in the files that loaded: the
  // title then tells what the exit code and the log's ERROR line tell.
  if (c.filesNotLoaded > 0) return RunOutcome::Errors;
  if (c.failed > 0 || c.skipped > 0) return RunOutcome::ItemsLost;
  if (c.errorLogged || filesLost || c.stopped) return RunOutcome::Errors;
  if (c.incomplete > 0 || c.filesInPart > 0 || c.warned || c.logIncomplete) return RunOutcome::Warnings;
  return RunOutcome::Success;
}

int ExitCodeOf(RunOutcome outcome, const RunCounts& c) {
  // A file that did not load, or an error that cut the run short, outweighs a cancel.
  if (outcome == RunOutcome::Failed || c.filesNotLoaded > 0 || c.stopped) return RunExitError;
  if (outcome == RunOutcome::Cancelled) return RunExitCancelled;
  // A file not converted beside files written is a loss like a lost item.
  return outcome == RunOutcome::Success ? RunExitSuccess : RunExitItemsFailed;
}

}  // namespace

RunStatus DecideRunStatus(const RunCounts& counts) {
  RunStatus status;
  status.outcome = OutcomeOf(counts);
  status.exitCode = ExitCodeOf(status.outcome, counts);
  switch (status.exitCode) {
    case RunExitSuccess: status.status = ExportSuccess; break;
    case RunExitCancelled: status.status = ExportCancelled; break;
    case RunExitError: status.status = ExportError; break;
    default: status.status = ExportCompletedWithFailures; break;
  }
  if (status.outcome == RunOutcome::Cancelled)
    status.logText = L"Operation canceled by user.";
  else if (counts.errorLogged)
    status.logText = L"Operation completed with errors. Please look for ERROR in export log emitted above.";
  else if (status.outcome != RunOutcome::Success)
    status.logText = L"Operation completed with warnings. Please look for WARNING in export log emitted above.";
  else
    status.logText = L"Operation completed successfully.";
  return status;
}

}  // namespace OrvaneMIMEEngineCommon
