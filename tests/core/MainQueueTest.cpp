#include "core/MainQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

using namespace OrvaneMIMEEngineCommon;

namespace {

class MainQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { RunMainQueueUntilEmpty(); }
  void TearDown() override {
    SetMainQueueWakeup({});
    RunMainQueueUntilEmpty();
  }
};

}  // namespace

TEST_F(MainQueueTest, RunsInPostOrderOnlyWhenDrained) {
  std::vector<int> ran;
  for (int i = 0; i < 5; ++i) RunOnMainQueue([&ran, i] { ran.push_back(i); });
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(PendingMainQueueCount(), 5u);
  EXPECT_EQ(DrainMainQueue(), 5u);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(MainQueueTest, DrainLeavesClosuresPostedMeanwhileForNextTime) {
  int count = 0;
  std::function<void()> again = [&] {
    if (++count < 3) RunOnMainQueue(again);
  };
  RunOnMainQueue(again);
  EXPECT_EQ(DrainMainQueue(), 1u);
  EXPECT_EQ(PendingMainQueueCount(), 1u);
  EXPECT_EQ(RunMainQueueUntilEmpty(), 2u);
  EXPECT_EQ(count, 3);
}

TEST_F(MainQueueTest, ClosuresFromManyThreadsRunOnTheDrainingThread) {
  const std::thread::id self = std::this_thread::get_id();
  std::atomic<int> onOtherThread{0};
  int ran = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i)
        RunOnMainQueue([&] {
          ++ran;  // unsynchronised on purpose: only the draining thread touches it
          if (std::this_thread::get_id() != self) ++onOtherThread;
        });
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(RunMainQueueUntilEmpty(), 400u);
  EXPECT_EQ(ran, 400);
  EXPECT_EQ(onOtherThread.load(), 0);
}

TEST_F(MainQueueTest, WakeupHookAndTimedWait) {
  std::atomic<int> wakeups{0};
  SetMainQueueWakeup([&] { ++wakeups; });
  bool ran = false;
  std::thread poster([&] { RunOnMainQueue([&] { ran = true; }); });
  EXPECT_EQ(RunMainQueueFor(std::chrono::seconds(10)), 1u);
  poster.join();
  EXPECT_TRUE(ran);
  EXPECT_EQ(wakeups.load(), 1);
  EXPECT_EQ(RunMainQueueFor(std::chrono::milliseconds(1)), 0u);
}

// The hook is called once until the main thread drains: posts in between are drained with the first.
TEST_F(MainQueueTest, WakeupHookOncePerDrain) {
  std::atomic<int> wakeups{0};
  SetMainQueueWakeup([&] { ++wakeups; });
  std::vector<int> ran;
  std::thread([&] {
    for (int i = 0; i < 3; ++i) RunOnMainQueue([&ran, i] { ran.push_back(i); });
  }).join();
  EXPECT_EQ(wakeups.load(), 1);
  EXPECT_EQ(RunMainQueueUntilEmpty(), 3u);
  RunOnMainQueue([&] { ran.push_back(3); });
  EXPECT_EQ(wakeups.load(), 2);
  EXPECT_EQ(DrainMainQueue(), 1u);  // a bounded drain also re-arms the hook
  RunOnMainQueue([&] { ran.push_back(4); });
  EXPECT_EQ(wakeups.load(), 3);
  // A closure that throws leaves the rest queued, and the next post wakes again.
  RunOnMainQueue([] { throw 1; });
  RunOnMainQueue([&] { ran.push_back(5); });
  EXPECT_THROW(RunMainQueueUntilEmpty(), int);
  RunOnMainQueue([&] { ran.push_back(6); });
  EXPECT_EQ(wakeups.load(), 4);
  EXPECT_EQ(RunMainQueueUntilEmpty(), 2u);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
}

// Lazy posts within the latency of the last wake-up leave the main thread asleep, yet run in post
// order with the others at the next drain; past the latency they wake it.
TEST_F(MainQueueTest, LazyPostsWakeOnlyPastTheirLatency) {
  std::atomic<int> wakeups{0};
  SetMainQueueWakeup([&] { ++wakeups; });
  std::vector<int> ran;
  RunOnMainQueue([&] { ran.push_back(0); });
  RunMainQueueUntilEmpty();
  for (int i = 1; i <= 3; ++i) RunOnMainQueueLazily([&ran, i] { ran.push_back(i); }, std::chrono::hours(1));
  EXPECT_EQ(wakeups.load(), 1);
  RunOnMainQueue([&] { ran.push_back(4); });
  EXPECT_EQ(wakeups.load(), 2);
  EXPECT_EQ(RunMainQueueUntilEmpty(), 4u);
  RunOnMainQueueLazily([&] { ran.push_back(5); }, std::chrono::milliseconds(0));
  EXPECT_EQ(wakeups.load(), 3);
  EXPECT_EQ(RunMainQueueUntilEmpty(), 1u);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST_F(MainQueueTest, EmptyFunctionThrowsWhenDrainedAndTheRestStay) {
  int after = 0;
  RunOnMainQueue(std::function<void()>());
  RunOnMainQueue([&] { ++after; });
  EXPECT_THROW(DrainMainQueue(), std::bad_function_call);
  EXPECT_EQ(PendingMainQueueCount(), 1u);
  EXPECT_EQ(DrainMainQueue(), 1u);
  EXPECT_EQ(after, 1);
}

TEST(MainThread, IsTheProcesssInitialThread) {
  EXPECT_TRUE(IsMainThread());  // gtest runs tests on the initial thread
  bool other = true;
  std::thread([&] { other = IsMainThread(); }).join();
  EXPECT_FALSE(other);
}
