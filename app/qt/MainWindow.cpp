/*
 * Builds the converter's main window: a folder tree over FolderTreeModel, one tristate filter box
 * per item type, output options and menus, all wired to the sub-controllers in AppControllers. The
 * controllers report back through onChanged hooks and view calls such as BeginSheet, EndSheet,
 * reloadData and propertiesChanged. There are four sheet dialogs for progress, loading, report and
 * feedback; each reads its controller in refresh() and forwards its clicks and Esc (reject) to it.
 * Which sheets should be up is kept in wanted_. applySheets shows and hides them, and it waits
 * while some other modal dialog is open. ElidedLabel shortens each line to fit its width but
 * copies the full text.
 */
#include "app/qt/MainWindow.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QProxyStyle>
#include <QRegularExpression>
#include <QScreen>
#include <QStatusBar>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

#include "app/HeadlessConvert.h"
#include "app/Transformers.h"
#include "app/qt/QtWindowLayer.h"
#include "assets/AssetTypes.h"
#include "stores/OutputFormats.h"

namespace OrvaneConverter {

using namespace OrvaneMIMEEngineCommon;

namespace {

class ToolTipDelayStyle : public QProxyStyle {
 public:
  // Only the tooltip wake-up delay changes, to 250 ms; every other hint comes from the base style.
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* data) const override {
    if (hint == QStyle::SH_ToolTip_WakeUpDelay) return 250;
    return QProxyStyle::styleHint(hint, option, widget, data);
  }
};

// A sheet stays over the window; the window blocks its own controls while one
// is up (MainWindow::BeginSheet). Not Qt's modality: Qt drops the close
// button's request of a window it holds blocked, and closing the window during
// a run must cancel the run and quit.
QDialog* MakeSheet(QDialog* dialog, const QString& title) {
  dialog->setWindowTitle(title);
  return dialog;
}

// Rounds half up for non-negative values: 49.5 gives 50 and 49.4 gives 49.
int Percent(double value) { return static_cast<int>(value + 0.5); }

// A button that Return never presses: it is not the sheet's default, and it
// takes no keyboard focus (Space would press it). A click, or Esc where the
// sheet says so, reaches it.
void ClickOnly(QPushButton* button) {
  button->setAutoDefault(false);
  button->setDefault(false);
  button->setFocusPolicy(Qt::NoFocus);
}

}  // namespace

// QApplication takes ownership of the style object, so it is not deleted here.
void InstallToolTipDelay() { QApplication::setStyle(new ToolTipDelayStyle); }

// Plain text keeps markup in a name from being interpreted, and no wrapping lets elide() treat
// each line on its own.
ElidedLabel::ElidedLabel(QWidget* parent, Qt::TextElideMode mode) : QLabel(parent), mode_(mode) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
}

void ElidedLabel::setFullText(const QString& text) {
  // The same non-empty text returns early. An empty text is always reapplied, so clearing the
  // label still re-elides it.
  if (text == full_ && !text.isEmpty()) return;
  full_ = text;
  setToolTip(text);
  elide();
  updateGeometry();
}

// The width is the widest line plus margins and 2 px, capped at two thirds of the screen's
// available width and never below minimumSizeHint. Example: a 900 px line on a 1200 px screen
// gives 800.
QSize ElidedLabel::sizeHint() const {
  int widest = 0;
  for (const QString& line : full_.split('\n')) widest = std::max(widest, fontMetrics().horizontalAdvance(line));
  const QMargins margins = contentsMargins();
  int width = widest + margins.left() + margins.right() + 2 * margin() + 2;
  if (const QScreen* shown = screen()) width = std::min(width, shown->availableGeometry().width() * 2 / 3);
  return QSize(std::max(width, minimumSizeHint().width()), QLabel::sizeHint().height());
}

QSize ElidedLabel::minimumSizeHint() const {
  // The minimum is twelve average characters wide, which lets layouts shrink the label and make
  // elide() cut the text.
  return QSize(fontMetrics().averageCharWidth() * 12, QLabel::minimumSizeHint().height());
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  elide();
}

void ElidedLabel::elide() {
  // The width is clamped at 0 below, so a label squeezed narrower than its margins elides to
  // nothing instead of failing.
  const int width = contentsRect().width() - 2 * margin();
  QStringList lines = full_.split('\n');
  for (QString& line : lines) line = fontMetrics().elidedText(line, mode_, std::max(width, 0));
  const QString shown = lines.join('\n');
  // shortened_ is set when any line was cut. copiesWhole() depends on it, so the full-text copy
  // exists only when the shown text differs.
  shortened_ = shown != full_;
  QLabel::setText(shown);
}

// A whole label keeps QLabel's own copying of what is selected.
bool ElidedLabel::copiesWhole() const { return shortened_ && (textInteractionFlags() & Qt::TextSelectableByMouse); }

bool ElidedLabel::event(QEvent* event) {
  // Ctrl+C comes here, not to a shortcut of the window.
  if (event->type() == QEvent::ShortcutOverride && copiesWhole() &&
      static_cast<QKeyEvent*>(event)->matches(QKeySequence::Copy)) {
    // Accepting the override makes Qt send the key on as a KeyPress to keyPressEvent, which copies
    // full_.
    event->accept();
    return true;
  }
  return QLabel::event(event);
}

