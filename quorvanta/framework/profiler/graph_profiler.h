#ifndef QUORVANTA_FRAMEWORK_PROFILER_GRAPH_PROFILER_H_
#define QUORVANTA_FRAMEWORK_PROFILER_GRAPH_PROFILER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/calculator_context.h"
#include "quorvanta/framework/calculator_profile.pb.h"
#include "quorvanta/framework/deps/clock.h"
#include "quorvanta/framework/deps/mutex.h"
#include "quorvanta/framework/executor.h"
#include "quorvanta/framework/output_stream_shard.h"
#include "quorvanta/framework/profiler/gl_context_profiler_stub.h"
#include "quorvanta/framework/profiler/graph_tracer.h"
#include "quorvanta/framework/profiler/packet_info_table.h"
#include "quorvanta/framework/profiler/re2.h"
#include "quorvanta/framework/profiler/sharded_map.h"
#include "quorvanta/framework/profiler/trace_event.h"
#include "quorvanta/framework/tool/tag_map.h"
#include "quorvanta/framework/validated_graph_config.h"

namespace quorvanta {
class GraphProfilerTestPeer;
class ProfilingContext;

// The profiler of one graph: how long each calculator spends in Open,
// Process and Close, and how long packets take from their production to
// their consumption (stream latency), as time histograms in one
// CalculatorProfile per node, keyed by the node's canonical name. When
// tracing is configured it also owns the graph's GraphTracer and the trace
// log writer, which periodically appends a GraphProfile (a trace window and
// the profiles) to rotating files.
//
// Everything follows the graph's ProfilerConfig; with the default one the
// profiler builds its tables but records nothing, and the recording paths
// cost one or two atomic flag reads.
//
// Owned by the graph through a shared pointer (as ProfilingContext) and
// shared with every calculator state. Thread-safe: recording (Scope,
// LogEvent) runs on any thread concurrently; Initialize() and SetClock() come
// before any run.
class GraphProfiler : public std::enable_shared_from_this<ProfilingContext> {
 public:
  // How much of the graph configuration a captured profile carries.
  enum class PopulateGraphConfig { kNo = 0, kFull = 1 };

  // Times one Open, Process or Close call of a calculator: constructed just
  // before the call and destroyed just after it. Records the call's runtime
  // (and stream latencies) when profiling is active and its input and output
  // packets when tracing is active. With both off it reads two flags and does
  // nothing else. `profiler` may be null; it and `calculator_context` must
  // outlive the scope.
  class Scope {
   public:
    Scope(GraphTrace::EventType event_type,
          CalculatorContext* calculator_context, GraphProfiler* profiler)
        : event_type_(event_type),
          calculator_context_(calculator_context),
          profiler_(profiler) {
      if (profiler_ != nullptr && profiler_->IsRecording()) Start();
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope() {
      if (started_) Finish();
    }

   private:
    void Start();
    void Finish();

    const GraphTrace::EventType event_type_;
    CalculatorContext* const calculator_context_;
    GraphProfiler* const profiler_;
    int64_t start_time_usec_ = 0;
    bool started_ = false;
  };

  GraphProfiler();
  GraphProfiler(const GraphProfiler&) = delete;
  GraphProfiler& operator=(const GraphProfiler&) = delete;
  // Stops the periodic trace log writer and waits for it to end.
  virtual ~GraphProfiler();

  // Builds one profile per node of `validated_graph_config` (which must
  // outlive the profiler) and, when tracing is configured, the tracer.
  // Called once; a second call is fatal.
  void Initialize(const ValidatedGraphConfig& validated_graph_config);

  // Replaces the clock every time is read from. A null clock is fatal.
  // Call before any run.
  void SetClock(const std::shared_ptr<Clock>& clock);
  std::shared_ptr<Clock> GetClock() const;

  // Turns recording on as configured and, when trace logging is configured
  // with a period, starts the periodic trace log writer on `executor`
  // (it occupies one of its threads until Stop()). Fails when the trace log
  // path cannot be resolved; recording is on then, but no writer runs.
  absl::Status Start(Executor* executor);
  // Turns recording off, ends the periodic writer and, when trace logging
  // is configured, writes the trace log once more; returns that write's
  // status.
  absl::Status Stop();
  // Turns recording off / back on as configured.
  void Pause();
  void Resume();
  // Zeroes every histogram; open and close runtimes stay.
  void Reset();

