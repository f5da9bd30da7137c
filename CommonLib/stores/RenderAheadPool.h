#pragma once
// Worker threads that render items ahead of the export driver (see
// assets/RenderAhead.h). The driver submits items in order and settles each
// before it writes it; a worker never touches an item the driver holds.
#include <condition_variable>
#include <cstddef>
#include <deque>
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

  // Queues the asset's rendering; the asset is the pool's until Settle.
  std::shared_ptr<Job> Submit(std::shared_ptr<IAsset> asset, const RenderRequest& request);
  // Gives the asset back: waits for a worker rendering it, or withdraws a job
  // no worker took yet (its writer then renders it as without the pool).
  void Settle(Job& job);

  RenderBudget& Budget() { return budget_; }

 private:
  void Work();

  RenderBudget budget_;
  std::mutex mutex_;
  std::condition_variable queued_;   // a job was queued, or the pool stops
  std::condition_variable settled_;  // a job was rendered
  std::deque<std::shared_ptr<Job>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

class RenderAheadPool::Job {
 public:
  Job(std::shared_ptr<IAsset> asset, const RenderRequest& request) : asset_(std::move(asset)), request_(request) {}

 private:
  friend class RenderAheadPool;
  enum class State { Queued, Running, Done, Withdrawn };
  std::shared_ptr<IAsset> asset_;
  RenderRequest request_;
  State state_ = State::Queued;
};

}  // namespace OrvaneMIMEEngineCommon
