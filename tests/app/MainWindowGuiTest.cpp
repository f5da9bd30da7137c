// The window on Qt's offscreen platform, driven as a user would, with every
// chooser and alert answered in advance.
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDir>
#include <QDragEnterEvent>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QTimer>
#include <QMessageBox>
#include <QMimeData>
#include <QScreen>
#include <QTest>
#include <QUrl>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <fstream>
#include <future>
#include <set>

#include <sys/wait.h>

#include "AppTestSupport.h"
#include "ProcessSupport.h"
#include "app/ExportRun.h"
#include "app/HeadlessConvert.h"
#include "app/qt/MainWindow.h"
#include "app/qt/QtWindowLayer.h"
#include "assets/AssetTypes.h"
#include "core/Bundle.h"
#include "core/MainQueue.h"
#include "core/OVFileSystem.h"
#include "core/PathDisplay.h"
#include "core/TextConversion.h"
#include "stores/OutputFormats.h"
#include "support/TestSupport.h"

namespace OrvaneConverter {
namespace {

using namespace OrvaneMIMEEngineCommon;
namespace fs = std::filesystem;
using apptest::RecordingUI;
using ::testing::HasSubstr;

QApplication& Application() {
  // One per process, never destroyed: Qt's own statics outlive the tests.
  static QApplication* app = [] {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "app_tests";
    static char* argv[] = {name, nullptr};
    auto* made = new QApplication(argc, argv);
    InstallToolTipDelay();
    return made;
  }();
  return *app;
}

// One line of the progress sheet as it was on the main thread.
struct Shown {
  ProgressField field;
  ProgressDisplay display;
  bool onMainThread;
};

class Gui : public ::testing::Test {
 protected:
  void SetUp() override {
    ORV_REQUIRE_FIXTURES();
    Application();
    InstallMainQueueOnQtLoop();
    window = std::make_unique<MainWindow>(ui, ui, defaults);
    window->show();
    auto& progress = window->controllers().progress;
    auto show = progress.onChanged;
    progress.onChanged = [this, show](ProgressField field) {
      show(field);
      shown.push_back({field, window->controllers().progress.display(), IsMainThread()});
    };
  }
  void TearDown() override {
    window.reset();
    RemoveMainQueueFromQtLoop();
    RunMainQueueUntilEmpty();
  }
  AppControllers& app() { return window->controllers(); }
  void Serve(const std::function<bool()>& done) {
    while (!done()) {  // no deadline: the test's timeout catches a hang
      QApplication::processEvents();
      RunMainQueueFor(std::chrono::milliseconds(5));
    }
    QApplication::processEvents();
  }
  // Holds the run at its first item until it is cancelled: `reached` is ready
  // once it is held, `steps` counts the items it stepped.
  struct HeldRun {
    std::future<void> reached;
    std::shared_ptr<std::atomic<int>> steps = std::make_shared<std::atomic<int>>(0);
  };
  HeldRun HoldAtFirstItem() {
    auto reached = std::make_shared<std::promise<void>>();
    HeldRun held{reached->get_future()};
    app().progress.stepGate = [this, reached, steps = held.steps] {
      if (++*steps != 1) return;
      reached->set_value();
      while (!app().progress._cancelProgress()) std::this_thread::yield();
    };
    return held;
  }
  void OpenWithPanel(const std::vector<std::string>& names) {
    std::vector<std::string> paths;
    for (const auto& name : names) paths.push_back(orvtest::Fixture(name).string());
    ui.files.push_back(paths);
    QTest::mouseClick(window->openFiles, Qt::LeftButton);
    Serve([&] { return !app().stores.isLoading() && window->loadingSheet->isHidden(); });
  }
  QModelIndex Row(const std::wstring& name, const QModelIndex& parent = QModelIndex()) {
    for (int r = 0; r < window->model->rowCount(parent); ++r) {
      const QModelIndex index = window->model->index(r, 0, parent);
      if (FolderViewController::payload(window->model->node(index))->name() == name) return index;
      if (auto found = Row(name, index); found.isValid()) return found;
    }
    return QModelIndex();
  }
  std::shared_ptr<FolderNodeData> Data(const QModelIndex& index) {
    return FolderViewController::payload(window->model->node(index));
  }
  // Clicks a row's check box.
  void ClickBox(const QModelIndex& index, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    const QRect rect = window->tree->visualRect(index);
    const auto layout = CheckBoxCellLayout::For(rect, true, FolderViewController::kIconSize, 16);
    QTest::mouseClick(window->tree->viewport(), Qt::LeftButton, modifiers, layout.checkBox.center());
    Serve([] { return true; });
  }
  void Grab(QWidget* widget, const char* name) {
    QDir().mkpath("gui-screenshots");
    EXPECT_TRUE(widget->grab().save(QString("gui-screenshots/") + name + ".png"));
  }
  void Convert(const fs::path& dest) {
    ui.folders.push_back(dest.string());
    QTest::mouseClick(window->convert, Qt::LeftButton);
    Serve([&] { return !app().progress.isRunning(); });
    app().progress.join();
    Serve([] { return true; });
  }

  orvtest::TempDir tmp;
  UserDefaults defaults{(tmp.path() / "defaults").string()};
  RecordingUI ui;
  std::unique_ptr<MainWindow> window;
  std::vector<Shown> shown;
};

TEST_F(Gui, FilesTreeTicksAndTheEncodingMenu) {
  OpenWithPanel({"enron.pst", "mtnman1965@outlook.com.ost", "nonUnicodeCP932.pst"});
  auto* model = window->model;
  ASSERT_EQ(model->rowCount(), 3);
  const char* stores[] = {"enron.pst", "mtnman1965@outlook.com.ost", "nonUnicodeCP932.pst"};
  for (int r = 0; r < 3; ++r) {
    const QModelIndex header = model->index(r, 0);
    EXPECT_EQ(ToUTF8(model->data(header, Qt::DisplayRole).toString()), stores[r]);
    EXPECT_THAT(ToUTF8(model->data(header, Qt::ToolTipRole).toString()),
                ::testing::StartsWith(orvtest::Fixture(stores[r]).string()));
    EXPECT_TRUE(window->tree->isFirstColumnSpanned(r, QModelIndex()));
    EXPECT_EQ(window->tree->visualRect(header).height(), 36);
    EXPECT_TRUE(window->tree->isExpanded(header));
  }
  EXPECT_THAT(ToUTF8(model->data(model->index(2, 0), Qt::ToolTipRole).toString()),
              HasSubstr("\n\nText encoding: "));
  // enron: counts as the store lists them.
  const QModelIndex personal = Row(L"Personal");
  ASSERT_TRUE(personal.isValid());
  EXPECT_EQ(Data(personal)->countText(), L"  [47]");
  EXPECT_EQ(window->tree->visualRect(personal).height(), 22);
  std::int64_t enronItems = 0;
  std::vector<std::shared_ptr<FolderNodeData>> all;
  app().folders.getSelectedItems(model->node(model->index(0, 0)), all);
  for (const auto& item : all) enronItems += std::max<std::int64_t>(0, item->contentCount());
  EXPECT_EQ(enronItems, 71);
  // The offline cache shows its tasks, notes and journal.
  const QModelIndex ost = model->index(1, 0);
  EXPECT_TRUE(Row(L"Tasks", ost).isValid());
  EXPECT_TRUE(Row(L"Notes", ost).isValid());
  EXPECT_TRUE(Row(L"Journal", ost).isValid());
  std::vector<std::shared_ptr<FolderNodeData>> unticked;
  app().folders.getUnselectedItems(nullptr, unticked);
  EXPECT_TRUE(unticked.empty());
  for (QCheckBox* box : window->filters) EXPECT_EQ(box->checkState(), Qt::Checked);
  Grab(window.get(), "main-window");

  // One mail folder unticked: Mail is mixed.
  ClickBox(personal);
  EXPECT_FALSE(Data(personal)->isSelected());
  EXPECT_EQ(window->filters[0]->checkState(), Qt::PartiallyChecked);
  // Ctrl-click on a parent changes that row alone.
  const QModelIndex parent = personal.parent();
  ASSERT_TRUE(parent.isValid());
  const QModelIndex sibling = model->index(personal.row() == 0 ? 1 : 0, 0, parent);
  const bool siblingTick = Data(sibling)->isSelected();
  ClickBox(parent, Qt::ControlModifier);
  EXPECT_FALSE(Data(parent)->isSelected());
  EXPECT_EQ(Data(sibling)->isSelected(), siblingTick);
  // A click on the mixed box ticks every mail folder.
  QTest::mouseClick(window->filters[0], Qt::LeftButton);
  Serve([] { return true; });
  EXPECT_EQ(window->filters[0]->checkState(), Qt::Checked);
  EXPECT_TRUE(Data(personal)->isSelected());
  EXPECT_TRUE(Data(parent)->isSelected());

  // The encoding menu of the ANSI file: a submenu per region or script, groups
  // and entries sorted, no title twice, short enough for a screen, 1252 checked.
  const QModelIndex ansi = model->index(2, 0);
  auto menu = window->buildContextMenu(window->tree->visualRect(ansi).center());
  QMenu* encodings = menu->actions().front()->menu();
  ASSERT_NE(encodings, nullptr);
  EXPECT_TRUE(encodings->isEnabled());
  // Each group's entries; a group's title without the mark of the current one.
  auto groups = [](QMenu* encodingMenu) {
    std::vector<std::pair<QString, std::vector<QAction*>>> found;
    for (QAction* group : encodingMenu->actions()) {
      if (!group->menu()) continue;
      QString title = group->menu()->title();
      title.remove(QString::fromUtf8(" \u2022"));
      std::vector<QAction*> entries;
      for (QAction* action : group->menu()->actions()) entries.push_back(action);
      found.push_back({title, entries});
    }
    return found;
  };
  auto checkedTags = [&](QMenu* encodingMenu) {
    std::vector<int> tags;
    for (const auto& [title, entries] : groups(encodingMenu))
      for (QAction* action : entries)
        if (action->isChecked()) tags.push_back(action->data().toInt());
    return tags;
  };
  QStringList groupTitles;
  std::set<QString> entryTitles;
  QAction* cp932 = nullptr;
  QMenu* western = nullptr;
  for (const auto& [title, entries] : groups(encodings)) {
    groupTitles << title;
    EXPECT_LE(entries.size(), 40u) << ToUTF8(title);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) {
        EXPECT_LT(entries[i - 1]->text(), entries[i]->text());
      }
      EXPECT_TRUE(entryTitles.insert(entries[i]->text()).second) << ToUTF8(entries[i]->text());
      if (entries[i]->data().toInt() == 932) {
        cp932 = entries[i];
        EXPECT_EQ(title, "Japanese");
      }
      if (entries[i]->data().toInt() == 1252) {
        EXPECT_EQ(title, "Western European");
        western = qobject_cast<QMenu*>(entries[i]->parent());
      }
      EXPECT_NE(entries[i]->data().toInt(), 20127);  // the same converter as 1252
    }
  }
  EXPECT_GE(groupTitles.size(), 10);
  QStringList sorted = groupTitles;
  sorted.sort();
  EXPECT_EQ(groupTitles, sorted);
  EXPECT_EQ(checkedTags(encodings), std::vector<int>{1252});
  ASSERT_NE(cp932, nullptr);
  if (western) {
    encodings->popup(QPoint(0, 0));
    western->popup(QPoint(encodings->width(), 0));
    Grab(encodings, "encoding-menu");
    Grab(western, "encoding-menu-western");
    western->hide();
    encodings->hide();
  }
  cp932->trigger();
  Serve([&] { return !app().stores.isLoading() && window->loadingSheet->isHidden(); });
  const QModelIndex rebuilt = model->index(2, 0);
  const QModelIndex japanese = Row(L"\u524a\u9664\u6e08\u307f\u30a2\u30a4\u30c6\u30e0", rebuilt);
  ASSERT_TRUE(japanese.isValid());
  EXPECT_TRUE(Data(japanese)->isSelected());
  menu = window->buildContextMenu(window->tree->visualRect(rebuilt).center());
  EXPECT_EQ(checkedTags(menu->actions().front()->menu()), std::vector<int>{932});
  // A Unicode file's row: the submenu is disabled.
  menu = window->buildContextMenu(window->tree->visualRect(model->index(0, 0)).center());
  EXPECT_FALSE(menu->actions().front()->menu()->isEnabled());

