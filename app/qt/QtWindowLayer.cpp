#include "app/qt/QtWindowLayer.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QHeaderView>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPainter>
#include <QPolygonF>
#include <QPushButton>
#include <QStatusBar>
#include <QStyle>
#include <QTreeView>
#include <QUrl>

#include <map>

#include "core/Bundle.h"
#include "core/MainQueue.h"

namespace OrvaneConverter {

using namespace OrvaneMIMEEngineCommon;

QString ToQString(const std::string& utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }
QString ToQString(const std::wstring& text) { return QString::fromStdWString(text); }
std::string ToUTF8(const QString& text) { return text.toUtf8().toStdString(); }

void InstallMainQueueOnQtLoop() {
  SetMainQueueWakeup([] {
    if (auto* app = QCoreApplication::instance())
      QMetaObject::invokeMethod(app, [] { DrainMainQueue(); }, Qt::QueuedConnection);
  });
  DrainMainQueue();  // what was posted before
}

void RemoveMainQueueFromQtLoop() { SetMainQueueWakeup({}); }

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
// last chooser: that may be one the user only looked into.
QString DialogStartFolder(const std::string& folder) { return folder.empty() ? QDir::homePath() : ToQString(folder); }

}  // namespace

void PrepareChooser(QFileDialog& dialog) {
  // Made once and kept: the dialog's background thread may still ask it while the dialog goes.
  static PlainFileIconProvider* const icons = new PlainFileIconProvider;
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setOption(QFileDialog::DontUseCustomDirectoryIcons, true);
  dialog.setIconProvider(icons);
}

std::vector<std::string> QtDialogProvider::ChooseFiles(const FileChooserSpec& spec) {
  QFileDialog dialog(dialogParent(), ToQString(spec.message), DialogStartFolder(spec.startFolder));
  PrepareChooser(dialog);
  dialog.setWindowModality(Qt::WindowModal);
  dialog.setFileMode(spec.multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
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
    dialog.setOption(QFileDialog::HideNameFilterDetails, true);
    dialog.setNameFilter(names.join(" and ") + " files (" + patterns.join(' ') + ")");
  }
  // Wide enough for the name, size and date columns of the detail view.
  dialog.setViewMode(QFileDialog::Detail);
  dialog.resize(900, 540);
  if (auto* view = dialog.findChild<QTreeView*>("treeView")) {
    view->header()->setMinimumSectionSize(90);
    view->header()->resizeSection(0, 420);
  }
  std::vector<std::string> files;
  if (dialog.exec() == QDialog::Accepted)
    for (const QString& file : dialog.selectedFiles()) files.push_back(ToUTF8(file));
  return files;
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
  const QString folder = typedFolder();
  const std::string why = refusal_ ? refusal_(ToUTF8(folder)) : std::string();
  if (!why.empty()) {
    // Stays open, with the reason.
    auto* box = new QMessageBox(QMessageBox::Warning, windowTitle(), "Converted data cannot be saved in this folder.",
                                QMessageBox::Ok, this);
    box->setInformativeText(folder + "\n\n" + ToQString(why));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->open();
    return;
  }
  chosen_ = folder;
  QDialog::accept();  // not QFileDialog's: it would read the name field its own way
}

std::optional<std::string> QtDialogProvider::ChooseFolder(const FolderChooserSpec& spec) {
  CheckedFolderDialog dialog(dialogParent(), spec);
  if (dialog.exec() != QDialog::Accepted || dialog.chosen().isEmpty()) return std::nullopt;
  return ToUTF8(dialog.chosen());
}

QWidget* QtDialogProvider::dialogParent() const {
  if (QWidget* sheet = QApplication::activeModalWidget()) return sheet;
  return parent_;
}

int QtDialogProvider::ShowAlert(const AlertSpec& spec) {
  QMessageBox box(dialogParent());
  box.setWindowModality(spec.sheet ? Qt::WindowModal : Qt::ApplicationModal);
  box.setText(ToQString(spec.message));
  box.setInformativeText(ToQString(spec.informative));
  std::vector<QPushButton*> buttons;
  for (const auto& title : spec.buttons) buttons.push_back(box.addButton(ToQString(title), QMessageBox::AcceptRole));
  if (buttons.empty()) box.addButton(QMessageBox::Ok);
  box.exec();
  for (std::size_t i = 0; i < buttons.size(); ++i)
    if (box.clickedButton() == buttons[i]) return static_cast<int>(i);
  return 0;
}

void QtDialogProvider::ShowStatus(const std::string& message) {
  if (auto* window = qobject_cast<QMainWindow*>(parent_)) window->statusBar()->showMessage(ToQString(message));
}

bool QtWorkspace::OpenFile(const std::string& path) {
  return QDesktopServices::openUrl(QUrl::fromLocalFile(ToQString(path)));
}

bool QtWorkspace::OpenURL(const std::string& url) { return QDesktopServices::openUrl(QUrl(ToQString(url))); }

}  // namespace OrvaneConverter
