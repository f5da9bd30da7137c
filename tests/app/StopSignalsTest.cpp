#include "app/StopSignals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "AppTestSupport.h"
#include "ProcessSupport.h"
#include "app/HeadlessConvert.h"
#include "support/TestSupport.h"

namespace OrvaneConverter {
namespace {

namespace fs = std::filesystem;
using namespace apptest;
using ::testing::HasSubstr;

// The child's part of SignalMidRunFinishesTheItemAndEndsTheLog: a headless
// run held after its third item until it is cancelled; told to the parent by
// the file "reached". Its own checks decide its exit status.
void RunHeldUntilCancelled(const fs::path& out, const std::string& format) {
  std::FILE* report = std::tmpfile();
  std::FILE* progress = std::tmpfile();
  const int status = RunHeadless(
      {"--convert", orvtest::Fixture("enron.pst").string(), "--format", format, "--out", out.string(), "--threads", "1"},
      report, progress, [&](HeadlessRun& headless) {
        headless.progress.stepGate = [&headless, &out, steps = 0]() mutable {
          if (++steps != 3) return;
          std::ofstream(out / "reached") << "3";
          while (!headless.progress.isCanceled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
      });
  EXPECT_EQ(status, kExitCancelled) << apptest::Drain(progress);
  EXPECT_THAT(apptest::Drain(report), HasSubstr("Operation aborted. Data was Partially exported."));
}

// The files below a folder (the log left out), by their path relative to it.
std::map<std::string, std::string> Outputs(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file() && entry.path().filename() != "Detailed Conversion Report.txt")
      files[fs::relative(entry.path(), root).string()] = orvtest::ReadFile(entry.path());
  return files;
}

// SIGTERM or SIGHUP while a headless run writes: a Cancel. The process ends by
// itself with the cancelled status, every item it wrote is whole (as the same
// item of a run left alone), and the log ends with the run's totals.
TEST(StopSignals, SignalMidRunFinishesTheItemAndEndsTheLog) {
  ORV_REQUIRE_FIXTURES();
  if (const char* out = std::getenv("ORV_STOP_SIGNAL_CHILD")) {
    RunHeldUntilCancelled(out, std::getenv("ORV_STOP_SIGNAL_FORMAT"));
    return;
  }
  struct Row {
    int signal;
    const char* format;
  };
  for (const Row& row : {Row{SIGTERM, "eml"}, Row{SIGHUP, "mbox"}, Row{SIGTERM, "mbox"}}) {
    SCOPED_TRACE(std::string(strsignal(row.signal)) + ", " + row.format);
    orvtest::TempDir tmp;
    const fs::path stopped = tmp.path() / "stopped", whole = tmp.path() / "whole";
    fs::create_directories(stopped);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const pid_t child = Spawn({self, "--gtest_filter=StopSignals.SignalMidRunFinishesTheItemAndEndsTheLog"},
                              ChildEnvironment({"ORV_STOP_SIGNAL_CHILD=" + stopped.string(),
                                                std::string("ORV_STOP_SIGNAL_FORMAT=") + row.format}),
                              true, tmp.path() / "child.txt");
    ASSERT_GT(child, 0);
    while (!fs::exists(stopped / "reached") && waitpid(child, nullptr, WNOHANG) == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(fs::exists(stopped / "reached")) << orvtest::ReadFile(tmp.path() / "child.txt");
    EXPECT_EQ(StopAndWait(child, row.signal), "exit 0") << orvtest::ReadFile(tmp.path() / "child.txt");
    fs::remove(stopped / "reached");

    const std::string log = orvtest::ReadFile(stopped / "Converted Data" / "Detailed Conversion Report.txt");
    EXPECT_THAT(log, HasSubstr("Operation canceled by user."));
    EXPECT_THAT(log, ::testing::EndsWith("Operation canceled by user\r\n"));
    EXPECT_THAT(log, HasSubstr("Total number of items skipped in all files:"));

    fs::create_directories(whole);
    std::FILE* report = std::tmpfile();
    std::FILE* progress = std::tmpfile();
    ASSERT_EQ(RunHeadless({"--convert", orvtest::Fixture("enron.pst").string(), "--format", row.format, "--out",
                           whole.string(), "--threads", "1"},
                          report, progress),
              kExitSuccess);
    std::fclose(report);
    std::fclose(progress);
    const auto written = Outputs(stopped), all = Outputs(whole);
    std::size_t items = 0;
    for (const auto& [name, content] : written) {
      SCOPED_TRACE(name);
      const auto same = all.find(name);
      ASSERT_NE(same, all.end());
      // A file of items (an mbox) holds whole items: what follows in the full
      // run's file begins the next one.
      ASSERT_EQ(same->second.compare(0, content.size(), content), 0);
      if (content.size() < same->second.size()) {
        EXPECT_EQ(same->second.compare(content.size(), 5, "From "), 0);
      }
      for (std::size_t at = 0; (at = content.find("From ", at)) != std::string::npos; ++at)
        items += at == 0 || content[at - 1] == '\n';
      items += fs::path(name).extension() == ".eml";
    }
    EXPECT_EQ(items, 3u);
  }
}

// A signal that comes before the program could take it (held back, as the
// program's first step does) still cancels: nothing is converted and the
// process ends by itself.
TEST(StopSignals, ASignalBeforeTheRunCancelsIt) {
  ORV_REQUIRE_FIXTURES();
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    orvtest::TempDir tmp;
    // The signal is made pending in the child before it starts the program, so
    // it is there before the program's first step however the machine is loaded.
    std::vector<std::string> args = {ORV_CONVERTER_PATH, "--convert", orvtest::Fixture("enron.pst").string(),
                                     "--format", "eml", "--out", tmp.path().string()};
    std::vector<std::string> env = ChildEnvironment({});
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string output = (tmp.path() / "output.txt").string();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      sigset_t held;
      sigemptyset(&held);
      for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, s);
      sigprocmask(SIG_BLOCK, &held, nullptr);
      const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(127);
      raise(signal);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    EXPECT_EQ(HowItEnded(child), "exit " + std::to_string(kExitCancelled));
    EXPECT_THAT(orvtest::ReadFile(tmp.path() / "output.txt"), HasSubstr("Cancelled."));
    EXPECT_FALSE(fs::exists(tmp.path() / "Converted Data"));
  }
}

// Once a run has ended, in a program that held the signals from its start, a
// signal changes nothing: the process goes on to its own end.
TEST(StopSignals, ASignalAfterTheRunChangesNothing) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    HoldStopSignals();
    InstallInterruptFlag();
    UninstallInterruptFlag();
    sigset_t all;
    sigemptyset(&all);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&all, signal);
    pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) raise(signal);
    _exit(0);
  }
  EXPECT_EQ(HowItEnded(child), "exit 0");
}

}  // namespace
}  // namespace OrvaneConverter