  // Records a trace event emitted outside calculator calls (readiness,
  // queueing, throttling, packets added to graph input streams), stamped
  // with the current time.
  void LogEvent(const TraceEvent& event) {
    // An added packet's event only feeds the stream latencies, which an
    // inactive profiler does not record.
    if (tracer_ != nullptr ||
        (IsAddedPacketEvent(event) &&
         profiling_active_.load(std::memory_order_relaxed))) {
      LogEventSlow(event);
    }
  }

  // Appends a copy of every calculator profile. Fails before Initialize().
  absl::Status GetCalculatorProfiles(
      std::vector<CalculatorProfile>* profiles) const;

  // Fills `result` with the trace since the previous capture and the
  // profiles the calculator filter keeps, then zeroes the histograms. With
  // kFull it also carries the graph configuration with canonical node names.
  absl::Status CaptureProfile(GraphProfile* result,
                              PopulateGraphConfig populate_config);
  // Captures a profile and appends it to the current trace log file. Fails
  // when trace logging is off, the path cannot be resolved or the file cannot
  // be written. Overlapping calls are serialised.
  absl::Status WriteProfile();
  // The prefix of the trace log file names: trace_log_path, or the default
  // directory followed by "/quorvanta_trace_".
  absl::StatusOr<std::string> GetTraceLogPath();

  // The tracer, or null when tracing is not configured.
  GraphTracer* tracer() const { return tracer_.get(); }
  // The profiler's copy of the configuration.
  ProfilerConfig* profiler_config() { return &config_; }

  // Null unless tracing is configured; the helper shares ownership of the
  // profiler. REQUIRES: the profiler is owned by a shared pointer.
  std::unique_ptr<GlProfilingHelper> CreateGlProfilingHelper();

  // Unix microseconds of the clock's current time.
  int64_t TimeNowUsec() const;

  // Whether a Scope made now records anything: profiling or tracing is
  // active. Two relaxed flag reads; a caller may test it to skip a Scope.
  bool IsRecording() const {
    return profiling_active_.load(std::memory_order_relaxed) ||
           tracing_active_.load(std::memory_order_relaxed);
  }

 private:
  friend class GraphProfilerTestPeer;
  struct WriterTask;

  // Keeps the profiles whose calculator name the configured filter matches.
  class GraphProfileBuilder {
   public:
    explicit GraphProfileBuilder(GraphProfiler* owner);
    bool ProfileIncluded(const CalculatorProfile& profile) const;

   private:
    GraphProfiler* const owner_;
    RE2 name_pattern_;
  };

  static bool IsAddedPacketEvent(const TraceEvent& event) {
    return event.event_type == GraphTrace::PROCESS && event.node_id == -1;
  }
  void LogEventSlow(const TraceEvent& event);

  // Histograms.
  static void InitializeTimeHistogram(int64_t interval_size_usec,
                                      int64_t num_intervals,
                                      TimeHistogram* histogram);
  static void ResetTimeHistogram(TimeHistogram* histogram);
  static void AddTimeSample(int64_t start_time_usec, int64_t end_time_usec,
                            TimeHistogram* histogram);

  // Profile layout.
  static void InitializeInputStreams(const CalculatorGraphConfig::Node& node,
                                     int64_t interval_size_usec,
                                     int64_t num_intervals,
                                     CalculatorProfile* calculator_profile);
  static void InitializeOutputStreams(const CalculatorGraphConfig::Node& node);
  static std::set<int> GetBackEdgeIds(const CalculatorGraphConfig::Node& node,
                                      const tool::TagMap& input_tag_map);

  // Runtime samples of one call.
  void SetOpenRuntime(const CalculatorContext& calculator_context,
                      int64_t start_time_usec, int64_t end_time_usec);
  void SetCloseRuntime(const CalculatorContext& calculator_context,
                       int64_t start_time_usec, int64_t end_time_usec);
  void AddProcessSample(const CalculatorContext& calculator_context,
                        int64_t start_time_usec, int64_t end_time_usec);