  // The File menu's encoding menu works on the file of the current row.
  struct Current {
    const char* name;
    QModelIndex row;
    bool enabled;
  };
  for (const Current& c : {Current{"the ANSI file", rebuilt, true}, Current{"a folder of it", japanese, true},
                           Current{"a Unicode file", model->index(0, 0), false}}) {
    SCOPED_TRACE(c.name);
    window->tree->setCurrentIndex(c.row);
    window->fillEncodingMenu(window->encodingMenu, window->selectedFileRows());
    EXPECT_EQ(window->encodingMenu->isEnabled(), c.enabled);
    if (c.enabled) {
      EXPECT_EQ(checkedTags(window->encodingMenu), std::vector<int>{932});
    }
  }
}

TEST_F(Gui, ConvertShowsProgressAndTheReport) {
  OpenWithPanel({"enron.pst", "simple.pst"});
  // Nothing ticked: the alert.
  for (QCheckBox* box : window->filters)
    if (box->isEnabled()) {
      while (box->checkState() != Qt::Unchecked) QTest::mouseClick(box, Qt::LeftButton);
    }
  ui.expectedAlerts = 1;
  QTest::mouseClick(window->convert, Qt::LeftButton);
  ASSERT_EQ(ui.alerts.size(), 1u);
  EXPECT_EQ(ui.alerts[0].message, "Please select one or more folders for processing.");
  QTest::mouseClick(window->filters[0], Qt::LeftButton);  // every mail folder

  window->outputFormat->setCurrentIndex(window->outputFormat->findData(OutputFormatEML));
  EXPECT_TRUE(window->mergeContacts->isEnabled());
  // Hold the run at its last item, in the second file, to look at the sheet.
  std::int64_t total = 0;
  for (const auto& item : app().stores.getSelectedItems()) total += std::max<std::int64_t>(0, item->contentCount());
  std::promise<void> reached, released;
  auto release = released.get_future().share();
  app().progress.stepGate = [&, steps = std::int64_t{0}]() mutable {
    if (++steps != total) return;
    reached.set_value();
    release.wait();
  };
  auto held = reached.get_future();
  const fs::path dest = tmp.path();
  ui.folders.push_back(dest.string());
  QTest::mouseClick(window->convert, Qt::LeftButton);
  Serve([&] { return held.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  Serve([&] { return !window->progressSheet->currentLabel->text().isEmpty(); });
  EXPECT_TRUE(window->progressSheet->isVisible());
  // The path and the folders line name the same file, the counts go over the whole run.
  EXPECT_EQ(ToUTF8(window->progressSheet->filePath->toolTip()), orvtest::Fixture("simple.pst").string());
  EXPECT_EQ(ToUTF8(window->progressSheet->itemsLabel->text()),
            "Overall: Items [ " + std::to_string(total) + " / " + std::to_string(total) + " ]");
  Grab(window->progressSheet, "progress-sheet");
  released.set_value();
  Serve([&] { return !app().progress.isRunning(); });
  app().progress.join();
  Serve([&] { return window->reportSheet->isVisible(); });

  // Progress, in order, on the main thread.
  ASSERT_FALSE(shown.empty());
  std::int64_t lastItems = 0;
  std::vector<std::wstring> folderLabels;
  for (const auto& s : shown) {
    EXPECT_TRUE(s.onMainThread);
    EXPECT_GE(s.display.currentProgressValue, 0);
    EXPECT_LE(s.display.overallProgressValue, 100);
    if (s.field != ProgressField::OverallItemsLabel) continue;
    const std::wstring& label = s.display.overallItemsLabel;
    const std::int64_t items = std::stoll(label.substr(std::wstring(L"Overall: Items [ ").size()));
    EXPECT_GT(items, lastItems) << WStringToUTF8(label);  // steps between two looks are shown together
    lastItems = items;
    EXPECT_THAT(WStringToUTF8(s.display.currentProgressLabel), ::testing::MatchesRegex("Folder: .* \\[ [0-9]+ / [0-9]+ \\]"));
    if (folderLabels.empty() || folderLabels.back() != s.display.overallFoldersLabel)
      folderLabels.push_back(s.display.overallFoldersLabel);
  }
  EXPECT_EQ(shown.back().display.overallProgressValue, 100);
  // "Overall: Folders [ i / N ]": i rises over the whole run, from file to file, against the run's N.
  ASSERT_GE(folderLabels.size(), 2u);
  int restarts = 0;
  long previous = 0;
  for (const auto& label : folderLabels) {
    long i = 0, n = 0;
    ASSERT_EQ(std::swscanf(label.c_str(), L"Overall: Folders [ %ld / %ld ]", &i, &n), 2) << WStringToUTF8(label);
    EXPECT_EQ(n, static_cast<long>(app().state.selectedItems.size()));
    if (i <= previous) ++restarts;
    previous = i;
  }
  EXPECT_EQ(restarts, 0);

  // The report.
  EXPECT_EQ(ToUTF8(window->reportSheet->title->text()), "Operation Completed Successfully.");
  EXPECT_FALSE(window->reportSheet->image->pixmap().isNull());
  std::string brief = WStringToUTF8(app().state.briefReport);
  EXPECT_EQ(ToUTF8(window->reportSheet->report->toPlainText()), ToUTF8(ToQString(brief).replace("\r\n", "\n")));
  EXPECT_THAT(brief, HasSubstr("Total number of items processed:"));
  EXPECT_EQ(ToUTF8(window->reportSheet->footer1->text()),
            "Converted Data is saved at following path:\n" + (dest / "Converted Data").string());
  EXPECT_TRUE(window->reportSheet->showOutput->isEnabled());
  EXPECT_TRUE(window->reportSheet->openLog->isEnabled());
  // Nothing of the output is held while the report is up: its drive can be ejected.
  EXPECT_EQ(apptest::DescriptorsUnder(dest / "Converted Data"), 0);
  // A separator row fits on one line, and twenty lines show at once.
  const QFontMetrics reportMetrics(window->reportSheet->report->font());
  for (QChar c : {QChar('-'), QChar('='), QChar(0x25A0)})
    EXPECT_LT(reportMetrics.horizontalAdvance(QString(70, c)), window->reportSheet->report->viewport()->width());
  EXPECT_GE(window->reportSheet->report->viewport()->height() / reportMetrics.lineSpacing(), 20);
  Grab(window->reportSheet, "report-sheet");
  std::size_t emls = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dest / "Converted Data"))
    if (entry.path().extension() == ".eml") ++emls;
  EXPECT_EQ(static_cast<std::int64_t>(emls), lastItems);
  QTest::mouseClick(window->reportSheet->ok, Qt::LeftButton);
  EXPECT_TRUE(window->reportSheet->isHidden());

  app().progress.stepGate = nullptr;
  Convert(dest);
  EXPECT_EQ(app().state.exportPath, (dest / "Converted Data (1)").string());
}

TEST_F(Gui, CancelMidRunStopsTheNextStore) {
  OpenWithPanel({"enron.pst", "simple.pst"});
  auto held = HoldAtFirstItem();
  ui.folders.push_back(tmp.path().string());
  QTest::mouseClick(window->convert, Qt::LeftButton);
  Serve([&] { return held.reached.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  QTest::mouseClick(window->progressSheet->cancel, Qt::LeftButton);
  Serve([&] { return !app().progress.isRunning(); });
  app().progress.join();
  Serve([&] { return window->reportSheet->isVisible(); });
  EXPECT_EQ(app().state.exportResult, ExportCancelled);
  EXPECT_EQ(ToUTF8(window->reportSheet->title->text()), "Operation aborted. Data was Partially exported.");
  EXPECT_EQ(*held.steps, 1);
  EXPECT_FALSE(fs::exists(tmp.path() / "Converted Data" / "simple.pst"));
}

// Ends the process when a step hangs, so a blocked dialog fails the test
// instead of the whole run waiting for ctest's limit. Not a bound on speed: a
// blocked dialog never returns, so the limit is far off.
class Watchdog {
 public:
  explicit Watchdog(const char* what, std::chrono::seconds limit = std::chrono::seconds(600))
      : thread_([this, what, limit] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!done_.wait_for(lock, limit, [this] { return finished_; })) {
            std::fprintf(stderr, "FAILED: %s blocked for %lld s\n", what, static_cast<long long>(limit.count()));
            std::_Exit(1);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finished_ = true;
    }
    done_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread thread_;
};

// The visible file chooser, once it is up.
QFileDialog* OpenChooser() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* dialog = qobject_cast<QFileDialog*>(widget); dialog && dialog->isVisible()) return dialog;
  return nullptr;
}

