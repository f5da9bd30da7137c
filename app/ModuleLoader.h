#pragma once
// The converter's own shared modules: the window (Qt) and the feedback upload
// (libcurl) live outside the executable, so a headless conversion starts
// without loading either.
#include <string>

namespace OrvaneConverter {

inline constexpr char kGuiModule[] = "libpst-converter-gui.so";
inline constexpr char kFeedbackModule[] = "libpst-converter-feedback.so";

// The window's entry point in kGuiModule: runs the window until it closes and
// answers the exit status.
inline constexpr char kRunWindowSymbol[] = "orv_run_window";
using RunWindowFunction = int (*)(int* argc, char** argv);

// A symbol of one of our modules, loading the module on first use (it stays
// loaded). The module is looked for beside the executable (a build tree), in
// ../lib/pst-converter from it (an installed tree), then along the
// executable's library search path (its run path, LD_LIBRARY_PATH). Null, with the loader's message in `error` when given, when
// the module or the symbol cannot be found.
void* FindModuleSymbol(const char* module, const char* symbol, std::string* error = nullptr);

}  // namespace OrvaneConverter
