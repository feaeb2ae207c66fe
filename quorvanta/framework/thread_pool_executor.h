#ifndef QUORVANTA_FRAMEWORK_THREAD_POOL_EXECUTOR_H_
#define QUORVANTA_FRAMEWORK_THREAD_POOL_EXECUTOR_H_

#include <functional>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "quorvanta/framework/deps/thread_options.h"
#include "quorvanta/framework/deps/thread_pool.h"
#include "quorvanta/framework/executor.h"
#include "quorvanta/framework/quorvanta_options.pb.h"

namespace quorvanta {
// An executor backed by a ThreadPool whose workers run from construction to
// destruction. Tasks start in the order they are scheduled. A queue's run
// (AddTask()) goes to the pool as the queue itself, without wrapping it in a
// function; a switch for tests sends it through Schedule() as a function
// instead, which runs the same tasks in the same order. Destruction runs
// every task scheduled before it and joins the workers; it must not happen on
// one of the executor's own threads. Thread-safe.
class ThreadPoolExecutor : public Executor {
 public:
  // The factory of the executor type "ThreadPoolExecutor": an executor set up
  // by the ThreadPoolExecutorOptions extension of `options`, its workers
  // already running. InvalidArgument when num_threads is missing or not
  // positive or stack_size is not positive; the "pthread_create failed"
  // error when a worker cannot be started. The caller owns the result.
  static absl::StatusOr<Executor*> Create(const QuorvantaOptions& options);

  // `num_threads` workers (0 means one) named "quorvanta/<thread id>", with
  // default thread options.
  explicit ThreadPoolExecutor(int num_threads);
  // `num_threads` workers set up by `thread_options`; their names start with
  // its name prefix, or with "quorvanta" when that is empty.
  ThreadPoolExecutor(const ThreadOptions& thread_options, int num_threads);
  ThreadPoolExecutor(const ThreadPoolExecutor&) = delete;
  ThreadPoolExecutor& operator=(const ThreadPoolExecutor&) = delete;
  ~ThreadPoolExecutor() override;

  void AddTask(TaskQueue* queue) override;
  void Schedule(std::function<void()> task) override;

  // Whether AddTask() hands the pool the queue itself (true, the default) or
  // a function that runs it; returns the previous setting. For tests of the
  // general path.
  static bool SetDirectQueueTasksForTesting(bool enabled);

  // OK, or the "pthread_create failed" error when not every worker could be
  // started; the executor then runs on the workers that did start (with none,
  // scheduled tasks run only when the executor is destroyed).
  const absl::Status& start_status() const { return start_status_; }

  int num_threads() const { return thread_pool_.num_threads(); }
  const ThreadOptions& thread_options() const {
    return thread_pool_.thread_options();
  }

 private:
  ThreadPool thread_pool_;
  absl::Status start_status_;
};
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_THREAD_POOL_EXECUTOR_H_
