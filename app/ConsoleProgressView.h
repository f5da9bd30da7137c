#pragma once
// An export run's progress and alerts on a console, for the command line: the
// progress sheet's labels on one line of standard error (rewritten in place
// on a terminal, else one line per folder), alerts as "ERROR: " lines. The
// run goes on the thread that shows it: every update is shown as it comes.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "app/ProgressDisplay.h"
#include "core/ProgressPresenter.h"

namespace OrvaneConverter {

class ConsoleProgressView : public ExportProgressSink {
 public:
  ConsoleProgressView(std::FILE* err, bool inPlace);

  const ProgressDisplay& display() const { return display_; }
  // Told after each display field changed; shows the line (Changed) unless replaced.
  std::function<void(ProgressField)> onChanged;
  // Shows the line once a step's last field changed, at once when its folder is new.
  void Changed(ProgressField field);
  // Ends the progress line.
  void Finish();
  // An alert as one "ERROR: message: text" line, the text's line breaks as blanks.
  void ShowAlert(const std::string& message, const std::string& informative);

  void postProgressMessage(std::wstring text) override;
  void postStep(ProgressStep step) override;
  void postFolderBegun(std::wstring filePath, std::wstring overallFoldersText) override;
  void postFolderCounted(std::wstring currentProgressLabel) override;
  bool isCanceled() const override { return stop; }
  void cancel() override { stop = true; }

  // Set by a stop signal's handler, or by cancel: ends the load and the run.
  std::atomic<bool> stop{false};

  // The line shown for the display.
  static std::wstring Line(const ProgressDisplay& display);

 private:
  void Show(const ProgressDisplay& display, bool force);

  std::FILE* err_;
  bool inPlace_;
  bool lineOpen_ = false;
  ProgressDisplay display_;
  std::wstring lastFolderLabel_;
  std::chrono::steady_clock::time_point lastShown_{};
};

// What opening a file reports, told nowhere (the console shows no loading
// texts), and whether to stop, from the console's stop flag.
class ConsoleLoadProgress : public OrvaneMIMEEngineCommon::ICancelableProgressPresenter {
 public:
  explicit ConsoleLoadProgress(std::atomic<bool>& stop) : stop_(stop) {}
  void SetCurrentTotal(std::int64_t) override {}
  void SetOverallTotal(std::int64_t) override {}
  void Step(std::int64_t) override {}
  void SetCurrentText(const std::wstring&) override {}
  void SetOverallFoldersText(const std::wstring&) override {}
  void PostProgressMessage(const std::wstring&) override {}
  void PostFilePath(const std::wstring&) override {}
  bool IsCanceled() override { return stop_; }
  void Cancel() override { stop_ = true; }

 private:
  std::atomic<bool>& stop_;
};

}  // namespace OrvaneConverter