void ElidedLabel::keyPressEvent(QKeyEvent* event) {
  if (copiesWhole() && event->matches(QKeySequence::Copy)) {
    // The clipboard gets full_, the full text, not the elided text on screen.
    QApplication::clipboard()->setText(full_);
    event->accept();
    return;
  }
  QLabel::keyPressEvent(event);
}

void ElidedLabel::contextMenuEvent(QContextMenuEvent* event) {
  // A label that is not shortened keeps QLabel's standard menu.
  if (!copiesWhole()) return QLabel::contextMenuEvent(event);
  // The menu deletes itself when closed, and popup() does not block, so nothing here owns it
  // afterwards.
  auto* menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->addAction("Copy", this, [this] { QApplication::clipboard()->setText(full_); });
  menu->popup(event->globalPos());
  event->accept();
}

ProgressSheet::ProgressSheet(QWidget* parent, ProgressViewController& progress) : QDialog(parent), progress_(progress) {
  MakeSheet(this, "Converting");
  auto* layout = new QVBoxLayout(this);
  filePath = new QLabel(this);
  message = new QLabel(this);
  currentLabel = new QLabel(this);
  currentBar = new QProgressBar(this);
  foldersLabel = new QLabel(this);
  itemsLabel = new QLabel(this);
  overallBar = new QProgressBar(this);
  cancel = new QPushButton("Cancel", this);
  for (QLabel* label : {filePath, message, currentLabel, foldersLabel, itemsLabel}) {
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(false);
  }
  message->setMinimumWidth(480);
  filePath->setMinimumWidth(480);
  // Room for every line of an item's text, so none is cut at the top or bottom.
  message->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // The fixed height is kMessageLines lines plus margins. For example, a line spacing of 16 with 3
  // lines and no margin gives 50 px. FitLines uses the same kMessageLines, so the text never needs
  // more height than this.
  message->setFixedHeight(message->fontMetrics().lineSpacing() * kMessageLines + 2 * message->margin() + 2);
  for (QWidget* w : std::initializer_list<QWidget*>{filePath, message, currentLabel, currentBar, foldersLabel, itemsLabel,
                                                   overallBar})
    layout->addWidget(w);
  layout->addWidget(cancel, 0, Qt::AlignRight);
  // A second Return, meant for the destination chooser, would throw away the run just started.
  ClickOnly(cancel);
  connect(cancel, &QPushButton::clicked, this, [this] { reject(); });
}

// Both Esc and the Cancel button come here. QDialog::reject is not called, so the sheet stays up
// until EndSheet hides it.
void ProgressSheet::reject() {
  progress_.clickCancel();
  cancel->setEnabled(false);  // pressed once; the run stops at its next item
}

// CRLF is joined first so that it splits once, not into a line plus an empty line. Lines past
// maxLines are dropped from the end and each remaining line is elided. Example: "a\r\nb\rc\nd"
// with 3 lines gives a, b, c.
QString ProgressSheet::FitLines(const QString& text, const QFontMetrics& metrics, int width, int maxLines) {
  QStringList lines = QString(text).replace("\r\n", "\n").split(QRegularExpression("[\r\n]"));
  while (lines.size() > maxLines) lines.removeLast();
  for (QString& line : lines) line = metrics.elidedText(line, Qt::ElideRight, width);
  return lines.join('\n');
}

void ProgressSheet::refresh() {
  const ProgressDisplay& d = progress_.display();
  // Middle elision keeps both the start and the file name of a long path visible, and the tooltip
  // carries the full path.
  filePath->setText(fontMetrics().elidedText(ToQString(d.filePath), Qt::ElideMiddle, filePath->width()));
  filePath->setToolTip(ToQString(d.filePath));
  message->setText(FitLines(ToQString(d.progressMessage), message->fontMetrics(), message->width(), kMessageLines));
  currentLabel->setText(ToQString(d.currentProgressLabel));
  currentBar->setValue(Percent(d.currentProgressValue));
  foldersLabel->setText(ToQString(d.overallFoldersLabel));
  itemsLabel->setText(ToQString(d.overallItemsLabel));
  overallBar->setValue(Percent(d.overallProgressValue));
}

LoadingSheet::LoadingSheet(QWidget* parent, LoadingProgressController& loading) : QDialog(parent), loading_(loading) {
  MakeSheet(this, "Loading");
  auto* layout = new QVBoxLayout(this);
  message = new ElidedLabel(this, Qt::ElideRight);
  message->setFullText("Loading ...");
  filePath = new ElidedLabel(this);
  auto* busy = new QProgressBar(this);
  // A range of 0 to 0 makes the bar a busy indicator with no percentage.
  busy->setRange(0, 0);
  cancel = new QPushButton("Cancel", this);
  layout->addWidget(message);
  layout->addWidget(filePath);
  layout->addWidget(busy);
  layout->addWidget(cancel, 0, Qt::AlignRight);
  ClickOnly(cancel);
  message->setMinimumWidth(420);
  connect(cancel, &QPushButton::clicked, this, [this] { loading_.clickCancel(); });
}

