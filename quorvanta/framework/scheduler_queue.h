#ifndef QUORVANTA_FRAMEWORK_SCHEDULER_QUEUE_H_
#define QUORVANTA_FRAMEWORK_SCHEDULER_QUEUE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/attributes.h"
#include "absl/base/optimization.h"
#include "absl/base/thread_annotations.h"
#include "glog/logging.h"
#include "quorvanta/framework/calculator_node.h"
#include "quorvanta/framework/deps/mutex.h"
#include "quorvanta/framework/deps/static_tls.h"
#include "quorvanta/framework/executor.h"
#include "quorvanta/framework/scheduler_shared.h"

namespace quorvanta {
class CalculatorContext;

namespace internal {
class SchedulerQueue;

// What the calling thread is doing inside SchedulerQueue::RunNextTask():
// the queue whose item it runs (null outside any), and how many tasks of
// that queue it has kept for itself (items it made ready meanwhile) to run
// once the item is done. On the kept path the kept task's invocation (a
// non-source node's) is held here instead of in the queue's heap until the
// item is done: `kept_node` and `kept_cc`, or null; `keep_queue` is the
// queue when the run takes the kept path (settled when the run starts),
// else null. A plain per-thread value, read inline by every queued
// invocation.
struct SchedulerQueueRun {
  SchedulerQueue* queue;
  int kept_tasks;
  SchedulerQueue* keep_queue;
  CalculatorNode* kept_node;
  CalculatorContext* kept_cc;
};
extern __thread SchedulerQueueRun current_queue_run QUORVANTA_STATIC_TLS;

// Ends the process with "Check failed: <condition> <detail>", the words of a
// failed CHECK, out of line so that the checks on every queued item and
// invocation cost only their test. `detail` may be empty.
[[noreturn]] ABSL_ATTRIBUTE_NOINLINE ABSL_ATTRIBUTE_COLD void
FailSchedulerQueueCheck(const char* condition, const std::string& detail);
// FailSchedulerQueueCheck() for a node queued at its in-flight limit that
// is not a source, and for a missing context, with their words built out of
// line.
[[noreturn]] ABSL_ATTRIBUTE_NOINLINE ABSL_ATTRIBUTE_COLD void
FailSchedulerQueueNotSource(const CalculatorNode* node);
[[noreturn]] ABSL_ATTRIBUTE_NOINLINE ABSL_ATTRIBUTE_COLD void
FailSchedulerQueueNoContext();

// Sits between the scheduler and one executor. Keeps the node invocations
// that are ready to run in priority order, hands the executor one task per
// queued item, and when a task runs it takes the best item at that moment and
// runs it: opening a node, running one invocation, or closing a source node
// that has to stop. It tells the scheduler, through the idle callback, when it
// becomes busy and when it becomes idle again, and holds tasks back while it
// is not running.
//
// A worker that runs an item of this queue and queues further items meanwhile
// (an upstream node's outputs making downstream nodes ready) keeps the first
// such task for itself and runs it, through the queue, once its current item
// is done; this saves an executor hand-over and a wake-up per invocation
// while every item is still taken by priority and matched by one task.
//
// Owned by the scheduler. Thread-safe: nodes add items from any thread and
// executor threads run RunNextTask() concurrently.
class SchedulerQueue : public TaskQueue {
 public:
  class ItemHeap;

  // One queued unit of work, ordered by priority (operator<: the greatest item
  // runs first): open items before everything (smaller node id first), then
  // invocations of non-source nodes (larger node id first), then invocations
  // of source nodes (lower layer, then smaller source process order, then
  // smaller node id first).
  class Item {
   public:
    // An invocation of `node` with context `cc`. REQUIRES: both non-null.
    // Inline: one is made for every invocation.
    Item(CalculatorNode* node, CalculatorContext* cc) : node_(node), cc_(cc) {
      if (ABSL_PREDICT_FALSE(node == nullptr)) {
        FailSchedulerQueueCheck("node", "");
      }
      if (ABSL_PREDICT_FALSE(cc == nullptr)) FailSchedulerQueueCheck("cc", "");
      is_source_ = node->IsSource();
      id_ = node->Id();
      if (is_source_) {
        layer_ = node->source_layer();
        source_process_order_ = node->SourceProcessOrder(cc).Value();
      }
      SetKey();
    }
    // The opening of `node`. REQUIRES: `node` non-null.
    explicit Item(CalculatorNode* node);

    CalculatorNode* Node() const { return node_; }
    CalculatorContext* Context() const { return cc_; }
    bool IsOpenNode() const { return is_open_node_; }
    int Id() const { return id_; }
    int Layer() const { return layer_; }
    bool IsSource() const { return is_source_; }
    int64_t SourceProcessOrder() const { return source_process_order_; }

