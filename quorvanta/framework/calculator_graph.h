#ifndef QUORVANTA_FRAMEWORK_CALCULATOR_GRAPH_H_
#define QUORVANTA_FRAMEWORK_CALCULATOR_GRAPH_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/attributes.h"
#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/calculator_profile.pb.h"
#include "quorvanta/framework/counter_factory.h"
#include "quorvanta/framework/deps/mutex.h"
#include "quorvanta/framework/executor.h"
#include "quorvanta/framework/graph_input_stream.h"
#include "quorvanta/framework/graph_output_stream.h"
#include "quorvanta/framework/graph_service.h"
#include "quorvanta/framework/graph_service_manager.h"
#include "quorvanta/framework/input_stream_manager.h"
#include "quorvanta/framework/output_stream_manager.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/packet_type.h"
#include "quorvanta/framework/thread_pool_executor.pb.h"
#include "quorvanta/framework/tool/calculator_graph_template.pb.h"
#include "quorvanta/framework/validated_graph_config.h"

namespace quorvanta {

class CalculatorNode;
class OutputSidePacketImpl;
class PacketGeneratorGraph;
class ProfilingContext;
namespace internal {
class Scheduler;
}  // namespace internal

// When status handlers are told about a run.
enum GraphRunState { BEFORE_RUN = 0, AFTER_RUN = 1 };

// The object a program holds to run one dataflow graph. It validates a
// configuration and builds from it everything a run needs: one node per
// calculator (and per packet generator that has to run inside the graph),
// the stream managers, the output side packets, the packet generator graph,
// the executors, the scheduler, the profiler and the graph input and output
// streams. It also collects every error raised during a run and combines them
// into the run's status.
//
// Life of a graph: construct; optionally SetExecutor(); Initialize() once;
// optionally attach observers and pollers; then any number of runs, each
// StartRun() (or Run()), feeding and closing the graph input streams, and
// WaitUntilDone().
//
// Thread safety: Initialize(), SetExecutor(), ObserveOutputStream() and
// AddOutputStreamPoller() are called before the first run, from one thread.
// The run operations (StartRun, AddPacketToInputStream, the waits, Cancel,
// Pause, Resume) may be called from any application thread; adding to one
// graph input stream and closing it must be serialised by the caller. The
// operations used by nodes and the scheduler are called from executor threads.
class CalculatorGraph {
 public:
  // Behaviour of AddPacketToInputStream() on a throttled stream.
  enum GraphInputStreamAddMode {
    // Waits until the stream is no longer throttled (the default).
    WAIT_UNTIL_NOT_FULL = 0,
    // Returns Unavailable at once.
    FAIL_IF_FULL = 1,
  };

  using GraphInputStream = internal::GraphInputStream;

  CalculatorGraph();
  // The default construction followed by Initialize(). A failure cannot be
  // returned: it is logged at ERROR severity and the graph stays not
  // initialized, so every later call reports "CalculatorGraph is not
  // initialized.". Callers who need the status use Initialize().
  explicit CalculatorGraph(CalculatorGraphConfig config);
  CalculatorGraph(const CalculatorGraph&) = delete;
  CalculatorGraph& operator=(const CalculatorGraph&) = delete;
  virtual ~CalculatorGraph();

  // Provides the executor `name` (the empty name is the default executor).
  // Only before Initialize(); reserved names are rejected; giving the same
  // object again is OK, another object for the same name is AlreadyExists.
  absl::Status SetExecutor(const std::string& name,
                           std::shared_ptr<Executor> executor);
  // True for "default", "gpu" and every name that starts with "__".
  static bool IsReservedExecutorName(const std::string& name);

  absl::Status Initialize(CalculatorGraphConfig input_config);
  // `side_packets` are available to every run.
  absl::Status Initialize(CalculatorGraphConfig input_config,
                          const std::map<std::string, Packet>& side_packets);
  // Registers `configs` and `templates` and initializes with `graph_type`
  // (made for `options`, which may be null).
  absl::Status Initialize(const std::vector<CalculatorGraphConfig>& configs,
                          const std::vector<CalculatorGraphTemplate>& templates,
                          const std::map<std::string, Packet>& side_packets,
                          const std::string& graph_type = "",
                          const CalculatorGraphConfig::Node* options = nullptr);
  // The common path of the other forms.
  absl::Status Initialize(std::unique_ptr<ValidatedGraphConfig> validated_graph,
                          const std::map<std::string, Packet>& side_packets);

