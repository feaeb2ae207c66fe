#include "quorvanta/framework/scheduler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <utility>

#include "glog/logging.h"
#include "quorvanta/framework/calculator_context.h"
#include "quorvanta/framework/calculator_graph.h"
#include "quorvanta/framework/calculator_node.h"
#include "quorvanta/framework/deps/cpu_relax.h"
#include "quorvanta/framework/deps/ret_check.h"

namespace quorvanta {
namespace internal {
namespace {
std::atomic<bool> spin_before_wait{true};
// Whether a state change skips the condition variable while no thread
// sleeps on it.
std::atomic<bool> wake_only_sleepers{true};
// How long an application thread looks for a change before it sleeps: far
// less than the time a wake-up takes to reach it.
constexpr std::chrono::microseconds kSpinBeforeWait(20);
}  // namespace

bool SourceLayerCompare::operator()(const CalculatorNode* a,
                                    const CalculatorNode* b) const {
  if (a->source_layer() != b->source_layer()) {
    return a->source_layer() < b->source_layer();
  }
  return a->Id() < b->Id();
}

Scheduler::Scheduler(CalculatorGraph* graph)
    : graph_(graph), default_queue_(&shared_) {
  shared_.error_callback = [graph](const absl::Status& error) {
    graph->RecordError(error);
  };
  scheduler_queues_.push_back(&default_queue_);
  default_queue_.SetIdleCallback(
      [this](bool idle) { QueueIdleStateChanged(idle); });
}

Scheduler::~Scheduler() {
  if (state_.load() != STATE_NOT_STARTED) {
    Cancel();
    WaitUntilDone().IgnoreError();
  }
  // A thread that emptied a queue may still be reporting it idle after the
  // run was seen to end; its report reads every queue.
  for (SchedulerQueue* queue : scheduler_queues_) queue->WaitForIdleReports();
}

void Scheduler::SetExecutor(Executor* executor) {
  CHECK(state_.load() == STATE_NOT_STARTED)
      << "SetExecutor must not be called after the scheduler has started";
  default_queue_.SetExecutor(executor);
}

absl::Status Scheduler::SetNonDefaultExecutor(const std::string& name,
                                              Executor* executor) {
  RET_CHECK_EQ(state_, STATE_NOT_STARTED)
      << "SetNonDefaultExecutor must not be called after the scheduler has "
         "started";
  auto inserted = non_default_queues_.emplace(
      name, std::make_unique<SchedulerQueue>(&shared_));
  RET_CHECK(inserted.second)
      << "SetNonDefaultExecutor must be called only once for the executor \""
      << name << "\"";
  SchedulerQueue* queue = inserted.first->second.get();
  queue->SetIdleCallback([this](bool idle) { QueueIdleStateChanged(idle); });
  queue->SetExecutor(executor);
  scheduler_queues_.push_back(queue);
  return absl::OkStatus();
}

void Scheduler::AssignNodeToSchedulerQueue(CalculatorNode* node) {
  SchedulerQueue* queue;
  if (node->Executor().empty()) {
    queue = &default_queue_;
  } else {
    auto iter = non_default_queues_.find(node->Executor());
    CHECK(iter != non_default_queues_.end());
    queue = iter->second.get();
  }
  node->SetSchedulerQueue(queue);
}

void Scheduler::AddUnopenedSourceNode(CalculatorNode* node) {
  CHECK(state_.load() == STATE_NOT_STARTED)
      << "AddUnopenedSourceNode can only be called before starting the "
         "scheduler";
  quorvanta::MutexLock lock(&state_mutex_);
  unopened_sources_.insert(node);
}

void Scheduler::Start() {
  VLOG(2) << "Starting scheduler";
  shared_.timer.StartRun();
  {
    quorvanta::MutexLock lock(&state_mutex_);
    CHECK(state_ == STATE_NOT_STARTED);
    state_ = STATE_RUNNING;
    SetQueuesRunning(true);
    HandleIdle();
  }
  SubmitWaitingTasksOnQueues();
}

void Scheduler::Reset() {
  const bool graph_input_streams_closed = graph_->GraphInputStreamsClosed();
  {
    quorvanta::MutexLock lock(&state_mutex_);
    state_ = STATE_NOT_STARTED;
    graph_input_streams_closed_ = graph_input_streams_closed;
    throttled_graph_input_stream_count_ = 0;
    unthrottle_seq_num_ = 0;
    observed_output_signal_ = false;
  }
  for (SchedulerQueue* queue : scheduler_queues_) queue->Reset();
  shared_.stopping = false;
  shared_.has_error = false;
}

void Scheduler::CleanupAfterRun() {
  {
    quorvanta::MutexLock lock(&state_mutex_);
    sources_queue_.clear();
    CHECK(app_thread_tasks_.empty());
  }
  for (SchedulerQueue* queue : scheduler_queues_) queue->CleanupAfterRun();
  {
    quorvanta::MutexLock lock(&state_mutex_);
    unopened_sources_.clear();
    active_sources_.clear();
  }
  shared_.has_error = false;
}

void Scheduler::Pause() {
  quorvanta::MutexLock lock(&state_mutex_);
  if (state_.load() != STATE_RUNNING) return;
  state_ = STATE_PAUSED;
  SetQueuesRunning(false);
}

void Scheduler::Resume() {
  {
    quorvanta::MutexLock lock(&state_mutex_);
    if (state_.load() != STATE_PAUSED) return;
    state_ = STATE_RUNNING;
    SetQueuesRunning(true);
    HandleIdle();
  }
  SubmitWaitingTasksOnQueues();
}

void Scheduler::Cancel() {
  {
    quorvanta::MutexLock lock(&state_mutex_);
    const State state = state_.load();
    if (state != STATE_RUNNING && state != STATE_PAUSED) return;
    graph_->RecordError(absl::CancelledError());
    if (state == STATE_PAUSED) SetQueuesRunning(true);
    state_ = STATE_CANCELLING;
    HandleIdle();
  }
  SubmitWaitingTasksOnQueues();
}

bool Scheduler::IsPaused() {
  quorvanta::MutexLock lock(&state_mutex_);
  return state_.load() == STATE_PAUSED;
}

bool Scheduler::IsTerminated() {
  quorvanta::MutexLock lock(&state_mutex_);
  return state_.load() == STATE_TERMINATED;
}

void Scheduler::CloseAllSourceNodes() { shared_.stopping = true; }

void Scheduler::SetHasError(bool error) { shared_.has_error = error; }

void Scheduler::ScheduleNodeForOpen(CalculatorNode* node) {
  CHECK(node);
  VLOG(1) << "Scheduling OpenNode of calculator " << node->DebugName();
  node->GetSchedulerQueue()->AddNodeForOpen(node);
}

void Scheduler::ScheduleNodeIfNotThrottled(
    CalculatorNode* node, CalculatorContext* calculator_context) {
  CHECK(node);
  CHECK(calculator_context);
  if (!graph_->IsNodeThrottled(node->Id())) {
    node->GetSchedulerQueue()->AddNode(node, calculator_context);
  }
}

void Scheduler::ScheduleUnthrottledReadyNodes(
    absl::Span<CalculatorNode* const> nodes) {
  for (CalculatorNode* node : nodes) {
    CHECK(node->IsSource());
    node->GetSchedulerQueue()->AddNode(node,
                                       node->GetDefaultCalculatorContext());
  }
}

void Scheduler::AddNodeToSourcesQueue(CalculatorNode* node) {
  // The item asks the calculator for its source process order, which is
  // done before the lock is taken.
  SchedulerQueue::Item item(node, node->GetDefaultCalculatorContext());
  quorvanta::MutexLock lock(&state_mutex_);
  sources_queue_.push_back(item);
  std::push_heap(sources_queue_.begin(), sources_queue_.end());
  unopened_sources_.erase(node);
}

void Scheduler::AddedPacketToGraphInputStream() {
  if (state_.load() == STATE_TERMINATED) return;
  // While some queue is busy, its becoming idle runs the idle handling
  // anyway, and sees this packet.
  if (non_idle_queue_count_.load() > 0) return;
  quorvanta::MutexLock lock(&state_mutex_);
  HandleIdle();
}

void Scheduler::ClosedAllGraphInputStreams() {
  quorvanta::MutexLock lock(&state_mutex_);
  graph_input_streams_closed_ = true;
  HandleIdle();
}

void Scheduler::UnthrottledGraphInputStream() {
  quorvanta::MutexLock lock(&state_mutex_);
  throttled_graph_input_stream_count_.fetch_sub(1);
  unthrottle_seq_num_.store(
      unthrottle_seq_num_.load(std::memory_order_relaxed) + 1,
      std::memory_order_relaxed);
  SignalStateChange();
}

void Scheduler::EmittedObservedOutput() {
  // A waiter sets its flag before it first tests the signal, and both are
  // sequentially consistent: either this sees the waiter, and signals under
  // the mutex (which the waiter holds until it sleeps or spins), or the
  // waiter's test sees the signal. Without a waiter nothing needs the mutex.
  observed_output_signal_.store(true);
  if (!waiting_for_observed_output_.load()) return;
  quorvanta::MutexLock lock(&state_mutex_);
  SignalStateChange();
}

void Scheduler::AddApplicationThreadTask(std::function<void()> task) {
  quorvanta::MutexLock lock(&state_mutex_);
  app_thread_tasks_.emplace_back().function = std::move(task);
  if (app_thread_tasks_.size() == 1) SignalStateChange();
}

void Scheduler::AddApplicationThreadTask(TaskQueue* queue) {
  quorvanta::MutexLock lock(&state_mutex_);
  app_thread_tasks_.emplace_back().queue = queue;
  if (app_thread_tasks_.size() == 1) SignalStateChange();
}

void Scheduler::SignalStateChange() {
  // Only signallers change the count, and they hold the mutex.
  num_state_signals_.store(
      num_state_signals_.load(std::memory_order_relaxed) + 1,
      std::memory_order_relaxed);
  // A sleeper registers itself under the mutex before it releases it in its
  // wait, so without one nobody can miss the signal.
  if (num_sleepers_ > 0 ||
      !wake_only_sleepers.load(std::memory_order_relaxed)) {
    state_cond_var_.SignalAll();
  }
}

bool Scheduler::SetWakeOnlySleepersForTesting(bool enabled) {
  return wake_only_sleepers.exchange(enabled);
}

bool Scheduler::SetSpinBeforeWaitForTesting(bool enabled) {
  return spin_before_wait.exchange(enabled);
}

template <typename Predicate>
void Scheduler::ApplicationThreadAwait(const Predicate& predicate) {
  // Whether the thread looked for a change since it last ran a task or woke.
  bool spun = false;
  while (!predicate()) {
    if (app_thread_tasks_.empty()) {
      if (!spun && spin_before_wait.load(std::memory_order_relaxed)) {
        // Every change a waiter waits for is signalled under the mutex; a
        // short look for a signal without the mutex saves the wake-up of a
        // thread that would sleep only briefly. The predicate is evaluated
        // again, under the mutex, either way.
        spun = true;
        const uint64_t signals =
            num_state_signals_.load(std::memory_order_relaxed);
        state_mutex_.Unlock();
        const auto deadline =
            std::chrono::steady_clock::now() + kSpinBeforeWait;
        while (num_state_signals_.load(std::memory_order_relaxed) == signals) {
          for (int i = 0; i < 16; ++i) CpuRelax();
          if (std::chrono::steady_clock::now() >= deadline) break;
        }
        state_mutex_.Lock();
        continue;
      }
      spun = false;
      ++num_sleepers_;
      state_cond_var_.Wait(&state_mutex_);
      --num_sleepers_;
    } else {
      spun = false;
      ApplicationThreadTask& front = app_thread_tasks_.front();
      TaskQueue* const queue = front.queue;
      if (queue != nullptr) {
        app_thread_tasks_.pop_front();
        state_mutex_.Unlock();
        queue->RunNextTask();
      } else {
        std::function<void()> task = std::move(front.function);
        app_thread_tasks_.pop_front();
        state_mutex_.Unlock();
        task();
        task = nullptr;
      }
      state_mutex_.Lock();
    }
  }
}

absl::Status Scheduler::WaitUntilIdle() {
  RET_CHECK_NE(state_, STATE_NOT_STARTED);
  quorvanta::MutexLock lock(&state_mutex_);
  ApplicationThreadAwait([this] {
    state_mutex_.AssertHeld();
    return IsIdle();
  });
  return absl::OkStatus();
}

absl::Status Scheduler::WaitUntilDone() {
  RET_CHECK_NE(state_, STATE_NOT_STARTED);
  quorvanta::MutexLock lock(&state_mutex_);
  ApplicationThreadAwait([this] { return state_.load() == STATE_TERMINATED; });
  return absl::OkStatus();
}

void Scheduler::WaitUntilGraphInputStreamUnthrottled(
    quorvanta::Mutex* secondary_mutex) {
  state_mutex_.Lock();
  const int seq_num = unthrottle_seq_num_.load(std::memory_order_relaxed);
  secondary_mutex->Unlock();
  ApplicationThreadAwait([this, seq_num] {
    return seq_num != unthrottle_seq_num_.load(std::memory_order_relaxed) ||
           state_.load() == STATE_TERMINATED;
  });
  state_mutex_.Unlock();
  secondary_mutex->Lock();
}

absl::Status Scheduler::WaitForObservedOutput() {
  quorvanta::MutexLock lock(&state_mutex_);
  waiting_for_observed_output_ = true;
  ApplicationThreadAwait([this] {
    state_mutex_.AssertHeld();
    return observed_output_signal_ || state_.load() == STATE_TERMINATED;
  });
  const bool observed = observed_output_signal_.exchange(false);
  waiting_for_observed_output_.store(false);
  if (observed) return absl::OkStatus();
  return absl::OutOfRangeError("Graph is done.");
}

SchedulerTimes Scheduler::GetSchedulerTimes() {
  CHECK(state_ == STATE_TERMINATED);
  return shared_.timer.GetSchedulerTimes();
}

void Scheduler::QueueIdleStateChanged(bool /*idle*/) {
  quorvanta::MutexLock lock(&state_mutex_);
  // The reports of one queue are made after its mutex is released, so two of
  // them can arrive out of order (a queue held back while another thread
  // submits its tasks can report idle before its report of becoming busy).
  // Counting the busy queues anew on every report keeps the count right
  // whatever the order.
  int count = 0;
  for (SchedulerQueue* queue : scheduler_queues_) {
    if (!queue->IsIdleNow()) ++count;
  }
  non_idle_queue_count_.store(count);
  VLOG(2) << "active queues: " << count;
  if (count == 0) {
    SignalStateChange();
    HandleIdle();
  }
}

void Scheduler::HandleIdle() {
  if (handling_idle_) {
    VLOG(2) << "HandleIdle: already in progress";
    idle_rerun_requested_ = true;
    return;
  }
  handling_idle_ = true;
  // The handling releases the mutex while it unthrottles sources; a change
  // made meanwhile (such as the closing of the last graph input stream) is
  // handled by running it again.
  do {
    idle_rerun_requested_ = false;
    HandleIdleOnce();
  } while (idle_rerun_requested_);
  handling_idle_ = false;
}

void Scheduler::HandleIdleOnce() {
  while (IsIdle()) {
    const State state = state_.load();
    if (state != STATE_RUNNING && state != STATE_CANCELLING) break;
    CleanupActiveSources();
    if (shared_.has_error.load() ||
        (active_sources_.empty() && sources_queue_.empty() &&
         graph_input_streams_closed_)) {
      VLOG(2) << "HandleIdle: quitting";
      Quit();
      break;
    }
    if (active_sources_.empty() && !sources_queue_.empty()) {
      VLOG(2) << "HandleIdle: activating sources";
      const bool did_activate = TryToScheduleNextSourceLayer();
      CHECK(did_activate || active_sources_.empty());
      // When nothing was activated and no error recorded, a lower layer is
      // still unopened while graph input streams are open: the attempt
      // would fail again until a later event (a source opening, a packet or
      // the closing of a graph input stream) runs the idle handling anew.
      if (!did_activate && !shared_.has_error.load()) break;
      continue;
    }
    if (!active_sources_.empty() ||
        throttled_graph_input_stream_count_.load() > 0) {
      VLOG(2) << "HandleIdle: unthrottling";
      state_mutex_.Unlock();
      const bool did_unthrottle = graph_->UnthrottleSources();
      state_mutex_.Lock();
      if (did_unthrottle) continue;
    }
    break;
  }
}

bool Scheduler::IsIdle() { return non_idle_queue_count_.load() == 0; }

void Scheduler::CleanupActiveSources() {
  while (!active_sources_.empty() && active_sources_.back()->Closed()) {
    active_sources_.pop_back();
  }
}

void Scheduler::Quit() {
  CHECK(state_ == STATE_RUNNING || state_ == STATE_CANCELLING);
  SetQueuesRunning(false);
  shared_.timer.EndRun();
  VLOG(2) << "Signaling scheduler termination";
  state_ = STATE_TERMINATED;
  SignalStateChange();
}

bool Scheduler::TryToScheduleNextSourceLayer() {
  VLOG(3) << "TryToScheduleNextSourceLayer";
  CHECK(active_sources_.empty());
  CHECK(!sources_queue_.empty());
  const int layer = sources_queue_.front().Layer();
  if (!unopened_sources_.empty() &&
      (*unopened_sources_.begin())->source_layer() < layer) {
    if (graph_input_streams_closed_) {
      graph_->RecordError(absl::UnknownError(
          "Detected a deadlock because source nodes cannot be activated when "
          "a source node at a lower layer is still not opened."));
    }
    return false;
  }
  std::vector<std::pair<CalculatorNode*, CalculatorContext*>> activated;
  while (!sources_queue_.empty() && sources_queue_.front().Layer() == layer) {
    std::pop_heap(sources_queue_.begin(), sources_queue_.end());
    const SchedulerQueue::Item& item = sources_queue_.back();
    active_sources_.push_back(item.Node());
    activated.emplace_back(item.Node(), item.Context());
    sources_queue_.pop_back();
  }
  // Holding the queues makes the first invocations of the whole layer reach
  // the executors together, in priority order.
  state_mutex_.Unlock();
  SetQueuesRunning(false);
  for (const auto& [node, cc] : activated) {
    node->ActivateNode();
    ScheduleNodeIfNotThrottled(node, cc);
  }
  SetQueuesRunning(true);
  SubmitWaitingTasksOnQueues();
  state_mutex_.Lock();
  return true;
}

void Scheduler::SetQueuesRunning(bool running) {
  for (SchedulerQueue* queue : scheduler_queues_) queue->SetRunning(running);
}

void Scheduler::SubmitWaitingTasksOnQueues() {
  for (SchedulerQueue* queue : scheduler_queues_) {
    queue->SubmitWaitingTasksToExecutor();
  }
}
}  // namespace internal
}  // namespace quorvanta
