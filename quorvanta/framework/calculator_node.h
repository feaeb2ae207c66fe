#ifndef QUORVANTA_FRAMEWORK_CALCULATOR_NODE_H_
#define QUORVANTA_FRAMEWORK_CALCULATOR_NODE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "absl/base/attributes.h"
#include "absl/base/optimization.h"
#include "absl/status/status.h"
#include "glog/logging.h"
#include "quorvanta/framework/calculator_base.h"
#include "quorvanta/framework/calculator_context.h"
#include "quorvanta/framework/calculator_context_manager.h"
#include "quorvanta/framework/calculator_contract.h"
#include "quorvanta/framework/calculator_state.h"
#include "quorvanta/framework/counter_factory.h"
#include "quorvanta/framework/input_side_packet_handler.h"
#include "quorvanta/framework/input_stream_handler.h"
#include "quorvanta/framework/input_stream_manager.h"
#include "quorvanta/framework/legacy_calculator_support.h"
#include "quorvanta/framework/output_side_packet_impl.h"
#include "quorvanta/framework/output_stream_handler.h"
#include "quorvanta/framework/output_stream_manager.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/packet_set.h"
#include "quorvanta/framework/packet_type.h"
#include "quorvanta/framework/profiler/graph_profiler.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/framework/validated_graph_config.h"

namespace quorvanta {

namespace internal {
class SchedulerQueue;
}  // namespace internal

// The runtime wrapper of one node of a running graph: a calculator of the
// validated configuration, or a packet generator that runs inside the graph
// wrapped as a calculator. It wires the calculator to the graph's stream and
// side-packet arrays, makes a new calculator object for every run, tells the
// graph when the node is ready to be opened, runs Open, Process and Close when
// the scheduler asks, bounds the invocations in flight and keeps the node's
// life-cycle state:
//
//   kStateUnprepared --PrepareForRun--> kStatePrepared --OpenNode-->
//   kStateOpened --ActivateNode (sources)--> kStateSourceActive;
//   kStateOpened or kStateSourceActive --CloseNode--> kStateClosed;
//   any --CleanupAfterRun--> kStateUnprepared.
//
// Queues, readiness and output propagation are the work of the node's input
// stream handler, output stream handler, context manager and side-packet
// handler, which the node owns.
//
// Created once per graph by the graph, which owns it; reused for every run
// (Initialize once, PrepareForRun and CleanupAfterRun once per run). The
// stream and side-packet arrays, the validated configuration and the
// scheduler queue are not owned and must outlive the node.
//
// Thread-safety: Initialize, PrepareForRun, CleanupAfterRun and the setters
// run on the graph's thread between runs. During a run the input stream
// handler calls CheckIfBecameReady from producers' threads, and executor
// threads call the run operations; with max_in_flight above 1 several
// ProcessNode calls of one node may run at once, each with its own context.
// The life-cycle status, the scheduling state, the in-flight count and the
// ready flags live in one atomic word changed by compare-and-swap, so each
// step of the invocation path is one atomic operation and takes no lock.
// Callbacks and the handlers are always called with nothing of the node held.
class CalculatorNode {
 public:
  // Ordered: the predicates below compare against these values.
  enum NodeStatus {
    kStateUnprepared = 0,
    kStatePrepared = 1,
    kStateOpened = 2,
    kStateSourceActive = 3,
    kStateClosed = 4,
  };

  // Whether some thread is running the node's scheduling loop.
  enum SchedulingState {
    // Nobody schedules invocations for this node.
    kSchedulingIdle = 0,
    // One thread is in the scheduling loop.
    kSchedulingActive = 1,
    // The thread in the loop must run it once more: readiness or the
    // in-flight count changed meanwhile.
    kSchedulingRerun = 2,
  };

  CalculatorNode();
  CalculatorNode(const CalculatorNode&) = delete;
  CalculatorNode& operator=(const CalculatorNode&) = delete;
  ~CalculatorNode();

