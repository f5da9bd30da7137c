// The application's executable: with --convert the headless conversion (no
// display needed, nothing of Qt loaded), else the window from its module.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "app/HeadlessConvert.h"
#include "app/HeapTuning.h"
#include "app/ModuleLoader.h"
#include "app/StopSignals.h"
#include "app/UserDefaults.h"
#include "core/DescriptorRelief.h"
#include "core/OVFileSystem.h"

int main(int argc, char** argv) {
  // A file-size limit then fails the write with EFBIG, told and cleaned up like
  // a full disk, instead of killing the run with a cut file and no totals.
  std::signal(SIGXFSZ, SIG_IGN);
  using namespace OrvaneConverter;
  HoldStopSignals();  // before any thread: each front end takes them once it can stop cleanly
  const std::vector<std::string> args(argv + 1, argv + argc);
  TuneMemoryForConversion(ConversionThreadsAsked(args));  // before any thread: both front ends convert
  // A short soft limit ("ulimit -S -n") would fail items with "Too many open files".
  OrvaneMIMEEngineCommon::RaiseOpenFileLimit();
  // However many source files are loaded, the run's root and log find descriptors.
  OrvaneMIMEEngineCommon::DescriptorRelief::HoldBack(OrvaneMIMEEngineCommon::DescriptorRelief::kHeldForRun);
  if (IsHeadlessInvocation(args)) {
    UserDefaults defaults;
    defaults.registerResourceDefaults();
    InstallAppInfo(defaults);
    return RunHeadless(args, stdout, stderr, {}, true);
  }
  std::string error;
  const auto runWindow = reinterpret_cast<RunWindowFunction>(FindModuleSymbol(kGuiModule, kRunWindowSymbol, &error));
  if (!runWindow) {
    std::fprintf(stderr, "pst-converter: the window cannot be opened: %s\n", error.c_str());
    return kExitError;
  }
  return runWindow(&argc, argv);
}
