#include "app/ConsoleProgressView.h"

#include "core/TextConversion.h"

namespace OrvaneConverter {

namespace {

std::string Flatten(std::string text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      while (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}
}  // namespace

std::wstring ConsoleProgressView::Line(const ProgressDisplay& d) {
  return d.overallFoldersLabel + L"  " + d.currentProgressLabel + L"  " + d.overallItemsLabel;
}

void ConsoleProgressView::Observe(ProgressViewController& progress) {
  progress.onChanged = [this, &progress](ProgressField field) {
    if (field != ProgressField::OverallItemsLabel) return;  // the last of a step's five updates
    const bool newFolder = progress.display().overallFoldersLabel != lastFolderLabel_;
    lastFolderLabel_ = progress.display().overallFoldersLabel;
    Show(progress.display(), newFolder);
  };
}

void ConsoleProgressView::Show(const ProgressDisplay& display, bool force) {
  if (!err_) return;
  const auto now = std::chrono::steady_clock::now();
  if (!force && (!inPlace_ || now - lastShown_ < std::chrono::milliseconds(100))) return;
  lastShown_ = now;
  const std::string line = OrvaneMIMEEngineCommon::WStringToUTF8(Line(display));
  if (inPlace_) {
    std::fprintf(err_, "\r\033[K%s", line.c_str());
    lineOpen_ = true;
  } else {
    std::fprintf(err_, "%s\n", line.c_str());
  }
  std::fflush(err_);
}

void ConsoleProgressView::EndSheet(SheetKind kind) {
  if (kind == SheetKind::Progress) Finish();
}

void ConsoleProgressView::Finish() {
  if (!err_) return;
  if (lineOpen_) std::fputc('\n', err_);
  lineOpen_ = false;
  std::fflush(err_);
}

int ConsoleProgressView::ShowAlert(const AlertSpec& alert) {
  if (err_) {
    Finish();
    std::string text = alert.message;
    if (!alert.informative.empty()) text += ": " + Flatten(alert.informative);
    std::fprintf(err_, "ERROR: %s\n", text.c_str());
    std::fflush(err_);
  }
  return 0;
}

}  // namespace OrvaneConverter