  // Wires the node `node_ref` (a calculator or a packet generator) of
  // `validated_graph` to the graph's whole arrays of input stream managers,
  // output stream managers and output side packets; the node uses its slice
  // from its base indices. Creates the stream handlers and the calculator
  // state, registers the node's handlers as mirrors of the upstream outputs
  // and stores the node's buffer size hint in `*buffer_size_hint`. The
  // configuration's max_in_flight bounds the invocations in flight (0 means
  // 1; a source node always runs one at a time). Every failure is returned (an
  // unregistered stream handler, a reference that is neither a calculator nor
  // a generator, missing arrays, a negative max_in_flight). Called once.
  absl::Status Initialize(const ValidatedGraphConfig* validated_graph,
                          NodeTypeInfo::NodeRef node_ref,
                          InputStreamManager* input_stream_managers,
                          OutputStreamManager* output_stream_managers,
                          OutputSidePacketImpl* output_side_packets,
                          int* buffer_size_hint,
                          std::shared_ptr<ProfilingContext> profiling_context);

  // The node's index among the calculators (or generators); -1 before
  // Initialize.
  int Id() const { return node_id_; }
  // The node name of the calculator state. REQUIRES: initialized.
  std::string DebugName() const;
  // The input stream handler's list of stream names.
  std::string DebugInputStreamNames() const;
  // The filled contract of the node. REQUIRES: initialized.
  const CalculatorContract& Contract() const;

  // The executor name; empty for the default executor.
  const std::string& Executor() const { return executor_; }
  // REQUIRES: the node is not opened yet.
  void SetExecutor(const std::string& executor);

  int source_layer() const { return source_layer_; }
  // The node has no input streams and at least one output stream.
  bool IsSource() const { return is_source_; }

  internal::SchedulerQueue* GetSchedulerQueue() const {
    return scheduler_queue_;
  }
  // Set by the scheduler; not owned.
  void SetSchedulerQueue(internal::SchedulerQueue* queue) {
    scheduler_queue_ = queue;
  }

  // REQUIRES: a run is prepared.
  CalculatorContext* GetDefaultCalculatorContext() const {
    return calculator_context_manager_.GetDefaultCalculatorContext();
  }

  // The calculator's order among sources of one layer (smaller runs first).
  // REQUIRES: a run is prepared.
  Timestamp SourceProcessOrder(const CalculatorContext* cc) const;

  // Forward to the input stream handler. REQUIRES: initialized.
  void SetMaxInputStreamQueueSize(int max_queue_size);
  void SetQueueSizeCallbacks(
      InputStreamManager::QueueSizeCallback becomes_full,
      InputStreamManager::QueueSizeCallback becomes_not_full);

  // Prepares a run: resets the calculator state, prepares the stream and
  // side-packet handlers, hands the node its side packets, counter factory
  // and services, and creates the calculator object. `all_side_packets` are
  // the run's side packets by name; `service_packets` the graph's services by
  // key. `ready_for_open_callback` is called once the node's headers and
  // input side packets have all arrived (unless they already had at
  // preparation; see ReadyForOpen()); `source_node_opened_callback` once a
  // source node has opened; `schedule_callback` hands one invocation to the
  // scheduler; `error_callback` receives errors found outside an invocation.
  // Errors: a missing callback, a side-packet type mismatch, a required
  // service that was not provided ("required service '<key>' was not
  // provided"), an unregistered calculator.
  absl::Status PrepareForRun(
      const std::map<std::string, Packet>& all_side_packets,
      const std::map<std::string, Packet>& service_packets,
      std::function<void()> ready_for_open_callback,
      std::function<void()> source_node_opened_callback,
      std::function<void(CalculatorContext*)> schedule_callback,
      std::function<void(absl::Status)> error_callback,
      CounterFactory* counter_factory);

  // Headers and input side packets are all present, so the node may open.
  bool ReadyForOpen() const;

  // Opens the node: runs the calculator's Open (or re-sends the output side
  // packets of a node with constant outputs) and opens the output streams.
  // Errors from Open come back as "Calculator::Open() for node "<name>"
  // failed: " followed by the calculator's message; tool::StatusStop() from
  // Open is an error of its own (it only means something from a source's
  // Process). REQUIRES: prepared.
  absl::Status OpenNode();
  // Called by the scheduler after a successful OpenNode(): tells the graph
  // that a source opened, or looks for input already waiting.
  void NodeOpened();
  // The scheduler activated the source layer of this opened node.
  // REQUIRES: kStateOpened.
  void ActivateNode();

