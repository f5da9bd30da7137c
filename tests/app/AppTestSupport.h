#pragma once
// A window layer for the controller tests: sheets and workspace requests are
// recorded, choosers and alerts answered from lists given in advance (an
// unexpected one fails the test at once and answers Cancel).
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "app/WindowLayer.h"
#include "core/MainQueue.h"
#include "core/ProgressPresenter.h"

namespace apptest {

using namespace OrvaneConverter;

class RecordingUI : public ISheetHost, public IDialogProvider, public IWorkspace {
 public:
  void BeginSheet(SheetKind kind) override { events.push_back("begin " + Name(kind)); }
  void EndSheet(SheetKind kind) override { events.push_back("end " + Name(kind)); }

  std::vector<std::string> ChooseFiles(const FileChooserSpec& spec) override {
    fileSpecs.push_back(spec);
    if (files.empty()) {
      ADD_FAILURE() << "unexpected file chooser";
      return {};
    }
    auto answer = files.front();
    files.pop_front();
    return answer;
  }
  std::optional<std::string> ChooseFolder(const FolderChooserSpec& spec) override {
    folderSpecs.push_back(spec);
    if (folders.empty()) {
      ADD_FAILURE() << "unexpected folder chooser";
      return std::nullopt;
    }
    auto answer = folders.front();
    folders.pop_front();
    return answer;
  }
  int ShowAlert(const AlertSpec& spec) override {
    alerts.push_back(spec);
    if (expectedAlerts <= 0) ADD_FAILURE() << "unexpected alert: " << spec.message << "\n" << spec.informative;
    --expectedAlerts;
    return 0;
  }
  void ShowStatus(const std::string& message) override { statuses.push_back(message); }
  void OpenFile(const std::string& path, std::function<void()> notOpened) override {
    opened.push_back(path);
    if (!openSucceeds && notOpened) notOpened();
  }
  bool OpenURL(const std::string& url) override {
    opened.push_back(url);
    return true;
  }

  static std::string Name(SheetKind kind) {
    switch (kind) {
      case SheetKind::Progress: return "progress";
      case SheetKind::Loading: return "loading";
      case SheetKind::Report: return "report";
      case SheetKind::Feedback: return "feedback";
    }
    return "?";
  }

  std::vector<std::string> events;
  std::deque<std::vector<std::string>> files;
  std::deque<std::optional<std::string>> folders;
  std::vector<FileChooserSpec> fileSpecs;
  std::vector<FolderChooserSpec> folderSpecs;
  std::vector<AlertSpec> alerts;
  int expectedAlerts = 0;
  std::vector<std::string> opened;
  bool openSucceeds = true;  // false: no application takes a file
  std::vector<std::string> statuses;
};

// The calling thread loses, while this lives, the capabilities that let root
// pass over permissions (they are the thread's own; the run converts on it
// alone with one thread), so that a folder of mode 000 refuses it as it would
// any user. Active() is false when that cannot be had.
class WithoutPermissionOverride {
 public:
  WithoutPermissionOverride() {
    if (::geteuid() != 0) {
      active_ = true;
      return;
    }
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct dropped[2] = {saved_[0], saved_[1]};
    dropped[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    changed_ = active_ = ::syscall(SYS_capset, &header_, dropped) == 0;
  }
  ~WithoutPermissionOverride() {
    if (changed_) ::syscall(SYS_capset, &header_, saved_);
  }
  bool Active() const { return active_; }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
  bool changed_ = false;
};

// How many descriptors of this process lead to `dir` or below it (by what
// /proc/self/fd names them now, so a folder moved away counts where it went).
inline int DescriptorsUnder(const std::filesystem::path& dir) {
  const std::string prefix = dir.string();
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.compare(0, prefix.size(), prefix) == 0 &&
        (target.size() == prefix.size() || target[prefix.size()] == '/'))
      ++count;
  }
  return count;
}

// Serves the main queue until done() holds. No deadline: a run that never ends is
// caught by the test's own timeout, not by a guess at how fast this machine is.
inline void ServeUntil(const std::function<bool()>& done) {
  while (!done()) OrvaneMIMEEngineCommon::RunMainQueueFor(std::chrono::milliseconds(10));
  OrvaneMIMEEngineCommon::RunMainQueueUntilEmpty();
}

// Every file below `dir` by its path there, with its content but the
// Message-IDs the converter makes from random values.
inline std::map<std::string, std::string> Tree(const std::filesystem::path& dir) {
  static const std::regex made("Message-ID: <[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}[^>\r\n]*>");
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    files[entry.path().lexically_relative(dir).string()] = std::regex_replace(text, made, "Message-ID: <made>");
  }
  return files;
}

// Everything written to a temporary FILE, which it closes.
inline std::string Drain(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  std::fclose(file);
  return text;
}

// A run's progress as numbers: its total, the units stepped and the file
// paths posted; Cancel sets `canceled`, which IsCanceled reports.
class CountingPresenter : public OrvaneMIMEEngineCommon::ICancelableProgressPresenter {
 public:
  void SetCurrentTotal(std::int64_t) override {}
  void SetOverallTotal(std::int64_t total) override { overallTotal = total; }
  void Step(std::int64_t units) override { steps += units; }
  void SetCurrentText(const std::wstring&) override {}
  void SetOverallFoldersText(const std::wstring&) override {}
  void PostProgressMessage(const std::wstring&) override {}
  void PostFilePath(const std::wstring& path) override { paths.push_back(path); }
  bool IsCanceled() override { return canceled; }
  void Cancel() override { canceled = true; }
  std::int64_t overallTotal = -1;
  std::int64_t steps = 0;
  std::vector<std::wstring> paths;
  bool canceled = false;
};

}  // namespace apptest
