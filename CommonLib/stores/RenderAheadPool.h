#pragma once
// Worker threads that open and render items ahead of the export driver (see
// assets/RenderAhead.h). The driver submits items in order and settles each
// before it writes it; a worker never touches an item the driver holds.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "assets/IAsset.h"

namespace OrvaneMIMEEngineCommon {

class RenderAheadPool {
 public:
  class Job;

  // `workers` threads (at least one) share `budgetBytes` for the renderings they hold.
  RenderAheadPool(unsigned workers, std::size_t budgetBytes);
  // Queued jobs are dropped; running ones finish first.
  ~RenderAheadPool();
  RenderAheadPool(const RenderAheadPool&) = delete;
  RenderAheadPool& operator=(const RenderAheadPool&) = delete;

  // Queues `work`, which must catch what it throws; what it reaches is the
  // pool's until Settle.
  std::shared_ptr<Job> Submit(std::function<void()> work);
  // Gives back what the job reaches: waits for a worker running it, or
  // withdraws a job no worker took yet. True when the work ran. The work is
  // released here, on the caller's thread, never on a worker's.
  bool Settle(Job& job);

  RenderBudget& Budget() { return budget_; }

 private:
  void Work();

  RenderBudget budget_;
  std::mutex mutex_;
  std::condition_variable queued_;   // a job was queued, or the pool stops
  std::condition_variable settled_;  // a job the driver waits for was run
  std::deque<std::shared_ptr<Job>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

class RenderAheadPool::Job {
 public:
  explicit Job(std::function<void()> work) : work_(std::move(work)) {}

 private:
  friend class RenderAheadPool;
  enum class State { Queued, Running, Done, Withdrawn };
  std::function<void()> work_;
  State state_ = State::Queued;
  bool awaited_ = false;  // the driver waits for it: its end is signalled
};

}  // namespace OrvaneMIMEEngineCommon
