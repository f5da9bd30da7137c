/*
 * Declares the loading sheet's controller and two adapters for a store that is being opened. The
 * controller holds the sheet's two texts and a cancel flag. The presenter wrapper passes text
 * reports on through the controller's update methods, which can be called from any thread, and it
 * drops counts and steps. The cancelable reads and sets the controller's flag. Both adapters keep
 * a reference to the controller, so it must outlive them.
 */
#pragma once
// The loading sheet's controller and the two adapters through which a store
// being opened reports to it and asks it whether to stop.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "app/WindowLayer.h"
#include "core/ProgressPresenter.h"

namespace OrvaneConverter {

class LoadingProgressController {
 public:
  explicit LoadingProgressController(ISheetHost& sheets);
  ~LoadingProgressController();

  // Main thread.
  const std::wstring& progressMessage() const { return progressMessage_; }
  const std::wstring& filePath() const { return filePath_; }
  void setProgressMessage(std::wstring text);
  void setFilePath(std::wstring text);
  std::function<void()> onChanged;
  void beginProgress() { sheets_.BeginSheet(SheetKind::Loading); }
  void endProgress() { sheets_.EndSheet(SheetKind::Loading); }
  void clickCancel() { cancel = true; }

  // Any thread: the texts reach the sheet on the main thread.
  void updateProgressMessage(std::wstring text);
  void updateFilePath(std::wstring text);

  // It is set from the sheet's Cancel or through LoadingCancelable::Cancel and read by the thread
  // that opens the store, so it is atomic.
  std::atomic<bool> cancel{false};

 private:
  void Post(std::function<void()> update);

  ISheetHost& sheets_;
  std::wstring progressMessage_;
  std::wstring filePath_;
  // Posted updates keep only weak pointers to this, so that when they run they can tell whether
  // the controller is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class LoadingProgressPresenterWrapper : public OrvaneMIMEEngineCommon::IProgressPresenter {
 public:
  explicit LoadingProgressPresenterWrapper(LoadingProgressController& controller) : controller_(controller) {}
  // Totals, steps and folder texts are ignored, because the sheet shows only the progress message
  // and the file path.
  void SetCurrentTotal(std::int64_t) override {}
  void SetOverallTotal(std::int64_t) override {}
  void Step(std::int64_t) override {}
  void SetCurrentText(const std::wstring& text) override { controller_.updateProgressMessage(text); }
  void SetOverallFoldersText(const std::wstring&) override {}
  void PostProgressMessage(const std::wstring& text) override { controller_.updateProgressMessage(text); }
  void PostFilePath(const std::wstring& text) override { controller_.updateFilePath(text); }

 private:
  LoadingProgressController& controller_;
};

class LoadingCancelable : public OrvaneMIMEEngineCommon::ICancelable {
 public:
  explicit LoadingCancelable(LoadingProgressController& controller) : controller_(controller) {}
  bool IsCanceled() override { return controller_.cancel; }
  void Cancel() override { controller_.cancel = true; }

 private:
  LoadingProgressController& controller_;
};

}  // namespace OrvaneConverter
