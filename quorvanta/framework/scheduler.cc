#include "quorvanta/framework/scheduler.h"

namespace quorvanta {
namespace internal {
bool SourceLayerCompare::operator()(const CalculatorNode* a,
                                    const CalculatorNode* b) const {
  return a < b;
}
Scheduler::Scheduler(CalculatorGraph* graph)
    : graph_(graph), default_queue_(&shared_) {
  scheduler_queues_.push_back(&default_queue_);
}
Scheduler::~Scheduler() = default;
void Scheduler::SetExecutor(Executor* executor) {
  default_queue_.SetExecutor(executor);
}
absl::Status Scheduler::SetNonDefaultExecutor(const std::string&, Executor*) {
  return absl::OkStatus();
}
void Scheduler::AssignNodeToSchedulerQueue(CalculatorNode*) {}
void Scheduler::AddUnopenedSourceNode(CalculatorNode*) {}
void Scheduler::Start() {}
void Scheduler::Reset() {}
void Scheduler::CleanupAfterRun() {}
void Scheduler::Pause() {}
void Scheduler::Resume() {}
void Scheduler::Cancel() {}
bool Scheduler::IsPaused() { return false; }
bool Scheduler::IsTerminated() { return false; }
void Scheduler::CloseAllSourceNodes() {}
void Scheduler::SetHasError(bool error) { shared_.has_error = error; }
void Scheduler::ScheduleNodeForOpen(CalculatorNode*) {}
void Scheduler::ScheduleNodeIfNotThrottled(CalculatorNode*,
                                           CalculatorContext*) {}
void Scheduler::ScheduleUnthrottledReadyNodes(
    const std::vector<CalculatorNode*>&) {}
void Scheduler::AddNodeToSourcesQueue(CalculatorNode*) {}
void Scheduler::AddedPacketToGraphInputStream() {}
void Scheduler::ClosedAllGraphInputStreams() {}
void Scheduler::ThrottledGraphInputStream() {}
void Scheduler::UnthrottledGraphInputStream() {}
void Scheduler::EmittedObservedOutput() {}
void Scheduler::AddApplicationThreadTask(std::function<void()>) {}
absl::Status Scheduler::WaitUntilIdle() { return absl::OkStatus(); }
absl::Status Scheduler::WaitUntilDone() { return absl::OkStatus(); }
void Scheduler::WaitUntilGraphInputStreamUnthrottled(quorvanta::Mutex*) {}
absl::Status Scheduler::WaitForObservedOutput() { return absl::OkStatus(); }
SchedulerTimes Scheduler::GetSchedulerTimes() {
  return shared_.timer.GetSchedulerTimes();
}
}  // namespace internal
}  // namespace quorvanta
