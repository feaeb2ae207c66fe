#ifndef QUORVANTA_FRAMEWORK_SCHEDULER_SHARED_H_
#define QUORVANTA_FRAMEWORK_SCHEDULER_SHARED_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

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
// The run's start and duration come from a synchronized monotonic clock; the
// per-node times come from the system's monotonic (steady) clock, which needs
// no process-wide lock, since node times are only ever used as differences.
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
  // The current time in microseconds, to be passed to EndNode().
  int64_t StartNode();
  // Adds the time since `start_time` to the total node execution time.
  void EndNode(int64_t start_time);
  // The run duration and the total node execution time.
  SchedulerTimes GetSchedulerTimes();

 private:
  std::unique_ptr<Clock> clock_;
  std::atomic<int64_t> total_node_time_{0};
  int64_t start_time_ = 0;
  int64_t total_run_time_ = 0;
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
