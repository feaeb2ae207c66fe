/*
 * Schedules one RunNextTask() call per AddTask(); the queue must outlive it.
 */
#include "quorvanta/framework/executor.h"

namespace quorvanta {
TaskQueue::~TaskQueue() = default;

Executor::~Executor() = default;

void Executor::AddTask(TaskQueue* queue) {
  Schedule([queue] { queue->RunNextTask(); });
}
}  // namespace quorvanta