TEST_F(Gui, ChoosersNeverReadFilesAndNeverOpenInProc) {
  if (!fs::is_directory("/proc/self")) GTEST_SKIP() << "no /proc here";
  // The choosers' icons come from what stat() tells, never from a file's contents:
  // /proc/kmsg blocks a reader until the kernel logs something.
  {
    Watchdog watchdog("decorating /proc/kmsg");
    PlainFileIconProvider icons;
    for (const char* path : {"/proc/kmsg", "/proc/self/environ", "/proc"}) {
      const QFileInfo info(path);
      EXPECT_FALSE(icons.icon(info).isNull()) << path;
      EXPECT_FALSE(icons.type(info).isEmpty()) << path;
    }
  }

  // The real choosers of a window: the destination chooser is taken to /proc and
  // refuses it; the file chooser then opens elsewhere and shows its folder.
  QtDialogProvider choosers;
  MainWindow real(choosers, ui, defaults);
  choosers.setParent(&real);
  defaults.set(kLastSourceFolderKey, "/proc/self");  // as a user may have left it
  QString destinationShown, filesShown;
  bool refused = false;
  {
    Watchdog watchdog("the destination chooser");
    QTimer::singleShot(0, [&] {
      QFileDialog* dialog = OpenChooser();
      ASSERT_NE(dialog, nullptr);
      dialog->setDirectory("/proc");
      QTest::qWait(200);
      destinationShown = dialog->directory().absolutePath();
      QMetaObject::invokeMethod(dialog, "accept", Qt::DirectConnection);  // /proc itself: not taken
      refused = dialog->isVisible();
      dialog->reject();
    });
    real.controllers().main.chooseSavePath();
  }
  EXPECT_EQ(destinationShown, "/proc");
  EXPECT_TRUE(refused);
  EXPECT_FALSE(real.controllers().progress.isRunning());
  {
    Watchdog watchdog("the file chooser after /proc");
    QTimer::singleShot(0, [&] {
      QFileDialog* dialog = OpenChooser();
      ASSERT_NE(dialog, nullptr);
      QTest::qWait(300);
      // The filter by its name, not its case-blind patterns; room for the size and date.
      EXPECT_TRUE(dialog->testOption(QFileDialog::HideNameFilterDetails));
      EXPECT_EQ(dialog->nameFilters().size(), 1);
      EXPECT_GE(dialog->width(), 900);
      Grab(dialog, "open-files");
      filesShown = dialog->directory().absolutePath();
      dialog->grab();  // paints every entry with its icon
      dialog->reject();
    });
    real.controllers().openFiles.clickLoadMailDatabase();
  }
  EXPECT_FALSE(filesShown.isEmpty());
  EXPECT_FALSE(IsVirtualFileSystemPath(ToUTF8(filesShown))) << ToUTF8(filesShown);
}

TEST_F(Gui, MenusShortcutsGuidesAndRememberedChoices) {
  // Shortcuts and the File menu.
  EXPECT_EQ(window->openAction->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_O));
  EXPECT_EQ(window->quitAction->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
  ui.files.push_back({orvtest::Fixture("simple.pst").string()});
  window->openAction->trigger();
  Serve([&] { return !app().stores.isLoading() && window->loadingSheet->isHidden(); });
  EXPECT_EQ(app().folders.numberOfChildren(nullptr), 1u);
  // The next file chooser opens where these files were.
  ui.files.push_back({});
  window->openAction->trigger();
  EXPECT_EQ(ui.fileSpecs.back().startFolder, orvtest::Fixture("simple.pst").parent_path().string());

  // Files named on the command line open as if chosen.
  window->openPaths({orvtest::Fixture("mtnman1965@outlook.com.ost").string()});
  Serve([&] { return !app().stores.isLoading() && window->loadingSheet->isHidden(); });
  EXPECT_EQ(app().folders.numberOfChildren(nullptr), 2u);

  // Every guide ships and its item opens it.
  std::vector<std::pair<QAction*, std::string>> guides = {{window->userGuideAction, "Help - Lanterra.pdf"},
                                                          {window->guideActions[0], "Apple Import Guide.pdf"},
                                                          {window->guideActions[1], "Thunderbird Import Guide EML.pdf"},
                                                          {window->guideActions[2], "Outlook Import Guide.pdf"}};
  for (const auto& [action, file] : guides) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(action->isEnabled());
    action->trigger();
    ASSERT_FALSE(ui.opened.empty());
    EXPECT_EQ(fs::path(ui.opened.back()).filename(), file);
    EXPECT_TRUE(fs::is_regular_file(ui.opened.back()));
  }
  EXPECT_EQ(app().main.versionText,
            "Version " + GetBundleShortVersion() + " (build " + std::to_string(GetBundleBuildNumber()) + ")");
  // About shows them, in a box wide enough for its whole title.
  QString aboutText;
  int aboutWidth = 0, titleWidth = 0;
  QTimer::singleShot(0, [&] {
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) {
        aboutText = box->informativeText();
        aboutWidth = box->width();
        titleWidth = box->fontMetrics().horizontalAdvance(box->windowTitle());
        Grab(box, "about");
        box->accept();
      }
  });
  window->aboutAction->trigger();
  Serve([&] { return !aboutText.isEmpty(); });  // not modal: the window's loop goes on
  EXPECT_EQ(ToUTF8(aboutText), app().main.versionText);
  EXPECT_GT(aboutWidth, titleWidth + 100);

  // An Entourage archive has no place for tasks and notes: their boxes go off
  // and cannot be ticked; with EML they can be ticked again.
  const int tasks = 3, notes = 4;
  ASSERT_TRUE(window->filters[tasks]->isEnabled());
  window->outputFormat->setCurrentIndex(window->outputFormat->findData(OutputFormatEntourageArchive));
  for (int i : {tasks, notes}) {
    EXPECT_EQ(window->filters[i]->checkState(), Qt::Unchecked) << i;
    EXPECT_FALSE(window->filters[i]->isEnabled()) << i;
  }
  EXPECT_TRUE(window->filters[0]->isEnabled());
  for (const auto& item : app().stores.getSelectedItems()) {
    const auto type = item->getFolder()->GetFolderType();
    EXPECT_NE(type, FolderTypeTasks);
    EXPECT_NE(type, FolderTypeNotes);
  }
  window->outputFormat->setCurrentIndex(window->outputFormat->findData(OutputFormatEML));
  EXPECT_TRUE(window->filters[tasks]->isEnabled());
  EXPECT_EQ(window->filters[tasks]->checkState(), Qt::Checked);  // given back as they were

  // "Hide empty folders" is remembered.
  EXPECT_FALSE(window->hideEmpty->isChecked());
  QTest::mouseClick(window->hideEmpty, Qt::LeftButton);
  EXPECT_TRUE(app().folders.ignoreEmptyFolders());
  // So is the output format.
  window->outputFormat->setCurrentIndex(window->outputFormat->findData(OutputFormatMbox));
  RecordingUI other;
  MainWindow again(other, other, defaults);
  EXPECT_TRUE(again.hideEmpty->isChecked());
  EXPECT_TRUE(again.controllers().folders.ignoreEmptyFolders());
  EXPECT_EQ(again.outputFormat->currentData().toInt(), OutputFormatMbox);
  EXPECT_EQ(again.controllers().main.outputFormatIndex(), OutputFormatMbox);
  EXPECT_EQ(again.controllers().progress.outputFormatIndex, OutputFormatMbox);
  window->outputFormat->setCurrentIndex(window->outputFormat->findData(OutputFormatAppleMailArchive));
  MainWindow third(other, other, defaults);
  EXPECT_EQ(third.controllers().main.outputFormatIndex(), OutputFormatAppleMailArchive);
}

// The output popup and the Help menu's guides are the format table's rows:
// the popup in index order, each choice reaching the run and setting the merge
// options as its row says; each guide once, in its row's place.
TEST_F(Gui, OutputPopupAndGuidesFollowTheFormatTable) {
  const auto formats = OutputFormats();
  ASSERT_EQ(window->outputFormat->count(), static_cast<int>(formats.size()));
  for (int i = 0; i < window->outputFormat->count(); ++i) {
    const OutputFormat& format = formats[static_cast<std::size_t>(i)];
    SCOPED_TRACE(format.word);
    EXPECT_EQ(ToUTF8(window->outputFormat->itemText(i)), format.label);
    EXPECT_EQ(window->outputFormat->itemData(i).toInt(), format.index);
    window->outputFormat->setCurrentIndex(i);
    EXPECT_EQ(app().main.outputFormatIndex(), format.index);
    EXPECT_EQ(app().progress.outputFormatIndex, format.index);
    EXPECT_EQ(window->mergeContacts->isEnabled(), format.mergeOptions);
    EXPECT_EQ(window->mergeContacts->toolTip().isEmpty(), format.mergeOptions);
    for (const OutputFormat& other : formats)
      if (other.mergeNote) EXPECT_EQ(window->mergeContacts->toolTip().contains(other.mergeNote), !format.mergeOptions);
  }
  std::vector<const OutputFormat*> guides;
  for (const OutputFormat& format : formats)
    if (format.guide) guides.push_back(&format);
  ASSERT_EQ(window->guideActions.size(), guides.size());
  for (const OutputFormat* format : guides) {
    SCOPED_TRACE(format->word);
    const int before = static_cast<int>(std::count_if(guides.begin(), guides.end(), [&](const OutputFormat* other) {
      return other->guideOrder < format->guideOrder;
    }));
    QAction* action = window->guideActions[static_cast<std::size_t>(before)];
    EXPECT_EQ(ToUTF8(action->text()), format->guideTitle);
    action->trigger();
    ASSERT_FALSE(ui.opened.empty());
    EXPECT_EQ(fs::path(ui.opened.back()).filename(), format->guide);
  }
}