  // Calls `packet_callback` for every packet of output stream `stream_name`,
  // in timestamp order, on the thread that delivered it. With
  // `observe_timestamp_bounds`, bound advances arrive as empty packets.
  absl::Status ObserveOutputStream(
      const std::string& stream_name,
      std::function<absl::Status(const Packet&)> packet_callback,
      bool observe_timestamp_bounds = false);
  // A handle from which the application takes the packets of `stream_name`.
  absl::StatusOr<OutputStreamPoller> AddOutputStreamPoller(
      const std::string& stream_name, bool observe_timestamp_bounds = false);
  // The output side packet `packet_name`: Unavailable before it is known,
  // NotFound when the graph has none of that name.
  absl::StatusOr<Packet> GetOutputSidePacket(const std::string& packet_name);

  // StartRun() and WaitUntilDone(), for graphs without graph input streams.
  virtual absl::Status Run(
      const std::map<std::string, Packet>& extra_side_packets);
  absl::Status Run() { return Run({}); }
  absl::Status StartRun(
      const std::map<std::string, Packet>& extra_side_packets);
  // `stream_headers` are keyed by graph input stream name.
  absl::Status StartRun(const std::map<std::string, Packet>& extra_side_packets,
                        const std::map<std::string, Packet>& stream_headers);

  // Waits until nothing can run; the run stays active. Returns the errors
  // recorded so far, combined.
  absl::Status WaitUntilIdle();
  // Waits for the end of the run, cleans it up so that the graph can run
  // again, and returns the run's combined status.
  absl::Status WaitUntilDone();
  // OK once observed output was emitted since the last wait; OutOfRange
  // "Graph is done." once the run is over.
  absl::Status WaitForObservedOutput();

  // Ends the run early with a Cancelled error.
  void Cancel();
  // Stops starting new invocations / starts them again.
  void Pause();
  void Resume();

  // Graph input streams.

  // Adds `packet` to graph input stream `stream_name`; in mode
  // WAIT_UNTIL_NOT_FULL waits while the stream is throttled. The packet must
  // have a timestamp above the previous one of the stream and the stream's
  // type; a packet that breaks this is returned as an error and changes
  // nothing else.
  absl::Status AddPacketToInputStream(const std::string& stream_name,
                                      const Packet& packet);
  absl::Status AddPacketToInputStream(const std::string& stream_name,
                                      Packet&& packet);
  // Closing a closed stream is OK.
  absl::Status CloseInputStream(const std::string& stream_name);
  absl::Status CloseAllInputStreams();
  // Closes every graph input stream and every source node.
  absl::Status CloseAllPacketSources();
  bool HasInputStream(const std::string& name);
  // Records a queue limit for the input streams fed by graph input stream
  // `name` for the next runs; the name is checked when a run starts.
  absl::Status SetInputStreamMaxQueueSize(const std::string& name,
                                          int max_queue_size);
  void SetGraphInputStreamAddMode(GraphInputStreamAddMode mode);
  GraphInputStreamAddMode GetGraphInputStreamAddMode() const;
  // The queue limit of every node input stream: -1 means unlimited.
  int GetMaxInputStreamQueueSize();

  // Services. Service packets are kept across runs.

  absl::Status SetServicePacket(const GraphServiceBase& service, Packet packet);
  template <typename T>
  absl::Status SetServiceObject(const GraphService<T>& service,
                                std::shared_ptr<T> object) {
    return SetServicePacket(service,
                            MakePacket<std::shared_ptr<T>>(std::move(object)));
  }
  Packet GetServicePacket(const GraphServiceBase& service) const {
    return service_manager_.GetServicePacket(service);
  }

  // Errors.

  // Adds `error` to the errors of the current run. At most 1000 errors are
  // kept per run; later ones are counted and logged, never stored.
  void RecordError(const absl::Status& error) ABSL_LOCKS_EXCLUDED(error_mutex_);
  // False when no error was recorded in this run; otherwise sets
  // `*error_status` to the errors combined under `error_prefix`.
  bool GetCombinedErrors(const std::string& error_prefix,
                         absl::Status* error_status)
      ABSL_LOCKS_EXCLUDED(error_mutex_);
  // With the prefix "CalculatorGraph::Run() failed in Run: ".
  bool GetCombinedErrors(absl::Status* error_status)
      ABSL_LOCKS_EXCLUDED(error_mutex_);
  bool HasError() const { return has_error_; }

  // Accessors.

  const CalculatorGraphConfig& Config() const;
  ProfilingContext* profiler() { return profiler_.get(); }
  absl::Status GetCalculatorProfiles(
      std::vector<CalculatorProfile>* profiles) const;
  // Null for a name that is not an output stream of the graph.
  OutputStreamManager* FindOutputStreamManager(const std::string& name);

  // Operations used by the scheduler, the nodes and the graph output
  // streams.

