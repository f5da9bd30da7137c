#pragma once
// What the controllers need of a window layer, so they run without one: the
// Qt window, the console of the headless mode and the tests each supply it.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace OrvaneConverter {

// The window-modal sheets of the main window.
enum class SheetKind { Progress, Loading, Report, Feedback };

class ISheetHost {
 public:
  virtual ~ISheetHost() = default;
  // Shows the sheet over the main window without waiting for it to close.
  virtual void BeginSheet(SheetKind kind) = 0;
  virtual void EndSheet(SheetKind kind) = 0;
};

struct FileChooserSpec {
  std::string message;
  std::vector<std::string> extensions;  // without the dot, any case
  bool multiple = true;
  std::string startFolder;
};

struct FolderChooserSpec {
  std::string message;
  std::string prompt;
  std::string startFolder;
  // Why a folder cannot be confirmed; empty when it can. A refused folder
  // keeps the chooser open with the reason shown.
  std::function<std::string(const std::string&)> refusal;
};

struct AlertSpec {
  std::string message;
  std::string informative;
  std::vector<std::string> buttons;  // empty: the default button alone
  bool sheet = true;                 // false: modal for the application
};

// Every chooser and alert goes through here; tests answer them in advance.
class IDialogProvider {
 public:
  virtual ~IDialogProvider() = default;
  // The chosen files in the chooser's order; empty when cancelled.
  virtual std::vector<std::string> ChooseFiles(const FileChooserSpec& spec) = 0;
  // The chosen folder; none when cancelled.
  virtual std::optional<std::string> ChooseFolder(const FolderChooserSpec& spec) = 0;
  // The index of the button pressed.
  virtual int ShowAlert(const AlertSpec& spec) = 0;
  // A passing message on the window's status line, for what the user did not ask for just now.
  virtual void ShowStatus(const std::string& message) { (void)message; }
};

// Opening documents and showing folders with the desktop's applications.
class IWorkspace {
 public:
  virtual ~IWorkspace() = default;
  // Hands a file or folder to the desktop's application for it. When none
  // takes it, notOpened is called on the main thread: at once, or once the
  // helper program that was to find one has failed.
  virtual void OpenFile(const std::string& path, std::function<void()> notOpened) = 0;
  // False when no application took it.
  virtual bool OpenURL(const std::string& url) = 0;
};

}  // namespace OrvaneConverter
