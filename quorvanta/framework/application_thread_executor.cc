/*
 * Forwards both kinds of work, queue runs and plain functions, to the scheduler's ring, with one
 * process-wide flag choosing the form a queue takes.
 */
#include "quorvanta/framework/application_thread_executor.h"

#include <atomic>
#include <utility>

#include "quorvanta/framework/scheduler.h"

namespace quorvanta {
namespace internal {
namespace {
// Whether AddTask() puts the queue itself into the ring.
std::atomic<bool> direct_queue_tasks{true};
}  // namespace

void ApplicationThreadExecutor::AddTask(TaskQueue* queue) {
  // Relaxed order is enough: the flag publishes no other data.
  if (direct_queue_tasks.load(std::memory_order_relaxed)) {
    scheduler_->AddApplicationThreadTask(queue);
  } else {
    Executor::AddTask(queue);
  }
}

void ApplicationThreadExecutor::Schedule(std::function<void()> task) {
  scheduler_->AddApplicationThreadTask(std::move(task));
}

bool ApplicationThreadExecutor::SetDirectQueueTasksForTesting(bool enabled) {
  // Returns the old value so that a test can restore it.
  return direct_queue_tasks.exchange(enabled);
}
}  // namespace internal
}  // namespace quorvanta
