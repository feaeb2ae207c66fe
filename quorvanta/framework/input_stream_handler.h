#ifndef QUORVANTA_FRAMEWORK_INPUT_STREAM_HANDLER_H_
#define QUORVANTA_FRAMEWORK_INPUT_STREAM_HANDLER_H_

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/base/attributes.h"
#include "absl/status/status.h"
#include "glog/logging.h"
#include "quorvanta/framework/calculator_context.h"
#include "quorvanta/framework/calculator_context_manager.h"
#include "quorvanta/framework/collection.h"
#include "quorvanta/framework/collection_item_id.h"
#include "quorvanta/framework/deps/framework_registries.h"
#include "quorvanta/framework/input_stream_manager.h"
#include "quorvanta/framework/input_stream_shard.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/quorvanta_options.pb.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/framework/tool/tag_map.h"

namespace quorvanta {

// The view of one node's input streams. It receives the packets, bounds and
// headers that upstream output streams send to the node, decides when the node
// is ready to run and at which input timestamp, fills the input shards of each
// invocation and hands invocations to the scheduler through a callback.
// Subclasses define readiness (GetNodeReadiness) and what an input set holds
// (FillInputSet).
//
// Owned by the node; the input stream managers and the context manager are not
// owned and must outlive it.
// Thread-safety: packets, bounds and headers arrive on any thread; the node
// serialises ScheduleInvocations(). The handler holds no lock of its own: each
// input stream locks itself, the context manager guards its contexts, and the
// header count is atomic. Callbacks run on the calling thread.
class InputStreamHandler {
 public:
  using InputStreamManagerSet = internal::Collection<InputStreamManager*>;

  enum class NodeReadiness {
    kNotReady = 0,
    kReadyForProcess = 1,
    kReadyForClose = 2,
  };

  // `calculator_context_manager` may be null for handlers that never schedule
  // invocations (graph output streams). `options` are the handler options of
  // the node's configuration; the base keeps none of them, a subclass reads
  // what it needs in its own constructor.
  InputStreamHandler(std::shared_ptr<tool::TagMap> tag_map,
                     CalculatorContextManager* calculator_context_manager,
                     const QuorvantaOptions& options,
                     bool calculator_run_in_parallel);
  InputStreamHandler(const InputStreamHandler&) = delete;
  InputStreamHandler& operator=(const InputStreamHandler&) = delete;
  virtual ~InputStreamHandler() = default;

  // Entry `id` becomes `flat_input_stream_managers + id`: a node's input
  // streams are contiguous in the graph's array. Returns the first error of
  // the handler's configuration (an invalid batch setting), else OK.
  absl::Status InitializeInputStreamManagers(
      InputStreamManager* flat_input_stream_managers);
  InputStreamManager* GetInputStreamManager(CollectionItemId id);
  int NumInputStreams() const { return input_stream_managers_.NumEntries(); }

  // Gives every shard of a new context its stream's name and current header.
  absl::Status SetupInputShards(InputStreamShardSet* input_shards);
  // Copies every stream's header into its shard. REQUIRES: `input_shards` is
  // not null.
  void UpdateInputShardHeaders(InputStreamShardSet* input_shards);

  // Stores the callbacks, prepares every input stream for a run and resets the
  // missing-header count and the close flag. `headers_ready_callback` runs
  // once the last header of a stream that is not a back edge has arrived;
  // `notification_callback` whenever the node's readiness may have changed.
  virtual void PrepareForRun(
      std::function<void()> headers_ready_callback,
      std::function<void()> notification_callback,
      std::function<void(CalculatorContext*)> schedule_callback,
      std::function<void(absl::Status)> error_callback);

  // Gives every input stream its own copy of both callbacks.
  void SetQueueSizeCallbacks(
      InputStreamManager::QueueSizeCallback becomes_full_callback,
      InputStreamManager::QueueSizeCallback becomes_not_full_callback);

  // Sets a stream's header; an error goes to the error callback.
  void SetHeader(CollectionItemId id, const Packet& header);
  void SetMaxQueueSize(CollectionItemId id, int max_queue_size);
  // Sets the limit of every input stream.
  void SetMaxQueueSize(int max_queue_size);

