// One rule gives a run's (or a file's) status line, the report's outcome, the
// four-code status and the exit code from what it counted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stores/RunStatus.h"

namespace OrvaneMIMEEngineCommon {
namespace {

const std::wstring kSuccess = L"Operation completed successfully.";
const std::wstring kWarnings = L"Operation completed with warnings. Please look for WARNING in export log emitted above.";
const std::wstring kErrors = L"Operation completed with errors. Please look for ERROR in export log emitted above.";
const std::wstring kCancelled = L"Operation canceled by user.";

TEST(RunStatus, FollowsFromTheCounts) {
  struct Row {
    const char* name;
    RunCounts counts;
    RunOutcome outcome;
    int exitCode;
    ExportStatus status;
    const std::wstring& logText;
  };
  const std::vector<Row> rows = {
      {"nothing to write", {}, RunOutcome::Success, 0, ExportSuccess, kSuccess},
      {"all written", {.written = 5}, RunOutcome::Success, 0, ExportSuccess, kSuccess},
      // Warnings: every item written, something told.
      {"written incomplete", {.written = 5, .incomplete = 1}, RunOutcome::Warnings, 3, ExportCompletedWithFailures,
       kWarnings},
      {"a damaged file read whole", {.written = 1, .filesInPart = 1}, RunOutcome::Warnings, 3,
       ExportCompletedWithFailures, kWarnings},
      {"damage told in a file's block", {.written = 1, .warned = true}, RunOutcome::Warnings, 3,
       ExportCompletedWithFailures, kWarnings},
      {"lines of the log lost", {.written = 1, .logIncomplete = true}, RunOutcome::Warnings, 3,
       ExportCompletedWithFailures, kWarnings},
      // Items lost: "few emails skipped"; ERROR pointed at only where one stands.
      {"an item failed", {.written = 4, .failed = 1, .filesInPart = 1, .errorLogged = true}, RunOutcome::ItemsLost, 3,
       ExportCompletedWithFailures, kErrors},
      {"an item skipped", {.written = 4, .skipped = 1, .warned = true}, RunOutcome::ItemsLost, 3,
       ExportCompletedWithFailures, kWarnings},
      {"an item failed without an ERROR line", {.written = 4, .failed = 1}, RunOutcome::ItemsLost, 3,
       ExportCompletedWithFailures, kWarnings},
      {"the disk filled after items were written",
       {.written = 19, .failed = 52, .filesNotConverted = 2, .filesInPart = 1, .stopped = true, .errorLogged = true},
       RunOutcome::ItemsLost, 2, ExportError, kErrors},
      // Errors that cost no counted item.
      {"a file not loaded beside one written", {.written = 71, .filesNotLoaded = 1, .errorLogged = true},
       RunOutcome::Errors, 2, ExportError, kErrors},
      // The graver state is told: a whole file lost outranks items lost in another.
      {"a file not loaded beside items skipped",
       {.written = 196, .skipped = 16, .filesNotLoaded = 1, .filesInPart = 1, .warned = true, .errorLogged = true},
       RunOutcome::Errors, 2, ExportError, kErrors},
      {"a file not loaded beside items failed",
       {.written = 3, .failed = 2, .filesNotLoaded = 1, .filesInPart = 1, .errorLogged = true}, RunOutcome::Errors, 2,
       ExportError, kErrors},
      {"a file not converted beside one written", {.written = 1, .filesNotConverted = 1, .errorLogged = true},
       RunOutcome::Errors, 3, ExportCompletedWithFailures, kErrors},
      {"an ERROR line alone", {.written = 3, .incomplete = 3, .errorLogged = true}, RunOutcome::Errors, 3,
       ExportCompletedWithFailures, kErrors},
      {"the root gone between files", {.written = 2, .filesNotConverted = 1, .stopped = true, .errorLogged = true},
       RunOutcome::Errors, 2, ExportError, kErrors},
      // Nothing written of what was to be written.
      {"every item failed", {.failed = 2, .filesNotConverted = 1, .errorLogged = true}, RunOutcome::Failed, 2,
       ExportError, kErrors},
      {"the only file not loaded", {.filesNotLoaded = 1, .errorLogged = true}, RunOutcome::Failed, 2, ExportError,
       kErrors},
      {"the only file not converted", {.filesNotConverted = 1, .errorLogged = true}, RunOutcome::Failed, 2,
       ExportError, kErrors},
      {"stopped before the first item", {.stopped = true, .errorLogged = true}, RunOutcome::Failed, 2, ExportError,
       kErrors},
      {"every item skipped", {.skipped = 3, .warned = true}, RunOutcome::ItemsLost, 3, ExportCompletedWithFailures,
       kWarnings},
      // A cancel is told as such; a file not loaded, or an error that cut the run short, still exits 2.
      {"cancelled", {.written = 2, .filesNotConverted = 1, .cancelled = true}, RunOutcome::Cancelled, 1,
       ExportCancelled, kCancelled},
      {"cancelled before anything was written", {.failed = 1, .cancelled = true, .errorLogged = true},
       RunOutcome::Cancelled, 1, ExportCancelled, kCancelled},
      {"cancelled beside a file not loaded", {.written = 4, .filesNotLoaded = 1, .cancelled = true, .errorLogged = true},
       RunOutcome::Cancelled, 2, ExportError, kCancelled},
      {"cancelled after an error", {.written = 4, .cancelled = true, .stopped = true, .errorLogged = true},
       RunOutcome::Cancelled, 2, ExportError, kCancelled},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const RunStatus status = DecideRunStatus(row.counts);
    EXPECT_EQ(status.outcome, row.outcome);
    EXPECT_EQ(status.exitCode, row.exitCode);
    EXPECT_EQ(status.status, row.status);
    EXPECT_EQ(status.logText, row.logText);
  }
}

// Whatever else stands, an ERROR line never ends in a plain success or exit 0,
// and "look for ERROR" never stands without one.
TEST(RunStatus, AnErrorLineIsNeverASuccessAndNoneIsNeverPointedAt) {
  for (int bits = 0; bits < 1 << 10; ++bits) {
    RunCounts counts;
    counts.written = bits & 1 ? 3 : 0;
    counts.incomplete = bits & 2 ? 1 : 0;
    counts.failed = bits & 4 ? 1 : 0;
    counts.skipped = bits & 8 ? 1 : 0;
    counts.filesNotLoaded = bits & 16 ? 1 : 0;
    counts.filesNotConverted = bits & 32 ? 1 : 0;
    counts.cancelled = bits & 64;
    counts.stopped = bits & 128;
    counts.warned = bits & 256;
    counts.errorLogged = bits & 512;
    SCOPED_TRACE(bits);
    const RunStatus status = DecideRunStatus(counts);
    if (counts.errorLogged) {
      EXPECT_NE(status.outcome, RunOutcome::Success);
      EXPECT_NE(status.exitCode, RunExitSuccess);
    } else {
      EXPECT_EQ(status.logText.find(L"ERROR"), std::wstring::npos);
    }
    if (status.outcome == RunOutcome::Failed) {
      EXPECT_EQ(counts.written, 0);
    }
    if (status.outcome == RunOutcome::ItemsLost) {
      EXPECT_GT(counts.failed + counts.skipped, 0);
    }
    if (counts.filesNotLoaded > 0) {
      EXPECT_EQ(status.exitCode, RunExitError);
      // Never told as mere items lost, whatever else was lost.
      EXPECT_NE(status.outcome, RunOutcome::ItemsLost);
    }
    // The log's status line says what the title says: no success beside a
    // title of loss, no loss beside a title of success.
    EXPECT_EQ(status.outcome == RunOutcome::Success, status.logText == L"Operation completed successfully.");
    EXPECT_EQ(status.outcome == RunOutcome::Cancelled, status.logText == L"Operation canceled by user.");
    if (status.outcome == RunOutcome::Errors && counts.errorLogged) {
      EXPECT_EQ(status.logText.find(L"Operation completed with errors."), 0u);
    }
    if (status.outcome == RunOutcome::Warnings) {
      EXPECT_EQ(status.logText.find(L"Operation completed with warnings."), 0u);
    }
  }
}

}  // namespace
}  // namespace OrvaneMIMEEngineCommon
