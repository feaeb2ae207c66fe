#include "quorvanta/framework/deps/notification.h"

#include <algorithm>
#include <chrono>

#include "absl/time/clock.h"
#include "glog/logging.h"

namespace quorvanta {
Notification::~Notification() {
  // Waits for a Notify() still inside its critical section, whose waiter
  // returned and destroyed this object.
  std::lock_guard<std::mutex> lock(mutex_);
}

void Notification::WaitForNotification() const {
  if (HasBeenNotified()) return;
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return HasBeenNotified(); });
}

bool Notification::WaitForNotificationWithTimeout(
    absl::Duration timeout) const {
  if (HasBeenNotified()) return true;
  // Far limits are capped so that the steady-clock sum cannot overflow.
  timeout = std::clamp(timeout, absl::ZeroDuration(), absl::Hours(24 * 365));
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          absl::ToChronoNanoseconds(timeout));
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_until(lock, deadline, [this] { return HasBeenNotified(); });
}

bool Notification::WaitForNotificationWithDeadline(absl::Time deadline) const {
  return WaitForNotificationWithTimeout(deadline - absl::Now());
}

void Notification::Notify() {
  std::lock_guard<std::mutex> lock(mutex_);
  CHECK(!notified_.load(std::memory_order_relaxed))
      << "Notification::Notify() called more than once";
  notified_.store(true, std::memory_order_release);
  cv_.notify_all();
}
}  // namespace quorvanta
