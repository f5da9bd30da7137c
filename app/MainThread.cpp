/*
 * Moves work between background threads and the main queue. A synchronous call waits on a promise
 * that the queued block fulfils. A join made from the main thread keeps running the queue, so a
 * worker that is blocked on the main thread can still finish.
 */
#include "app/MainThread.h"

#include <chrono>
#include <future>
#include <memory>

#include "core/MainQueue.h"

namespace OrvaneConverter {

using namespace OrvaneMIMEEngineCommon;

void PerformOnMainThreadAndWait(const std::function<void()>& fn) {
  if (IsMainThread()) {
    fn();
    return;
  }
  // The promise is shared so the queued block keeps it alive. fn is captured by reference, which
  // holds because the caller stays in get() until the block has run.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  RunOnMainQueue([&fn, done] {
    try {
      fn();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  finished.get();
}

void RunBlockOnMainQueue(std::function<void()> fn) { RunOnMainQueue(std::move(fn)); }

void JoinWhileDraining(std::thread& worker, const std::function<bool()>& finished) {
  if (!worker.joinable()) return;
  if (!IsMainThread()) {
    worker.join();
    return;
  }
  if (finished && finished()) {
    worker.join();
    RunMainQueueUntilEmpty();
    return;
  }
  auto exited = std::make_shared<std::promise<void>>();
  std::future<void> gone = exited->get_future();
  // The worker posts a marker after its last own post; once it runs, the
  // worker no longer needs the main thread.
  std::thread watcher([&worker, exited] {
    worker.join();
    RunOnMainQueue([exited] { exited->set_value(); });
  });
  while (gone.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) RunMainQueueFor(std::chrono::milliseconds(20));
  watcher.join();
}

}  // namespace OrvaneConverter
