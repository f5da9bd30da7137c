#include "app/qt/QtWindowLayer.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPainter>
#include <QPolygonF>
#include <QProcess>
#include <QPushButton>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QTreeView>
#include <QUrl>

#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "app/StopSignals.h"
#include "core/Bundle.h"
#include "core/MainQueue.h"
#include "core/PathDisplay.h"

namespace OrvaneConverter {

using namespace OrvaneMIMEEngineCommon;

QString ToQString(const std::string& utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }
QString ToQString(const std::wstring& text) { return QString::fromStdWString(text); }
std::string ToUTF8(const QString& text) { return text.toUtf8().toStdString(); }

std::string QtFileNameText(const std::string& rawName) {
  return ToUTF8(QFile::decodeName(QByteArray(rawName.data(), static_cast<qsizetype>(rawName.size()))));
}

DecodedPathResolution PathFromQt(const std::string& pathBytes) { return ResolveDecodedPath(pathBytes, QtFileNameText); }

DecodedPathResolution PathFromQt(const QString& path) { return PathFromQt(ToUTF8(path)); }

QUrl FileURL(const std::string& path) {
  if (path.empty() || path.front() != '/') return QUrl::fromLocalFile(ToQString(path));
  return QUrl::fromEncoded("file://" + QByteArray::fromStdString(path).toPercentEncoding("/"));
}

AlertSpec IndistinctNameAlert(const DecodedPathResolution& resolution) {
  AlertSpec alert;
  alert.message = "The name \"" + resolution.name + "\" cannot be told apart.";
  alert.informative = "Several names in the folder\n\n" + PathToDisplayUTF8(resolution.folder) +
                      "\n\ndiffer only in bytes that are not UTF-8, and this window shows them alike:\n";
  for (const auto& candidate : resolution.candidates) alert.informative += "\n" + PathToDisplayUTF8(candidate);
  alert.informative += "\n\nRename them so that they differ in letters, then choose again.";
  alert.buttons = {"Ok"};
  return alert;
}

void InstallMainQueueOnQtLoop() {
  SetMainQueueWakeup([] {
    if (auto* app = QCoreApplication::instance())
      QMetaObject::invokeMethod(app, [] { DrainMainQueue(); }, Qt::QueuedConnection);
  });
  DrainMainQueue();  // what was posted before
}

void RemoveMainQueueFromQtLoop() { SetMainQueueWakeup({}); }

CloseOnStopSignals::CloseOnStopSignals(QWidget* window)
    : QObject(window), fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  auto close = [this, window] {
    if (!TakeInterrupt()) return;
    stopped_ = true;
    window->close();
  };
  if (fd_ >= 0) {
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this, close] {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t n = ::read(fd_, &count, sizeof count);
      close();
    });
  } else {
    auto* poll = new QTimer(this);  // no eventfd: look for the note now and then
    connect(poll, &QTimer::timeout, this, close);
    poll->start(250);
  }
  InstallInterruptFlag(fd_);
}