  // Queue packets (copied or moved) or raise a stream's bound. Errors go to
  // the error callback; the notification callback runs when readiness may
  // have changed.
  virtual void AddPackets(CollectionItemId id,
                          const std::list<Packet>& packets);
  virtual void MovePackets(CollectionItemId id, std::list<Packet>* packets);
  void SetNextTimestampBound(CollectionItemId id, Timestamp bound);

  // Schedules up to `max_allowance` invocations through the schedule callback
  // and returns whether at least one was scheduled. `*input_bound` receives
  // the input timestamp bound to report to the output side, or
  // Timestamp::Unset(). A node without input streams gets exactly one
  // invocation per call. With late preparation, the queues are popped only
  // by FinalizeInputSet(), so at most one invocation is scheduled per call
  // and none while a scheduled one has not filled its input set.
  bool ScheduleInvocations(int max_allowance, Timestamp* input_bound);

  // With late preparation, fills `input_set` for `input_timestamp` just before
  // Process(), which lets the next invocation be scheduled; otherwise does
  // nothing.
  void FinalizeInputSet(Timestamp input_timestamp,
                        InputStreamShardSet* input_set);

  // Removes the front input timestamp of `calculator_context` and the front
  // packet of each of its input shards. REQUIRES: `calculator_context` is not
  // null. Inline: it runs after every invocation.
  ABSL_ATTRIBUTE_ALWAYS_INLINE void ClearCurrentInputs(
      CalculatorContext* calculator_context) {
    CHECK(calculator_context);
    calculator_context_manager_->PopInputTimestampFromContext(
        calculator_context);
    // The selection by the stream's head implies one input stream: its shard
    // is the set's only entry.
    if (select_by_head_) {
      calculator_context->Inputs().begin()->ClearCurrentPacket();
      return;
    }
    ClearCurrentPackets(&calculator_context->Inputs());
  }

  // Closes every input stream.
  void Close();

  // Number of input timestamps collected in one context before it is
  // scheduled. Fails with InvalidArgument, keeping the old value, for a value
  // below 1 and, for a value other than 1, in parallel mode, with late
  // preparation or on a node without input streams.
  absl::Status SetBatchSize(int batch_size);
  // Fill input sets when the invocation runs instead of when it is scheduled.
  // Fails with InvalidArgument, keeping the old value, while batching.
  absl::Status SetLatePreparation(bool late_preparation);
  void SetProcessTimestampBounds(bool process_ts) {
    process_timestamp_bounds_ = process_ts;
    UpdateSingleStreamShape();
  }
  bool ProcessTimestampBounds() const { return process_timestamp_bounds_; }

  virtual int SyncSetCount() { return 1; }
  int UnsetHeaderCount() const { return unset_header_count_.load(); }

  // Whether the selection by a stream's head (see
  // SelectSingleStreamByItsHead()) first reads the stream's emptiness and
  // bound without its lock (InputStreamManager::EmptyAtBound(), the default)
  // and locks the stream only when a packet may be queued, instead of always
  // locking it; both decide alike. Returns the previous setting. For tests;
  // call only while no handler runs.
  static bool SetLockFreeEmptyLookForTesting(bool enabled);