// As with the Cancel button, the controller decides when the sheet goes away.
void LoadingSheet::reject() { loading_.clickCancel(); }

void LoadingSheet::refresh() {
  message->setFullText(ToQString(loading_.progressMessage()));
  filePath->setFullText(ToQString(loading_.filePath()));
}

ReportSheet::ReportSheet(QWidget* parent, ReportWindowController& controller) : QDialog(parent), report_(controller) {
  MakeSheet(this, "Report");
  auto* layout = new QVBoxLayout(this);
  auto* head = new QHBoxLayout;
  image = new QLabel(this);
  title = new QLabel(this);
  QFont big = title->font();
  big.setBold(true);
  big.setPointSize(big.pointSize() + 3);
  title->setFont(big);
  head->addWidget(image);
  head->addWidget(title, 1);
  layout->addLayout(head);
  report = new QTextEdit(this);
  report->setReadOnly(true);
  // A separator row (70 hyphens) fits on one line, and a run's summary with its totals shows whole.
  const QFontMetrics metrics(report->font());
  int separator = 0;
  // Measures 72 copies of each of three fill characters and keeps the widest, so whichever one a
  // separator uses fits.
  for (QChar c : {QChar('-'), QChar('='), QChar(0x25A0)}) separator = std::max(separator, metrics.horizontalAdvance(QString(72, c)));
  // The width adds the frame on both sides, a vertical scroll bar and 16 px of slack. The height
  // gives 22 lines plus the frame.
  report->setMinimumSize(separator + 2 * report->frameWidth() +
                             report->style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 16,
                         metrics.lineSpacing() * 22 + 2 * report->frameWidth() + 8);
  layout->addWidget(report);
  footer1 = new ElidedLabel(this);
  footer2 = new ElidedLabel(this);
  for (ElidedLabel* l : {footer1, footer2}) {
    // Selectable footers are what let ElidedLabel::copiesWhole offer the full text on Ctrl+C and
    // in the menu.
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(l);
  }
  auto* buttons = new QHBoxLayout;
  showOutput = new QPushButton("Show Converted Data", this);
  openLog = new QPushButton("Open Log Report", this);
  importGuide = new QPushButton("Import Guide", this);
  ok = new QPushButton("OK", this);
  // Return is OK whatever was clicked before: a clicked button would otherwise become the default.
  for (QPushButton* other : {showOutput, openLog, importGuide}) other->setAutoDefault(false);
  ok->setDefault(true);
  buttons->addWidget(showOutput);
  buttons->addWidget(openLog);
  buttons->addWidget(importGuide);
  buttons->addStretch(1);
  buttons->addWidget(ok);
  layout->addLayout(buttons);
  // A click looks once more: what is found gone is told in the footers, and its button goes grey.
  connect(showOutput, &QPushButton::clicked, this, [this] {
    report_.locateOutput();
    showPlaces();
  });
  connect(openLog, &QPushButton::clicked, this, [this] {
    report_.openLogReport();
    showPlaces();
  });
  connect(importGuide, &QPushButton::clicked, this, [this] { report_.launchHelpGuide(); });
  connect(ok, &QPushButton::clicked, this, [this] { report_.clickOk(); });
}

// Esc acts like OK.
void ReportSheet::reject() { report_.clickOk(); }

void ReportSheet::showEvent(QShowEvent* event) {
  // The places are checked again on each showing, so the footers and button states are current
  // even when the sheet is shown again without a refresh().
  report_.checkPlaces();
  showPlaces();
  QDialog::showEvent(event);
}

void ReportSheet::showPlaces() {
  footer1->setFullText(ToQString(report_.footer1));
  footer2->setFullText(ToQString(report_.footer2));
  showOutput->setEnabled(report_.canLocateOutput());
  openLog->setEnabled(report_.canOpenLogReport());
}

void ReportSheet::refresh() {
  // The status image is drawn at 48 by 48 pixels.
  image->setPixmap(ResourceIcon(report_.statusImage).pixmap(48, 48));
  title->setText(ToQString(report_.reportTitle));
  report->setPlainText(ToQString(report_.report));
  showPlaces();
  // The Import Guide button is shown only when the controller has a guide path.
  importGuide->setVisible(!report_.helpGuidePath().empty());
}

