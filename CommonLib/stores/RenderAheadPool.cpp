#include "stores/RenderAheadPool.h"

#include <algorithm>

namespace OrvaneMIMEEngineCommon {

RenderAheadPool::RenderAheadPool(unsigned workers, std::size_t budgetBytes) : budget_(budgetBytes) {
  workers = std::max(workers, 1u);
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
}

RenderAheadPool::~RenderAheadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    for (auto& job : queue_) {
      job->state_ = Job::State::Withdrawn;
      job->asset_.reset();
    }
    queue_.clear();
  }
  queued_.notify_all();
  for (auto& thread : threads_) thread.join();
}

std::shared_ptr<RenderAheadPool::Job> RenderAheadPool::Submit(std::shared_ptr<IAsset> asset,
                                                              const RenderRequest& request) {
  auto job = std::make_shared<Job>(std::move(asset), request);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(job);
  }
  queued_.notify_one();
  return job;
}

void RenderAheadPool::Settle(Job& job) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (job.state_ == Job::State::Queued) job.state_ = Job::State::Withdrawn;  // its worker passes it over
  settled_.wait(lock, [&] { return job.state_ != Job::State::Running; });
  // The asset is released on the driver's thread, never on a worker's.
  job.asset_.reset();
}

void RenderAheadPool::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    const std::shared_ptr<Job> job = std::move(queue_.front());
    queue_.pop_front();
    if (job->state_ != Job::State::Queued) continue;
    job->state_ = Job::State::Running;
    IAsset* asset = job->asset_.get();
    lock.unlock();
    try {
      if (asset) asset->RenderAhead(job->request_, budget_);
    } catch (...) {
      // A rendering keeps its own exceptions for its writer; anything else
      // only means the writer renders the item itself.
    }
    lock.lock();
    job->state_ = Job::State::Done;
    settled_.notify_all();
  }
}

}  // namespace OrvaneMIMEEngineCommon
