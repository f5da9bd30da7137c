#pragma once
// The engine's progress and cancel interfaces over the export progress sheet,
// or the console: keeps the run's counters and texts and turns every step into
// two percentages and three labels. With the sink's stepInterval set, steps
// and item texts in between are held back and only the latest is posted.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "app/ProgressDisplay.h"
#include "core/ProgressPresenter.h"

namespace OrvaneConverter {

class ExportProgressPresenter : public OrvaneMIMEEngineCommon::ICancelableProgressPresenter {
 public:
  // Cancels through the sink's flag, which the run's start cleared: a
  // presenter made later must not clear it again, or a Cancel pressed in
  // between would be lost.
  ExportProgressPresenter(ExportProgressSink& controller, bool showTotals);

  void ReservedA() override {}
  void ReservedB() override {}
  void SetCurrentTotal(std::int64_t units) override;
  void SetOverallTotal(std::int64_t units) override;
  void Step(std::int64_t units) override;
  // Shows the folder at 0 of its count until its first step.
  void SetCurrentText(const std::wstring& text) override;
  // Shows the folders text at once, together with the file path posted last,
  // so the sheet never names one file's folder beside another file's path.
  void SetOverallFoldersText(const std::wstring& text) override;
  void PostProgressMessage(const std::wstring& text) override;
  void PostFilePath(const std::wstring& text) override;
  bool IsCanceled() override;
  void Cancel() override;
  // Posts what was held back (the end of a run).
  void Flush();

  // done / total as a percentage: 0 without a positive total, else within 0 to 100.
  static double Percent(std::int64_t done, std::int64_t total);

 private:
  std::wstring CurrentLabel() const;

  std::int64_t currentTotal_ = 0, overallTotal_ = 0, currentDone_ = 0, overallDone_ = 0;
  std::int64_t overallItems_ = 0, currentItems_ = 0;
  bool showTotals_;
  std::wstring currentText_, overallFoldersText_, filePath_;
  ExportProgressSink& controller_;
  const std::chrono::milliseconds interval_;
  bool folderStarted_ = false;  // no step posted since SetCurrentTotal
  std::chrono::steady_clock::time_point lastPost_{};
  std::optional<ProgressStep> heldStep_;
  std::optional<std::wstring> heldMessage_;
};

}  // namespace OrvaneConverter
