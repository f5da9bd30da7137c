#pragma once
// The export run's presenter on a console: the labels of the progress sheet
// on one line of standard error, rewritten in place on a terminal, and a cancel
// flag that Ctrl-C sets.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "core/ProgressPresenter.h"

namespace OrvaneConverter {

class ConsoleProgressPresenter : public OrvaneMIMEEngineCommon::ICancelableProgressPresenter {
 public:
  // `out` receives the progress line; `inPlace` rewrites one line (a terminal)
  // instead of writing a line per folder.
  ConsoleProgressPresenter(std::FILE* out, bool inPlace);
  ~ConsoleProgressPresenter() override;

  void SetCurrentTotal(std::int64_t total) override;
  void SetOverallTotal(std::int64_t total) override;
  void Step(std::int64_t units) override;
  void SetCurrentText(const std::wstring& text) override;
  void SetOverallFoldersText(const std::wstring& text) override;
  void PostProgressMessage(const std::wstring& message) override;
  void PostFilePath(const std::wstring& path) override;
  bool IsCanceled() override;
  void Cancel() override;

  // Ends the progress line.
  void Finish();

  // Makes Ctrl-C cancel the presenter made last (a second Ctrl-C ends the
  // program at once); undone by Uninstall.
  static void InstallInterruptHandler(ConsoleProgressPresenter* presenter);
  static void UninstallInterruptHandler();

  // The labels as the progress sheet shows them.
  std::wstring CurrentLabel() const;
  std::wstring OverallItemsLabel() const;

 private:
  void Show(bool force);

  std::FILE* out_;
  bool inPlace_;
  std::int64_t currentTotal_ = 0, overallTotal_ = 0, currentDone_ = 0, overallDone_ = 0;
  std::wstring currentText_, overallFoldersText_;
  std::atomic<bool> canceled_{false};
  bool lineOpen_ = false;
  std::chrono::steady_clock::time_point lastShown_{};
};

}  // namespace OrvaneConverter