    bool operator<(const Item& that) const {
      // The key decides between open items, invocations of non-sources and
      // invocations of sources, and within the first two classes.
      if (key_ != that.key_) return key_ < that.key_;
      if (!is_source_ || is_open_node_) return false;
      // Sources of one layer: smaller process order, then smaller node id.
      if (source_process_order_ != that.source_process_order_) {
        return source_process_order_ > that.source_process_order_;
      }
      return id_ > that.id_;
    }

   private:
    friend class SchedulerQueueItemTestPeer;
    friend class SchedulerQueue;
    friend class ItemHeap;
    // An empty slot of an ItemHeap.
    Item() : node_(nullptr), cc_(nullptr) {}
    // An item with the given ordering fields, for tests of the order.
    Item(CalculatorNode* node, CalculatorContext* cc, int id, int layer,
         bool is_source, int64_t source_process_order, bool is_open_node)
        : source_process_order_(source_process_order),
          node_(node),
          cc_(cc),
          id_(id),
          layer_(layer),
          is_source_(is_source),
          is_open_node_(is_open_node) {
      SetKey();
    }

    // Maps a signed value to an unsigned one of the same order.
    static uint64_t Ordered(int value) {
      return static_cast<uint64_t>(static_cast<uint32_t>(value) ^ 0x80000000u);
    }
    // The key of an invocation of the non-source node `id`.
    static uint64_t NonSourceKey(int id) {
      // After open items, the larger node id first.
      return (uint64_t{2} << 62) | Ordered(id);
    }
    // Orders the item's class (open, non-source, source) in the top bits and
    // within it the node id (open, non-source) or the layer (source), so
    // that one unsigned compare orders most pairs.
    void SetKey() {
      const auto ordered = [](int value) { return Ordered(value); };
      constexpr uint64_t kLow = 0xffffffffu;
      if (is_open_node_) {
        // Open items come first, the smaller node id first.
        key_ = (uint64_t{3} << 62) | (kLow - ordered(id_));
      } else if (!is_source_) {
        // Then non-source nodes.
        key_ = NonSourceKey(id_);
      } else {
        // Then sources, the lower layer first (then process order and id).
        key_ = (uint64_t{1} << 62) | (kLow - ordered(layer_));
      }
    }

    int64_t source_process_order_ = 0;
    CalculatorNode* node_;
    CalculatorContext* cc_;
    uint64_t key_ = 0;
    int id_ = 0;
    int layer_ = 0;
    bool is_source_ = false;
    bool is_open_node_ = false;
  };

  // The items of one queue: a binary max-heap (std::push_heap/pop_heap)
  // whose capacity is reserved up front and kept across runs, so that
  // queueing allocates nothing in steady state, and, on the direct path, a
  // slot beside it for an item that is not below any item of the heap. The
  // item a worker makes ready and takes next (a chain's downstream node,
  // queued above an upstream node that waits) then goes through the slot
  // without any heap operation; the general path uses the heap alone. Both
  // hand out the items in the same priority order. Not thread-safe (the
  // queue's mutex guards it).
  class ItemHeap {
   public:
    explicit ItemHeap(bool direct_path);

    bool empty() const { return !has_top_ && heap_.empty(); }
    size_t size() const { return heap_.size() + (has_top_ ? 1 : 0); }
    void Push(Item&& item) {
      if (direct_path_) {
        if (!has_top_) {
          if (heap_.empty() || !(item < heap_.front())) {
            top_ = std::move(item);
            has_top_ = true;
            return;
          }
        } else if (top_ < item) {
          // The new item takes the slot; the one it displaces is still not
          // below any item of the heap.
          PushToHeap(std::exchange(top_, std::move(item)));
          return;
        }
      }
      PushToHeap(std::move(item));
    }
    // Takes the greatest item out. REQUIRES: not empty.
    Item Pop();
    // Pop() giving only what running the item needs, read in place from the
    // slot on the direct path. REQUIRES: not empty.
    void Pop(CalculatorNode** node, CalculatorContext** cc,
             bool* is_open_node) {
      if (has_top_) {
        has_top_ = false;
        *node = top_.node_;
        *cc = top_.cc_;
        *is_open_node = top_.is_open_node_;
        return;
      }
      const Item item = Pop();
      *node = item.node_;
      *cc = item.cc_;
      *is_open_node = item.is_open_node_;
    }
    // Push(Item(kept_node, kept_cc)) then Pop(node, cc, is_open_node) for
    // an invocation of the non-source node `kept_node`, without building the
    // item or any heap operation when it would come out first. On the
    // direct path ties come out as from Push() and Pop().
    void PushAndPopInvocation(CalculatorNode* kept_node,
                              CalculatorContext* kept_cc, CalculatorNode** node,
                              CalculatorContext** cc, bool* is_open_node) {
      // The item's key alone decides against any other item: a tie of keys
      // is a tie of the items (one node).
      const uint64_t key = Item::NonSourceKey(kept_node->Id());
      const bool first = has_top_ ? top_.key_ < key
                                  : heap_.empty() || heap_.front().key_ <= key;
      if (first) {
        *node = kept_node;
        *cc = kept_cc;
        *is_open_node = false;
        return;
      }
      Push(Item(kept_node, kept_cc));
      Pop(node, cc, is_open_node);
    }
    void clear();
    // The key of the item Pop() would give, or 0 when empty (every item's
    // key is above 0).
    uint64_t BestKey() const {
      if (has_top_) return top_.key_;
      return heap_.empty() ? 0 : heap_.front().key_;
    }

