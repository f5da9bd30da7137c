/*
 * Turns the engine's progress calls into step, message and folder posts to the sink, keeping the
 * counters here. Step builds the labels and percentages every time but posts them at most once per
 * interval_, and always for the first step of a folder. In between, the newest step and message
 * wait in heldStep_ and heldMessage_ and go out on the next Flush. SetCurrentText and
 * SetOverallFoldersText call Flush first, so held posts stay ahead of a new folder's. With
 * showTotals_ off, item counts count calls to Step instead of units, and no totals are shown.
 */
#include "app/ExportProgressPresenter.h"

#include <algorithm>

#include "assets/AssetTypes.h"

namespace OrvaneConverter {

ExportProgressPresenter::ExportProgressPresenter(ExportProgressSink& controller, bool showTotals)
    : showTotals_(showTotals), controller_(controller), interval_(controller.stepInterval) {}

void ExportProgressPresenter::SetCurrentTotal(std::int64_t units) {
  // Marks the folder as started, so its first Step posts at once whatever the interval.
  folderStarted_ = true;
  currentTotal_ = units;
  currentDone_ = 0;
  currentItems_ = 0;
}

void ExportProgressPresenter::SetOverallTotal(std::int64_t units) {
  overallTotal_ = units;
  overallDone_ = 0;
  overallItems_ = 0;
}

double ExportProgressPresenter::Percent(std::int64_t done, std::int64_t total) {
  // Example: Percent(3, 4) is 75; Percent(5, 4) is clamped to 100; Percent(1, 0) is 0 rather than
  // a division by zero.
  if (total <= 0) return 0;
  return std::clamp(static_cast<double>(done) * 100.0 / static_cast<double>(total), 0.0, 100.0);
}

std::wstring ExportProgressPresenter::CurrentLabel() const {
  std::wstring current = currentText_ + L" [ " + OrvaneMIMEEngineCommon::Int64ToWString(currentItems_);
  if (showTotals_) current += L" / " + OrvaneMIMEEngineCommon::Int64ToWString(currentTotal_);
  return current + L" ]";
}

void ExportProgressPresenter::SetCurrentText(const std::wstring& text) {
  currentText_ = text;
  // The folder's 0-of-count line is posted only between SetCurrentTotal and its first Step; a text
  // set at any other time is only kept for the labels.
  if (!folderStarted_) return;
  Flush();  // the last folder's held step comes first
  controller_.postFolderCounted(CurrentLabel());
}

void ExportProgressPresenter::Step(std::int64_t units) {
  currentDone_ += units;
  // With totals, items are the units done; without, each Step counts as one item: Step(5) twice
  // gives 10 with totals and 2 without.
  currentItems_ = showTotals_ ? currentDone_ : currentItems_ + 1;
  std::wstring current = CurrentLabel();
  overallDone_ += units;
  overallItems_ = showTotals_ ? overallDone_ : overallItems_ + 1;
  std::wstring overall = L"Overall: Items [ " + OrvaneMIMEEngineCommon::Int64ToWString(overallItems_);
  if (showTotals_) overall += L" / " + OrvaneMIMEEngineCommon::Int64ToWString(overallTotal_);
  overall += L" ]";
  heldStep_ = ProgressStep{Percent(currentDone_, currentTotal_), std::move(current), overallFoldersText_,
                           Percent(overallDone_, overallTotal_), std::move(overall)};
  const auto now = std::chrono::steady_clock::now();
  // A zero interval posts every step; otherwise a step posts when it is its folder's first or the
  // interval has passed since the last post, and else stays held until a later step or a Flush.
  if (interval_.count() == 0 || folderStarted_ || now - lastPost_ >= interval_) {
    folderStarted_ = false;
    lastPost_ = now;
    Flush();
  }
  // stepGate, when set, runs after every step, whether that step was posted or held.
  if (controller_.stepGate) controller_.stepGate();
}

void ExportProgressPresenter::Flush() {
  // Held values are moved out and then reset, so each is posted at most once.
  if (heldMessage_) controller_.postProgressMessage(std::move(*heldMessage_));
  if (heldStep_) controller_.postStep(std::move(*heldStep_));
  heldMessage_.reset();
  heldStep_.reset();
}

void ExportProgressPresenter::PostProgressMessage(const std::wstring& text) {
  heldMessage_ = text;
  // With an interval, the message waits for the next posted step or Flush, and only the latest
  // message survives.
  if (interval_.count() == 0) Flush();
}

void ExportProgressPresenter::SetOverallFoldersText(const std::wstring& text) {
  overallFoldersText_ = text;
  Flush();  // after what came before it
  controller_.postFolderBegun(filePath_, overallFoldersText_);
}

void ExportProgressPresenter::PostFilePath(const std::wstring& text) { filePath_ = text; }
bool ExportProgressPresenter::IsCanceled() { return controller_.isCanceled(); }
void ExportProgressPresenter::Cancel() { controller_.cancel(); }

}  // namespace OrvaneConverter
