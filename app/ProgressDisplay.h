#pragma once
// What an export run shows while it goes (two bars, three labels, the item's
// message and the file's path) and where the run's presenter sends it: the
// window's progress sheet or the command line's console.
#include <chrono>
#include <functional>
#include <string>

namespace OrvaneConverter {

enum class ProgressField {
  ProgressMessage,
  FilePath,
  CurrentProgressLabel,
  CurrentProgressValue,
  OverallFoldersLabel,
  OverallItemsLabel,
  OverallProgressValue,
};

// The values one step of a run changes.
struct ProgressStep {
  double currentProgressValue = 0;  // percent
  std::wstring currentProgressLabel;
  std::wstring overallFoldersLabel;
  double overallProgressValue = 0;  // percent
  std::wstring overallItemsLabel;
};

struct ProgressDisplay {
  std::wstring progressMessage;
  std::wstring filePath;
  std::wstring currentProgressLabel;
  double currentProgressValue = 0;  // percent
  std::wstring overallFoldersLabel;
  std::wstring overallItemsLabel;
  double overallProgressValue = 0;  // percent

  // Each takes one update of a run and tells `changed` of every field it set,
  // in the order it set them; both front ends show the same fields so.
  using Changed = std::function<void(ProgressField)>;
  void ApplyProgressMessage(std::wstring text, const Changed& changed);
  // CurrentProgressValue, CurrentProgressLabel, OverallFoldersLabel,
  // OverallProgressValue, OverallItemsLabel.
  void ApplyStep(ProgressStep step, const Changed& changed);
  // The file path and the folders text of a folder that begins, its bar and
  // label cleared: one file's folder never stands beside another file's path,
  // nor the last folder's full bar beside the next folder's name.
  void ApplyFolderBegun(std::wstring path, std::wstring overallFoldersText, const Changed& changed);
  // The label of a folder whose items are counted, its bar at 0.
  void ApplyFolderCounted(std::wstring currentLabel, const Changed& changed);
};

// Where an export run's presenter sends what it shows and asks whether to
// stop. The post operations are called on the run's thread.
class ExportProgressSink {
 public:
  virtual ~ExportProgressSink() = default;

  virtual void postProgressMessage(std::wstring text) = 0;
  virtual void postStep(ProgressStep step) = 0;
  virtual void postFolderBegun(std::wstring filePath, std::wstring overallFoldersText) = 0;
  virtual void postFolderCounted(std::wstring currentProgressLabel) = 0;
  // The run's cancel state, read before each item and folder.
  virtual bool isCanceled() const = 0;
  virtual void cancel() = 0;

  // Set before a run: steps closer together than this are posted only as the
  // latest of them (a folder's first step and the run's last always are).
  // Zero posts every step.
  std::chrono::milliseconds stepInterval{0};
  // Called on the run's thread after each step (tests hold the run here).
  std::function<void()> stepGate;
};

}  // namespace OrvaneConverter
