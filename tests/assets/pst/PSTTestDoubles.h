/*
 * Implementations of the engine's logger, cancel and progress interfaces that keep what they
 * receive in public members, so a test can run store code against them and then read the vectors
 * and counters directly. Calls that should return data get empty or null answers, and progress
 * totals, steps and texts are dropped.
 */
#pragma once
// Log, cancel token and presenter that record what the PST store tells them.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/OrvaneLogger.h"
#include "core/ProgressPresenter.h"

namespace psttest {

// Keeps every message in call order in lines; the two flags are overwritten on each call, so they
// describe only the most recent one.
class RecordingLogger : public OrvaneMIMEEngineCommon::ILogger {
 public:
  void Log(const std::wstring& message, bool toMemory, bool toFile) override {
    lines.push_back(message);
    lastToMemory = toMemory;
    lastToFile = toFile;
  }
  std::shared_ptr<OrvaneMIMEEngineCommon::OVContainerData<std::vector<unsigned char>>> GetCompressedLog() override {
    return nullptr;
  }
  std::string GetLogFilePath() override { return {}; }
  std::wstring GetLogTail(std::uint64_t) override { return {}; }

  std::vector<std::wstring> lines;
  bool lastToMemory = false, lastToFile = false;
};

// Answers IsCanceled from a function of the call number (1, 2, ...).
class ScriptedCancel : public OrvaneMIMEEngineCommon::ICancelable {
 public:
  explicit ScriptedCancel(std::function<bool(int)> answer) : answer_(std::move(answer)) {}
  // The pre-increment makes the first poll pass 1. For example, answer [](int n){ return n >= 3; }
  // lets two polls through and cancels from the third, after which calls reads 3.
  bool IsCanceled() override { return answer_(++calls); }
  void Cancel() override {}
  int calls = 0;

 private:
  std::function<bool(int)> answer_;
};

class RecordingPresenter : public OrvaneMIMEEngineCommon::IProgressPresenter {
 public:
  void SetCurrentTotal(std::int64_t) override {}
  void SetOverallTotal(std::int64_t) override {}
  void Step(std::int64_t) override {}
  void SetCurrentText(const std::wstring&) override {}
  void SetOverallFoldersText(const std::wstring&) override {}
  void PostProgressMessage(const std::wstring& message) override { messages.push_back(message); }
  void PostFilePath(const std::wstring& path) override { paths.push_back(path); }

  std::vector<std::wstring> messages;
  std::vector<std::wstring> paths;
};

}  // namespace psttest