  // The node's readiness may have changed: schedules invocations unless some
  // thread already does, in which case that thread runs its loop once more.
  void CheckIfBecameReady();
  // Counts one more invocation in flight and returns true, or returns false
  // when the limit is reached. Inline: called for every invocation.
  bool TryToBeginScheduling() {
    uint64_t word = state_.load(std::memory_order_acquire);
    do {
      if (InFlightOf(word) >= max_in_flight_) return false;
    } while (!state_.compare_exchange_weak(word, word + kInFlightOne,
                                           std::memory_order_acq_rel,
                                           std::memory_order_acquire));
    return true;
  }
  // An invocation ended: uncounts it and schedules further invocations.
  // Inline: the look for work without the scheduling loop (see
  // SetLookAfterInvocationForTesting()) runs in the caller, the rest out of
  // line.
  void EndScheduling() {
    uint64_t word = state_.load(std::memory_order_acquire);
    Timestamp bound;
    // The look of InputStreamHandler::SingleStreamEmptyAtBound() on the
    // stream it reads, with the settings and switches it tests read once per
    // run.
    InputStreamManager* const look_stream = look_stream_;
    if (look_stream != nullptr && StatusOf(word) == kStateOpened &&
        SchedulingOf(word) == kSchedulingIdle &&
        look_stream->EmptyAtBound(&bound) && bound != Timestamp::Done()) {
      // The look for work without the scheduling loop. While this invocation
      // is counted and the scheduling state is idle, nobody else looks: with
      // one slot, CheckIfBecameReady() leaves the look to this call, and no
      // other invocation is in flight. So this thread may report the bound
      // and trace, exactly what the loop would do after reading the same
      // empty stream (ScheduleInvocations() reads it the same way).
      if (ABSL_PREDICT_FALSE(InFlightOf(word) <= 0)) {
        FailInFlightCount(InFlightOf(word), *this);
      }
      output_stream_handler_->UpdateTaskTimestampBound(bound);
      // The trace of the loop's read (the default context's profiler is the
      // node's).
      if (ABSL_PREDICT_FALSE(look_traces_)) {
        input_stream_handler_->TraceNotReady();
      }
      // Uncounts the invocation and stays idle. A packet or bound added
      // since the read above (the adder's CheckIfBecameReady() may have found
      // the slot taken and returned) is found by the second read below: the
      // adder publishes its change, then fences and reads the state word;
      // this thread changes the state word (sequentially consistent), then
      // reads the stream. Either the adder's read sees the slot free and it
      // starts the loop itself, or the second read here sees the change (a
      // queued packet, or a bound above `bound`: bounds only rise, and only
      // the scheduling thread empties the queue) and this thread starts the
      // loop. A close arrives the same way, as the bound Timestamp::Done().
      // The word was tested above; a failed exchange reloads it and tests it
      // again.
      bool uncounted;
      while (!(uncounted = state_.compare_exchange_weak(
                   word, word - kInFlightOne, std::memory_order_seq_cst,
                   std::memory_order_acquire))) {
        if (StatusOf(word) != kStateOpened ||
            SchedulingOf(word) != kSchedulingIdle) {
          break;  // Changed meanwhile: the ordinary path decides.
        }
      }
      if (uncounted) {
        // A stream that is done now has a bound other than `bound`.
        Timestamp now;
        if (!look_stream->EmptyAtBound(&now) || now != bound) {
          CheckIfBecameReady();
        }
        return;
      }
    }
    EndSchedulingInLoop(word);
  }

  // Whether the end of an invocation of a node with one input stream, at
  // most one invocation in flight and nobody else looking for work first asks
  // the input stream handler without locks whether anything can be scheduled
  // (InputStreamHandler::SingleStreamEmptyAtBound()) and, when nothing can,
  // reports the bound and uncounts the invocation without running the
  // scheduling loop (the default); both schedule and report alike. Returns
  // the previous setting. For tests; call only while no graph runs.
  static bool SetLookAfterInvocationForTesting(bool enabled);

