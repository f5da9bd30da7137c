/*
 * Turns SIGINT, SIGTERM and SIGHUP into a note that TakeInterrupt reads, plus an optional cancel
 * flag and eventfd wake-up, using a handler that touches only lock-free atomics, errno and write.
 * InstallInterruptFlag saves the earlier actions once and installs OnStopSignal while the signals
 * are blocked, then unblocks them so a held signal arrives. UninstallInterruptFlag blocks them
 * again and clears the targets. It then ignores or restores the signals, depending on whether they
 * were held at install.
 */
#include "app/StopSignals.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <iterator>

namespace OrvaneConverter {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Lock-free, so the handler may use them.
std::atomic<int> interrupted{0};
std::atomic<int> interruptWakeFd{-1};
std::atomic<std::atomic<bool>*> interruptCancel{nullptr};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<std::atomic<bool>*>::is_always_lock_free);

// What InstallInterruptFlag replaced, for UninstallInterruptFlag.
struct Saved {
  bool installed = false;
  // True when SIGTERM was already blocked at the first install, taken as the sign that
  // HoldStopSignals ran.
  bool wereHeld = false;
  struct sigaction actions[std::size(kStopSignals)] = {};
};
Saved saved;

sigset_t StopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kStopSignals) sigaddset(&set, signal);
  return set;
}

extern "C" void OnStopSignal(int) {
  // The handler may interrupt code between a failing call and its errno check, so errno from write
  // must not be left behind.
  const int savedErrno = errno;
  interrupted = 1;
  if (std::atomic<bool>* cancel = interruptCancel) *cancel = true;
  if (const int fd = interruptWakeFd; fd >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);  // async-signal-safe
  }
  errno = savedErrno;
}

}  // namespace

void HoldStopSignals() {
  const sigset_t set = StopSignalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void InstallInterruptFlag(int wakeFd, std::atomic<bool>* cancel) {
  interruptWakeFd = wakeFd;
  interruptCancel = cancel;
  const sigset_t set = StopSignalSet();
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &set, &before);
  // Recorded only at the first install; SIGTERM stands for all three, since they are always
  // blocked together.
  if (!saved.installed) saved.wereHeld = sigismember(&before, SIGTERM) == 1;
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // Writes go on through a signal; the first Ctrl-C hands the next one back to the system.
    action.sa_flags = SA_RESTART | (kStopSignals[i] == SIGINT ? SA_RESETHAND : 0);
    // Later installs pass no old action, so the saved actions stay those from before the first
    // install.
    sigaction(kStopSignals[i], &action, saved.installed ? nullptr : &saved.actions[i]);
  }
  saved.installed = true;
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);  // one held back since the start arrives now
}

void UninstallInterruptFlag() {
  const sigset_t set = StopSignalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  interruptWakeFd = -1;
  interruptCancel = nullptr;
  if (saved.installed) {
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
      if (saved.wereHeld) {
        // The run has ended: whatever comes now changes nothing.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(kStopSignals[i], &ignore, nullptr);
      } else {
        sigaction(kStopSignals[i], &saved.actions[i], nullptr);
      }
    }
  }
  interrupted = 0;
  if (!saved.wereHeld) pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  saved = Saved();
}

// exchange reads and clears in one step, so a signal landing between a read and a reset is not
// lost.
bool TakeInterrupt() { return interrupted.exchange(0) != 0; }

}  // namespace OrvaneConverter