TEST(ProgressSheet, ItemTextsKeepTheirLinesAndFit) {
  Application();
  const QFont font;
  const QFontMetrics metrics(font);
  const QString longLine(300, QChar('x'));
  struct Row {
    const char* name;
    QString text;
    QStringList lines;  // expected; "..." marks a shortened line
  };
  const std::vector<Row> rows = {
      {"three lines stay three", "Subject: a\nFrom: b\nDate: c", {"Subject: a", "From: b", "Date: c"}},
      {"carriage returns too", "a\r\nb\rc", {"a", "b", "c"}},
      {"more lines are cut at the bottom", "1\n2\n3\n4", {"1", "2", "3"}},
      {"a long line is shortened alone", "first\n" + longLine, {"first", "..."}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const QStringList shown = ProgressSheet::FitLines(row.text, metrics, 200, ProgressSheet::kMessageLines).split('\n');
    ASSERT_EQ(shown.size(), row.lines.size());
    for (int i = 0; i < shown.size(); ++i) {
      EXPECT_LE(metrics.horizontalAdvance(shown[i]), 200);
      if (row.lines[i] == "...")
        EXPECT_TRUE(shown[i].endsWith(QChar(0x2026))) << ToUTF8(shown[i]);
      else
        EXPECT_EQ(shown[i], row.lines[i]);
    }
  }
}

TEST_F(Gui, BadFilesDropsAndDestinations) {
  OpenWithPanel({"simple.pst"});
  const auto before = app().folders.numberOfChildren(nullptr);
  ui.expectedAlerts = 2;
  OpenWithPanel({"damaged/mbox-named-pst.pst"});
  app().stores.loadStore({orvtest::Fixture("damaged/truncated-in-header.bin").string()});
  Serve([&] { return !app().stores.isLoading() && window->loadingSheet->isHidden(); });
  ASSERT_EQ(ui.alerts.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(ui.alerts[i].message, "Error occurred while loading a PST file");
    EXPECT_TRUE(ui.alerts[i].sheet);
  }
  EXPECT_EQ(ui.alerts[1].informative,
            "Failed to load following PST file:\n\n" + orvtest::Fixture("damaged/truncated-in-header.bin").string() +
                "\nReason: Header damaged beyond repair (file of 40 bytes is shorter than a personal-folder header)");
  EXPECT_EQ(app().folders.numberOfChildren(nullptr), before);
  // The same file again: skipped silently.
  OpenWithPanel({"simple.pst"});
  EXPECT_EQ(app().folders.numberOfChildren(nullptr), before);
  EXPECT_EQ(ui.alerts.size(), 2u);

  // A dropped text file is refused; a .PST is taken.
  auto drag = [&](const std::string& path) {
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(ToQString(path))});
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window->tree->viewport(), &enter);
    return enter.isAccepted();
  };
  EXPECT_FALSE(drag((tmp.path() / "notes.txt").string()));
  EXPECT_TRUE(drag((tmp.path() / "ARCHIVE.PST").string()));

  // A destination below a regular file: the application-modal alert, no report.
  std::ofstream(tmp.path() / "file") << "x";
  ui.expectedAlerts = 3;
  Convert(tmp.path() / "file" / "below");
  ASSERT_EQ(ui.alerts.size(), 3u);
  EXPECT_EQ(ui.alerts[2].message, "An error occurred.");
  EXPECT_FALSE(ui.alerts[2].sheet);
  EXPECT_TRUE(window->reportSheet->isHidden());

  // A provider that throws: the run fails but reports.
  app().progress.providerFactory = [](std::int32_t, const std::string&) -> std::shared_ptr<IOutputStoreProvider> {
    throw std::runtime_error("no provider");
  };
  Convert(tmp.path());
  Serve([&] { return window->reportSheet->isVisible(); });
  EXPECT_EQ(ToUTF8(window->reportSheet->title->text()), "Operation failed.");
  EXPECT_THAT(ToUTF8(window->reportSheet->report->toPlainText()),
              HasSubstr("Exception occurred during conversion - no provider"));
}

// The folders of a kind below an index, with their item counts.
std::int64_t ItemsOfType(FolderTreeModel& model, std::int32_t type, const QModelIndex& parent = QModelIndex()) {
  std::int64_t items = 0;
  for (int r = 0; r < model.rowCount(parent); ++r) {
    const QModelIndex index = model.index(r, 0, parent);
    auto data = FolderViewController::payload(model.node(index));
    if (data->folderType() == type) items += std::max<std::int64_t>(0, data->contentCount());
    items += ItemsOfType(model, type, index);
  }
  return items;
}

std::size_t FilesIn(const fs::path& root, const std::string& folderName, const std::string& extension) {
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file() && entry.path().extension() == extension) {
      for (fs::path at = entry.path().parent_path(); at != root && at.has_filename(); at = at.parent_path())
        if (at.filename() == folderName) {
          ++files;
          break;
        }
    }
  return files;
}

TEST_F(Gui, EntourageThenEmlKeepsTasksAndNotes) {
  OpenWithPanel({"sticky-notes.pst", "mtnman1965@outlook.com.ost"});
  const int tasks = 3, notes = 4;
  const std::int64_t taskItems = ItemsOfType(*window->model, FolderTypeTasks);
  const std::int64_t noteItems = ItemsOfType(*window->model, FolderTypeNotes);
  ASSERT_GE(taskItems, 2);
  ASSERT_GE(noteItems, 4);
  // With the arrow keys in the output list: Apple Mail, Entourage, EML.
  window->outputFormat->setCurrentIndex(window->outputFormat->findData(OutputFormatAppleMailArchive));
  window->outputFormat->setFocus();
  QTest::keyClick(window->outputFormat, Qt::Key_Down);
  ASSERT_EQ(window->outputFormat->currentData().toInt(), OutputFormatEntourageArchive);
  for (int i : {tasks, notes}) {
    EXPECT_EQ(window->filters[i]->checkState(), Qt::Unchecked) << i;
    EXPECT_FALSE(window->filters[i]->isEnabled()) << i;
  }
  QTest::keyClick(window->outputFormat, Qt::Key_Down);
  ASSERT_EQ(window->outputFormat->currentData().toInt(), OutputFormatEML);
  for (int i : {tasks, notes}) {
    EXPECT_EQ(window->filters[i]->checkState(), Qt::Checked) << i;
    EXPECT_TRUE(window->filters[i]->isEnabled()) << i;
  }
  Convert(tmp.path());
  Serve([&] { return window->reportSheet->isVisible(); });
  const fs::path out = app().state.exportPath;
  EXPECT_NE(app().state.exportResult, ExportError);  // the cache's journal entry has no place: skipped
  EXPECT_NE(app().state.exportResult, ExportCancelled);
  EXPECT_TRUE(fs::is_directory(out / "sticky-notes.pst"));
  EXPECT_EQ(static_cast<std::int64_t>(FilesIn(out, "Notes", ".txt")), noteItems);
  std::size_t tasksWritten = 0;
  for (const auto& entry : fs::recursive_directory_iterator(out))
    if (entry.is_regular_file() && entry.path().extension() == ".ics") {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) tasksWritten += line.rfind("BEGIN:VTODO", 0) == 0;
    }
  EXPECT_EQ(static_cast<std::int64_t>(tasksWritten), taskItems);
  EXPECT_THAT(WStringToUTF8(app().state.briefReport), ::testing::Not(HasSubstr("Not selected")));
}

