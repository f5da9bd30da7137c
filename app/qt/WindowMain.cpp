// The window's entry point, built into the module kGuiModule that the
// executable loads when it is not asked for a headless conversion.
#include <QApplication>

#include <type_traits>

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
    status = QApplication::exec();
  }
  RemoveMainQueueFromQtLoop();
  return status;
}
