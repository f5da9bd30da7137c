#pragma once
// Change notifications of stores and folders, and the process-wide centre that delivers them to
// observers on the main queue (see MainQueue.h).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace OrvaneMIMEEngineCommon {

class IOVNotificationSender {
 public:
  virtual ~IOVNotificationSender() = default;
  // Identifier of the sender's class (see NextNotificationSenderTypeId).
  virtual std::int64_t GetSenderTypeId() = 0;
};

class IOVNotification {
 public:
  virtual ~IOVNotification() = default;
  virtual std::shared_ptr<IOVNotificationSender> GetSender() = 0;
  // Identifier of the notification's class, non-zero and the same for all its instances.
  virtual std::int64_t GetTypeId() = 0;
};

class IOVNotificationObserver {
 public:
  virtual ~IOVNotificationObserver() = default;
  virtual void OnNotification(std::shared_ptr<IOVNotification> notification) = 0;
};

// One registration. The observer is not owned: clear active (from any thread) before it goes away.
struct OVNotificationObserverEntry {
  std::atomic<bool> active{true};
  IOVNotificationObserver* observer = nullptr;
};

// When id is still 0, gives it the next value of a process-wide counter (the first is 1), so every
// notification class gets its own identifier. Thread-safe; a class keeps its id in a static:
//   std::int64_t GetTypeId() override { static std::int64_t id = 0; NextNotificationTypeId(id); return id; }
void NextNotificationTypeId(std::int64_t& id);
// The same for sender classes, from a separate counter.
void NextNotificationSenderTypeId(std::int64_t& id);

class OVNotificationCenter {
 public:
  // The process-wide centre, created on first use (thread-safe) and never destroyed.
  static OVNotificationCenter& Instance();

  // Copies the observers registered for the notification's type and, when there are any, queues
  // one closure on the main queue that hands the notification to each active one, in order.
  // Callable from any thread; never waits for observers.
  void Notify(std::shared_ptr<IOVNotification> notification);

  // Registers an observer for one notification type; deactivate the returned entry to stop it.
  std::shared_ptr<OVNotificationObserverEntry> AddObserver(std::int64_t typeId, IOVNotificationObserver* observer);

  // Whether the registry has a list for typeId (one appears for every type ever posted), and its size.
  bool HasRegistryEntry(std::int64_t typeId);
  std::size_t ObserverCount(std::int64_t typeId);

  OVNotificationCenter(const OVNotificationCenter&) = delete;
  OVNotificationCenter& operator=(const OVNotificationCenter&) = delete;

 private:
  OVNotificationCenter() = default;

  std::map<std::int64_t, std::vector<std::shared_ptr<OVNotificationObserverEntry>>> registry_;
  std::recursive_mutex mutex_;
};

}  // namespace OrvaneMIMEEngineCommon