  // Runs one invocation with `calculator_context`: Process for each input
  // timestamp the context carries, or the node's close for
  // Timestamp::Done(). Errors come back as "Calculator::Process() for node
  // "<name>" failed: " followed by the calculator's message. A source whose
  // Process returns tool::StatusStop() is closed and the result is OK; from a
  // non-source the stop status is returned as it is.
  absl::Status ProcessNode(CalculatorContext* calculator_context);
  // ProcessNode() with the common invocation, a non-source node's at one
  // input timestamp, inline in the caller; every other one goes to
  // ProcessNode().
  ABSL_ATTRIBUTE_ALWAYS_INLINE absl::Status ProcessNodeInline(
      CalculatorContext* calculator_context) {
    CalculatorContext* const cc = calculator_context;
    if (!IsSource() &&
        calculator_context_manager_.NumberOfContextTimestamps(*cc) == 1) {
      const Timestamp input_timestamp = cc->InputTimestamp();
      if (ABSL_PREDICT_TRUE(input_timestamp.IsAllowedInStream())) {
        return ProcessTimestamp(cc, input_timestamp);
      }
    }
    return ProcessNode(cc);
  }

  // Closes the node: closes its input streams, runs the calculator's Close
  // with `graph_status` in the default context and, unless
  // `graph_run_ended`, closes the output streams. Errors: a second call
  // ("CloseNode() must only be called once."), and errors from Close as
  // "Calculator::Close() for node "<name>" failed: ...".
  absl::Status CloseNode(const absl::Status& graph_status,
                         bool graph_run_ended);

  // After every run: closes a node that is still open (results ignored),
  // destroys the calculator object and every context, closes the streams and
  // returns to kStateUnprepared.
  void CleanupAfterRun(const absl::Status& graph_status);

  // The life-cycle predicates: status above kStateUnprepared, kStatePrepared,
  // kStateOpened and kStateSourceActive respectively.
  bool Prepared() const { return LoadStatus() > kStateUnprepared; }
  bool Opened() const { return LoadStatus() > kStatePrepared; }
  bool Active() const { return LoadStatus() > kStateOpened; }
  bool Closed() const { return LoadStatus() > kStateSourceActive; }

 private:
  // The state word. Bits 0-2: NodeStatus; bits 3-4: SchedulingState; bits
  // 5-9: flags; bits 32-63: invocations in flight.
  static constexpr uint64_t kStatusMask = 0x7;
  static constexpr int kSchedulingShift = 3;
  static constexpr uint64_t kSchedulingMask = 0x3 << kSchedulingShift;
  static constexpr uint64_t kHeadersReadyCalled = 1 << 5;
  static constexpr uint64_t kSidePacketsReadyCalled = 1 << 6;
  static constexpr uint64_t kHeadersReady = 1 << 7;
  static constexpr uint64_t kSidePacketsReady = 1 << 8;
  // CloseNode() has begun in this run; makes a second call fail even while
  // the first one still runs.
  static constexpr uint64_t kCloseBegun = 1 << 9;
  static constexpr int kInFlightShift = 32;
  static constexpr uint64_t kInFlightOne = uint64_t{1} << kInFlightShift;

  static NodeStatus StatusOf(uint64_t word) {
    return static_cast<NodeStatus>(word & kStatusMask);
  }
  static SchedulingState SchedulingOf(uint64_t word) {
    return static_cast<SchedulingState>((word & kSchedulingMask) >>
                                        kSchedulingShift);
  }
  static int InFlightOf(uint64_t word) {
    return static_cast<int>(word >> kInFlightShift);
  }
  static uint64_t WithStatus(uint64_t word, NodeStatus status) {
    return (word & ~kStatusMask) | static_cast<uint64_t>(status);
  }
  static uint64_t WithScheduling(uint64_t word, SchedulingState state) {
    return (word & ~kSchedulingMask) |
           (static_cast<uint64_t>(state) << kSchedulingShift);
  }
  NodeStatus LoadStatus() const {
    return StatusOf(state_.load(std::memory_order_acquire));
  }
  // Sets the status, keeping the rest of the word.
  void SetStatus(NodeStatus status);

