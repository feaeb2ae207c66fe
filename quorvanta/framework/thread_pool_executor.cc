/*
 * Builds and runs an executor on a ThreadPool. A factory, registered by name, checks the options
 * extension field by field, turns it into ThreadOptions and hands out an executor only once its
 * workers have started; direct construction keeps a failed start in a status instead. Queue runs
 * and plain functions go into the same pool and share its order, and a process-wide switch picks
 * how a queue gets there.
 */
#include "quorvanta/framework/thread_pool_executor.h"

#include <atomic>
#include <memory>
#include <utility>

#include "glog/logging.h"
#include "quorvanta/framework/deps/cpu_util.h"
#include "quorvanta/framework/deps/framework_registries.h"
#include "quorvanta/framework/deps/registration.h"
#include "quorvanta/framework/deps/status_builder.h"
#include "quorvanta/framework/thread_pool_executor.pb.h"

namespace quorvanta {
namespace {
constexpr char kDefaultNamePrefix[] = "quorvanta";

// Shared by all executors in the process. Relaxed loads are enough, because both settings run the
// same tasks and no other data is published through this flag.
std::atomic<bool> direct_queue_tasks{true};

// A plain function taking a void*, so that a queue run needs no std::function. The queue is not
// owned and must stay alive until the pool has run it.
void RunQueueTask(void* queue) {
  static_cast<TaskQueue*>(queue)->RunNextTask();
}
}  // namespace

QUORVANTA_STATIC_REGISTRATION(ExecutorRegistry, "ThreadPoolExecutor",
                              ThreadPoolExecutor::Create);

absl::StatusOr<Executor*> ThreadPoolExecutor::Create(
    const QuorvantaOptions& options) {
  const ThreadPoolExecutorOptions& executor_options =
      options.GetExtension(ThreadPoolExecutorOptions::ext);
  // Presence is tested apart from the value: an unset field gets this message, while an explicit 0
  // goes on to the next check, which reports the number.
  if (!executor_options.has_num_threads()) {
    return absl::InvalidArgumentError(
        "num_threads is not specified in ThreadPoolExecutorOptions.");
  }
  if (executor_options.num_threads() <= 0) {
    return InvalidArgumentErrorBuilder(QUORVANTA_LOC)
           << "The num_threads field in ThreadPoolExecutorOptions should be "
              "positive but is "
           << executor_options.num_threads();
  }
  ThreadOptions thread_options;
  if (executor_options.has_stack_size()) {
    if (executor_options.stack_size() < 1) {
      return InvalidArgumentErrorBuilder(QUORVANTA_LOC)
             << "The stack_size field in ThreadPoolExecutorOptions should be "
                "positive but is "
             << executor_options.stack_size();
    }
    thread_options.set_stack_size(executor_options.stack_size());
  }
  if (executor_options.has_nice_priority_level()) {
    thread_options.set_nice_priority_level(
        executor_options.nice_priority_level());
  }
  if (executor_options.has_thread_name_prefix()) {
    thread_options.set_name_prefix(executor_options.thread_name_prefix());
  }
  switch (executor_options.require_processor_performance()) {
    case ThreadPoolExecutorOptions::LOW:
      thread_options.set_cpu_set(InferLowerCoreIds());
      break;
    case ThreadPoolExecutorOptions::HIGH:
      thread_options.set_cpu_set(InferHigherCoreIds());
      break;
    case ThreadPoolExecutorOptions::NORMAL:
      break;
  }
  auto executor = std::make_unique<ThreadPoolExecutor>(
      thread_options, executor_options.num_threads());
  // The status is copied into the result before the unique_ptr destroys the executor, so on
  // failure the caller has nothing to delete.
  if (!executor->start_status().ok()) return executor->start_status();
  return executor.release();
}

ThreadPoolExecutor::ThreadPoolExecutor(int num_threads)
    : ThreadPoolExecutor(ThreadOptions(), num_threads) {}

ThreadPoolExecutor::ThreadPoolExecutor(const ThreadOptions& thread_options,
                                       int num_threads)
    : thread_pool_(thread_options,
                   thread_options.name_prefix().empty()
                       ? kDefaultNamePrefix
                       : thread_options.name_prefix(),
                   num_threads) {
  start_status_ = thread_pool_.StartWorkers();
  if (!start_status_.ok()) {
    LOG(ERROR) << "Could not start every thread of the thread pool: "
               << start_status_.message();
  }
  VLOG(2) << "Started thread pool with " << thread_pool_.num_threads()
          << " threads.";
}

// The message comes before the remaining work: thread_pool_ is destroyed after this body, and that
// is when queued tasks finish and workers are joined.
ThreadPoolExecutor::~ThreadPoolExecutor() {
  VLOG(2) << "Terminating thread pool.";
}

void ThreadPoolExecutor::AddTask(TaskQueue* queue) {
  if (direct_queue_tasks.load(std::memory_order_relaxed)) {
    thread_pool_.Schedule(&RunQueueTask, queue);
  } else {
    Executor::AddTask(queue);
  }
}

void ThreadPoolExecutor::Schedule(std::function<void()> task) {
  thread_pool_.Schedule(std::move(task));
}

bool ThreadPoolExecutor::SetDirectQueueTasksForTesting(bool enabled) {
  // Swaps in one atomic step and returns the old value, so that a test can put it back.
  return direct_queue_tasks.exchange(enabled);
}
}  // namespace quorvanta
