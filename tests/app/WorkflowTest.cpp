// The window's controllers together over real files, with a recording window
// layer: loading, the tree, the encoding menu, Convert, the run, the report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/fsuid.h>
#include <sys/stat.h>

#include <functional>
#include <future>
#include <fstream>
#include <set>

#include <unistd.h>

#include "AppTestSupport.h"
#include "app/MainThread.h"
#include "app/MainWindowController.h"
#include "app/RunReport.h"
#include "assets/AssetTypes.h"
#include "assets/pst/PSTAssetStore.h"
#include "core/TextConversion.h"
#include "support/TestSupport.h"

namespace OrvaneConverter {
namespace {

using namespace OrvaneMIMEEngineCommon;
namespace fs = std::filesystem;
using apptest::RecordingUI;
using apptest::ServeUntil;
using ::testing::HasSubstr;

// The privileges sentence follows only a cause that is a permission refused.
std::string LoadFailureText(const std::string& path, const std::string& cause = "") {
  return "Failed to load following PST file:\n\n" + path + (cause.empty() ? "" : "\nReason: " + cause) +
         (cause == "Permission denied"
              ? "\n\nThis may happen if you do not have sufficient previledges to access the source path."
              : "");
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t CountFiles(const fs::path& dir, const std::string& extension) {
  std::size_t count = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) count += entry.path().extension() == extension;
  return count;
}

void CopyFile(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to);
  // The fixtures are read-only; the copy may be read by anyone.
  fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

class Workflow : public ::testing::Test {
 protected:
  void SetUp() override {
    ORV_REQUIRE_FIXTURES();
    app = std::make_unique<AppControllers>(ui, ui, ui, defaults);
  }
  void TearDown() override {
    app.reset();
    RunMainQueueUntilEmpty();
  }
  // Loads through the open-files chooser and waits for the load.
  void Open(const std::vector<std::string>& names) {
    std::vector<std::string> paths;
    for (const auto& name : names) paths.push_back(orvtest::Fixture(name).string());
    ui.files.push_back(paths);
    app->openFiles.clickLoadMailDatabase();
    ServeUntil([&] { return !app->stores.isLoading(); });
    app->stores.waitForLoads();
  }
  TreeNode::Ptr StoreRow(std::size_t i) { return app->folders.child(nullptr, i); }
  std::vector<std::wstring> ChildNames(const TreeNode::Ptr& row) {
    std::vector<std::wstring> names;
    for (const auto& child : row->children()) names.push_back(FolderViewController::payload(child)->name());
    return names;
  }
  // Converts what is ticked into dest and waits for the report.
  void Convert(const fs::path& dest) {
    ui.folders.push_back(dest.string());
    app->main.clickConvert();
    ServeUntil([&] { return !app->progress.isRunning(); });
    app->progress.join();
    RunMainQueueUntilEmpty();
  }