FeedbackSheet::FeedbackSheet(QWidget* parent, FeedbackViewController& feedback) : QDialog(parent), feedback_(feedback) {
  MakeSheet(this, "Feedback");
  auto* layout = new QFormLayout(this);
  auto* ratingRow = new QHBoxLayout;
  rating = new QSpinBox(this);
  rating->setRange(1, 5);
  ratingWords = new QLabel(this);
  ratingRow->addWidget(rating);
  ratingRow->addWidget(ratingWords, 1);
  layout->addRow("Rating:", ratingRow);
  suggestion = new QTextEdit(this);
  layout->addRow("Suggestions:", suggestion);
  busy = new QProgressBar(this);
  busy->setRange(0, 0);
  layout->addRow(busy);
  result = new QLabel(this);
  result->setWordWrap(true);
  layout->addRow(result);
  auto* buttons = new QHBoxLayout;
  remind = new QPushButton("Remind Me Later", this);
  send = new QPushButton("Send", this);
  ok = new QPushButton("OK", this);
  buttons->addWidget(remind);
  buttons->addStretch(1);
  buttons->addWidget(send);
  buttons->addWidget(ok);
  layout->addRow(buttons);
  // A change in the spin box writes the rating to the controller and updates the words beside it.
  connect(rating, &QSpinBox::valueChanged, this, [this](int value) {
    feedback_.ratingValue = value;
    ratingWords->setText(ToQString(RatingToTextTransformer().transformedValue(value)));
  });
  // Every edit copies the whole text to the controller as UTF-8.
  connect(suggestion, &QTextEdit::textChanged, this, [this] { feedback_.feedbackText = ToUTF8(suggestion->toPlainText()); });
  connect(send, &QPushButton::clicked, this, [this] { feedback_.clickSend(); });
  connect(remind, &QPushButton::clicked, this, [this] { feedback_.clickRemind(); });
  connect(ok, &QPushButton::clicked, this, [this] { feedback_.clickOk(); });
}

void FeedbackSheet::reject() { feedback_.clickOk(); }

void FeedbackSheet::refresh() {
  // The blockers stop the setValue and setPlainText calls below from firing the connections above
  // and writing the same values back into the controller.
  const QSignalBlocker block1(rating), block2(suggestion);
  rating->setValue(static_cast<int>(feedback_.ratingValue));
  ratingWords->setText(ToQString(RatingToTextTransformer().transformedValue(feedback_.ratingValue)));
  // The text is replaced only when it differs, because setPlainText moves the cursor and would
  // disturb an edit in progress.
  if (ToUTF8(suggestion->toPlainText()) != feedback_.feedbackText) suggestion->setPlainText(ToQString(feedback_.feedbackText));
  const bool done = feedback_.feedbackSubmitted;
  // Once feedback is submitted, the input widgets are hidden and only the result and OK remain.
  for (QWidget* w : std::initializer_list<QWidget*>{rating, suggestion, send, remind}) w->setVisible(!done);
  send->setEnabled(feedback_.sendButtonEnabled);
  busy->setVisible(feedback_.submitting);
  result->setVisible(done);
  result->setText(ToQString(feedback_.submissionResult));
  ok->setVisible(done);
}