TEST_F(Gui, TheProgressSheetBlocksTheWindowAndItsCloseCancels) {
  OpenWithPanel({"enron.pst", "simple.pst"});
  ForgetOfferedGuides();
  ui.opened.clear();
  for (const char* how : {"title bar", "Esc"}) {
    SCOPED_TRACE(how);
    auto held = HoldAtFirstItem();
    ui.folders.push_back(tmp.path().string());
    QTest::mouseClick(window->convert, Qt::LeftButton);
    Serve([&] { return held.reached.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    Serve([&] { return window->progressSheet->isVisible(); });
    // The window blocks its own controls: nothing of it takes a change.
    EXPECT_FALSE(window->centralWidget()->isEnabled());
    for (QWidget* w : std::initializer_list<QWidget*>{window->convert, window->openFiles, window->outputFormat,
                                                     window->hideEmpty, window->filters[0]})
      EXPECT_FALSE(w->isEnabled()) << ToUTF8(w->objectName());
    EXPECT_FALSE(window->openAction->isEnabled());
    app().main.clickConvert();  // a second chooser would fail the test
    app().folders.setObjectValue(window->model->node(window->model->index(0, 0)), false, true, false);
    EXPECT_EQ(app().stores.openStores().size(), 2u);
    EXPECT_EQ(window->model->rowCount(), 2);
    if (std::string(how) == "Esc") {
      QTest::keyClick(window->progressSheet, Qt::Key_Escape);
    } else {
      window->progressSheet->close();
    }
    EXPECT_TRUE(window->progressSheet->isVisible());  // until the run has stopped
    EXPECT_FALSE(window->progressSheet->cancel->isEnabled());
    Serve([&] { return !app().progress.isRunning(); });
    app().progress.join();
    Serve([&] { return window->reportSheet->isVisible(); });
    EXPECT_TRUE(window->progressSheet->isHidden());
    EXPECT_EQ(app().state.exportResult, ExportCancelled);
    EXPECT_EQ(ToUTF8(window->reportSheet->title->text()), "Operation aborted. Data was Partially exported.");
    EXPECT_EQ(*held.steps, 1);
    // The report is up: still nothing to convert with; its close is OK.
    EXPECT_FALSE(window->centralWidget()->isEnabled());
    EXPECT_FALSE(window->convert->isEnabled());
    app().main.clickConvert();
    EXPECT_EQ(ui.folderSpecs.size(), std::string(how) == "Esc" ? 2u : 1u);
    window->reportSheet->close();
    Serve([] { return true; });
    EXPECT_TRUE(window->reportSheet->isHidden());
    EXPECT_TRUE(window->convert->isEnabled());
    EXPECT_TRUE(window->openFiles->isEnabled());
  }
  // A run the user cancelled still offers its import guide, once.
  EXPECT_THAT(ui.opened, ::testing::ElementsAre(::testing::EndsWith("/Thunderbird Import Guide EML.pdf")));
}

// Return never cancels: not on the progress sheet (a second Return meant for
// the destination chooser), not on the loading sheet, whatever has the focus;
// Esc and a click do. On the report Return is OK, also after another of its
// buttons was clicked.
TEST_F(Gui, ReturnNeverCancelsAndOnTheReportIsOK) {
  const auto pressReturn = [](QWidget* sheet) {
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
      QWidget* to = QApplication::focusWidget() && sheet->isAncestorOf(QApplication::focusWidget())
                        ? QApplication::focusWidget()
                        : sheet;
      QTest::keyClick(to, key, key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
      QTest::keyClick(sheet, key, key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
    }
    QApplication::processEvents();
  };
  OpenWithPanel({"enron.pst"});

  // The progress sheet of a run held at its first item.
  auto held = HoldAtFirstItem();
  ui.folders.push_back(tmp.path().string());
  QTest::mouseClick(window->convert, Qt::LeftButton);
  Serve([&] { return held.reached.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  Serve([&] { return window->progressSheet->isVisible(); });
  window->progressSheet->activateWindow();
  QApplication::processEvents();
  pressReturn(window->progressSheet);
  EXPECT_FALSE(app().progress._cancelProgress());
  EXPECT_TRUE(window->progressSheet->cancel->isEnabled());
  QTest::mouseClick(window->progressSheet->cancel, Qt::LeftButton);
  EXPECT_TRUE(app().progress._cancelProgress());
  Serve([&] { return !app().progress.isRunning(); });
  app().progress.join();
  Serve([&] { return window->reportSheet->isVisible(); });
  EXPECT_EQ(app().state.exportResult, ExportCancelled);

  // The report: a click on "Show Converted Data", then Return is OK.
  window->reportSheet->activateWindow();
  QApplication::processEvents();
  ui.opened.clear();
  QTest::mouseClick(window->reportSheet->showOutput, Qt::LeftButton);
  ASSERT_EQ(ui.opened.size(), 1u);
  QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : static_cast<QWidget*>(window->reportSheet),
                  Qt::Key_Return);
  Serve([] { return true; });
  EXPECT_EQ(ui.opened.size(), 1u);
  EXPECT_TRUE(window->reportSheet->isHidden());
  EXPECT_FALSE(app().main.isLocked());

  // The loading sheet: Return leaves the load going, Esc and Cancel stop it.
  for (const char* stop : {"Esc", "Cancel"}) {
    SCOPED_TRACE(stop);
    app().loading.cancel = false;
    app().loading.beginProgress();
    window->loadingSheet->activateWindow();
    QApplication::processEvents();
    pressReturn(window->loadingSheet);
    EXPECT_FALSE(app().loading.cancel);
    if (std::string(stop) == "Esc")
      QTest::keyClick(window->loadingSheet, Qt::Key_Escape);
    else
      QTest::mouseClick(window->loadingSheet->cancel, Qt::LeftButton);
    EXPECT_TRUE(app().loading.cancel);
    app().loading.endProgress();
  }
  app().loading.cancel = false;
}

TEST_F(Gui, HideEmptyFoldersKeepsEveryFilesRow) {
  OpenWithPanel({"damaged/bad-header-crc.pst", "damaged/data-past-eof.pst", "simple.pst"});
  ASSERT_EQ(window->model->rowCount(), 3);
  QTest::mouseClick(window->hideEmpty, Qt::LeftButton);
  ASSERT_TRUE(app().folders.ignoreEmptyFolders());
  ASSERT_EQ(window->model->rowCount(), 3);
  const QModelIndex crc = window->model->index(0, 0), eof = window->model->index(1, 0), simple = window->model->index(2, 0);
  EXPECT_EQ(Data(crc)->name(), L"bad-header-crc.pst");
  EXPECT_EQ(Data(eof)->name(), L"data-past-eof.pst");
  // No folder with items: the row says why, in the row and its tool tip.
  EXPECT_EQ(window->model->rowCount(eof), 0);
  EXPECT_THAT(WStringToUTF8(app().folders.emptyNote(window->model->node(eof))), HasSubstr("Hide empty folders"));
  EXPECT_THAT(ToUTF8(window->model->data(eof, Qt::ToolTipRole).toString()), HasSubstr("Hide empty folders"));
  EXPECT_GT(window->model->rowCount(simple), 0);
  EXPECT_TRUE(app().folders.emptyNote(window->model->node(simple)).empty());
  // The damaged file's one task lies in a folder whose table and stored count
  // do not show it (found by its parent link, as the run finds it): the folder
  // counts it, shows, and is converted.
  const QModelIndex folder = Row(L"folder", crc);
  ASSERT_TRUE(folder.isValid());
  EXPECT_EQ(Data(folder)->contentCount(), 1);
  EXPECT_TRUE(Data(folder)->isSelected());
  EXPECT_TRUE(app().folders.emptyNote(window->model->node(crc)).empty());
  Grab(window.get(), "hide-empty-folders");
  window->outputFormat->setCurrentIndex(window->outputFormat->findData(OutputFormatEML));
  Convert(tmp.path());
  Serve([&] { return window->reportSheet->isVisible(); });
  std::size_t tasks = 0;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(app().state.exportPath) / "bad-header-crc.pst"))
    if (entry.is_regular_file() && entry.path().extension() == ".ics") {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) tasks += line.rfind("BEGIN:VTODO", 0) == 0;
    }
  EXPECT_EQ(tasks, 1u);
  QTest::mouseClick(window->reportSheet->ok, Qt::LeftButton);
  Serve([] { return true; });
  QTest::mouseClick(window->hideEmpty, Qt::LeftButton);
  EXPECT_GT(window->model->rowCount(eof), 0);
  EXPECT_TRUE(app().folders.emptyNote(window->model->node(eof)).empty());
}

TEST_F(Gui, SpaceTogglesTheBoxAndANameClickOnlySelects) {
  OpenWithPanel({"enron.pst"});
  const QModelIndex personal = Row(L"Personal");
  ASSERT_TRUE(personal.isValid());
  ASSERT_TRUE(Data(personal)->isSelected());
  // A click on the name selects the row and leaves its tick.
  const QRect rect = window->tree->visualRect(personal);
  const auto layout = CheckBoxCellLayout::For(rect, true, FolderViewController::kIconSize, 16);
  QTest::mouseClick(window->tree->viewport(), Qt::LeftButton, Qt::NoModifier, layout.title.topLeft() + QPoint(8, rect.height() / 2));
  Serve([] { return true; });
  EXPECT_TRUE(Data(personal)->isSelected());
  EXPECT_EQ(window->tree->currentIndex(), personal);
  EXPECT_TRUE(window->tree->selectionModel()->isSelected(personal));
  // Space toggles it, and again.
  window->tree->setFocus();
  QTest::keyClick(window->tree, Qt::Key_Space);
  Serve([] { return true; });
  EXPECT_FALSE(Data(personal)->isSelected());
  EXPECT_EQ(window->filters[0]->checkState(), Qt::PartiallyChecked);
  QTest::keyClick(window->tree, Qt::Key_Space);
  Serve([] { return true; });
  EXPECT_TRUE(Data(personal)->isSelected());
  // The selected row's count is drawn in the selection's text colour, not blue on blue.
  const QImage shot = window->tree->viewport()->grab(rect).toImage();
  const QColor highlight = window->tree->palette().color(QPalette::Highlight);
  int blueish = 0;
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x) {
      const QColor c = shot.pixelColor(x, y);
      if (std::abs(c.red() - 56) < 20 && std::abs(c.green() - 122) < 20 && std::abs(c.blue() - 189) < 20 &&
          std::abs(c.blue() - highlight.blue()) + std::abs(c.red() - highlight.red()) > 30)
        ++blueish;
    }
  EXPECT_EQ(blueish, 0);
  Grab(window->tree, "selected-row");
}

// A box over folders of every kind: each kind's box shows what its folders
// now hold, so a kind unticked with them is not shown as ticked.
TEST_F(Gui, ABoxOverEveryKindUpdatesEveryKindsBox) {
  OpenWithPanel({"mtnman1965@outlook.com.ost"});
  const QModelIndex subtree = Row(L"IPM_SUBTREE");
  ASSERT_TRUE(subtree.isValid());
  for (QCheckBox* box : window->filters) ASSERT_EQ(box->checkState(), Qt::Checked);
  window->tree->scrollTo(subtree);
  ClickBox(subtree);
  ASSERT_FALSE(Data(subtree)->isSelected());
  EXPECT_EQ(window->filters[0]->checkState(), Qt::PartiallyChecked);  // the mail folders beside it
  for (int i = 1; i < FolderViewController::kFilterCount; ++i)
    EXPECT_EQ(window->filters[static_cast<std::size_t>(i)]->checkState(), Qt::Unchecked) << i;
  // The Contacts box now ticks every contacts folder with one click.
  QTest::mouseClick(window->filters[1], Qt::LeftButton);
  EXPECT_EQ(window->filters[1]->checkState(), Qt::Checked);
  EXPECT_TRUE(Data(Row(L"Contacts", subtree))->isSelected());
  // Space on the row ticks it all again, every box with it.
  window->tree->setCurrentIndex(subtree);
  window->tree->setFocus();
  QTest::keyClick(window->tree, Qt::Key_Space);
  Serve([] { return true; });
  for (QCheckBox* box : window->filters) EXPECT_EQ(box->checkState(), Qt::Checked) << ToUTF8(box->text());
}

TEST_F(Gui, AnEncodingChangeKeepsEveryFilesTicks) {
  OpenWithPanel({"enron.pst", "nonUnicodeCP932.pst"});
  const QModelIndex personal = Row(L"Personal");
  ASSERT_TRUE(personal.isValid());
  ClickBox(personal);
  ASSERT_FALSE(Data(personal)->isSelected());
  // One folder of the ANSI file unticked too: read again with another code page, it stays unticked.
  const QModelIndex ansi = window->model->index(1, 0);
  const QModelIndex ansiFolder = window->model->index(0, 0, ansi);
  ASSERT_TRUE(ansiFolder.isValid());
  ClickBox(ansiFolder);
  ASSERT_FALSE(Data(ansiFolder)->isSelected());
  const int ansiRowsBefore = window->model->rowCount(ansi);
  app().stores.changeTextEncoding({window->model->node(ansi)}, 932);
  Serve([&] { return !app().stores.isLoading() && window->loadingSheet->isHidden(); });
  const QModelIndex enronPersonal = Row(L"Personal");
  ASSERT_TRUE(enronPersonal.isValid());
  EXPECT_FALSE(Data(enronPersonal)->isSelected());
  const QModelIndex ansiAgain = window->model->index(1, 0);
  ASSERT_EQ(window->model->rowCount(ansiAgain), ansiRowsBefore);
  for (int r = 0; r < ansiRowsBefore; ++r)
    EXPECT_EQ(Data(window->model->index(r, 0, ansiAgain))->isSelected(), r != ansiFolder.row()) << r;
}

TEST_F(Gui, ARefusedDestinationSaysWhyAndTypedPathsAreTakenAsTyped) {
  if (!fs::is_directory("/proc/self")) GTEST_SKIP() << "no /proc here";
  FolderChooserSpec spec;
  spec.message = "Select a folder to save converted data:";
  spec.prompt = "Save";
  spec.refusal = MainWindowController::saveFolderRefusal;
  CheckedFolderDialog dialog(window.get(), spec);
  dialog.setDirectory("/proc");
  dialog.show();
  Serve([] { return true; });
  dialog.accept();
  Serve([] { return true; });
  QMessageBox* box = dialog.findChild<QMessageBox*>();
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(box->isVisible());
  EXPECT_EQ(ToUTF8(box->text()), "Converted data cannot be saved in this folder.");
  EXPECT_THAT(ToUTF8(box->informativeText()), HasSubstr("/proc"));
  EXPECT_THAT(ToUTF8(box->informativeText()), HasSubstr("file system of the kernel"));
  EXPECT_TRUE(dialog.isVisible());
  Grab(box, "refused-destination");
  box->accept();
  Serve([] { return true; });

  // Typed through a link and back: the folder beside the link.
  fs::create_directories(tmp.path() / "deep" / "inner");
  fs::create_directories(tmp.path() / "typed");
  fs::create_symlink(tmp.path() / "deep" / "inner", tmp.path() / "link");
  auto* edit = dialog.findChild<QLineEdit*>("fileNameEdit");
  ASSERT_NE(edit, nullptr);
  edit->setText(ToQString((tmp.path() / "link" / ".." / "typed").string()));
  dialog.accept();
  Serve([] { return true; });
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(dialog.chosen(), (tmp.path() / "typed").string());
}