  // The answer of ScheduleInvocations() (with an allowance above 0) read
  // without a lock, when the selection by a stream's head applies and the
  // lock-free look is on: true, with the stream's bound in `*bound`, when the
  // stream was empty at a bound other than Timestamp::Done() at its last
  // change, so that a call now would schedule nothing and report `*bound`;
  // false when that call may schedule something or another path decides.
  // Changes nothing and traces nothing; see EmptyAtBound() for what a
  // concurrent add means. Any thread.
  bool SingleStreamEmptyAtBound(Timestamp* bound) const {
    return single_stream_shape_ && head_selection_enabled_ != nullptr &&
           head_selection_enabled_->load(std::memory_order_relaxed) &&
           lock_free_empty_look_.load(std::memory_order_relaxed) &&
           (*input_stream_managers_.begin())->EmptyAtBound(bound) &&
           *bound != Timestamp::Done();
  }
  // The stream SingleStreamEmptyAtBound() reads when the handler's settings
  // and switches let it answer, else null; with a stream s the answer is
  // s->EmptyAtBound(bound) && *bound != Timestamp::Done(). The settings are
  // fixed once the node is initialized and the switches change only while no
  // handler runs, so the answer holds for a whole run.
  InputStreamManager* SingleStreamForEmptyLook() const {
    return single_stream_shape_ && head_selection_enabled_ != nullptr &&
                   head_selection_enabled_->load(std::memory_order_relaxed) &&
                   lock_free_empty_look_.load(std::memory_order_relaxed)
               ? *input_stream_managers_.begin()
               : nullptr;
  }
  // What ScheduleInvocations() traces when it schedules nothing: the
  // NOT_READY readiness of the default context, when the node's profiler has
  // a tracer (a caller may test that first and skip the call). Same
  // thread-safety as ScheduleInvocations().
  void TraceNotReady();

  // One entry per input stream: name, queue size, packets added, front
  // timestamp or bound.
  std::vector<std::tuple<std::string, int, int, Timestamp>> GetMonitoringInfo();

  // "no input streams", "input stream: <a>" or "input streams: <a,b>".
  std::string DebugStreamNames() const;

 protected:
  // A group of input streams that are synchronised on timestamps: the group is
  // ready at T when every stream has a packet at T or is settled past T.
  // Thread-safety: used from the node's scheduling thread only.
  class SyncSet {
   public:
    SyncSet(InputStreamHandler* input_stream_handler,
            std::vector<CollectionItemId> stream_ids);

    // Forgets the last processed timestamp.
    void PrepareForRun();

    // The readiness of the set, with the input timestamp (or the smallest
    // front timestamp or bound when not ready) in `*min_stream_timestamp`.
    NodeReadiness GetReadiness(Timestamp* min_stream_timestamp);

    Timestamp LastProcessed() const { return last_processed_ts_; }

    // The smallest front-packet timestamp of the non-empty streams, or
    // Timestamp::Done() when all are empty.
    Timestamp MinPacketTimestamp() const;

    // Pops every stream's packet at `input_timestamp` (an empty packet that
    // carries the settled bound when there is none) into its shard.
    // REQUIRES: `input_timestamp` is allowed in a stream, `input_set` is not
    // null and readiness selected `input_timestamp`, so nothing is dropped.
    void FillInputSet(Timestamp input_timestamp,
                      InputStreamShardSet* input_set);

    // Adds to every stream's shard an empty packet one before the stream's
    // front timestamp or bound; the queues are not changed.
    void FillInputBounds(InputStreamShardSet* input_set);

   private:
    InputStreamHandler* input_stream_handler_;
    std::vector<CollectionItemId> stream_ids_;
    Timestamp last_processed_ts_ = Timestamp::Unset();
  };

  // The node's readiness, with the input timestamp in `*min_stream_timestamp`
  // when it is ready for Process().
  virtual NodeReadiness GetNodeReadiness(Timestamp* min_stream_timestamp) = 0;

  // Fills `input_set` with the packets at `input_timestamp`.
  virtual void FillInputSet(Timestamp input_timestamp,
                            InputStreamShardSet* input_set) = 0;

  // Declares that, on a node with one input stream and no timestamp bound
  // processing, this handler's readiness and input sets are the stream's
  // own: ready at its front packet with that packet as the input, ready for
  // close once it is empty at Timestamp::Done(), otherwise waiting at its
  // bound. While `*enabled` is true, outside parallel mode, without batching
  // and without late preparation, ScheduleInvocations() then pops the stream
  // straight into the default context's shard, in the critical section that
  // decides readiness, and calls neither GetNodeReadiness() nor
  // FillInputSet(). `enabled` is the subclass's switch (for tests) and must
  // outlive the handler; without a call the handler never does this.
  void SelectSingleStreamByItsHead(const std::atomic<bool>* enabled) {
    head_selection_enabled_ = enabled;
    SettleSchedulingPath();
  }

