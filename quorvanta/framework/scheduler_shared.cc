#include "quorvanta/framework/scheduler_shared.h"

#include <chrono>

#include "absl/time/time.h"
#include "quorvanta/framework/deps/monotonic_clock.h"

namespace quorvanta {
namespace internal {
namespace {
int64_t SteadyMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

SchedulerTimer::SchedulerTimer()
    : clock_(MonotonicClock::CreateSynchronizedMonotonicClock()) {}

SchedulerTimer::~SchedulerTimer() = default;

void SchedulerTimer::StartRun() {
  start_time_ = absl::ToUnixMicros(clock_->TimeNow());
  total_node_time_.store(0, std::memory_order_relaxed);
}

void SchedulerTimer::EndRun() {
  total_run_time_ = absl::ToUnixMicros(clock_->TimeNow()) - start_time_;
}

int64_t SchedulerTimer::StartNode() { return SteadyMicros(); }

void SchedulerTimer::EndNode(int64_t start_time) {
  total_node_time_.fetch_add(SteadyMicros() - start_time,
                             std::memory_order_relaxed);
}

SchedulerTimes SchedulerTimer::GetSchedulerTimes() {
  return {total_run_time_, total_node_time_.load(std::memory_order_relaxed)};
}
}  // namespace internal
}  // namespace quorvanta
