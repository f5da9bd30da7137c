#pragma once
// The application's headless mode: the window's controllers without a window.
// The files load as in the window, every row stays ticked, and the same export
// run converts them, on the main thread when one thread converts, else on its
// own while the main thread serves it; progress goes to standard error, the
// report to standard output.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace OrvaneConverter {

// Exit statuses of a headless conversion.
enum HeadlessExit : int {
  kExitSuccess = 0,
  kExitCancelled = 1,
  kExitError = 2,
  kExitItemsFailed = 3,
  kExitUsage = 64,
};

// The conversion threads the arguments ask for (--threads N), else DefaultConversionThreads().
unsigned ConversionThreadsAsked(const std::vector<std::string>& args);

// True when the arguments (without the program name) ask for the headless mode.
bool IsHeadlessInvocation(const std::vector<std::string>& args);

// Runs `--convert FILE... --format apple|entourage|eml|mbox --out DIR
// [--encoding CODEPAGE] [--merge-contacts] [--merge-calendar]` or `--help`.
// Where the output and the log are goes to `out`; progress and errors to `err`.
// `prepare` sees the controllers before the files load (tests). With
// `keepToExit` (a process that ends right after) what the files loaded, their
// folders and caches, is left to the process's end instead of being freed
// object by object.
struct AppControllers;
int RunHeadless(const std::vector<std::string>& args, std::FILE* out, std::FILE* err,
                const std::function<void(AppControllers&)>& prepare = {}, bool keepToExit = false);

}  // namespace OrvaneConverter
