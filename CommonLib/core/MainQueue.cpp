#include "core/MainQueue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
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
};

// Never destroyed: closures may be posted from threads still running at exit.
MainQueue& Queue() {
  static MainQueue* queue = new MainQueue;
  return *queue;
}

bool PopOne(std::function<void()>& fn) {
  MainQueue& q = Queue();
  std::lock_guard<std::mutex> lock(q.mutex);
  if (q.items.empty()) return false;
  fn = std::move(q.items.front());
  q.items.pop_front();
  return true;
}

}  // namespace

void RunOnMainQueue(std::function<void()> fn) {
  MainQueue& q = Queue();
  std::function<void()> wakeup;
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    q.items.push_back(std::move(fn));
    wakeup = q.wakeup;
  }
  q.posted.notify_all();
  if (wakeup) wakeup();
}

std::size_t DrainMainQueue() {
  std::size_t pending;
  {
    MainQueue& q = Queue();
    std::lock_guard<std::mutex> lock(q.mutex);
    pending = q.items.size();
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
    current();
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
}

bool IsMainThread() {
  // On Linux the initial thread's id equals the process id.
  return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid();
}

}  // namespace OrvaneMIMEEngineCommon
