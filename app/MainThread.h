#pragma once
// Handing work to the main thread from the loading and export threads.
#include <functional>
#include <thread>

namespace OrvaneConverter {

// Runs fn on the main thread and waits for it; inline when already there.
// An exception from fn reaches the caller.
void PerformOnMainThreadAndWait(const std::function<void()>& fn);

// Schedules fn on the main queue and returns at once.
void RunBlockOnMainQueue(std::function<void()> fn);

// Joins a worker from the main thread while running what the worker posts
// there, so a worker waiting on the main thread cannot deadlock the join.
// When finished answers true, the worker no longer posts or waits on the main
// thread: it is joined at once (no watcher thread), and what it posted runs
// before the return.
void JoinWhileDraining(std::thread& worker, const std::function<bool()>& finished = {});

}  // namespace OrvaneConverter
