#pragma once
// The main queue: a process-wide serial queue of closures that the main thread drains.
//
// The "main thread" is the process's initial thread (the one that ran main()). A GUI front end
// drains the queue from its event loop (install a wake-up hook that schedules DrainMainQueue on
// the loop); a program without a GUI calls RunMainQueueUntilEmpty itself. Closures run in the
// order they were posted, one at a time.
#include <chrono>
#include <cstddef>
#include <functional>

namespace OrvaneMIMEEngineCommon {

// Queues a copy of fn and returns at once; callable from any thread. An empty fn raises
// std::bad_function_call when it is drained, like calling it would.
void RunOnMainQueue(std::function<void()> fn);

// Queues fn like RunOnMainQueue, but calls the wake-up hook only if it was last called at least
// `latency` ago: for updates that may wait for the main thread's next wake-up (a display). fn
// still runs in post order with every other closure.
void RunOnMainQueueLazily(std::function<void()> fn, std::chrono::steady_clock::duration latency);

// Runs the closures that were pending when called (not ones they post) and returns how many ran.
// An exception from a closure propagates to the caller; that closure is gone, the rest stay queued.
std::size_t DrainMainQueue();

// Runs closures until none is pending, including closures posted meanwhile; returns how many ran.
std::size_t RunMainQueueUntilEmpty();

// Waits up to timeout for the queue to hold something, then drains it; returns how many ran.
std::size_t RunMainQueueFor(std::chrono::milliseconds timeout);

// Number of closures waiting.
std::size_t PendingMainQueueCount();

// Called (on the posting thread, outside the queue's lock) after a post, so an event loop can
// schedule a drain: once until the main thread drains again (DrainMainQueue, or
// RunMainQueueUntilEmpty finding the queue empty), as posts in between are drained with it. Pass
// an empty function to remove it.
void SetMainQueueWakeup(std::function<void()> wakeup);

// True on the process's initial thread.
bool IsMainThread();

}  // namespace OrvaneMIMEEngineCommon
