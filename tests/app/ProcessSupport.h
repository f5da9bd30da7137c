#pragma once
// Child processes for the tests that run the program or the test binary
// itself: start one with its own environment, stop it with a signal, and tell
// how it ended.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace apptest {

// The environment of this process without gtest's own variables, plus `extra`
// ("NAME=value" each, in place of a variable of that name).
inline std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& given : extra) replaced = replaced || given.compare(0, name.size(), name) == 0;
    if (entry.rfind("GTEST_", 0) != 0 && !replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Starts a program with the stop signals blocked when `held` (as the program's
// own first step leaves them), its output into `log`; -1 when it did not start.
inline pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, bool held,
                   const std::filesystem::path& log) {
  std::vector<std::string> argStore = args, envStore = env;
  std::vector<char*> argv, envp;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t mask;
  sigemptyset(&mask);
  if (held)
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&mask, signal);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &files, &attr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  return pid;
}

// "exit N" or "killed by signal N".
inline std::string Ending(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  return "killed by signal " + std::to_string(WTERMSIG(status));
}

inline std::string HowItEnded(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return "lost";
  return Ending(status);
}

// Sends SIGTERM or SIGHUP to a child that holds the stop signals from its start,
// again every 100 ms until it ends, and tells how it ended. ThreadSanitizer's
// runtime now and then drops a signal that arrives as the program sleeps (3
// runs in 23 on two cores hung so). These two only cancel, and once the run has ended the
// child ignores them, so sending again changes nothing else. (SIGINT goes once,
// `resend` false: a second one ends the program.)
inline std::string StopAndWait(pid_t pid, int signal, bool resend = true) {
  for (int sent = 0;; ++sent) {
    if (sent == 600) {  // a minute: the signal does not stop it
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return "did not end";
    }
    if (sent == 0 || resend) kill(pid, signal);
    for (int waited = 0; waited < 100; waited += 5) {
      int status = 0;
      const pid_t ended = waitpid(pid, &status, WNOHANG);
      if (ended == pid) return Ending(status);
      if (ended != 0) return "lost";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

}  // namespace apptest
