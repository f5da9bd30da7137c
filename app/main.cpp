// The application's executable: the window, or with --convert the headless
// conversion (no display needed: no QApplication is made).
#include <QApplication>

#include <string>
#include <vector>

#include "app/HeadlessConvert.h"
#include "app/UserDefaults.h"
#include "app/qt/MainWindow.h"
#include "app/qt/QtWindowLayer.h"
#include "core/AppInfo.h"

int main(int argc, char** argv) {
  using namespace OrvaneConverter;
  UserDefaults defaults;
  defaults.registerResourceDefaults();
  OVAppInfo::Settings settings;
  settings.productDomain = defaults.getString("ProductDomain");
  settings.supportContact = defaults.getString("SupportContact");
  GetAppInfo() = std::make_shared<OVAppInfo>(settings);

  const std::vector<std::string> args(argv + 1, argv + argc);
  if (IsHeadlessInvocation(args)) return RunHeadless(args, stdout, stderr);

  QApplication application(argc, argv);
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
