#ifndef QUORVANTA_FRAMEWORK_APPLICATION_THREAD_EXECUTOR_H_
#define QUORVANTA_FRAMEWORK_APPLICATION_THREAD_EXECUTOR_H_

#include <functional>

#include "quorvanta/framework/executor.h"

namespace quorvanta {
namespace internal {
class Scheduler;

// The executor of a graph that runs its work on the application thread:
// every task goes to the scheduler's task ring, which the application
// threads drain while they wait. A queue's run (AddTask()) goes into the ring
// as the queue itself, without wrapping it in a function; a switch for tests
// sends it through Schedule() as a function instead, which runs the same
// tasks in the same order.
//
// Owned by the graph; the scheduler must outlive it. Thread-safe: the
// scheduler's ring has its own lock.
class ApplicationThreadExecutor : public Executor {
 public:
  explicit ApplicationThreadExecutor(Scheduler* scheduler)
      : scheduler_(scheduler) {}

  void AddTask(TaskQueue* queue) override;
  void Schedule(std::function<void()> task) override;

  // Whether AddTask() hands the ring the queue itself (true, the default) or
  // a function that runs it; returns the previous setting. For tests of the
  // general path.
  static bool SetDirectQueueTasksForTesting(bool enabled);

 private:
  Scheduler* const scheduler_;
};
}  // namespace internal
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_APPLICATION_THREAD_EXECUTOR_H_
