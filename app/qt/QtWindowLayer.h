#pragma once
// The window layer's services on Qt: choosers and alerts, the desktop's
// applications, images, and the main queue served by the Qt event loop.
#include <QAbstractFileIconProvider>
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

// An image of the resources by name; else our own drawing of a folder kind
// (calendar, contacts, tasks, notes) or a style icon standing in for it.
QIcon ResourceIcon(const std::string& name);

// Icons of the file choosers by kind of entry alone: a file's contents are
// never read to decorate it (reading /proc/kmsg, say, blocks for ever).
class PlainFileIconProvider : public QAbstractFileIconProvider {
 public:
  PlainFileIconProvider();
  QIcon icon(IconType type) const override;
  QIcon icon(const QFileInfo& info) const override;
  QString type(const QFileInfo& info) const override;

 private:
  QIcon folder_, file_, drive_;
};

// The choosers' common set-up: our own dialog (the platform's may sniff
// contents) with the plain icons.
void PrepareChooser(QFileDialog& dialog);

class QtDialogProvider : public IDialogProvider {
 public:
  explicit QtDialogProvider(QWidget* parent = nullptr) : parent_(parent) {}
  void setParent(QWidget* parent) { parent_ = parent; }
  std::vector<std::string> ChooseFiles(const FileChooserSpec& spec) override;
  std::optional<std::string> ChooseFolder(const FolderChooserSpec& spec) override;
  int ShowAlert(const AlertSpec& spec) override;
  void ShowStatus(const std::string& message) override;

 private:
  // Dialogs go over the sheet that is up, else over the window.
  QWidget* dialogParent() const;

  QWidget* parent_;
};

class QtWorkspace : public IWorkspace {
 public:
  bool OpenFile(const std::string& path) override;
  bool OpenURL(const std::string& url) override;
};

// A folder chooser that lets only acceptable folders be confirmed and tells
// why it refuses one. A typed path is taken as typed, normalised lexically.
class CheckedFolderDialog : public QFileDialog {
 public:
  CheckedFolderDialog(QWidget* parent, const FolderChooserSpec& spec);
  void accept() override;
  // The folder confirmed.
  const QString& chosen() const { return chosen_; }
  // The folder that the name field and the current folder give.
  QString typedFolder() const;

 private:
  std::function<std::string(const std::string&)> refusal_;
  QString chosen_;
};

}  // namespace OrvaneConverter
