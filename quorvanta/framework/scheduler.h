#ifndef QUORVANTA_FRAMEWORK_SCHEDULER_H_
#define QUORVANTA_FRAMEWORK_SCHEDULER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/types/span.h"
#include "quorvanta/framework/deps/mutex.h"
#include "quorvanta/framework/deps/ring_buffer.h"
#include "quorvanta/framework/executor.h"
#include "quorvanta/framework/scheduler_queue.h"
#include "quorvanta/framework/scheduler_shared.h"

namespace quorvanta {
class CalculatorContext;
class CalculatorGraph;
class CalculatorNode;

namespace internal {
// Orders source nodes by source layer, then node id.
struct SourceLayerCompare {
  bool operator()(const CalculatorNode* a, const CalculatorNode* b) const;
};

// Decides what a graph's run does next. Owns one SchedulerQueue per executor
// (the default queue, then one per named executor), keeps the run state, tells
// when the whole graph is idle and then quits, activates the next layer of
// source nodes or asks the graph to relieve throttling, and lets application
// threads wait for idleness, the end of the run, unthrottling or observed
// output while they run the tasks meant for the application thread.
//
// Owned by the graph, which it holds a plain pointer to and never outlives.
// Thread-safe: application threads call the run control and the waits,
// executor threads and producers call the scheduling operations. The state
// mutex is never held while calling into the queues or into the graph, except
// for the graph's RecordError().
class Scheduler {
 public:
  enum State {
    STATE_NOT_STARTED = 0,
    STATE_RUNNING = 1,
    STATE_PAUSED = 2,
    STATE_CANCELLING = 3,
    STATE_TERMINATED = 4,
  };

  explicit Scheduler(CalculatorGraph* graph);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;
  // Cancels a started run and waits until it is done.
  ~Scheduler();

  // The default queue's executor (not owned). REQUIRES: not started.
  void SetExecutor(Executor* executor);
  // Adds a queue for the executor `name` (not owned). Fails when started or
  // when the name already has a queue.
  absl::Status SetNonDefaultExecutor(const std::string& name,
                                     Executor* executor);
  // Gives `node` the queue of its executor. REQUIRES: that queue exists.
  void AssignNodeToSchedulerQueue(CalculatorNode* node);
  // Records a source node that has not opened yet. REQUIRES: not started.
  void AddUnopenedSourceNode(CalculatorNode* node);

  // Starts the run. REQUIRES: not started since the last Reset().
  void Start();
  // Before each run: back to not started, counters and flags cleared.
  void Reset();
  // After each run: drops what is left of the run.
  void CleanupAfterRun();

  // Holds new work while running; otherwise does nothing.
  void Pause();
  // Lets a paused run continue; otherwise does nothing.
  void Resume();
  // Ends a running or paused run with a Cancelled error; otherwise does
  // nothing.
  void Cancel();
  bool IsPaused();
  bool IsTerminated();
  // IsTerminated() without the state mutex: the state changes only under it,
  // so the answer is one a locked read just before or just after would give.
  bool HasTerminated() const { return state_.load() == STATE_TERMINATED; }

  // Makes the queues close source nodes instead of running them.
  void CloseAllSourceNodes();
  // Stores whether the run has an error (called by the graph's RecordError).
  void SetHasError(bool error);

  // Queues the opening of `node`.
  void ScheduleNodeForOpen(CalculatorNode* node);
  // Queues an invocation of `node` with context `calculator_context` unless
  // the graph throttles the node.
  void ScheduleNodeIfNotThrottled(CalculatorNode* node,
                                  CalculatorContext* calculator_context);
  // Queues an invocation of each source node with its default context.
  void ScheduleUnthrottledReadyNodes(absl::Span<CalculatorNode* const> nodes);
  // Records an opened source node, which waits for its layer's activation.
  void AddNodeToSourcesQueue(CalculatorNode* node);

  // Graph input stream events.
  void AddedPacketToGraphInputStream();
  void ClosedAllGraphInputStreams();
  void ThrottledGraphInputStream() {
    throttled_graph_input_stream_count_.fetch_add(1);
  }
  void UnthrottledGraphInputStream();
  // An observed graph output stream emitted something.
  void EmittedObservedOutput();

  // Queues `task` for the application thread; the task function of the
  // graph's application-thread executor.
  void AddApplicationThreadTask(std::function<void()> task);
  // Queues one call of `queue`->RunNextTask() for the application thread, in
  // the same order as the tasks above. `queue` must outlive the call.
  void AddApplicationThreadTask(TaskQueue* queue);

  // Wait until the scheduler is idle, or until the run has terminated; both
  // fail when not started.
  absl::Status WaitUntilIdle();
  absl::Status WaitUntilDone();
  // Releases `secondary_mutex` (held by the caller), waits until a graph
  // input stream has been unthrottled since the call or the run has
  // terminated, and takes `secondary_mutex` again.
  void WaitUntilGraphInputStreamUnthrottled(quorvanta::Mutex* secondary_mutex)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(secondary_mutex);
  // Waits until observed output is signalled (OK, consuming the signal) or
  // the run has terminated (OutOfRange "Graph is done.").
  absl::Status WaitForObservedOutput();