  // Called with the queue of a node input stream (or a poller) that may have
  // become full or not full; `stream_was_full` belongs to the caller and
  // holds the state last reported.
  void UpdateThrottledNodes(InputStreamManager* stream, bool* stream_was_full)
      ABSL_LOCKS_EXCLUDED(full_input_streams_mutex_);
  // Whether source node `node_id` (a calculator index or a graph input
  // stream's virtual node id) is throttled by a full queue downstream.
  // Answers without the lock while nothing throttles the node's kind.
  bool IsNodeThrottled(int node_id)
      ABSL_LOCKS_EXCLUDED(full_input_streams_mutex_) {
    const int64_t throttled =
        num_throttled_sources_.load(std::memory_order_acquire);
    if (throttled == 0) return false;
    if (throttled < kThrottledCalculatorUnit &&
        throttling_fast_paths_.load(std::memory_order_relaxed) &&
        node_id < num_calculators_) {
      return false;
    }
    return IsNodeThrottledLocked(node_id);
  }
  // Whether the throttling takes its fast paths (the count by kind above, the
  // producer of a node input stream found by its index rather than by its
  // name, the bookkeeping of a stream fed by a graph input stream without the
  // walk over upstream sources, the throttle check of an added packet without
  // the lock while no graph input stream is throttled); returns the previous
  // setting. For tests of the general paths.
  static bool SetThrottlingFastPathsForTesting(bool enabled);
  // Whether graphs initialized from now on find their only graph input
  // stream by one name compare instead of the map; returns the previous
  // setting. For tests of the general path.
  static bool SetGraphInputStreamLookupFastPathForTesting(bool enabled);
  // IsNodeThrottled() under the lock. Out of line: the lock-free answer is
  // inlined into every caller.
  ABSL_ATTRIBUTE_NOINLINE bool IsNodeThrottledLocked(int node_id)
      ABSL_LOCKS_EXCLUDED(full_input_streams_mutex_);
  // The node whose output feeds `stream`, or -1: a calculator index or a
  // graph input stream's virtual node id.
  int ProducerOf(const InputStreamManager* stream) const;
  // UpdateThrottledNodes() for a stream fed by node `node_id` (or -1),
  // through the sources upstream of it; the only path while the throttling
  // fast paths are off.
  void UpdateThrottledSources(InputStreamManager* stream, bool* stream_was_full,
                              int node_id)
      ABSL_LOCKS_EXCLUDED(full_input_streams_mutex_);
  bool ChangeFullStreamsLocked(int source_id, InputStreamManager* stream,
                               bool stream_is_full, bool* was_throttled)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(full_input_streams_mutex_);
  // Called when every queue is idle while sources stay throttled: grows
  // every full node input queue by one (or reports the deadlock when the
  // configuration says report_deadlock). True when there were full queues.
  bool UnthrottleSources() ABSL_LOCKS_EXCLUDED(full_input_streams_mutex_);
  // Whether every graph input stream has been closed in this run.
  bool GraphInputStreamsClosed();

 private:
  // Algorithms of initialization.
  absl::Status InitializeExecutors();
  absl::Status InitializeDefaultExecutor(const ThreadPoolExecutorOptions* opts,
                                         bool use_application_thread);
  absl::Status CreateDefaultThreadPool(
      const ThreadPoolExecutorOptions* default_executor_options,
      int num_threads);
  absl::Status SetExecutorInternal(const std::string& name,
                                   std::shared_ptr<Executor> executor);
  absl::Status InitializePacketGeneratorGraph(
      const std::map<std::string, Packet>& side_packets);
  absl::Status InitializeStreams();
  absl::Status InitializeCalculatorNodes();
  // Appends a node for `node_ref` and initialises it; its buffer size hint
  // raises `max_queue_size_`.
  absl::Status AddNode(NodeTypeInfo::NodeRef node_ref);
  absl::Status InitializePacketGeneratorNodes(
      const std::vector<int>& non_scheduled_generators);

  // Algorithms of a run.
  absl::Status PrepareServices();
  absl::Status PrepareForRun(
      const std::map<std::string, Packet>& extra_side_packets,
      const std::map<std::string, Packet>& stream_headers);
  void CallStatusHandlers(GraphRunState graph_run_state,
                          const absl::Status& status);
  void CleanupAfterRun(absl::Status* status);
  absl::Status CheckPerStreamMaxQueueSizes();
  absl::Status ApplyPerStreamMaxQueueSizes();