  // The failure of the check on the in-flight count at the end of an
  // invocation, in the words of CHECK_GT, out of line: the end of every
  // invocation tests it.
  [[noreturn]] ABSL_ATTRIBUTE_NOINLINE ABSL_ATTRIBUTE_COLD static void
  FailInFlightCount(int in_flight, const CalculatorNode& node);
  // EndScheduling() when the look without the loop does not apply, from the
  // state word `word` read last: uncounts the invocation and runs the
  // scheduling loop unless another thread runs it, which then runs it once
  // more.
  void EndSchedulingInLoop(uint64_t word);

  // The ready-for-open events of the handlers.
  void InputStreamHeadersReady();
  void InputSidePacketsReady();
  // Schedules invocations while readiness keeps changing. Run by at most one
  // thread at a time: the one that moved the scheduling state to active.
  // Inlined into its two callers (the readiness check runs it for every
  // invocation).
  ABSL_ATTRIBUTE_ALWAYS_INLINE inline void SchedulingLoop();
  // Sets up the shards of a new context of the context manager.
  absl::Status ConnectShardsToStreams(CalculatorContext* calculator_context);
  // Only side packets, and the same input side packets as the last run.
  bool OutputsAreConstant(CalculatorContext* /*cc*/) {
    if (has_streams_) return false;
    return !input_side_packet_handler_.InputSidePacketsChanged();
  }
  // Whether `status` is tool::StatusStop(): the OK test inline, the compare
  // with a stop status made once out of line.
  static bool IsStatusStop(const absl::Status& status) {
    return !status.ok() && IsFailedStatusStop(status);
  }
  static bool IsFailedStatusStop(const absl::Status& status);
  // `result` of a failed Process as "Calculator::Process() for node
  // "<name>" failed: ..."; out of line.
  absl::Status ProcessFailure(const absl::Status& result) const;
  // The verbose line before (`called` false) or after a calculator's
  // Process at `input_timestamp`; out of line.
  void LogProcessCall(bool called, Timestamp input_timestamp) const;
  // Re-sends every output side packet that holds a packet from a run before.
  absl::Status ResendOutputSidePackets();
  void CloseInputStreams();
  void CloseOutputStreams(OutputStreamShardSet* outputs);
  // Runs Process for one input timestamp of a non-source node. Inlined
  // into its callers, like CallProcess().
  ABSL_ATTRIBUTE_ALWAYS_INLINE absl::Status ProcessTimestamp(
      CalculatorContext* cc, Timestamp input_timestamp) {
    input_stream_handler_->FinalizeInputSet(input_timestamp, &cc->Inputs());
    output_stream_handler_->PrepareOutputs(input_timestamp, &cc->Outputs());
    // One test of the verbose level for both lines of the invocation.
    const bool verbose = VLOG_IS_ON(2);
    if (ABSL_PREDICT_FALSE(verbose)) LogProcessCall(false, input_timestamp);
    const absl::Status result =
        OutputsAreConstant(cc) ? absl::OkStatus() : CallProcess(cc);
    if (ABSL_PREDICT_FALSE(verbose)) LogProcessCall(true, input_timestamp);
    input_stream_handler_->ClearCurrentInputs(cc);
    const bool stopped = IsStatusStop(result);
    if (!result.ok() && !stopped) return ProcessFailure(result);
    // In parallel mode the output side may hand the context to another
    // invocation from here on.
    output_stream_handler_->PostProcess(input_timestamp);
    // The graph then closes the sources and lets queued packets drain.
    return result;
  }
  // The calculator's Open, Process or Close with the current legacy context
  // and a profiling scope.
  absl::Status CallOpen(CalculatorContext* cc);
  ABSL_ATTRIBUTE_ALWAYS_INLINE absl::Status CallProcess(CalculatorContext* cc) {
    LegacyCalculatorSupport::Scoped<CalculatorContext> current(cc);
    // The scope's own test, made here: without recording the call goes
    // straight to the calculator, with no scope built.
    const GraphProfiler* const profiler = profiling_context_.get();
    if (ABSL_PREDICT_FALSE(profiler != nullptr && profiler->IsRecording())) {
      return CallProcessRecorded(cc);
    }
    return calculator_->Process(cc);
  }
  // The calculator's Process in a profiling scope; out of line.
  absl::Status CallProcessRecorded(CalculatorContext* cc);
  absl::Status CallClose(CalculatorContext* cc);
  // The per-run input side packet types: the contract's minus the optional
  // external ones that `all_side_packets` does not have.
  absl::Status InitializeInputSidePacketTypes(
      const std::map<std::string, Packet>& all_side_packets);
  absl::Status InitializeOutputSidePackets(
      const PacketTypeSet& output_side_packet_types,
      OutputSidePacketImpl* output_side_packets);
  absl::Status InitializeInputSidePackets(
      OutputSidePacketImpl* output_side_packets);
  absl::Status InitializeOutputStreamHandler(
      const OutputStreamHandlerConfig& handler_config,
      const PacketTypeSet& output_stream_types);
  absl::Status InitializeInputStreamHandler(
      const InputStreamHandlerConfig& handler_config,
      const PacketTypeSet& input_stream_types);
  absl::Status InitializeInputStreams(
      InputStreamManager* input_stream_managers,
      OutputStreamManager* output_stream_managers);
  absl::Status InitializeOutputStreams(
      OutputStreamManager* output_stream_managers);