  // The run's times. REQUIRES: terminated.
  SchedulerTimes GetSchedulerTimes();

  // Whether application threads that wait look for a change for a few
  // microseconds before they sleep (true, the default) or sleep at once;
  // returns the previous setting. For tests of the general path.
  static bool SetSpinBeforeWaitForTesting(bool enabled);
  // Whether a change that waiters look for skips the condition variable
  // while no thread sleeps on it (true, the default) or always signals it;
  // returns the previous setting. For tests of the general path.
  static bool SetWakeOnlySleepersForTesting(bool enabled);

 private:
  // One task of the application thread: a run of `queue` when it is set,
  // otherwise `function`.
  struct ApplicationThreadTask {
    TaskQueue* queue = nullptr;
    std::function<void()> function;
  };

  // The queues' idle callback.
  void QueueIdleStateChanged(bool idle);
  // Quits, activates the next source layer or relieves throttling when the
  // graph is idle. Not re-entered.
  void HandleIdle() ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_mutex_);
  // One pass of HandleIdle().
  void HandleIdleOnce() ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_mutex_);
  bool IsIdle() ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_mutex_);
  // Drops closed sources from the back of the active sources.
  void CleanupActiveSources() ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_mutex_);
  void Quit() ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_mutex_);
  // Activates the lowest waiting source layer; returns whether it did.
  bool TryToScheduleNextSourceLayer()
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_mutex_);
  void SetQueuesRunning(bool running);
  void SubmitWaitingTasksOnQueues();
  // Wakes the waiters of `state_cond_var_` and counts the signal.
  void SignalStateChange() ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_mutex_);
  // Waits until `predicate` holds, running application-thread tasks
  // meanwhile. Before it sleeps the thread looks for a signal for a few
  // microseconds without the mutex.
  template <typename Predicate>
  void ApplicationThreadAwait(const Predicate& predicate)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_mutex_);

  // The top of a priority queue of Items is the lowest layer, then the
  // smallest source process order, then the smallest node id.
  using SourcesQueue = std::vector<SchedulerQueue::Item>;

  CalculatorGraph* const graph_;
  SchedulerShared shared_;
  SchedulerQueue default_queue_;
  std::map<std::string, std::unique_ptr<SchedulerQueue>> non_default_queues_;
  std::vector<SchedulerQueue*> scheduler_queues_;

  quorvanta::Mutex state_mutex_;
  // A binary max-heap (std::push_heap/pop_heap) of opened sources.
  SourcesQueue sources_queue_ ABSL_GUARDED_BY(state_mutex_);
  std::set<CalculatorNode*, SourceLayerCompare> unopened_sources_
      ABSL_GUARDED_BY(state_mutex_);
  std::vector<CalculatorNode*> active_sources_ ABSL_GUARDED_BY(state_mutex_);
  quorvanta::CondVar state_cond_var_;
  // The signals of `state_cond_var_` so far (changed under the state mutex),
  // for a waiter that looks for one without the mutex.
  std::atomic<uint64_t> num_state_signals_{0};
  // The threads asleep on `state_cond_var_`: a signal with none wakes no one.
  int num_sleepers_ ABSL_GUARDED_BY(state_mutex_) = 0;
  // Changed only under the state mutex; atomic so that a busy graph can be
  // told without it.
  std::atomic<int> non_idle_queue_count_{0};
  // Keeps its capacity, so steady traffic through the application thread
  // allocates no queue storage.
  RingBuffer<ApplicationThreadTask> app_thread_tasks_
      ABSL_GUARDED_BY(state_mutex_);
  bool handling_idle_ ABSL_GUARDED_BY(state_mutex_) = false;
  // Set by an idle handling that found another in progress: the state may
  // have changed while that one had released the mutex, so it runs again.
  bool idle_rerun_requested_ ABSL_GUARDED_BY(state_mutex_) = false;
  std::atomic<State> state_{STATE_NOT_STARTED};
  bool graph_input_streams_closed_ ABSL_GUARDED_BY(state_mutex_) = false;
  // Atomic: a throttling changes it without the state mutex (the graph
  // makes its throttle calls in the order of its own bookkeeping); the idle
  // handling reads it once per pass under the mutex, before or after such a
  // change as it would with the change made under the mutex.
  std::atomic<int> throttled_graph_input_stream_count_{0};
  // Changed only under the state mutex; atomic so that a waiter's test of
  // it needs no assertion that the mutex is held.
  std::atomic<int> unthrottle_seq_num_{0};
  // Set by observed output without the mutex; consumed under it by the
  // waiter, which sets `waiting_for_observed_output_` (under the mutex)
  // before it first tests the signal.
  std::atomic<bool> observed_output_signal_{false};
  std::atomic<bool> waiting_for_observed_output_{false};
};
}  // namespace internal
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_SCHEDULER_H_
