#pragma once
// The window layer's services on Qt: choosers and alerts, the desktop's
// applications, images, and the main queue served by the Qt event loop.
#include <QFileDialog>
#include <QIcon>
#include <QString>

#include <string>

#include "app/WindowLayer.h"

class QWidget;

namespace OrvaneConverter {

QString ToQString(const std::string& utf8);
QString ToQString(const std::wstring& text);
std::string ToUTF8(const QString& text);

// Drains the main queue on the Qt loop whenever something is posted; perform-
// and-wait from other threads then reaches the main thread through the loop.
void InstallMainQueueOnQtLoop();
void RemoveMainQueueFromQtLoop();

// An image of the resources by name, or a style icon standing in for it.
QIcon ResourceIcon(const std::string& name);

class QtDialogProvider : public IDialogProvider {
 public:
  explicit QtDialogProvider(QWidget* parent = nullptr) : parent_(parent) {}
  void setParent(QWidget* parent) { parent_ = parent; }
  std::vector<std::string> ChooseFiles(const FileChooserSpec& spec) override;
  std::optional<std::string> ChooseFolder(const FolderChooserSpec& spec) override;
  int ShowAlert(const AlertSpec& spec) override;

 private:
  QWidget* parent_;
};

class QtWorkspace : public IWorkspace {
 public:
  bool OpenFile(const std::string& path) override;
  bool OpenURL(const std::string& url) override;
};

// A folder chooser that lets only acceptable folders be confirmed.
class CheckedFolderDialog : public QFileDialog {
 public:
  CheckedFolderDialog(QWidget* parent, const FolderChooserSpec& spec);
  void accept() override;

 private:
  std::function<bool(const std::string&)> canChoose_;
};

}  // namespace OrvaneConverter
