/*
 * Tests the notification center. Observers are keyed by an address and a name, and the empty name
 * receives every post. Removal works by key alone for all names or by key and name. Removal during
 * a delivery takes effect at once, and an observer is never called after removeObserver has
 * returned, even while several threads post.
 */
#include "platform/foundation/notification_center.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace foundation {
namespace {

TEST(NotificationCenterTest, DeliversByNameAndToAnyNameObservers) {
  NotificationCenter center;
  int a = 0, b = 0;
  std::vector<std::string> any;
  center.addObserver(&a, "didTapLink", [&](const Notification& n) {
    ++a;
    EXPECT_EQ(n.object["url"].toString(), "https://example.invalid/");
  });
  // &b registers twice, once for every name and once for "didTapLink", so one post reaches both
  // blocks.
  center.addObserver(&b, "", [&](const Notification& n) { any.push_back(n.name); });
  center.addObserver(&b, "didTapLink", [&](const Notification&) { ++b; });

  center.post("didTapLink", MakeDictionary({{"url", "https://example.invalid/"}}));
  center.post("other");
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(any, (std::vector<std::string>{"didTapLink", "other"}));

  // Removing &b drops both of its registrations, so neither b nor the any-name list changes below.
  center.removeObserver(&b);  // every name at once
  center.post("didTapLink", MakeDictionary({{"url", "https://example.invalid/"}}));
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(any.size(), 2u);

  // a never observed "other", so removing that name leaves its "didTapLink" observer in place.
  center.removeObserver(&a, "other");  // another name: a stays
  center.post("didTapLink", MakeDictionary({{"url", "https://example.invalid/"}}));
  EXPECT_EQ(a, 3);
}

TEST(NotificationCenterTest, RemovalDuringDelivery) {
  NotificationCenter center;
  int first = 0, second = 0, self = 0;
  int firstKey, secondKey, selfKey;
  // Registration order is self, first, second, and delivery follows it in this test.
  center.addObserver(&selfKey, "n", [&](const Notification&) {
    ++self;
    center.removeObserver(&selfKey);
  });
  center.addObserver(&firstKey, "n", [&](const Notification&) {
    ++first;
    center.removeObserver(&secondKey);  // later in this same delivery
  });
  center.addObserver(&secondKey, "n", [&](const Notification&) { ++second; });
  center.post("n");
  center.post("n");
  // self removes itself during the first post and runs once; first removes second before its turn,
  // so second never runs, not even in that first delivery.
  EXPECT_EQ(self, 1);
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 0);
}

TEST(NotificationCenterTest, ManyPostingThreadsWhileObserversComeAndGo) {
  NotificationCenter center;
  std::atomic<int> stable{0};
  std::atomic<bool> stop{false};
  std::atomic<int> lateCalls{0};
  int stableKey;
  center.addObserver(&stableKey, "tick", [&](const Notification& n) {
    EXPECT_TRUE(n.object.toBool());
    // Four threads post 2000 times each, so the stable observer must count exactly 8000.
    ++stable;
  });
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) center.post("tick", true);
    });
  }
  // Observers that check they are never called after removeObserver returned.
  for (int round = 0; round < 200; ++round) {
    auto gone = std::make_shared<std::atomic<bool>>(false);
    int key;
    // gone is shared so the flag outlives this round; it is set only after removeObserver
    // returned, so a call that sees it true came too late.
    center.addObserver(&key, "tick", [&, gone](const Notification&) {
      if (gone->load()) ++lateCalls;
    });
    // Gives the posting threads a chance to deliver to the new observer before it is removed.
    std::this_thread::yield();
    center.removeObserver(&key);
    gone->store(true);
  }
  for (auto& t : posters) t.join();
  EXPECT_EQ(stable.load(), 4 * 2000);
  EXPECT_EQ(lateCalls.load(), 0);
}

}  // namespace
}  // namespace foundation
