/*
 * Feeds each posted update into a ProgressDisplay, whose onChanged callback leads to Changed. Only
 * a change of the overall items label, the last field of a step, triggers Show, and Show is forced
 * when the folders label differs from the last one seen. Show throttles to 100 ms on a terminal;
 * off a terminal it writes only forced lines, one per folder. Alerts end the progress line first
 * and print their text on one line.
 */
#include "app/ConsoleProgressView.h"

#include <utility>

#include "core/TextConversion.h"

namespace OrvaneConverter {

namespace {

// Each run of newlines becomes one blank: "a\n\nb" gives "a b".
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

ConsoleProgressView::ConsoleProgressView(std::FILE* err, bool inPlace)
    : onChanged([this](ProgressField field) { Changed(field); }), err_(err), inPlace_(inPlace) {}

std::wstring ConsoleProgressView::Line(const ProgressDisplay& d) {
  return d.overallFoldersLabel + L"  " + d.currentProgressLabel + L"  " + d.overallItemsLabel;
}

void ConsoleProgressView::postProgressMessage(std::wstring text) {
  display_.ApplyProgressMessage(std::move(text), onChanged);
}

void ConsoleProgressView::postStep(ProgressStep step) { display_.ApplyStep(std::move(step), onChanged); }

void ConsoleProgressView::postFolderBegun(std::wstring filePath, std::wstring overallFoldersText) {
  display_.ApplyFolderBegun(std::move(filePath), std::move(overallFoldersText), onChanged);
}

void ConsoleProgressView::postFolderCounted(std::wstring currentProgressLabel) {
  display_.ApplyFolderCounted(std::move(currentProgressLabel), onChanged);
}

void ConsoleProgressView::Changed(ProgressField field) {
  if (field != ProgressField::OverallItemsLabel) return;  // the last of a step's five updates
  // Compared with the label last seen: a new folder forces its first line out even within the 100
  // ms gap, and even off a terminal.
  const bool newFolder = display_.overallFoldersLabel != lastFolderLabel_;
  lastFolderLabel_ = display_.overallFoldersLabel;
  Show(display_, newFolder);
}

void ConsoleProgressView::Show(const ProgressDisplay& display, bool force) {
  if (!err_) return;
  const auto now = std::chrono::steady_clock::now();
  // Off a terminal only forced lines pass, so a redirected stream gets one line per folder; on a
  // terminal, unforced lines pass once 100 ms have gone by.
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

void ConsoleProgressView::Finish() {
  if (!err_) return;
  // Only an in-place line is left open; per-folder lines already end in a newline.
  if (lineOpen_) std::fputc('\n', err_);
  lineOpen_ = false;
  std::fflush(err_);
}

void ConsoleProgressView::ShowAlert(const std::string& message, const std::string& informative) {
  if (!err_) return;
  // The progress line is closed first, so the ERROR text starts on a line of its own.
  Finish();
  std::string text = message;
  if (!informative.empty()) text += ": " + Flatten(informative);
  std::fprintf(err_, "ERROR: %s\n", text.c_str());
  std::fflush(err_);
}

}  // namespace OrvaneConverter
