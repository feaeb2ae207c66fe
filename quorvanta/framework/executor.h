#ifndef QUORVANTA_FRAMEWORK_EXECUTOR_H_
#define QUORVANTA_FRAMEWORK_EXECUTOR_H_

#include <functional>

namespace quorvanta {
// Anything an executor can drain: each call of RunNextTask() runs the best
// item the queue holds at that moment.
class TaskQueue {
 public:
  virtual ~TaskQueue();
  virtual void RunNextTask() = 0;
};

// Where work runs. The scheduler hands an executor one AddTask() call per
// ready item; the executor later runs, on a thread of its choosing, a call
// that takes the queue's best item. Implementations must accept Schedule()
// and AddTask() from any thread.
class Executor {
 public:
  virtual ~Executor();

  // Schedules one call of `queue`->RunNextTask(). `queue` must outlive the
  // call.
  virtual void AddTask(TaskQueue* queue);

  // Runs `task` once, some time later, on a thread the executor chooses.
  virtual void Schedule(std::function<void()> task) = 0;
};
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_EXECUTOR_H_
