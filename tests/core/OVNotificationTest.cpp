/*
 * Exercises the notification type ids and the singleton OVNotificationCenter. Notes of each Kind
 * get their own id from NextNotificationTypeId, and Notify posts deliveries that run only when the
 * main queue is drained. Observers are added per type id and kept as entries whose active flag is
 * read at delivery time. The fixture drains the queue before and after each test so that
 * deliveries never leak between tests.
 */
#include "core/OVNotification.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/MainQueue.h"

using namespace OrvaneMIMEEngineCommon;

namespace {

struct Sender : IOVNotificationSender {
  // The function-local id starts at 0 and is filled in on the first call; later calls return the
  // same value.
  std::int64_t GetSenderTypeId() override {
    static std::int64_t id = 0;
    NextNotificationSenderTypeId(id);
    return id;
  }
};

// Each Kind instantiates its own static id, which gives each Kind a distinct notification type.
template <int Kind>
struct Note : IOVNotification {
  explicit Note(int n, std::shared_ptr<IOVNotificationSender> s = nullptr) : number(n), sender(std::move(s)) {}
  std::shared_ptr<IOVNotificationSender> GetSender() override { return sender; }
  std::int64_t GetTypeId() override { return TypeId(); }
  static std::int64_t TypeId() {
    static std::int64_t id = 0;
    NextNotificationTypeId(id);
    return id;
  }
  int number;
  std::shared_ptr<IOVNotificationSender> sender;
};

struct Recorder : IOVNotificationObserver {
  std::vector<int> seen;
  std::vector<bool> onMain;
  void OnNotification(std::shared_ptr<IOVNotification> n) override {
    // Note<2> numbers are offset by 1000 so one vector shows both which kind arrived and in what
    // order.
    if (auto a = std::dynamic_pointer_cast<Note<1>>(n)) seen.push_back(a->number);
    if (auto b = std::dynamic_pointer_cast<Note<2>>(n)) seen.push_back(1000 + b->number);
    onMain.push_back(IsMainThread());
  }
};

class NotificationTest : public ::testing::Test {
 protected:
  void SetUp() override { RunMainQueueUntilEmpty(); }
  void TearDown() override { RunMainQueueUntilEmpty(); }
};

}  // namespace

TEST_F(NotificationTest, TypeIdsAreDistinctStableAndNonZero) {
  const std::int64_t a = Note<1>::TypeId(), b = Note<2>::TypeId(), c = Note<3>::TypeId();
  EXPECT_GT(a, 0);
  EXPECT_EQ(std::set<std::int64_t>({a, b, c}).size(), 3u);
  EXPECT_EQ(Note<1>::TypeId(), a);
  EXPECT_GT(Sender().GetSenderTypeId(), 0);
  // A slot that is already non-zero is left as it is, so 77 stays 77.
  std::int64_t preset = 77;
  NextNotificationTypeId(preset);
  EXPECT_EQ(preset, 77);
}

// Eight threads race on the same zero slot; all must read the same non-zero id, so it is assigned
// only once.
TEST_F(NotificationTest, TypeIdsFromManyThreadsAtOnce) {
  std::vector<std::int64_t> ids(8, 0);
  static std::int64_t shared = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      NextNotificationTypeId(shared);
      ids[t] = shared;
    });
  for (auto& t : threads) t.join();
  for (auto id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_NE(ids[0], 0);
}

// Kinds 50 and 51 are used in no other test, so their registry entries can only come from these
// Notify calls. Calling TypeId alone does not create an entry.
TEST_F(NotificationTest, NoObserverQueuesNothingButRegistersTheType) {
  OVNotificationCenter& centre = OVNotificationCenter::Instance();
  EXPECT_EQ(&centre, &OVNotificationCenter::Instance());
  EXPECT_FALSE(centre.HasRegistryEntry(Note<50>::TypeId()));
  centre.Notify(std::make_shared<Note<50>>(1));
  centre.Notify(std::make_shared<Note<51>>(1));
  EXPECT_EQ(PendingMainQueueCount(), 0u);
  EXPECT_TRUE(centre.HasRegistryEntry(Note<50>::TypeId()));
  EXPECT_TRUE(centre.HasRegistryEntry(Note<51>::TypeId()));
  EXPECT_EQ(centre.ObserverCount(Note<50>::TypeId()), 0u);
}

// Posts come from a background thread that has finished before anything is checked. Delivery waits
// for the main-queue drain, which runs all three in post order on the main thread.
TEST_F(NotificationTest, DeliveredOnTheMainQueueInPostOrder) {
  OVNotificationCenter& centre = OVNotificationCenter::Instance();
  Recorder recorder;
  auto e1 = centre.AddObserver(Note<1>::TypeId(), &recorder);
  auto e2 = centre.AddObserver(Note<2>::TypeId(), &recorder);
  auto sender = std::make_shared<Sender>();
  std::weak_ptr<IOVNotification> posted;
  {
    auto first = std::make_shared<Note<1>>(1, sender);
    posted = first;
    std::thread([&] {  // stores post from background threads
      centre.Notify(first);
      centre.Notify(std::make_shared<Note<2>>(2));
      centre.Notify(std::make_shared<Note<1>>(3));
    }).join();
  }
  EXPECT_TRUE(recorder.seen.empty());  // nothing runs before the main queue is drained
  EXPECT_FALSE(posted.expired());      // the pending delivery keeps it alive
  EXPECT_EQ(RunMainQueueUntilEmpty(), 3u);
  EXPECT_EQ(recorder.seen, (std::vector<int>{1, 1002, 3}));
  EXPECT_EQ(recorder.onMain, (std::vector<bool>{true, true, true}));
  // The notification is freed once its delivery has run.
  EXPECT_TRUE(posted.expired());
  // The centre outlives this test and recorder is a local, so the entries are switched off to keep
  // later notes from reaching it.
  e1->active = false;
  e2->active = false;
}

TEST_F(NotificationTest, InactiveEntriesAreSkipped) {
  OVNotificationCenter& centre = OVNotificationCenter::Instance();
  Recorder kept, dropped;
  auto keep = centre.AddObserver(Note<1>::TypeId(), &kept);
  auto drop = centre.AddObserver(Note<1>::TypeId(), &dropped);
  centre.Notify(std::make_shared<Note<1>>(7));
  // The active flag is read when a delivery runs, not when the note is posted, so this observer
  // gets nothing.
  drop->active = false;  // switched off after the post, before delivery
  RunMainQueueUntilEmpty();
  EXPECT_EQ(kept.seen, std::vector<int>{7});
  EXPECT_TRUE(dropped.seen.empty());
  keep->active = false;
}