// Qt's text of a path, as its choosers and file URLs hand it over.
QString QtText(const fs::path& path) { return QFile::decodeName(QByteArray::fromStdString(path.string())); }

// The message box that a chooser shows over itself, taken away once read.
std::pair<std::string, std::string> TakeBox(QWidget* chooser) {
  QMessageBox* box = chooser->findChild<QMessageBox*>();
  if (!box) return {};
  std::pair<std::string, std::string> texts{ToUTF8(box->text()), ToUTF8(box->informativeText())};
  delete box;
  return texts;
}

// Names that are not UTF-8 show in Qt with U+FFFD; the open chooser, the
// destination chooser and drops still give the loader and the run the bytes
// on disk, and tell when two names show alike.
TEST_F(Gui, NamesThatAreNotUTF8ReachTheLoaderAsTheirBytes) {
  const fs::path in = tmp.path() / "in\xE9", twice = tmp.path() / "twice";
  fs::create_directories(in);
  fs::create_directories(twice);
  for (const char* name : {"caf\xE9.pst", "url\xFE.pst"})
    fs::create_symlink(orvtest::Fixture("simple.pst"), in / name);
  for (const char* name : {"a\xE9.pst", "a\xFF.pst"}) fs::create_symlink(orvtest::Fixture("simple.pst"), twice / name);

  // The open chooser, with a name typed as Qt shows it.
  QtDialogProvider choosers;
  MainWindow real(choosers, ui, defaults);
  choosers.setParent(&real);
  defaults.set(kLastSourceFolderKey, in.string());  // Qt cannot go there: it opens above
  QString startedIn;
  std::pair<std::string, std::string> indistinct;
  bool stayedOpen = false;
  QTimer::singleShot(0, [&] {
    QFileDialog* dialog = OpenChooser();
    ASSERT_NE(dialog, nullptr);
    startedIn = dialog->directory().absolutePath();
    auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(edit, nullptr);
    edit->setText(QtText(twice / "a\xE9.pst"));
    QMetaObject::invokeMethod(dialog, "accept", Qt::DirectConnection);
    stayedOpen = dialog->isVisible();
    indistinct = TakeBox(dialog);
    edit->setText(QtText(in / "caf\xE9.pst"));
    QMetaObject::invokeMethod(dialog, "accept", Qt::DirectConnection);
    if (dialog->isVisible()) dialog->reject();
  });
  real.controllers().openFiles.clickLoadMailDatabase();
  Serve([&] { return !real.controllers().stores.isLoading(); });
  EXPECT_EQ(ToUTF8(startedIn), tmp.path().string());
  EXPECT_TRUE(stayedOpen);
  EXPECT_EQ(indistinct.first, "The name \"a\xEF\xBF\xBD.pst\" cannot be told apart.");
  EXPECT_THAT(indistinct.second, HasSubstr(PathToDisplayUTF8(twice.string()) + "\n"));
  EXPECT_THAT(indistinct.second, HasSubstr("\na\\xE9.pst\na\\xFF.pst\n"));
  auto loaded = real.controllers().stores.openStores();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0]->GetPath(), (in / "caf\xE9.pst").string());
  EXPECT_EQ(real.controllers().stores.loadFailures, 0);
  EXPECT_EQ(real.model->rowCount(), 1);
  EXPECT_EQ(defaults.getString(kLastSourceFolderKey), in.string());

  // The destination chooser: a folder still to be made keeps its name below
  // the folder found; names shown alike are told; the folder found is taken.
  fs::create_directories(tmp.path() / "out\xE9");
  fs::create_directories(tmp.path() / "two\xE9");
  fs::create_directories(tmp.path() / "two\xFF");
  FolderChooserSpec spec;
  spec.message = "Select a folder to save converted data:";
  spec.prompt = "Save";
  spec.refusal = MainWindowController::saveFolderRefusal;
  CheckedFolderDialog destination(window.get(), spec);
  destination.show();
  Serve([] { return true; });
  auto* edit = destination.findChild<QLineEdit*>("fileNameEdit");
  ASSERT_NE(edit, nullptr);
  edit->setText(QtText(tmp.path() / "out\xE9" / "new"));
  destination.accept();
  const auto refused = TakeBox(&destination);
  EXPECT_EQ(refused.second, PathToDisplayUTF8((tmp.path() / "out\xE9" / "new").string()) +
                                "\n\nThere is no folder at this path.");
  edit->setText(QtText(tmp.path() / "two\xE9"));
  destination.accept();
  EXPECT_THAT(TakeBox(&destination).first, HasSubstr("cannot be told apart"));
  EXPECT_TRUE(destination.isVisible());
  edit->setText(QtText(tmp.path() / "out\xE9"));
  destination.accept();
  EXPECT_FALSE(destination.isVisible());
  EXPECT_EQ(destination.chosen(), (tmp.path() / "out\xE9").string());
  // The desktop's applications are shown it by its bytes too.
  const QUrl url = FileURL((tmp.path() / "out\xE9" / "log 1.txt").string());
  EXPECT_TRUE(url.isLocalFile());
  EXPECT_EQ(QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1()).toStdString(),
            (tmp.path() / "out\xE9" / "log 1.txt").string());

  // A drop: a file manager's URL holds the bytes, taken as they are even where
  // another name shows alike; a URL made from Qt's text is found on disk, or
  // told of after the drop when it fits two files.
  QMimeData mime;
  QByteArray list = "file://" + QByteArray::fromStdString((twice / "a\xFF.pst").string()).toPercentEncoding("/") + "\r\n";
  list += QUrl::fromLocalFile(QtText(in / "url\xFE.pst")).toEncoded() + "\r\n";
  list += QUrl::fromLocalFile(QtText(twice / "a\xE9.pst")).toEncoded() + "\r\n";
  mime.setData("text/uri-list", list);
  ui.expectedAlerts = 1;
  QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(window->tree->viewport(), &enter);  // Qt sends a drop where a drag was taken
  ASSERT_TRUE(enter.isAccepted());
  QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(window->tree->viewport(), &drop);
  EXPECT_TRUE(drop.isAccepted());
  Serve([&] { return !app().stores.isLoading(); });
  loaded = app().stores.openStores();
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0]->GetPath(), (twice / "a\xFF.pst").string());
  EXPECT_EQ(loaded[1]->GetPath(), (in / "url\xFE.pst").string());
  EXPECT_EQ(app().stores.loadFailures, 0);
  ASSERT_EQ(ui.alerts.size(), 1u);
  EXPECT_THAT(ui.alerts[0].informative, HasSubstr("\na\\xE9.pst\na\\xFF.pst\n"));
}

// Runs the executable's headless mode with no display at all.
int RunConverter(const std::vector<std::string>& args, std::string* out) {
  std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM '" ORV_CONVERTER_PATH "'";
  for (const auto& arg : args) command += " '" + arg + "'";
  command += " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out->append(buffer, n);
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every file below root (relative), and the log with root's path taken out.
std::pair<std::set<std::string>, std::string> Result(const fs::path& root) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    files.insert(fs::relative(entry.path(), root).string() + (entry.is_directory() ? "/" : ""));
  std::ifstream in(root / "Detailed Conversion Report.txt", std::ios::binary);
  std::string log(std::istreambuf_iterator<char>(in), {});
  for (std::size_t at; (at = log.find(root.string())) != std::string::npos;) log.replace(at, root.string().size(), "<root>");
  return {files, log};
}

TEST_F(Gui, TheHeadlessModeConvertsAsTheWindowDoes) {
  OpenWithPanel({"enron.pst"});
  const std::vector<std::pair<const char*, std::int32_t>> formats = {
      {"apple", OutputFormatAppleMailArchive}, {"eml", OutputFormatEML}, {"mbox", OutputFormatMbox}};
  for (const auto& [name, index] : formats) {
    SCOPED_TRACE(name);
    const fs::path gui = tmp.path() / ("gui-" + std::string(name));
    const fs::path headless = tmp.path() / ("headless-" + std::string(name));
    fs::create_directories(gui);
    window->outputFormat->setCurrentIndex(window->outputFormat->findData(index));
    Convert(gui);
    Serve([&] { return window->reportSheet->isVisible(); });
    QTest::mouseClick(window->reportSheet->ok, Qt::LeftButton);
    std::string out;
    EXPECT_EQ(RunConverter({"--convert", orvtest::Fixture("enron.pst").string(), "--format", name, "--out",
                            headless.string(), "--merge-contacts", "--merge-calendar"},
                           &out),
              0);
    EXPECT_THAT(out, HasSubstr("Operation Completed Successfully."));
    const auto windowResult = Result(gui / "Converted Data");
    const auto headlessResult = Result(headless / "Converted Data");
    EXPECT_FALSE(windowResult.first.empty());
    EXPECT_EQ(windowResult.first, headlessResult.first);
    EXPECT_EQ(windowResult.second, headlessResult.second);
  }
}