MainWindow::MainWindow(IDialogProvider& dialogs, IWorkspace& workspace, UserDefaults& defaults)
    : dialogs_(dialogs), defaults_(defaults) {
  // The window passes itself as the view, so the controllers may call back into it during their
  // own construction.
  app_ = std::make_unique<AppControllers>(*this, dialogs, workspace, defaults);
  AppControllers& app = *app_;
  // The sheet shows a run's progress a few times a second, not per item: a fast
  // run would otherwise fill the main queue, and a Cancel press waits behind it.
  app.progress.stepInterval = std::chrono::milliseconds(50);
  // The destructor clears this view pointer before the controllers are destroyed.
  app.folders.setView(this);

  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);
  openFiles = new QPushButton("Open PST Files...", central);
  auto* top = new QHBoxLayout;
  top->addWidget(openFiles);
  top->addStretch(1);
  layout->addLayout(top);

  tree = new QTreeView(central);
  model = new FolderTreeModel(app.folders, tree);
  delegate = new CheckBoxWithImageDelegate(*model, tree);
  tree->setModel(model);
  tree->setItemDelegate(delegate);
  tree->setHeaderHidden(true);
  tree->setUniformRowHeights(false);
  tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
  tree->setContextMenuPolicy(Qt::CustomContextMenu);
  tree->setAcceptDrops(true);
  // Drops land on the viewport, not on the tree widget, and eventFilter handles them there.
  tree->viewport()->setAcceptDrops(true);
  tree->viewport()->installEventFilter(this);
  tree->setMinimumSize(520, 320);
  layout->addWidget(tree, 1);

  auto* filterRow = new QHBoxLayout;
  const char* names[FolderViewController::kFilterCount] = {"Mails", "Contacts", "Calendars", "Tasks", "Notes"};
  for (int i = 0; i < FolderViewController::kFilterCount; ++i) {
    filters[static_cast<std::size_t>(i)] = new QCheckBox(names[i], central);
    filters[static_cast<std::size_t>(i)]->setTristate(true);
    filterRow->addWidget(filters[static_cast<std::size_t>(i)]);
    // clicked fires only on user clicks. propertiesChanged then sets the box state from the
    // controller, which overrides Qt's own tristate cycling.
    connect(filters[static_cast<std::size_t>(i)], &QCheckBox::clicked, this, [this, i] {
      app_->folders.clickSelectionFilter(i);  // off and mixed go to on, on to off
      propertiesChanged();
    });
  }
  filterRow->addStretch(1);
  hideEmpty = new QCheckBox("Hide empty folders", central);
  filterRow->addWidget(hideEmpty);
  connect(hideEmpty, &QCheckBox::toggled, this, [this](bool on) {
    // The setting is stored as "1" or "0" and read back with the same comparison later in the
    // constructor.
    defaults_.set(kHideEmptyFoldersKey, on ? "1" : "0");
    app_->folders.setIgnoreEmptyFolders(on);
  });
  layout->addLayout(filterRow);

  auto* options = new QHBoxLayout;
  outputFormat = new QComboBox(central);
  // Each entry's item data is the format's own index, which need not match its position in the
  // combo box.
  for (const OutputFormat& format : OutputFormats()) outputFormat->addItem(format.label, format.index);
  mergeContacts = new QCheckBox("Merge contacts", central);
  mergeCalendar = new QCheckBox("Merge calendars", central);
  convert = new QPushButton("Convert", central);
  feedbackButton = new QPushButton("Feedback...", central);
  options->addWidget(new QLabel("Output:", central));
  options->addWidget(outputFormat);
  options->addWidget(mergeContacts);
  options->addWidget(mergeCalendar);
  options->addStretch(1);
  options->addWidget(feedbackButton);
  options->addWidget(convert);
  layout->addLayout(options);
  setCentralWidget(central);

  connect(openFiles, &QPushButton::clicked, this, [this] { app_->openFiles.clickLoadMailDatabase(); });
  connect(outputFormat, &QComboBox::currentIndexChanged, this, [this](int position) {
    // The combo position is turned back into the format index before it reaches the controller and
    // the saved setting.
    app_->main.setOutputFormatIndex(outputFormat->itemData(position).toInt());
    defaults_.set(kOutputFormatKey, std::to_string(outputFormat->itemData(position).toInt()));
    syncOptions();
    propertiesChanged();  // the type boxes the format has a place for
  });
  connect(mergeContacts, &QCheckBox::toggled, this, [this](bool on) { app_->stores.mergeContacts = on; });
  connect(mergeCalendar, &QCheckBox::toggled, this, [this](bool on) { app_->stores.mergeCalendar = on; });
  connect(convert, &QPushButton::clicked, this, [this] { app_->main.clickConvert(); });
  connect(feedbackButton, &QPushButton::clicked, this, [this] { app_->feedback.beginFeedbackWindow(); });
  connect(tree, &QTreeView::customContextMenuRequested, this, [this](const QPoint& point) {
    // The menu lives in a unique_ptr; exec() blocks until it closes, and the menu is deleted when
    // the lambda returns.
    if (auto menu = buildContextMenu(point)) menu->exec(tree->viewport()->mapToGlobal(point));
  });

  progressSheet = new ProgressSheet(this, app.progress);
  loadingSheet = new LoadingSheet(this, app.loading);
  reportSheet = new ReportSheet(this, app.report);
  feedbackSheet = new FeedbackSheet(this, app.feedback);
  // The controllers drive the sheets and options through these hooks.
  app.progress.onChanged = [this](ProgressField) { progressSheet->refresh(); };
  app.loading.onChanged = [this] { loadingSheet->refresh(); };
  app.feedback.onChanged = [this] { feedbackSheet->refresh(); };
  app.stores.onChanged = [this] { syncOptions(); };
  app.main.onLockChanged = [this] { lockChanged(); };
  // Key presses on the tree go to eventFilter, which takes Space as a tick.
  tree->installEventFilter(this);
  statusBar()->setSizeGripEnabled(true);

  // Menus.
  QMenu* appMenu = menuBar()->addMenu(ToQString(app.main.appName.empty() ? std::string("Application") : app.main.appName));
  aboutAction = appMenu->addAction(ToQString(app.main.aboutTitle), this, [this] { showAbout(); });
  hideAction = appMenu->addAction(ToQString(app.main.hideTitle), this, [this] { showMinimized(); });
  quitAction = appMenu->addAction(ToQString(app.main.quitTitle), this, [this] { close(); });
  quitAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  // An application-wide shortcut still quits when a sheet has focus. close() goes through
  // closeEvent, which cancels a run.
  quitAction->setShortcutContext(Qt::ApplicationShortcut);  // from a sheet too
  QMenu* fileMenu = menuBar()->addMenu("File");
  openAction = fileMenu->addAction("Open PST Files...", this, [this] { app_->openFiles.clickLoadMailDatabase(); });
  openAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
  encodingMenu = fileMenu->addMenu("Text Encoding");
  connect(encodingMenu, &QMenu::aboutToShow, this, [this] { fillEncodingMenu(encodingMenu, selectedFileRows()); });
  // The encoding menu is rebuilt each time the File menu or the submenu opens, so it follows the
  // current selection.
  connect(fileMenu, &QMenu::aboutToShow, this, [this] { fillEncodingMenu(encodingMenu, selectedFileRows()); });
  QMenu* help = menuBar()->addMenu("Help");
  userGuideAction = help->addAction("User Guide", this, [this] { app_->main.openUserGuide(); });
  userGuideAction->setEnabled(MainWindowController::HasResource("Help - Lanterra.pdf"));
  std::vector<const OutputFormat*> guides;
  for (const OutputFormat& format : OutputFormats())
    if (format.guide) guides.push_back(&format);
  // The stable sort keeps the OutputFormats order among guides with equal guideOrder.
  std::stable_sort(guides.begin(), guides.end(),
                   [](const OutputFormat* a, const OutputFormat* b) { return a->guideOrder < b->guideOrder; });
  for (const OutputFormat* format : guides) {
    QAction* action = help->addAction(format->guideTitle);
    action->setEnabled(MainWindowController::HasResource(format->guide));
    connect(action, &QAction::triggered, this, [this, index = format->index] { app_->main.openImportGuide(index); });
    guideActions.push_back(action);
  }

  setWindowTitle(ToQString(app.main.appName));
  hideEmpty->setChecked(defaults_.getString(kHideEmptyFoldersKey) == "1");
  // The controller's current format is the default. A saved value overrides it only when it parses
  // as a number and names a format in the combo.
  int remembered = outputFormat->findData(app.main.outputFormatIndex());
  try {
    const std::string saved = defaults_.getString(kOutputFormatKey);
    if (!saved.empty() && outputFormat->findData(std::stoi(saved)) >= 0) remembered = outputFormat->findData(std::stoi(saved));
  } catch (const std::exception&) {
  }
  // setCurrentIndex emits no signal when the index does not change, so in that case the controller
  // is set directly.
  if (remembered == outputFormat->currentIndex()) app.main.setOutputFormatIndex(outputFormat->itemData(remembered).toInt());
  outputFormat->setCurrentIndex(remembered);
  syncOptions();
  propertiesChanged();
  resize(760, 560);
}

