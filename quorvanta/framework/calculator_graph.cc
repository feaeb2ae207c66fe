/*
 * Builds a calculator graph from a configuration, runs it on a scheduler and gathers its errors.
 * Initialization validates the configuration and then creates executors, side packets, streams and
 * nodes, each step using what the previous one made; observers and pollers are attached next, and
 * a run follows as StartRun(), adding packets, closing the inputs and WaitUntilDone(). Preparing a
 * run gives nodes and streams callbacks into the graph, through which they report errors, ask to
 * be scheduled and tell when a queue turns full or not full. Those queue reports maintain, under
 * full_input_streams_mutex_, one set of full streams per source, and a source or graph input
 * stream whose set is not empty is held back. Failures reported from callbacks collect in one list
 * under error_mutex_, which ends up as the run's combined status and is emptied when the run is
 * cleaned up.
 */
#include "quorvanta/framework/calculator_graph.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "absl/base/attributes.h"
#include "absl/base/optimization.h"
#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/substitute.h"
#include "glog/logging.h"
#include "quorvanta/framework/application_thread_executor.h"
#include "quorvanta/framework/calculator_node.h"
#include "quorvanta/framework/deps/cpu_util.h"
#include "quorvanta/framework/deps/framework_registries.h"
#include "quorvanta/framework/deps/ret_check.h"
#include "quorvanta/framework/deps/status_builder.h"
#include "quorvanta/framework/deps/status_macros.h"
#include "quorvanta/framework/output_side_packet_impl.h"
#include "quorvanta/framework/packet_generator_graph.h"
#include "quorvanta/framework/profiler/graph_profiler.h"
#include "quorvanta/framework/quorvanta_options.pb.h"
#include "quorvanta/framework/scheduler.h"
#include "quorvanta/framework/status_handler.h"
#include "quorvanta/framework/thread_pool_executor.h"
#include "quorvanta/framework/tool/fill_packet_set.h"
#include "quorvanta/framework/tool/status_util.h"
#include "quorvanta/framework/tool/tag_map.h"

