/*
 * Applies a run's updates to the shown fields. Each field is told to the front end's `changed`
 * callback right after it is set, so a listener that reads the display when told already sees the
 * new value. ApplyFolderBegun and ApplyFolderCounted reset the current bar themselves rather than
 * waiting for the next step.
 */
#include "app/ProgressDisplay.h"

#include <utility>

namespace OrvaneConverter {

namespace {

// An empty `changed` is allowed: the fields are still set, and no one is told.
void Tell(const ProgressDisplay::Changed& changed, ProgressField field) {
  if (changed) changed(field);
}

}  // namespace

void ProgressDisplay::ApplyProgressMessage(std::wstring text, const Changed& changed) {
  progressMessage = std::move(text);
  Tell(changed, ProgressField::ProgressMessage);
}

// All five fields are set and told on every step, even those whose values did not change.
void ProgressDisplay::ApplyStep(ProgressStep step, const Changed& changed) {
  currentProgressValue = step.currentProgressValue;
  Tell(changed, ProgressField::CurrentProgressValue);
  currentProgressLabel = std::move(step.currentProgressLabel);
  Tell(changed, ProgressField::CurrentProgressLabel);
  overallFoldersLabel = std::move(step.overallFoldersLabel);
  Tell(changed, ProgressField::OverallFoldersLabel);
  overallProgressValue = step.overallProgressValue;
  Tell(changed, ProgressField::OverallProgressValue);
  overallItemsLabel = std::move(step.overallItemsLabel);
  Tell(changed, ProgressField::OverallItemsLabel);
}

void ProgressDisplay::ApplyFolderBegun(std::wstring path, std::wstring overallFoldersText, const Changed& changed) {
  filePath = std::move(path);
  Tell(changed, ProgressField::FilePath);
  overallFoldersLabel = std::move(overallFoldersText);
  Tell(changed, ProgressField::OverallFoldersLabel);
  // The bar is reset after the new folders text is told, and its label is emptied until the
  // folder's items are counted.
  currentProgressValue = 0;
  Tell(changed, ProgressField::CurrentProgressValue);
  currentProgressLabel.clear();
  Tell(changed, ProgressField::CurrentProgressLabel);
}

// Leaves the file path and the folders text as ApplyFolderBegun set them; only the current bar and
// its label change.
void ProgressDisplay::ApplyFolderCounted(std::wstring currentLabel, const Changed& changed) {
  currentProgressValue = 0;
  Tell(changed, ProgressField::CurrentProgressValue);
  currentProgressLabel = std::move(currentLabel);
  Tell(changed, ProgressField::CurrentProgressLabel);
}

}  // namespace OrvaneConverter