  std::unique_ptr<CalculatorBase> calculator_;
  std::unique_ptr<CalculatorState> calculator_state_;
  std::string executor_;
  int node_id_ = -1;
  int source_layer_ = 0;
  int max_in_flight_ = 1;
  bool is_source_ = false;
  // The node has an input or an output stream; set by Initialize().
  bool has_streams_ = false;
  std::atomic<uint64_t> state_{0};
  static std::atomic<bool> look_after_invocation_;
  // The input stream the end of an invocation looks at without locks (see
  // SetLookAfterInvocationForTesting()), or null when that look does not
  // apply. Set for each run by PrepareForRun().
  InputStreamManager* look_stream_ = nullptr;
  // Whether that look traces the node as not ready: the node's profiler has
  // a tracer (made once, before any run). Set for each run by
  // PrepareForRun().
  bool look_traces_ = false;

  std::function<void()> ready_for_open_callback_;
  std::function<void()> source_node_opened_callback_;

  CalculatorContextManager calculator_context_manager_;
  std::shared_ptr<ProfilingContext> profiling_context_;

  // The run's input side packet types: the contract's own set when the run
  // keeps every side packet of the contract, else
  // `narrowed_input_side_packet_types_`, which leaves out the optional ones
  // the run was not given.
  const PacketTypeSet* input_side_packet_types_ = nullptr;
  std::unique_ptr<PacketTypeSet> narrowed_input_side_packet_types_;
  InputSidePacketHandler input_side_packet_handler_;
  // The node's output side packets: its own set, or one empty set shared by
  // every node without output side packets.
  OutputSidePacketSet* output_side_packets_ = nullptr;
  std::unique_ptr<OutputSidePacketSet> owned_output_side_packets_;
  std::unique_ptr<InputStreamHandler> input_stream_handler_;
  std::unique_ptr<OutputStreamHandler> output_stream_handler_;

  // Open succeeded and Close has not run yet. Written only by the thread
  // that opens or closes the node, read by cleanup after the run.
  bool needs_to_close_ = false;
  // The input and output streams of the node were closed in this run.
  std::atomic<bool> input_streams_closed_{false};
  std::atomic<bool> output_streams_closed_{false};

  internal::SchedulerQueue* scheduler_queue_ = nullptr;
  const ValidatedGraphConfig* validated_graph_ = nullptr;
  const NodeTypeInfo* node_type_info_ = nullptr;
};

}  // namespace quorvanta

#endif  // QUORVANTA_FRAMEWORK_CALCULATOR_NODE_H_
