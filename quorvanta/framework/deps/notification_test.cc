/*
 * Exercises Notification with real threads and with single-threaded boundary cases. The threaded
 * tests check that data written before Notify() is visible after either kind of wait, and that a
 * waiter may delete the object as soon as its wait returns. The others cover expired limits,
 * construction in the notified state and the fatal second Notify().
 */
#include "quorvanta/framework/deps/notification.h"

#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"

namespace quorvanta {
namespace {
TEST(NotificationThreadsTest, WaitersSeeWhatTheNotifierWroteBeforehand) {
  for (int num_waiters : {1, 2, 7, 16}) {
    SCOPED_TRACE(num_waiters);
    Notification done;
    int payload = 0;  // plain data, ordered only by the notification
    std::vector<int> seen(num_waiters, -1);
    std::vector<std::thread> waiters;
    for (int w = 0; w < num_waiters; ++w) {
      waiters.emplace_back([&, w] {
        // Even waiters block without a limit and odd ones with one, so from two waiters up both
        // wait paths meet the same Notify().
        if (w % 2 == 0) {
          done.WaitForNotification();
        } else {
          ASSERT_TRUE(done.WaitForNotificationWithTimeout(absl::Seconds(30)));
        }
        seen[w] = payload;
      });
    }
    payload = 42;
    done.Notify();
    // Joining orders the writes to `seen` before the reads below; each thread writes only its own
    // element.
    for (auto& thread : waiters) thread.join();
    for (int value : seen) EXPECT_EQ(value, 42);
    EXPECT_TRUE(done.HasBeenNotified());
  }
}

// No assertion: the check is the AddressSanitizer and ThreadSanitizer runs,
// which report a Notify() that still touches the object after the waiter
// has deleted it.
TEST(NotificationThreadsTest, MayBeDestroyedByTheWaiterRightAfterItReturns) {
  for (int i = 0; i < 100; ++i) {
    auto* done = new Notification;
    std::thread notifier([done] { done->Notify(); });
    done->WaitForNotification();
    delete done;
    notifier.join();
  }
}

TEST(NotificationTest, TimedWaitsFailUntilNotified) {
  Notification done;
  EXPECT_FALSE(done.HasBeenNotified());
  EXPECT_FALSE(done.WaitForNotificationWithTimeout(absl::Milliseconds(5)));
  EXPECT_FALSE(done.WaitForNotificationWithDeadline(absl::Now()));
  // A negative limit is clamped to zero.
  EXPECT_FALSE(done.WaitForNotificationWithTimeout(-absl::Seconds(1)));
  done.Notify();
  EXPECT_TRUE(done.WaitForNotificationWithTimeout(absl::ZeroDuration()));
  // The flag is tested before the limit, so even an infinitely past deadline yields true.
  EXPECT_TRUE(done.WaitForNotificationWithDeadline(absl::InfinitePast()));
  done.WaitForNotification();
}

TEST(NotificationTest, PrenotifiedNeverWaits) {
  Notification done(true);
  EXPECT_TRUE(done.HasBeenNotified());
  done.WaitForNotification();
  EXPECT_TRUE(done.WaitForNotificationWithTimeout(absl::ZeroDuration()));
}

TEST(NotificationDeathTest, NotifyingTwiceIsFatal) {
  Notification done;
  done.Notify();
  EXPECT_DEATH(done.Notify(), "Notify\\(\\) called more than once");
}
}  // namespace
}  // namespace quorvanta
