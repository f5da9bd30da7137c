// The window's entry point, built into the module kGuiModule that the
// executable loads when it is not asked for a headless conversion.
#include <QApplication>
#include <QTimer>

#include <string>
#include <type_traits>
#include <vector>

#include "app/MainWindowController.h"
#include "app/ModuleLoader.h"
#include "app/UserDefaults.h"
#include "app/qt/MainWindow.h"
#include "app/qt/QtWindowLayer.h"

extern "C" __attribute__((visibility("default"))) int orv_run_window(int* argc, char** argv) {
  using namespace OrvaneConverter;
  static_assert(std::is_same_v<decltype(&orv_run_window), RunWindowFunction>);
  UserDefaults defaults;
  defaults.registerResourceDefaults();
  InstallAppInfo(defaults);
  QApplication application(*argc, argv);
  InstallToolTipDelay();
  InstallMainQueueOnQtLoop();
  QtDialogProvider dialogs;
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
    QTimer::singleShot(0, &window, [&window, files] { window.openPaths(files); });
    status = window.exitStatus(QApplication::exec(), signalsClose.stopped());
  }
  RemoveMainQueueFromQtLoop();
  return status;
}
