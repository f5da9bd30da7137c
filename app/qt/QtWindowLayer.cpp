#include "app/qt/QtWindowLayer.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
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

QIcon ResourceIcon(const std::string& name) {
  const std::string path = FindResource(name, "");
  if (!path.empty()) return QIcon(ToQString(path));
  static const std::map<std::string, QStyle::StandardPixmap> standIns = {
      {"Calendar.png", QStyle::SP_FileDialogInfoView},   {"Contact.png", QStyle::SP_FileDialogContentsView},
      {"AssetFolder.png", QStyle::SP_DirClosedIcon},     {"FolderGroup.png", QStyle::SP_DirLinkIcon},
      {"Outlook2015Logo.png", QStyle::SP_DriveHDIcon},   {"Folder.png", QStyle::SP_DirIcon},
      {"Close.png", QStyle::SP_TitleBarCloseButton},     {"Success.png", QStyle::SP_DialogApplyButton},
      {"Cancel.png", QStyle::SP_MessageBoxWarning},      {"FatalError.png", QStyle::SP_MessageBoxCritical},
      {"Error.png", QStyle::SP_MessageBoxWarning}};
  auto it = standIns.find(name);
  return QApplication::style()->standardIcon(it != standIns.end() ? it->second : QStyle::SP_FileIcon);
}

std::vector<std::string> QtDialogProvider::ChooseFiles(const FileChooserSpec& spec) {
  QFileDialog dialog(parent_, ToQString(spec.message));
  dialog.setWindowModality(Qt::WindowModal);
  dialog.setFileMode(spec.multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  QStringList patterns;
  for (const auto& ext : spec.extensions) {
    // Any case: .pst, .PST, .Pst ...
    QString pattern = "*.";
    for (QChar c : ToQString(ext)) pattern += QString("[%1%2]").arg(c.toLower()).arg(c.toUpper());
    patterns << pattern;
  }
  if (!patterns.isEmpty()) dialog.setNameFilter(ToQString(spec.message) + " (" + patterns.join(' ') + ")");
  std::vector<std::string> files;
  if (dialog.exec() == QDialog::Accepted)
    for (const QString& file : dialog.selectedFiles()) files.push_back(ToUTF8(file));
  return files;
}

CheckedFolderDialog::CheckedFolderDialog(QWidget* parent, const FolderChooserSpec& spec)
    : QFileDialog(parent, ToQString(spec.message), ToQString(spec.startFolder)), canChoose_(spec.canChoose) {
  setFileMode(QFileDialog::Directory);
  setOption(QFileDialog::ShowDirsOnly, true);
  setLabelText(QFileDialog::Accept, ToQString(spec.prompt));
  setWindowModality(Qt::WindowModal);
}

void CheckedFolderDialog::accept() {
  const QStringList chosen = selectedFiles();
  if (canChoose_ && (chosen.isEmpty() || !canChoose_(ToUTF8(chosen.front())))) return;  // stays open
  QFileDialog::accept();
}

std::optional<std::string> QtDialogProvider::ChooseFolder(const FolderChooserSpec& spec) {
  CheckedFolderDialog dialog(parent_, spec);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return ToUTF8(dialog.selectedFiles().front());
}

int QtDialogProvider::ShowAlert(const AlertSpec& spec) {
  QMessageBox box(parent_);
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

bool QtWorkspace::OpenFile(const std::string& path) {
  return QDesktopServices::openUrl(QUrl::fromLocalFile(ToQString(path)));
}

bool QtWorkspace::OpenURL(const std::string& url) { return QDesktopServices::openUrl(QUrl(ToQString(url))); }

}  // namespace OrvaneConverter
