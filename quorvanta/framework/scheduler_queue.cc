#include "quorvanta/framework/scheduler_queue.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <utility>

#include "absl/base/optimization.h"
#include "absl/strings/str_cat.h"
#include "glog/logging.h"
#include "quorvanta/framework/calculator_context.h"
#include "quorvanta/framework/calculator_node.h"
#include "quorvanta/framework/deps/static_tls.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/framework/tool/status_util.h"

namespace quorvanta {
namespace internal {
namespace {
// Items a queue has room for before its first growth. The heap keeps its
// capacity across runs, so it grows at most a few times per graph.
constexpr size_t kInitialQueueCapacity = 64;

// Whether new queues take the direct path of their item heap.
std::atomic<bool> direct_path{true};
// Whether new queues take the kept path.
std::atomic<bool> kept_path{true};
}  // namespace

__thread SchedulerQueueRun current_queue_run QUORVANTA_STATIC_TLS = {
    nullptr, 0, nullptr, nullptr, nullptr};

void SchedulerQueue::LogItemAdded(const CalculatorNode* node) {
  VLOG(4) << node->DebugName() << " was added to the scheduler queue.";
}

namespace {
// The log lines of every invocation, out of line: the common path only tests
// the verbose level.
ABSL_ATTRIBUTE_NOINLINE void LogRunning(const CalculatorNode* node) {
  VLOG(3) << "Running " << node->DebugName();
}
ABSL_ATTRIBUTE_NOINLINE void LogDoneRunning(const CalculatorNode* node) {
  VLOG(4) << "Done running " << node->DebugName();
}
}  // namespace

void FailSchedulerQueueCheck(const char* condition, const std::string& detail) {
  LOG(FATAL) << "Check failed: " << condition << " " << detail;
  std::abort();  // Not reached: a fatal log line ends the process.
}

void FailSchedulerQueueNotSource(const CalculatorNode* node) {
  FailSchedulerQueueCheck("node->IsSource()", node->DebugName());
}

void FailSchedulerQueueNoContext() { FailSchedulerQueueCheck("cc", ""); }

SchedulerQueue::Item::Item(CalculatorNode* node)
    : node_(node), cc_(nullptr), is_open_node_(true) {
  CHECK(node);
  is_source_ = node->IsSource();
  id_ = node->Id();
  if (is_source_) {
    layer_ = node->source_layer();
    source_process_order_ = Timestamp::Unstarted().Value();
  }
  SetKey();
}

bool SchedulerQueue::SetDirectPathForTesting(bool enabled) {
  return direct_path.exchange(enabled);
}

bool SchedulerQueue::SetKeptPathForTesting(bool enabled) {
  return kept_path.exchange(enabled);
}

SchedulerQueue::ItemHeap::ItemHeap(bool direct_path)
    : direct_path_(direct_path) {
  heap_.reserve(kInitialQueueCapacity);
}

void SchedulerQueue::ItemHeap::PushToHeap(Item&& item) {
  heap_.push_back(std::move(item));
  std::push_heap(heap_.begin(), heap_.end());
}

SchedulerQueue::Item SchedulerQueue::ItemHeap::Pop() {
  if (has_top_) {
    has_top_ = false;
    return std::move(top_);
  }
  // The only item of a heap is its top.
  if (!direct_path_ || heap_.size() > 1) {
    std::pop_heap(heap_.begin(), heap_.end());
  }
  Item item = std::move(heap_.back());
  heap_.pop_back();
  return item;
}

void SchedulerQueue::ItemHeap::clear() {
  has_top_ = false;
  heap_.clear();
}

SchedulerQueue::SchedulerQueue(SchedulerShared* shared)
    : shared_(shared),
      kept_path_(kept_path.load(std::memory_order_relaxed)),
      queue_(direct_path.load(std::memory_order_relaxed)) {}

SchedulerQueue::~SchedulerQueue() = default;

void SchedulerQueue::SetExecutor(Executor* executor) { executor_ = executor; }

void SchedulerQueue::SetIdleCallback(std::function<void(bool)> idle_callback) {
  idle_callback_ = std::move(idle_callback);
}

void SchedulerQueue::SetRunning(bool running) {
  quorvanta::MutexLock lock(&mutex_);
  running_count_ += running ? 1 : -1;
  running_.store(running_count_ > 0, std::memory_order_relaxed);
  CHECK_LE(running_count_, 1);
}

void SchedulerQueue::AddInvocationToQueue(CalculatorNode* node,
                                          CalculatorContext* cc) {
  AddItemToQueue(Item(node, cc));
}

void SchedulerQueue::AddNodeForOpen(CalculatorNode* node) {
  if (shared_->has_error.load(std::memory_order_acquire)) return;
  AddItemToQueue(Item(node));
}

void SchedulerQueue::SubmitWaitingTasksToExecutor() {
  int tasks_to_submit = 0;
  {
    quorvanta::MutexLock lock(&mutex_);
    if (running_count_ > 0) tasks_to_submit = GetTasksToSubmit();
  }
  SubmitTasks(tasks_to_submit);
}

void SchedulerQueue::RunNextTask() {
  const SchedulerQueueRun saved = current_queue_run;
  // The kept path skips the log lines of a queued item, so a run with their
  // verbose level on does not take it.
  current_queue_run = SchedulerQueueRun{
      this, 0, kept_path_ && !VLOG_IS_ON(3) ? this : nullptr, nullptr, nullptr};
  CalculatorNode* node;
  CalculatorContext* cc;
  bool is_open_node;
  // A kept invocation taken over by the next turn of the loop: its task is
  // the one that just ended, still counted as pending.
  bool take_kept = false;
  mutex_.Lock();
  while (true) {
    if (take_kept) {
      take_kept = false;
      CalculatorNode* const kept_node = current_queue_run.kept_node;
      CalculatorContext* const kept_cc = current_queue_run.kept_cc;
      current_queue_run.kept_node = nullptr;
      current_queue_run.kept_cc = nullptr;
      queue_.PushAndPopInvocation(kept_node, kept_cc, &node, &cc,
                                  &is_open_node);
    } else {
      if (ABSL_PREDICT_FALSE(queue_.empty())) {
        FailSchedulerQueueCheck(
            "!queue_.empty()",
            "Called RunNextTask when the queue is empty. This should not "
            "happen.");
      }
      queue_.Pop(&node, &cc, &is_open_node);
    }
    PublishBestKey();
    mutex_.Unlock();

    while (true) {
      if (ABSL_PREDICT_FALSE(node->Closed())) {
        FailSchedulerQueueCheck(
            "!node->Closed()",
            "Scheduled a node that was closed. This should not happen.");
      }
      RunItem(node, cc, is_open_node);
      // The kept invocation runs next without the mutex while the queue
      // runs and no queued item is as good (a tie goes through the mutex);
      // the ended task's pending count passes to it.
      CalculatorNode* const kept_node = current_queue_run.kept_node;
      if (kept_node == nullptr || !running_.load(std::memory_order_relaxed) ||
          best_key_.load(std::memory_order_relaxed) >=
              Item::NonSourceKey(kept_node->Id())) {
        break;
      }
      node = kept_node;
      cc = current_queue_run.kept_cc;
      is_open_node = false;
      current_queue_run.kept_tasks = 0;
      current_queue_run.kept_node = nullptr;
      current_queue_run.kept_cc = nullptr;
    }

    mutex_.Lock();
    if (ABSL_PREDICT_FALSE(num_pending_tasks_ <= 0)) {
      FailSchedulerQueueCheck("num_pending_tasks_ > 0",
                              absl::StrCat("(", num_pending_tasks_, " vs. 0)"));
    }
    if (current_queue_run.kept_node != nullptr) {
      current_queue_run.kept_tasks = 0;
      if (running_count_ > 0) {
        // The ended task's count passes to the kept invocation.
        take_kept = true;
        continue;
      }
      // The queue was stopped meanwhile: the invocation waits in the heap
      // for a task like any other queued while the queue does not run.
      queue_.Push(Item(current_queue_run.kept_node, current_queue_run.kept_cc));
      PublishBestKey();
      ++num_tasks_to_add_;
      current_queue_run.kept_node = nullptr;
      current_queue_run.kept_cc = nullptr;
    }
    --num_pending_tasks_;
    // A kept task is still counted as pending, so the queue cannot be idle
    // here; its item is at the top of the heap or below a better one.
    if (current_queue_run.kept_tasks == 0) break;
    --current_queue_run.kept_tasks;
  }
  const bool report = IsIdle() && idle_callback_;
  if (report) ++idle_reports_in_progress_;
  mutex_.Unlock();
  current_queue_run = saved;
  if (report) {
    idle_callback_(true);
    quorvanta::MutexLock lock(&mutex_);
    --idle_reports_in_progress_;
  }
}

void SchedulerQueue::WaitForIdleReports() {
  quorvanta::MutexLock lock(&mutex_);
  mutex_.Await(quorvanta::Condition(
      +[](int* reports) { return *reports == 0; }, &idle_reports_in_progress_));
}

void SchedulerQueue::RunItem(CalculatorNode* node,
                             CalculatorContext* calculator_context,
                             bool is_open_node) {
  if (is_open_node) {
    CHECK(!calculator_context);
    OpenCalculatorNode(node);
  } else {
    RunCalculatorNode(node, calculator_context);
  }
}

bool SchedulerQueue::IsIdle() {
  // The log line is built out of line, so that the test of its level is all
  // the common path pays.
  if (ABSL_PREDICT_FALSE(VLOG_IS_ON(3))) LogIdleState();
  return queue_.empty() && num_pending_tasks_ == 0;
}

void SchedulerQueue::LogIdleState() {
  VLOG(3) << "Scheduler queue empty: " << queue_.empty()
          << ", # of pending tasks: " << num_pending_tasks_;
}

bool SchedulerQueue::IsIdleNow() {
  quorvanta::MutexLock lock(&mutex_);
  return IsIdle();
}

void SchedulerQueue::Reset() {
  quorvanta::MutexLock lock(&mutex_);
  num_pending_tasks_ = 0;
  num_tasks_to_add_ = 0;
  running_count_ = 0;
  running_.store(false, std::memory_order_relaxed);
}

void SchedulerQueue::CleanupAfterRun() {
  bool was_idle;
  {
    quorvanta::MutexLock lock(&mutex_);
    was_idle = IsIdle();
    CHECK_EQ(num_pending_tasks_, 0);
    CHECK(num_tasks_to_add_ == static_cast<int>(queue_.size()))
        << "num_tasks_to_add_ == queue_.size()";
    num_tasks_to_add_ = 0;
    queue_.clear();
    PublishBestKey();
  }
  if (!was_idle && idle_callback_) idle_callback_(true);
}

void SchedulerQueue::OpenCalculatorNode(CalculatorNode* node) {
  VLOG(3) << "Opening " << node->DebugName();
  const int64_t start_time = shared_->timer.StartNode();
  const absl::Status result = node->OpenNode();
  shared_->timer.EndNode(start_time);
  if (result.ok()) {
    node->NodeOpened();
  } else {
    VLOG(3) << node->DebugName() << " had an error!";
    shared_->error_callback(result);
  }
}

void SchedulerQueue::RunCalculatorNode(CalculatorNode* node,
                                       CalculatorContext* cc) {
  // One test of the verbose level for the lines of every invocation: the
  // others' levels are as high or higher.
  const bool verbose = VLOG_IS_ON(3);
  if (ABSL_PREDICT_FALSE(verbose)) LogRunning(node);
  // Read once: the calls below could otherwise make it be read again.
  SchedulerShared* const shared = shared_;
  if (shared->stopping.load(std::memory_order_acquire) && node->IsSource()) {
    VLOG(4) << "Closing " << node->DebugName() << " due to StatusStop().";
    const int64_t start_time = shared->timer.StartNode();
    const absl::Status result = node->CloseNode(absl::OkStatus(),
                                                /*graph_run_ended=*/false);
    shared->timer.EndNode(start_time);
    if (!result.ok()) {
      VLOG(3) << node->DebugName()
              << " had an error while closing due to StatusStop()!";
      shared->error_callback(result);
    }
  } else {
    const int64_t start_time = shared->timer.StartNode();
    const absl::Status result = node->ProcessNodeInline(cc);
    shared->timer.EndNode(start_time);
    if (!result.ok()) {
      if (result == tool::StatusStop()) {
        // A source's own stop is handled inside ProcessNode().
        CHECK(!node->IsSource());
        // Close every source at its next turn and let the rest drain.
        shared->stopping.store(true, std::memory_order_release);
      } else {
        VLOG(3) << node->DebugName() << " had an error!";
        shared->error_callback(result);
      }
    }
  }
  if (ABSL_PREDICT_FALSE(verbose)) LogDoneRunning(node);
  node->EndScheduling();
}
}  // namespace internal
}  // namespace quorvanta
