/*
 * Brackets a run with paired readings of the steady clock and the tick counter. Their differences
 * give the rate that turns summed node ticks into microseconds. GetSchedulerTimes() needs the
 * differences EndRun() stores, so it comes last.
 */
#include "quorvanta/framework/scheduler_shared.h"

#include <chrono>

#include "absl/time/time.h"
#include "quorvanta/framework/deps/monotonic_clock.h"

namespace quorvanta {
namespace internal {
namespace {
// Read once per timer, into a const member, so one timer never mixes ticks with nanoseconds.
std::atomic<bool> raw_clock_enabled{true};
}  // namespace

SchedulerTimer::SchedulerTimer()
    : raw_clock_(raw_clock_enabled.load(std::memory_order_relaxed)),
      clock_(MonotonicClock::CreateSynchronizedMonotonicClock()) {}

SchedulerTimer::~SchedulerTimer() = default;

bool SchedulerTimer::SetRawClockForTesting(bool enabled) {
  return raw_clock_enabled.exchange(enabled);
}

int64_t SchedulerTimer::SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t SchedulerTimer::TicksToMicros(int64_t ticks, int64_t run_ticks,
                                      int64_t run_nanos) {
  if (run_ticks <= 0 || ticks <= 0) return 0;
  // The product can pass 64 bits, hence the wider type. Both divisions round down: 2999 ticks at
  // 3000000 per 1000000 ns give 999 ns, so 0 microseconds.
  const __int128 nanos = static_cast<__int128>(ticks) * run_nanos / run_ticks;
  return static_cast<int64_t>(nanos / 1000);
}

void SchedulerTimer::StartRun() {
  start_time_ = absl::ToUnixMicros(clock_->TimeNow());
  total_node_ticks_.store(0, std::memory_order_relaxed);
  start_nanos_ = SteadyNanos();
  start_ticks_ = Ticks();
}

void SchedulerTimer::EndRun() {
  // The tick rate is measured inside the run's own interval.
  run_ticks_ = Ticks() - start_ticks_;
  // Read after the ticks, mirroring StartRun(), so the nanosecond interval encloses the tick
  // interval.
  run_nanos_ = SteadyNanos() - start_nanos_;
  total_run_time_ = absl::ToUnixMicros(clock_->TimeNow()) - start_time_;
}

SchedulerTimes SchedulerTimer::GetSchedulerTimes() {
  const int64_t node_ticks = total_node_ticks_.load(std::memory_order_relaxed);
  // The steady clock counts nanoseconds itself.
  const int64_t node_time =
      raw_clock_ ? TicksToMicros(node_ticks, run_ticks_, run_nanos_)
                 : node_ticks / 1000;
  // Node time sums over threads, so parallel nodes can push it above the total.
  return {total_run_time_, node_time};
}
}  // namespace internal
}  // namespace quorvanta
