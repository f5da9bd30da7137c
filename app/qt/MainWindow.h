#pragma once
// The application's one window: the open-files button, the folder tree with
// its per-type boxes, the output options and Convert; the progress, loading,
// report and feedback sheets over it.
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTextEdit>
#include <QTreeView>

#include <array>
#include <memory>
#include <vector>

#include "app/MainWindowController.h"
#include "app/qt/FolderTreeModel.h"

namespace OrvaneConverter {

// A label that never widens its window past the screen: each line is shortened
// to the label's width (a path in its middle, keeping the file name), and the
// whole text is its tool tip. When it is selectable and shortened, Copy (its
// menu's or Ctrl+C) gives the whole text, never the "…".
class ElidedLabel : public QLabel {
 public:
  explicit ElidedLabel(QWidget* parent, Qt::TextElideMode mode = Qt::ElideMiddle);
  void setFullText(const QString& text);
  const QString& fullText() const { return full_; }
  bool isShortened() const { return shortened_; }
  // The whole text, but at most two thirds of the screen's available width.
  QSize sizeHint() const override;
  // A few characters wide: the text gives way, not the window.
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void elide();
  bool copiesWhole() const;

  QString full_;
  Qt::TextElideMode mode_;
  bool shortened_ = false;
};

class ProgressSheet : public QDialog {
 public:
  ProgressSheet(QWidget* parent, ProgressViewController& progress);
  void refresh();
  // An item's text fits its box: at most this many lines, each shortened on its own.
  static constexpr int kMessageLines = 3;
  static QString FitLines(const QString& text, const QFontMetrics& metrics, int width, int maxLines);
  // The title bar's close and Esc cancel the run, as Cancel does; the sheet stays until the run ends.
  void reject() override;
  QLabel *filePath, *message, *currentLabel, *foldersLabel, *itemsLabel;
  QProgressBar *currentBar, *overallBar;
  QPushButton* cancel;

 private:
  ProgressViewController& progress_;
};

class LoadingSheet : public QDialog {
 public:
  LoadingSheet(QWidget* parent, LoadingProgressController& loading);
  void refresh();
  void reject() override;  // Cancel
  ElidedLabel *message, *filePath;
  QPushButton* cancel;

 private:
  LoadingProgressController& loading_;
};

class ReportSheet : public QDialog {
 public:
  ReportSheet(QWidget* parent, ReportWindowController& report);
  void refresh();
  void reject() override;  // OK
  QLabel *image, *title;
  ElidedLabel *footer1, *footer2;
  QTextEdit* report;
  QPushButton *showOutput, *openLog, *importGuide, *ok;

 protected:
  // The footers tell what is there as the sheet opens, not when it was asked for.
  void showEvent(QShowEvent* event) override;

 private:
  // The footers and whether the buttons may open what they name.
  void showPlaces();
  ReportWindowController& report_;
};

class FeedbackSheet : public QDialog {
 public:
  FeedbackSheet(QWidget* parent, FeedbackViewController& feedback);
  void refresh();
  // Esc and the title bar's close end the sheet's step as OK does.
  void reject() override;
  QSpinBox* rating;
  QLabel *ratingWords, *result;
  QTextEdit* suggestion;
  QPushButton *send, *remind, *ok;
  QProgressBar* busy;

 private:
  FeedbackViewController& feedback_;
};

class MainWindow : public QMainWindow, public ISheetHost, public IFolderView {
 public:
  MainWindow(IDialogProvider& dialogs, IWorkspace& workspace, UserDefaults& defaults);
  ~MainWindow() override;

  AppControllers& controllers() { return *app_; }

  // ISheetHost
  void BeginSheet(SheetKind kind) override;
  void EndSheet(SheetKind kind) override;
  // IFolderView
  void reloadData() override;
  void updateDisplay() override;
  void propertiesChanged() override;

  // The tree's context menu for a click at a viewport point (not shown).
  std::unique_ptr<QMenu> buildContextMenu(const QPoint& viewportPoint);
  // Fills a text-encoding menu for the rows: a submenu per region or script,
  // the current encoding checked; disabled when the rows' file has none to choose.
  void fillEncodingMenu(QMenu* menu, const std::vector<TreeNode::Ptr>& rows);
  // The rows the main menu's text-encoding menu works on: the store row of the current row.
  std::vector<TreeNode::Ptr> selectedFileRows() const;
  // Space: the current folder row's box, as a click on it (Ctrl: the row alone).
  void toggleCurrentRow(bool excludeChildren);
  // Opens files as the open-files chooser would (the command line's files).
  void openPaths(const std::vector<std::string>& paths);
  // Local file names of a drag as the bytes of its URLs, for the drop checks.
  static std::vector<std::string> DraggedFileNames(const QMimeData* mime);
  // The dropped files on disk; a name that fits several files is told and left out.
  std::vector<std::string> droppedFiles(const std::vector<std::string>& names);

  QTreeView* tree;
  FolderTreeModel* model;
  CheckBoxWithImageDelegate* delegate;
  std::array<QCheckBox*, FolderViewController::kFilterCount> filters{};
  QCheckBox* hideEmpty;
  QComboBox* outputFormat;
  QCheckBox *mergeContacts, *mergeCalendar;
  QPushButton *openFiles, *convert, *feedbackButton;
  QAction *openAction = nullptr, *hideAction = nullptr, *quitAction = nullptr, *aboutAction = nullptr,
          *userGuideAction = nullptr;
  QMenu* encodingMenu = nullptr;  // the File menu's, for the selected file
  std::vector<QAction*> guideActions;  // the import guides, in the Help menu's order
  ProgressSheet* progressSheet = nullptr;
  LoadingSheet* loadingSheet = nullptr;
  ReportSheet* reportSheet = nullptr;
  FeedbackSheet* feedbackSheet = nullptr;
  // Whether a sheet is up over the window, which then takes no input but Quit, About and Help.
  bool sheetUp() const;
  // The About box while it is shown.
  QPointer<QMessageBox> aboutBox;
  // The program's exit status once the window's loop ended with loopStatus:
  // a run that a stop signal cancelled by closing the window ends it as cancelled.
  int exitStatus(int loopStatus, bool stoppedBySignal) const;

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  bool event(QEvent* event) override;

 private:
  QDialog* sheet(SheetKind kind);
  // Shows and hides the sheets as the controllers asked, unless a chooser or
  // an alert of the window is up: a sheet shown then would open over it, and
  // one hidden would leave it over nothing. They change once it has closed.
  void applySheets();
  bool modalDialogUp() const;
  std::array<QDialog*, 4> sheets() const { return {progressSheet, loadingSheet, reportSheet, feedbackSheet}; }
  void syncOptions();
  void lockChanged();

  void showAbout();

  IDialogProvider& dialogs_;
  UserDefaults& defaults_;
  std::unique_ptr<AppControllers> app_;
  bool cancelledRunOnClose_ = false;
  std::array<bool, 4> wanted_{};  // the sheets begun and not ended, in the order of sheets()
};

// Tool tips after 250 ms, for the whole application.
void InstallToolTipDelay();

}  // namespace OrvaneConverter
