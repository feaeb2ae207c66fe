/*
 * Times the calls of a running graph's nodes, keeps run times and latency histograms per node, and
 * can trace events and write them to files. Initialize() comes first and only once; Start() then
 * switches recording on and may schedule a periodic writer, and Stop() switches it off and writes
 * the rest. A Scope around a node's call feeds both the tracer and the profiles, while infos
 * stored per packet carry a source's start time from node to node. write_mutex_ keeps captures
 * apart and is taken before mutex_, which covers the profiles; the writer task has its own mutex.
 */
#include "quorvanta/framework/profiler/graph_profiler.h"

#include <algorithm>
#include <fstream>
#include <ios>
#include <optional>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/substitute.h"
#include "glog/logging.h"
#include "quorvanta/framework/deps/monotonic_clock.h"
#include "quorvanta/framework/deps/ret_check.h"
#include "quorvanta/framework/deps/status_macros.h"
#include "quorvanta/framework/profiler/ostream_stream.h"
#include "quorvanta/framework/profiler/trace_log_directory.h"
#include "quorvanta/framework/tool/name_util.h"

namespace quorvanta {
namespace {
constexpr size_t kProfilerCapacity = 1000;
// CleanTimeHistogram() strips these two histogram defaults from a captured profile, so whoever
// reads one must take a missing field as these values. With both defaults a histogram is a single
// bin that counts every sample.
constexpr int64_t kDefaultIntervalSizeUsec = 1000000;
constexpr int64_t kDefaultNumIntervals = 1;
constexpr int kDefaultLogIntervalCount = 10;
constexpr int kDefaultLogFileCount = 2;
// Missing production records are reported for this many packets per process.
constexpr int kMaxMissingPacketInfoWarnings = 10;

// A positive configured value, or `default_value`: zero and negative values
// (which would give empty histograms or negative file indexes) are unset.
int64_t PositiveOr(int64_t value, int64_t default_value) {
  return value > 0 ? value : default_value;
}

// Ends the process when `found` (a lookup of `node_name`) found nothing:
// every node gets a profile at initialisation.
template <typename Iterator>
void CheckFound(const Iterator& found, const Iterator& end,
                const std::string& node_name) {
  CHECK(found != end) << "Calculator \"" << node_name
                      << "\" has not been added during initialization.";
}
}  // namespace

// --- Scope -------------------------------------------------------------

void GraphProfiler::Scope::Start() {
  started_ = true;
  // The clock is read even when recording is off, so that a Finish() that finds profiling switched
  // on in the meantime still has a true start time.
  start_time_usec_ = profiler_->TimeNowUsec();
  if (profiler_->tracing_active_.load(std::memory_order_relaxed) &&
      profiler_->tracer_ != nullptr) {
    profiler_->tracer_->LogInputEvents(event_type_, calculator_context_,
                                       absl::FromUnixMicros(start_time_usec_));
  }
}

// The flags are read anew here, so a Pause() during the call drops its sample. The outputs must
// still be in their queues, because AddPacketInfoForOutputPackets() reads them from there when
// stream latency is on.
void GraphProfiler::Scope::Finish() {
  const bool profiling =
      profiler_->profiling_active_.load(std::memory_order_relaxed);
  const bool tracing =
      profiler_->tracing_active_.load(std::memory_order_relaxed);
  const int64_t trace_end_usec =
      profiling || tracing ? profiler_->TimeNowUsec() : 0;
  if (profiling) {
    const int64_t end_time_usec = profiler_->TimeNowUsec();
    // Only these three calls have a place in a profile: Open and Close set a single run time,
    // Process adds to a histogram. Other event types reach just the tracer.
    switch (event_type_) {
      case GraphTrace::OPEN:
        profiler_->SetOpenRuntime(*calculator_context_, start_time_usec_,
                                  end_time_usec);
        break;
      case GraphTrace::PROCESS:
        profiler_->AddProcessSample(*calculator_context_, start_time_usec_,
                                    end_time_usec);
        break;
      case GraphTrace::CLOSE:
        profiler_->SetCloseRuntime(*calculator_context_, start_time_usec_,
                                   end_time_usec);
        break;
      default:
        break;
    }
  }
  if (profiler_->tracing_active_.load(std::memory_order_relaxed) &&
      profiler_->tracer_ != nullptr) {
    profiler_->tracer_->LogOutputEvents(event_type_, calculator_context_,
                                        absl::FromUnixMicros(trace_end_usec));
  }
}

// --- GraphProfileBuilder -------------------------------------------------

GraphProfiler::GraphProfileBuilder::GraphProfileBuilder(GraphProfiler* owner)
    : owner_(owner), name_pattern_(".*") {
  const std::string& filter = owner_->config_.calculator_filter();
  if (filter.empty()) return;
  RE2 pattern(filter);
  if (pattern.ok()) {
    name_pattern_ = std::move(pattern);
  } else {
    LOG(ERROR) << "calculator_filter \"" << filter
               << "\" is not a valid regular expression (" << pattern.error()
               << "); every calculator is kept.";
  }
}

bool GraphProfiler::GraphProfileBuilder::ProfileIncluded(
    const CalculatorProfile& profile) const {
  // The whole name has to match, not a part of it: the filter "Foo" leaves out a node named
  // "Foo_2", which "Foo.*" keeps.
  return RE2::FullMatch(profile.name(), name_pattern_);
}

// --- Set-up ----------------------------------------------------------------

GraphProfiler::GraphProfiler()
    : calculator_profiles_(kProfilerCapacity),
      packet_infos_(kProfilerCapacity),
      time_source_(MonotonicClock::CreateSynchronizedMonotonicClock()) {}

// Waits for the periodic writer, whose task uses this object. The writer sees the cleared flag
// only after its current sleep, so this can take up to an interval, and the executor must go on
// running the task until then.
GraphProfiler::~GraphProfiler() {
  log_writer_running_.store(false);
  MutexLock lock(&writer_task_->mutex);
  while (writer_task_->active) writer_task_->ended.Wait(&writer_task_->mutex);
}

void GraphProfiler::Initialize(
    const ValidatedGraphConfig& validated_graph_config) {
  WriterMutexLock lock(&mutex_);
  // Only the address is kept. AddPendingProfiles() and the captures read the configuration through
  // it later, so it must outlive them.
  graph_config_ = &validated_graph_config;
  CHECK(!is_initialized_.load())
      << "Cannot initialize the profiler for the same graph multiple times.";
  config_ = validated_graph_config.Config().profiler_config();
  const int64_t interval_size_usec = PositiveOr(
      config_.histogram_interval_size_usec(), kDefaultIntervalSizeUsec);
  const int64_t num_intervals =
      PositiveOr(config_.num_histogram_intervals(), kDefaultNumIntervals);
  if (config_.trace_enabled()) {
    tracer_ = std::make_unique<GraphTracer>(config_);
  }
  const CalculatorGraphConfig& graph_config = validated_graph_config.Config();
  // Validation gave every calculator's contract its canonical name.
  const std::vector<NodeTypeInfo>& infos =
      validated_graph_config.CalculatorInfos();
  // name_of() indexes the infos by node number, which needs exactly one info per node; otherwise
  // the names are computed from the configuration.
  const bool contracts_named =
      static_cast<int>(infos.size()) == graph_config.node_size();
  std::vector<std::string> computed_names;
  if (!contracts_named) computed_names = tool::CanonicalNodeNames(graph_config);
  auto name_of = [&](int i) -> const std::string& {
    return contracts_named ? infos[i].Contract().GetNodeName()
                           : computed_names[i];
  };
  if (!config_.enable_profiler() && !config_.enable_stream_latency()) {
    // Nothing is recorded into the profiles: they are built, empty, when
    // they are first read. A name given twice still fails here.
    absl::flat_hash_set<absl::string_view> seen;
    // The views point into the contracts or into computed_names, so that vector may be moved away
    // only after the loop.
    seen.reserve(graph_config.node_size());
    for (int i = 0; i < graph_config.node_size(); ++i) {
      CHECK(seen.insert(name_of(i)).second)
          << "Calculator \"" << name_of(i) << "\" has already been added.";
    }
    // Empty when the contracts hold the names.
    pending_profile_names_ = std::move(computed_names);
    profiles_pending_.store(true, std::memory_order_release);
  } else {
    for (int i = 0; i < graph_config.node_size(); ++i) {
      const CalculatorGraphConfig::Node& node = graph_config.node(i);
      CalculatorProfile profile;
      profile.set_name(name_of(i));
      InitializeTimeHistogram(interval_size_usec, num_intervals,
                              profile.mutable_process_runtime());
      // AddTimeSample() needs bins and an interval size, so whatever stream latency records into
      // has to be prepared under the same condition that later switches the recording.
      if (config_.enable_stream_latency()) {
        InitializeTimeHistogram(interval_size_usec, num_intervals,
                                profile.mutable_process_input_latency());
        InitializeTimeHistogram(interval_size_usec, num_intervals,
                                profile.mutable_process_output_latency());
        InitializeOutputStreams(node);
        InitializeInputStreams(node, interval_size_usec, num_intervals,
                               &profile);
      }
      AddCalculatorProfile(std::move(profile));
    }
  }
  // Built after config_ is set, because the constructor reads the calculator filter from it.
  builder_ = std::make_unique<GraphProfileBuilder>(this);
  is_initialized_.store(true);
}

// Needs mutex_ held for writing, as both callers do. The name is copied first because the profile
// is moved into the map and the failure message still needs it. A duplicate ends the process
// instead of merging two nodes into one profile.
void GraphProfiler::AddCalculatorProfile(CalculatorProfile profile) const {
  const std::string name = profile.name();
  const bool inserted =
      calculator_profiles_.insert({name, std::move(profile)}).second;
  CHECK(inserted) << "Calculator \"" << name << "\" has already been added.";
}

// Builds the profiles that Initialize() put off. The flag is tested without the lock for the
// common case and again under it, since another thread may have built them while this one waited.
// It takes mutex_ for writing, so no caller may hold that already.
void GraphProfiler::AddPendingProfiles() const {
  if (!profiles_pending_.load(std::memory_order_acquire)) return;
  WriterMutexLock lock(&mutex_);
  if (!profiles_pending_.load(std::memory_order_relaxed)) return;
  const int64_t interval_size_usec = PositiveOr(
      config_.histogram_interval_size_usec(), kDefaultIntervalSizeUsec);
  const int64_t num_intervals =
      PositiveOr(config_.num_histogram_intervals(), kDefaultNumIntervals);
  // Building is put off only when stream latency is disabled, so a process histogram is all these
  // profiles need.
  auto add = [&](const std::string& name) {
    CalculatorProfile profile;
    profile.set_name(name);
    InitializeTimeHistogram(interval_size_usec, num_intervals,
                            profile.mutable_process_runtime());
    AddCalculatorProfile(std::move(profile));
  };
  if (pending_profile_names_.empty()) {
    for (const NodeTypeInfo& info : graph_config_->CalculatorInfos()) {
      add(info.Contract().GetNodeName());
    }
  } else {
    for (const std::string& name : pending_profile_names_) add(name);
  }
  pending_profile_names_.clear();
  // Cleared last and with release order: a thread that sees false without taking the lock must
  // find the map complete.
  profiles_pending_.store(false, std::memory_order_release);
}

// Belongs before the run: start times, packet infos and the writer's deadline taken from an
// earlier clock are not converted.
void GraphProfiler::SetClock(const std::shared_ptr<Clock>& clock) {
  CHECK(clock != nullptr) << "GraphProfiler::SetClock() is called with a "
                             "nullptr.";
  WriterMutexLock lock(&mutex_);
  time_source_ = clock;
}

std::shared_ptr<Clock> GraphProfiler::GetClock() const { return time_source_; }

int64_t GraphProfiler::TimeNowUsec() const {
  return absl::ToUnixMicros(time_source_->TimeNow());
}

// Both numbers must be positive, as PositiveOr() makes them: AddTimeSample() divides by the
// interval size and clamps to the last bin, which needs at least one bin to exist.
void GraphProfiler::InitializeTimeHistogram(int64_t interval_size_usec,
                                            int64_t num_intervals,
                                            TimeHistogram* histogram) {
  histogram->set_interval_size_usec(interval_size_usec);
  histogram->set_num_intervals(num_intervals);
  histogram->mutable_count()->Resize(static_cast<int32_t>(num_intervals), 0);
  ResetTimeHistogram(histogram);
}

// Keeps the interval size and the number of bins, so the histogram can take new samples at once.
void GraphProfiler::ResetTimeHistogram(TimeHistogram* histogram) {
  histogram->set_total(0);
  for (int i = 0; i < histogram->count_size(); ++i) histogram->set_count(i, 0);
}

// Adds one elapsed time to the total and to its bin, the last bin taking all that lies beyond the
// range. With an interval size of 1000 and 3 bins, 2500 falls in bin 2, while 7200 gives 7 and is
// clamped to 2; the total still grows by the full 7200. A negative elapsed time is logged and left
// out, since it could give a negative bin.
void GraphProfiler::AddTimeSample(int64_t start_time_usec,
                                  int64_t end_time_usec,
                                  TimeHistogram* histogram) {
  if (end_time_usec < start_time_usec) {
    LOG(ERROR) << absl::Substitute(
        "end_time_usec ($0) is < start_time_usec ($1)", end_time_usec,
        start_time_usec);
    return;
  }
  const int64_t elapsed = end_time_usec - start_time_usec;
  histogram->set_total(histogram->total() + elapsed);
  int64_t bin = elapsed / histogram->interval_size_usec();
  bin = std::min<int64_t>(bin, histogram->count_size() - 1);
  histogram->set_count(bin, histogram->count(bin) + 1);
}

// Adds one stream profile per input, in the order of the tag map's ids.
// AddInputStreamTimeSamples() finds a stream's profile by position alone, so this order must be
// kept.
void GraphProfiler::InitializeInputStreams(
    const CalculatorGraphConfig::Node& node, int64_t interval_size_usec,
    int64_t num_intervals, CalculatorProfile* calculator_profile) {
  absl::StatusOr<std::shared_ptr<tool::TagMap>> tag_map =
      tool::TagMap::Create(node.input_stream());
  CHECK(tag_map.ok()) << tag_map.status();
  const std::set<int> back_edges = GetBackEdgeIds(node, **tag_map);
  const std::vector<std::string>& names = (*tag_map)->Names();
  for (int id = 0; id < static_cast<int>(names.size()); ++id) {
    StreamProfile* stream = calculator_profile->add_input_stream_profiles();
    stream->set_name(names[id]);
    stream->set_back_edge(back_edges.count(id) > 0);
    InitializeTimeHistogram(interval_size_usec, num_intervals,
                            stream->mutable_latency());
  }
}

void GraphProfiler::InitializeOutputStreams(
    const CalculatorGraphConfig::Node& /*node*/) {}

// Turns the back-edge entries of the node's input_stream_info into ids of the tag map. An entry
// that does not parse or matches no input ends the process; if it were passed over, that stream
// would be timed like a forward input.
std::set<int> GraphProfiler::GetBackEdgeIds(
    const CalculatorGraphConfig::Node& node,
    const tool::TagMap& input_tag_map) {
  std::set<int> ids;
  for (const InputStreamInfo& info : node.input_stream_info()) {
    if (!info.back_edge()) continue;
    std::string tag;
    int index = 0;
    CHECK(tool::ParseTagIndex(info.tag_index(), &tag, &index).ok())
        << "Cannot parse TAG or index for the backedge \"" << info.tag_index()
        << "\"";
    CHECK(0 <= index && index < input_tag_map.NumEntries(tag))
        << "The input_stream_info for tag \"" << tag << "\" (index " << index
        << ") does not match any input_stream.";
    ids.insert(input_tag_map.GetId(tag, index).value());
  }
  return ids;
}

// --- Recording ---------------------------------------------------------------

void GraphProfiler::SetOpenRuntime(const CalculatorContext& calculator_context,
                                   int64_t start_time_usec,
                                   int64_t end_time_usec) {
  // Taken shared, so that nodes on different threads record without waiting for each other, while
  // Reset() takes it exclusively and shuts them out. The flag is tested again because Pause() may
  // have come since Finish() looked.
  ReaderMutexLock lock(&mutex_);
  if (!profiling_active_.load()) return;
  const std::string& node_name = calculator_context.NodeName();
  auto found = calculator_profiles_.find(node_name);
  CheckFound(found, calculator_profiles_.end(), node_name);
  CalculatorProfile* profile = &found->second;
  profile->set_open_runtime(end_time_usec - start_time_usec);
  if (config_.enable_stream_latency()) {
    // Packets sent from Open need infos too, or the nodes that read them would find none. The
    // returned source start matters only for process samples.
    AddStreamLatencies(calculator_context, start_time_usec, end_time_usec,
                       profile);
  }
}

void GraphProfiler::SetCloseRuntime(const CalculatorContext& calculator_context,
                                    int64_t start_time_usec,
                                    int64_t end_time_usec) {
  ReaderMutexLock lock(&mutex_);
  if (!profiling_active_.load()) return;
  const std::string& node_name = calculator_context.NodeName();
  auto found = calculator_profiles_.find(node_name);
  CheckFound(found, calculator_profiles_.end(), node_name);
  CalculatorProfile* profile = &found->second;
  // Like the open run time, this is one value that a later call replaces, not a histogram.
  profile->set_close_runtime(end_time_usec - start_time_usec);
  if (config_.enable_stream_latency()) {
    AddStreamLatencies(calculator_context, start_time_usec, end_time_usec,
                       profile);
  }
}

void GraphProfiler::AddProcessSample(
    const CalculatorContext& calculator_context, int64_t start_time_usec,
    int64_t end_time_usec) {
  ReaderMutexLock lock(&mutex_);
  if (!profiling_active_.load()) return;
  const std::string& node_name = calculator_context.NodeName();
  auto found = calculator_profiles_.find(node_name);
  CheckFound(found, calculator_profiles_.end(), node_name);
  CalculatorProfile* profile = &found->second;
  AddTimeSample(start_time_usec, end_time_usec,
                profile->mutable_process_runtime());
  if (config_.enable_stream_latency()) {
    // Both latencies count from the source's start, one to the start of this call and one to its
    // end. With a source start of 100 and a call from 400 to 450, the samples are 300 and 350, and
    // the run time above is 50.
    const int64_t source_start_usec = AddStreamLatencies(
        calculator_context, start_time_usec, end_time_usec, profile);
    AddTimeSample(source_start_usec, start_time_usec,
                  profile->mutable_process_input_latency());
    AddTimeSample(source_start_usec, end_time_usec,
                  profile->mutable_process_output_latency());
  }
}

int64_t GraphProfiler::AddStreamLatencies(
    const CalculatorContext& calculator_context, int64_t start_time_usec,
    int64_t end_time_usec, CalculatorProfile* calculator_profile) {
  // The inputs come first, because the source start found there is stamped on the output packets;
  // that is how it travels down the graph.
  const int64_t source_start_usec = AddInputStreamTimeSamples(
      calculator_context, start_time_usec, calculator_profile);
  AddPacketInfoForOutputPackets(calculator_context.Outputs(), end_time_usec,
                                source_start_usec);
  return source_start_usec;
}

// Samples the latency of each known input packet and returns the earliest source start among them,
// or start_time_usec when none is earlier, so a node without inputs counts as a source. With a
// call starting at 500 and infos that say 300 and 420, the result is 300.
int64_t GraphProfiler::AddInputStreamTimeSamples(
    const CalculatorContext& calculator_context, int64_t start_time_usec,
    CalculatorProfile* calculator_profile) {
  static std::atomic<int> missing_warnings{0};
  const int64_t input_ts = calculator_context.InputTimestamp().Value();
  int64_t source_start_usec = start_time_usec;
  const InputStreamShardSet& inputs = calculator_context.Inputs();
  int port = -1;
  for (CollectionItemId id = inputs.BeginId(); id < inputs.EndId(); ++id) {
    // Counted before any input is skipped, so that an empty stream does not shift the later ones
    // onto the wrong profile.
    ++port;
    const InputStreamShard& input = inputs.Get(id);
    if (input.Value().IsEmpty()) continue;
    // A profile lists every input of the node; one that does not (the node
    // was not initialised for stream latency) records no stream samples.
    if (port >= calculator_profile->input_stream_profiles_size()) continue;
    StreamProfile* stream =
        calculator_profile->mutable_input_stream_profiles(port);
    // A back edge gives no latency sample and does not move the source start, so time spent going
    // round a loop stays out of both.
    if (stream->back_edge()) continue;
    // This key must equal the one stored when the packet was produced: the same stream name and
    // the same timestamp value.
    const PacketId packet_id{input.Name(), input_ts};
    const std::optional<PacketInfo> info = packet_infos_.Info(packet_id);
    if (!info.has_value()) {
      if (missing_warnings.fetch_add(1) < kMaxMissingPacketInfoWarnings) {
        LOG(WARNING) << "Expected packet info is missing for: "
                     << packet_id.DebugString();
      }
      continue;
    }
    AddTimeSample(info->produced_usec, start_time_usec,
                  stream->mutable_latency());
    source_start_usec = std::min(source_start_usec, info->source_start_usec);
  }
  return source_start_usec;
}

// Every packet of one call gets the same two times: produced at the end of the call, and the
// source start inherited from the call's inputs.
void GraphProfiler::AddPacketInfoForOutputPackets(
    const OutputStreamShardSet& outputs, int64_t produced_usec,
    int64_t source_start_usec) {
  for (CollectionItemId id = outputs.BeginId(); id < outputs.EndId(); ++id) {
    const OutputStreamShard& output = outputs.Get(id);
    for (const Packet& packet : *output.OutputQueue()) {
      AddPacketInfoInternal(PacketId{output.Name(), packet.Timestamp().Value()},
                            produced_usec, source_start_usec);
    }
  }
}

// Starts the latency chain for an added packet: it is its own source, so its produced time and its
// source start are the same.
void GraphProfiler::AddPacketInfo(const TraceEvent& event) {
  // Checked before the lock too, so that an idle profiler costs one read.
  if (!profiling_active_.load(std::memory_order_relaxed)) return;
  ReaderMutexLock lock(&mutex_);
  if (!profiling_active_.load()) return;
  if (!config_.enable_stream_latency()) return;
  const Timestamp ts = event.input_ts;
  // Allocated once and never freed, so the reference taken below stays valid even while the
  // process exits.
  static const std::string* const kNoName = new std::string();
  const std::string& name =
      event.stream_id != nullptr ? *event.stream_id : *kNoName;
  if (!ts.IsRangeValue()) {
    LOG(WARNING) << "Skipped adding packet info because the timestamp "
                 << ts.Value() << " for stream \"" << name
                 << "\" is not valid.";
    return;
  }
  // With this option the timestamp itself is taken as the microsecond of production. Latencies
  // then make sense only if the timestamps are on the same time scale as time_source_.
  const int64_t produced_usec = config_.use_packet_timestamp_for_added_packet()
                                    ? ts.Value()
                                    : TimeNowUsec();
  AddPacketInfoInternal(PacketId{name, ts.Value()}, produced_usec,
                        produced_usec);
}

void GraphProfiler::AddPacketInfoInternal(const PacketId& packet_id,
                                          int64_t produced_usec,
                                          int64_t source_start_usec) {
  packet_infos_.Emplace(packet_id,
                        PacketInfo{0, produced_usec, source_start_usec});
}

// The two GPU event types keep the time they came with; other events are stamped from the
// profiler's clock, on a copy because the argument is const. The packet info is added even without
// a tracer, since latency profiles do not depend on tracing.
void GraphProfiler::LogEventSlow(const TraceEvent& event) {
  if (tracer_ != nullptr) {
    if (event.event_type == GraphTrace::GPU_TASK ||
        event.event_type == GraphTrace::GPU_CALIBRATION) {
      tracer_->LogEvent(event);
    } else {
      TraceEvent stamped = event;
      stamped.event_time = time_source_->TimeNow();
      tracer_->LogEvent(stamped);
    }
  }
  if (IsAddedPacketEvent(event)) AddPacketInfo(event);
}

// --- Switching -------------------------------------------------------------

void GraphProfiler::Pause() {
  // Only the flags change: samples already recorded stay for the next capture, and a recorder past
  // its check still finishes.
  profiling_active_.store(false);
  tracing_active_.store(false);
}

void GraphProfiler::Resume() {
  // Each switch returns to its configured value. Stream latency depends on enable_profiler() as
  // well, since its recorders test profiling_active_.
  profiling_active_.store(config_.enable_profiler());
  tracing_active_.store(config_.trace_enabled());
}

bool GraphProfiler::IsTraceLogEnabled() const {
  return config_.trace_enabled() && !config_.trace_log_disabled();
}

bool GraphProfiler::IsPeriodicWriterEnabled() const {
  // An interval of exactly -1 microsecond turns periodic writing off; Stop() still writes the log.
  return IsTraceLogEnabled() && tracer_ != nullptr &&
         tracer_->GetTraceLogInterval() != absl::Microseconds(-1);
}

absl::Status GraphProfiler::Start(Executor* executor) {
  Resume();
  if (!tracing_active_.load() || !IsPeriodicWriterEnabled() ||
      executor == nullptr) {
    return absl::OkStatus();
  }
  // Asked for here to log it and to fail the start if there is no path; WriteProfileLocked() works
  // it out again for each write.
  QUORVANTA_ASSIGN_OR_RETURN(const std::string trace_log_path,
                             GetTraceLogPath());
  LOG(INFO) << "trace_log_path: " << trace_log_path;
  {
    // RunPeriodicWriter() decides whether to end under this same mutex. It either sees the raised
    // flag and goes on, or has already cleared active and a new task is scheduled, so two writers
    // never run at once.
    MutexLock lock(&writer_task_->mutex);
    // A writer of an earlier run that has not ended yet keeps running.
    log_writer_running_.store(true);
    if (writer_task_->active) return absl::OkStatus();
    writer_task_->active = true;
  }
  const absl::Duration interval = tracer_->GetTraceLogInterval();
  // The closure holds its own reference to the task, so the mutex and the active flag outlive the
  // profiler. Its use of this is covered by the destructor, which waits until active is false.
  executor->Schedule([this, interval, task = writer_task_] {
    RunPeriodicWriter(interval, task);
  });
  return absl::OkStatus();
}

void GraphProfiler::RunPeriodicWriter(absl::Duration interval,
                                      const std::shared_ptr<WriterTask>& task) {
  absl::Time deadline = time_source_->TimeNow() + interval;
  while (true) {
    {
      // Decided under the task mutex, so that a Start() that sees the task
      // active can count on it to go on.
      // Once `active` is false the profiler may be gone: only `task` is
      // used from then on.
      MutexLock lock(&task->mutex);
      if (!log_writer_running_.load()) {
        task->active = false;
        task->ended.SignalAll();
        return;
      }
    }
    time_source_->SleepUntil(deadline);
    // Set before the write, so that writing time does not add to the interval: with 500 ms, a
    // wake-up at 1000 and a write of 80 ms, the next is due at 1500, not 1580.
    deadline = time_source_->TimeNow() + interval;
    // Stop() may have come during the sleep, and it writes the rest itself. A failed write does
    // not end the loop; the next interval tries again.
    if (log_writer_running_.load()) WriteProfile().IgnoreError();
  }
}

absl::Status GraphProfiler::Stop() {
  log_writer_running_.store(false);
  // Pausing first also clears tracing_active_, which WriteProfileLocked() tests, so this last
  // profile is written even if its trace is empty.
  Pause();
  if (IsTraceLogEnabled()) return WriteProfile();
  return absl::OkStatus();
}

// Zeroes the histograms after a capture has copied them, so that the next one starts from nothing.
// Open and close run times are left as they are.
void GraphProfiler::Reset() {
  WriterMutexLock lock(&mutex_);
  // Profiles still to be built start out reset.
  if (profiles_pending_.load(std::memory_order_relaxed)) return;
  for (auto it = calculator_profiles_.begin(); it != calculator_profiles_.end();
       ++it) {
    CalculatorProfile& profile = it->second;
    // Histograms a profile does not have (latencies when stream latency is
    // off) are not created here.
    if (profile.has_process_runtime()) {
      ResetTimeHistogram(profile.mutable_process_runtime());
    }
    if (profile.has_process_input_latency()) {
      ResetTimeHistogram(profile.mutable_process_input_latency());
    }
    if (profile.has_process_output_latency()) {
      ResetTimeHistogram(profile.mutable_process_output_latency());
    }
    for (StreamProfile& stream : *profile.mutable_input_stream_profiles()) {
      ResetTimeHistogram(stream.mutable_latency());
    }
  }
}

// --- Capture -----------------------------------------------------------------

absl::Status GraphProfiler::GetCalculatorProfiles(
    std::vector<CalculatorProfile>* profiles) const {
  // Has to come before the shared lock: it may take mutex_ exclusively, which would deadlock if
  // this thread already held it.
  AddPendingProfiles();
  ReaderMutexLock lock(&mutex_);
  RET_CHECK(is_initialized_.load())
      << "GetCalculatorProfiles can only be called after Initialize()";
  for (auto it = calculator_profiles_.begin(); it != calculator_profiles_.end();
       ++it) {
    profiles->push_back(it->second);
  }
  return absl::OkStatus();
}

absl::Status GraphProfiler::CaptureProfile(
    GraphProfile* result, PopulateGraphConfig populate_config) {
  // Held for the whole capture, so that two callers cannot take the same trace window or reset the
  // histograms between each other's steps.
  MutexLock lock(&write_mutex_);
  return CaptureProfileLocked(result, populate_config);
}

absl::Status GraphProfiler::CaptureProfileLocked(
    GraphProfile* result, PopulateGraphConfig populate_config) {
  // The window ends the configured margin before now, and the next window starts at that end. With
  // a margin of 200 and a capture at 5000 it closes at 4800, and later events are left to the next
  // capture.
  const absl::Time end = time_source_->TimeNow() -
                         absl::Microseconds(config_.trace_log_margin_usec());
  if (tracer_ != nullptr) {
    GraphTrace* trace = result->add_graph_trace();
    if (config_.trace_log_instant_events()) {
      tracer_->GetLog(last_capture_end_time_, end, trace);
    } else {
      tracer_->GetTrace(last_capture_end_time_, end, trace);
    }
  }
  last_capture_end_time_ = end;
  std::vector<CalculatorProfile> profiles;
  const absl::Status status = GetCalculatorProfiles(&profiles);
  for (CalculatorProfile& profile : profiles) {
    if (builder_ == nullptr || builder_->ProfileIncluded(profile)) {
      *result->add_calculator_profiles() = std::move(profile);
    }
  }
  Reset();
  CleanCalculatorProfiles(result);
  if (populate_config == PopulateGraphConfig::kFull &&
      graph_config_ != nullptr) {
    *result->mutable_config() = graph_config_->Config();
    AssignNodeNames(result);
  }
  return status;
}

// Returns a prefix, not a file name: WriteProfileLocked() appends a file number and ".binarypb".
// The directory "/tmp" gives "/tmp/quorvanta_trace_", and so a file such as
// "/tmp/quorvanta_trace_0.binarypb".
absl::StatusOr<std::string> GraphProfiler::GetTraceLogPath() {
  if (!IsTraceLogEnabled()) {
    return absl::InternalError(
        "Trace log writing is disabled, unable to get trace_log_path.");
  }
  if (config_.trace_log_path().empty()) {
    QUORVANTA_ASSIGN_OR_RETURN(const std::string directory,
                               GetDefaultTraceLogDirectory());
    return absl::StrCat(directory, "/quorvanta_trace_");
  }
  return config_.trace_log_path();
}

absl::Status GraphProfiler::WriteProfile() {
  MutexLock lock(&write_mutex_);
  return WriteProfileLocked();
}

absl::Status GraphProfiler::WriteProfileLocked() {
  if (config_.trace_log_disabled()) return absl::OkStatus();
  QUORVANTA_ASSIGN_OR_RETURN(const std::string trace_log_path,
                             GetTraceLogPath());
  const int64_t per_file =
      PositiveOr(config_.trace_log_interval_count(), kDefaultLogIntervalCount);
  const int64_t file_count =
      PositiveOr(config_.trace_log_count(), kDefaultLogFileCount);
  GraphProfile profile;
  // write_mutex_ is already held, so this must be the locked variant; CaptureProfile() would lock
  // it a second time.
  QUORVANTA_RETURN_IF_ERROR(
      CaptureProfileLocked(&profile, PopulateGraphConfig::kNo));
  // While tracing is on, a profile whose trace holds no events is not written and uses up no log
  // index.
  if (tracing_active_.load() && profile.graph_trace_size() > 0 &&
      profile.graph_trace(profile.graph_trace_size() - 1)
              .calculator_trace_size() == 0) {
    return absl::OkStatus();
  }
  ++last_log_index_;
  const int64_t n = last_log_index_;
  // Each run of per_file indexes shares a file, and the files are reused in turn. With 10 per file
  // and 2 files, indexes 10 to 19 go to file 1 and 20 to 29 to file 0, which is emptied at index
  // 20.
  const bool new_file = n % per_file == 0;
  // The profile that begins a file carries the configuration and the ones appended do not.
  // Protobuf parses concatenated messages as one merged message, so such a file reads as a single
  // GraphProfile.
  if (new_file && graph_config_ != nullptr) {
    *profile.mutable_config() = graph_config_->Config();
    AssignNodeNames(&profile);
  }
  const std::string file_name =
      absl::StrCat(trace_log_path, (n / per_file) % file_count, ".binarypb");
  std::ofstream file(file_name, new_file ? std::ios::binary | std::ios::trunc
                                         : std::ios::binary | std::ios::app);
  RET_CHECK(file.is_open())
      << "Could not write binary GraphProfile to: " << file_name;
  {
    OstreamStream out(&file);
    RET_CHECK(profile.SerializeToZeroCopyStream(&out))
        << "Could not write binary GraphProfile to: " << file_name;
  }
  // The last block is written as the adapter ends; a failure there must not
  // pass for a written profile.
  file.close();
  RET_CHECK(!file.fail()) << "Could not write binary GraphProfile to: "
                          << file_name;
  return absl::OkStatus();
}

std::unique_ptr<GlProfilingHelper> GraphProfiler::CreateGlProfilingHelper() {
  if (!config_.trace_enabled()) return nullptr;
  // The helper shares ownership of the profiler, so the profiler must itself be held by a
  // shared_ptr by now.
  return std::make_unique<GlProfilingHelper>(shared_from_this());
}

// --- Profile clean-up
// ---------------------------------------------------------

void AssignNodeNames(GraphProfile* profile) {
  CalculatorGraphConfig* config = profile->mutable_config();
  GraphTrace* trace = profile->graph_trace_size() > 0
                          ? profile->mutable_graph_trace(0)
                          : nullptr;
  // The list is rebuilt in node order, so that entry i names node i; entries left in it would
  // shift the rest. Only the first trace gets names, and the node names in the configuration are
  // overwritten with the canonical ones.
  if (trace != nullptr) trace->clear_calculator_name();
  const std::vector<std::string> names = tool::CanonicalNodeNames(*config);
  for (int i = 0; i < config->node_size(); ++i) {
    config->mutable_node(i)->set_name(names[i]);
    if (trace != nullptr) trace->add_calculator_name(names[i]);
  }
}

// Each field is judged by itself: with an interval size of 1000 and one interval, only
// num_intervals is cleared.
void CleanTimeHistogram(TimeHistogram* histogram) {
  if (histogram->num_intervals() == kDefaultNumIntervals) {
    histogram->clear_num_intervals();
  }
  if (histogram->interval_size_usec() == kDefaultIntervalSizeUsec) {
    histogram->clear_interval_size_usec();
  }
}

// For captured copies only: the stored histograms must keep their interval size, by which
// AddTimeSample() divides.
void CleanCalculatorProfiles(GraphProfile* profile) {
  for (CalculatorProfile& calculator :
       *profile->mutable_calculator_profiles()) {
    CleanTimeHistogram(calculator.mutable_process_runtime());
    CleanTimeHistogram(calculator.mutable_process_input_latency());
    CleanTimeHistogram(calculator.mutable_process_output_latency());
    for (StreamProfile& stream : *calculator.mutable_input_stream_profiles()) {
      CleanTimeHistogram(stream.mutable_latency());
    }
  }
}
}  // namespace quorvanta
