// Parts that nothing in the window calls, through their own interfaces.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "AppTestSupport.h"
#include "app/AppStateData.h"
#include "app/MailDBViewDnD.h"
#include "app/MainThread.h"
#include "app/MainWindowController.h"
#include "app/ReportWindowController.h"
#include "app/RunReport.h"
#include "app/StoreContentViewController.h"
#include "app/UserDefaults.h"
#include "support/TestSupport.h"

namespace OrvaneConverter {
namespace {

namespace fs = std::filesystem;
using namespace OrvaneMIMEEngineCommon;

// A worker done with the main thread is joined at once, and what it posted
// still runs before the join returns; one that waits on the main thread is
// served until it ends, whatever its answer.
TEST(JoinWhileDraining, JoinsAndServesWorkers) {
  bool ran = false;
  std::atomic<bool> done{false};
  std::thread finished([&] {
    // The posted block sets ran; the test spins until the worker has finished its own work, so the
    // join that follows finds a worker with nothing left to wait for.
    RunBlockOnMainQueue([&] { ran = true; });
    done = true;
  });
  while (!done) std::this_thread::yield();
  JoinWhileDraining(finished, [&] { return done.load(); });
  EXPECT_FALSE(finished.joinable());
  EXPECT_TRUE(ran);

  int value = 0;
  std::thread waiting([&] { PerformOnMainThreadAndWait([&] { value = 7; }); });
  // The predicate never reports done, yet the worker is blocked until its call is served; value
  // becoming 7 shows that the join ran the waited-for call before joining.
  JoinWhileDraining(waiting, [] { return false; });
  EXPECT_FALSE(waiting.joinable());
  EXPECT_EQ(value, 7);
}

TEST(MailDBViewDnD, TakesExactlyOneFolder) {
  orvtest::TempDir tmp;
  fs::create_directories(tmp.path() / "dir");
  std::ofstream(tmp.path() / "file") << "x";
  const std::string dir = (tmp.path() / "dir").string(), file = (tmp.path() / "file").string();
  // Only a single path that is an existing directory is accepted; a file, the same folder twice,
  // and an empty list are all refused.
  EXPECT_TRUE(MailDBViewDnD::draggingUpdated({dir}));
  EXPECT_FALSE(MailDBViewDnD::draggingUpdated({file}));
  EXPECT_FALSE(MailDBViewDnD::draggingUpdated({dir, dir}));
  EXPECT_FALSE(MailDBViewDnD::draggingUpdated({}));
  MailDBViewDnD view;
  std::string got;
  // The drop hands the folder to setPath once concludeDragOperation runs.
  view.setPath = [&](const std::string& path) { got = path; };
  EXPECT_TRUE(view.prepareForDragOperation({dir}));
  view.concludeDragOperation({dir});
  EXPECT_EQ(got, dir);
}

TEST(ReportWindowController, OutcomesAndGuides) {
  std::string image, title;
  // A cast value that is not one of the rows below makes OutcomeFor return false.
  EXPECT_FALSE(OutcomeFor(static_cast<RunOutcome>(7), image, title));
  struct Row {
    RunOutcome outcome;
    const char* image;
    const char* title;
  };
  const Row rows[] = {
      {RunOutcome::Success, "Success.png", "Operation Completed Successfully."},
      {RunOutcome::Cancelled, "Cancel.png", "Operation aborted. Data was Partially exported."},
      {RunOutcome::Failed, "FatalError.png", "Operation failed."},
      {RunOutcome::ItemsLost, "Error.png", "Operation Completed but few emails skipped."},
      {RunOutcome::Errors, "Error.png", "Operation Completed with errors."},
      {RunOutcome::Warnings, "Error.png", "Operation Completed with warnings."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.title);
    EXPECT_TRUE(OutcomeFor(row.outcome, image, title));
    EXPECT_EQ(image, row.image);
    EXPECT_EQ(title, row.title);
  }

  // An unknown outcome keeps the previous report's image and title.
  AppStateData state;
  apptest::RecordingUI ui;
  ReportWindowController report(state, ui, ui);
  state.exportOutcome = RunOutcome::Failed;
  // The first report sets the title and image from Failed; the second, with an unrecognised
  // outcome, must leave both as they were.
  report.beginReport();
  state.exportOutcome = static_cast<RunOutcome>(9);
  report.beginReport();
  EXPECT_EQ(report.reportTitle, "Operation failed.");
  EXPECT_EQ(report.statusImage, "FatalError.png");

  // The output's guide comes from the resources; mbox output has none.
  orvtest::TempDir resources;
  std::ofstream(resources.path() / "Apple Import Guide.pdf") << "%PDF";
  std::ofstream(resources.path() / "Entourage_PkgInfo") << "x";
  setenv("ORV_RESOURCES_DIR", resources.path().c_str(), 1);
  state.targetFormatKey = 2;
  report.launchHelpGuide();
  state.targetFormatKey = 7;
  EXPECT_EQ(report.helpGuidePath(), "");
  // With an empty guide path nothing is opened, so exactly one open is recorded for both calls.
  report.launchHelpGuide();
  // Removed again so that later tests do not see this temporary resource folder.
  unsetenv("ORV_RESOURCES_DIR");
  ASSERT_EQ(ui.opened.size(), 1u);
  EXPECT_EQ(fs::path(ui.opened[0]).filename(), "Apple Import Guide.pdf");
}

TEST(AppStateData, ResetForgetsEverything) {
  AppStateData state;
  state.exportPath = "/x";
  state.exportResult = ExportCompletedWithFailures;
  state.sourceStorePaths = {"a.pst"};
  state.resetData();
  EXPECT_TRUE(state.exportPath.empty());
  // After a reset, the export result reads as 0.
  EXPECT_EQ(state.exportResult, 0);
  EXPECT_TRUE(state.sourceStorePaths.empty());
}

TEST(UserDefaults, UserValuesOverResourceDefaults) {
  orvtest::TempDir tmp;
  const std::string file = (tmp.path() / "cfg" / "UserDefaults").string();
  {
    UserDefaults defaults(file);
    // Parse skips lines starting with "#", accepts CRLF, splits each line at its first "=", and
    // drops any line without one.
    defaults.registerDefaults(UserDefaults::Parse("# starting values\nA=1\r\nB=two=2\nbroken line\n"));
    EXPECT_EQ(defaults.getString("A"), "1");
    EXPECT_EQ(defaults.getString("B"), "two=2");
    EXPECT_FALSE(defaults.get("broken line").has_value());
    // "two=2" is present but is not a number, so getNumber gives no value.
    EXPECT_FALSE(defaults.getNumber("B").has_value());
    // Each set writes the file at once; the fresh instance below reads "5" back from disk.
    defaults.set("A", "5");
    EXPECT_EQ(defaults.getNumber("A"), 5.0);
  }
  UserDefaults again(file);
  EXPECT_EQ(again.getString("A"), "5");
  EXPECT_FALSE(again.get("B").has_value());  // registration values are not stored
  again.remove("A");
  // The removal is written too: a third instance no longer finds A.
  EXPECT_FALSE(UserDefaults(file).get("A").has_value());
}

// A write that fails midway (the file-size limit stands for a full disk)
// leaves the settings as they were, with no part-written file beside them;
// the next write that fits replaces them.
TEST(UserDefaults, AWriteThatFailsMidwayKeepsTheOldSettings) {
  orvtest::TempDir tmp;
  const fs::path folder = tmp.path() / "cfg";
  const std::string file = (folder / "UserDefaults").string();
  UserDefaults defaults(file);
  defaults.set("A", "1");
  defaults.set("B", "kept");
  const std::string before = orvtest::ReadFile(file);
  ASSERT_EQ(before, "A=1\nB=kept\n");
  // The 8-byte limit cannot hold a 4096-character value, so this write fails partway.
  orvtest::WithFileSizeLimit(8, [&] { defaults.set("A", std::string(4096, 'x')); });
  EXPECT_EQ(orvtest::ReadFile(file), before);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // No temporary or part-written file is left beside the settings.
  EXPECT_EQ(names, std::vector<std::string>{"UserDefaults"});
  EXPECT_EQ(UserDefaults(file).getString("A"), "1");
  // Once the limit is lifted, the next write replaces the file as usual.
  defaults.set("A", "2");
  EXPECT_EQ(UserDefaults(file).getString("A"), "2");
}

TEST(ChooserStartFolder, RememberedFolderUnlessGoneOrVirtual) {
  orvtest::TempDir tmp;
  const std::string home = tmp.path().string();
  const std::string gone = (tmp.path() / "gone").string();
  struct Row {
    const char* name;
    std::string remembered, fallback, expected;
  };
  // The fallback is used when nothing is remembered, when the remembered folder is gone, or when
  // it lies under /proc or /dev; if the fallback is gone too, the result is empty.
  for (const Row& row : std::vector<Row>{{"remembered", home, "/", home},
                                         {"nothing remembered", "", home, home},
                                         {"removed since", gone, home, home},
                                         {"a pseudo file system", "/proc/self", home, home},
                                         {"devices", "/dev", home, home},
                                         {"no usable fallback", gone, gone, ""}}) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ChooserStartFolder(row.remembered, row.fallback), row.expected);
  }
}