namespace quorvanta {
namespace {
// The failure of the schedule callback's check on its context, out of line:
// the callback runs for every invocation.
[[noreturn]] ABSL_ATTRIBUTE_NOINLINE ABSL_ATTRIBUTE_COLD void
FailMissingCalculatorContext() {
  LOG(FATAL) << "Check failed: calculator_context ";
  std::abort();  // Not reached: a fatal log line ends the process.
}

// The schedule callback while some source is throttled, out of line: the
// callback's usual answer (nothing throttled) then needs no frame.
ABSL_ATTRIBUTE_NOINLINE void ScheduleUnlessThrottled(
    CalculatorGraph* graph, CalculatorNode* node,
    CalculatorContext* calculator_context) {
  // The caller saw a nonzero count of throttled sources, which may concern other nodes, so this
  // asks about this node. A throttled node is not queued here; UpdateThrottledSources() collects
  // it for scheduling once its last full stream has room again.
  if (!graph->IsNodeThrottled(node->Id())) {
    node->GetSchedulerQueue()->AddNode(node, calculator_context);
  }
}

// At most this many errors are kept per run.
constexpr int kMaxNumAccumulatedErrors = 1000;
// The queue limit used when the configuration's max_queue_size is 0.
constexpr int kDefaultMaxQueueSize = 100;
// The executor type that runs the default executor's tasks on the
// application threads that wait on the graph.
constexpr char kApplicationThreadExecutorType[] = "ApplicationThreadExecutor";
// The prefix of the status a run returns. Errors reported by a failed packet add use "Graph has
// errors: " instead, so the two origins can be told apart in a message.
constexpr char kRunErrorPrefix[] = "CalculatorGraph::Run() failed in Run: ";
}  // namespace

// Creates the parts that must exist before there is a configuration: SetExecutor() already passes
// executors to the scheduler, and validation and node setup later receive the services and the
// profiler.
CalculatorGraph::CalculatorGraph()
    : packet_generator_graph_(std::make_unique<PacketGeneratorGraph>()),
      counter_factory_(std::make_unique<BasicCounterFactory>()),
      profiler_(std::make_shared<ProfilingContext>()),
      scheduler_(std::make_unique<internal::Scheduler>(this)) {}

// A constructor has no status to return, so a failure is logged and initialized_ stays false. The
// object can still be destroyed, and StartRun() on it reports that the graph is not initialized.
CalculatorGraph::CalculatorGraph(CalculatorGraphConfig config)
    : CalculatorGraph() {
  absl::Status status = Initialize(std::move(config));
  if (!status.ok()) {
    LOG(ERROR) << "CalculatorGraph initialization failed: " << status;
  }
}

CalculatorGraph::~CalculatorGraph() {
  // A run that was started and not waited for is cancelled and cleaned up
  // while everything it calls back into still exists.
  if (run_in_progress_) {
    // Cancelling comes before waiting because the wait could otherwise depend on sources still
    // producing or on graph input streams that nobody will close any more.
    Cancel();
    absl::Status status = WaitUntilDone();
    VLOG(1) << "Run ended by the graph's destruction: " << status;
  }
  // The profiler's periodic output must stop using the executors before
  // they go away.
  absl::Status status = profiler_->Stop();
  // A destructor cannot return the error, so it ends in the log.
  if (!status.ok()) {
    LOG(ERROR) << "During graph destruction: " << status;
  }
  // The scheduler goes first (it cancels and waits for a run in progress),
  // while everything it calls back into still exists.
  scheduler_.reset();
}

// ---------------------------------------------------------------------------
// Executors.

bool CalculatorGraph::IsReservedExecutorName(const std::string& name) {
  return ValidatedGraphConfig::IsReservedExecutorName(name);
}

// Must precede Initialize(), which looks at the executors registered so far and creates the ones
// still missing. The empty name stands for the default executor.
absl::Status CalculatorGraph::SetExecutor(const std::string& name,
                                          std::shared_ptr<Executor> executor) {
  RET_CHECK(!initialized_)
      << "SetExecutor can only be called before Initialize()";
  if (IsReservedExecutorName(name)) {
    return InvalidArgumentErrorBuilder(QUORVANTA_LOC)
           << "\"" << name << "\" is a reserved executor name.";
  }
  return SetExecutorInternal(name, std::move(executor));
}

absl::Status CalculatorGraph::SetExecutorInternal(
    const std::string& name, std::shared_ptr<Executor> executor) {
  // The map receives a copy of the shared pointer, so `executor` is still valid for the comparison
  // and the raw pointers below. The map's copy is the owner that keeps the object alive while the
  // scheduler uses the raw pointer.
  auto [it, inserted] = executors_.emplace(name, executor);
  if (!inserted) {
    // Registering the same object twice under one name succeeds without telling the scheduler
    // again; a different object under a used name is an error and leaves the first one in place.
    if (it->second == executor) return absl::OkStatus();
    return AlreadyExistsErrorBuilder(QUORVANTA_LOC)
           << "SetExecutor must be called only once for the executor \"" << name
           << "\"";
  }
  if (name.empty()) {
    scheduler_->SetExecutor(executor.get());
    return absl::OkStatus();
  }
  return scheduler_->SetNonDefaultExecutor(name, executor.get());
}

// Settles where each configured executor comes from: supplied by the application, created from the
// registry by its type, or, for the default one, a thread pool or the application's own threads.
// The default executor is made after the loop, when it is known whether one of these ways has
// already provided it.
absl::Status CalculatorGraph::InitializeExecutors() {
  const ThreadPoolExecutorOptions* default_executor_options = nullptr;
  bool use_application_thread = false;
  for (const ExecutorConfig& executor_config :
       validated_graph_->Config().executor()) {
    const std::string& name = executor_config.name();
    const std::string& type = executor_config.type();
    if (executors_.count(name) > 0) {
      // An entry without a type merely declares an executor that the application supplies. With a
      // type there would be two sources for one executor, which is refused.
      if (type.empty()) continue;
      return InvalidArgumentErrorBuilder(QUORVANTA_LOC)
             << "ExecutorConfig for \"" << name
             << "\" has a \"type\" field but is also provided to the graph "
                "with a CalculatorGraph::SetExecutor() call.";
    }
    if (name.empty()) {
      if (type.empty()) {
        // Keeps a pointer into the configuration instead of creating the pool at once.
        // validated_graph_ owns that configuration, so the pointer outlives this function's use of
        // it.
        default_executor_options = &executor_config.options().GetExtension(
            ThreadPoolExecutorOptions::ext);
        continue;
      }
      if (type == kApplicationThreadExecutorType) {
        use_application_thread = true;
        continue;
      }
    } else if (type.empty()) {
      return InvalidArgumentErrorBuilder(QUORVANTA_LOC)
             << "ExecutorConfig for \"" << name
             << "\" does not have a \"type\" field. The executor \"" << name
             << "\" must be provided to the graph with a "
                "CalculatorGraph::SetExecutor() call.";
    }
    QUORVANTA_ASSIGN_OR_RETURN(
        Executor * executor,
        ExecutorRegistry::CreateByNameInNamespace(
            validated_graph_->Package(), type, executor_config.options()));
    // The name is new here, so registering it cannot fail.
    absl::Status registered =
        SetExecutorInternal(name, std::shared_ptr<Executor>(executor));
    CHECK(registered.ok()) << registered;
  }
  // Still missing when the application set no default executor and the configuration gave none a
  // type that the registry created. A configuration with no executor entries at all also ends
  // here, with null options and thus an automatic thread count.
  if (executors_.count("") == 0) {
    QUORVANTA_RETURN_IF_ERROR(InitializeDefaultExecutor(
        default_executor_options, use_application_thread));
  }
  return absl::OkStatus();
}

absl::Status CalculatorGraph::InitializeDefaultExecutor(
    const ThreadPoolExecutorOptions* default_executor_options,
    bool use_application_thread) {
  if (use_application_thread) {
    // Remembered beyond this call: the packet generators then get no executor, and PrepareForRun()
    // skips its check of the default executor.
    use_application_thread_ = true;
    return SetExecutorInternal(
        "", std::make_shared<internal::ApplicationThreadExecutor>(
                scheduler_.get()));
  }
  int num_threads = default_executor_options == nullptr
                        ? 0
                        : default_executor_options->num_threads();
  // Both 0 and -1 ask for an automatic count: as many threads as there are nodes or generators,
  // whichever is more, capped by the cores. With 8 cores, 3 nodes and 1 generator this is min(8,
  // max(3, 1, 1)) = 3; with 20 nodes it is 8. The 1 keeps a thread for a graph without nodes and
  // generators.
  if (num_threads == 0 || num_threads == -1) {
    const CalculatorGraphConfig& config = validated_graph_->Config();
    num_threads = std::min(
        NumCPUCores(),
        std::max({config.node_size(), config.packet_generator_size(), 1}));
  }
  return CreateDefaultThreadPool(default_executor_options, num_threads);
}

absl::Status CalculatorGraph::CreateDefaultThreadPool(
    const ThreadPoolExecutorOptions* default_executor_options,
    int num_threads) {
  QuorvantaOptions extendable_options;
  ThreadPoolExecutorOptions* options =
      extendable_options.MutableExtension(ThreadPoolExecutorOptions::ext);
  if (default_executor_options != nullptr) {
    *options = *default_executor_options;
  }
  // Set after the copy so that the computed count replaces the configured 0 or -1 while the other
  // configured options are kept.
  options->set_num_threads(num_threads);
  QUORVANTA_ASSIGN_OR_RETURN(Executor * executor,
                             ThreadPoolExecutor::Create(extendable_options));
  return SetExecutorInternal("", std::shared_ptr<Executor>(executor));
}

// ---------------------------------------------------------------------------
// Initialization.

absl::Status CalculatorGraph::Initialize(CalculatorGraphConfig input_config) {
  return Initialize(std::move(input_config), {});
}

// Validation receives service_manager_, so a service it should see must be set with
// SetServicePacket() before this call.
absl::Status CalculatorGraph::Initialize(
    CalculatorGraphConfig input_config,
    const std::map<std::string, Packet>& side_packets) {
  auto validated_graph = std::make_unique<ValidatedGraphConfig>();
  QUORVANTA_RETURN_IF_ERROR(validated_graph->Initialize(
      std::move(input_config), /*graph_registry=*/nullptr,
      /*graph_options=*/nullptr, &service_manager_));
  return Initialize(std::move(validated_graph), side_packets);
}

absl::Status CalculatorGraph::Initialize(
    const std::vector<CalculatorGraphConfig>& configs,
    const std::vector<CalculatorGraphTemplate>& templates,
    const std::map<std::string, Packet>& side_packets,
    const std::string& graph_type, const CalculatorGraphConfig::Node* options) {
  auto validated_graph = std::make_unique<ValidatedGraphConfig>();
  QUORVANTA_RETURN_IF_ERROR(validated_graph->Initialize(
      configs, templates, graph_type, options, &service_manager_));
  return Initialize(std::move(validated_graph), side_packets);
}

// The other overloads end here. It takes ownership of the validated configuration, which the
// nodes, the generator graph and the throttling code then refer to for the graph's whole life.
absl::Status CalculatorGraph::Initialize(
    std::unique_ptr<ValidatedGraphConfig> validated_graph,
    const std::map<std::string, Packet>& side_packets) {
  RET_CHECK(!initialized_) << "CalculatorGraph can be initialized only once.";
  RET_CHECK(validated_graph->Initialized())
      << "validated_graph is not initialized.";
  validated_graph_ = std::move(validated_graph);
  // Node IDs below this count are calculators; IDs from it upwards are the virtual nodes of the
  // graph input streams. The throttling code relies on that split.
  num_calculators_ =
      static_cast<int>(validated_graph_->CalculatorInfos().size());

  // The order is fixed by what each step hands on: the generator graph is given the default
  // executor, and the nodes are given the arrays of side packets and stream managers, which must
  // therefore exist before them.
  QUORVANTA_RETURN_IF_ERROR(InitializeExecutors());
  QUORVANTA_RETURN_IF_ERROR(InitializePacketGeneratorGraph(side_packets));
  QUORVANTA_RETURN_IF_ERROR(InitializeStreams());
  QUORVANTA_RETURN_IF_ERROR(InitializeCalculatorNodes());
  profiler_->Initialize(*validated_graph_);
  // Set last, so a failure in an earlier step leaves the graph refusing observers, pollers and
  // runs.
  initialized_ = true;
  return absl::OkStatus();
}

absl::Status CalculatorGraph::InitializePacketGeneratorGraph(
    const std::map<std::string, Packet>& side_packets) {
  const std::vector<EdgeInfo>& side_packet_infos =
      validated_graph_->OutputSidePacketInfos();
  // Without output side packets the array pointer stays null. Code that walks the array must take
  // its length from OutputSidePacketInfos(), as PrepareForRun() does.
  if (!side_packet_infos.empty()) {
    output_side_packets_ =
        std::make_unique<OutputSidePacketImpl[]>(side_packet_infos.size());
    for (size_t i = 0; i < side_packet_infos.size(); ++i) {
      QUORVANTA_RETURN_IF_ERROR(output_side_packets_[i].Initialize(
          side_packet_infos[i].name, side_packet_infos[i].packet_type));
    }
  }
  // Stays null for the application thread executor: its tasks run on application threads that wait
  // on the graph, and no thread is waiting while the graph is still being initialized.
  Executor* default_executor = nullptr;
  if (!use_application_thread_) {
    auto it = executors_.find("");
    CHECK(it != executors_.end()) << "The default executor must exist.";
    default_executor = it->second.get();
  }
  return packet_generator_graph_->Initialize(validated_graph_.get(),
                                             default_executor, side_packets);
}

absl::Status CalculatorGraph::InitializeStreams() {
  // The type given to observers and pollers, which accept packets whatever their stream's type is.
  // They hold its address, so it lives in the graph.
  any_packet_type_.SetAny();

  const std::vector<EdgeInfo>& input_infos =
      validated_graph_->InputStreamInfos();
  // An array of fixed size, because nodes keep pointers into it and ProducerOf() turns a manager's
  // address back into its index. Moving or regrowing it would break both.
  input_stream_managers_ =
      std::make_unique<InputStreamManager[]>(input_infos.size());
  for (size_t i = 0; i < input_infos.size(); ++i) {
    QUORVANTA_RETURN_IF_ERROR(input_stream_managers_[i].Initialize(
        input_infos[i].name, input_infos[i].packet_type,
        input_infos[i].back_edge));
  }

  const std::vector<EdgeInfo>& output_infos =
      validated_graph_->OutputStreamInfos();
  // The producer of each node input stream, looked up once: every full or
  // not-full transition of a queue needs it.
  num_input_stream_managers_ = input_infos.size();
  input_stream_producers_ = std::make_unique<int[]>(input_infos.size());
  for (size_t i = 0; i < input_infos.size(); ++i) {
    // The index of the output stream that feeds this input, negative if there is none. If input 4
    // has upstream 2 and output stream 2 belongs to node 5, entry 4 becomes 5; an input without
    // upstream gets -1.
    const int upstream = input_infos[i].upstream;
    input_stream_producers_[i] =
        upstream < 0 ? -1 : output_infos[upstream].parent_node.index;
  }
  output_stream_managers_ =
      std::make_unique<OutputStreamManager[]>(output_infos.size());
  for (size_t i = 0; i < output_infos.size(); ++i) {
    QUORVANTA_RETURN_IF_ERROR(output_stream_managers_[i].Initialize(
        output_infos[i].name, output_infos[i].packet_type));
  }

  QUORVANTA_ASSIGN_OR_RETURN(
      std::shared_ptr<tool::TagMap> input_tag_map,
      tool::TagMap::Create(validated_graph_->Config().input_stream()));
  // The graph input streams are numbered after the calculators, in the order of the tag map. With
  // 3 calculators and 2 graph input streams they get the IDs 3 and 4, and PrepareForRun() makes 5
  // sets of full streams to match.
  const int num_calculators = NumCalculators();
  int graph_input_index = 0;
  for (const std::string& stream_name : input_tag_map->Names()) {
    RET_CHECK(!graph_input_streams_.contains(stream_name))
        << "CalculatorGraph Initialization failed, graph input stream \""
        << stream_name << "\" was specified twice.";
    const int output_stream_index =
        validated_graph_->OutputStreamIndex(stream_name);
    RET_CHECK_LE(0, output_stream_index);
    const EdgeInfo& edge_info = output_infos[output_stream_index];
    RET_CHECK(NodeTypeInfo::NodeType::GRAPH_INPUT_STREAM ==
              edge_info.parent_node.type);
    auto stream = std::make_unique<GraphInputStream>(
        &output_stream_managers_[output_stream_index],
        num_calculators + graph_input_index);
    // Collects the packet types of the node inputs fed directly by this stream; inputs without a
    // type are skipped.
    for (const EdgeInfo& input_info : input_infos) {
      if (input_info.upstream == output_stream_index &&
          input_info.packet_type != nullptr) {
        stream->AddConsumerType(input_info.packet_type);
      }
    }
    graph_input_streams_[stream_name] = std::move(stream);
    ++graph_input_index;
  }
  // A graph with one input stream finds it by one name compare.
  if (graph_input_streams_.size() == 1 &&
      graph_input_stream_lookup_fast_path_.load(std::memory_order_relaxed)) {
    // The pointer stays valid because the map keeps its streams for the rest of the graph's life.
    // The switch is read just here, so changing it later does not affect a graph that is already
    // initialized.
    only_graph_input_stream_name_ = graph_input_streams_.begin()->first;
    only_graph_input_stream_ = graph_input_streams_.begin()->second.get();
  }

  // This replaces a mode chosen earlier, so SetGraphInputStreamAddMode() has to be called after
  // Initialize() to have an effect.
  MutexLock lock(&full_input_streams_mutex_);
  graph_input_stream_add_mode_ = WAIT_UNTIL_NOT_FULL;
  return absl::OkStatus();
}

// Tries to set up every calculator even after one has failed, so that the combined status names
// all the failures at once.
absl::Status CalculatorGraph::InitializeCalculatorNodes() {
  const CalculatorGraphConfig& config = validated_graph_->Config();
  // Has to be settled before the nodes are added, since AddNode() may raise it. A value of -1
  // means no limit and is passed on unchanged.
  max_queue_size_ = config.max_queue_size() == 0 ? kDefaultMaxQueueSize
                                                 : config.max_queue_size();
  std::vector<absl::Status> errors;
  const int num_calculators = NumCalculators();
  for (int i = 0; i < num_calculators; ++i) {
    absl::Status status =
        AddNode(NodeTypeInfo::NodeRef(NodeTypeInfo::NodeType::CALCULATOR, i));
    if (!status.ok()) errors.push_back(std::move(status));
  }
  if (!errors.empty()) {
    return tool::CombinedStatus(
        "CalculatorGraph::InitializeCalculatorNodes failed: ", errors);
  }
  // Nodes that count make their counters as they open.
  if (auto* factory =
          dynamic_cast<BasicCounterFactory*>(counter_factory_.get())) {
    factory->GetCounterSet()->ExpectCounters(num_calculators);
  }
  VLOG(2) << "Maximum input stream queue size based on graph config: "
          << max_queue_size_;
  return absl::OkStatus();
}

absl::Status CalculatorGraph::AddNode(NodeTypeInfo::NodeRef node_ref) {
  // Calculators are added in the order of their index, so nodes_[i] is calculator i.
  // UpdateThrottledSources() looks up sources by that position; generator nodes come later, behind
  // them.
  nodes_.push_back(std::make_unique<CalculatorNode>());
  int buffer_size_hint = 0;
  absl::Status status = nodes_.back()->Initialize(
      validated_graph_.get(), node_ref, input_stream_managers_.get(),
      output_stream_managers_.get(), output_side_packets_.get(),
      &buffer_size_hint, profiler_);
  // A hint raises a limit; it never turns "no limit" into one.
  if (buffer_size_hint > 0 && max_queue_size_ != -1) {
    // One limit serves the whole graph, so the largest hint wins. From 100, a hint of 150 gives
    // 150, while a hint of 20 leaves 100; a limit of -1 is skipped by the test above and stays -1.
    max_queue_size_ = std::max(max_queue_size_, buffer_size_hint);
  }
  return status;
}

// Makes nodes of the generators that could not run during the run's setup, so that the scheduler
// runs them along with the calculators. That list is first known when a run is prepared, which is
// why this is not part of Initialize().
absl::Status CalculatorGraph::InitializePacketGeneratorNodes(
    const std::vector<int>& non_scheduled_generators) {
  // The nodes are kept between runs; adding them again would give one generator several nodes.
  if (packet_generator_nodes_added_) return absl::OkStatus();
  packet_generator_nodes_added_ = true;
  std::vector<absl::Status> errors;
  for (int index : non_scheduled_generators) {
    absl::Status status = AddNode(
        NodeTypeInfo::NodeRef(NodeTypeInfo::NodeType::PACKET_GENERATOR, index));
    if (!status.ok()) errors.push_back(std::move(status));
  }
  if (!errors.empty()) {
    return tool::CombinedStatus(
        "CalculatorGraph::InitializePacketGeneratorNodes failed: ", errors);
  }
  return absl::OkStatus();
}

int CalculatorGraph::NumCalculators() const {
  // Counts just the calculators. nodes_.size() is no substitute, as it also includes generator
  // nodes once a run has added them.
  return static_cast<int>(validated_graph_->CalculatorInfos().size());
}

// ---------------------------------------------------------------------------
// Outputs.

absl::Status CalculatorGraph::ObserveOutputStream(
    const std::string& stream_name,
    std::function<absl::Status(const Packet&)> packet_callback,
    bool observe_timestamp_bounds) {
  RET_CHECK(initialized_) << "CalculatorGraph is not initialized.";
  const int output_stream_index =
      validated_graph_->OutputStreamIndex(stream_name);
  if (output_stream_index < 0) {
    return NotFoundErrorBuilder(QUORVANTA_LOC)
           << "Unable to attach observer to output stream \"" << stream_name
           << "\" because it doesn't exist.";
  }
  auto observer = std::make_shared<internal::OutputStreamObserver>();
  QUORVANTA_RETURN_IF_ERROR(observer->Initialize(
      stream_name, &any_packet_type_, std::move(packet_callback),
      &output_stream_managers_[output_stream_index], observe_timestamp_bounds));
  // The graph shares ownership and prepares the observer with each run. Observers belong between
  // Initialize() and StartRun(): one attached during a run gets its notification callback no
  // sooner than the next PrepareForRun().
  graph_output_streams_.push_back(std::move(observer));
  return absl::OkStatus();
}

absl::StatusOr<OutputStreamPoller> CalculatorGraph::AddOutputStreamPoller(
    const std::string& stream_name, bool observe_timestamp_bounds) {
  RET_CHECK(initialized_) << "CalculatorGraph is not initialized.";
  const int output_stream_index =
      validated_graph_->OutputStreamIndex(stream_name);
  if (output_stream_index < 0) {
    return NotFoundErrorBuilder(QUORVANTA_LOC)
           << "Unable to attach observer to output stream \"" << stream_name
           << "\" because it doesn't exist.";
  }
  auto poller = std::make_shared<internal::OutputStreamPollerImpl>();
  // The queue callback lets a full poller queue hold back the sources upstream of its stream, just
  // as a full node queue does. It captures the graph by raw pointer, so the graph must outlive the
  // use of the poller.
  QUORVANTA_RETURN_IF_ERROR(poller->Initialize(
      stream_name, &any_packet_type_,
      [this](InputStreamManager* stream, bool* stream_was_full) {
        UpdateThrottledNodes(stream, stream_was_full);
      },
      &output_stream_managers_[output_stream_index], observe_timestamp_bounds));
  // Shared between the graph, which notifies it, and the returned poller, so the queue stays alive
  // until both have let go of it.
  graph_output_streams_.push_back(poller);
  return OutputStreamPoller(std::move(poller));
}

absl::StatusOr<Packet> CalculatorGraph::GetOutputSidePacket(
    const std::string& packet_name) {
  // Tested first because validated_graph_ is still null before initialization; the caller then
  // gets the same not-found answer as for an unknown name.
  const int side_packet_index =
      initialized_ ? validated_graph_->OutputSidePacketIndex(packet_name) : -1;
  if (side_packet_index < 0) {
    return NotFoundErrorBuilder(QUORVANTA_LOC)
           << "Unable to get the output side packet \"" << packet_name
           << "\" because it doesn't exist.";
  }
  Packet output_packet;
  // Searched in this order: the packet set on the output side packet itself, the packets computed
  // at initialization, and those of the current run. The first one that is not empty is returned.
  Packet held = output_side_packets_[side_packet_index].GetPacket();
  if (!held.IsEmpty() || scheduler_->IsTerminated()) {
    output_packet = std::move(held);
  }
  if (output_packet.IsEmpty()) {
    // Generators that ran before the run keep their outputs among the base
    // packets or the run's side packets.
    const std::map<std::string, Packet> base_packets =
        packet_generator_graph_->BasePackets();
    auto base_it = base_packets.find(packet_name);
    if (base_it != base_packets.end() && !base_it->second.IsEmpty()) {
      output_packet = base_it->second;
    } else {
      auto run_it = current_run_side_packets_.find(packet_name);
      if (run_it != current_run_side_packets_.end() &&
          !run_it->second.IsEmpty()) {
        output_packet = run_it->second;
      } else {
        // Distinct from the not-found error above: the name exists in the graph, but no value has
        // been produced for it yet, so a later call may succeed.
        return UnavailableErrorBuilder(QUORVANTA_LOC)
               << "The output side packet \"" << packet_name
               << "\" is unavailable.";
      }
    }
  }
  return output_packet;
}

// ---------------------------------------------------------------------------
// Runs.

absl::Status CalculatorGraph::Run(
    const std::map<std::string, Packet>& extra_side_packets) {
  RET_CHECK(graph_input_streams_.empty())
      << "When using graph input streams, call StartRun() instead of Run() so "
         "that AddPacketToInputStream() and CloseInputStream() can be called.";
  QUORVANTA_RETURN_IF_ERROR(StartRun(extra_side_packets, {}));
  return WaitUntilDone();
}

absl::Status CalculatorGraph::StartRun(
    const std::map<std::string, Packet>& extra_side_packets) {
  return StartRun(extra_side_packets, {});
}

absl::Status CalculatorGraph::StartRun(
    const std::map<std::string, Packet>& extra_side_packets,
    const std::map<std::string, Packet>& stream_headers) {
  RET_CHECK(initialized_) << "CalculatorGraph is not initialized.";
  QUORVANTA_RETURN_IF_ERROR(PrepareForRun(extra_side_packets, stream_headers));
  // The profiler starts before the scheduler so that it is ready when the first tasks run. The map
  // entry exists by now, since initialization ends with a default executor registered.
  QUORVANTA_RETURN_IF_ERROR(profiler_->Start(executors_[""].get()));
  scheduler_->Start();
  // Tells the destructor that a run has to be cancelled and waited for. CleanupAfterRun() clears
  // it.
  run_in_progress_ = true;
  return absl::OkStatus();
}

// Makes sure that each service requested by a node is there before nodes are prepared: a packet
// that was set wins, then a default object is tried, and a failure to make one matters just for
// services that are not optional.
absl::Status CalculatorGraph::PrepareServices() {
  for (const std::unique_ptr<CalculatorNode>& node : nodes_) {
    for (const auto& [key, request] : node->Contract().ServiceRequests()) {
      const GraphServiceBase& service = request.Service();
      if (!service_manager_.GetServicePacket(service).IsEmpty()) continue;
      absl::StatusOr<Packet> packet = service.CreateDefaultObject();
      if (packet.ok()) {
        // Stored in the manager, so further nodes that ask for the same service, and later runs,
        // find this object instead of creating another.
        QUORVANTA_RETURN_IF_ERROR(
            service_manager_.SetServicePacket(service, *std::move(packet)));
        continue;
      }
      if (request.IsOptional()) continue;
      return absl::InternalError(absl::StrCat(
          "Service \"", key, "\", required by node ", node->DebugName(),
          ", was not provided and cannot be created: ",
          packet.status().message()));
    }
  }
  return absl::OkStatus();
}

// Brings the graph from idle to ready to start. Up to the scheduler reset a failure simply
// returns; from there on most failures are recorded by callbacks while the loops go on, and are
// checked together once the nodes and streams have been prepared.
absl::Status CalculatorGraph::PrepareForRun(
    const std::map<std::string, Packet>& extra_side_packets,
    const std::map<std::string, Packet>& stream_headers) {
  if (VLOG_IS_ON(1)) {
    for (const auto& [name, packet] : extra_side_packets) {
      VLOG(1) << "Adding extra_side_packet with name: " << name;
    }
  }
  {
    // Errors may have been recorded since the last cleanup. Starting from an empty list keeps them
    // from failing the checks further down, which should see errors of this run.
    MutexLock lock(&error_mutex_);
    errors_.clear();
    num_dropped_errors_ = 0;
    has_error_ = false;
  }
  num_closed_graph_input_streams_ = 0;

  QUORVANTA_RETURN_IF_ERROR(PrepareServices());

  current_run_side_packets_.clear();
  std::vector<int> non_scheduled_generators;
  // Runs the generators whose inputs are known and puts the results, with the caller's packets,
  // into current_run_side_packets_. The generators it could not run come back as indices and get
  // nodes further down.
  absl::Status generator_status = packet_generator_graph_->RunGraphSetup(
      extra_side_packets, &current_run_side_packets_,
      &non_scheduled_generators);

  // The handlers are called even if the generators failed, as they are meant to learn of that. The
  // generator error is returned ahead of errors the handlers themselves caused.
  CallStatusHandlers(BEFORE_RUN, generator_status);
  QUORVANTA_RETURN_IF_ERROR(generator_status);
  {
    absl::Status handler_errors;
    // A handler that fails or lacks a side packet has only recorded its error, so the list has to
    // be read here for the run to stop.
    if (GetCombinedErrors(&handler_errors)) {
      LOG(ERROR) << handler_errors;
      return handler_errors;
    }
  }

  if (VLOG_IS_ON(1)) {
    std::vector<std::string> names;
    for (const auto& [name, packet] : current_run_side_packets_) {
      names.push_back(name);
    }
    VLOG(1) << "Final input side packet names are: "
            << absl::StrJoin(names, ",");
  }

  if (!use_application_thread_) {
    Executor* default_executor = executors_[""].get();
    RET_CHECK(default_executor);
  }
  // Unknown names in the per-stream limits fail the run before anything is
  // prepared for it.
  QUORVANTA_RETURN_IF_ERROR(CheckPerStreamMaxQueueSizes());
  // Placed ahead of the calls that assign nodes to queues and schedule them for opening, so the
  // reset cannot undo them.
  scheduler_->Reset();

  QUORVANTA_RETURN_IF_ERROR(
      InitializePacketGeneratorNodes(non_scheduled_generators));

  {
    MutexLock lock(&full_input_streams_mutex_);
    full_input_streams_.clear();
    // One set for each calculator and one for each graph input stream, indexed by node ID;
    // generator nodes get none. A vector that is not empty is also the sign that a run is
    // prepared.
    full_input_streams_.resize(NumCalculators() + graph_input_streams_.size());
    // Stored after the resize and with release order, so that an add which reads true without the
    // lock knows that the sets are in place.
    full_input_streams_sized_.store(!full_input_streams_.empty(),
                                    std::memory_order_release);
    num_throttled_sources_ = 0;
  }

  // Handed out wherever a part has no caller to return a status to. Recording lets the loops below
  // continue, so one attempt reports the faults of several nodes.
  auto record_error = [this](absl::Status status) { RecordError(status); };
  for (auto& [name, stream] : graph_input_streams_) {
    stream->PrepareForRun(record_error);
  }
  for (size_t i = 0; i < validated_graph_->OutputSidePacketInfos().size();
       ++i) {
    output_side_packets_[i].PrepareForRun(record_error);
  }

  internal::Scheduler* scheduler = scheduler_.get();
  for (const std::unique_ptr<CalculatorNode>& owned_node : nodes_) {
    CalculatorNode* node = owned_node.get();
    // One callback serves both directions: UpdateThrottledNodes() compares the queue's present
    // state with the previous one and works out by itself whether the queue has filled up or
    // drained.
    auto queue_size_callback = [this](InputStreamManager* stream,
                                      bool* stream_was_full) {
      UpdateThrottledNodes(stream, stream_was_full);
    };
    node->SetQueueSizeCallbacks(queue_size_callback, queue_size_callback);
    scheduler->AssignNodeToSchedulerQueue(node);
    // The lambdas capture the node's raw pointer. It stays valid even if nodes_ grows, because the
    // vector holds owning pointers and the nodes themselves do not move.
    absl::Status status = node->PrepareForRun(
        current_run_side_packets_, service_manager_.ServicePackets(),
        [scheduler, node]() { scheduler->ScheduleNodeForOpen(node); },
        [scheduler, node]() { scheduler->AddNodeToSourcesQueue(node); },
        // Scheduler::ScheduleNodeIfNotThrottled() with its steps inline: the
        // callback runs for every invocation.
        [this, node](CalculatorContext* calculator_context) {
          if (ABSL_PREDICT_FALSE(calculator_context == nullptr)) {
            FailMissingCalculatorContext();
          }
          // IsNodeThrottled()'s first answer, tested here.
          if (ABSL_PREDICT_TRUE(num_throttled_sources_.load(
                                    std::memory_order_acquire) == 0)) {
            // With no throttled source this node cannot be throttled either, so it is queued
            // without taking full_input_streams_mutex_. This is the path taken by graphs whose
            // queues never fill.
            node->GetSchedulerQueue()->AddNode(node, calculator_context);
          } else {
            ScheduleUnlessThrottled(this, node, calculator_context);
          }
        },
        record_error, counter_factory_.get());
    if (!status.ok()) RecordError(status);
  }

  for (const std::shared_ptr<internal::GraphOutputStream>& stream :
       graph_output_streams_) {
    internal::GraphOutputStream* raw_stream = stream.get();
    // Captures the raw pointer on purpose: a shared pointer inside a callback that the stream
    // itself keeps would make the stream own itself and never be freed.
    stream->PrepareForRun(
        [this, raw_stream, scheduler]() {
          // An observer's error is recorded like a calculator's and so ends the run. The scheduler
          // is told afterwards, so a thread in WaitForObservedOutput() wakes when the packet has
          // already been delivered.
          absl::Status status = raw_stream->Notify();
          if (!status.ok()) RecordError(status);
          scheduler->EmittedObservedOutput();
        },
        record_error);
  }

  {
    absl::Status preparation_errors;
    // By now nodes and streams are prepared, some perhaps half way, so a failure must pass through
    // the full cleanup. That also tells the status handlers and adds their errors to the returned
    // status.
    if (GetCombinedErrors(&preparation_errors)) {
      LOG(ERROR) << preparation_errors;
      CleanupAfterRun(&preparation_errors);
      return preparation_errors;
    }
  }

  // Applied afresh in each run, because UnthrottleSources() may have raised the limit of single
  // queues during the previous one. The limits per stream come second so that they override this
  // common value.
  for (const std::unique_ptr<CalculatorNode>& node : nodes_) {
    node->SetMaxInputStreamQueueSize(max_queue_size_);
  }
  QUORVANTA_RETURN_IF_ERROR(ApplyPerStreamMaxQueueSizes());

  has_sources_ = false;
  for (const std::unique_ptr<CalculatorNode>& node : nodes_) {
    if (node->IsSource()) {
      // Sources are registered before nodes are scheduled for opening, so the scheduler knows how
      // many of them are still to be opened.
      scheduler->AddUnopenedSourceNode(node.get());
      has_sources_ = true;
    }
  }

  VLOG(2) << "Opening calculators.";
  for (const std::unique_ptr<CalculatorNode>& node : nodes_) {
    // Opens the nodes that wait for nothing. The others are scheduled later by the callback given
    // to their PrepareForRun(), when what they lack has arrived.
    if (node->ReadyForOpen()) scheduler->ScheduleNodeForOpen(node.get());
  }

  // Goes through the graph's streams, not the caller's map: a stream without an entry gets an
  // empty header, and an entry that matches no graph input stream is ignored without an error.
  for (auto& [name, stream] : graph_input_streams_) {
    auto header_it = stream_headers.find(name);
    stream->SetHeader(header_it != stream_headers.end() ? header_it->second
                                                        : Packet());
  }
  return absl::OkStatus();
}

// SetInputStreamMaxQueueSize() accepts names unseen, since it may be called before the streams
// exist. This is where a wrong name comes to light.
absl::Status CalculatorGraph::CheckPerStreamMaxQueueSizes() {
  for (const auto& [name, max_queue_size] :
       graph_input_stream_max_queue_size_) {
    const GraphInputStream* stream = FindGraphInputStream(name);
    RET_CHECK(stream) << absl::Substitute(
        "SetInputStreamMaxQueueSize called on \"$0\" which is not a graph "
        "input stream.",
        name);
  }
  return absl::OkStatus();
}

absl::Status CalculatorGraph::ApplyPerStreamMaxQueueSizes() {
  for (const auto& [name, max_queue_size] :
       graph_input_stream_max_queue_size_) {
    GraphInputStream* stream = FindGraphInputStream(name);
    RET_CHECK(stream) << absl::Substitute(
        "SetInputStreamMaxQueueSize called on \"$0\" which is not a graph "
        "input stream.",
        name);
    stream->SetMaxQueueSize(max_queue_size);
  }
  return absl::OkStatus();
}

// Calls the handlers in the order of the configuration. They all get the same `status`, so a
// failure of one handler is recorded but not shown to the next, and does not keep the next from
// running. HandlePreRunStatus() is called before the run and HandleStatus() after it.
void CalculatorGraph::CallStatusHandlers(GraphRunState graph_run_state,
                                         const absl::Status& status) {
  const CalculatorGraphConfig& config = validated_graph_->Config();
  for (int i = 0; i < config.status_handler_size(); ++i) {
    const StatusHandlerConfig& handler_config = config.status_handler(i);
    const std::string& handler_type = handler_config.status_handler();
    // Infos and configured handlers are matched by index, so both lists must keep the same order.
    const PacketTypeSet& side_packet_types =
        validated_graph_->StatusHandlerInfos()[i].InputSidePacketTypes();
    absl::StatusOr<std::unique_ptr<PacketSet>> side_packets =
        tool::FillPacketSet(side_packet_types, current_run_side_packets_,
                            nullptr);
    // A handler whose side packets are missing or have the wrong type cannot be called. That is
    // recorded as an error of the run, and the remaining handlers still get their turn.
    if (!side_packets.ok()) {
      RecordError(
          StatusBuilder(side_packets.status(), QUORVANTA_LOC).SetPrepend()
          << "Skipping run of " << handler_type << ": ");
      continue;
    }
    absl::StatusOr<std::unique_ptr<internal::StaticAccessToStatusHandler>>
        access = StatusHandlerRegistry::CreateByNameInNamespace(
            validated_graph_->Package(), handler_type);
    CHECK(access.ok()) << handler_type << " is not registered.";
    absl::Status handler_result;
    if (graph_run_state == BEFORE_RUN) {
      handler_result = (*access)->HandlePreRunStatus(handler_config.options(),
                                                     **side_packets, status);
    } else {
      handler_result = (*access)->HandleStatus(handler_config.options(),
                                               **side_packets, status);
    }
    if (!handler_result.ok()) {
      RecordError(
          StatusBuilder(std::move(handler_result), QUORVANTA_LOC).SetPrepend()
          << handler_type
          << (graph_run_state == BEFORE_RUN ? "::HandlePreRunStatus failed: "
                                            : "::HandleStatus failed: "));
    }
  }
}

// Reports errors without ending the run: the list is kept, so a repeated call and the final
// WaitUntilDone() return the same errors again.
absl::Status CalculatorGraph::WaitUntilIdle() {
  QUORVANTA_RETURN_IF_ERROR(scheduler_->WaitUntilIdle());
  VLOG(2) << "Scheduler idle.";
  absl::Status status;
  if (GetCombinedErrors(&status)) {
    LOG(ERROR) << status;
    return status;
  }
  return absl::OkStatus();
}

absl::Status CalculatorGraph::WaitUntilDone() {
  VLOG(2) << "Waiting for scheduler to terminate...";
  QUORVANTA_RETURN_IF_ERROR(scheduler_->WaitUntilDone());
  VLOG(2) << "Scheduler terminated.";
  QUORVANTA_RETURN_IF_ERROR(profiler_->Stop());
  absl::Status status;
  // The result is ignored because `status` stays OK when there are no errors, which is just what
  // CleanupAfterRun() expects to be given.
  GetCombinedErrors(&status);
  // Works on `status` in place: if a status handler fails during cleanup, a run that went well so
  // far still returns an error.
  CleanupAfterRun(&status);
  return status;
}

absl::Status CalculatorGraph::WaitForObservedOutput() {
  return scheduler_->WaitForObservedOutput();
}

void CalculatorGraph::Cancel() { scheduler_->Cancel(); }
void CalculatorGraph::Pause() { scheduler_->Pause(); }
void CalculatorGraph::Resume() { scheduler_->Resume(); }

// Serves the normal end of a run as well as a failed preparation. The order matters: the status is
// completed with the handlers' errors first, then the nodes receive that final status, and the
// error list is emptied after nodes and scheduler are done.
void CalculatorGraph::CleanupAfterRun(absl::Status* status) {
  run_in_progress_ = false;
  for (auto& [name, stream] : graph_input_streams_) stream->Close();

  CallStatusHandlers(AFTER_RUN, *status);
  if (has_error_) {
    // Includes what the status handlers reported.
    GetCombinedErrors(status);
    DCHECK(!status->ok());
  } else {
    DCHECK(status->ok());
  }

  for (const std::unique_ptr<CalculatorNode>& node : nodes_) {
    node->CleanupAfterRun(*status);
  }
  // The output streams end with the bound Timestamp::Done(). Their queues
  // are not closed: a closed queue only lets Timestamp::Done() be selected,
  // so a poller could not hand out the packets still queued after the run.
  for (const std::shared_ptr<internal::GraphOutputStream>& stream :
       graph_output_streams_) {
    bool notify = false;
    stream->input_stream()
        ->SetNextTimestampBound(Timestamp::Done(), &notify)
        .IgnoreError();
  }
  scheduler_->CleanupAfterRun();

  {
    // The combined status already holds the texts. A thread that saw has_error_ set just before
    // this finds an empty list, which is the case GraphHasErrorsStatus() answers with its own
    // message.
    MutexLock lock(&error_mutex_);
    errors_.clear();
    num_dropped_errors_ = 0;
    has_error_ = false;
  }
  MutexLock lock(&full_input_streams_mutex_);
  // An empty vector marks the time between runs. Queue callbacks arriving now change no set, and a
  // thread waiting to add a packet sees on waking that its set is gone and returns an error
  // instead of indexing past the end.
  full_input_streams_.clear();
  full_input_streams_sized_.store(false, std::memory_order_release);
  num_throttled_sources_ = 0;
}

// ---------------------------------------------------------------------------
// Graph input streams.

CalculatorGraph::GraphInputStream* CalculatorGraph::FindGraphInputStream(
    const std::string& name) {
  // Set for a graph with exactly one input stream. A name that differs is then known to be wrong,
  // so null is returned without searching the map.
  if (only_graph_input_stream_ != nullptr) {
    return name == only_graph_input_stream_name_ ? only_graph_input_stream_
                                                 : nullptr;
  }
  auto it = graph_input_streams_.find(name);
  return it == graph_input_streams_.end() ? nullptr : it->second.get();
}

absl::Status CalculatorGraph::GraphHasErrorsStatus() {
  absl::Status status;
  if (!GetCombinedErrors("Graph has errors: ", &status)) {
    // The errors were cleared by the end of the run meanwhile.
    status =
        absl::FailedPreconditionError("Graph has errors: the run has ended.");
  }
  return status;
}

// Inline in the add: the usual answer costs no call.
ABSL_ATTRIBUTE_ALWAYS_INLINE inline absl::Status
CalculatorGraph::WaitUntilNotThrottled(int node_id) {
  // While no graph input stream is throttled the checks below find the
  // stream's set empty in either mode and leave only the error test, which
  // needs no lock: the counts and flags they read change under the lock, so
  // reading them without it answers as a locked check made just before or
  // just after a concurrent change would.
  if (throttling_fast_paths_.load(std::memory_order_relaxed) &&
      full_input_streams_sized_.load(std::memory_order_acquire) &&
      (num_throttled_sources_.load(std::memory_order_acquire) &
       (kThrottledCalculatorUnit - 1)) == 0) {
    // An error takes precedence over the permission to add. The masked count above covers just the
    // graph input streams: throttled calculators are counted in larger units, so a graph held back
    // only at its sources still takes this path.
    if (ABSL_PREDICT_FALSE(has_error_)) return GraphHasErrorsStatus();
    return absl::OkStatus();
  }
  return WaitUntilNotThrottledLocked(node_id);
}

// Acquires full_input_streams_mutex_ itself, so callers must not hold it. Depending on the add
// mode it either answers at once or blocks until the stream's set of full queues is empty, an
// error is recorded or the run ends.
absl::Status CalculatorGraph::WaitUntilNotThrottledLocked(int node_id) {
  bool graph_has_error = false;
  {
    MutexLock lock(&full_input_streams_mutex_);
    if (full_input_streams_.empty()) {
      return FailedPreconditionErrorBuilder(QUORVANTA_LOC)
             << "CalculatorGraph::AddPacketToInputStream() is called before "
                "StartRun()";
    }
    // The mode is read once. A thread that already waits in the other branch goes on waiting if
    // the mode is changed to FAIL_IF_FULL meanwhile.
    if (graph_input_stream_add_mode_ == FAIL_IF_FULL) {
      if (has_error_) {
        graph_has_error = true;
      } else if (!full_input_streams_[node_id].empty()) {
        return UnavailableErrorBuilder(QUORVANTA_LOC) << "Graph is throttled.";
      }
    } else {
      // The vector's size is tested again after each wake-up, ahead of the index, because
      // CleanupAfterRun() may have cleared it during the wait.
      while (!has_error_ && !full_input_streams_.empty() &&
             !full_input_streams_[node_id].empty()) {
        // Once the run has ended nothing unthrottles the stream any more;
        // the add then fails on the closed stream.
        if (scheduler_->HasTerminated()) break;
        // Receives the mutex because it must be free during the wait: UpdateThrottledNodes() needs
        // it to take the drained queue out of the set, and without that the wait could not end.
        scheduler_->WaitUntilGraphInputStreamUnthrottled(
            &full_input_streams_mutex_);
      }
      if (full_input_streams_.empty()) {
        return FailedPreconditionErrorBuilder(QUORVANTA_LOC)
               << "CalculatorGraph::AddPacketToInputStream() is called before "
                  "StartRun()";
      }
      // Copied to a local so that the status is put together after the block. That way
      // error_mutex_ is not taken while full_input_streams_mutex_ is held.
      graph_has_error = has_error_;
    }
  }
  if (graph_has_error) return GraphHasErrorsStatus();
  return absl::OkStatus();
}

// The common body for copied and moved packets; T carries which of the two it is to the forward
// below. The steps are: find the stream, wait out throttling, trace, add, pass on to the
// consumers, and wake the scheduler.
template <typename T>
absl::Status CalculatorGraph::AddPacketToInputStreamInternal(
    const std::string& stream_name, T&& packet) {
  GraphInputStream* stream = FindGraphInputStream(stream_name);
  RET_CHECK(stream) << absl::Substitute(
      "AddPacketToInputStream called on input stream \"$0\" which is not a "
      "graph input stream.",
      stream_name);
  const int node_id = stream->node_id();
  CHECK_GE(node_id, num_calculators_);

  QUORVANTA_RETURN_IF_ERROR(WaitUntilNotThrottled(node_id));

  // The event is built only when the profiler may record it: a tracer
  // records every event, an active profiler the added packets.
  if (ABSL_PREDICT_FALSE(profiler_->tracer() != nullptr ||
                         profiler_->IsRecording())) {
    // Has to come before the add, which may move the packet away and leave no timestamp to record.
    // As a consequence, a packet that the stream then refuses has been logged as well.
    profiler_->LogEvent(TraceEvent(GraphTrace::PROCESS)
                            .set_is_finish(true)
                            .set_input_ts(packet.Timestamp())
                            .set_packet_ts(packet.Timestamp())
                            .set_stream_id(&stream->GetManager()->Name())
                            .set_packet_data_id(&packet));
  }

  // A packet the stream cannot take is the caller's mistake: it is returned
  // and leaves the run and the accepted packets alone.
  QUORVANTA_RETURN_IF_ERROR(stream->AddPacket(std::forward<T>(packet)));
  // Tested again because the run may have failed while this thread waited or added. The packet is
  // then not passed on to the consumers.
  if (has_error_) return GraphHasErrorsStatus();
  // AddPacket() has placed the packet in the stream; this step hands it to the node inputs and
  // observers fed by that stream. The scheduler is told afterwards, when there is something for it
  // to find.
  stream->PropagateUpdatesToMirrors();

  VLOG(2) << "Packet added directly to: " << stream_name;
  scheduler_->AddedPacketToGraphInputStream();
  return absl::OkStatus();
}

absl::Status CalculatorGraph::AddPacketToInputStream(
    const std::string& stream_name, const Packet& packet) {
  return AddPacketToInputStreamInternal(stream_name, packet);
}

// The packet is not moved until the stream's own add, so a caller turned away earlier, for
// instance with "Graph is throttled.", still holds it and can try again with the same object.
absl::Status CalculatorGraph::AddPacketToInputStream(
    const std::string& stream_name, Packet&& packet) {
  return AddPacketToInputStreamInternal(stream_name, std::move(packet));
}

absl::Status CalculatorGraph::CloseInputStream(const std::string& stream_name) {
  GraphInputStream* stream = FindGraphInputStream(stream_name);
  RET_CHECK(stream) << absl::Substitute(
      "CloseInputStream called on input stream \"$0\" which is not a graph "
      "input stream.",
      stream_name);
  // Keeps a repeated close from being counted twice. With streams A and B, closing A, A and B
  // counts 1, 1, 2, and the scheduler is told at 2; without the test it would be told while B is
  // still open.
  if (stream->IsClosed()) return absl::OkStatus();
  stream->Close();
  if (++num_closed_graph_input_streams_ == graph_input_streams_.size()) {
    scheduler_->ClosedAllGraphInputStreams();
  }
  return absl::OkStatus();
}

absl::Status CalculatorGraph::CloseAllInputStreams() {
  for (auto& [name, stream] : graph_input_streams_) stream->Close();
  // Assigned, not incremented, since some of the streams may have been closed and counted one by
  // one before.
  num_closed_graph_input_streams_ =
      static_cast<unsigned int>(graph_input_streams_.size());
  scheduler_->ClosedAllGraphInputStreams();
  return absl::OkStatus();
}

// Ends both ways in which packets enter a graph: the application's input streams and the source
// calculators. Packets already accepted are not discarded here.
absl::Status CalculatorGraph::CloseAllPacketSources() {
  QUORVANTA_RETURN_IF_ERROR(CloseAllInputStreams());
  scheduler_->CloseAllSourceNodes();
  return absl::OkStatus();
}

bool CalculatorGraph::HasInputStream(const std::string& name) {
  return graph_input_streams_.contains(name);
}

// Just stores the limit. The name is checked and the limit applied when the next run is prepared,
// so a call during a run does not change that run, and a wrong name makes StartRun() fail.
absl::Status CalculatorGraph::SetInputStreamMaxQueueSize(
    const std::string& name, int max_queue_size) {
  graph_input_stream_max_queue_size_[name] = max_queue_size;
  return absl::OkStatus();
}

void CalculatorGraph::SetGraphInputStreamAddMode(GraphInputStreamAddMode mode) {
  MutexLock lock(&full_input_streams_mutex_);
  graph_input_stream_add_mode_ = mode;
}

CalculatorGraph::GraphInputStreamAddMode
CalculatorGraph::GetGraphInputStreamAddMode() const {
  MutexLock lock(&full_input_streams_mutex_);
  return graph_input_stream_add_mode_;
}

// Can be above the configured value, because buffer size hints of the nodes raise it during
// initialization.
int CalculatorGraph::GetMaxInputStreamQueueSize() { return max_queue_size_; }

// ---------------------------------------------------------------------------
// Throttling.

int CalculatorGraph::ProducerOf(const InputStreamManager* stream) const {
  // A node input stream is found by its index in the array of node input
  // streams, whose producer was looked up at initialization; a poller's
  // stream, outside the array, by its name.
  const uintptr_t first =
      reinterpret_cast<uintptr_t>(input_stream_managers_.get());
  // The subtraction below is unsigned: an address in front of the array wraps to a huge value and
  // fails the same single comparison as one behind it. An offset of three times the element size
  // gives index 3.
  const uintptr_t address = reinterpret_cast<uintptr_t>(stream);
  if (throttling_fast_paths_.load(std::memory_order_relaxed) &&
      address - first <
          num_input_stream_managers_ * sizeof(InputStreamManager)) {
    const int node_id =
        input_stream_producers_[(address - first) / sizeof(InputStreamManager)];
    // In debug builds, confirms that the table and the lookup by name agree.
    DCHECK_EQ(node_id, validated_graph_->OutputStreamToNode(stream->Name()));
    return node_id;
  }
  return validated_graph_->OutputStreamToNode(stream->Name());
}

// The change of one source's set of full streams: logs it, records the trace
// event, inserts or erases `stream` and counts the source as throttled or
// not. Returns whether the source is throttled now; `*was_throttled` tells
// whether it was before.
ABSL_ATTRIBUTE_ALWAYS_INLINE inline bool
CalculatorGraph::ChangeFullStreamsLocked(int source_id,
                                         InputStreamManager* stream,
                                         bool stream_is_full,
                                         bool* was_throttled) {
  VLOG(2) << "Stream \"" << stream->Name() << "\" is "
          << (stream_is_full ? "throttling" : "no longer throttling")
          << " node with node ID " << source_id;
  // Built only for a tracer: nothing else records these events.
  if (profiler_->tracer() != nullptr) {
    profiler_->LogEvent(TraceEvent(stream_is_full ? GraphTrace::THROTTLED
                                                  : GraphTrace::UNTHROTTLED)
                            .set_stream_id(&stream->Name()));
  }
  // Rules for these lists: full_input_streams_mutex_ is held, a stream appears at most once per
  // source, and the source is throttled exactly while its list is not empty.
  absl::InlinedVector<InputStreamManager*, 2>& full_streams =
      full_input_streams_[source_id];
  *was_throttled = !full_streams.empty();
  // A plain loop: the list holds one or two streams, too few for the
  // unrolled search of the standard algorithm.
  auto found = full_streams.begin();
  while (found != full_streams.end() && *found != stream) ++found;
  if (stream_is_full) {
    DCHECK(found == full_streams.end());
    if (found == full_streams.end()) full_streams.push_back(stream);
  } else {
    DCHECK(found != full_streams.end());
    if (found != full_streams.end()) {
      *found = full_streams.back();
      // The last entry has taken the place of the removed one, which is fine because the order in
      // the list has no meaning.
      full_streams.pop_back();
    }
  }
  const bool is_throttled = !full_streams.empty();
  // Counts sources, not streams. If two queues of one source fill up, the first adds to the count
  // and the second does not; on draining, only the removal of the last one subtracts.
  if (is_throttled != *was_throttled) {
    // Two counts share one atomic: graph input streams in the low bits, calculators in multiples
    // of the unit. One throttled graph input stream and two throttled calculators make 2 * unit +
    // 1. A test against 0 thus covers both kinds, while the mask in WaitUntilNotThrottled() picks
    // out the low part.
    const int64_t unit =
        source_id < num_calculators_ ? kThrottledCalculatorUnit : 1;
    num_throttled_sources_ += is_throttled ? unit : -unit;
  }
  return is_throttled;
}

// The queue callback of node inputs and pollers. `*stream_was_full` holds the state seen at the
// previous call and is brought up to date in every case, even between runs, so the next call
// compares with the truth.
void CalculatorGraph::UpdateThrottledNodes(InputStreamManager* stream,
                                           bool* stream_was_full) {
  const int node_id = ProducerOf(stream);
  // A stream fed by a graph input stream throttles that stream's virtual
  // node alone: one source, and no node to schedule.
  if (node_id < num_calculators_ ||
      !throttling_fast_paths_.load(std::memory_order_relaxed)) {
    UpdateThrottledSources(stream, stream_was_full, node_id);
    return;
  }
  MutexLock lock(&full_input_streams_mutex_);
  // Read under the mutex, not taken from the caller: if several threads report changes of one
  // queue, the one that comes last records the state the queue really has.
  const bool stream_is_full = stream->IsFull();
  // Between runs there is nothing to throttle.
  if (stream_is_full != *stream_was_full && !full_input_streams_.empty()) {
    bool was_throttled;
    if (!ChangeFullStreamsLocked(node_id, stream, stream_is_full,
                                 &was_throttled)) {
      scheduler_->UnthrottledGraphInputStream();
    } else if (!was_throttled) {
      // Signalled on the first full queue only; further ones leave the stream as throttled as it
      // was.
      scheduler_->ThrottledGraphInputStream();
    }
  }
  *stream_was_full = stream_is_full;
}

// The general form, for producers that are calculators. If AncestorSources() of node 3 is {0, 1},
// a full queue fed by node 3 puts its stream into the sets of sources 0 and 1, and both stay
// throttled until it is taken out again. A negative producer matches no source and changes
// nothing.
void CalculatorGraph::UpdateThrottledSources(InputStreamManager* stream,
                                             bool* stream_was_full,
                                             int node_id) {
  const int num_calculators = num_calculators_;
  // A stream fed by a graph input stream throttles that stream's virtual
  // node alone; one fed by a calculator throttles the sources upstream of it.
  const absl::flat_hash_set<int>* upstream_nodes =
      node_id >= 0 && node_id < num_calculators
          ? &validated_graph_->CalculatorInfos()[node_id].AncestorSources()
          : nullptr;

  // Room for a few sources without an allocation.
  absl::InlinedVector<CalculatorNode*, 4> nodes_to_schedule;
  {
    MutexLock lock(&full_input_streams_mutex_);
    const bool stream_is_full = stream->IsFull();
    // Between runs there is nothing to throttle.
    if (stream_is_full != *stream_was_full && !full_input_streams_.empty()) {
      auto update_source = [&](int source_id) ABSL_EXCLUSIVE_LOCKS_REQUIRED(
                               full_input_streams_mutex_) {
        bool was_throttled;
        const bool is_throttled = ChangeFullStreamsLocked(
            source_id, stream, stream_is_full, &was_throttled);
        // The two kinds need different follow-ups: a graph input stream has a thread that may be
        // waiting to add, a calculator has to be put back into the scheduler. IDs from
        // num_calculators upwards must not index nodes_, where generator nodes may stand at those
        // places.
        if (source_id >= num_calculators) {
          if (!is_throttled) {
            scheduler_->UnthrottledGraphInputStream();
          } else if (!was_throttled) {
            scheduler_->ThrottledGraphInputStream();
          }
        } else if (!is_throttled) {
          CalculatorNode* node = nodes_[source_id].get();
          // A source that is not active or has already closed has nothing left to run, so freeing
          // it calls for no scheduling.
          if (node->Active() && !node->Closed()) {
            nodes_to_schedule.push_back(node);
          }
        }
      };
      if (upstream_nodes != nullptr) {
        for (int source_id : *upstream_nodes) update_source(source_id);
      } else if (node_id >= num_calculators) {
        update_source(node_id);
      }
    }
    *stream_was_full = stream_is_full;
  }
  // Done after the mutex is released, because scheduling a node may ask IsNodeThrottled(), which
  // takes the same mutex.
  if (!nodes_to_schedule.empty()) {
    scheduler_->ScheduleUnthrottledReadyNodes(nodes_to_schedule);
  }
}

// Shared by all graphs of the process. Turned off, the throttling code goes through the lock and
// the lookups by name, which must lead to the same results.
std::atomic<bool> CalculatorGraph::throttling_fast_paths_{true};

bool CalculatorGraph::SetThrottlingFastPathsForTesting(bool enabled) {
  // Returns the previous setting so that a test can restore it afterwards.
  return throttling_fast_paths_.exchange(enabled);
}

std::atomic<bool> CalculatorGraph::graph_input_stream_lookup_fast_path_{true};

// InitializeStreams() reads the switch, so it has to be changed before the graph under test is
// initialized.
bool CalculatorGraph::SetGraphInputStreamLookupFastPathForTesting(
    bool enabled) {
  return graph_input_stream_lookup_fast_path_.exchange(enabled);
}

bool CalculatorGraph::IsNodeThrottledLocked(int node_id) {
  // Without a queue limit no node is held back, and the mutex is not needed to say so.
  if (max_queue_size_ == -1) return false;
  MutexLock lock(&full_input_streams_mutex_);
  // The size is tested because the vector is empty between runs; a node then counts as not
  // throttled.
  return node_id < static_cast<int>(full_input_streams_.size()) &&
         !full_input_streams_[node_id].empty();
}

// Breaks a standstill in which throttled sources wait for queues that no idle calculator will
// drain. Returns true if it found a full node queue, whether it enlarged that queue or recorded an
// error; if just pollers are full it returns false, as the application has to act.
bool CalculatorGraph::UnthrottleSources() {
  // A set, because one full stream stands in the lists of all the sources it throttles, yet must
  // be handled once. The streams are copied out so that the work below runs without the mutex,
  // which the queue callback takes as well.
  absl::flat_hash_set<InputStreamManager*> full_streams;
  {
    MutexLock lock(&full_input_streams_mutex_);
    for (const absl::InlinedVector<InputStreamManager*, 2>& streams :
         full_input_streams_) {
      full_streams.insert(streams.begin(), streams.end());
    }
  }
  // A poller's queue is never grown: it throttles until the application
  // takes packets.
  for (const std::shared_ptr<internal::GraphOutputStream>& stream :
       graph_output_streams_) {
    full_streams.erase(stream->input_stream());
  }
  static std::atomic<int64_t> num_resolved_deadlocks{0};
  for (InputStreamManager* stream : full_streams) {
    // The configuration chooses between ending the run with an error and letting it go on with a
    // larger queue.
    if (validated_graph_->Config().report_deadlock()) {
      RecordError(absl::UnavailableError(absl::StrCat(
          "Detected a deadlock due to input throttling for: \"", stream->Name(),
          "\". All calculators are idle while packet sources remain active "
          "and throttled.  Consider adjusting \"max_queue_size\" or "
          "\"resolve_deadlock\".")));
    } else {
      // One more than the queue holds now is the least that makes it not full: a queue of 100
      // packets gets the limit 101, so its sources may run again. If it fills up once more, the
      // next call adds another place.
      const int new_size = stream->QueueSize() + 1;
      stream->SetMaxQueueSize(new_size);
      // Logs the 1st, 101st, 201st and so on. The counter is static, so it is shared by all graphs
      // in the process.
      if (num_resolved_deadlocks.fetch_add(1) % 100 == 0) {
        LOG(WARNING) << "Resolved a deadlock by increasing max_queue_size of "
                        "input stream: "
                     << stream->Name() << " to: " << new_size
                     << ". Consider increasing max_queue_size for better "
                        "performance.";
      }
    }
  }
  return !full_streams.empty();
}

bool CalculatorGraph::GraphInputStreamsClosed() {
  // Also true for a graph without input streams, where both sides are 0.
  return num_closed_graph_input_streams_ == graph_input_streams_.size();
}

// ---------------------------------------------------------------------------
// Services, errors and accessors.

absl::Status CalculatorGraph::SetServicePacket(const GraphServiceBase& service,
                                               Packet packet) {
  // A service set before StartRun() takes precedence over the default object that
  // PrepareServices() would otherwise create.
  return service_manager_.SetServicePacket(service, std::move(packet));
}

// The single way into the error list, called from callbacks on whatever thread they run. It also
// makes the rest of the graph notice: the flag stops packet adds, the scheduler learns of the
// failure, and the output streams are notified so that their readers do not wait on.
void CalculatorGraph::RecordError(const absl::Status& error) {
  VLOG(2) << "RecordError called with " << error;
  std::vector<absl::Status> errors_to_log;
  bool dropped = false;
  bool cap_reached_now = false;
  {
    MutexLock lock(&error_mutex_);
    if (errors_.size() < kMaxNumAccumulatedErrors) {
      errors_.push_back(error);
    } else {
      // The list stops growing; the run already ends with its errors.
      dropped = true;
      cap_reached_now = num_dropped_errors_ == 0;
      ++num_dropped_errors_;
      // Copied so that writing up to 1000 log lines happens after the mutex is released and does
      // not hold up other threads that report errors.
      if (cap_reached_now) errors_to_log = errors_;
    }
    // Changed under the same mutex as the list and after the entry is in it, which is what allows
    // CombineErrors() to test the flag first. It is set even if the error itself was dropped.
    has_error_ = true;
    scheduler_->SetHasError(true);
    for (const std::shared_ptr<internal::GraphOutputStream>& stream :
         graph_output_streams_) {
      stream->NotifyError();
    }
  }
  // The first error past the cap writes out the whole list once, since it may never be returned if
  // the run does not end. After that, roughly one in a thousand dropped errors is logged.
  if (cap_reached_now) {
    for (const absl::Status& recorded : errors_to_log) {
      LOG(ERROR) << recorded;
    }
    LOG(ERROR) << error;
    LOG(ERROR) << "Forcefully aborting to prevent the framework running out "
                  "of memory.";
  } else if (dropped) {
    LOG_EVERY_N(ERROR, 1000) << "Error not recorded past the cap of "
                             << kMaxNumAccumulatedErrors << ": " << error;
  }
}

bool CalculatorGraph::GetCombinedErrors(const std::string& error_prefix,
                                        absl::Status* error_status) {
  return CombineErrors(error_prefix, error_status);
}

bool CalculatorGraph::GetCombinedErrors(absl::Status* error_status) {
  return CombineErrors(kRunErrorPrefix, error_status);
}

bool CalculatorGraph::CombineErrors(absl::string_view error_prefix,
                                    absl::Status* error_status) {
  // `has_error_` is set and cleared together with the list, under the mutex:
  // while it is clear the list is empty, and a run without errors (every
  // WaitUntilIdle() of it) needs neither the mutex nor the prefix.
  if (!has_error_.load(std::memory_order_acquire)) return false;
  MutexLock lock(&error_mutex_);
  // Looked at again under the mutex, because the end of a run may have cleared the list after the
  // flag was read. `*error_status` is left untouched whenever the result is false.
  if (errors_.empty()) return false;
  *error_status = tool::CombinedStatus(error_prefix, errors_);
  return true;
}

const CalculatorGraphConfig& CalculatorGraph::Config() const {
  CHECK(validated_graph_) << "Config() requires Initialize().";
  return validated_graph_->Config();
}

absl::Status CalculatorGraph::GetCalculatorProfiles(
    std::vector<CalculatorProfile>* profiles) const {
  return profiler_->GetCalculatorProfiles(profiles);
}

OutputStreamManager* CalculatorGraph::FindOutputStreamManager(
    const std::string& name) {
  // Before initialization there is neither a configuration to search nor an array to point into.
  // The returned pointer refers to the graph's own array and is valid as long as the graph exists.
  if (!initialized_) return nullptr;
  const int index = validated_graph_->OutputStreamIndex(name);
  return index < 0 ? nullptr : &output_stream_managers_[index];
}

}  // namespace quorvanta