  // The common part of the two AddPacketToInputStream() forms.
  template <typename T>
  absl::Status AddPacketToInputStreamInternal(const std::string& stream_name,
                                              T&& packet);
  // Waits (or fails, by the add mode) while `node_id` is throttled.
  absl::Status WaitUntilNotThrottled(int node_id)
      ABSL_LOCKS_EXCLUDED(full_input_streams_mutex_);
  // WaitUntilNotThrottled() under the lock; out of line.
  ABSL_ATTRIBUTE_NOINLINE absl::Status WaitUntilNotThrottledLocked(int node_id)
      ABSL_LOCKS_EXCLUDED(full_input_streams_mutex_);
  // Combined errors with the prefix "Graph has errors: ".
  absl::Status GraphHasErrorsStatus();
  // GetCombinedErrors() for both prefixes.
  bool CombineErrors(absl::string_view error_prefix, absl::Status* error_status)
      ABSL_LOCKS_EXCLUDED(error_mutex_);
  GraphInputStream* FindGraphInputStream(const std::string& name);
  // Number of calculators of the validated graph.
  int NumCalculators() const;

  bool initialized_ = false;
  PacketType any_packet_type_;
  std::unique_ptr<ValidatedGraphConfig> validated_graph_;
  // The number of calculators of `validated_graph_`, for the throttle check
  // of every invocation; set by Initialize().
  int num_calculators_ = 0;
  // Held by pointer so that this header needs no declaration of the packet
  // generator graph; made by the constructor.
  std::unique_ptr<PacketGeneratorGraph> packet_generator_graph_;
  bool has_sources_ = false;
  std::unique_ptr<InputStreamManager[]> input_stream_managers_;
  // The producer of each of `input_stream_managers_` (as ProducerOf()).
  std::unique_ptr<int[]> input_stream_producers_;
  size_t num_input_stream_managers_ = 0;
  std::unique_ptr<OutputStreamManager[]> output_stream_managers_;
  std::unique_ptr<OutputSidePacketImpl[]> output_side_packets_;
  std::vector<std::unique_ptr<CalculatorNode>> nodes_;
  bool packet_generator_nodes_added_ = false;
  std::vector<std::shared_ptr<internal::GraphOutputStream>>
      graph_output_streams_;
  int max_queue_size_ = -1;
  GraphInputStreamAddMode graph_input_stream_add_mode_
      ABSL_GUARDED_BY(full_input_streams_mutex_) = WAIT_UNTIL_NOT_FULL;
  // Per source node: the full streams that throttle it. A source is
  // throttled by a few streams at a time, so a short list (searched
  // linearly) is cheaper to change than a hash set on every transition.
  std::vector<absl::InlinedVector<InputStreamManager*, 2>> full_input_streams_
      ABSL_GUARDED_BY(full_input_streams_mutex_);
  absl::flat_hash_map<std::string, std::unique_ptr<GraphInputStream>>
      graph_input_streams_;
  // The only entry of `graph_input_streams_` and its name, when the graph has
  // one and the fast path is on; null otherwise. Set once at initialization.
  GraphInputStream* only_graph_input_stream_ = nullptr;
  std::string only_graph_input_stream_name_;
  absl::flat_hash_map<std::string, int> graph_input_stream_max_queue_size_;
  std::unique_ptr<CounterFactory> counter_factory_;
  std::map<std::string, std::shared_ptr<Executor>> executors_;
  std::map<std::string, Packet> current_run_side_packets_;
  GraphServiceManager service_manager_;
  std::vector<absl::Status> errors_ ABSL_GUARDED_BY(error_mutex_);
  // Errors not stored because the cap was reached, in this run.
  int64_t num_dropped_errors_ ABSL_GUARDED_BY(error_mutex_) = 0;
  bool use_application_thread_ = false;
  // Between a successful StartRun() and the cleanup of that run; read and
  // written by the application thread that runs the graph.
  bool run_in_progress_ = false;
  mutable Mutex error_mutex_;
  std::atomic<bool> has_error_{false};
  mutable Mutex full_input_streams_mutex_;
  // The sources whose set in full_input_streams_ is not empty: the count of
  // graph input streams' virtual nodes plus kThrottledCalculatorUnit times
  // the count of calculators. Lets IsNodeThrottled() answer without the lock
  // while nothing throttles the node's kind (a graph input stream at its
  // limit throttles no calculator).
  static constexpr int64_t kThrottledCalculatorUnit = int64_t{1} << 32;
  std::atomic<int64_t> num_throttled_sources_{0};
  // Whether `full_input_streams_` is not empty (a run was prepared and not
  // yet cleaned up); changed with it, under its mutex.
  std::atomic<bool> full_input_streams_sized_{false};
  static std::atomic<bool> throttling_fast_paths_;
  static std::atomic<bool> graph_input_stream_lookup_fast_path_;
  std::atomic<unsigned int> num_closed_graph_input_streams_{0};
  std::shared_ptr<ProfilingContext> profiler_;
  // Held by pointer so that this header needs no declaration of the
  // scheduler (which includes this one); made by the constructor and
  // destroyed first.
  std::unique_ptr<internal::Scheduler> scheduler_;
};

}  // namespace quorvanta

#endif  // QUORVANTA_FRAMEWORK_CALCULATOR_GRAPH_H_