   private:
    void PushToHeap(Item&& item);

    const bool direct_path_;
    // On the direct path: whether `top_` holds an item; it is then not below
    // any item of `heap_`.
    bool has_top_ = false;
    Item top_;
    std::vector<Item> heap_;
  };

  // Whether queues created from now on take the direct path of their item
  // heap; returns the previous setting. For tests of the general path.
  static bool SetDirectPathForTesting(bool enabled);
  // Whether queues created from now on take the kept path: an invocation
  // queued by a worker running an item of the queue, when it would become
  // the worker's kept task, stays with the worker (SchedulerQueueRun) until
  // the item is done instead of going through the mutex and the heap; it
  // then runs unless the heap holds a better item, which runs instead.
  // Returns the previous setting. For tests of the general path.
  static bool SetKeptPathForTesting(bool enabled);

  // A queue with no executor and no idle callback.
  explicit SchedulerQueue(SchedulerShared* shared);
  SchedulerQueue(const SchedulerQueue&) = delete;
  SchedulerQueue& operator=(const SchedulerQueue&) = delete;
  ~SchedulerQueue() override;

  // Where tasks are sent. Not owned; must outlive the queue's runs.
  void SetExecutor(Executor* executor);
  // Told true when the queue becomes idle and false when it becomes busy.
  void SetIdleCallback(std::function<void(bool)> idle_callback);

  // Adds 1 (true) or -1 (false) to the running count; the queue submits
  // tasks while the count is above 0 and holds them back otherwise. A count
  // above 1 is fatal.
  void SetRunning(bool running);

  // Queues an invocation of `node` with context `cc`, unless the run has an
  // error. A node at its in-flight limit is not queued; it must be a source
  // node, which is offered again when its current invocation ends. Inline:
  // called for every invocation.
  ABSL_ATTRIBUTE_ALWAYS_INLINE void AddNode(CalculatorNode* node,
                                            CalculatorContext* cc) {
    if (shared_->has_error.load(std::memory_order_acquire)) return;
    if (!node->TryToBeginScheduling()) {
      // Only a source node can be offered while its limit is reached; it is
      // offered again when its running invocation ends.
      if (ABSL_PREDICT_FALSE(!node->IsSource())) {
        FailSchedulerQueueNotSource(node);
      }
      return;
    }
    if (current_queue_run.keep_queue == this &&
        current_queue_run.kept_tasks == 0 && !node->IsSource()) {
      // The invocation becomes the calling worker's kept task; RunNextTask()
      // queues or runs it once the current item is done. The queue is not
      // idle meanwhile: the current item's task is still pending.
      if (ABSL_PREDICT_FALSE(cc == nullptr)) FailSchedulerQueueNoContext();
      current_queue_run.kept_tasks = 1;
      current_queue_run.kept_node = node;
      current_queue_run.kept_cc = cc;
      return;
    }
    AddInvocationToQueue(node, cc);
  }
  // Queues the opening of `node`, unless the run has an error.
  void AddNodeForOpen(CalculatorNode* node);

  // When the queue runs, sends the executor one task per item that has none
  // yet.
  void SubmitWaitingTasksToExecutor();

  // Takes the best item and runs it. Run by executor threads, one call per
  // submitted task.
  void RunNextTask() override;

  // Whether the queue holds no item and no submitted task is unfinished.
  bool IsIdle() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // IsIdle() under the mutex, for the scheduler's count of busy queues.
  bool IsIdleNow() ABSL_LOCKS_EXCLUDED(mutex_);

  // Waits until no executor thread is still reporting this queue idle. The
  // scheduler may see the queue idle, end the run and be destroyed before
  // the thread that emptied the queue has made its report; the scheduler
  // waits for that report before its queues go away.
  void WaitForIdleReports() ABSL_LOCKS_EXCLUDED(mutex_);

