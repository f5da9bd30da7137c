#pragma once
// The application's headless mode: the files load as in the window, every
// folder of them is selected, and one export run converts them on the calling
// thread (its workers render ahead when there are several); progress goes to
// standard error, the report to standard output.
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/ConsoleProgressView.h"
#include "app/ExportRun.h"
#include "app/StoreLoading.h"

namespace OrvaneConverter {

// Exit statuses of a headless conversion.
enum HeadlessExit : int {
  kExitSuccess = OrvaneMIMEEngineCommon::RunExitSuccess,
  kExitCancelled = OrvaneMIMEEngineCommon::RunExitCancelled,
  kExitError = OrvaneMIMEEngineCommon::RunExitError,
  kExitItemsFailed = OrvaneMIMEEngineCommon::RunExitItemsFailed,
  kExitUsage = 64,
};

// The conversion threads the arguments ask for (--threads N), else DefaultConversionThreads().
unsigned ConversionThreadsAsked(const std::vector<std::string>& args);

// True when the arguments (without the program name) ask for the headless mode.
bool IsHeadlessInvocation(const std::vector<std::string>& args);

// What a headless conversion is made of; its console shows the progress.
struct HeadlessRun {
  HeadlessRun(std::FILE* err, bool inPlace) : progress(err, inPlace) {}
  ~HeadlessRun();  // closes the files

  ConsoleProgressView progress;  // the run's progress line, its cancel state (a stop signal's) and its test hooks
  StoreFactory storeFactory;     // makes the store of each file
  ExportOptions options;         // from the arguments; the files' folders join it once loaded
  std::vector<std::shared_ptr<OrvaneMIMEEngineCommon::IAssetStore>> stores;  // the files loaded, in order
  bool running = false;          // while the export runs
};

// Runs `--convert FILE... --format apple|entourage|eml|mbox --out DIR
// [--encoding CODEPAGE] [--merge-contacts] [--merge-calendar]` or `--help`.
// Where the output and the log are goes to `out`; progress and errors to `err`.
// `prepare` sees the run before the files load (tests). With `keepToExit` (a
// process that ends right after) what the files loaded, their folders and
// caches, is left to the process's end instead of being freed object by object.
int RunHeadless(const std::vector<std::string>& args, std::FILE* out, std::FILE* err,
                const std::function<void(HeadlessRun&)>& prepare = {}, bool keepToExit = false);

}  // namespace OrvaneConverter