  // Stream latency. Each returns the earliest source start of the call.
  int64_t AddStreamLatencies(const CalculatorContext& calculator_context,
                             int64_t start_time_usec, int64_t end_time_usec,
                             CalculatorProfile* calculator_profile);
  int64_t AddInputStreamTimeSamples(const CalculatorContext& calculator_context,
                                    int64_t start_time_usec,
                                    CalculatorProfile* calculator_profile);
  void AddPacketInfoForOutputPackets(const OutputStreamShardSet& outputs,
                                     int64_t produced_usec,
                                     int64_t source_start_usec);
  void AddPacketInfo(const TraceEvent& event);
  void AddPacketInfoInternal(const PacketId& packet_id, int64_t produced_usec,
                             int64_t source_start_usec);

  // Inserts `profile` under its name; a name added twice ends the process.
  void AddCalculatorProfile(CalculatorProfile profile) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Builds the profiles Initialize() left for their first read.
  void AddPendingProfiles() const ABSL_LOCKS_EXCLUDED(mutex_);

  // Trace log writing.
  bool IsTraceLogEnabled() const;
  bool IsPeriodicWriterEnabled() const;
  void RunPeriodicWriter(absl::Duration interval,
                         const std::shared_ptr<WriterTask>& task);
  absl::Status WriteProfileLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(write_mutex_);
  absl::Status CaptureProfileLocked(GraphProfile* result,
                                    PopulateGraphConfig populate_config)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(write_mutex_);

  ProfilerConfig config_;
  std::atomic<bool> is_initialized_{false};
  std::atomic<bool> profiling_active_{false};
  std::atomic<bool> tracing_active_{false};
  mutable ShardedMap<std::string, CalculatorProfile> calculator_profiles_;
  // With neither profiling nor stream latency on, the profiles are built
  // (empty) at their first read, named after the contracts of the validated
  // graph, or after these names when the contracts did not hold them.
  mutable std::atomic<bool> profiles_pending_{false};
  mutable std::vector<std::string> pending_profile_names_
      ABSL_GUARDED_BY(mutex_);
  PacketInfoTable packet_infos_;
  // Taken shared by every sample and read of the tables, exclusively by
  // Initialize() and Reset().
  mutable Mutex mutex_;
  std::unique_ptr<GraphTracer> tracer_;
  std::shared_ptr<Clock> time_source_;
  std::atomic<bool> log_writer_running_{false};
  // Serialises captures and trace log writes.
  Mutex write_mutex_;
  absl::Time last_capture_end_time_ ABSL_GUARDED_BY(write_mutex_) =
      absl::InfinitePast();
  int32_t last_log_index_ ABSL_GUARDED_BY(write_mutex_) = -1;
  const ValidatedGraphConfig* graph_config_ = nullptr;
  std::unique_ptr<GraphProfileBuilder> builder_;
  // Whether a periodic writer task is scheduled or running; the destructor
  // waits for it to end. Shared with the task, so that the task's last
  // release of its mutex never touches a destroyed profiler.
  struct WriterTask {
    Mutex mutex;
    CondVar ended;
    bool active ABSL_GUARDED_BY(mutex) = false;
  };
  const std::shared_ptr<WriterTask> writer_task_ =
      std::make_shared<WriterTask>();
};

// The type the graph and the calculator contexts hold; a GraphProfiler.
class ProfilingContext : public GraphProfiler {};

// Hands `event` to `context` unless it is null.
inline void LogEvent(ProfilingContext* context, const TraceEvent& event) {
  if (context != nullptr) context->LogEvent(event);
}

// Sets the canonical name of every node of `profile`'s configuration and
// lists them, by node id, as calculator_name of its first trace.
void AssignNodeNames(GraphProfile* profile);
// Clears the fields of `histogram` that hold their default value.
void CleanTimeHistogram(TimeHistogram* histogram);
// CleanTimeHistogram() on every histogram of every calculator profile,
// creating the three call histograms where absent.
void CleanCalculatorProfiles(GraphProfile* profile);
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_PROFILER_GRAPH_PROFILER_H_
