/*
 * Gives each notification and sender class its own identifier and runs the process-wide centre
 * that delivers notifications. Notify copies a type's observer entries under the lock, then queues
 * one main-queue closure that checks each entry's active flag only at delivery time. AddObserver
 * appends entries under the same mutex; the shown code never removes them, only lets them be
 * deactivated.
 */
#include "core/OVNotification.h"

#include <utility>

#include "core/MainQueue.h"

namespace OrvaneMIMEEngineCommon {

namespace {

std::mutex& IdMutex() {
  static std::mutex m;
  return m;
}

void NextId(std::int64_t& id, std::int64_t& counter) {
  // The caller reads id after this returns; taking the mutex here orders that read after the write.
  std::lock_guard<std::mutex> lock(IdMutex());
  // A non-zero id is left as it is, so only the first call for a class takes a value from the
  // counter.
  if (id == 0) id = ++counter;
}

}  // namespace

void NextNotificationTypeId(std::int64_t& id) {
  static std::int64_t counter = 0;
  NextId(id, counter);
}

void NextNotificationSenderTypeId(std::int64_t& id) {
  static std::int64_t counter = 0;
  NextId(id, counter);
}

OVNotificationCenter& OVNotificationCenter::Instance() {
  // Allocated and never deleted, so no destructor runs for it at exit.
  static OVNotificationCenter* centre = new OVNotificationCenter;
  return *centre;
}

void OVNotificationCenter::Notify(std::shared_ptr<IOVNotification> notification) {
  if (!notification) return;
  std::vector<std::shared_ptr<OVNotificationObserverEntry>> entries;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // operator[] adds an empty list for a type nobody observes, which HasRegistryEntry then
    // reports.
    entries = registry_[notification->GetTypeId()];
  }
  if (entries.empty()) return;
  // The moved copies keep the entries alive until the closure runs; an entry deactivated before
  // then gets nothing.
  RunOnMainQueue([entries = std::move(entries), notification = std::move(notification)] {
    for (const auto& entry : entries) {
      if (entry->active.load() && entry->observer) entry->observer->OnNotification(notification);
    }
  });
}

std::shared_ptr<OVNotificationObserverEntry> OVNotificationCenter::AddObserver(std::int64_t typeId,
                                                                               IOVNotificationObserver* observer) {
  auto entry = std::make_shared<OVNotificationObserverEntry>();
  entry->observer = observer;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Adding the same observer twice gives it each notification twice.
  registry_[typeId].push_back(entry);
  return entry;
}

bool OVNotificationCenter::HasRegistryEntry(std::int64_t typeId) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return registry_.count(typeId) != 0;
}

std::size_t OVNotificationCenter::ObserverCount(std::int64_t typeId) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = registry_.find(typeId);
  return it == registry_.end() ? 0 : it->second.size();
}

}  // namespace OrvaneMIMEEngineCommon