  void AddPacketToShard(InputStreamShard* shard, Packet&& value, bool is_done) {
    shard->AddPacket(std::move(value), is_done);
  }

  // Pops the packet of `stream` at `input_timestamp` (an empty packet that
  // carries the settled bound when there is none) into `shard`. Fatal when
  // packets before it would be dropped.
  void PopPacketIntoShard(InputStreamManager* stream, Timestamp input_timestamp,
                          InputStreamShard* shard);

  // Whether input sets are filled only when the invocation runs: then
  // readiness must leave the queues as they are.
  bool LatePreparation() const { return late_preparation_; }

  InputStreamManagerSet input_stream_managers_;
  CalculatorContextManager* const calculator_context_manager_;
  const bool calculator_run_in_parallel_;
  bool prepared_context_for_close_ = false;
  std::function<void()> notification_callback_;
  std::function<void(CalculatorContext*)> schedule_callback_;
  std::function<void(absl::Status)> error_callback_;

 private:
  // Records a rejected setting so that InitializeInputStreamManagers() reports
  // it, and returns it.
  absl::Status RecordConfigurationError(absl::Status status);

  // ScheduleInvocations() through GetNodeReadiness() and FillInputSet().
  bool ScheduleInvocationsByReadiness(int max_allowance,
                                      Timestamp* input_bound);
  // ScheduleInvocations() when the selection by the stream's head applies.
  bool ScheduleSingleStreamInvocations(int max_allowance,
                                       Timestamp* input_bound);
  // Schedules the close invocation in the default context unless an
  // invocation is still active or it was already scheduled; returns whether
  // it was scheduled.
  bool ScheduleCloseInvocation();
  // Removes the front packet of each shard of `input_set`; out of line.
  void ClearCurrentPackets(InputStreamShardSet* input_set);

  // Recomputes `single_stream_shape_` after a setting changed, and the
  // settled path.
  void UpdateSingleStreamShape();
  // Settles `select_by_head_` and `look_without_lock_` from the shape and
  // the switches: at every setting and in PrepareForRun(), as the switches
  // change only while no handler runs.
  void SettleSchedulingPath();

  bool late_preparation_ = false;
  // With late preparation: an invocation is scheduled whose input set is not
  // filled yet, so its packets are still at the queue heads. Set on the
  // scheduling thread, cleared by FinalizeInputSet() on the invocation's.
  std::atomic<bool> late_input_set_pending_{false};
  int batch_size_ = 1;
  bool process_timestamp_bounds_ = false;
  // One input stream, no bound processing, no late preparation, no batching
  // and no parallel mode: what the selection by the stream's head needs.
  bool single_stream_shape_ = false;
  const std::atomic<bool>* head_selection_enabled_ = nullptr;
  static std::atomic<bool> lock_free_empty_look_;
  // The selection by the stream's head applies (the shape and the
  // subclass's switch), and with it the lock-free look (its switch).
  bool select_by_head_ = false;
  bool look_without_lock_ = false;
  std::function<void()> headers_ready_callback_;
  // Whether the node's profiler has a tracer, settled by PrepareForRun(): the
  // profiler and its tracer are made with the graph, before any run.
  bool traced_ = false;
  std::atomic<int> unset_header_count_{0};
  // The first rejected setting, reported by InitializeInputStreamManagers().
  absl::Status configuration_status_;
};

// Records for the tracer that `packet` arrives on `stream` of the node whose
// default context is `calculator_context`: a PACKET_QUEUED event with the
// queue size before the arrival plus 1, and a second one with the timestamp
// of the queue head when the queue is not empty. Does nothing without a
// context or when the node's profiler has no tracer.
void LogQueuedPackets(CalculatorContext* calculator_context,
                      InputStreamManager* stream, const Packet& packet);

}  // namespace quorvanta

#endif  // QUORVANTA_FRAMEWORK_INPUT_STREAM_HANDLER_H_