MainWindow::~MainWindow() {
  // shutdown() runs first, then the view pointer is cleared so no callback reaches a
  // half-destroyed window.
  app_->shutdown();
  app_->folders.setView(nullptr);
  app_.reset();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // A load or run in progress is cancelled and waited for first; the report
  // it would show goes with the window, and so does the About box.
  if (app_->progress.quit()) cancelledRunOnClose_ = true;
  app_->shutdown();
  // wanted_ is cleared first so that no later applySheets shows a sheet again.
  wanted_.fill(false);
  for (QDialog* up : sheets()) up->hide();
  if (aboutBox) aboutBox->close();
  event->accept();
}

int MainWindow::exitStatus(int loopStatus, bool stoppedBySignal) const {
  // As the headless mode ends after a signal cancelled its run.
  if (stoppedBySignal && cancelledRunOnClose_) return kExitCancelled;
  return loopStatus;
}

bool MainWindow::sheetUp() const {
  const auto all = sheets();
  return std::any_of(all.begin(), all.end(), [](const QDialog* up) { return up && up->isVisible(); });
}

void MainWindow::syncOptions() {
  AppControllers& app = *app_;
  // The blockers keep setChecked from firing toggled and writing the same values back into the
  // stores controller.
  const QSignalBlocker b1(mergeContacts), b2(mergeCalendar);
  mergeContacts->setChecked(app.stores.mergeContacts);
  mergeCalendar->setChecked(app.stores.mergeCalendar);
  const bool locked = app.main.isLocked();
  // Nothing of the window but its Quit, About and Help takes input while a sheet is up.
  const bool blocked = locked || sheetUp();
  // The whole central area is disabled only by a visible sheet. The lock instead disables single
  // controls below, so the tree stays usable while locked.
  if (QWidget* controls = centralWidget()) controls->setEnabled(!sheetUp());
  mergeContacts->setEnabled(app.stores.mergeContactsEnabled && !locked);
  mergeCalendar->setEnabled(app.stores.mergeCalendarEnabled && !locked);
  outputFormat->setEnabled(!locked);
  hideEmpty->setEnabled(!locked);
  openFiles->setEnabled(!locked);
  if (openAction) openAction->setEnabled(!blocked);
  if (encodingMenu) encodingMenu->setEnabled(!blocked);
  QString why;
  // When merging is unavailable, the tooltip joins every format's merge note with "; " and adds a
  // period. Notes "A" and "B" give "A; B."; otherwise the tooltip is empty.
  if (!app.stores.mergeContactsEnabled) {
    for (const OutputFormat& format : OutputFormats())
      if (format.mergeNote) why += (why.isEmpty() ? "" : "; ") + QString(format.mergeNote);
    why += ".";
  }
  mergeContacts->setToolTip(why);
  mergeCalendar->setToolTip(why);
  feedbackButton->setVisible(!app.main.feedbackHidden);
}

QDialog* MainWindow::sheet(SheetKind kind) {
  switch (kind) {
    case SheetKind::Progress: return progressSheet;
    case SheetKind::Loading: return loadingSheet;
    case SheetKind::Report: return reportSheet;
    case SheetKind::Feedback: return feedbackSheet;
  }
  // Reached only for a value outside the four enum cases.
  return nullptr;
}

void MainWindow::lockChanged() {
  syncOptions();
  propertiesChanged();
}

// This is the keyboard path for Space. Unlike the delegate's click, it calls setObjectValue at
// once, and it skips header rows and rows without a payload.
void MainWindow::toggleCurrentRow(bool excludeChildren) {
  auto item = model->node(tree->currentIndex());
  auto data = FolderViewController::payload(item);
  if (!data || app_->folders.isGroupItem(item)) return;
  app_->folders.setObjectValue(item, !data->isSelected(), false, excludeChildren);
}

