#include "stores/RenderAheadPool.h"

#include <algorithm>

namespace OrvaneMIMEEngineCommon {

RenderAheadPool::RenderAheadPool(unsigned workers, std::size_t budgetBytes) : budget_(budgetBytes) {
  workers = std::max(workers, 1u);
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
}

RenderAheadPool::~RenderAheadPool() {
  std::deque<std::shared_ptr<Job>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    for (auto& job : queue_) job->state_ = Job::State::Withdrawn;
    dropped.swap(queue_);
  }
  queued_.notify_all();
  for (auto& thread : threads_) thread.join();
}

std::shared_ptr<RenderAheadPool::Job> RenderAheadPool::Submit(std::function<void()> work) {
  auto job = std::make_shared<Job>(std::move(work));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(job);
  }
  queued_.notify_one();
  return job;
}

bool RenderAheadPool::Settle(Job& job) {
  std::function<void()> work;
  bool ran;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (job.state_ == Job::State::Queued) job.state_ = Job::State::Withdrawn;  // its worker passes it over
    if (job.state_ == Job::State::Running) {
      job.awaited_ = true;
      settled_.wait(lock, [&] { return job.state_ != Job::State::Running; });
    }
    ran = job.state_ == Job::State::Done;
    work.swap(job.work_);
  }
  return ran;  // `work` and what it holds go here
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
    lock.unlock();
    try {
      if (job->work_) job->work_();
    } catch (...) {
      // The work keeps what it must report; anything else only means its
      // item is opened or rendered by the driver in its turn.
    }
    lock.lock();
    job->state_ = Job::State::Done;
    // Only a driver already waiting is woken: a wake-up per item costs more
    // than the item's rendering on a busy machine.
    if (job->awaited_) settled_.notify_all();
  }
}

}  // namespace OrvaneMIMEEngineCommon
