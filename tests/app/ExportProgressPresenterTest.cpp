#include "app/ExportProgressPresenter.h"

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "app/ProgressViewController.h"

namespace OrvaneConverter {
namespace {

using apptest::RecordingUI;

struct Sheet {
  Sheet() { progress.onChanged = [this](ProgressField f) { fields.push_back(f); }; }
  // What reached the sheet.
  const ProgressDisplay& Shown() {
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

TEST(ExportProgressPresenter, UpdatesArriveInOrderAndOnlyOnSteps) {
  Sheet sheet;
  ExportProgressPresenter presenter(sheet.progress, true);
  presenter.SetOverallTotal(10);
  presenter.SetCurrentTotal(10);
  presenter.SetCurrentText(L"Folder: A");
  presenter.SetOverallFoldersText(L"Overall: Folders [ 1 / 1 ]");
  sheet.Shown();
  EXPECT_TRUE(sheet.fields.empty());  // texts wait for the next step
  presenter.Step(0);
  presenter.PostFilePath(L"/x.pst");
  sheet.Shown();
  EXPECT_EQ(sheet.fields, (std::vector<ProgressField>{ProgressField::CurrentProgressValue,
                                                      ProgressField::CurrentProgressLabel,
                                                      ProgressField::OverallFoldersLabel,
                                                      ProgressField::OverallProgressValue,
                                                      ProgressField::OverallItemsLabel, ProgressField::FilePath}));
  EXPECT_EQ(sheet.progress.display().currentProgressLabel, L"Folder: A [ 0 / 10 ]");
  EXPECT_EQ(sheet.progress.display().filePath, L"/x.pst");
}

// The headless mode shows progress a few times a second: steps in between
// reach the sheet only as the latest, but a folder's first step always does.
TEST(ExportProgressPresenter, AStepIntervalHoldsStepsBackButNotAFoldersFirst) {
  Sheet sheet;
  sheet.progress.stepInterval = std::chrono::hours(1);
  ExportProgressPresenter presenter(sheet.progress, true);
  presenter.SetOverallTotal(10);
  auto folder = [&](const wchar_t* name, const wchar_t* overall) {
    presenter.SetCurrentTotal(5);
    presenter.SetCurrentText(name);
    presenter.SetOverallFoldersText(overall);
  };
  auto item = [&](const wchar_t* text) {
    presenter.PostProgressMessage(text);
    presenter.Step(1);
  };
  folder(L"Folder: A", L"Overall: Folders [ 1 / 2 ]");
  item(L"a1");
  item(L"a2");
  item(L"a3");
  EXPECT_EQ(sheet.Shown().currentProgressLabel, L"Folder: A [ 1 / 5 ]");
  EXPECT_EQ(sheet.progress.display().progressMessage, L"a1");
  EXPECT_EQ(sheet.fields.size(), 6u);  // the message and the step's five values, once

  folder(L"Folder: B", L"Overall: Folders [ 2 / 2 ]");
  item(L"b1");
  item(L"b2");
  EXPECT_EQ(sheet.Shown().currentProgressLabel, L"Folder: B [ 1 / 5 ]");
  EXPECT_EQ(sheet.progress.display().overallItemsLabel, L"Overall: Items [ 4 / 10 ]");
  EXPECT_EQ(sheet.progress.display().progressMessage, L"b1");

  presenter.Flush();  // the end of the run
  EXPECT_EQ(sheet.Shown().currentProgressLabel, L"Folder: B [ 2 / 5 ]");
  EXPECT_EQ(sheet.progress.display().overallItemsLabel, L"Overall: Items [ 5 / 10 ]");
  EXPECT_EQ(sheet.progress.display().progressMessage, L"b2");
  EXPECT_EQ(sheet.fields.size(), 18u);
  presenter.Flush();  // nothing held any more
  sheet.Shown();
  EXPECT_EQ(sheet.fields.size(), 18u);
}

TEST(ExportProgressPresenter, CancelIsTheControllersFlag) {
  Sheet sheet;
  sheet.progress.set_cancelProgress(true);
  ExportProgressPresenter presenter(sheet.progress, true);  // a new run starts uncancelled
  EXPECT_FALSE(presenter.IsCanceled());
  sheet.progress.clickCancel();
  EXPECT_TRUE(presenter.IsCanceled());
  OrvaneMIMEEngineCommon::ICancelable& token = presenter;
  sheet.progress.set_cancelProgress(false);
  token.Cancel();
  EXPECT_TRUE(sheet.progress._cancelProgress());
}

}  // namespace
}  // namespace OrvaneConverter