void MainWindow::BeginSheet(SheetKind kind) {
  switch (kind) {
    case SheetKind::Progress:
      // The button is enabled again because ProgressSheet::reject disabled it during an earlier
      // run.
      progressSheet->cancel->setEnabled(true);
      progressSheet->refresh();
      break;
    case SheetKind::Loading: loadingSheet->refresh(); break;
    case SheetKind::Report: reportSheet->refresh(); break;
    case SheetKind::Feedback: feedbackSheet->refresh(); break;
  }
  // The sheet is refreshed before this, so it never appears with an earlier run's content.
  wanted_[static_cast<std::size_t>(kind)] = true;
  applySheets();
}

void MainWindow::EndSheet(SheetKind kind) {
  wanted_[static_cast<std::size_t>(kind)] = false;
  applySheets();
}

bool MainWindow::modalDialogUp() const {
  const auto all = sheets();
  for (const QDialog* dialog : findChildren<QDialog*>())
    if (dialog->isVisible() && dialog->isModal() && std::find(all.begin(), all.end(), dialog) == all.end()) return true;
  return false;
}

void MainWindow::applySheets() {
  // While such a dialog is up nothing changes; the ModalDialogClosedEvent handled in event() calls
  // this again afterwards.
  if (modalDialogUp()) return;
  const auto all = sheets();
  // All unwanted sheets are hidden before any wanted one is shown.
  for (std::size_t i = 0; i < all.size(); ++i)
    if (!wanted_[i] && all[i]->isVisible()) all[i]->hide();
  for (std::size_t i = 0; i < all.size(); ++i)
    if (wanted_[i] && !all[i]->isVisible()) all[i]->show();
  // Visibility changed, so sheetUp() and the enabled state of the controls must be recomputed.
  syncOptions();
}

bool MainWindow::event(QEvent* event) {
  if (event->type() == ModalDialogClosedEvent()) {
    applySheets();
    return true;
  }
  return QMainWindow::event(event);
}

void MainWindow::reloadData() {
  model->reset();
  // Store rows span the row as header rows.
  for (int row = 0; row < model->rowCount(); ++row) tree->setFirstColumnSpanned(row, QModelIndex(), true);
  tree->expandAll();
  tree->viewport()->update();
}

void MainWindow::updateDisplay() { tree->viewport()->update(); }

void MainWindow::propertiesChanged() {
  FolderViewController& folders = app_->folders;
  for (int i = 0; i < FolderViewController::kFilterCount; ++i) {
    QCheckBox* box = filters[static_cast<std::size_t>(i)];
    const QSignalBlocker block(box);
    const std::int32_t value = folders.selectionFilter(i);
    // The controller's value maps to a box state: SelectionAll shows checked, SelectionMixed shows
    // partly checked, and anything else shows unchecked.
    box->setCheckState(value == SelectionAll ? Qt::Checked : value == SelectionMixed ? Qt::PartiallyChecked : Qt::Unchecked);
    const bool held = app_->stores.filterAllowed(i);
    // A filter box is enabled only when folders of that type exist, the chosen format allows the
    // type, and the window is not locked.
    box->setEnabled(folders.hasFolders(i) && held && !app_->main.isLocked());
    box->setToolTip(held ? QString() : outputFormat->currentText() + " has no place for these items.");
  }
  // Converting needs at least one opened store and no lock.
  convert->setEnabled(folders.hasOpenedStores() && !app_->main.isLocked());
  tree->viewport()->update();
}

std::unique_ptr<QMenu> MainWindow::buildContextMenu(const QPoint& viewportPoint) {
  const QModelIndex clicked = tree->indexAt(viewportPoint);
  std::vector<TreeNode::Ptr> selected;
  for (const QModelIndex& index : tree->selectionModel()->selectedRows()) selected.push_back(model->node(index));
  // The clicked row and the selected rows together decide which rows the encoding change applies
  // to.
  const auto rows = FolderViewController::getContextRows(model->node(clicked), selected);
  auto menu = std::make_unique<QMenu>(tree);
  fillEncodingMenu(menu->addMenu("Text Encoding"), rows);
  return menu;
}

void MainWindow::fillEncodingMenu(QMenu* encodings, const std::vector<TreeNode::Ptr>& rows) {
  encodings->clear();
  // menuWillOpen gives the current encoding tag for the rows, or no value, in which case the menu
  // stays empty and disabled.
  const auto checked = app_->stores.menuWillOpen(rows);
  encodings->setEnabled(checked.has_value());
  if (!checked) return;
  // The groups are built once, on first use, and shared by every later menu.
  static const auto groups = StoreContentViewController::encodingMenuGroups();
  for (const auto& group : groups) {
    QMenu* submenu = encodings->addMenu(ToQString(group.title));
    for (const auto& item : group.items) {
      QAction* action = submenu->addAction(ToQString(item.title));
      action->setData(item.tag);
      action->setCheckable(true);
      if (*checked == item.tag) {
        action->setChecked(true);
        // A mark on the submenu's title shows which group holds the current encoding.
        submenu->setTitle(submenu->title() + QString::fromUtf8(" \u2022"));  // where the current one is
      }
      // Each action keeps its own copy of the rows, so it still applies to them after the
      // selection changes.
      connect(action, &QAction::triggered, this, [this, rows, tag = item.tag] { app_->stores.changeTextEncoding(rows, tag); });
    }
  }
}

