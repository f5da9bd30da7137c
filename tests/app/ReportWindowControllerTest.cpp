// The report's buttons over a real run's output: they open only the very
// folder and log the run made, found in place, and the report lets go of the
// output as its sheet opens.
#include "app/ReportWindowController.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "AppTestSupport.h"
#include "app/AppStateData.h"
#include "app/ExportRun.h"
#include "app/RunReport.h"
#include "stores/OutputFormats.h"
#include "stores/eml/EMLAssetStore.h"
#include "support/TestSupport.h"

namespace OrvaneConverter {
namespace {

using namespace OrvaneMIMEEngineCommon;
namespace fs = std::filesystem;
using apptest::RecordingUI;

class ReportButtons : public ::testing::Test {
 protected:
  // Converts one message into `dest` and leaves the outcome as the window's run does.
  void Convert(const fs::path& dest) {
    const fs::path source = dest.string() + "-source";
    fs::create_directories(source / "Inbox");
    std::ofstream(source / "Inbox" / "1.eml", std::ios::binary) << "Subject: Hello\r\n\r\nbody\r\n";
    auto store = std::make_shared<EMLAssetStore>(source.string(), L"a.pst", true, "");
    ASSERT_EQ(store->Open({}), StoreOpenResult::Loaded);
    ExportOptions options;
    options.destination = dest.string();
    options.outputFormatIndex = OutputFormatEML;
    options.threads = 1;
    options.folders = SelectAllFolders(store->GetRootFolder(0));
    ExportOutcome outcome = ExportRun(options, std::make_shared<apptest::CountingPresenter>()).Run();
    ASSERT_EQ(outcome.status, ExportSuccess);
    state.exportPath = outcome.outputRoot;
    state.outputPlaces = std::exchange(outcome.placesNow, nullptr);
    state.logReportPath = outcome.logPath;
    state.logReportLoss = outcome.logLoss;
    state.logReportMade = outcome.logMade;
    state.exportResult = outcome.status;
    state.briefReport = outcome.reportText;
  }

  orvtest::TempDir tmp;
  RecordingUI ui;
  AppStateData state;
};

// Each change made while the run still held its output (before the sheet
// opened) or after the sheet let go of it: a button opens its folder or log
// only while it is the very one the run made, and otherwise neither opens a
// replacement nor asks for an old path; the footers and an alert say what
// became of it.
TEST_F(ReportButtons, OpenOnlyWhatIsInPlace) {
  const auto moveAway = [](const fs::path& p) { fs::rename(p, p.parent_path() / "elsewhere"); };
  const auto replaceRoot = [&](const fs::path& root, const fs::path&) {
    moveAway(root);
    fs::create_directory(root);
  };
  const auto replaceLog = [](const fs::path&, const fs::path& log) {
    fs::rename(log, log.parent_path() / "old.txt");
    std::ofstream(log) << "theirs";
  };
  const char kSaved[] = "Converted Data is saved at following path:";
  const char kLogSaved[] = "A detailed Log Report is saved at following path:";
  const std::string dataWas = "Converted Data was saved at a folder that has since been ";
  const std::string logWas = "The detailed Log Report was saved at a path that has since been ";
  struct Row {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& log)> change;
    bool afterTheSheetOpened;
    bool unprivileged;  // the buttons are pressed by a user who may not pass over permissions
    bool showsData, opensLog;
    std::string footer1, footer2;  // their first lines once both buttons were pressed
  };
  const std::vector<Row> rows = {
      {"untouched", [](const fs::path&, const fs::path&) {}, false, false, true, true, kSaved, kLogSaved},
      {"root replaced by an empty folder", replaceRoot, false, false, false, false, dataWas + "replaced by another:",
       logWas + "replaced by another:"},
      {"root replaced by an empty folder, after the sheet opened", replaceRoot, true, false, false, false,
       dataWas + "replaced by another:", logWas + "replaced by another:"},
      {"root moved", [&](const fs::path& root, const fs::path&) { moveAway(root); }, false, false, false, false,
       dataWas + "moved:", logWas + "moved:"},
      // Once let go of, a folder moved away cannot be told from one removed.
      {"root moved, after the sheet opened", [&](const fs::path& root, const fs::path&) { moveAway(root); }, true,
       false, false, false, dataWas + "moved or removed:", logWas + "moved or removed:"},
      {"log replaced", replaceLog, false, false, true, false, kSaved, logWas + "replaced by another:"},
      {"log replaced, after the sheet opened", replaceLog, true, false, true, false, kSaved,
       logWas + "replaced by another:"},
      {"log removed, after the sheet opened", [](const fs::path&, const fs::path& log) { fs::remove(log); }, true,
       false, true, false, kSaved, logWas + "moved or removed:"},
      {"log made unreadable by its owner, after the sheet opened",
       [](const fs::path&, const fs::path& log) { fs::permissions(log, fs::perms::none); }, true, true, true, false,
       kSaved, "The detailed Log Report was saved at following path, which cannot be looked at now (Permission denied):"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path dest = tmp.path() / ("d" + std::to_string(++n));
    Convert(dest);
    ui = RecordingUI();
    ReportWindowController report(state, ui, ui);
    report.dialogs = &ui;
    const fs::path root = state.exportPath, log = state.logReportPath;
    if (!row.afterTheSheetOpened) row.change(root, log);
    report.beginReport();
    EXPECT_GT(apptest::DescriptorsUnder(dest), 0);  // held for the look as the sheet opens
    report.checkPlaces();
    // The sheet is up: nothing of the output is held, so its drive can be ejected.
    EXPECT_FALSE(state.outputPlaces);
    EXPECT_EQ(apptest::DescriptorsUnder(dest), 0);
    if (row.afterTheSheetOpened) {
      EXPECT_TRUE(report.canLocateOutput());
      EXPECT_TRUE(report.canOpenLogReport());
      row.change(root, log);
    } else {
      EXPECT_EQ(report.canLocateOutput(), row.showsData);
      EXPECT_EQ(report.canOpenLogReport(), row.opensLog);
    }
    ui.expectedAlerts = !row.showsData + !row.opensLog;
    {
      std::optional<apptest::WithoutPermissionOverride> unprivileged;
      if (row.unprivileged && !unprivileged.emplace().Active()) {
        fs::permissions(log, fs::perms::owner_all);
        GTEST_SKIP() << "cannot give up the right to pass over permissions";
      }
      report.locateOutput();
      report.openLogReport();
    }
    std::vector<std::string> opened;
    if (row.showsData) opened.push_back(root.string());
    if (row.opensLog) opened.push_back(log.string());
    EXPECT_EQ(ui.opened, opened);
    EXPECT_EQ(report.footer1, row.footer1 + "\n" + root.string());
    EXPECT_EQ(report.footer2, row.footer2 + "\n" + log.string());
    EXPECT_EQ(report.canLocateOutput(), row.showsData);
    EXPECT_EQ(report.canOpenLogReport(), row.opensLog);
    std::vector<std::pair<std::string, std::string>> alerts, told;
    if (!row.showsData) alerts.emplace_back("The converted data cannot be shown.", report.footer1);
    if (!row.opensLog) alerts.emplace_back("The log report cannot be opened.", report.footer2);
    for (const auto& alert : ui.alerts) told.emplace_back(alert.message, alert.informative);
    EXPECT_EQ(told, alerts);
    if (fs::exists(log)) fs::permissions(log, fs::perms::owner_all);
  }
}

}  // namespace
}  // namespace OrvaneConverter