// The window's arguments are taken as bytes: a name that is not UTF-8 names its file.
TEST(CommandLineFiles, BytesAsGivenMadeAbsolute) {
  std::error_code ec;
  const std::string cwd = fs::current_path(ec).string();
  // "-style" and the empty argument are dropped, the relative name is joined to the working
  // directory, and ".." is collapsed; the bytes that are not UTF-8 come back unchanged.
  EXPECT_EQ(CommandLineFiles({"/data/caf\xE9.pst", "-style", "rel/\xFF.pst", "/a/b/../c.ost", ""}),
            (std::vector<std::string>{"/data/caf\xE9.pst", cwd + "/rel/\xFF.pst", "/a/c.ost"}));
}

TEST(StoreContentViewController, IconsByFolderType) {
  // Types 3 and 4 share the plain folder icon; each other type has its own.
  const std::vector<std::pair<int, const char*>> rows = {{1, "Calendar.png"}, {2, "Contact.png"},
                                                        {3, "Folder.png"},   {4, "Folder.png"},
                                                        {5, "Note.png"},     {6, "Task.png"},
                                                        {7, "AssetFolder.png"}, {8, "FolderGroup.png"},
                                                        {9, "Outlook2015Logo.png"}};
  AppStateData state;
  apptest::RecordingUI ui;
  FolderViewController folders;
  LoadingProgressController loading(ui);
  ProgressViewController progress(state, ui, ui, ui);
  // The same recording UI fills every UI role, and only the icon lookup is exercised.
  StoreContentViewController stores(state, folders, loading, progress, ui);
  for (const auto& [type, name] : rows) EXPECT_EQ(stores.getFolderIconNameForFolderType(type, 10), name) << type;
}

}  // namespace
}  // namespace OrvaneConverter
