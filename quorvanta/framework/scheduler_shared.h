#ifndef QUORVANTA_FRAMEWORK_SCHEDULER_SHARED_H_
#define QUORVANTA_FRAMEWORK_SCHEDULER_SHARED_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <x86intrin.h>
#endif

#include "absl/base/optimization.h"
#include "absl/status/status.h"
#include "quorvanta/framework/deps/clock.h"

namespace quorvanta {
namespace internal {
// Run-time figures of one run, in microseconds.
struct SchedulerTimes {
  int64_t total_time;
  int64_t node_time;
};

// Accounts the duration of a run and the time spent running nodes in it.
// The run's start and duration come from a synchronized monotonic clock. The
// per-node times are only ever summed differences, so they come from a raw
// tick counter read inline (the processor's time-stamp counter on x86-64, the
// steady clock elsewhere or when the raw clock is switched off), which needs
// neither a process-wide lock nor a library call; the sum is converted to
// microseconds at the end of the run with the tick rate measured over the
// run itself against the steady clock.
// Owned by SchedulerShared. Thread-safe: StartNode() and EndNode() may be
// called from any thread; StartRun(), EndRun() and GetSchedulerTimes() are
// called by the scheduler with its state mutex held.
class SchedulerTimer {
 public:
  SchedulerTimer();
  SchedulerTimer(const SchedulerTimer&) = delete;
  SchedulerTimer& operator=(const SchedulerTimer&) = delete;
  ~SchedulerTimer();

  // Records the run's start time and sets the total node time to 0.
  void StartRun();
  // Stores the run's duration since StartRun().
  void EndRun();
  // The current tick count, to be passed to EndNode().
  int64_t StartNode() const { return Ticks(); }
  // Adds the ticks since `start_time` to the total node execution time. A
  // thread that moved to another core may read a slightly smaller count
  // there; such a difference counts as 0.
  void EndNode(int64_t start_time) {
    const int64_t elapsed = Ticks() - start_time;
    if (elapsed > 0) {
      total_node_ticks_.fetch_add(elapsed, std::memory_order_relaxed);
    }
  }
  // The run duration and the total node execution time.
  SchedulerTimes GetSchedulerTimes();

  // `ticks` in microseconds, at the rate of `run_ticks` ticks in `run_nanos`
  // nanoseconds; 0 when the run took no ticks.
  static int64_t TicksToMicros(int64_t ticks, int64_t run_ticks,
                               int64_t run_nanos);

  // Whether timers created from now on read the raw tick counter (true, the
  // default where there is one) or the steady clock in nanoseconds; returns
  // the previous setting. For tests of the general path.
  static bool SetRawClockForTesting(bool enabled);

 private:
  int64_t Ticks() const {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (ABSL_PREDICT_TRUE(raw_clock_)) {
      return static_cast<int64_t>(__rdtsc());
    }
#endif
    return SteadyNanos();
  }
  static int64_t SteadyNanos();

  const bool raw_clock_;
  std::unique_ptr<Clock> clock_;
  std::atomic<int64_t> total_node_ticks_{0};
  int64_t start_time_ = 0;
  int64_t total_run_time_ = 0;
  // The steady clock and the tick counter at StartRun() and EndRun().
  int64_t start_nanos_ = 0;
  int64_t start_ticks_ = 0;
  int64_t run_nanos_ = 0;
  int64_t run_ticks_ = 0;
};

// What the scheduler and all its queues share: the queues hold a pointer to
// it. Owned by the scheduler. The flags are atomics that the queues read
// without a lock; the callback is set once before the first run.
struct SchedulerShared {
  // Source nodes are to be closed instead of run.
  std::atomic<bool> stopping{false};
  // The run has an error; queues stop accepting work.
  std::atomic<bool> has_error{false};
  // Reports an error (bound to the graph's RecordError).
  std::function<void(const absl::Status& error)> error_callback;
  // Run-time accounting.
  SchedulerTimer timer;
};
}  // namespace internal
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_SCHEDULER_SHARED_H_