// Ctrl+Q (pressed on the progress sheet or the About box, the window in
// front), the window's close button (the About box up or not), SIGTERM,
// SIGHUP and SIGINT during a run: the run is cancelled and waited for, its log
// gets its end, the window closes, and nothing is opened after the user quit
// (the import guide the run would offer). A signal ends the program as
// cancelled, as the headless mode does.
TEST_F(Gui, QuittingDuringARunCancelsItWaitsForItAndCloses) {
  struct Row {
    const char* name;
    std::function<void(MainWindow&)> quit;
    int exitStatus;
  };
  const auto showAbout = [](MainWindow& w) {
    w.aboutAction->trigger();
    QApplication::processEvents();
    ASSERT_TRUE(w.aboutBox);
    w.aboutBox->activateWindow();
    QApplication::processEvents();
    ASSERT_EQ(QApplication::activeWindow(), w.aboutBox.data());
  };
  const auto closeButton = [](MainWindow& w) {
    // As the window system hands on the close button's request.
    QCloseEvent close;
    QApplication::sendEvent(w.windowHandle(), &close);
  };
  const auto raise = [this](int signal) {
    return [this, signal](MainWindow& w) {
      std::raise(signal);
      Serve([&] { return !w.isVisible(); });  // told to the window's loop
    };
  };
  const std::vector<Row> rows = {
      {"Ctrl+Q", [](MainWindow& w) {
         w.progressSheet->activateWindow();  // in front, as a shown sheet is
         QApplication::processEvents();
         ASSERT_EQ(QApplication::activeWindow(), w.progressSheet);
         QTest::keyClick(w.progressSheet, Qt::Key_Q, Qt::ControlModifier);
       }, 0},
      {"Ctrl+Q on the About box", [&](MainWindow& w) {
         showAbout(w);
         QTest::keyClick(w.aboutBox.data(), Qt::Key_Q, Qt::ControlModifier);
         Serve([] { return true; });
         EXPECT_TRUE(!w.aboutBox || w.aboutBox->isHidden());
       }, 0},
      {"close button", closeButton, 0},
      {"close button with the About box up", [&](MainWindow& w) {
         showAbout(w);
         closeButton(w);
         Serve([] { return true; });
         EXPECT_TRUE(!w.aboutBox || w.aboutBox->isHidden());
       }, 0},
      {"SIGTERM", raise(SIGTERM), kExitCancelled},
      {"SIGHUP", raise(SIGHUP), kExitCancelled},
      {"SIGINT", raise(SIGINT), kExitCancelled},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    window = std::make_unique<MainWindow>(ui, ui, defaults);
    window->show();
    CloseOnStopSignals closeOnSignals(window.get());
    ForgetOfferedGuides();  // due, as at the program's start
    ui.opened.clear();
    OpenWithPanel({"enron.pst", "simple.pst"});
    auto held = HoldAtFirstItem();
    const fs::path dest = tmp.path() / row.name;
    fs::create_directories(dest);
    ui.folders.push_back(dest.string());
    QTest::mouseClick(window->convert, Qt::LeftButton);
    Serve([&] { return held.reached.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    Serve([&] { return window->progressSheet->isVisible(); });
    // The window takes no input, yet Qt holds it blocked for nothing: that would drop the close button's request.
    EXPECT_FALSE(window->centralWidget()->isEnabled());
    EXPECT_EQ(QGuiApplication::modalWindow(), nullptr);
    row.quit(*window);
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(app().progress.isRunning());
    EXPECT_EQ(*held.steps, 1);
    EXPECT_EQ(app().state.exportResult, ExportCancelled);
    EXPECT_TRUE(window->progressSheet->isHidden());
    EXPECT_TRUE(window->reportSheet->isHidden());
    Serve([] { return true; });  // what the run's end posted
    EXPECT_THAT(ui.opened, ::testing::IsEmpty());
    EXPECT_TRUE(window->reportSheet->isHidden());
    EXPECT_EQ(window->exitStatus(0, closeOnSignals.stopped()), row.exitStatus);
    const std::string log = orvtest::ReadFile(app().state.logReportPath);
    EXPECT_THAT(log, HasSubstr("Total number of items skipped in all files:"));
    EXPECT_THAT(log, ::testing::EndsWith(orvtest::Fixture("simple.pst").string() +
                                         " - not converted: Operation canceled by user\r\n"));
  }
}

// The desktop's helper program (xdg-open) that starts but finds no
// application ("no method available") is told as a missing one is, for the
// report's buttons and the Help guides; one that opens the file is not.
TEST_F(Gui, AFailingHelperProgramIsToldLikeAMissingOne) {
  const fs::path bin = tmp.path() / "bin";
  fs::create_directories(bin);
  {
    std::ofstream helper(bin / "xdg-open");
    helper << "#!/bin/sh\n"
              "echo \"$1\" >> \"" << (bin / "asked").string() << "\"\n"
              "[ -e \"" << (bin / "fails").string() << "\" ] || exit 0\n"
              "echo \"xdg-open: no method available for opening '$1'\" >&2\n"
              "exit 3\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  QtWorkspace desktop;
  MainWindow real(ui, desktop, defaults);
  real.show();
  AppStateData& state = real.controllers().state;
  state.exportPath = tmp.path().string();
  state.logReportPath = (tmp.path() / "defaults").string();
  state.targetFormatKey = MainWindowController::TargetFormatKey(OutputFormatEML);
  real.controllers().report.beginReport();
  ASSERT_TRUE(real.reportSheet->importGuide->isVisible());
  struct Row {
    const char* name;
    std::function<void()> open;
    std::string alert;
  };
  const std::vector<Row> rows = {
      {"Show Converted Data", [&] { QTest::mouseClick(real.reportSheet->showOutput, Qt::LeftButton); },
       "No file manager was found to show the converted data."},
      {"Open Log Report", [&] { QTest::mouseClick(real.reportSheet->openLog, Qt::LeftButton); },
       "No application was found to open the log report."},
      {"Import Guide", [&] { QTest::mouseClick(real.reportSheet->importGuide, Qt::LeftButton); },
       "No application to open PDF documents was found."},
      {"Help guide", [&] { real.guideActions[1]->trigger(); }, "No application to open PDF documents was found."},
      {"User Guide", [&] { real.userGuideAction->trigger(); }, "No application to open PDF documents was found."},
  };
  for (const bool fails : {true, false}) {
    if (fails) std::ofstream(bin / "fails") << "";
    else fs::remove(bin / "fails");
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (fails ? ", helper fails" : ", helper opens it"));
      const std::size_t alerts = ui.alerts.size();
      fs::remove(bin / "asked");
      ui.expectedAlerts = fails ? 1 : 0;
      row.open();
      Serve([&] { return fs::exists(bin / "asked") && (!fails || ui.alerts.size() > alerts); });
      // The helper's end is told at the next turn of the loop, if at all.
      for (int i = 0; i < 20 && !fails; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        Serve([] { return true; });
      }
      EXPECT_THAT(orvtest::ReadFile(bin / "asked"), HasSubstr("file://"));
      ASSERT_EQ(ui.alerts.size(), alerts + (fails ? 1 : 0));
      if (fails) EXPECT_EQ(ui.alerts.back().message, row.alert);
    }
  }
  setenv("PATH", path.c_str(), 1);
}

// A real chooser and alert provider whose destination chooser is answered in advance.
class AnsweredDestination : public QtDialogProvider {
 public:
  std::optional<std::string> destination;
  std::optional<std::string> ChooseFolder(const FolderChooserSpec&) override {
    return std::exchange(destination, std::nullopt);
  }
};

// An alert raised while a sheet is up goes over that sheet; when the run ends
// under it, the progress sheet stays and the report waits until the alert is
// closed (with Return), so the report never opens over an alert that holds
// the window. An alert of the report goes over the report.
TEST_F(Gui, AnAlertUpWhenTheRunEndsStaysAboveTheReportAndClosesWithReturn) {
  AnsweredDestination dialogs;
  MainWindow real(dialogs, ui, defaults);
  dialogs.setParent(&real);
  real.show();
  AppControllers& app = real.controllers();
  real.openPaths({orvtest::Fixture("enron.pst").string()});
  Serve([&] { return !app.stores.isLoading() && !app.stores.openStores().empty(); });
  auto reached = std::make_shared<std::promise<void>>();
  auto held = reached->get_future();
  app.progress.stepGate = [&app, reached, steps = 0]() mutable {
    if (++steps != 1) return;
    reached->set_value();
    while (!app.progress._cancelProgress()) std::this_thread::yield();
  };
  dialogs.destination = tmp.path().string();
  QTest::mouseClick(real.convert, Qt::LeftButton);
  Serve([&] { return held.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  Serve([&] { return real.progressSheet->isVisible(); });

  // No PDF viewer: a guide chosen from the Help menu during the run raises the alert.
  ui.openSucceeds = false;
  bool checked = false;
  QTimer::singleShot(0, &real, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(ToUTF8(box->text()), "No application to open PDF documents was found.");
    EXPECT_EQ(box->parentWidget(), real.progressSheet);
    app.progress.clickCancel();  // the run ends with the alert up
    Serve([&] { return !app.progress.isRunning(); });
    Serve([] { return true; });  // the report's turn
    EXPECT_EQ(app.state.exportResult, ExportCancelled);
    EXPECT_TRUE(box->isVisible());
    EXPECT_TRUE(real.progressSheet->isVisible());  // the alert stays over a shown sheet
    EXPECT_TRUE(real.reportSheet->isHidden());     // nothing opens over the alert
    QTest::keyClick(box, Qt::Key_Return);
    EXPECT_TRUE(box->isHidden());
    checked = true;
  });
  real.guideActions.front()->trigger();  // returns once the alert is closed
  EXPECT_TRUE(checked);
  Serve([&] { return real.reportSheet->isVisible(); });
  EXPECT_TRUE(real.progressSheet->isHidden());
  EXPECT_EQ(ToUTF8(real.reportSheet->title->text()), "Operation aborted. Data was Partially exported.");
  EXPECT_EQ(QGuiApplication::modalWindow(), nullptr);  // the report takes input

  // An alert of the report's own button goes over the report, which stays.
  checked = false;
  QTimer::singleShot(0, &real, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->parentWidget(), real.reportSheet);
    QTest::keyClick(box, Qt::Key_Return);
    EXPECT_TRUE(box->isHidden());
    checked = true;
  });
  QTest::mouseClick(real.reportSheet->showOutput, Qt::LeftButton);
  EXPECT_TRUE(checked);
  Serve([] { return true; });
  EXPECT_TRUE(real.reportSheet->isVisible());
  real.reportSheet->activateWindow();
  QTest::keyClick(real.reportSheet, Qt::Key_Return);
  Serve([] { return true; });
  EXPECT_TRUE(real.reportSheet->isHidden());
  EXPECT_TRUE(real.centralWidget()->isEnabled());
  EXPECT_TRUE(real.convert->isEnabled());
}

