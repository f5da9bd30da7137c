#pragma once
// The export progress sheet and the alerts on a console, for the headless
// mode: the sheet's labels on one line of standard error (rewritten in place
// on a terminal, else one line per folder), alerts as "ERROR: " lines.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "app/ProgressViewController.h"
#include "app/WindowLayer.h"

namespace OrvaneConverter {

class ConsoleProgressView : public ISheetHost, public IDialogProvider, public IWorkspace {
 public:
  ConsoleProgressView(std::FILE* err, bool inPlace) : err_(err), inPlace_(inPlace) {}

  // Follows the controller's display (on the main thread).
  void Observe(ProgressViewController& progress);
  // Ends the progress line.
  void Finish();

  void BeginSheet(SheetKind) override {}
  void EndSheet(SheetKind kind) override;
  std::vector<std::string> ChooseFiles(const FileChooserSpec&) override { return {}; }
  std::optional<std::string> ChooseFolder(const FolderChooserSpec&) override { return std::nullopt; }
  int ShowAlert(const AlertSpec& alert) override;
  void OpenFile(const std::string&, std::function<void()> notOpened) override {
    if (notOpened) notOpened();
  }
  bool OpenURL(const std::string&) override { return false; }

  // The line shown for the display.
  static std::wstring Line(const ProgressDisplay& display);

 private:
  void Show(const ProgressDisplay& display, bool force);

  std::FILE* err_;
  bool inPlace_;
  bool lineOpen_ = false;
  std::wstring lastFolderLabel_;
  std::chrono::steady_clock::time_point lastShown_{};
};

}  // namespace OrvaneConverter
