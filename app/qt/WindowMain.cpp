// The window's entry point, built into the module kGuiModule that the
// executable loads when it is not asked for a headless conversion.
#include <QApplication>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/MainWindowController.h"
#include "app/ModuleLoader.h"
#include "app/UserDefaults.h"
#include "app/qt/MainWindow.h"
#include "app/qt/QtWindowLayer.h"

namespace {

using namespace OrvaneConverter;

// The window's choosers and alerts; a destination given beforehand answers the
// next destination chooser in its place.
class WindowDialogs : public QtDialogProvider {
 public:
  std::optional<std::string> destination;
  std::optional<std::string> ChooseFolder(const FolderChooserSpec& spec) override {
    if (auto given = std::exchange(destination, std::nullopt)) return given;
    return QtDialogProvider::ChooseFolder(spec);
  }
};

// For tests that stop a run from outside the program: with ORV_WINDOW_TEST_RUN
// set to a folder, once the command line's files have loaded, Convert is
// pressed with that folder as the destination, and the run is held at its
// first item until it is cancelled. Called once the files' loading has begun:
// when it ends with none open, there is no run.
void StartTestRun(MainWindow& window, WindowDialogs& dialogs) {
  const char* folder = std::getenv("ORV_WINDOW_TEST_RUN");
  if (!folder || !*folder) return;
  auto* poll = new QTimer(&window);
  QObject::connect(poll, &QTimer::timeout, &window, [&window, &dialogs, poll, destination = std::string(folder)] {
    AppControllers& app = window.controllers();
    if (app.stores.isLoading()) return;
    poll->stop();
    poll->deleteLater();
    if (app.stores.openStores().empty()) return;
    ProgressViewController& progress = app.progress;
    progress.stepGate = [&progress] {
      while (!progress._cancelProgress()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    dialogs.destination = destination;
    app.main.clickConvert();
  });
  poll->start(20);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int orv_run_window(int* argc, char** argv) {
  static_assert(std::is_same_v<decltype(&orv_run_window), RunWindowFunction>);
  UserDefaults defaults;
  defaults.registerResourceDefaults();
  InstallAppInfo(defaults);
  QApplication application(*argc, argv);
  InstallToolTipDelay();
  InstallMainQueueOnQtLoop();
  WindowDialogs dialogs;
  QtWorkspace workspace;
  int status = 0;
  {
    MainWindow window(dialogs, workspace, defaults);
    dialogs.setParent(&window);
    window.show();
    const CloseOnStopSignals signalsClose(&window);
    // Files named on the command line open as if chosen (Qt has taken its own
    // options out of argv). Their bytes: Qt's text of them loses what is not UTF-8.
    const auto files = CommandLineFiles(std::vector<std::string>(argv + 1, argv + *argc));
    QTimer::singleShot(0, &window, [&window, &dialogs, files] {
      window.openPaths(files);
      StartTestRun(window, dialogs);
    });
    // Whether a signal closed the window is known only once the loop has ended.
    const int loopStatus = QApplication::exec();
    status = window.exitStatus(loopStatus, signalsClose.stopped());
  }
  RemoveMainQueueFromQtLoop();
  return status;
}
