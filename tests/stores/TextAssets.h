/*
 * Asset doubles for contacts, events, tasks and notes. Each sends its rendering through
 * RenderText, so one Render mode chooses between writing the text, failing without output,
 * throwing, or writing and then failing. Beside them are file helpers for the store tests:
 * WriteFile creates a file and its parent directories, Names lists a directory, and
 * UnreadableInputs builds a FIFO and a directory that readers must refuse.
 */
#pragma once
// Contact, event, task and note assets of the tests' own that render a given
// text, fail, or throw; and small file helpers for the output-store tests.
#include <algorithm>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "assets/AssetBases.h"
#include "support/TestSupport.h"

namespace storestest {

using namespace OrvaneMIMEEngineCommon;

enum class Render { Ok, Fail, Throw, PartialFail };

// Writes the text, then answers as the mode says; PartialFail writes the text
// and answers false (a writer that fails half-way).
inline bool RenderText(std::ostream& out, const std::string& text, Render mode) {
  if (mode == Render::Throw) throw std::runtime_error("broken property");
  if (mode == Render::Fail) return false;
  out << text;
  return mode == Render::Ok;
}

class TextContact : public ContactAssetBase {
 public:
  // itemName is the base class's field that GetItemName reports.
  TextContact(std::wstring name, std::string text, Render mode = Render::Ok) : text_(std::move(text)), mode_(mode) {
    itemName = std::move(name);
  }
  bool WriteVCard(std::ostream& out, std::int32_t option) override {
    // Recorded before rendering, so the option is kept even when the mode fails or throws; -1
    // means WriteVCard was never called.
    lastOption = option;
    return RenderText(out, text_, mode_);
  }
  bool CopyToPSTMessage(pstdb::pst&, std::shared_ptr<pstdb::message>) override { return false; }
  std::int32_t ConvertToXML(std::ostream&) override { return 0; }
  // The size is the text's byte length whatever the mode, so a failing asset still reports one.
  std::int64_t GetSize() override { return static_cast<std::int64_t>(text_.size()); }
  std::int32_t lastOption = -1;

 private:
  std::string text_;
  Render mode_;
};

class TextEvent : public CalendarAssetBase {
 public:
  TextEvent(std::wstring name, std::string text, Render mode = Render::Ok) : text_(std::move(text)), mode_(mode) {
    itemName = std::move(name);
  }
  // Both extra arguments are ignored; only the mode decides the outcome.
  bool WriteICalendar(std::ostream& out, const void*, const void*) override { return RenderText(out, text_, mode_); }
  bool CopyToPSTMessage(pstdb::pst&, std::shared_ptr<pstdb::message>) override { return false; }
  std::int32_t ConvertToXML(std::ostream&) override { return 0; }
  std::int64_t GetSize() override { return static_cast<std::int64_t>(text_.size()); }

 private:
  std::string text_;
  Render mode_;
};

class TextTask : public TaskAssetBase {
 public:
  TextTask(std::wstring name, std::string text, Render mode = Render::Ok) : text_(std::move(text)), mode_(mode) {
    itemName = std::move(name);
  }
  bool WriteICalendar(std::ostream& out, const void*, const void*) override { return RenderText(out, text_, mode_); }
  bool CopyToPSTMessage(pstdb::pst&, std::shared_ptr<pstdb::message>) override { return false; }
  std::int32_t ConvertToXML(std::ostream&) override { return 0; }
  std::int64_t GetSize() override { return static_cast<std::int64_t>(text_.size()); }

 private:
  std::string text_;
  Render mode_;
};

class TextNote : public NoteAssetBase {
 public:
  TextNote(std::wstring name, std::string text, Render mode = Render::Ok) : text_(std::move(text)), mode_(mode) {
    itemName = std::move(name);
  }
  bool WriteText(std::ostream& out) override { return RenderText(out, text_, mode_); }
  bool CopyToPSTMessage(pstdb::pst&, std::shared_ptr<pstdb::message>) override { return false; }
  std::int32_t ConvertToXML(std::ostream&) override { return 0; }
  std::int64_t GetSize() override { return static_cast<std::int64_t>(text_.size()); }

 private:
  std::string text_;
  Render mode_;
};

inline void WriteFile(const std::filesystem::path& path, const std::string& text) {
  // create_directories lets a test name a nested path without making its folders first.
  std::filesystem::create_directories(path.parent_path());
  // Binary mode keeps CRLF line ends byte for byte. The stream truncates an existing file, and
  // write errors are not reported.
  std::ofstream(path, std::ios::binary) << text;
}

using orvtest::ReadFile;

// Inputs no reader may read: what each reader's refusal must name.
struct UnreadableInput {
  std::string name;
  std::function<void(const std::filesystem::path&)> make;
  std::string cause;
};

// Each entry gives a file name ending in the extension, a maker that creates it at a path, and the
// cause text the refusal must carry.
inline std::vector<UnreadableInput> UnreadableInputs(const std::string& extension) {
  return {
      {"pipe" + extension, [](const std::filesystem::path& p) {
         // A mkfifo failure throws, so a test cannot go on with a path that was never made.
         if (::mkfifo(p.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + p.string());
       },
       "Not a regular file (FIFO)"},
      {"folder" + extension, [](const std::filesystem::path& p) { std::filesystem::create_directory(p); },
       "Is a directory"},
  };
}

// File names of a directory, sorted; none when it cannot be read.
inline std::vector<std::string> Names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  // The error_code overload makes a missing or unreadable directory give an empty list instead of
  // throwing.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    names.push_back(entry.path().filename().string());
  // Sorted so tests can compare the names with ElementsAre.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace storestest