// The report looks at the output as its sheet opens: the root moved after
// the run ended, while an alert held the sheet back, is told as moved.
TEST_F(Gui, TheReportLooksAtTheOutputAsItOpens) {
  AnsweredDestination dialogs;
  MainWindow real(dialogs, ui, defaults);
  dialogs.setParent(&real);
  real.show();
  AppControllers& app = real.controllers();
  real.openPaths({orvtest::Fixture("simple.pst").string()});
  Serve([&] { return !app.stores.isLoading() && !app.stores.openStores().empty(); });
  auto reached = std::make_shared<std::promise<void>>();
  auto held = reached->get_future();
  app.progress.stepGate = [&app, reached, steps = 0]() mutable {
    if (++steps != 1) return;
    reached->set_value();
    while (!app.progress._cancelProgress()) std::this_thread::yield();
  };
  dialogs.destination = tmp.path().string();
  QTest::mouseClick(real.convert, Qt::LeftButton);
  Serve([&] { return held.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });

  ui.openSucceeds = false;  // the Help menu's guide raises the alert
  const fs::path root = tmp.path() / "Converted Data";
  bool checked = false;
  QTimer::singleShot(0, &real, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    app.progress.clickCancel();  // the run ends with the alert up
    Serve([&] { return !app.progress.isRunning(); });
    Serve([] { return true; });  // the report's turn
    EXPECT_TRUE(real.reportSheet->isHidden());
    EXPECT_EQ(app.state.exportPath, root.string());
    fs::rename(root, tmp.path() / "elsewhere");
    QTest::keyClick(box, Qt::Key_Return);
    checked = true;
  });
  real.guideActions.front()->trigger();  // returns once the alert is closed
  EXPECT_TRUE(checked);
  Serve([&] { return real.reportSheet->isVisible(); });
  EXPECT_EQ(ToUTF8(real.reportSheet->footer1->fullText()),
            "Converted Data was saved at a folder that has since been moved:\n" + root.string());
  EXPECT_EQ(ToUTF8(real.reportSheet->footer2->fullText()),
            "The detailed Log Report was saved at a path that has since been moved:\n" + app.state.logReportPath);
  // Neither button asks for the old path; nothing of the output, wherever it went, is held.
  EXPECT_FALSE(real.reportSheet->showOutput->isEnabled());
  EXPECT_FALSE(real.reportSheet->openLog->isEnabled());
  EXPECT_FALSE(app.state.outputPlaces);
  EXPECT_EQ(apptest::DescriptorsUnder(tmp.path() / "elsewhere"), 0);
  QTest::mouseClick(real.reportSheet->ok, Qt::LeftButton);
}

// A root replaced after the sheet opened: the click looks once more, opens
// nothing, and the footer and the greyed button say so.
TEST_F(Gui, TheReportsButtonsOpenOnlyWhatIsInPlace) {
  OpenWithPanel({"simple.pst"});
  Convert(tmp.path());
  Serve([&] { return window->reportSheet->isVisible(); });
  const fs::path root = app().state.exportPath;
  ASSERT_TRUE(window->reportSheet->showOutput->isEnabled());
  fs::rename(root, tmp.path() / "elsewhere");
  fs::create_directory(root);
  ui.expectedAlerts = 1;
  const std::vector<std::string> opened = ui.opened;  // the run's guide, when it was due
  QTest::mouseClick(window->reportSheet->showOutput, Qt::LeftButton);
  EXPECT_EQ(ui.opened, opened);
  ASSERT_EQ(ui.alerts.size(), 1u);
  EXPECT_EQ(ui.alerts[0].message, "The converted data cannot be shown.");
  const std::string footer1 = "Converted Data was saved at a folder that has since been replaced by another:\n" +
                              root.string();
  EXPECT_EQ(ui.alerts[0].informative, footer1);
  EXPECT_EQ(ToUTF8(window->reportSheet->footer1->fullText()), footer1);
  EXPECT_FALSE(window->reportSheet->showOutput->isEnabled());
  EXPECT_FALSE(window->reportSheet->openLog->isEnabled());
  QTest::mouseClick(window->reportSheet->ok, Qt::LeftButton);
}

// However the feedback sheet is closed, its step ends and the window takes input again.
TEST_F(Gui, ClosingTheFeedbackSheetAnyWayGivesTheWindowBack) {
  OpenWithPanel({"simple.pst"});
  struct Row {
    const char* name;
    std::function<void(FeedbackSheet&)> close;
  };
  const std::vector<Row> rows = {
      {"Esc", [](FeedbackSheet& sheet) { QTest::keyClick(&sheet, Qt::Key_Escape); }},
      {"Esc in the suggestion", [](FeedbackSheet& sheet) { QTest::keyClick(sheet.suggestion, Qt::Key_Escape); }},
      {"close button", [](FeedbackSheet& sheet) { sheet.close(); }},
      {"Remind Me Later", [](FeedbackSheet& sheet) { QTest::mouseClick(sheet.remind, Qt::LeftButton); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    app().feedback.beginFeedbackWindow();
    Serve([] { return true; });
    ASSERT_TRUE(window->feedbackSheet->isVisible());
    EXPECT_FALSE(window->centralWidget()->isEnabled());
    row.close(*window->feedbackSheet);
    Serve([] { return true; });
    EXPECT_TRUE(window->feedbackSheet->isHidden());
    EXPECT_TRUE(window->centralWidget()->isEnabled());
    EXPECT_TRUE(window->convert->isEnabled());
    EXPECT_TRUE(window->openAction->isEnabled());
  }
}

// A path of 365 characters: the loading sheet and the report shorten it in
// its middle (the file name stays) and fit a screen of 1,280 px with their
// buttons. The test runs again in a child whose offscreen screen has that width.
TEST_F(Gui, LongPathsFitTheLoadingSheetAndTheReport) {
  if (!std::getenv("ORV_SCREEN_CHILD")) {
    const fs::path config = tmp.path() / "screen.json";
    std::ofstream(config) << R"({"screens": [{"name": "wide", "x": 0, "y": 0, "width": 1280, "height": 800,)"
                             R"( "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
    const pid_t child = apptest::Spawn(
        {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=Gui.LongPathsFitTheLoadingSheetAndTheReport"},
        apptest::ChildEnvironment({"QT_QPA_PLATFORM=offscreen:configfile=" + config.string(), "ORV_SCREEN_CHILD=1"}),
        false, tmp.path() / "child.txt");
    ASSERT_GT(child, 0);
    EXPECT_EQ(apptest::HowItEnded(child), "exit 0") << orvtest::ReadFile(tmp.path() / "child.txt");
    return;
  }
  ASSERT_EQ(window->screen()->availableGeometry().width(), 1280);
  fs::path deep = tmp.path();
  const std::string name = "Outlook archive of many years.pst";
  while ((deep / name).string().size() < 365) deep /= "a-folder-with-a-rather-long-name";
  fs::create_directories(deep);
  const std::string file = (deep / name).string();
  ASSERT_GE(file.size(), 365u);
  const auto fits = [](QWidget* sheet, QWidget* button) {
    const QRect screen = sheet->screen()->availableGeometry();
    std::printf("%s: %d px wide, at least %d px\n", ToUTF8(sheet->windowTitle()).c_str(), sheet->frameGeometry().width(),
                sheet->minimumSizeHint().width());
    EXPECT_LE(sheet->frameGeometry().width(), screen.width());
    EXPECT_LE(sheet->minimumSizeHint().width(), screen.width());
    EXPECT_TRUE(screen.contains(QRect(button->mapToGlobal(QPoint(0, 0)), button->size())));
  };

  app().loading.setFilePath(UTF8ToWString(file));
  app().loading.beginProgress();
  Serve([] { return true; });
  ASSERT_TRUE(window->loadingSheet->isVisible());
  fits(window->loadingSheet, window->loadingSheet->cancel);
  const QString shown = window->loadingSheet->filePath->text();
  EXPECT_LT(shown.size(), static_cast<qsizetype>(file.size()));
  EXPECT_TRUE(shown.endsWith(ToQString(name))) << ToUTF8(shown);
  EXPECT_EQ(ToUTF8(window->loadingSheet->filePath->toolTip()), file);
  Grab(window->loadingSheet, "loading-sheet-long-path");
  app().loading.endProgress();

  AppStateData& state = app().state;
  state.exportPath = (deep / "Converted Data").string();
  state.logReportPath = (deep / "Converted Data" / "Detailed Conversion Report.txt").string();
  fs::create_directories(state.exportPath);
  std::ofstream(state.logReportPath) << "log";
  app().report.beginReport();
  Serve([] { return true; });
  ASSERT_TRUE(window->reportSheet->isVisible());
  fits(window->reportSheet, window->reportSheet->ok);
  EXPECT_EQ(ToUTF8(window->reportSheet->footer1->fullText()),
            "Converted Data is saved at following path:\n" + state.exportPath);
  EXPECT_TRUE(window->reportSheet->footer2->text().endsWith("Detailed Conversion Report.txt"));
  Grab(window->reportSheet, "report-sheet-long-path");
  // A shortened path is copied whole, by Ctrl+C and by its menu's Copy.
  for (ElidedLabel* footer : {window->reportSheet->footer1, window->reportSheet->footer2}) {
    ASSERT_TRUE(footer->isShortened());
    QApplication::clipboard()->clear();
    footer->setFocus();
    QTest::keyClick(footer, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), footer->fullText());
    QApplication::clipboard()->clear();
    QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, QPoint(5, 5), footer->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(footer, &menuEvent);
    auto* menu = footer->findChild<QMenu*>();
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions().front()->text(), "Copy");
    menu->actions().front()->trigger();
    menu->close();
    EXPECT_EQ(QApplication::clipboard()->text(), footer->fullText());
  }
  EXPECT_THAT(ToUTF8(QApplication::clipboard()->text()), ::testing::EndsWith("\n" + state.logReportPath));
  QTest::mouseClick(window->reportSheet->ok, Qt::LeftButton);
}

// The window as the program opens it, on the offscreen platform: a run that
// SIGTERM, SIGHUP or SIGINT cancels ends the program with the cancelled
// status, as the headless mode does.
TEST(WindowProgram, AStopSignalDuringARunEndsItAsCancelled) {
  ORV_REQUIRE_FIXTURES();
  for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    orvtest::TempDir tmp;
    const fs::path log = tmp.path() / "Converted Data" / "Detailed Conversion Report.txt";
    const pid_t child = apptest::Spawn(
        {ORV_CONVERTER_PATH, orvtest::Fixture("enron.pst").string(), orvtest::Fixture("simple.pst").string()},
        apptest::ChildEnvironment({"QT_QPA_PLATFORM=offscreen", "ORV_WINDOW_TEST_RUN=" + tmp.path().string(),
                                   "XDG_CONFIG_HOME=" + (tmp.path() / "config").string()}),
        true, tmp.path() / "output.txt");
    ASSERT_GT(child, 0);
    // The run has made its log: it is under way, held at its first item. A
    // program that ends first, or has no log after a minute, has failed.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    pid_t ended = 0;
    while (!fs::exists(log) && (ended = waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!fs::exists(log)) {
      std::string how = ended == child ? apptest::Ending(status) : "no log after a minute";
      if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
      }
      FAIL() << how << "\n" << orvtest::ReadFile(tmp.path() / "output.txt");
    }
    EXPECT_EQ(apptest::StopAndWait(child, signal, signal != SIGINT), "exit " + std::to_string(kExitCancelled))
        << orvtest::ReadFile(tmp.path() / "output.txt");
    EXPECT_THAT(orvtest::ReadFile(log),
                ::testing::EndsWith(orvtest::Fixture("simple.pst").lexically_normal().string() +
                                    " - not converted: Operation canceled by user\r\n"));
  }
}

}  // namespace
}  // namespace OrvaneConverter