  orvtest::TempDir tmp;
  UserDefaults defaults{(tmp.path() / "defaults").string()};
  RecordingUI ui;
  std::unique_ptr<AppControllers> app;
};

TEST_F(Workflow, LoadingShowsEachGoodFileOnceAndAlertsForTheOthers) {
  ui.expectedAlerts = 1;
  Open({"enron.pst", "damaged/mbox-named-pst.pst", "nonUnicodeCP932.pst"});
  ASSERT_EQ(ui.alerts.size(), 1u);
  EXPECT_EQ(ui.alerts[0].message, "Error occurred while loading a PST file");
  EXPECT_EQ(ui.alerts[0].informative, LoadFailureText(orvtest::Fixture("damaged/mbox-named-pst.pst").string(),
                                                      "Not a personal-folder file (bad signature)"));
  EXPECT_EQ(ui.alerts[0].buttons, std::vector<std::string>{"Ok"});
  EXPECT_EQ(ui.fileSpecs.at(0).message, "Select PST Files:");
  ASSERT_EQ(app->folders.numberOfChildren(nullptr), 2u);
  EXPECT_EQ(FolderViewController::payload(StoreRow(0))->name(), L"enron.pst");
  EXPECT_EQ(FolderViewController::payload(StoreRow(1))->name(), L"nonUnicodeCP932.pst");
  EXPECT_TRUE(app->folders.showHeaderRows());
  EXPECT_FALSE(app->stores.folderLoading());
  EXPECT_THAT(ui.events, ::testing::ElementsAre("begin loading", "end loading"));

  // Tool tips: the ANSI file names its encoding.
  EXPECT_EQ(app->folders.toolTip(StoreRow(0)), ToWString(orvtest::Fixture("enron.pst").string()));
  EXPECT_EQ(app->folders.toolTip(StoreRow(1)), ToWString(orvtest::Fixture("nonUnicodeCP932.pst").string()) +
                                                   L"\n\nText encoding: " +
                                                   UTF8ToWString(FindEncodingByCodePage(1252)->GetDisplayName()) +
                                                   L"\nRight click to change text encoding.");

  // The same file again: skipped without a word; a dropped text file is refused.
  const auto rows = app->folders.numberOfChildren(nullptr);
  Open({"enron.pst"});
  EXPECT_EQ(app->folders.numberOfChildren(nullptr), rows);
  EXPECT_FALSE(app->stores.validateDrop({"/tmp/notes.txt"}));
  EXPECT_FALSE(app->stores.acceptDrop({"/tmp/notes.txt"}));
  EXPECT_TRUE(app->stores.validateDrop({"/tmp/notes.txt", "/tmp/ARCHIVE.PST"}));
  EXPECT_TRUE(app->stores.validateDrop({"/tmp/cache.Ost"}));
  // Names that are not such files, dropped with one that is: the one loads, the others are named in one alert.
  {
    const std::string text = orvtest::Fixture("damaged/not-a-pst-file.txt").string(),
                      cut = orvtest::Fixture("damaged/truncated-in-header.bin").string();
    ui.expectedAlerts = 1;
    EXPECT_TRUE(app->stores.acceptDrop({text, orvtest::Fixture("simple.pst").string(), cut}));
    ServeUntil([&] { return !app->stores.isLoading(); });
    app->stores.waitForLoads();
    EXPECT_EQ(app->folders.numberOfChildren(nullptr), rows + 1);
    ASSERT_EQ(ui.alerts.size(), 2u);
    EXPECT_EQ(ui.alerts[1].message, "2 files were not opened: they are not PST or OST files.");
    EXPECT_EQ(ui.alerts[1].informative,
              "Only files whose names end in .pst or .ost are opened.\n\n" + text + "\n" + cut);
    EXPECT_EQ(ui.alerts[1].buttons, std::vector<std::string>{"Ok"});
    app->folders.setObjectValue(StoreRow(rows), false, true, false);
  }

  // Removing a file closes it; it loads anew afterwards.
  auto enron = app->stores.openStores().front();
  app->folders.setObjectValue(StoreRow(0), false, true, false);
  EXPECT_EQ(app->stores.openStores().size(), 1u);
  EXPECT_FALSE(enron->IsOpen());
  Open({"enron.pst"});
  EXPECT_EQ(app->stores.openStores().size(), 2u);
}

// Every file that does not load says why, on the line after its path: the
// system's reason for a failed open or read, or the check that refused it.
TEST_F(Workflow, EachLoadFailureSaysItsCause) {
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string cause;
  };
  const Row rows[] = {
      {"missing.pst", [](const fs::path&) {}, "No such file or directory"},
      {"folder.pst", [](const fs::path& p) { fs::create_directory(p); }, "Is a directory"},
      {"empty.pst", [](const fs::path& p) { std::ofstream(p).close(); }, "The file is empty"},
      // Neither is read: a pipe without a writer would block the load for ever, a device never ends.
      {"fifo.pst", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }, "Not a regular file (FIFO)"},
      {"zero.pst", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "Not a regular file (character device)"},
      {"text.pst", [](const fs::path& p) { CopyFile(orvtest::Fixture("damaged/not-a-pst-file.txt"), p); },
       "Not a personal-folder file (bad signature)"},
      {"cut.pst", [](const fs::path& p) { CopyFile(orvtest::Fixture("damaged/truncated-in-header.bin"), p); },
       "Header damaged beyond repair (file of 40 bytes is shorter than a personal-folder header)"},
      {"unreadable.pst",
       [](const fs::path& p) {
         CopyFile(orvtest::Fixture("simple.pst"), p);
         fs::permissions(p, fs::perms::none);
       },
       "Permission denied"},
  };
  const fs::path dir = tmp.path() / "in";
  fs::create_directory(dir);
  // The unprivileged reader below may look inside.
  fs::permissions(tmp.path(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  fs::permissions(dir, fs::perms::all);
  std::vector<std::string> paths;
  for (const Row& row : rows) {
    paths.push_back((dir / row.name).string());
    row.make(paths.back());
  }
  ui.expectedAlerts = static_cast<int>(std::size(rows));
  // Loaded on this thread, which reads as an unprivileged user: a file without
  // read permission is unreadable to a test run as root too.
  const int fsuid = static_cast<int>(setfsuid(static_cast<uid_t>(-1)));
  if (fsuid == 0) setfsuid(65534);
  app->stores.loadFolder(paths);
  if (fsuid == 0) setfsuid(0);
  RunMainQueueUntilEmpty();
  ASSERT_EQ(ui.alerts.size(), std::size(rows));
  const auto failed = app->stores.failedLoads();
  ASSERT_EQ(failed.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(ui.alerts[i].informative, LoadFailureText(paths[i], rows[i].cause));
    EXPECT_EQ(failed[i].path, paths[i]);
    EXPECT_EQ(failed[i].cause, rows[i].cause);
  }
  EXPECT_EQ(app->folders.numberOfChildren(nullptr), 0u);
}

// A file whose name is not UTF-8 (a Latin-1 byte, the byte 0xFF) loads and
// converts like any other; its name is shown with those bytes escaped.
TEST_F(Workflow, FilesNamedInBytesThatAreNotUTF8LoadAndConvert) {
  const fs::path latin1 = tmp.path() / "caf\xE9.pst";
  const fs::path ff = tmp.path() / "\xFF.pst";
  CopyFile(orvtest::Fixture("simple.pst"), latin1);
  CopyFile(orvtest::Fixture("simple.pst"), ff);
  app->stores.loadFolder({latin1.string(), ff.string()});
  RunMainQueueUntilEmpty();
  ASSERT_EQ(app->folders.numberOfChildren(nullptr), 2u);
  EXPECT_EQ(FolderViewController::payload(StoreRow(0))->name(), L"caf\\xE9.pst");
  EXPECT_EQ(FolderViewController::payload(StoreRow(1))->name(), L"\\xFF.pst");
  EXPECT_EQ(app->folders.toolTip(StoreRow(0)), ToWString(tmp.path().string()) + L"/caf\\xE9.pst");
  const fs::path dest = tmp.path() / "out\xE9";
  Convert(dest);
  EXPECT_EQ(app->state.exportResult, ExportSuccess);
  EXPECT_EQ(app->report.reportTitle, "Operation Completed Successfully.");
  EXPECT_EQ(app->report.footer1,
            "Converted Data is saved at following path:\n" + tmp.path().string() + "/out\\xE9/Converted Data");
  const fs::path root = dest / "Converted Data";
  EXPECT_EQ(CountFiles(root / "caf_xE9.pst", ".eml"), 1u);
  EXPECT_EQ(CountFiles(root / "_xFF.pst", ".eml"), 1u);
  const std::string log = ReadAll(root / "Detailed Conversion Report.txt");
  EXPECT_THAT(log, HasSubstr("Processing Content From: " + tmp.path().string() + "/caf\\xE9.pst\r\n"));
  EXPECT_THAT(log, HasSubstr("Processing Content From: " + tmp.path().string() + "/\\xFF.pst\r\n"));
  EXPECT_THAT(log, HasSubstr("Saved As: " + tmp.path().string() + "/out\\xE9/Converted Data/caf_xE9.pst/Mails/"));
  EXPECT_NO_THROW(ToWString(log));  // no byte that is not UTF-8
}

TEST_F(Workflow, CancelWhileLoadingSkipsTheRest) {
  int made = 0;
  auto standard = app->stores.storeFactory;
  app->stores.storeFactory = [&](const std::string& path) {
    if (++made == 1) app->loading.clickCancel();  // Cancel pressed while the first file opens
    return standard(path);
  };
  Open({"enron.pst", "simple.pst", "contacts.pst"});
  EXPECT_EQ(made, 1);
  EXPECT_EQ(app->folders.numberOfChildren(nullptr), 0u);
  EXPECT_TRUE(app->stores.openStores().empty());
  EXPECT_FALSE(app->stores.folderLoading());
}

TEST_F(Workflow, EncodingMenuRereadsAnAnsiFile) {
  Open({"enron.pst", "nonUnicodeCP932.pst"});
  auto ansi = StoreRow(1);
  EXPECT_EQ(app->stores.menuWillOpen({ansi}), 1252);
  EXPECT_EQ(app->stores.menuWillOpen({StoreRow(0)}), std::nullopt);           // Unicode
  EXPECT_EQ(app->stores.menuWillOpen({ansi->childAtIndex(0)}), std::nullopt);  // not the root row
  EXPECT_EQ(app->stores.menuWillOpen({}), std::nullopt);
  auto items = StoreContentViewController::encodingMenuItems();
  ASSERT_FALSE(items.empty());
  // The grouped menu offers a subset, each code page once.
  std::set<std::int32_t> grouped;
  for (const auto& group : StoreContentViewController::encodingMenuGroups())
    for (const auto& item : group.items) {
      EXPECT_TRUE(grouped.insert(item.tag).second) << item.tag;
      EXPECT_TRUE(std::any_of(items.begin(), items.end(), [&](auto& i) { return i.tag == item.tag; })) << item.tag;
    }
  EXPECT_TRUE(grouped.count(932) && grouped.count(1252) && grouped.count(65001));
  EXPECT_TRUE(std::is_sorted(items.begin(), items.end(), [](auto& a, auto& b) { return a.tag < b.tag; }));
  EXPECT_TRUE(std::any_of(items.begin(), items.end(), [](auto& i) { return i.tag == 932; }));

  // Untick one row; read again with another code page (its name changes), it keeps its tick.
  app->folders.setObjectValue(ansi->childAtIndex(0), false, false, false);
  app->stores.changeTextEncoding({ansi}, 932);
  ServeUntil([&] { return !app->stores.isLoading(); });
  app->stores.waitForLoads();
  ASSERT_EQ(StoreRow(1)->numberOfChildren(), 1u);
  EXPECT_THAT(ChildNames(StoreRow(1)->childAtIndex(0)),
              ::testing::Contains(L"\u524a\u9664\u6e08\u307f\u30a2\u30a4\u30c6\u30e0"));
  std::vector<std::shared_ptr<FolderNodeData>> unselected;
  app->folders.getUnselectedItems(nullptr, unselected);
  ASSERT_FALSE(unselected.empty());
  EXPECT_EQ(unselected.front(), FolderViewController::payload(StoreRow(1)->childAtIndex(0)));
  EXPECT_EQ(app->stores.menuWillOpen({StoreRow(1)}), 932);
}

// A file that opens once and never again.
class OpensOnce : public PSTAssetStore {
 public:
  using PSTAssetStore::PSTAssetStore;
  StoreOpenResult Open(const StoreOpenOptions& options) override {
    if (options.reload) return StoreOpenResult::Failed;
    return PSTAssetStore::Open(options);
  }
};

TEST_F(Workflow, AFileThatCannotBeReadAgainLeavesTheTree) {
  app->stores.storeFactory = [](const std::string& path) {
    return std::make_shared<OpensOnce>(path, L"once.pst", nullptr, 0, std::string());
  };
  Open({"nonUnicodeCP932.pst"});
  ASSERT_EQ(app->folders.numberOfChildren(nullptr), 1u);
  ui.expectedAlerts = 1;
  app->stores.changeTextEncoding({StoreRow(0)}, 932);
  ServeUntil([&] { return !app->stores.isLoading(); });
  app->stores.waitForLoads();
  ASSERT_EQ(ui.alerts.size(), 1u);
  EXPECT_EQ(ui.alerts[0].informative, LoadFailureText(orvtest::Fixture("nonUnicodeCP932.pst").string()));
  EXPECT_EQ(app->folders.numberOfChildren(nullptr), 0u);
  EXPECT_TRUE(app->stores.openStores().empty());
}

TEST_F(Workflow, ConvertWritesTheSelectionAndReports) {
  Open({"enron.pst"});
  // Nothing ticked: the alert, nothing else.
  for (int i = 0; i < FolderViewController::kFilterCount; ++i)
    if (app->folders.hasFolders(i)) app->folders.clickSelectionFilter(i);
  ui.expectedAlerts = 1;
  app->main.clickConvert();
  ASSERT_EQ(ui.alerts.size(), 1u);
  EXPECT_EQ(ui.alerts[0].message, "Please select one or more folders for processing.");
  EXPECT_TRUE(ui.folderSpecs.empty());
  app->folders.clickSelectionFilter(0);

  app->main.setOutputFormatIndex(OutputFormatEML);
  EXPECT_TRUE(app->stores.mergeContactsEnabled);
  const fs::path dest = tmp.path() / "dest";
  fs::create_directories(dest);
  Convert(dest);
  ASSERT_EQ(ui.folderSpecs.size(), 1u);
  EXPECT_EQ(ui.folderSpecs[0].message, "Select a folder to save converted data:");
  EXPECT_EQ(ui.folderSpecs[0].prompt, "Save");
  EXPECT_EQ(ui.folderSpecs[0].refusal(dest.string()), "");
  EXPECT_EQ(app->state.targetFormatKey, 6);
  EXPECT_FALSE(app->progress.mapStoreRootFolders);
  EXPECT_EQ(app->state.exportResult, ExportSuccess);
  EXPECT_EQ(app->state.exportPath, (dest / "Converted Data").string());
  EXPECT_EQ(app->report.reportTitle, "Operation Completed Successfully.");
  EXPECT_EQ(app->report.statusImage, "Success.png");
  EXPECT_EQ(app->report.footer1, "Converted Data is saved at following path:\n" + (dest / "Converted Data").string());
  EXPECT_EQ(app->report.footer2, "A detailed Log Report is saved at following path:\n" +
                                     (dest / "Converted Data" / "Detailed Conversion Report.txt").string());
  EXPECT_THAT(ui.events, ::testing::ElementsAre("begin loading", "end loading", "begin progress", "end progress",
                                                "begin report"));
  EXPECT_THAT(WStringToUTF8(app->report.report), HasSubstr("Total number of items processed:71"));
  std::size_t emls = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dest / "Converted Data"))
    if (entry.path().extension() == ".eml") ++emls;
  EXPECT_EQ(emls, 71u);

