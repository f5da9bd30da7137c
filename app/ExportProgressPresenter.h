#pragma once
// The engine's progress and cancel interfaces over the export progress sheet:
// keeps the run's counters and texts and turns every step into two
// percentages and three labels. With the controller's stepInterval set, steps
// and item texts in between are held back and only the latest is posted.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "app/ProgressViewController.h"
#include "core/ProgressPresenter.h"

namespace OrvaneConverter {

class ExportProgressPresenter : public OrvaneMIMEEngineCommon::ICancelableProgressPresenter {
 public:
  // Clears the controller's cancel flag.
  ExportProgressPresenter(ProgressViewController& controller, bool showTotals);

  void ReservedA() override {}
  void ReservedB() override {}
  void SetCurrentTotal(std::int64_t units) override;
  void SetOverallTotal(std::int64_t units) override;
  void Step(std::int64_t units) override;
  void SetCurrentText(const std::wstring& text) override { currentText_ = text; }
  void SetOverallFoldersText(const std::wstring& text) override { overallFoldersText_ = text; }
  void PostProgressMessage(const std::wstring& text) override;
  void PostFilePath(const std::wstring& text) override;
  bool IsCanceled() override;
  void Cancel() override;
  // Posts what was held back (the end of a run).
  void Flush();

  // done / total as a percentage: 0 without a positive total, else within 0 to 100.
  static double Percent(std::int64_t done, std::int64_t total);

 private:
  std::int64_t currentTotal_ = 0, overallTotal_ = 0, currentDone_ = 0, overallDone_ = 0;
  std::int64_t overallItems_ = 0, currentItems_ = 0;
  bool showTotals_;
  std::wstring currentText_, overallFoldersText_;
  ProgressViewController& controller_;
  const std::chrono::milliseconds interval_;
  bool folderStarted_ = false;  // no step posted since SetCurrentTotal
  std::chrono::steady_clock::time_point lastPost_{};
  std::optional<ProgressStep> heldStep_;
  std::optional<std::wstring> heldMessage_;
};

}  // namespace OrvaneConverter
