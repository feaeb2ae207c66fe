#ifndef QUORVANTA_FRAMEWORK_DEPS_NOTIFICATION_H_
#define QUORVANTA_FRAMEWORK_DEPS_NOTIFICATION_H_

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "absl/base/attributes.h"
#include "absl/time/time.h"

namespace quorvanta {
// A one-shot event: one thread calls Notify() once, any number of threads wait
// for it. Built on the standard library's mutex and condition variable so
// that ThreadSanitizer sees the ordering: everything the notifier did before
// Notify() happens before every return of a wait that saw the notification.
// The object may be destroyed as soon as a waiter has returned.
// Thread-safe.
class Notification {
 public:
  Notification() = default;
  // A notification that has already happened when `prenotify` is true.
  explicit Notification(bool prenotify) : notified_(prenotify) {}
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;
  ~Notification();

  ABSL_MUST_USE_RESULT bool HasBeenNotified() const {
    return notified_.load(std::memory_order_acquire);
  }
  // Blocks until Notify() has been called.
  void WaitForNotification() const;
  // Like WaitForNotification() with a limit; returns whether the
  // notification happened.
  bool WaitForNotificationWithTimeout(absl::Duration timeout) const;
  bool WaitForNotificationWithDeadline(absl::Time deadline) const;
  // Marks the event as happened and wakes every waiter. Calling it twice is
  // fatal.
  void Notify();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::atomic<bool> notified_{false};
};
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_DEPS_NOTIFICATION_H_
