/*
 * Checks how ExportProgressPresenter turns a run's calls (totals, folder text, steps, messages,
 * file paths) into what ProgressViewController shows, and in what order the shown fields change.
 * Each test drives a presenter bound to a Sheet's controller, then drains the main queue before
 * reading the display, because the presenter's updates land there only once queued work runs. The
 * tests cover label and percentage arithmetic, field order, held steps under a step interval, and
 * the cancel flag shared with the controller.
 */
#include "app/ExportProgressPresenter.h"

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "app/ProgressViewController.h"

namespace OrvaneConverter {
namespace {

using apptest::RecordingUI;

// A controller with its own state and recording UI, plus every field the controller reported
// changed, in order.
struct Sheet {
  // The callback captures this, so a Sheet must not be copied or moved once built.
  Sheet() { progress.onChanged = [this](ProgressField f) { fields.push_back(f); }; }
  // What reached the sheet.
  const ProgressDisplay& Shown() {
    // Posted updates reach the controller only when the main queue runs, so each first read after
    // presenter calls goes through here.
    OrvaneMIMEEngineCommon::RunMainQueueUntilEmpty();
    return progress.display();
  }
  AppStateData state;
  RecordingUI ui;
  ProgressViewController progress{state, ui, ui, ui};
  std::vector<ProgressField> fields;
};

TEST(ExportProgressPresenter, LabelsAndPercentages) {
  struct Row {
    const char* name;
    bool showTotals;
    std::int64_t overallTotal, doneBefore, folderTotal, steps, unitsPerStep;
    const wchar_t* current;
    const wchar_t* overall;
    double currentPercent, overallPercent;
  };
  // Row "totals": 102 done before plus 3 steps of 1 gives 105 of 250, 42%, and the folder shows 3
  // of 40, 7.5%. Without totals the labels count Step calls, not units: the one call of 102 plus 3
  // calls gives [ 4 ]. The percentages still use units: 6 of 40 is 15%, and 108 of 250 is 43.2%. A
  // zero total gives 0%, and passing the total caps at 100%.
  for (const Row& row : std::vector<Row>{
           // The third item of Inbox (40 items) in a run of 250 with 102 done before.
           {"totals", true, 250, 102, 40, 3, 1, L"Folder: Inbox [ 3 / 40 ]", L"Overall: Items [ 105 / 250 ]", 7.5, 42.0},
           {"no totals counts calls", false, 250, 102, 40, 3, 2, L"Folder: Inbox [ 3 ]", L"Overall: Items [ 4 ]", 15.0,
            43.2},
           {"empty totals give 0", true, 0, 0, 0, 2, 1, L"Folder: Inbox [ 2 / 0 ]", L"Overall: Items [ 2 / 0 ]", 0, 0},
           {"more than the total", true, 40, 0, 40, 45, 1, L"Folder: Inbox [ 45 / 40 ]", L"Overall: Items [ 45 / 40 ]",
            100, 100},
       }) {
    SCOPED_TRACE(row.name);
    Sheet sheet;
    ExportProgressPresenter presenter(sheet.progress, row.showTotals);
    presenter.SetOverallTotal(row.overallTotal);
    // One call for all earlier units, made before the folder's total is set, so they count only
    // toward the overall bar.
    if (row.doneBefore) presenter.Step(row.doneBefore);
    presenter.SetCurrentTotal(row.folderTotal);
    presenter.SetCurrentText(L"Folder: Inbox");
    presenter.SetOverallFoldersText(L"Overall: Folders [ 2 / 5 ]");
    for (int i = 0; i < row.steps; ++i) presenter.Step(row.unitsPerStep);
    const ProgressDisplay& shown = sheet.Shown();
    EXPECT_EQ(shown.currentProgressLabel, row.current);
    EXPECT_EQ(shown.overallItemsLabel, row.overall);
    EXPECT_EQ(shown.overallFoldersLabel, L"Overall: Folders [ 2 / 5 ]");
    EXPECT_DOUBLE_EQ(shown.currentProgressValue, row.currentPercent);
    EXPECT_NEAR(shown.overallProgressValue, row.overallPercent, 1e-9);
  }
}

TEST(ExportProgressPresenter, AFolderShowsWithItsFileAndStepsInOrder) {
  using F = ProgressField;
  Sheet sheet;
  ExportProgressPresenter presenter(sheet.progress, true);
  presenter.SetOverallTotal(10);
  presenter.PostFilePath(L"/a.pst");
  presenter.SetOverallFoldersText(L"Overall: Folders [ 1 / 2 ]");
  presenter.SetCurrentTotal(10);
  presenter.SetCurrentText(L"Folder: A");
  EXPECT_EQ(sheet.Shown().filePath, L"/a.pst");
  EXPECT_EQ(sheet.progress.display().overallFoldersLabel, L"Overall: Folders [ 1 / 2 ]");
  EXPECT_EQ(sheet.progress.display().currentProgressLabel, L"Folder: A [ 0 / 10 ]");
  // The folders line brings the held path and clears the bar (a value and a label). The folder's
  // count then adds a second value and label pair.
  EXPECT_EQ(sheet.fields, (std::vector<F>{F::FilePath, F::OverallFoldersLabel, F::CurrentProgressValue,
                                          F::CurrentProgressLabel, F::CurrentProgressValue, F::CurrentProgressLabel}));

  sheet.fields.clear();
  presenter.Step(1);
  EXPECT_EQ(sheet.Shown().currentProgressLabel, L"Folder: A [ 1 / 10 ]");
  // Each step sends five fields: the current bar first, then the folders line and the overall bar.
  EXPECT_EQ(sheet.fields, (std::vector<F>{F::CurrentProgressValue, F::CurrentProgressLabel, F::OverallFoldersLabel,
                                          F::OverallProgressValue, F::OverallItemsLabel}));

  // The next file's path waits for its first folder.
  sheet.fields.clear();
  // A path posted alone changes nothing shown. It is released with the next SetOverallFoldersText,
  // so a file's path and its first folder appear together.
  presenter.PostFilePath(L"/b.pst");
  EXPECT_EQ(sheet.Shown().filePath, L"/a.pst");
  EXPECT_TRUE(sheet.fields.empty());
  presenter.SetOverallFoldersText(L"Overall: Folders [ 2 / 2 ]");
  EXPECT_EQ(sheet.Shown().filePath, L"/b.pst");
  EXPECT_EQ(sheet.progress.display().overallFoldersLabel, L"Overall: Folders [ 2 / 2 ]");
}

// A folder's label and bar always come from one folder: the last folder's
// full bar never stands beside the next folder's name.
TEST(ExportProgressPresenter, AFolderThatBeginsClearsTheLastFoldersBar) {
  // Run with no interval and with an hour, so the clearing at a folder's start cannot depend on
  // steps being held back.
  for (const auto interval : {std::chrono::milliseconds(0), std::chrono::milliseconds(3600000)}) {
    SCOPED_TRACE(interval.count());
    Sheet sheet;
    sheet.progress.stepInterval = interval;
    ExportProgressPresenter presenter(sheet.progress, true);
    presenter.SetOverallTotal(4);
    presenter.SetOverallFoldersText(L"Overall: Folders [ 1 / 2 ]");
    presenter.SetCurrentTotal(2);
    presenter.SetCurrentText(L"Folder: Inbox");
    presenter.Step(1);
    presenter.Step(1);
    // Beginning the next folder clears its label and value. The last folder's held steps are
    // released first, so overall items read 2 of 4 even under the hour interval.
    presenter.SetOverallFoldersText(L"Overall: Folders [ 2 / 2 ]");
    const ProgressDisplay& begun = sheet.Shown();
    EXPECT_EQ(begun.currentProgressLabel, L"");
    EXPECT_EQ(begun.currentProgressValue, 0);
    EXPECT_EQ(begun.overallItemsLabel, L"Overall: Items [ 2 / 4 ]");  // the last folder's steps all reached it

    presenter.SetCurrentTotal(2);
    presenter.SetCurrentText(L"Folder: Sent Items");
    const ProgressDisplay& counted = sheet.Shown();
    EXPECT_EQ(counted.currentProgressLabel, L"Folder: Sent Items [ 0 / 2 ]");
    EXPECT_EQ(counted.currentProgressValue, 0);
    EXPECT_EQ(counted.overallFoldersLabel, L"Overall: Folders [ 2 / 2 ]");
    presenter.Step(1);
    EXPECT_EQ(sheet.Shown().currentProgressLabel, L"Folder: Sent Items [ 1 / 2 ]");
    EXPECT_EQ(sheet.progress.display().currentProgressValue, 50);
  }
}

// The headless mode shows progress a few times a second: steps in between
// reach the sheet only as the latest, but a folder's first step always does.
TEST(ExportProgressPresenter, AStepIntervalHoldsStepsBackButNotAFoldersFirst) {
  Sheet sheet;
  // An hour outlasts the test: after a folder's first step, later steps and messages stay held
  // until a folder begins or Flush runs.
  sheet.progress.stepInterval = std::chrono::hours(1);
  ExportProgressPresenter presenter(sheet.progress, true);
  presenter.SetOverallTotal(10);
  auto folder = [&](const wchar_t* name, const wchar_t* overall) {
    presenter.SetOverallFoldersText(overall);
    presenter.SetCurrentTotal(5);
    presenter.SetCurrentText(name);
  };
  auto item = [&](const wchar_t* text) {
    presenter.PostProgressMessage(text);
    presenter.Step(1);
  };
  folder(L"Folder: A", L"Overall: Folders [ 1 / 2 ]");
  item(L"a1");
  item(L"a2");
  item(L"a3");
  // Only a1's step got through, giving 1 of 5 and message a1; a2 and a3 are held.
  EXPECT_EQ(sheet.Shown().currentProgressLabel, L"Folder: A [ 1 / 5 ]");
  EXPECT_EQ(sheet.progress.display().progressMessage, L"a1");
  // The folder's path, folders line and cleared bar, its count, then the
  // message and the first step's five values.
  EXPECT_EQ(sheet.fields.size(), 12u);

  folder(L"Folder: B", L"Overall: Folders [ 2 / 2 ]");
  item(L"b1");
  item(L"b2");
  EXPECT_EQ(sheet.Shown().currentProgressLabel, L"Folder: B [ 1 / 5 ]");
  // 4 of 10 is a's three steps, released when B began, plus b1.
  EXPECT_EQ(sheet.progress.display().overallItemsLabel, L"Overall: Items [ 4 / 10 ]");
  EXPECT_EQ(sheet.progress.display().progressMessage, L"b1");

  // Flush releases what is held: b2's step gives 2 of 5 and 5 of 10, and its message b2.
  presenter.Flush();  // the end of the run
  EXPECT_EQ(sheet.Shown().currentProgressLabel, L"Folder: B [ 2 / 5 ]");
  EXPECT_EQ(sheet.progress.display().overallItemsLabel, L"Overall: Items [ 5 / 10 ]");
  EXPECT_EQ(sheet.progress.display().progressMessage, L"b2");
  const std::size_t told = sheet.fields.size();
  presenter.Flush();  // nothing held any more
  sheet.Shown();
  // An unchanged field count shows that the second Flush posted nothing.
  EXPECT_EQ(sheet.fields.size(), told);
}

TEST(ExportProgressPresenter, CancelIsTheControllersFlagAndIsNeverCleared) {
  Sheet sheet;
  sheet.progress.set_cancelProgress(true);  // pressed before the run made its presenter
  ExportProgressPresenter presenter(sheet.progress, true);
  EXPECT_TRUE(presenter.IsCanceled());
  // IsCanceled reads the controller's flag each time, so clearing that flag clears the presenter's
  // answer; the presenter latches nothing.
  sheet.progress.set_cancelProgress(false);
  EXPECT_FALSE(presenter.IsCanceled());
  sheet.progress.clickCancel();
  EXPECT_TRUE(presenter.IsCanceled());
  OrvaneMIMEEngineCommon::ICancelable& token = presenter;
  sheet.progress.set_cancelProgress(false);
  // Cancel through the ICancelable interface sets the same controller flag that clickCancel sets.
  token.Cancel();
  EXPECT_TRUE(sheet.progress._cancelProgress());
}

}  // namespace
}  // namespace OrvaneConverter