std::vector<TreeNode::Ptr> MainWindow::selectedFileRows() const {
  QModelIndex index = tree->currentIndex();
  // The current index comes first, then the first selected row, and with only one top-level row
  // that row is used.
  if (!index.isValid()) {
    const auto selected = tree->selectionModel()->selectedRows();
    if (!selected.isEmpty()) index = selected.front();
  }
  if (!index.isValid() && model->rowCount() == 1) index = model->index(0, 0);  // the one file
  while (index.isValid() && index.parent().isValid()) index = index.parent();
  auto node = model->node(index);
  return node ? std::vector<TreeNode::Ptr>{node} : std::vector<TreeNode::Ptr>{};
}

void MainWindow::openPaths(const std::vector<std::string>& paths) {
  if (!paths.empty()) app_->openFiles.localFolderSelectionCompleted(paths);
}

void MainWindow::showAbout() {
  // Not modal: a modal box would hold the window blocked, and Qt then drops
  // its close button's request and the Quit shortcut.
  if (aboutBox) {
    aboutBox->raise();
    aboutBox->activateWindow();
    return;
  }
  auto* box = new QMessageBox(this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  box->setWindowTitle(ToQString(app_->main.aboutTitle));
  box->setIconPixmap(ResourceIcon("Outlook2015Logo.png").pixmap(64, 64));
  box->setTextFormat(Qt::PlainText);
  box->setText(ToQString(app_->main.appName));
  box->setInformativeText(ToQString(app_->main.versionText));
  // Wide enough for the whole title, which the window frame would otherwise cut.
  auto* grid = qobject_cast<QGridLayout*>(box->layout());
  const int titleWidth = box->fontMetrics().horizontalAdvance(box->windowTitle()) + 160;
  // The spacer spans every column in a new bottom row and sets a minimum width of the title's
  // width plus 160 px.
  if (grid) grid->addItem(new QSpacerItem(titleWidth, 0, QSizePolicy::Minimum, QSizePolicy::Expanding), grid->rowCount(), 0, 1, grid->columnCount());
  aboutBox = box;
  box->show();
}

std::vector<std::string> MainWindow::DraggedFileNames(const QMimeData* mime) {
  std::vector<std::string> names;
  if (!mime) return names;
  for (const QUrl& url : mime->urls()) {
    // Only local-file URLs count; any other URL is skipped.
    if (!url.isLocalFile()) continue;
    if (url.host().isEmpty()) {
      // The URL's own bytes: its text would show a name that is not UTF-8 as U+FFFD.
      const QByteArray path = QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1());
      names.push_back(path.toStdString());
    } else {
      // A URL with a host goes through toLocalFile and then UTF-8.
      names.push_back(ToUTF8(url.toLocalFile()));
    }
  }
  return names;
}

std::vector<std::string> MainWindow::droppedFiles(const std::vector<std::string>& names) {
  std::vector<std::string> files;
  for (const auto& name : names) {
    const auto found = PathFromQt(name);
    // A name that resolves to one path is kept. An ambiguous one is left out of the result and
    // only reported to the user.
    if (!found.ambiguous) {
      files.push_back(found.path);
      continue;
    }
    // After the drop has ended: the dragging application waits for it.
    QTimer::singleShot(0, this, [this, alert = IndistinctNameAlert(found)] { dialogs_.ShowAlert(alert); });
  }
  return files;
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == tree && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    // Only Space alone or with Ctrl or the keypad flag is taken; Shift+Space and the like go to
    // the tree as usual.
    if (key->key() != Qt::Key_Space || (key->modifiers() & ~(Qt::ControlModifier | Qt::KeypadModifier))) return false;
    toggleCurrentRow(key->modifiers() & Qt::ControlModifier);
    return true;
  }
  if (watched != tree->viewport()) return QMainWindow::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
      auto* drag = static_cast<QDropEvent*>(event);
      // DragEnter and DragMove are both checked, so the cursor shows whether a drop would be taken
      // at each move. Returning true keeps the viewport from handling the drag itself.
      if (app_->stores.validateDrop(DraggedFileNames(drag->mimeData())))
        drag->acceptProposedAction();
      else
        drag->ignore();
      return true;
    }
    case QEvent::Drop: {
      auto* drop = static_cast<QDropEvent*>(event);
      const auto names = DraggedFileNames(drop->mimeData());
      // The names are validated again on the drop itself; the drop is refused if either the check
      // or acceptDrop fails.
      if (app_->stores.validateDrop(names) && app_->stores.acceptDrop(droppedFiles(names)))
        drop->acceptProposedAction();
      else
        drop->ignore();
      return true;
    }
    default: return QMainWindow::eventFilter(watched, event);
  }
}

}  // namespace OrvaneConverter
