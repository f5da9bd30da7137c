#include "core/MainQueue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <sys/syscall.h>
#include <unistd.h>

namespace OrvaneMIMEEngineCommon {

namespace {

struct MainQueue {
  std::mutex mutex;
  std::condition_variable posted;
  std::deque<std::function<void()>> items;
  std::function<void()> wakeup;
  // The hook was called and the main thread has not drained since: posts
  // meanwhile need no call of their own (each costs the main thread a wake).
  bool wakeupPending = false;
  std::chrono::steady_clock::time_point lastWakeup{};
};

// Never destroyed: closures may be posted from threads still running at exit.
MainQueue& Queue() {
  static MainQueue* queue = new MainQueue;
  return *queue;
}

// Found empty, the queue needs a new wake-up for its next post.
bool PopOne(std::function<void()>& fn) {
  MainQueue& q = Queue();
  std::lock_guard<std::mutex> lock(q.mutex);
  if (q.items.empty()) {
    q.wakeupPending = false;
    return false;
  }
  fn = std::move(q.items.front());
  q.items.pop_front();
  return true;
}

// A closure that throws leaves the rest queued: the next post must wake the main thread again.
void ForgetWakeup() {
  MainQueue& q = Queue();
  std::lock_guard<std::mutex> lock(q.mutex);
  q.wakeupPending = false;
}

void Post(std::function<void()> fn, std::optional<std::chrono::steady_clock::duration> latency) {
  MainQueue& q = Queue();
  std::function<void()> wakeup;
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    q.items.push_back(std::move(fn));
    if (q.wakeup && !q.wakeupPending) {
      const auto now = std::chrono::steady_clock::now();
      if (!latency || now - q.lastWakeup >= *latency) {
        q.wakeupPending = true;
        q.lastWakeup = now;
        wakeup = q.wakeup;
      }
    }
  }
  q.posted.notify_all();
  if (wakeup) wakeup();
}

}  // namespace

void RunOnMainQueue(std::function<void()> fn) { Post(std::move(fn), std::nullopt); }

void RunOnMainQueueLazily(std::function<void()> fn, std::chrono::steady_clock::duration latency) {
  Post(std::move(fn), latency);
}

std::size_t DrainMainQueue() {
  std::size_t pending;
  {
    MainQueue& q = Queue();
    std::lock_guard<std::mutex> lock(q.mutex);
    pending = q.items.size();
    q.wakeupPending = false;  // posts from now on are not among the ones run here
  }
  std::size_t ran = 0;
  std::function<void()> fn;
  while (ran < pending && PopOne(fn)) {
    ++ran;
    std::function<void()> current = std::move(fn);
    current();  // an empty function throws std::bad_function_call here
  }
  return ran;
}

std::size_t RunMainQueueUntilEmpty() {
  std::size_t ran = 0;
  std::function<void()> fn;
  while (PopOne(fn)) {
    ++ran;
    std::function<void()> current = std::move(fn);
    try {
      current();
    } catch (...) {
      ForgetWakeup();
      throw;
    }
  }
  return ran;
}

std::size_t RunMainQueueFor(std::chrono::milliseconds timeout) {
  MainQueue& q = Queue();
  {
    std::unique_lock<std::mutex> lock(q.mutex);
    q.posted.wait_for(lock, timeout, [&] { return !q.items.empty(); });
  }
  return DrainMainQueue();
}

std::size_t PendingMainQueueCount() {
  MainQueue& q = Queue();
  std::lock_guard<std::mutex> lock(q.mutex);
  return q.items.size();
}

void SetMainQueueWakeup(std::function<void()> wakeup) {
  MainQueue& q = Queue();
  std::lock_guard<std::mutex> lock(q.mutex);
  q.wakeup = std::move(wakeup);
  q.wakeupPending = false;
}

bool IsMainThread() {
  // On Linux the initial thread's id equals the process id.
  return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid();
}

}  // namespace OrvaneMIMEEngineCommon
