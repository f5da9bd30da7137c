/*
 * Holds the loading sheet's progress text and file-path text, and calls onChanged after either one
 * changes. The update methods can be called from any thread: they post the change to the main
 * queue, and it is applied there only if the controller still exists.
 */
#include "app/LoadingProgressController.h"

#include "app/MainThread.h"

namespace OrvaneConverter {

LoadingProgressController::LoadingProgressController(ISheetHost& sheets) : sheets_(sheets) {}
// Resetting alive_, its only owner, expires the weak pointers that posted updates carry, so an
// update that runs later skips the change instead of using this.
LoadingProgressController::~LoadingProgressController() { alive_.reset(); }

void LoadingProgressController::setProgressMessage(std::wstring text) {
  progressMessage_ = std::move(text);
  if (onChanged) onChanged();
}

void LoadingProgressController::setFilePath(std::wstring text) {
  filePath_ = std::move(text);
  if (onChanged) onChanged();
}

void LoadingProgressController::Post(std::function<void()> update) { RunBlockOnMainQueue(std::move(update)); }

void LoadingProgressController::updateProgressMessage(std::wstring text) {
  Post([this, text = std::move(text), alive = std::weak_ptr<bool>(alive_)]() mutable {
    if (!alive.expired()) setProgressMessage(std::move(text));
  });
}

void LoadingProgressController::updateFilePath(std::wstring text) {
  Post([this, text = std::move(text), alive = std::weak_ptr<bool>(alive_)]() mutable {
    if (!alive.expired()) setFilePath(std::move(text));
  });
}

}  // namespace OrvaneConverter