  // Zeroes the counters before a run.
  void Reset();
  // Drops the items left after a run and reports the queue idle if it was
  // not. REQUIRES: no submitted task is unfinished.
  void CleanupAfterRun();

 private:
  // IsIdle()'s log line.
  void LogIdleState() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The log line of a queued item, out of line: the common path only tests
  // the verbose level.
  ABSL_ATTRIBUTE_NOINLINE static void LogItemAdded(const CalculatorNode* node);
  // AddItemToQueue(Item(node, cc)), out of line: the kept path of AddNode()
  // then needs no frame in its callers.
  ABSL_ATTRIBUTE_NOINLINE void AddInvocationToQueue(CalculatorNode* node,
                                                    CalculatorContext* cc);
  // Queues `item`, and submits tasks when the queue runs. Inlined into its
  // callers.
  ABSL_ATTRIBUTE_ALWAYS_INLINE void AddItemToQueue(Item&& item) {
    CalculatorNode* const node = item.Node();
    bool was_idle;
    int tasks_to_submit = 0;
    // One test of the verbose level for both log lines: the second one's
    // level is higher, so it is off whenever the first one is.
    const bool verbose = VLOG_IS_ON(3);
    {
      quorvanta::MutexLock lock(&mutex_);
      if (ABSL_PREDICT_FALSE(verbose)) LogIdleState();
      was_idle = queue_.empty() && num_pending_tasks_ == 0;
      queue_.Push(std::move(item));
      PublishBestKey();
      ++num_tasks_to_add_;
      if (ABSL_PREDICT_FALSE(verbose)) LogItemAdded(node);
      if (running_count_ > 0) tasks_to_submit = GetTasksToSubmit();
    }
    if (was_idle && idle_callback_) idle_callback_(false);
    SubmitTasks(tasks_to_submit);
  }
  // Stores the heap's best key in `best_key_`; called after every change of
  // the heap.
  void PublishBestKey() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    best_key_.store(queue_.BestKey(), std::memory_order_relaxed);
  }
  // Takes the count of items that have no task yet and counts them as
  // submitted.
  int GetTasksToSubmit() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    const int count = num_tasks_to_add_;
    num_tasks_to_add_ = 0;
    num_pending_tasks_ += count;
    return count;
  }
  // Sends `count` tasks, keeping one for the calling worker when it runs an
  // item of this queue.
  void SubmitTasks(int count) {
    // A worker running an item of this queue keeps one task for itself: it
    // takes the queue's best item as soon as its current one returns, with
    // warm caches and without waking another thread.
    if (count > 0 && current_queue_run.queue == this &&
        current_queue_run.kept_tasks == 0) {
      current_queue_run.kept_tasks = 1;
      --count;
    }
    for (int i = 0; i < count; ++i) executor_->AddTask(this);
  }
  // Runs one taken item without the mutex. Inlined into RunNextTask().
  ABSL_ATTRIBUTE_ALWAYS_INLINE inline void RunItem(
      CalculatorNode* node, CalculatorContext* calculator_context,
      bool is_open_node);
  void OpenCalculatorNode(CalculatorNode* node);
  ABSL_ATTRIBUTE_ALWAYS_INLINE inline void RunCalculatorNode(
      CalculatorNode* node, CalculatorContext* cc);

  Executor* executor_ = nullptr;
  std::function<void(bool)> idle_callback_;
  SchedulerShared* const shared_;
  // Whether the queue takes the kept path (see SetKeptPathForTesting()).
  // A run of RunNextTask() takes it unless the verbose level of the queue's
  // log lines is on when the run starts: the lines of an invocation queued
  // on the kept path are not written.
  const bool kept_path_;

  quorvanta::Mutex mutex_;
  int running_count_ ABSL_GUARDED_BY(mutex_) = 0;
  int num_pending_tasks_ ABSL_GUARDED_BY(mutex_) = 0;
  // Idle reports made outside the mutex that have not returned yet.
  int idle_reports_in_progress_ ABSL_GUARDED_BY(mutex_) = 0;
  int num_tasks_to_add_ ABSL_GUARDED_BY(mutex_) = 0;
  ItemHeap queue_ ABSL_GUARDED_BY(mutex_);
  // Copies of `queue_.BestKey()` and of `running_count_ > 0`, stored under
  // the mutex with every change, for the worker that decides without the
  // mutex to run its kept invocation next: it does while the queue runs and
  // no queued item is as good. A change made meanwhile by another thread
  // is one made just after the decision.
  std::atomic<uint64_t> best_key_{0};
  std::atomic<bool> running_{false};
};
}  // namespace internal
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_SCHEDULER_QUEUE_H_