  // The report's buttons; then a second run beside the first. The next
  // chooser opens where the last one was confirmed.
  app->report.locateOutput();
  app->report.openLogReport();
  EXPECT_THAT(ui.opened, ::testing::IsSupersetOf({(dest / "Converted Data").string(), app->state.logReportPath}));
  app->report.clickOk();  // no feedback service set: no offer
  Convert(dest);
  EXPECT_EQ(ui.folderSpecs.back().startFolder, dest.string());
  EXPECT_EQ(app->state.exportPath, (dest / "Converted Data (1)").string());
}

// Output moved or removed while the run went on, or after it before the
// report's sheet opened: the report names no folder or log as saved where it
// no longer is, and a log that is not whole still says why (files no larger
// than 2 KiB: the log stops there). Once the report is closed, the run's root
// is no longer held.
TEST_F(Workflow, TheReportTellsOfOutputMovedDuringTheRun) {
  Open({"enron.pst"});
  struct Row {
    const char* name;
    std::function<void(const fs::path& root)> change;
    bool beforeTheSheet;  // else during the run
    bool folderThere, logCut;
    const char* became;  // what became of the log's path
    bool logTaken = false;  // the log alone taken away: the lines logged since are lost
  };
  const auto moveFolder = [](const fs::path& root) { fs::rename(root, root.parent_path() / "elsewhere"); };
  const auto removeLog = [](const fs::path& root) { fs::remove(root / "Detailed Conversion Report.txt"); };
  const std::vector<Row> rows = {
      {"folder moved", moveFolder, false, false, false, "moved"},
      {"log removed", removeLog, false, true, false, "moved or removed", true},
      {"log not whole, folder moved", moveFolder, false, false, true, "moved"},
      {"folder moved after the run, before the sheet opened", moveFolder, true, false, false, "moved"},
      {"log not whole, folder moved before the sheet opened", moveFolder, true, false, true, "moved"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path dest = tmp.path() / row.name;
    fs::create_directories(dest);
    const fs::path root = dest / "Converted Data";
    app->progress.stepGate = [&, steps = 0]() mutable {
      if (++steps == 1 && !row.beforeTheSheet) row.change(root);
    };
    if (row.logCut) orvtest::WithFileSizeLimit(2048, [&] { Convert(dest); });
    else Convert(dest);
    ASSERT_EQ(app->state.exportPath, root.string());
    if (row.beforeTheSheet) {
      EXPECT_EQ(app->report.footer1, "Converted Data is saved at following path:\n" + root.string());
      row.change(root);
      app->report.checkPlaces();  // as the sheet opens
    }
    EXPECT_EQ(app->report.footer1, row.folderThere
                                       ? "Converted Data is saved at following path:\n" + root.string()
                                       : "Converted Data was saved at a folder that has since been moved:\n" +
                                             root.string());
    const std::string log = (root / "Detailed Conversion Report.txt").string();
    const std::string loss = WStringToUTF8(app->state.logReportLoss);
    const std::string place = "a path that has since been " + std::string(row.became) + ":\n" + log;
    if (row.logTaken) {
      EXPECT_EQ(loss, "it was moved, removed or replaced during the run");
      EXPECT_EQ(app->report.footer2, "The detailed Log Report is not whole: " + loss + ".\nIt was written at " + place);
    } else if (!row.logCut) {
      EXPECT_EQ(loss, "");
      EXPECT_EQ(app->report.footer2, "The detailed Log Report was saved at " + place);
    } else {
      EXPECT_THAT(loss, HasSubstr("lines could not be written (File too large)"));
      EXPECT_EQ(app->report.footer2, "The detailed Log Report is not whole: " + loss + ".\nIt was written at " + place);
    }
    app->report.clickOk();
    EXPECT_FALSE(app->state.outputPlaces);
  }
}

TEST_F(Workflow, CancelStopsTheRunAndTheNextStore) {
  Open({"enron.pst", "simple.pst"});
  std::promise<void> reached, released;
  auto release = released.get_future().share();
  std::atomic<int> steps{0};
  app->progress.stepGate = [&] {
    if (++steps == 1) {
      reached.set_value();
      release.wait();  // held after the first item until Cancel
    }
  };
  auto held = reached.get_future();
  ui.folders.push_back((tmp.path()).string());
  app->main.clickConvert();
  ServeUntil([&] { return held.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  app->progress.clickCancel();
  released.set_value();
  ServeUntil([&] { return !app->progress.isRunning(); });
  app->progress.join();
  RunMainQueueUntilEmpty();
  EXPECT_EQ(app->state.exportResult, ExportCancelled);
  EXPECT_TRUE(app->progress.mapStoreRootFolders);  // folders of two stores
  EXPECT_EQ(app->report.reportTitle, "Operation aborted. Data was Partially exported.");
  EXPECT_EQ(app->report.statusImage, "Cancel.png");
  EXPECT_EQ(steps, 1);
  EXPECT_FALSE(fs::exists(tmp.path() / "Converted Data" / "simple.pst"));
}

// Cancel pressed on the main thread after item N of a run over four files, for
// every N. The run is cancelled exactly when the press left work undone: it
// stops there and says so; a press after the last item and folder changes
// nothing, so the report never claims data was left out when none was.
TEST_F(Workflow, CancelAfterAnyItemOfAMultiFileRun) {
  // The last file's last folder holds items: a press after its last item is
  // one after all work was done.
  Open({"simple.pst", "support.pst", "attachAndInline.pst", "testPST_variousBodyTypes.pst"});
  std::atomic<int> steps{0};
  int cancelAt = 0, completed = 0;
  app->progress.stepGate = [&] {
    if (++steps == cancelAt) PerformOnMainThreadAndWait([&] { app->progress.clickCancel(); });
  };
  auto foldersBegun = [&] {
    std::ifstream log(app->state.logReportPath);
    int begun = 0;
    for (std::string line; std::getline(log, line);) begun += line.rfind("Begin processing Folder:", 0) == 0;
    return begun;
  };
  Convert(tmp.path() / "all");
  const std::int32_t whole = app->state.exportResult;
  ASSERT_NE(whole, ExportCancelled);
  ASSERT_NE(whole, ExportError);
  const std::string wholeTitle = app->report.reportTitle;
  const int total = steps, allFolders = foldersBegun();
  ASSERT_GE(total, 20);
  for (cancelAt = 1; cancelAt <= total; ++cancelAt) {
    SCOPED_TRACE("cancel after item " + std::to_string(cancelAt) + " of " + std::to_string(total));
    steps = 0;
    app->report.clickOk();
    Convert(tmp.path() / std::to_string(cancelAt));
    EXPECT_EQ(steps, cancelAt);
    const bool leftUndone = cancelAt < total || foldersBegun() < allFolders;
    if (leftUndone) {
      EXPECT_EQ(app->state.exportResult, ExportCancelled);
      EXPECT_EQ(app->report.reportTitle, "Operation aborted. Data was Partially exported.");
      EXPECT_THAT(WStringToUTF8(app->state.briefReport), HasSubstr("Operation canceled by user."));
    } else {
      ++completed;
      EXPECT_EQ(app->state.exportResult, whole);
      EXPECT_EQ(app->report.reportTitle, wholeTitle);
      EXPECT_THAT(WStringToUTF8(app->state.briefReport), ::testing::Not(HasSubstr("Operation canceled by user.")));
    }
  }
  EXPECT_EQ(completed, 1);
}

TEST_F(Workflow, UnusableDestinationsAndFailingProviders) {
  Open({"simple.pst"});
  std::ofstream(tmp.path() / "file") << "x";
  ui.expectedAlerts = 1;
  Convert(tmp.path() / "file" / "below");
  ASSERT_EQ(ui.alerts.size(), 1u);
  EXPECT_FALSE(ui.alerts[0].sheet);
  EXPECT_EQ(ui.alerts[0].message, "An error occurred.");
  // The system's reason, not a permission the system did not refuse.
  EXPECT_EQ(ui.alerts[0].informative, "Failed to save converted data at following path:\n\n" +
                                          (tmp.path() / "file" / "below" / "Converted Data").string() +
                                          "\nReason: Not a directory");
  EXPECT_THAT(ui.events, ::testing::Not(::testing::Contains("begin report")));

  app->progress.providerFactory = [](std::int32_t, const std::string&) -> std::shared_ptr<IOutputStoreProvider> {
    throw std::runtime_error("no provider");
  };
  Convert(tmp.path());
  EXPECT_EQ(app->state.exportResult, ExportError);
  EXPECT_EQ(app->report.reportTitle, "Operation failed.");
  EXPECT_THAT(WStringToUTF8(app->state.briefReport), HasSubstr("Exception occurred during conversion - no provider"));
  EXPECT_EQ(ui.events.back(), "begin report");
}

// The folders below a row of a kind, hidden ones too.
std::vector<std::shared_ptr<FolderNodeData>> FoldersOf(const TreeNode::Ptr& node, std::int32_t type) {
  std::vector<std::shared_ptr<FolderNodeData>> found;
  if (!node) return found;
  if (auto data = FolderViewController::payload(node); data && data->folderType() == type) found.push_back(data);
  for (const auto& child : node->allchildren()) {
    auto below = FoldersOf(child, type);
    found.insert(found.end(), below.begin(), below.end());
  }
  return found;
}

std::size_t FilesBelow(const fs::path& root, const std::string& folderName) {
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file() && entry.path().parent_path().filename() == folderName) ++files;
  return files;
}

// The Entourage archive has no place for tasks and notes; leaving it for
// another format gives back every tick it took, the user's own unticks stay,
// and a run then writes every task and note.
TEST_F(Workflow, LeavingTheEntourageArchiveGivesBackTasksAndNotes) {
  Open({"sticky-notes.pst", "mtnman1965@outlook.com.ost"});
  const int tasks = 3, notes = 4;
  const auto ostNotes = FoldersOf(StoreRow(1), FolderTypeNotes);
  ASSERT_FALSE(ostNotes.empty());
  ostNotes.front()->setIsSelected(false);  // the user's own untick
  app->folders.updateAllItemStatusForContainerClass(FolderTypeNotes);
  ASSERT_EQ(app->folders.selectionFilter(notes), SelectionMixed);

  // Over Entourage and back, as arrow keys in the output list would go.
  for (std::int32_t format : {OutputFormatAppleMailArchive, OutputFormatEntourageArchive, OutputFormatEML,
                              OutputFormatEntourageArchive, OutputFormatEntourageArchive, OutputFormatMbox}) {
    app->main.setOutputFormatIndex(format);
    const bool entourage = format == OutputFormatEntourageArchive;
    SCOPED_TRACE(format);
    EXPECT_EQ(app->folders.selectionFilter(tasks), entourage ? SelectionNone : SelectionAll);
    EXPECT_EQ(app->folders.selectionFilter(notes), entourage ? SelectionNone : SelectionMixed);
    EXPECT_FALSE(ostNotes.front()->isSelected());
  }
  // A file loaded while the archive is chosen gets its ticks back too.
  app->main.setOutputFormatIndex(OutputFormatEntourageArchive);
  Open({"contacts.pst"});
  app->main.setOutputFormatIndex(OutputFormatEML);
  EXPECT_EQ(app->folders.selectionFilter(tasks), SelectionAll);
  app->folders.setObjectValue(StoreRow(2), false, true, false);  // closed again
  ASSERT_EQ(app->folders.numberOfChildren(nullptr), 2u);

  app->folders.clickSelectionFilter(notes);  // mixed: every notes folder
  ASSERT_EQ(app->folders.selectionFilter(notes), SelectionAll);
  std::int64_t taskItems = 0, noteItems = 0;
  for (std::size_t row = 0; row < 2; ++row) {
    for (const auto& f : FoldersOf(StoreRow(row), FolderTypeTasks)) taskItems += std::max<std::int64_t>(0, f->contentCount());
    for (const auto& f : FoldersOf(StoreRow(row), FolderTypeNotes)) noteItems += std::max<std::int64_t>(0, f->contentCount());
  }
  ASSERT_GE(noteItems, 4);
  ASSERT_GE(taskItems, 2);
  Convert(tmp.path() / "eml");
  const fs::path out = app->state.exportPath;
  EXPECT_TRUE(fs::exists(out / "sticky-notes.pst"));
  EXPECT_EQ(static_cast<std::int64_t>(FilesBelow(out, "Notes")), noteItems);
  EXPECT_THAT(WStringToUTF8(app->state.briefReport), ::testing::Not(HasSubstr("Not selected")));
  std::size_t tasksWritten = 0;
  for (const auto& entry : fs::recursive_directory_iterator(out))
    if (entry.is_regular_file() && entry.path().extension() == ".ics") {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) tasksWritten += line.rfind("BEGIN:VTODO", 0) == 0;
    }
  EXPECT_EQ(static_cast<std::int64_t>(tasksWritten), taskItems);
}

// A run that leaves out a whole kind of a file says so, in the report and in
// the log, under that file's own lines and with its figures; a file none of
// whose folders is converted is named in its lines, after the last file's.
TEST_F(Workflow, KindsLeftOutAreReported) {
  const std::vector<std::string> files = {"sticky-notes.pst", "mtnman1965@outlook.com.ost"};
  Open(files);
  const int notes = 4;
  // The line of each file, in the report and the log.
  const auto lineOf = [&](std::size_t row, const std::string& end) {
    std::int64_t items = 0, folders = 0;
    for (const auto& f : FoldersOf(StoreRow(row), FolderTypeNotes))
      if (f->contentCount() > 0) {
        items += f->contentCount();
        ++folders;
      }
    EXPECT_GT(items, 0);
    return "Not selected: Notes, " + std::to_string(items) + (items == 1 ? " item in " : " items in ") +
           std::to_string(folders) + (folders == 1 ? " folder" : " folders") + end;
  };
  app->folders.clickSelectionFilter(notes);
  ASSERT_EQ(app->folders.selectionFilter(notes), SelectionNone);
  Convert(tmp.path() / "run");
  const std::string log = orvtest::ReadFile(app->state.logReportPath);
  const std::string report = WStringToUTF8(app->state.briefReport);
  for (std::size_t row = 0; row < files.size(); ++row) {
    SCOPED_TRACE(files[row]);
    const std::string line = lineOf(row, ".");
    EXPECT_THAT(report, HasSubstr(line));
    const std::size_t at = log.find(line), begins = log.find("Processing Content From: " + orvtest::Fixture(files[row]).string());
    ASSERT_NE(at, std::string::npos) << log;
    ASSERT_NE(begins, std::string::npos);
    // After the file's own lines, before the next file's and the run's summary.
    EXPECT_LT(begins, at);
    EXPECT_LT(at, std::min(log.find("Processing Content From: ", begins + 1), log.find("Summary of the whole run")));
  }
  EXPECT_EQ(FilesBelow(app->state.exportPath, "Notes"), 0u);
  app->report.clickOk();

  // The first file left out whole: its line names it.
  app->folders.setObjectValue(StoreRow(0), false, false, false);
  Convert(tmp.path() / "second");
  const std::string named = lineOf(0, " of " + orvtest::Fixture(files[0]).string() + ".");
  const std::string second = orvtest::ReadFile(app->state.logReportPath);
  EXPECT_THAT(second, HasSubstr(named));
  EXPECT_LT(second.find(named), second.find("Summary of the whole run: 1 file, 1 converted"));
  app->report.clickOk();

  // Under the Entourage archive the line says why.
  app->folders.setObjectValue(StoreRow(0), true, false, false);
  app->folders.clickSelectionFilter(notes);
  app->main.setOutputFormatIndex(OutputFormatEntourageArchive);
  std::vector<std::string> notesLines;
  for (const auto& file : app->stores.selectionNotes())
    for (const auto& note : file.lines) notesLines.push_back(WStringToUTF8(note));
  EXPECT_THAT(notesLines, ::testing::Contains(lineOf(0, "; the chosen output format has no place for them.")));
  EXPECT_THAT(notesLines, ::testing::Each(HasSubstr("the chosen output format has no place for them.")));
}

// A kind whose every item is left out is named even while an empty folder of
// it stays ticked: one hidden by "Hide empty folders" (a click on the kind's
// box ticks only the rows shown) or one the user left as it was.
TEST_F(Workflow, KindsLeftOutAreReportedPastTickedEmptyFolders) {
  const int contacts = 1;
  for (const bool hideEmpty : {true, false}) {
    SCOPED_TRACE(hideEmpty ? "hidden empty folder" : "ticked empty folder");
    app.reset();
    app = std::make_unique<AppControllers>(ui, ui, ui, defaults);
    Open({"mtnman1965@outlook.com.ost"});
    const auto folders = FoldersOf(StoreRow(0), FolderTypeContacts);
    std::int64_t items = 0, withItems = 0;
    bool emptyOne = false;
    for (const auto& f : folders) {
      emptyOne = emptyOne || f->contentCount() == 0;
      if (f->contentCount() <= 0) continue;
      items += f->contentCount();
      ++withItems;
    }
    ASSERT_TRUE(emptyOne);
    ASSERT_GT(items, 0);
    if (hideEmpty) {
      app->folders.setIgnoreEmptyFolders(true);
      app->folders.clickSelectionFilter(contacts);
    } else {
      for (const auto& f : folders)
        if (f->contentCount() > 0) f->setIsSelected(false);
    }
    for (const auto& f : folders) EXPECT_EQ(f->isSelected(), f->contentCount() == 0);
    std::vector<std::string> notes;
    for (const auto& file : app->stores.selectionNotes())
      for (const auto& note : file.lines) notes.push_back(WStringToUTF8(note));
    EXPECT_THAT(notes, ::testing::ElementsAre("Not selected: Contacts, " + std::to_string(items) + " items in " +
                                              std::to_string(withItems) + " folders."));
  }
}

// From the run's start to the report's OK nothing changes the files, the
// ticks or starts another run; a typed destination is taken as typed.
TEST_F(Workflow, ARunAndItsReportLockTheWindow) {
  Open({"enron.pst"});
  std::promise<void> reached, released;
  auto release = released.get_future().share();
  app->progress.stepGate = [&, steps = 0]() mutable {
    if (++steps == 1) {
      reached.set_value();
      release.wait();
    }
  };
  auto held = reached.get_future();
  // A destination typed through a link and back: ".." is the folder beside the link, not beside its target.
  fs::create_directories(tmp.path() / "deep" / "inner");
  fs::create_directories(tmp.path() / "typed");
  fs::create_symlink(tmp.path() / "deep" / "inner", tmp.path() / "link");
  ui.folders.push_back((tmp.path() / "link" / ".." / "typed").string() + "/");
  app->main.clickConvert();
  ServeUntil([&] { return held.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  EXPECT_TRUE(app->main.isLocked());
  const auto row = StoreRow(0);
  const auto folder = row->children().front();
  const bool tick = FolderViewController::payload(folder)->isSelected();
  app->main.clickConvert();                                  // no second chooser (an unexpected one fails)
  app->folders.setObjectValue(row, false, true, false);      // the close icon
  app->folders.setObjectValue(folder, !tick, false, false);  // a box
  app->folders.clickSelectionFilter(0);
  EXPECT_FALSE(app->stores.validateDrop({"/tmp/more.pst"}));
  EXPECT_FALSE(app->stores.acceptDrop({"/tmp/more.pst"}));
  ui.files.push_back({orvtest::Fixture("simple.pst").string()});
  app->openFiles.clickLoadMailDatabase();  // chosen, but not loaded
  EXPECT_FALSE(app->stores.isLoading());
  released.set_value();
  ServeUntil([&] { return !app->progress.isRunning(); });
  app->progress.join();
  RunMainQueueUntilEmpty();
  EXPECT_EQ(ui.folderSpecs.size(), 1u);
  EXPECT_EQ(app->folders.numberOfChildren(nullptr), 1u);
  EXPECT_EQ(app->stores.openStores().size(), 1u);
  EXPECT_EQ(FolderViewController::payload(folder)->isSelected(), tick);
  EXPECT_EQ(app->state.exportResult, ExportSuccess);
  EXPECT_EQ(app->state.exportPath, (tmp.path() / "typed" / "Converted Data").string());
  EXPECT_FALSE(fs::exists(tmp.path() / "deep" / "typed"));

  // The report is up: still locked.
  EXPECT_TRUE(app->main.isLocked());
  app->main.clickConvert();
  EXPECT_EQ(ui.folderSpecs.size(), 1u);
  app->report.clickOk();
  EXPECT_FALSE(app->main.isLocked());
  app->folders.setObjectValue(folder, !tick, false, false);
  EXPECT_EQ(FolderViewController::payload(folder)->isSelected(), !tick);
}

TEST(SaveFolder, RefusalsSayWhy) {
  orvtest::TempDir tmp;
  EXPECT_EQ(MainWindowController::saveFolderRefusal(tmp.path().string()), "");
  EXPECT_THAT(MainWindowController::saveFolderRefusal("/proc"), HasSubstr("file system of the kernel"));
  EXPECT_THAT(MainWindowController::saveFolderRefusal("/sys/kernel"), HasSubstr("file system of the kernel"));
  EXPECT_EQ(MainWindowController::saveFolderRefusal((tmp.path() / "missing").string()), "There is no folder at this path.");
  if (::geteuid() != 0) {
    fs::create_directories(tmp.path() / "ro");
    fs::permissions(tmp.path() / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(MainWindowController::saveFolderRefusal((tmp.path() / "ro").string()),
              "You do not have permission to write in it.");
    fs::permissions(tmp.path() / "ro", fs::perms::owner_all);
  }
  struct Row {
    const char* typed;
    const char* taken;
  };
  for (const Row& row : {Row{"/a/out/../tmpfs", "/a/tmpfs"}, Row{"/a/./b//", "/a/b"}, Row{"/", "/"},
                         Row{"/a/b/../../..", "/"}}) {
    EXPECT_EQ(TypedFolder(row.typed), row.taken) << row.typed;
  }
}

// No application for a document: the user is told where it is.
TEST_F(Workflow, MissingHelperProgramsAreTold) {
  Open({"simple.pst"});
  Convert(tmp.path());
  ui.openSucceeds = false;
  ui.expectedAlerts = 3;
  app->report.locateOutput();
  app->report.openLogReport();
  app->main.openUserGuide();
  ASSERT_EQ(ui.alerts.size(), 3u);
  EXPECT_EQ(ui.alerts[0].message, "No file manager was found to show the converted data.");
  EXPECT_THAT(ui.alerts[0].informative, HasSubstr(app->state.exportPath));
  EXPECT_EQ(ui.alerts[1].message, "No application was found to open the log report.");
  EXPECT_THAT(ui.alerts[1].informative, HasSubstr(app->state.logReportPath));
  EXPECT_EQ(ui.alerts[2].message, "No application to open PDF documents was found.");
  EXPECT_THAT(ui.alerts[2].informative, HasSubstr("Help - Lanterra.pdf"));
}

TEST_F(Workflow, StepsFormatsAndTheFeedbackOffer) {
  struct Row {
    std::int32_t index, key;
    bool mergeEnabled;
  };
  for (const Row& row : {Row{0, 2, false}, Row{1, 13, false}, Row{2, 6, true}, Row{3, 7, true}}) {
    app->main.setOutputFormatIndex(row.index);
    EXPECT_EQ(MainWindowController::TargetFormatKey(row.index), row.key);
    EXPECT_EQ(app->stores.mergeContactsEnabled, row.mergeEnabled);
    EXPECT_EQ(app->stores.mergeCalendarEnabled, row.mergeEnabled);
    EXPECT_EQ(app->progress.outputFormatIndex, row.index);
  }
  EXPECT_EQ(MainWindowController::TargetFormatKey(-1), 7);
  EXPECT_TRUE(app->stores.mergeContacts);  // values kept while disabled

  // No feedback service: no offer and the control is hidden.
  auto offers = [&] { return std::count(ui.events.begin(), ui.events.end(), "begin feedback"); };
  EXPECT_TRUE(app->main.feedbackHidden);
  app->report.clickOk();
  EXPECT_EQ(offers(), 0);
  defaults.set(kFeedbackEndpointKey, "https://feedback.invalid/capture");
  app->report.clickOk();
  EXPECT_EQ(offers(), 1);
  app->feedback.clickRemind();
  app->report.clickOk();  // postponed for a day
  EXPECT_EQ(offers(), 1);
  app->main.now = [] { return static_cast<std::int64_t>(std::time(nullptr)) + 86401; };
  app->report.clickOk();
  EXPECT_EQ(offers(), 2);
  defaults.set(kFeedbackSentKey, "1");
  app->report.clickOk();
  EXPECT_EQ(offers(), 2);  // sent once: never offered again
}

}  // namespace
}  // namespace OrvaneConverter
