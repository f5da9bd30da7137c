// The window's entry point, built into the module kGuiModule that the
// executable loads when it is not asked for a headless conversion.
#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <string>
#include <type_traits>
#include <vector>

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
    // Files named on the command line open as if chosen (Qt has taken its own options out).
    std::vector<std::string> files;
    for (const QString& arg : QApplication::arguments().mid(1))
      if (!arg.startsWith('-')) files.push_back(QFile::encodeName(QFileInfo(arg).absoluteFilePath()).toStdString());
    QTimer::singleShot(0, &window, [&window, files] { window.openPaths(files); });
    status = QApplication::exec();
  }
  RemoveMainQueueFromQtLoop();
  return status;
}
