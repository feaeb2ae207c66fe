#include "quorvanta/framework/scheduler_queue.h"

#include <utility>

namespace quorvanta {
namespace internal {
SchedulerQueue::Item::Item(CalculatorNode* node, CalculatorContext* cc)
    : node_(node), cc_(cc) {}
SchedulerQueue::Item::Item(CalculatorNode* node)
    : node_(node), cc_(nullptr), is_open_node_(true) {}
bool SchedulerQueue::Item::operator<(const Item& that) const {
  return id_ < that.id_;
}
SchedulerQueue::SchedulerQueue(SchedulerShared* shared) : shared_(shared) {}
SchedulerQueue::~SchedulerQueue() = default;
void SchedulerQueue::SetExecutor(Executor* executor) { executor_ = executor; }
void SchedulerQueue::SetIdleCallback(std::function<void(bool)> idle_callback) {
  idle_callback_ = std::move(idle_callback);
}
void SchedulerQueue::SetRunning(bool) {}
void SchedulerQueue::AddNode(CalculatorNode*, CalculatorContext*) {}
void SchedulerQueue::AddNodeForOpen(CalculatorNode*) {}
void SchedulerQueue::SubmitWaitingTasksToExecutor() {}
void SchedulerQueue::RunNextTask() {}
bool SchedulerQueue::IsIdle() { return true; }
void SchedulerQueue::Reset() {}
void SchedulerQueue::CleanupAfterRun() {}
}  // namespace internal
}  // namespace quorvanta