CloseOnStopSignals::~CloseOnStopSignals() {
  UninstallInterruptFlag();
  delete notifier_;
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// A folder kind's icon, drawn: a calendar page, a contact card, a checklist, a note.
QIcon DrawnFolderIcon(const std::string& name) {
  enum class Kind { Calendar, Contact, Task, Note };
  static const std::map<std::string, Kind> kinds = {
      {"Calendar.png", Kind::Calendar}, {"Contact.png", Kind::Contact}, {"Task.png", Kind::Task}, {"Note.png", Kind::Note}};
  const auto kind = kinds.find(name);
  if (kind == kinds.end()) return QIcon();
  QIcon icon;
  for (int size : {16, 32, 64}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 32.0, size / 32.0);
    const QColor ink(60, 60, 70);
    p.setPen(QPen(ink, 1.6));
    switch (kind->second) {
      case Kind::Calendar:
        p.setBrush(Qt::white);
        p.drawRoundedRect(QRectF(3, 5, 26, 24), 3, 3);
        p.setBrush(QColor(200, 50, 50));
        p.drawRoundedRect(QRectF(3, 5, 26, 7), 3, 3);
        p.drawLine(QPointF(10, 2), QPointF(10, 8));
        p.drawLine(QPointF(22, 2), QPointF(22, 8));
        p.setBrush(ink);
        for (int row = 0; row < 3; ++row)
          for (int col = 0; col < 4; ++col) p.drawRect(QRectF(7 + col * 5.2, 15 + row * 4.4, 1.8, 1.8));
        break;
      case Kind::Contact:
        p.setBrush(QColor(235, 240, 250));
        p.drawRoundedRect(QRectF(2, 6, 28, 21), 3, 3);
        p.setBrush(QColor(70, 110, 180));
        p.drawEllipse(QRectF(6, 10, 8, 8));
        p.drawChord(QRectF(4, 18, 12, 12), 0, 180 * 16);
        p.drawLine(QPointF(18, 13), QPointF(27, 13));
        p.drawLine(QPointF(18, 18), QPointF(27, 18));
        p.drawLine(QPointF(18, 23), QPointF(24, 23));
        break;
      case Kind::Task:
        p.setBrush(Qt::white);
        p.drawRoundedRect(QRectF(4, 3, 24, 26), 2, 2);
        p.setPen(QPen(QColor(40, 150, 70), 2.2));
        for (int row = 0; row < 3; ++row) {
          const double y = 10 + row * 7;
          p.drawPolyline(QPolygonF({QPointF(8, y), QPointF(10, y + 2.5), QPointF(14, y - 2.5)}));
        }
        p.setPen(QPen(ink, 1.6));
        for (int row = 0; row < 3; ++row) p.drawLine(QPointF(17, 10 + row * 7), QPointF(25, 10 + row * 7));
        break;
      case Kind::Note:
        p.setBrush(QColor(250, 225, 100));
        p.drawPolygon(QPolygonF({QPointF(4, 4), QPointF(28, 4), QPointF(28, 21), QPointF(21, 28), QPointF(4, 28)}));
        p.drawPolyline(QPolygonF({QPointF(28, 21), QPointF(21, 21), QPointF(21, 28)}));
        for (int row = 0; row < 3; ++row) p.drawLine(QPointF(8, 10 + row * 5), QPointF(24, 10 + row * 5));
        break;
    }
    p.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace

QIcon ResourceIcon(const std::string& name) {
  const std::string path = FindResource(name, "");
  if (!path.empty()) return QIcon(ToQString(path));
  static std::map<std::string, QIcon> drawn;
  if (auto it = drawn.find(name); it != drawn.end()) return it->second;
  if (QIcon icon = DrawnFolderIcon(name); !icon.isNull()) return drawn[name] = icon;
  static const std::map<std::string, QStyle::StandardPixmap> standIns = {
      {"AssetFolder.png", QStyle::SP_DirClosedIcon},     {"FolderGroup.png", QStyle::SP_DirLinkIcon},
      {"Outlook2015Logo.png", QStyle::SP_DriveHDIcon},   {"Folder.png", QStyle::SP_DirIcon},
      {"Close.png", QStyle::SP_TitleBarCloseButton},     {"Success.png", QStyle::SP_DialogApplyButton},
      {"Cancel.png", QStyle::SP_MessageBoxWarning},      {"FatalError.png", QStyle::SP_MessageBoxCritical},
      {"Error.png", QStyle::SP_MessageBoxWarning}};
  auto it = standIns.find(name);
  return QApplication::style()->standardIcon(it != standIns.end() ? it->second : QStyle::SP_FileIcon);
}

PlainFileIconProvider::PlainFileIconProvider() {
  QStyle* style = QApplication::style();
  folder_ = style->standardIcon(QStyle::SP_DirIcon);
  file_ = style->standardIcon(QStyle::SP_FileIcon);
  drive_ = style->standardIcon(QStyle::SP_DriveHDIcon);
}

QIcon PlainFileIconProvider::icon(IconType type) const {
  switch (type) {
    case Computer:
    case Drive: return drive_;
    case Folder: return folder_;
    default: return file_;
  }
}

// Called on the dialog's file-information thread: only the icons made
// beforehand are handed out, and only what stat() tells is looked at.
QIcon PlainFileIconProvider::icon(const QFileInfo& info) const {
  if (info.isRoot()) return drive_;
  return info.isDir() ? folder_ : file_;
}

QString PlainFileIconProvider::type(const QFileInfo& info) const {
  if (info.isDir()) return QStringLiteral("Folder");
  const QString suffix = info.suffix();
  return suffix.isEmpty() ? QStringLiteral("File") : suffix.toUpper() + QStringLiteral(" File");
}

namespace {

// The given folder, or the home folder; never the folder Qt remembers from the
// last chooser: that may be one the user only looked into. Qt reaches no
// folder whose path is not UTF-8: then the nearest one above it that it can.
QString DialogStartFolder(const std::string& folder) {
  std::string reachable = folder;
  while (!reachable.empty() && QtFileNameText(reachable) != reachable)
    reachable = std::filesystem::path(reachable).parent_path().string();
  return reachable.empty() ? QDir::homePath() : ToQString(reachable);
}

// A message over a chooser that leaves it open.
void ShowOverChooser(QFileDialog* chooser, const QString& text, const QString& informative) {
  auto* box = new QMessageBox(QMessageBox::Warning, chooser->windowTitle(), text, QMessageBox::Ok, chooser);
  box->setInformativeText(informative);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  box->open();
}

void ShowIndistinctName(QFileDialog* chooser, const DecodedPathResolution& resolution) {
  const AlertSpec alert = IndistinctNameAlert(resolution);
  ShowOverChooser(chooser, ToQString(alert.message), ToQString(alert.informative));
}

}  // namespace

void PrepareChooser(QFileDialog& dialog) {
  // Made once and kept: the dialog's background thread may still ask it while the dialog goes.
  static PlainFileIconProvider* const icons = new PlainFileIconProvider;
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setOption(QFileDialog::DontUseCustomDirectoryIcons, true);
  dialog.setIconProvider(icons);
}

ExistingFilesDialog::ExistingFilesDialog(QWidget* parent, const FileChooserSpec& spec)
    : QFileDialog(parent, ToQString(spec.message), DialogStartFolder(spec.startFolder)) {
  PrepareChooser(*this);
  setWindowModality(Qt::WindowModal);
  setFileMode(spec.multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  QStringList patterns, names;
  for (const auto& ext : spec.extensions) {
    // Any case: .pst, .PST, .Pst ...
    QString pattern = "*.";
    for (QChar c : ToQString(ext)) pattern += QString("[%1%2]").arg(c.toLower()).arg(c.toUpper());
    patterns << pattern;
    names << ToQString(ext).toUpper();
  }
  if (!patterns.isEmpty()) {
    // The filter shows its name alone; its case-blind patterns are no reading for people.
    setOption(QFileDialog::HideNameFilterDetails, true);
    setNameFilter(names.join(" and ") + " files (" + patterns.join(' ') + ")");
  }
  // Wide enough for the name, size and date columns of the detail view.
  setViewMode(QFileDialog::Detail);
  resize(900, 540);
  if (auto* view = findChild<QTreeView*>("treeView")) {
    view->header()->setMinimumSectionSize(90);
    view->header()->resizeSection(0, 420);
  }
}

void ExistingFilesDialog::accept() {
  std::vector<std::string> files;
  for (const QString& file : selectedFiles()) {
    const auto found = PathFromQt(file);
    if (found.ambiguous) {
      ShowIndistinctName(this, found);
      return;
    }
    files.push_back(found.path);
  }
  const bool allFiles = !files.empty() && std::all_of(files.begin(), files.end(), [](const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  });
  chosen_ = files;
  if (allFiles)
    QDialog::accept();  // Qt's own would look for the files by its text of their names
  else
    QFileDialog::accept();  // a folder to go into, or a name that is not there
}

QEvent::Type ModalDialogClosedEvent() {
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

void QtDialogProvider::modalClosed() const {
  if (parent_) QCoreApplication::postEvent(parent_, new QEvent(ModalDialogClosedEvent()));
}

std::vector<std::string> QtDialogProvider::ChooseFiles(const FileChooserSpec& spec) {
  ExistingFilesDialog dialog(dialogParent(), spec);
  const bool chosen = dialog.exec() == QDialog::Accepted;
  modalClosed();
  if (!chosen) return {};
  return dialog.chosen();
}

CheckedFolderDialog::CheckedFolderDialog(QWidget* parent, const FolderChooserSpec& spec)
    : QFileDialog(parent, ToQString(spec.message), DialogStartFolder(spec.startFolder)), refusal_(spec.refusal) {
  PrepareChooser(*this);
  setFileMode(QFileDialog::Directory);
  setOption(QFileDialog::ShowDirsOnly, true);
  setLabelText(QFileDialog::Accept, ToQString(spec.prompt));
  setWindowModality(Qt::WindowModal);
  resize(820, 500);
}

QString CheckedFolderDialog::typedFolder() const {
  QString typed;
  if (auto* edit = findChild<QLineEdit*>("fileNameEdit")) typed = edit->text().trimmed();
  if (typed.startsWith("~/") || typed == "~") typed.replace(0, 1, QDir::homePath());
  if (!typed.contains('/')) {
    // A name picked or typed in the list's folder: the dialog's own choice.
    const QStringList selected = selectedFiles();
    typed = selected.isEmpty() ? directory().absolutePath() : selected.front();
  } else if (QDir::isRelativePath(typed)) {
    typed = directory().absolutePath() + '/' + typed;
  }
  // Lexically: a link on the way does not decide where ".." goes.
  return QDir::cleanPath(typed);
}

void CheckedFolderDialog::accept() {
  // A folder still to be made keeps its new name as typed.
  const auto found = PathFromQt(typedFolder());
  if (found.ambiguous) {
    ShowIndistinctName(this, found);
    return;
  }
  const std::string why = refusal_ ? refusal_(found.path) : std::string();
  if (!why.empty()) {
    // Stays open, with the reason.
    ShowOverChooser(this, "Converted data cannot be saved in this folder.",
                    ToQString(PathToDisplayUTF8(found.path) + "\n\n" + why));
    return;
  }
  chosen_ = found.path;
  QDialog::accept();  // not QFileDialog's: it would read the name field its own way
}

std::optional<std::string> QtDialogProvider::ChooseFolder(const FolderChooserSpec& spec) {
  CheckedFolderDialog dialog(dialogParent(), spec);
  const bool chosen = dialog.exec() == QDialog::Accepted;
  modalClosed();
  if (!chosen || dialog.chosen().empty()) return std::nullopt;
  return dialog.chosen();
}

QWidget* QtDialogProvider::dialogParent() const {
  if (QWidget* modal = QApplication::activeModalWidget()) return modal;
  if (parent_)
    for (QDialog* sheet : parent_->findChildren<QDialog*>(Qt::FindDirectChildrenOnly))
      if (sheet->isVisible()) return sheet;
  return parent_;
}

int QtDialogProvider::ShowAlert(const AlertSpec& spec) {
  QMessageBox box(dialogParent());
  box.setWindowModality(spec.sheet ? Qt::WindowModal : Qt::ApplicationModal);
  box.setText(ToQString(spec.message));
  box.setInformativeText(ToQString(spec.informative));
  std::vector<QPushButton*> buttons;
  for (const auto& title : spec.buttons) buttons.push_back(box.addButton(ToQString(title), QMessageBox::AcceptRole));
  // The first button is the default, as in the platform's alerts: Return presses it.
  if (buttons.empty()) box.addButton(QMessageBox::Ok);
  else box.setDefaultButton(buttons.front());
  box.exec();
  modalClosed();
  for (std::size_t i = 0; i < buttons.size(); ++i)
    if (box.clickedButton() == buttons[i]) return static_cast<int>(i);
  return 0;
}

void QtDialogProvider::ShowStatus(const std::string& message) {
  if (auto* window = qobject_cast<QMainWindow*>(parent_)) window->statusBar()->showMessage(ToQString(message));
}

void QtWorkspace::OpenFile(const std::string& path, std::function<void()> notOpened) {
  const QUrl url = FileURL(path);
  const QString helper = QStandardPaths::findExecutable("xdg-open");
  if (helper.isEmpty()) {
    // The desktop's own opener, or a portal.
    if (!QDesktopServices::openUrl(url) && notOpened) notOpened();
    return;
  }
  // xdg-open tells by its exit status whether an application took the file
  // ("no method available" exits 3); Qt's own launch of it only sees that it
  // started. Not owned by the application: a helper still running when the
  // window quits (it waits for the viewer it started) is left to run.
  auto* process = new QProcess;
  process->setProgram(helper);
  process->setArguments({QString::fromLatin1(url.toEncoded())});
  process->setProcessChannelMode(QProcess::ForwardedChannels);
  process->setStandardInputFile(QProcess::nullDevice());
  QObject::connect(process, &QProcess::finished, process, [process, notOpened](int code, QProcess::ExitStatus status) {
    if ((status != QProcess::NormalExit || code != 0) && notOpened) notOpened();
    process->deleteLater();
  });
  QObject::connect(process, &QProcess::errorOccurred, process, [process, notOpened](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart) return;  // the others end in finished
    if (notOpened) notOpened();
    process->deleteLater();
  });
  process->start();
}

bool QtWorkspace::OpenURL(const std::string& url) { return QDesktopServices::openUrl(QUrl(ToQString(url))); }

}  // namespace OrvaneConverter
