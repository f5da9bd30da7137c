/*
 * Keeps a run's counters and texts and draws them as one line on the given stream. Step and
 * SetCurrentText redraw through Show, which on a terminal rewrites the line in place at most every
 * 100 ms and otherwise prints a line only when forced, that is, on each new current text. A SIGINT
 * handler sets a flag that IsCanceled turns into a cancel, but only for the presenter registered
 * last. Finish closes an open in-place line with a newline.
 */
#include "app/ConsoleProgressPresenter.h"

#include <csignal>

#include "core/TextConversion.h"

namespace OrvaneConverter {

namespace {

// Shared between the signal handler and the presenters: the handler only writes the flag, and
// IsCanceled reads it together with the registered target.
volatile std::sig_atomic_t interrupted = 0;
ConsoleProgressPresenter* interruptTarget = nullptr;

// Writing a volatile sig_atomic_t and resetting the action are all the handler does; the cancel
// itself happens later, when IsCanceled is asked.
extern "C" void OnInterrupt(int) {
  interrupted = 1;
  std::signal(SIGINT, SIG_DFL);  // a second Ctrl-C ends the program
}

std::wstring Number(std::int64_t value) { return std::to_wstring(value); }

}  // namespace

ConsoleProgressPresenter::ConsoleProgressPresenter(std::FILE* out, bool inPlace) : out_(out), inPlace_(inPlace) {}

// A registered presenter that goes away takes the handler with it, so interruptTarget never points
// at a destroyed presenter.
ConsoleProgressPresenter::~ConsoleProgressPresenter() {
  if (interruptTarget == this) UninstallInterruptHandler();
}

void ConsoleProgressPresenter::SetCurrentTotal(std::int64_t total) {
  currentTotal_ = total;
  currentDone_ = 0;
}

void ConsoleProgressPresenter::SetOverallTotal(std::int64_t total) {
  overallTotal_ = total;
  overallDone_ = 0;
}

void ConsoleProgressPresenter::Step(std::int64_t units) {
  currentDone_ += units;
  overallDone_ += units;
  Show(false);
}

void ConsoleProgressPresenter::SetCurrentText(const std::wstring& text) {
  currentText_ = text;
  Show(true);
}

void ConsoleProgressPresenter::SetOverallFoldersText(const std::wstring& text) { overallFoldersText_ = text; }
void ConsoleProgressPresenter::PostProgressMessage(const std::wstring&) {}
void ConsoleProgressPresenter::PostFilePath(const std::wstring&) {}

bool ConsoleProgressPresenter::IsCanceled() {
  // The flag is latched into canceled_ only for the registered presenter; once set, canceled_
  // stays set even after the handler is removed.
  if (interrupted && interruptTarget == this) canceled_ = true;
  return canceled_;
}

void ConsoleProgressPresenter::Cancel() { canceled_ = true; }

std::wstring ConsoleProgressPresenter::CurrentLabel() const {
  return currentText_ + L" [ " + Number(currentDone_) + L" / " + Number(currentTotal_) + L" ]";
}

std::wstring ConsoleProgressPresenter::OverallItemsLabel() const {
  return L"Overall: Items [ " + Number(overallDone_) + L" / " + Number(overallTotal_) + L" ]";
}

void ConsoleProgressPresenter::Show(bool force) {
  if (!out_) return;
  const auto now = std::chrono::steady_clock::now();
  // Example: on a terminal, steps 40 ms apart draw at 0, 120, 240 ms and so on, so every third
  // step shows; forced draws always pass.
  if (!force && inPlace_ && now - lastShown_ < std::chrono::milliseconds(100)) return;
  if (!inPlace_ && !force) return;  // not a terminal: one line per folder is enough
  lastShown_ = now;
  const std::string line =
      OrvaneMIMEEngineCommon::WStringToUTF8(overallFoldersText_ + L"  " + CurrentLabel() + L"  " + OverallItemsLabel());
  if (inPlace_) {
    // \r returns to the start of the line and ESC[K erases to its end, so a shorter line leaves no
    // tail of a longer one.
    std::fprintf(out_, "\r\033[K%s", line.c_str());
    lineOpen_ = true;
  } else {
    std::fprintf(out_, "%s\n", line.c_str());
  }
  std::fflush(out_);
}

void ConsoleProgressPresenter::Finish() {
  if (!out_) return;
  // One forced draw shows the final counts even when the last Step fell inside the 100 ms gap.
  if (inPlace_) Show(true);
  if (lineOpen_) std::fputc('\n', out_);
  lineOpen_ = false;
  std::fflush(out_);
}

void ConsoleProgressPresenter::InstallInterruptHandler(ConsoleProgressPresenter* presenter) {
  // Clears a flag left over from an earlier Ctrl-C before the new target is set.
  interrupted = 0;
  interruptTarget = presenter;
  std::signal(SIGINT, OnInterrupt);
}

void ConsoleProgressPresenter::UninstallInterruptHandler() {
  std::signal(SIGINT, SIG_DFL);
  interruptTarget = nullptr;
  interrupted = 0;
}

}  // namespace OrvaneConverter
