/*
 * Drives one node of a calculator graph from wiring to cleanup. Initialize links the node to its
 * slices of the graph's stream and side packet arrays; PrepareForRun then resets it for a run and
 * makes the calculator, OpenNode, ProcessNode and CloseNode call into it, and CleanupAfterRun ends
 * the run. Input arrives through the input stream handler, whose callbacks lead to
 * CheckIfBecameReady and the scheduling loop, and results leave through the output stream handler.
 * Status, readiness marks, scheduling state and the count of invocations in flight share the
 * atomic word state_, so threads change them together by compare-and-exchange instead of taking a
 * lock.
 */
#include "quorvanta/framework/calculator_node.h"

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/optimization.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/substitute.h"
#include "glog/logging.h"
#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/deps/framework_registries.h"
#include "quorvanta/framework/deps/ret_check.h"
#include "quorvanta/framework/deps/status_builder.h"
#include "quorvanta/framework/deps/status_macros.h"
#include "quorvanta/framework/legacy_calculator_support.h"
#include "quorvanta/framework/profiler/graph_profiler.h"
#include "quorvanta/framework/tool/status_util.h"
#include "quorvanta/framework/tool/tag_map.h"

namespace quorvanta {
namespace {

// `status` with "Calculator::<method>() for node "<name>" failed: " in front
// of its message.
absl::Status CalculatorFailure(const char* method, const std::string& name,
                               const absl::Status& status) {
  return StatusBuilder(status, QUORVANTA_LOC).SetPrepend()
         << "Calculator::" << method << "() for node \"" << name
         << "\" failed: ";
}

// A calculator returned the stop status from Open or Close, where it has no
// meaning: only a source's Process may say it is done.
absl::Status MisusedStatusStop(const char* method, const std::string& name) {
  return absl::InternalError(absl::Substitute(
      "$0() on node \"$1\" returned tool::StatusStop() which should only be "
      "used to signal that a source node is done producing data.",
      method, name));
}

}  // namespace

// Takes the count from the caller's copy of the word, so the message shows the value that failed
// the check and not one that another thread has stored since.
void CalculatorNode::FailInFlightCount(int in_flight,
                                       const CalculatorNode& node) {
  LOG(FATAL) << "Check failed: InFlightOf(word) > 0 (" << in_flight
             << " vs. 0) " << node.DebugName();
  std::abort();  // Not reached: a fatal log line ends the process.
}

CalculatorNode::CalculatorNode() = default;

// The calculator and the contexts go before the handlers and the state they
// point to.
CalculatorNode::~CalculatorNode() {
  // The calculator was created with the default context in PrepareForRun, so it is destroyed while
  // that context still exists.
  calculator_.reset();
  calculator_context_manager_.CleanupAfterRun();
}

// The arrays passed in cover the whole graph; the node picks out its own part with the base
// indexes in node_type_info_. The order of steps matters: the in-flight limit must be final before
// the handlers and contexts are made, since each is told whether invocations run in parallel, and
// the input stream handler must exist before the upstream streams are pointed at it. An error
// returned midway leaves the node partly set up.
absl::Status CalculatorNode::Initialize(
    const ValidatedGraphConfig* validated_graph, NodeTypeInfo::NodeRef node_ref,
    InputStreamManager* input_stream_managers,
    OutputStreamManager* output_stream_managers,
    OutputSidePacketImpl* output_side_packets, int* buffer_size_hint,
    std::shared_ptr<ProfilingContext> profiling_context) {
  // A null hint comes back to the caller as an error status, whereas a null graph ends the
  // process.
  RET_CHECK(buffer_size_hint) << "buffer_size_hint is NULL";
  CHECK(validated_graph);
  validated_graph_ = validated_graph;
  profiling_context_ = std::move(profiling_context);

  const CalculatorGraphConfig::Node* node_config = nullptr;
  // The node's name is kept by its calculator state.
  std::string name;
  if (node_ref.type == NodeTypeInfo::NodeType::CALCULATOR) {
    RET_CHECK(node_ref.index >= 0 &&
              node_ref.index < validated_graph_->Config().node_size());
    node_config = &validated_graph_->Config().node(node_ref.index);
    node_type_info_ = &validated_graph_->CalculatorInfos()[node_ref.index];
    // Validation gave every calculator's contract its canonical name.
    name = node_type_info_->Contract().GetNodeName();
  } else if (node_ref.type == NodeTypeInfo::NodeType::PACKET_GENERATOR) {
    // The index of a generator counts within the list of packet generators, so it is checked
    // against the size of that list and not against the number of nodes.
    RET_CHECK(node_ref.index >= 0 &&
              node_ref.index <
                  validated_graph_->Config().packet_generator_size());
    const PacketGeneratorConfig& generator_config =
        validated_graph_->Config().packet_generator(node_ref.index);
    // The index keeps names apart when the same generator is configured twice: generator "Foo" at
    // index 2 is named "__pg_2_Foo", and at index 3 "__pg_3_Foo".
    name = absl::StrCat("__pg_", node_ref.index, "_",
                        generator_config.packet_generator());
    node_type_info_ = &validated_graph_->GeneratorInfos()[node_ref.index];
    // A generator runs as a calculator node through the wrapper configuration in its contract, so
    // from here on both kinds are read through node_config in the same way.
    node_config = node_type_info_->Contract().GetWrapperConfig();
    RET_CHECK(node_config);
  } else {
    return absl::InvalidArgumentError(
        "node_ref is not a calculator or packet generator");
  }
  node_id_ = node_ref.index;

  // Zero counts as one invocation at a time. A configured 0 becomes 1, 4 stays 4 unless the node
  // is a source, and -2 is refused below.
  max_in_flight_ = node_config->max_in_flight();
  if (max_in_flight_ == 0) max_in_flight_ = 1;
  // A negative limit would never let an invocation start.
  if (max_in_flight_ < 0) {
    return InvalidArgumentErrorBuilder(QUORVANTA_LOC)
           << "max_in_flight of node \"" << name
           << "\" must not be negative, got " << max_in_flight_ << ".";
  }
  // An empty name leaves executor_ as it was; SetExecutor can still replace the choice until the
  // node opens.
  if (!node_config->executor().empty()) executor_ = node_config->executor();
  source_layer_ = node_config->source_layer();

  const PacketTypeSet& input_stream_types = node_type_info_->InputStreamTypes();
  const PacketTypeSet& output_stream_types =
      node_type_info_->OutputStreamTypes();
  // A node with neither input nor output streams is not a source. It gets no source callback in
  // NodeOpened, and no look for input either.
  is_source_ = input_stream_types.NumEntries() == 0 &&
               output_stream_types.NumEntries() > 0;
  // Every invocation of a source uses the one default context, which two
  // invocations cannot share, and the output side orders parallel outputs by
  // the contexts of the input side, which a source does not have.
  if (is_source_ && max_in_flight_ > 1) {
    LOG(WARNING) << "Source node \"" << name << "\" runs one invocation at a "
                 << "time; max_in_flight " << max_in_flight_ << " is ignored.";
    max_in_flight_ = 1;
  }

  QUORVANTA_RETURN_IF_ERROR(InitializeOutputSidePackets(
      node_type_info_->OutputSidePacketTypes(), output_side_packets));
  QUORVANTA_RETURN_IF_ERROR(InitializeInputSidePackets(output_side_packets));
  QUORVANTA_RETURN_IF_ERROR(InitializeOutputStreamHandler(
      node_config->output_stream_handler(), output_stream_types));
  QUORVANTA_RETURN_IF_ERROR(InitializeOutputStreams(output_stream_managers));

  // The configuration lives in the validated graph, which outlasts the node.
  calculator_state_ = std::make_unique<CalculatorState>(
      std::move(name), node_id_, node_config, profiling_context_);
  *buffer_size_hint = node_config->buffer_size_hint();
  // The context manager receives a bare pointer to the calculator state, so the state is built
  // first and has to stay in place while contexts are in use.
  calculator_context_manager_.Initialize(
      calculator_state_.get(), input_stream_types.TagMap(),
      output_stream_types.TagMap(), max_in_flight_ > 1);

  QUORVANTA_RETURN_IF_ERROR(InitializeInputStreamHandler(
      node_config->input_stream_handler(), input_stream_types));

  const TimestampDiff offset = Contract().GetTimestampOffset();
  // This has to follow InitializeOutputStreams, which gives the handler its stream managers. An
  // offset of Unset turns the feature off for the stream, while an offset of zero still counts as
  // enabled.
  for (OutputStreamManager* manager : output_stream_handler_->OutputStreams()) {
    manager->Spec()->offset_enabled = offset != TimestampDiff::Unset();
    manager->Spec()->offset = offset;
  }
  input_stream_handler_->SetProcessTimestampBounds(
      Contract().GetProcessTimestampBounds());
  has_streams_ = input_stream_handler_->NumInputStreams() > 0 ||
                 output_stream_handler_->NumOutputStreams() > 0;

  // Comes last because it registers the input stream handler with the upstream output streams,
  // which keep a pointer to it.
  return InitializeInputStreams(input_stream_managers, output_stream_managers);
}

// Leaves output_side_packets_ pointing either at a set the node owns or at the shared empty one,
// so later code can walk it without a null check.
absl::Status CalculatorNode::InitializeOutputSidePackets(
    const PacketTypeSet& output_side_packet_types,
    OutputSidePacketImpl* output_side_packets) {
  const int base_index = node_type_info_->OutputSidePacketBaseIndex();
  RET_CHECK_LE(0, base_index);
  if (output_side_packet_types.NumEntries() == 0) {
    // A set without entries holds nothing to write, so every node without
    // output side packets shares one.
    static OutputSidePacketSet* const kNoOutputSidePackets =
        new OutputSidePacketSet(output_side_packet_types.TagMap());
    owned_output_side_packets_.reset();
    output_side_packets_ = kNoOutputSidePackets;
    return absl::OkStatus();
  }
  owned_output_side_packets_ =
      std::make_unique<OutputSidePacketSet>(output_side_packet_types.TagMap());
  output_side_packets_ = owned_output_side_packets_.get();
  // The array is needed only when the node has entries to connect, so a null array is accepted for
  // a node without output side packets.
  RET_CHECK(output_side_packets);
  for (CollectionItemId id = output_side_packets_->BeginId();
       id < output_side_packets_->EndId(); ++id) {
    // Each entry points into the graph's array instead of holding a packet of its own. With a base
    // index of 5, ids 0 and 1 refer to elements 5 and 6.
    output_side_packets_->GetPtr(id) =
        &output_side_packets[base_index + id.value()];
  }
  return absl::OkStatus();
}

// Registers this node's side packet handler with the producer of each input side packet made
// inside the graph. With a base index of 3, id 1 has flat index 4, and the entry at 4 names the
// producing output side packet.
absl::Status CalculatorNode::InitializeInputSidePackets(
    OutputSidePacketImpl* output_side_packets) {
  const PacketTypeSet& input_side_packet_types =
      node_type_info_->InputSidePacketTypes();
  const int base_index = node_type_info_->InputSidePacketBaseIndex();
  RET_CHECK_LE(0, base_index);
  for (CollectionItemId id = input_side_packet_types.BeginId();
       id < input_side_packet_types.EndId(); ++id) {
    const int flat_index = base_index + id.value();
    const int output_side_packet_index =
        validated_graph_->InputSidePacketInfos()[flat_index].upstream;
    // Side packets without a producer in the graph come from outside and are
    // filled in at every run.
    if (output_side_packet_index < 0) continue;
    RET_CHECK(output_side_packets);
    VLOG(2) << "Adding mirror for input side packet with id " << id.value()
            << " and flat index " << flat_index
            << " which will be connected to output side packet with flat "
               "index "
            << output_side_packet_index;
    output_side_packets[output_side_packet_index].AddMirror(
        &input_side_packet_handler_, id);
  }
  return absl::OkStatus();
}

// The handler gets the address of the context manager, which Initialize sets up only afterwards,
// so creating the handler must not depend on contexts being there already.
absl::Status CalculatorNode::InitializeOutputStreamHandler(
    const OutputStreamHandlerConfig& handler_config,
    const PacketTypeSet& output_stream_types) {
  const std::string& output_stream_handler_name =
      handler_config.output_stream_handler();
  RET_CHECK(!output_stream_handler_name.empty());
  auto handler = OutputStreamHandlerRegistry::CreateByNameInNamespace(
      validated_graph_->Package(), output_stream_handler_name,
      output_stream_types.TagMap(), &calculator_context_manager_,
      handler_config.options(), max_in_flight_ > 1);
  if (!handler.ok()) {
    return StatusBuilder(handler.status(), QUORVANTA_LOC).SetAppend()
           << "\"" << output_stream_handler_name
           << "\" is not a registered output stream handler.";
  }
  output_stream_handler_ = std::move(handler).value();
  return absl::OkStatus();
}

absl::Status CalculatorNode::InitializeOutputStreams(
    OutputStreamManager* output_stream_managers) {
  RET_CHECK(output_stream_managers) << "output_stream_managers is NULL";
  RET_CHECK_LE(0, node_type_info_->OutputStreamBaseIndex());
  // Shifts the graph-wide array to this node's first output stream, so the handler can count its
  // own streams from 0.
  return output_stream_handler_->InitializeOutputStreamManagers(
      output_stream_managers + node_type_info_->OutputStreamBaseIndex());
}

absl::Status CalculatorNode::InitializeInputStreamHandler(
    const InputStreamHandlerConfig& handler_config,
    const PacketTypeSet& input_stream_types) {
  // The node's own choice wins; then the calculator's preference; then the
  // configuration's default.
  // The configuration's choice is read in place; the calculator's is a copy.
  const std::string* input_stream_handler_name =
      &handler_config.input_stream_handler();
  const QuorvantaOptions* options = &handler_config.options();
  std::string preferred_name;
  QuorvantaOptions preferred_options;
  // Presence of the field decides, not its content, because reading an absent message yields its
  // defaults. Name and options change together, so a calculator's preferred handler never runs
  // with the options of the configuration's default. If the calculator states no preference, both
  // pointers stay on the configuration. The two local copies must live until the registry call
  // below has used them.
  if (!handler_config.has_input_stream_handler()) {
    preferred_name = Contract().GetInputStreamHandler();
    if (!preferred_name.empty()) {
      preferred_options = Contract().GetInputStreamHandlerOptions();
      input_stream_handler_name = &preferred_name;
      options = &preferred_options;
    }
  }
  RET_CHECK(!input_stream_handler_name->empty());
  auto handler = InputStreamHandlerRegistry::CreateByNameInNamespace(
      validated_graph_->Package(), *input_stream_handler_name,
      input_stream_types.TagMap(), &calculator_context_manager_, *options,
      max_in_flight_ > 1);
  if (!handler.ok()) {
    return StatusBuilder(handler.status(), QUORVANTA_LOC).SetAppend()
           << "\"" << *input_stream_handler_name
           << "\" is not a registered input stream handler.";
  }
  input_stream_handler_ = std::move(handler).value();
  return absl::OkStatus();
}

// Uses two arrays in different ways: the node's own input managers are a slice starting at its
// base index, while the output managers are indexed across the whole graph, since the producer may
// be another node.
absl::Status CalculatorNode::InitializeInputStreams(
    InputStreamManager* input_stream_managers,
    OutputStreamManager* output_stream_managers) {
  RET_CHECK(input_stream_managers) << "input_stream_managers is NULL";
  RET_CHECK(output_stream_managers) << "output_stream_managers is NULL";
  const int base_index = node_type_info_->InputStreamBaseIndex();
  RET_CHECK_LE(0, node_type_info_->InputStreamBaseIndex());
  QUORVANTA_RETURN_IF_ERROR(
      input_stream_handler_->InitializeInputStreamManagers(
          input_stream_managers + base_index));
  const PacketTypeSet& input_stream_types = node_type_info_->InputStreamTypes();
  for (CollectionItemId id = input_stream_types.BeginId();
       id < input_stream_types.EndId(); ++id) {
    const int flat_index = base_index + id.value();
    const int output_stream_index =
        validated_graph_->InputStreamInfos()[flat_index].upstream;
    // Unlike a side packet, an input stream must have a producer in the graph, so a negative index
    // is an error here and not a case to skip.
    RET_CHECK_LE(0, output_stream_index);
    VLOG(2) << "Adding mirror for input stream with id " << id.value()
            << " and flat index " << flat_index
            << " which will be connected to output stream with flat index "
            << output_stream_index;
    output_stream_managers[output_stream_index].AddMirror(
        input_stream_handler_.get(), id);
  }
  return absl::OkStatus();
}

// Works only once Initialize has built the calculator state; before that the check ends the
// process. Code that may run earlier has to use the name in another way, as Initialize does with
// its local variable.
std::string CalculatorNode::DebugName() const {
  CHECK(calculator_state_);
  return calculator_state_->NodeName();
}

std::string CalculatorNode::DebugInputStreamNames() const {
  CHECK(input_stream_handler_);
  return input_stream_handler_->DebugStreamNames();
}

const CalculatorContract& CalculatorNode::Contract() const {
  CHECK(node_type_info_);
  return node_type_info_->Contract();
}

void CalculatorNode::SetExecutor(const std::string& executor) {
  // Named so that the failed check reads as the condition it stands for.
  const NodeStatus status_ = LoadStatus();
  // The comparison relies on the order of the status values: those below kStateOpened are the ones
  // where a change of executor is still accepted.
  CHECK(status_ < kStateOpened);
  executor_ = executor;
}

// The calculator exists from PrepareForRun until CleanupAfterRun, so a call outside that span ends
// the process.
Timestamp CalculatorNode::SourceProcessOrder(
    const CalculatorContext* cc) const {
  CHECK(calculator_);
  return calculator_->SourceProcessOrder(cc);
}

void CalculatorNode::SetMaxInputStreamQueueSize(int max_queue_size) {
  CHECK(input_stream_handler_);
  input_stream_handler_->SetMaxQueueSize(max_queue_size);
}

void CalculatorNode::SetQueueSizeCallbacks(
    InputStreamManager::QueueSizeCallback becomes_full,
    InputStreamManager::QueueSizeCallback becomes_not_full) {
  CHECK(input_stream_handler_);
  input_stream_handler_->SetQueueSizeCallbacks(std::move(becomes_full),
                                               std::move(becomes_not_full));
}

void CalculatorNode::SetStatus(NodeStatus status) {
  // Other threads may change the scheduling state or the in-flight count at the same moment, and a
  // plain store would wipe out their change. When the exchange fails it reloads word, so the new
  // status is always merged into the latest value.
  uint64_t word = state_.load(std::memory_order_relaxed);
  while (!state_.compare_exchange_weak(word, WithStatus(word, status),
                                       std::memory_order_acq_rel,
                                       std::memory_order_relaxed)) {
  }
}

// Chooses the set of side packet types for this run. An entry is left out when it is optional,
// comes from outside the graph and was not supplied; otherwise the handler would count it as
// missing and the node would wait for it. The choice depends on the packets supplied, so it is
// made again for each run.
absl::Status CalculatorNode::InitializeInputSidePacketTypes(
    const std::map<std::string, Packet>& all_side_packets) {
  const PacketTypeSet& contract_types = node_type_info_->InputSidePacketTypes();
  const tool::TagMap& contract_tag_map = *contract_types.TagMap();
  // Usually every side packet of the contract is kept, and the run uses the
  // contract's own set.
  bool keeps_all = true;
  for (CollectionItemId id = contract_types.BeginId();
       keeps_all && id < contract_types.EndId(); ++id) {
    keeps_all =
        !(contract_types.Get(id).IsOptional() &&
          validated_graph_->IsExternalSidePacket(
              contract_tag_map.Names()[id.value()]) &&
          all_side_packets.count(contract_tag_map.Names()[id.value()]) == 0);
  }
  if (keeps_all) {
    input_side_packet_types_ = &contract_types;
    return absl::OkStatus();
  }
  std::vector<std::string> entries = contract_tag_map.CanonicalEntries();
  // From the last id to the first, so that the ids still to be looked at
  // keep their positions in `entries`.
  for (int i = contract_types.NumEntries() - 1; i >= 0; --i) {
    // With entries A, B, C and D, where B and D are to go, D is erased at 3 and then B at 1. Going
    // forward, erasing B first would move D to position 2 and the later erase at 3 would miss it.
    const CollectionItemId id(i);
    const std::string& name = contract_tag_map.Names()[i];
    if (contract_types.Get(id).IsOptional() &&
        validated_graph_->IsExternalSidePacket(name) &&
        all_side_packets.count(name) == 0) {
      entries.erase(entries.begin() + i);
    }
  }
  QUORVANTA_ASSIGN_OR_RETURN(std::shared_ptr<tool::TagMap> tag_map,
                             tool::TagMap::Create(entries));
  auto types = std::make_unique<PacketTypeSet>(tag_map);
  for (CollectionItemId id = types->BeginId(); id < types->EndId(); ++id) {
    // Ids may shift when entries are dropped: if B goes from A, B and C, then C moves from id 2 to
    // id 1. The matching contract type is therefore found by tag and index, not by id.
    const std::pair<std::string, int> tag_index =
        tag_map->TagAndIndexFromId(id);
    const PacketType& contract_type =
        contract_types.Get(tag_index.first, tag_index.second);
    types->Get(id).SetSameAs(&contract_type);
    if (contract_type.IsOptional()) types->Get(id).Optional();
  }
  narrowed_input_side_packet_types_ = std::move(types);
  input_side_packet_types_ = narrowed_input_side_packet_types_.get();
  return absl::OkStatus();
}

// Must succeed before each run. The two readiness callbacks given to the handlers check for status
// kStatePrepared, which is stored only at the very end, so they must not fire while this method is
// still running. source_node_opened_callback may be empty, unlike the three that are checked.
absl::Status CalculatorNode::PrepareForRun(
    const std::map<std::string, Packet>& all_side_packets,
    const std::map<std::string, Packet>& service_packets,
    std::function<void()> ready_for_open_callback,
    std::function<void()> source_node_opened_callback,
    std::function<void(CalculatorContext*)> schedule_callback,
    std::function<void(absl::Status)> error_callback,
    CounterFactory* counter_factory) {
  RET_CHECK(ready_for_open_callback) << "ready_for_open_callback is NULL";
  RET_CHECK(schedule_callback) << "schedule_callback is NULL";
  RET_CHECK(error_callback) << "error_callback is NULL";
  calculator_state_->ResetBetweenRuns();
  ready_for_open_callback_ = std::move(ready_for_open_callback);
  source_node_opened_callback_ = std::move(source_node_opened_callback);

  // error_callback is copied here and for the output handler, because it is needed once more; only
  // its last use, for the side packet handler, moves it.
  input_stream_handler_->PrepareForRun([this]() { InputStreamHeadersReady(); },
                                       [this]() { CheckIfBecameReady(); },
                                       std::move(schedule_callback),
                                       error_callback);
  output_stream_handler_->PrepareForRun(error_callback);

  QUORVANTA_RETURN_IF_ERROR(InitializeInputSidePacketTypes(all_side_packets));
  QUORVANTA_RETURN_IF_ERROR(input_side_packet_handler_.PrepareForRun(
      input_side_packet_types_, all_side_packets,
      [this]() { InputSidePacketsReady(); }, std::move(error_callback)));
  calculator_state_->SetInputSidePackets(
      &input_side_packet_handler_.InputSidePackets());
  calculator_state_->SetOutputSidePackets(output_side_packets_);
  calculator_state_->SetCounterFactory(counter_factory);

  for (const auto& key_and_request : Contract().ServiceRequests()) {
    const std::string& key = key_and_request.first;
    const GraphServiceRequest& req = key_and_request.second;
    auto it = service_packets.find(key);
    // A required service that is absent fails the preparation. An optional one is skipped, so no
    // packet is set for it in the calculator state.
    if (it == service_packets.end()) {
      RET_CHECK(req.IsOptional())
          << "required service '" << key << "' was not provided";
      continue;
    }
    QUORVANTA_RETURN_IF_ERROR(
        calculator_state_->SetServicePacket(req.Service(), it->second));
  }

  // Hands over ConnectShardsToStreams as a callback, so the context manager can link the shards of
  // a context to this node's streams without knowing the handlers.
  QUORVANTA_RETURN_IF_ERROR(calculator_context_manager_.PrepareForRun(
      [this](CalculatorContext* cc) { return ConnectShardsToStreams(cc); }));

  // A calculator node makes its calculator with the factory its contract
  // came from; a generator's wrapper is looked up by name.
  internal::CalculatorBaseFactory* factory =
      node_type_info_->CalculatorFactory();
  // Owns a factory found by name just long enough to make the calculator. A factory from the
  // contract is borrowed, so it is never put in here.
  std::unique_ptr<internal::CalculatorBaseFactory> looked_up_factory;
  if (factory == nullptr) {
    auto found = CalculatorBaseRegistry::CreateByNameInNamespace(
        validated_graph_->Package(), calculator_state_->CalculatorType());
    if (!found.ok()) return found.status();
    looked_up_factory = std::move(found).value();
    factory = looked_up_factory.get();
  }
  calculator_ = factory->CreateCalculator(
      calculator_context_manager_.GetDefaultCalculatorContext());

  // A stream is picked only for a node that runs one invocation at a time. The test switch is read
  // here, so flipping it during a run does not alter the stream already chosen.
  look_stream_ = max_in_flight_ == 1 &&
                         look_after_invocation_.load(std::memory_order_relaxed)
                     ? input_stream_handler_->SingleStreamForEmptyLook()
                     : nullptr;
  look_traces_ =
      profiling_context_ != nullptr && profiling_context_->tracer() != nullptr;
  // Stays false until Open has succeeded, so CleanupAfterRun does not call Close on a calculator
  // that was never opened.
  needs_to_close_ = false;
  input_streams_closed_.store(false, std::memory_order_relaxed);
  output_streams_closed_.store(false, std::memory_order_relaxed);
  // Building the word from the bare status drops the marks of the previous run, such as the one
  // for a begun close. The ready marks are set here when there is nothing to wait for, but the
  // separate "called" marks are not, so a callback that comes later is not mistaken for a second
  // one.
  uint64_t word = kStatePrepared;
  if (input_stream_handler_->UnsetHeaderCount() == 0) word |= kHeadersReady;
  if (input_side_packet_handler_.MissingInputSidePacketCount() == 0) {
    word |= kSidePacketsReady;
  }
  // The release store pairs with the acquire loads in the other methods: a thread that sees
  // kStatePrepared also sees everything set up above.
  state_.store(word, std::memory_order_release);
  return absl::OkStatus();
}

absl::Status CalculatorNode::ConnectShardsToStreams(
    CalculatorContext* calculator_context) {
  RET_CHECK(calculator_context);
  QUORVANTA_RETURN_IF_ERROR(
      input_stream_handler_->SetupInputShards(&calculator_context->Inputs()));
  return output_stream_handler_->SetupOutputShards(
      &calculator_context->Outputs());
}

bool CalculatorNode::ReadyForOpen() const {
  // Reads both marks from one load, so the answer describes a single moment.
  const uint64_t word = state_.load(std::memory_order_acquire);
  return (word & kHeadersReady) && (word & kSidePacketsReady);
}

// Records that the headers have arrived and asks for the node to be opened if the side packets are
// there too. The checks sit inside the loop because a failed exchange brings in a new word that
// must be checked again. If the side packets were complete in PrepareForRun, their mark is already
// set and this call triggers the opening.
void CalculatorNode::InputStreamHeadersReady() {
  uint64_t word = state_.load(std::memory_order_acquire);
  uint64_t desired;
  do {
    CHECK_EQ(StatusOf(word), kStatePrepared) << DebugName();
    CHECK(!(word & kHeadersReadyCalled))
        << "input stream headers ready twice for " << DebugName();
    desired = word | kHeadersReadyCalled | kHeadersReady;
  } while (!state_.compare_exchange_weak(
      word, desired, std::memory_order_acq_rel, std::memory_order_acquire));
  // Both events change the same word, so exactly one of them sees the other.
  if (desired & kSidePacketsReady) ready_for_open_callback_();
}

// Counterpart of InputStreamHeadersReady. When the headers arrive first, that call finds no side
// packet mark and stays quiet, and this one starts the opening; in the other order the roles swap.
void CalculatorNode::InputSidePacketsReady() {
  uint64_t word = state_.load(std::memory_order_acquire);
  uint64_t desired;
  do {
    CHECK_EQ(StatusOf(word), kStatePrepared) << DebugName();
    CHECK(!(word & kSidePacketsReadyCalled))
        << "input side packets ready twice for " << DebugName();
    desired = word | kSidePacketsReadyCalled | kSidePacketsReady;
  } while (!state_.compare_exchange_weak(
      word, desired, std::memory_order_acq_rel, std::memory_order_acquire));
  if (desired & kHeadersReady) ready_for_open_callback_();
}

// Takes the place of Open when the node's outputs are constant: packets still held from before are
// set again, so consumers get them in this run too. An entry that holds no packet is passed over.
absl::Status CalculatorNode::ResendOutputSidePackets() {
  for (CollectionItemId id = output_side_packets_->BeginId();
       id < output_side_packets_->EndId(); ++id) {
    // The entries point into the graph's array of OutputSidePacketImpl.
    auto& output_side_packet =
        static_cast<OutputSidePacketImpl&>(output_side_packets_->Get(id));
    // A copy keeps the packet alive by itself while Set writes to the object it came from.
    const Packet packet = output_side_packet.GetPacket();
    if (!packet.IsEmpty()) output_side_packet.Set(packet);
  }
  return absl::OkStatus();
}

absl::Status CalculatorNode::CallOpen(CalculatorContext* cc) {
  // Both locals last until Open has returned, so the current context and the profiling scope cover
  // the whole call. They end in reverse order, the profiling scope first.
  LegacyCalculatorSupport::Scoped<CalculatorContext> current(cc);
  GraphProfiler::Scope scope(GraphTrace::OPEN, cc, profiling_context_.get());
  return calculator_->Open(cc);
}

absl::Status CalculatorNode::CallClose(CalculatorContext* cc) {
  LegacyCalculatorSupport::Scoped<CalculatorContext> current(cc);
  GraphProfiler::Scope scope(GraphTrace::CLOSE, cc, profiling_context_.get());
  return calculator_->Close(cc);
}

// Opens the calculator at the timestamp Unstarted. On failure the status stays kStatePrepared and
// needs_to_close_ stays false, so no invocation is scheduled and cleanup skips Close.
absl::Status CalculatorNode::OpenNode() {
  VLOG(2) << "CalculatorNode::OpenNode() for " << DebugName();
  CalculatorContext* default_context =
      calculator_context_manager_.GetDefaultCalculatorContext();
  // Upstream nodes may have set headers in their own Open.
  input_stream_handler_->UpdateInputShardHeaders(&default_context->Inputs());
  output_stream_handler_->PrepareOutputs(Timestamp::Unstarted(),
                                         &default_context->Outputs());
  calculator_context_manager_.PushInputTimestampToContext(
      default_context, Timestamp::Unstarted());
  const absl::Status result = OutputsAreConstant(default_context)
                                  ? ResendOutputSidePackets()
                                  : CallOpen(default_context);
  // Popped before the result is examined, so the Unstarted timestamp does not stay in the context
  // when Open fails.
  calculator_context_manager_.PopInputTimestampFromContext(default_context);
  // A source's Process runs at the dummy input timestamp 0 until it closes.
  if (IsSource()) {
    calculator_context_manager_.PushInputTimestampToContext(default_context,
                                                            Timestamp(0));
  }
  // Tested ahead of the general failure, because the stop status is itself not OK and would
  // otherwise be reported as an ordinary error from Open.
  if (IsStatusStop(result)) return MisusedStatusStop("Open", DebugName());
  if (!result.ok()) return CalculatorFailure("Open", DebugName(), result);
  needs_to_close_ = true;

  bool offset_enabled = false;
  for (OutputStreamManager* manager : output_stream_handler_->OutputStreams()) {
    offset_enabled = offset_enabled || manager->OffsetEnabled();
  }
  // Only a warning: the node opens and runs with this combination.
  if (offset_enabled && input_stream_handler_->SyncSetCount() > 1) {
    LOG(WARNING) << "Calculator node \"" << DebugName()
                 << "\" is configured with multiple input sync-sets and an "
                    "output timestamp-offset, which will often conflict due "
                    "to the order of packet arrival.  With multiple input "
                    "sync-sets, use SetProcessTimestampBounds in place of "
                    "SetTimestampOffset.";
  }
  // The output streams are opened before the status changes. Until it reads kStateOpened,
  // CheckIfBecameReady returns at once, so no invocation can be scheduled ahead of its outputs.
  output_stream_handler_->Open(&default_context->Outputs());
  SetStatus(kStateOpened);
  return absl::OkStatus();
}

// Belongs after a successful OpenNode. Calls to CheckIfBecameReady made during the opening
// returned without leaving a trace, so without this extra look packets that came early could wait
// forever.
void CalculatorNode::NodeOpened() {
  if (IsSource()) {
    if (source_node_opened_callback_) source_node_opened_callback_();
  } else if (input_stream_handler_->NumInputStreams() > 0) {
    // Packets may have arrived while the node was opening.
    CheckIfBecameReady();
  }
}

// Moves a node from opened to active exactly once per run; a second call finds another status and
// ends the process. CheckIfBecameReady ignores the active status, so sources are not driven by
// arriving input.
void CalculatorNode::ActivateNode() {
  uint64_t word = state_.load(std::memory_order_acquire);
  do {
    CHECK_EQ(StatusOf(word), kStateOpened) << DebugName();
  } while (!state_.compare_exchange_weak(
      word, WithStatus(word, kStateSourceActive), std::memory_order_acq_rel,
      std::memory_order_acquire));
}

std::atomic<bool> CalculatorNode::look_after_invocation_{true};

// Returns the former value, so a test can put it back. The switch is shared by all nodes in the
// process.
bool CalculatorNode::SetLookAfterInvocationForTesting(bool enabled) {
  return look_after_invocation_.exchange(enabled);
}

// Runs only on the thread that moved the scheduling state from idle to active, so one loop at a
// time works on a node. Each round offers the input handler the free slots: with a limit of 4 and
// 1 invocation in flight the allowance is 3. It returns only after setting the state back to idle.
void CalculatorNode::SchedulingLoop() {
  uint64_t word = state_.load(std::memory_order_acquire);
  int allowance = max_in_flight_ - InFlightOf(word);
  while (true) {
    // A closed node gets no more invocations. The state still has to return to idle, and a failed
    // exchange reloads the word and tries again.
    if (StatusOf(word) == kStateClosed) {
      if (state_.compare_exchange_weak(
              word, WithScheduling(word, kSchedulingIdle),
              std::memory_order_acq_rel, std::memory_order_acquire)) {
        return;
      }
      continue;
    }
    Timestamp input_bound;
    input_stream_handler_->ScheduleInvocations(allowance, &input_bound);
    if (input_bound != Timestamp::Unset()) {
      // The bound reaches the output streams with an offset before the
      // invocations that follow it are scheduled.
      output_stream_handler_->UpdateTaskTimestampBound(input_bound);
    }
    // Read afresh, since other threads may have changed the word while invocations were being
    // scheduled.
    word = state_.load(std::memory_order_acquire);
    while (true) {
      // Another round needs a request for it and a free slot. With a limit of 1 and 1 in flight
      // the request is dropped and the loop goes idle; the end of that invocation then starts a
      // new look. A request that arrives between the load and the exchange makes the exchange
      // fail, so it is seen and not lost.
      const bool again = StatusOf(word) != kStateClosed &&
                         SchedulingOf(word) == kSchedulingRerun &&
                         InFlightOf(word) < max_in_flight_;
      const uint64_t desired =
          WithScheduling(word, again ? kSchedulingActive : kSchedulingIdle);
      if (state_.compare_exchange_weak(word, desired, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
        if (!again) return;
        allowance = max_in_flight_ - InFlightOf(desired);
        word = desired;
        break;
      }
    }
  }
}

void CalculatorNode::CheckIfBecameReady() {
  uint64_t word = state_.load(std::memory_order_acquire);
  bool fenced = false;
  while (true) {
    // Nodes not yet opened, active sources and closed nodes have nothing to schedule here.
    if (StatusOf(word) != kStateOpened) return;
    uint64_t desired;
    // Whether this call takes the idle loop over and runs it.
    bool run_loop;
    switch (SchedulingOf(word)) {
      case kSchedulingIdle:
        // With every slot taken, the end of an invocation looks for work.
        // That look may read the input streams without their locks
        // (EndScheduling()), so the change that led here, published before
        // this call, and the read of the in-flight count are ordered by a
        // full fence before the count is trusted: either the count read
        // after the fence includes the uncounting, or that look reads the
        // change.
        if (InFlightOf(word) >= max_in_flight_) {
          // Second pass, after the fence: the slots are still taken, so the look at the end of an
          // invocation is sure to see the change and this call can leave.
          if (fenced) return;
          std::atomic_thread_fence(std::memory_order_seq_cst);
          fenced = true;
          word = state_.load(std::memory_order_acquire);
          continue;
        }
        desired = WithScheduling(word, kSchedulingActive);
        run_loop = true;
        break;
      case kSchedulingActive:
        // Another thread is in the loop and may have passed the new input already. It is asked for
        // one more round, and this call returns without waiting for it.
        desired = WithScheduling(word, kSchedulingRerun);
        run_loop = false;
        break;
      default:
        // The loop already runs once more.
        return;
    }
    if (state_.compare_exchange_weak(word, desired, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
      if (run_loop) SchedulingLoop();
      return;
    }
  }
}

// Gives back the slot of a finished invocation and makes sure somebody looks for work, both in one
// exchange. The argument must be a value read from state_; it may be out of date, as a failed
// exchange refreshes it. In a node that is not opened or active, nothing is changed.
void CalculatorNode::EndSchedulingInLoop(uint64_t word) {
  uint64_t desired;
  do {
    const NodeStatus status = StatusOf(word);
    if (status != kStateOpened && status != kStateSourceActive) return;
    if (ABSL_PREDICT_FALSE(InFlightOf(word) <= 0)) {
      FailInFlightCount(InFlightOf(word), *this);
    }
    // Lowers the count inside the packed word. The check above guarantees a count of at least 1,
    // so the subtraction cannot borrow from the neighbouring fields.
    desired = word - kInFlightOne;
    switch (SchedulingOf(word)) {
      case kSchedulingActive:
        // The running loop worked out its allowance before this slot came free, so it needs
        // another round to use it.
        desired = WithScheduling(desired, kSchedulingRerun);
        break;
      case kSchedulingRerun:
        break;
      default:
        desired = WithScheduling(desired, kSchedulingActive);
        break;
    }
  } while (!state_.compare_exchange_weak(
      word, desired, std::memory_order_acq_rel, std::memory_order_acquire));
  // After a successful exchange word still holds the old value. Idle here means that this call
  // made the state active and therefore has to run the loop; in the other cases a loop is already
  // running.
  if (SchedulingOf(word) == kSchedulingIdle) SchedulingLoop();
}

// Runs one scheduled invocation. A source makes a single Process call at its dummy timestamp,
// while other nodes work through the timestamps held by the context, where Done stands for the
// request to close.
absl::Status CalculatorNode::ProcessNode(
    CalculatorContext* calculator_context) {
  CalculatorContext* const cc = calculator_context;
  if (IsSource()) {
    // An invocation scheduled before the source closed may still arrive afterwards; it ends
    // quietly without calling the calculator.
    if (Closed()) return absl::OkStatus();
    const Timestamp input_timestamp = cc->InputTimestamp();
    output_stream_handler_->PrepareOutputs(input_timestamp, &cc->Outputs());
    VLOG(2) << "Calling Calculator::Process() for node: " << DebugName();
    const absl::Status result = CallProcess(cc);
    const bool node_stopped = IsStatusStop(result);
    if (!result.ok() && !node_stopped) {
      return CalculatorFailure("Process", DebugName(), result);
    }
    // Comes before the close, so that a source which writes packets and returns the stop status in
    // the same call still has that output handled. A real failure has returned above and skips
    // this step.
    output_stream_handler_->PostProcess(input_timestamp);
    if (node_stopped) {
      QUORVANTA_RETURN_IF_ERROR(CloseNode(absl::OkStatus(),
                                          /*graph_run_ended=*/false));
    }
    return absl::OkStatus();
  }

  const int num_invocations =
      calculator_context_manager_.NumberOfContextTimestamps(*cc);
  if (num_invocations == 0) {
    return absl::InternalError("Calculator context has no input packets.");
  }
  if (num_invocations == 1) {
    // The loop below for one timestamp, returning its result in place.
    const Timestamp input_timestamp = cc->InputTimestamp();
    if (ABSL_PREDICT_TRUE(input_timestamp.IsAllowedInStream())) {
      return ProcessTimestamp(cc, input_timestamp);
    }
  }
  // Several timestamps in one context are allowed only when invocations do not overlap. Three
  // timestamps with a limit of 1 pass, but with a limit of 2 they are an error.
  RET_CHECK(num_invocations <= 1 || max_in_flight_ <= 1)
      << "num_invocations:" << num_invocations
      << ", max_in_flight_:" << max_in_flight_;
  absl::Status result;
  for (int i = 0; i < num_invocations; ++i) {
    // Read anew in each round: the loop relies on ProcessTimestamp to move the context on to its
    // next timestamp. With 10, 20 and 30 in the context, a failure at 20 returns at once and 30 is
    // not processed.
    const Timestamp input_timestamp = cc->InputTimestamp();
    if (input_timestamp.IsAllowedInStream()) {
      result = ProcessTimestamp(cc, input_timestamp);
      if (!result.ok()) return result;
    } else if (input_timestamp == Timestamp::Done()) {
      // The close invocation is the node's last one and comes alone.
      RET_CHECK_EQ(calculator_context_manager_.NumberOfContextTimestamps(*cc),
                   1);
      return CloseNode(absl::OkStatus(), /*graph_run_ended=*/false);
    } else {
      return RetCheckFailSlowPath(QUORVANTA_LOC)
             << "Invalid input timestamp in ProcessNode(). timestamp: "
             << input_timestamp;
    }
  }
  return result;
}

// Equality covers the message as well as the code, so an error that merely shares the code of the
// stop status still counts as a failure. The static object is built once, even when threads race
// to the first call, and is never destroyed.
bool CalculatorNode::IsFailedStatusStop(const absl::Status& status) {
  // Compares with a stop status made once: building one allocates.
  static const absl::Status* const kStop = new absl::Status(tool::StatusStop());
  return status == *kStop;
}

absl::Status CalculatorNode::ProcessFailure(const absl::Status& result) const {
  return CalculatorFailure("Process", DebugName(), result);
}

void CalculatorNode::LogProcessCall(bool called,
                                    Timestamp input_timestamp) const {
  if (!called) {
    VLOG(2) << "Calling Calculator::Process() for node: " << DebugName()
            << " timestamp: " << input_timestamp;
  } else {
    VLOG(2) << "Called Calculator::Process() for node: " << DebugName()
            << " timestamp: " << input_timestamp;
  }
}

absl::Status CalculatorNode::CallProcessRecorded(CalculatorContext* cc) {
  GraphProfiler::Scope scope(GraphTrace::PROCESS, cc, profiling_context_.get());
  return calculator_->Process(cc);
}

// Closes the inputs, calls the calculator's Close, closes the outputs and only then marks the node
// closed. An error from Close does not cut this short; it is returned after the last step. With
// graph_run_ended set, the outputs are left for CleanupAfterRun.
absl::Status CalculatorNode::CloseNode(const absl::Status& graph_status,
                                       bool graph_run_ended) {
  // Marking the close as begun makes a second call fail even while the first
  // one still runs.
  uint64_t word = state_.load(std::memory_order_acquire);
  do {
    if (StatusOf(word) == kStateClosed || (word & kCloseBegun)) {
      return RetCheckFailSlowPath(QUORVANTA_LOC, "(status_)!=(kStateClosed)")
             << "CloseNode() must only be called once.";
    }
  } while (!state_.compare_exchange_weak(word, word | kCloseBegun,
                                         std::memory_order_acq_rel,
                                         std::memory_order_acquire));

  CloseInputStreams();
  CalculatorContext* default_context =
      calculator_context_manager_.GetDefaultCalculatorContext();
  output_stream_handler_->PrepareOutputs(Timestamp::Done(),
                                         &default_context->Outputs());
  if (IsSource()) {
    // The dummy input timestamp 0 of a source gives way to Done().
    if (calculator_context_manager_.ContextHasInputTimestamp(
            *default_context)) {
      calculator_context_manager_.PopInputTimestampFromContext(default_context);
    }
    calculator_context_manager_.PushInputTimestampToContext(default_context,
                                                            Timestamp::Done());
  }
  // Set before Close is called, so the calculator can read there how the graph ended.
  calculator_context_manager_.SetGraphStatusInContext(default_context,
                                                      graph_status);
  // Matches OpenNode: when the outputs are constant and Open was skipped, Close is skipped as
  // well.
  absl::Status result = OutputsAreConstant(default_context)
                            ? absl::OkStatus()
                            : CallClose(default_context);
  // Cleared even if Close failed, so CleanupAfterRun does not close the node a second time.
  needs_to_close_ = false;
  const bool misused_stop = IsStatusStop(result);
  if (misused_stop) result = MisusedStatusStop("Close", DebugName());

  // After the end of a run cleanup closes the outputs, and what the shards
  // still hold is dropped.
  if (!graph_run_ended) CloseOutputStreams(&default_context->Outputs());
  SetStatus(kStateClosed);

  // The misuse error already names the method and the node, so it is returned as it is and gets no
  // second prefix from CalculatorFailure.
  if (misused_stop) return result;
  if (!result.ok()) return CalculatorFailure("Close", DebugName(), result);
  VLOG(2) << "Closed node " << DebugName();
  return absl::OkStatus();
}

void CalculatorNode::CloseInputStreams() {
  if (input_stream_handler_ == nullptr) return;
  // The exchange lets exactly one caller through in each run, so CloseNode and CleanupAfterRun can
  // both call this. The handler is null if Initialize failed before creating it.
  if (input_streams_closed_.exchange(true, std::memory_order_acq_rel)) return;
  VLOG(2) << "Closing node " << DebugName() << " input streams.";
  input_stream_handler_->Close();
}

// Takes effect once per run, like CloseInputStreams. outputs is null when cleanup closes the
// streams, because there are then no shards left to take output from.
void CalculatorNode::CloseOutputStreams(OutputStreamShardSet* outputs) {
  if (output_stream_handler_ == nullptr) return;
  if (output_streams_closed_.exchange(true, std::memory_order_acq_rel)) return;
  VLOG(2) << "Closing node " << DebugName() << " output streams.";
  output_stream_handler_->Close(outputs);
}

void CalculatorNode::CleanupAfterRun(const absl::Status& graph_status) {
  // True only if Open succeeded and the node has not been closed since. The calculator then still
  // gets its Close call, with Done as the timestamp and the graph's final status; an error from
  // that call is dropped.
  if (needs_to_close_) {
    calculator_context_manager_.PushInputTimestampToContext(
        calculator_context_manager_.GetDefaultCalculatorContext(),
        Timestamp::Done());
    CloseNode(graph_status, /*graph_run_ended=*/true).IgnoreError();
  }
  calculator_.reset();
  calculator_context_manager_.CleanupAfterRun();
  // After a normal close both calls return at once, as the flags are already set. If the node was
  // closed just above, the inputs are done but the outputs are still open, and the second call
  // closes them. For a node that never opened, both do the work.
  CloseInputStreams();
  CloseOutputStreams(nullptr);
  // Stored last, once everything from the run is gone. It replaces the whole word, marks and count
  // included, so PrepareForRun has to come before the node can open again.
  state_.store(kStateUnprepared, std::memory_order_release);
}

}  // namespace quorvanta
