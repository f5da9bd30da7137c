#pragma once
// The window layer's services on Qt: choosers and alerts, the desktop's
// applications, images, and the main queue served by the Qt event loop.
#include <QAbstractFileIconProvider>
#include <QEvent>
#include <QFileDialog>
#include <QIcon>
#include <QString>
#include <QUrl>

#include <string>

#include "app/DecodedPath.h"
#include "app/WindowLayer.h"

class QSocketNotifier;
class QWidget;

namespace OrvaneConverter {

QString ToQString(const std::string& utf8);
QString ToQString(const std::wstring& text);
std::string ToUTF8(const QString& text);

// Qt's text for a raw file name (as its choosers and file URLs give it), in UTF-8.
std::string QtFileNameText(const std::string& rawName);
// The bytes on disk of a path that Qt handed over: Qt shows the bytes of a
// name that are not UTF-8 as U+FFFD, and that text names no file.
DecodedPathResolution PathFromQt(const QString& path);
DecodedPathResolution PathFromQt(const std::string& pathBytes);
// A file URL of a path's bytes, for the desktop's applications: one made from
// Qt's text of a name that is not UTF-8 would name another file.
QUrl FileURL(const std::string& path);
// What the user is told of a name that fits several entries of a folder.
AlertSpec IndistinctNameAlert(const DecodedPathResolution& resolution);

// Drains the main queue on the Qt loop whenever something is posted; perform-
// and-wait from other threads then reaches the main thread through the loop.
void InstallMainQueueOnQtLoop();
void RemoveMainQueueFromQtLoop();

// Closes the window, as its close button does, when SIGINT, SIGTERM or SIGHUP
// comes (app/StopSignals.h), one held back since the program started too.
class CloseOnStopSignals : public QObject {
 public:
  explicit CloseOnStopSignals(QWidget* window);
  ~CloseOnStopSignals() override;
  // Whether a signal closed the window.
  bool stopped() const { return stopped_; }

 private:
  int fd_;
  bool stopped_ = false;
  QSocketNotifier* notifier_ = nullptr;
};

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

// Posted to the dialogs' parent window once a chooser or an alert that held
// it modal has closed: the sheets that waited for it may change now.
QEvent::Type ModalDialogClosedEvent();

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
  void modalClosed() const;

  QWidget* parent_;
};

class QtWorkspace : public IWorkspace {
 public:
  void OpenFile(const std::string& path, std::function<void()> notOpened) override;
  bool OpenURL(const std::string& url) override;
};

// The file chooser for existing files. It takes the files on disk behind the
// names confirmed, found again when a name is not UTF-8 (which Qt alone would
// call not found), and stays open when a name fits several files.
class ExistingFilesDialog : public QFileDialog {
 public:
  ExistingFilesDialog(QWidget* parent, const FileChooserSpec& spec);
  void accept() override;
  // The files confirmed, as bytes on disk.
  const std::vector<std::string>& chosen() const { return chosen_; }

 private:
  std::vector<std::string> chosen_;
};

// A folder chooser that lets only acceptable folders be confirmed and tells
// why it refuses one. A typed path is taken as typed, normalised lexically,
// and found on disk as the file chooser finds its files.
class CheckedFolderDialog : public QFileDialog {
 public:
  CheckedFolderDialog(QWidget* parent, const FolderChooserSpec& spec);
  void accept() override;
  // The folder confirmed, as bytes on disk.
  const std::string& chosen() const { return chosen_; }
  // The folder that the name field and the current folder give.
  QString typedFolder() const;

 private:
  std::function<std::string(const std::string&)> refusal_;
  std::string chosen_;
};

}  // namespace OrvaneConverter
