/*
 * Turns a graph configuration into a checked and sorted form that can be queried by stream, side
 * packet and node. Contracts are filled for the generators, calculators and status handlers, and
 * their ports are then written to flat edge tables in which an input finds its producer through an
 * index, with -1 for none. If a consumer comes before its producer, the nodes are sorted and the
 * tables are built a second time. Types are then resolved and compared across the edges, source
 * dependence is computed and executor names are checked. The query and side packet methods at the
 * end read these tables, so they need a completed Initialize().
 */
#include "quorvanta/framework/validated_graph_config.h"

#include <utility>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "glog/logging.h"
#include "quorvanta/framework/calculator_base.h"
#include "quorvanta/framework/calculator_registry.h"
#include "quorvanta/framework/collection_item_id.h"
#include "quorvanta/framework/deps/framework_registries.h"
#include "quorvanta/framework/deps/ret_check.h"
#include "quorvanta/framework/deps/status_builder.h"
#include "quorvanta/framework/deps/status_macros.h"
#include "quorvanta/framework/deps/topological_sorter.h"
#include "quorvanta/framework/legacy_calculator_support.h"
#include "quorvanta/framework/packet_generator.h"
#include "quorvanta/framework/status_handler.h"
#include "quorvanta/framework/thread_pool_executor.pb.h"
#include "quorvanta/framework/tool/name_util.h"
#include "quorvanta/framework/tool/status_util.h"
#include "quorvanta/framework/tool/subgraph_expansion.h"
#include "quorvanta/framework/tool/tag_map.h"
#include "quorvanta/framework/tool/validate_name.h"

namespace quorvanta {
namespace {

using NodeType = NodeTypeInfo::NodeType;
using NodeRef = NodeTypeInfo::NodeRef;

// "no <kind>s", "<kind>: <entry>" or "<kind>s: <a,b,...>".
std::string DebugEntries(
    absl::string_view kind,
    const google::protobuf::RepeatedPtrField<std::string>& entries) {
  if (entries.empty()) return absl::StrCat("no ", kind, "s");
  if (entries.size() == 1) return absl::StrCat(kind, ": ", entries.Get(0));
  return absl::StrCat(kind, "s: <", absl::StrJoin(entries, ","), ">");
}

// A node without a name is described by its calculator and streams. For example, calculator Foo
// with input a and outputs b and c gives "[Foo, input stream: a, and output streams: <b,c>]".
std::string DebugName(const CalculatorGraphConfig::Node& node) {
  if (!node.name().empty()) return node.name();
  return absl::StrCat("[", node.calculator(), ", ",
                      DebugEntries("input stream", node.input_stream()),
                      ", and ",
                      DebugEntries("output stream", node.output_stream()), "]");
}

// Built from the generator type and its side packets, so two generators with equal settings get
// the same text.
std::string DebugName(const PacketGeneratorConfig& generator) {
  return absl::StrCat(
      "[", generator.packet_generator(), ", ",
      DebugEntries("input side packet", generator.input_side_packet()),
      ", and ",
      DebugEntries("output side packet", generator.output_side_packet()), "]");
}

std::string DebugName(const StatusHandlerConfig& handler) {
  return absl::StrCat(
      "[", handler.status_handler(), ", ",
      DebugEntries("input side packet", handler.input_side_packet()), "]");
}

// A type list validation of `types`, prefixed with `prefix` on failure.
void ValidateTypes(const PacketTypeSet& types, absl::string_view prefix,
                   std::vector<absl::Status>* failures) {
  // Success adds nothing to the list, so a caller can check several type sets in a row and report
  // their failures together.
  absl::Status status = ValidatePacketTypeSet(types);
  if (!status.ok()) failures->push_back(tool::AddStatusPrefix(prefix, status));
}

}  // namespace

// The switch has no default case, so a compiler can point out an enumerator that is added but not
// handled. A value outside the enumeration falls through to the fatal log.
std::string NodeTypeInfo::NodeTypeToString(NodeType node_type) {
  switch (node_type) {
    case NodeType::UNKNOWN:
      return "Unknown Node";
    case NodeType::CALCULATOR:
      return "Calculator";
    case NodeType::PACKET_GENERATOR:
      return "Packet Generator";
    case NodeType::GRAPH_INPUT_STREAM:
      return "Graph Input Stream";
    case NodeType::STATUS_HANDLER:
      return "Status Handler";
  }
  LOG(FATAL) << "Unknown NodeTypeInfo::NodeType: "
             << static_cast<int>(node_type);
}

// Used for generators and status handlers. The contract is a separate heap object, so contract_
// stays valid when the NodeTypeInfo itself is moved.
NodeTypeInfo::NodeTypeInfo()
    : owned_contract_(std::make_unique<CalculatorContract>()),
      contract_(owned_contract_.get()) {}
// Used for calculators. The contract is borrowed from calculator_contracts_, which has to outlive
// this object.
NodeTypeInfo::NodeTypeInfo(CalculatorContract* contract)
    : contract_(contract) {}
NodeTypeInfo::~NodeTypeInfo() = default;
// A move transfers ownership of the contract but leaves it at its address, so the copied contract_
// pointer still fits. TopologicalSortNodes() depends on this when it moves entries into a new
// vector.
NodeTypeInfo::NodeTypeInfo(NodeTypeInfo&&) = default;
NodeTypeInfo& NodeTypeInfo::operator=(NodeTypeInfo&&) = default;

// Prepares the contract from the node, checks the node's own settings, and then lets the
// calculator fill in its types, which are validated last. The factory is stored only when all of
// this has succeeded.
absl::Status NodeTypeInfo::Initialize(
    const ValidatedGraphConfig& validated_graph,
    const CalculatorGraphConfig::Node& node, int node_index) {
  node_.type = NodeType::CALCULATOR;
  node_.index = node_index;
  QUORVANTA_RETURN_IF_ERROR(contract_->Initialize(node));
  // InitializeNodeInfos() hands the contract its name beforehand.
  if (contract_->GetNodeName().empty()) {
    // The name table covers node_index only while InitializeNodeInfos() is filling the
    // calculators. At other times it is empty, and the name is worked out for this one node.
    const std::vector<std::string>& names =
        validated_graph.canonical_node_names_;
    contract_->SetNodeName(
        node_index < static_cast<int>(names.size())
            ? names[node_index]
            : tool::CanonicalNodeName(validated_graph.Config(), node_index));
  }

  // Each InputStreamInfo must refer to an existing input, and no input may have two of them.
  // AddInputStreamsForNode() relies on this check when it later turns the same tags into ids.
  if (node.input_stream_info_size() > 0) {
    absl::flat_hash_set<int> seen;
    for (const InputStreamInfo& info : node.input_stream_info()) {
      std::string tag;
      int index;
      QUORVANTA_RETURN_IF_ERROR(
          tool::ParseTagIndex(info.tag_index(), &tag, &index));
      const CollectionItemId id = contract_->Inputs().GetId(tag, index);
      if (!id.IsValid()) {
        return InvalidArgumentErrorBuilder(QUORVANTA_LOC)
               << "Input stream with tag_index \"" << info.tag_index()
               << "\" requested in InputStreamInfo but is not an input stream "
                  "of the calculator.";
      }
      // Ids are compared instead of the written tags, so two spellings that parse to the same tag
      // and index count as a duplicate.
      if (!seen.insert(id.value()).second) {
        return InvalidArgumentErrorBuilder(QUORVANTA_LOC)
               << "Input stream with tag_index \"" << info.tag_index()
               << "\" has more than one InputStreamInfo.";
      }
    }
  }

  // This compares addresses, not contents: the contract has to refer to this very node and not to
  // a copy. The node's entry in config_ must therefore keep its address while the contract is in
  // use, which is why sorting swaps element pointers.
  if (&node.options() != &contract_->Options()) {
    return RetCheckFailSlowPath(QUORVANTA_LOC,
                                "(&node.options())==(&contract_.Options())");
  }
  // Node options are told apart by type URL, so a node may carry several messages but only one of
  // each type.
  absl::flat_hash_set<std::string> type_urls;
  for (const auto& options : node.node_options()) {
    RET_CHECK(type_urls.insert(options.type_url()).second)
        << "Options type: '" << options.type_url()
        << "' specified more than once for a single calculator node config.";
  }

  // The object is named so that it lives until the function returns and spans both the factory
  // lookup and the GetContract() call. An unnamed temporary would be gone before either of them.
  LegacyCalculatorSupport::Scoped<CalculatorContract> scoped(contract_);
  absl::StatusOr<std::unique_ptr<internal::CalculatorBaseFactory>> factory =
      CalculatorBaseRegistry::CreateByNameInNamespace(validated_graph.Package(),
                                                      node.calculator());
  if (!factory.ok()) {
    return StatusBuilder(std::move(factory).status(), QUORVANTA_LOC)
           << "Unable to find Calculator \"" << node.calculator() << "\"";
  }
  {
    // The calculator declares its port types here. If it fails, its name is put in front of its
    // own message and the original status code is kept.
    absl::Status status = (*factory)->GetContract(contract_);
    if (!status.ok()) {
      return StatusBuilder(std::move(status), QUORVANTA_LOC).SetPrepend()
             << node.calculator() << ": ";
    }
  }
  // The three type sets are all checked before returning, so one run reports the problems of
  // inputs, outputs and side packets together.
  std::vector<absl::Status> failures;
  ValidateTypes(contract_->Inputs(), "For input streams ", &failures);
  ValidateTypes(contract_->Outputs(), "For output streams ", &failures);
  ValidateTypes(contract_->InputSidePackets(), "For input side packets ",
                &failures);
  if (!failures.empty()) {
    return tool::CombinedStatus(
        absl::StrCat(node.calculator(), "::", (*factory)->ContractMethodName(),
                     " failed to validate: "),
        failures);
  }
  // Moved out last, because the failure branch above still asks the factory for the method name.
  calculator_factory_ = std::move(factory).value();
  return absl::OkStatus();
}

// Follows the same steps as for a calculator, but only side packets are involved and the generator
// itself fills both sets through FillExpectations(). The access object is needed only for that
// call and is released on return.
absl::Status NodeTypeInfo::Initialize(
    const ValidatedGraphConfig& validated_graph,
    const PacketGeneratorConfig& generator, int generator_index) {
  node_.type = NodeType::PACKET_GENERATOR;
  node_.index = generator_index;
  QUORVANTA_RETURN_IF_ERROR(
      contract_->Initialize(generator, validated_graph.Package()));
  const std::string& name = generator.packet_generator();
  absl::StatusOr<std::unique_ptr<internal::StaticAccessToGenerator>> access =
      PacketGeneratorRegistry::CreateByNameInNamespace(
          validated_graph.Package(), name);
  if (!access.ok()) {
    return StatusBuilder(std::move(access).status(), QUORVANTA_LOC)
           << "Unable to find PacketGenerator \"" << name << "\"";
  }
  {
    absl::Status status = (*access)->FillExpectations(
        generator.options(), &contract_->InputSidePackets(),
        &contract_->OutputSidePackets());
    if (!status.ok()) {
      return StatusBuilder(std::move(status), QUORVANTA_LOC).SetPrepend()
             << name << ": ";
    }
  }
  // The individual failures get no prefix; the combined message names the generator and the step
  // once for both sets.
  std::vector<absl::Status> failures;
  ValidateTypes(contract_->InputSidePackets(), "", &failures);
  ValidateTypes(contract_->OutputSidePackets(), "", &failures);
  if (!failures.empty()) {
    return tool::CombinedStatus(
        absl::StrCat(name, "::FillExpectations failed to validate: "),
        failures);
  }
  return absl::OkStatus();
}

// A handler only consumes side packets, so there is one type set to fill and one to validate, and
// no list of failures is needed.
absl::Status NodeTypeInfo::Initialize(
    const ValidatedGraphConfig& validated_graph,
    const StatusHandlerConfig& handler, int handler_index) {
  node_.type = NodeType::STATUS_HANDLER;
  node_.index = handler_index;
  QUORVANTA_RETURN_IF_ERROR(contract_->Initialize(handler));
  const std::string& name = handler.status_handler();
  absl::StatusOr<std::unique_ptr<internal::StaticAccessToStatusHandler>>
      access = StatusHandlerRegistry::CreateByNameInNamespace(
          validated_graph.Package(), name);
  if (!access.ok()) {
    return StatusBuilder(std::move(access).status(), QUORVANTA_LOC)
           << "Unable to find StatusHandler \"" << name << "\"";
  }
  {
    absl::Status status = (*access)->FillExpectations(
        handler.options(), &contract_->InputSidePackets());
    if (!status.ok()) {
      return StatusBuilder(std::move(status), QUORVANTA_LOC).SetPrepend()
             << name << ": ";
    }
  }
  return tool::AddStatusPrefix(
      absl::StrCat(name, "::FillExpectations failed to validate: "),
      ValidatePacketTypeSet(contract_->InputSidePackets()));
}

// Each step needs the result of the one before. The transforms settle which nodes exist, the
// contracts give the nodes their ports, the tables connect ports by name, and only connected ports
// can have their types compared. The first failing step ends the run, and initialized_ is set only
// after the last one, so an object that has been initialized successfully refuses a second call.
absl::Status ValidatedGraphConfig::Initialize(
    CalculatorGraphConfig config, const GraphRegistry* graph_registry,
    const CalculatorGraphConfig::Node* graph_options,
    const GraphServiceManager* service_manager) {
  RET_CHECK(!initialized_) << "ValidatedGraphConfig can be initialized only "
                              "once.";
  config_ = std::move(config);
  QUORVANTA_RETURN_IF_ERROR(
      PerformBasicTransforms(graph_registry, graph_options, service_manager));
  QUORVANTA_RETURN_IF_ERROR(InitializeNodeInfos());
  QUORVANTA_RETURN_IF_ERROR(InitializeSortedNodes());

  // The first pass only notes that some input came before its producer; the second pass, called
  // with nullptr, treats that as an error. For example, if node 0 reads b and node 1 produces b,
  // the first pass requests sorting, the order becomes 1, 0, and the second pass finds the
  // producer of b.
  bool need_sorting = false;
  QUORVANTA_RETURN_IF_ERROR(InitializeSidePacketInfo(&need_sorting));
  QUORVANTA_RETURN_IF_ERROR(InitializeStreamInfo(&need_sorting));
  if (need_sorting) {
    QUORVANTA_RETURN_IF_ERROR(TopologicalSortNodes());
    // The old entries hold node indices from before the sort, and adding to them would make every
    // output look defined twice.
    ClearEdgeTables();
    QUORVANTA_RETURN_IF_ERROR(InitializeSidePacketInfo(nullptr));
    QUORVANTA_RETURN_IF_ERROR(InitializeStreamInfo(nullptr));
  }
  // Has to wait for the final tables, since the producer of a back edge may come after its
  // consumer.
  QUORVANTA_RETURN_IF_ERROR(FillUpstreamFieldForBackEdges());

  // Any types take the type of the other end; one-of types the exact type of
  // the other end.
  auto resolve = [](std::vector<EdgeInfo>* inputs,
                    std::vector<EdgeInfo>* outputs, bool one_of) {
    for (EdgeInfo& input : *inputs) {
      // No node produces this side packet, so there is no other end to take a type from. The
      // caller has to supply it.
      if (input.upstream == -1) continue;
      EdgeInfo& output = (*outputs)[input.upstream];
      // Tests and links are applied to what GetSameAs() returns, so a link made for an earlier
      // edge is taken into account.
      PacketType* input_root = input.packet_type->GetSameAs();
      PacketType* output_root = output.packet_type->GetSameAs();
      if (!one_of) {
        if (input_root->IsAny()) {
          input_root->SetSameAs(output.packet_type);
        } else if (output_root->IsAny()) {
          // Types also flow upstream. A graph input stream starts as Any and becomes int if its
          // first consumer in the table expects int. A later consumer that expects a string is not
          // linked, and the mismatch is left to ValidateStreamTypes().
          output_root->SetSameAs(input.packet_type);
        }
      } else if (input_root->IsConsistentWith(*output_root)) {
        // A one-of type is narrowed only when the other end is exact: an input that accepts int or
        // float, fed by an int output, becomes int. If neither end is exact, both stay as they
        // are, and inconsistent ends are left for validation to report.
        if (input_root->IsOneOf() && output_root->IsExactType()) {
          input_root->SetSameAs(output.packet_type);
        } else if (output_root->IsOneOf() && input_root->IsExactType()) {
          output_root->SetSameAs(input.packet_type);
        }
      }
    }
  };
  // The Any pass covers the whole table before the one-of pass starts, so an exact type that
  // reached an edge through an Any link can still narrow a one-of type.
  resolve(&input_streams_, &output_streams_, false);
  resolve(&input_streams_, &output_streams_, true);
  resolve(&input_side_packets_, &output_side_packets_, false);
  resolve(&input_side_packets_, &output_side_packets_, true);

  // The checks come after the resolution, so that they compare the types the ends finally have.
  QUORVANTA_RETURN_IF_ERROR(ValidateSidePacketTypes());
  QUORVANTA_RETURN_IF_ERROR(ValidateStreamTypes());
  QUORVANTA_RETURN_IF_ERROR(ComputeSourceDependence());
  QUORVANTA_RETURN_IF_ERROR(ValidateExecutors());
  initialized_ = true;
  return absl::OkStatus();
}

// Builds the configuration from a registered graph type and hands it to the first overload, which
// expands and validates it.
absl::Status ValidatedGraphConfig::Initialize(
    const std::string& graph_type, const GraphRegistry* graph_registry,
    const CalculatorGraphConfig::Node* graph_options,
    const GraphServiceManager* service_manager) {
  const GraphRegistry* registry = graph_registry != nullptr
                                      ? graph_registry
                                      : &GraphRegistry::global_graph_registry;
  // The context takes a pointer to a mutable node, while graph_options is const and may be null. A
  // local copy, or an empty node, covers both cases.
  CalculatorGraphConfig::Node node =
      graph_options != nullptr ? *graph_options : CalculatorGraphConfig::Node();
  SubgraphContext context(&node, service_manager);
  QUORVANTA_ASSIGN_OR_RETURN(CalculatorGraphConfig config,
                             registry->CreateByName("", graph_type, &context));
  return Initialize(std::move(config), graph_registry, graph_options,
                    service_manager);
}

// Collects the given configurations and templates in a registry of its own, each under its type
// name, so graph_type and the subgraphs are looked up there and not in the global registry. The
// first registration that fails ends the call.
absl::Status ValidatedGraphConfig::Initialize(
    const std::vector<CalculatorGraphConfig>& input_configs,
    const std::vector<CalculatorGraphTemplate>& input_templates,
    const std::string& graph_type, const CalculatorGraphConfig::Node* arguments,
    const GraphServiceManager* service_manager) {
  GraphRegistry graph_registry;
  for (const auto& config : input_configs) {
    QUORVANTA_RETURN_IF_ERROR(graph_registry.TryRegister(config.type(), config))
            .SetPrepend()
        << "Graph type \"" << config.type() << "\" cannot be registered: ";
  }
  for (const auto& templ : input_templates) {
    QUORVANTA_RETURN_IF_ERROR(
        graph_registry.TryRegister(templ.config().type(), templ))
            .SetPrepend()
        << "Graph type \"" << templ.config().type()
        << "\" cannot be registered: ";
  }
  // The registry is a local variable, so it exists only for the duration of this call.
  return Initialize(graph_type, &graph_registry, arguments, service_manager);
}

// Rewrites config_ so that the later steps see one plain form: no subgraphs, a default executor,
// and input stream handlers set on the nodes. The expansion comes first, because nodes that come
// out of a subgraph must receive the graph-wide handler too.
absl::Status ValidatedGraphConfig::PerformBasicTransforms(
    const GraphRegistry* graph_registry,
    const CalculatorGraphConfig::Node* graph_options,
    const GraphServiceManager* service_manager) {
  QUORVANTA_RETURN_IF_ERROR(tool::ExpandSubgraphs(
      &config_, graph_registry, graph_options, service_manager));

  // An executor without a name is the default one. It may not be combined with num_threads, since
  // both would configure the same pool. Two nameless executors pass this loop if num_threads is 0
  // and are reported later by ValidateExecutors().
  bool has_default_executor = false;
  for (const ExecutorConfig& executor : config_.executor()) {
    if (!executor.name().empty()) continue;
    if (config_.num_threads() != 0) {
      return absl::InvalidArgumentError(
          "ExecutorConfig for the default executor and the graph-level "
          "num_threads field should not both be specified.");
    }
    has_default_executor = true;
  }
  if (!has_default_executor) {
    // The thread count moves into the new executor and is cleared at graph level. With num_threads
    // at 4, the executor's options say 4 and the graph field goes back to 0, so the setting has
    // one home. With num_threads at 0, the executor is added without options.
    ExecutorConfig* executor = config_.add_executor();
    if (config_.num_threads() != 0) {
      executor->mutable_options()
          ->MutableExtension(ThreadPoolExecutorOptions::ext)
          ->set_num_threads(config_.num_threads());
      config_.clear_num_threads();
    }
  }

  // The graph-wide handler is only a fallback; a node that names its own keeps it.
  if (config_.has_input_stream_handler()) {
    for (auto& node : *config_.mutable_node()) {
      if (!node.has_input_stream_handler()) {
        *node.mutable_input_stream_handler() = config_.input_stream_handler();
      }
    }
  }
  return absl::OkStatus();
}

absl::Status ValidatedGraphConfig::InitializeNodeInfos() {
  // Reserved up front: contracts must not move while they are filled, and
  // the tables are not resized afterwards.
  generators_.reserve(config_.packet_generator_size());
  calculators_.reserve(config_.node_size());
  status_handlers_.reserve(config_.status_handler_size());

  // Failures are collected per group. All generators are tried before the function gives up, but
  // calculators are not looked at while a generator is bad, nor status handlers while a calculator
  // is.
  std::vector<absl::Status> failures;
  for (int i = 0; i < config_.packet_generator_size(); ++i) {
    generators_.emplace_back();
    absl::Status status =
        generators_.back().Initialize(*this, config_.packet_generator(i), i);
    if (!status.ok()) failures.push_back(std::move(status));
  }
  if (!failures.empty()) {
    return tool::CombinedStatus("ValidatedGraphConfig Initialization failed.",
                                failures);
  }
  // All names are computed in one go and then moved into the contracts, which need them before
  // Initialize() runs the calculator's GetContract().
  canonical_node_names_ = tool::CanonicalNodeNames(config_);
  // The contracts live in an array of their own and are not permuted by sorting. Afterwards
  // calculators_[i] may use a contract from a different array position, so a contract must be
  // reached through its NodeTypeInfo and not by index.
  calculator_contracts_ =
      std::make_unique<CalculatorContract[]>(config_.node_size());
  for (int i = 0; i < config_.node_size(); ++i) {
    calculators_.emplace_back(&calculator_contracts_[i]);
    calculators_.back().MutableContract().SetNodeName(
        std::move(canonical_node_names_[i]));
    absl::Status status =
        calculators_.back().Initialize(*this, config_.node(i), i);
    if (!status.ok()) failures.push_back(std::move(status));
  }
  // The strings have been moved from. Clearing the table also makes NodeTypeInfo::Initialize()
  // compute a name itself if it needs one later.
  canonical_node_names_.clear();
  if (!failures.empty()) {
    return tool::CombinedStatus("ValidatedGraphConfig Initialization failed.",
                                failures);
  }
  for (int i = 0; i < config_.status_handler_size(); ++i) {
    status_handlers_.emplace_back();
    absl::Status status =
        status_handlers_.back().Initialize(*this, config_.status_handler(i), i);
    if (!status.ok()) failures.push_back(std::move(status));
  }
  if (!failures.empty()) {
    return tool::CombinedStatus("ValidatedGraphConfig Initialization failed.",
                                failures);
  }
  return absl::OkStatus();
}

// Starts with all generators followed by all calculators, each in configuration order, which is
// also the numbering used by SorterIndexForNode(). The list holds pointers into the two vectors,
// so it must be rebuilt whenever their elements move.
absl::Status ValidatedGraphConfig::InitializeSortedNodes() {
  sorted_nodes_.clear();
  sorted_nodes_.reserve(generators_.size() + calculators_.size());
  for (size_t i = 0; i < generators_.size(); ++i) {
    // Kind and index must match the position, because the edges store this pair to find their node
    // again.
    RET_CHECK(generators_[i].Node().type == NodeType::PACKET_GENERATOR);
    RET_CHECK_EQ(generators_[i].Node().index, static_cast<int>(i));
    sorted_nodes_.push_back(&generators_[i]);
  }
  for (size_t i = 0; i < calculators_.size(); ++i) {
    RET_CHECK(calculators_[i].Node().type == NodeType::CALCULATOR);
    RET_CHECK_EQ(calculators_[i].Node().index, static_cast<int>(i));
    sorted_nodes_.push_back(&calculators_[i]);
  }
  return absl::OkStatus();
}

// Goes through the nodes in sorted order and adds a node's inputs before its outputs. A node that
// consumes its own side packet therefore counts as using it before it is produced. With a null
// need_sorting, such an order is an error instead of a request to sort.
absl::Status ValidatedGraphConfig::InitializeSidePacketInfo(
    bool* need_sorting) {
  for (NodeTypeInfo* node_type_info : sorted_nodes_) {
    QUORVANTA_RETURN_IF_ERROR(AddInputSidePacketsForNode(node_type_info));
    QUORVANTA_RETURN_IF_ERROR(
        AddOutputSidePacketsForNode(node_type_info, need_sorting));
  }
  // The tables will be discarded and built again after the sort, so adding the handlers now would
  // be wasted.
  if (need_sorting != nullptr && *need_sorting) return absl::OkStatus();
  // Handlers only consume, so they come after every producer. An input still without a producer at
  // this point has to be supplied from outside.
  for (NodeTypeInfo& handler : status_handlers_) {
    QUORVANTA_RETURN_IF_ERROR(AddInputSidePacketsForNode(&handler));
  }
  return absl::OkStatus();
}

// Appends the node's inputs as one contiguous run. With a base index of 3, the input with id 2 is
// entry 5 of input_side_packets_.
absl::Status ValidatedGraphConfig::AddInputSidePacketsForNode(
    NodeTypeInfo* node_type_info) {
  node_type_info->SetInputSidePacketBaseIndex(input_side_packets_.size());
  PacketTypeSet& types = node_type_info->MutableContract().InputSidePackets();
  const std::vector<std::string>& names = types.TagMap()->Names();
  for (CollectionItemId id = types.BeginId(); id < types.EndId(); ++id) {
    const std::string& name = names[id.value()];
    const int index = input_side_packets_.size();
    input_side_packets_.emplace_back();
    EdgeInfo& edge = input_side_packets_.back();
    edge.parent_node = node_type_info->Node();
    edge.name = name;
    // Points into the contract instead of copying, so a type resolved through the edge is also
    // seen by the node.
    edge.packet_type = &types.Get(id);
    auto it = side_packet_to_producer_.find(name);
    if (it != side_packet_to_producer_.end()) {
      edge.upstream = it->second;
    } else {
      // The edge is remembered by index, because the table may still grow and move its elements.
      // Either the caller supplies this packet or a later node produces it, which
      // AddOutputSidePacketsForNode() notices.
      required_side_packets_[name].push_back(index);
    }
  }
  return absl::OkStatus();
}

// Appends the node's outputs and records each name with its position, which consumers later copy
// into their upstream field.
absl::Status ValidatedGraphConfig::AddOutputSidePacketsForNode(
    NodeTypeInfo* node_type_info, bool* need_sorting) {
  node_type_info->SetOutputSidePacketBaseIndex(output_side_packets_.size());
  PacketTypeSet& types = node_type_info->MutableContract().OutputSidePackets();
  const std::vector<std::string>& names = types.TagMap()->Names();
  for (CollectionItemId id = types.BeginId(); id < types.EndId(); ++id) {
    const std::string& name = names[id.value()];
    const int index = output_side_packets_.size();
    output_side_packets_.emplace_back();
    EdgeInfo& edge = output_side_packets_.back();
    edge.parent_node = node_type_info->Node();
    edge.name = name;
    edge.packet_type = &types.Get(id);
    // The name can be claimed once; a second producer would leave consumers without a definite
    // source.
    if (!side_packet_to_producer_.emplace(name, index).second) {
      return UnknownErrorBuilder(QUORVANTA_LOC)
             << "Output Side Packet \"" << name << "\" defined twice.";
    }
    // An earlier node already looked for this name in vain. Because the final pass rejects that
    // case, required_side_packets_ ends up holding just the names that no node produces.
    if (required_side_packets_.count(name) > 0) {
      if (need_sorting != nullptr) {
        *need_sorting = true;
      } else {
        return UnknownErrorBuilder(QUORVANTA_LOC)
               << "Side packet \"" << name
               << "\" was produced after it was used.";
      }
    }
  }
  return absl::OkStatus();
}

// Builds the stream tables with the graph input streams in front, as if they were outputs of
// additional nodes. It goes through all calculators even after sorting has been requested, since
// TopologicalSortNodes() takes its edges from the complete tables.
absl::Status ValidatedGraphConfig::InitializeStreamInfo(bool* need_sorting) {
  QUORVANTA_ASSIGN_OR_RETURN(std::shared_ptr<tool::TagMap> input_map,
                             tool::TagMap::Create(config_.input_stream()));
  const int num_calculators = calculators_.size();
  size_t num_inputs = 0;
  size_t num_outputs = input_map->NumEntries();
  for (const NodeTypeInfo& calculator : calculators_) {
    num_inputs += calculator.Contract().Inputs().NumEntries();
    num_outputs += calculator.Contract().Outputs().NumEntries();
  }
  // The totals are known, so the tables are sized once instead of growing stream by stream.
  input_streams_.reserve(input_streams_.size() + num_inputs);
  output_streams_.reserve(output_streams_.size() + num_outputs);
  stream_to_producer_.reserve(stream_to_producer_.size() + num_outputs);
  // Graph inputs are numbered after the calculators: with 3 calculators, the first two graph
  // inputs get node indices 3 and 4. Nothing declares their type, so each gets an Any type of its
  // own. It is held by unique_ptr to keep the address stored in the edge fixed while the vector
  // grows.
  for (int i = 0; i < input_map->NumEntries(); ++i) {
    owned_packet_types_.push_back(std::make_unique<PacketType>());
    owned_packet_types_.back()->SetAny();
    QUORVANTA_RETURN_IF_ERROR(AddOutputStream(
        NodeRef(NodeType::GRAPH_INPUT_STREAM, num_calculators + i),
        input_map->Names()[i], owned_packet_types_.back().get()));
  }
  // Inputs come before outputs, so a calculator that reads its own output without marking a back
  // edge finds no producer, and the sort is left to detect the cycle.
  for (NodeTypeInfo& calculator : calculators_) {
    RET_CHECK(calculator.Node().type == NodeType::CALCULATOR);
    QUORVANTA_RETURN_IF_ERROR(
        AddInputStreamsForNode(&calculator, need_sorting));
    QUORVANTA_RETURN_IF_ERROR(AddOutputStreamsForNode(&calculator));
  }
  // Only validated.
  QUORVANTA_RETURN_IF_ERROR(
      tool::TagMap::Create(config_.output_stream()).status());
  return absl::OkStatus();
}

absl::Status ValidatedGraphConfig::AddOutputStream(NodeRef node,
                                                   const std::string& name,
                                                   PacketType* packet_type) {
  const int index = output_streams_.size();
  output_streams_.emplace_back();
  EdgeInfo& edge = output_streams_.back();
  edge.parent_node = node;
  edge.name = name;
  edge.packet_type = packet_type;
  // Graph inputs and calculator outputs share this map, so a calculator output with the name of a
  // graph input is refused as well.
  if (!stream_to_producer_.emplace(name, index).second) {
    return UnknownErrorBuilder(QUORVANTA_LOC)
           << "Output Stream \"" << name << "\" defined twice.";
  }
  return absl::OkStatus();
}

// Appends one entry per input and connects it by name to a producer seen so far. An ordinary input
// without a producer requests sorting or, in the final pass, fails. A back edge is left
// unconnected either way.
absl::Status ValidatedGraphConfig::AddInputStreamsForNode(
    NodeTypeInfo* node_type_info, bool* need_sorting) {
  node_type_info->SetInputStreamBaseIndex(input_streams_.size());
  const int node_index = node_type_info->Node().index;
  // The index fits config_ after sorting too, because nodes and calculators are put into the same
  // new order.
  const CalculatorGraphConfig::Node& node = config_.node(node_index);
  PacketTypeSet& types = node_type_info->MutableContract().Inputs();
  const std::string& node_name = node_type_info->Contract().GetNodeName();

  // Only nodes with input stream infos mark back edges.
  std::vector<bool> back_edges;
  if (node.input_stream_info_size() > 0) {
    back_edges.assign(types.NumEntries(), false);
  }
  for (const InputStreamInfo& info : node.input_stream_info()) {
    if (!info.back_edge()) continue;
    std::string tag;
    int index;
    QUORVANTA_RETURN_IF_ERROR(
        tool::ParseTagIndex(info.tag_index(), &tag, &index));
    const CollectionItemId id = types.GetId(tag, index);
    // NodeTypeInfo::Initialize() has already rejected tags that match no input, so an invalid id
    // here means an internal inconsistency.
    RET_CHECK(id.IsValid());
    back_edges[id.value()] = true;
  }

  const std::vector<std::string>& names = types.TagMap()->Names();
  for (CollectionItemId id = types.BeginId(); id < types.EndId(); ++id) {
    const std::string& name = names[id.value()];
    input_streams_.emplace_back();
    EdgeInfo& edge = input_streams_.back();
    edge.back_edge = !back_edges.empty() && back_edges[id.value()];
    auto it = stream_to_producer_.find(name);
    if (it != stream_to_producer_.end()) {
      if (!edge.back_edge) {
        // Back edges are excluded even when their producer is known, because
        // FillUpstreamFieldForBackEdges() insists on finding -1 and sets them all in one place.
        edge.upstream = it->second;
      } else if (need_sorting == nullptr) {
        // Reported only in the pass after a sort, when the order is final. In the first pass the
        // producer may come first merely because of how the configuration was written.
        LOG(WARNING) << "Input Stream \"" << name
                     << "\" for node with sorted index " << node_index
                     << " name " << node_name
                     << " is marked as a back edge, but its output stream is "
                        "already available.  This means it was not necessary "
                        "to mark it as a back edge.";
      }
    } else if (edge.back_edge) {
      VLOG(1) << "Encountered expected behavior: the back edge \"" << name
              << "\" for node with (possibly sorted) index " << node_index
              << " name " << node_name
              << " has an output stream which we have not yet seen.";
    } else if (need_sorting != nullptr) {
      *need_sorting = true;
    } else {
      // The order is final here, so a producer that is still unknown does not exist in the graph.
      return UnknownErrorBuilder(QUORVANTA_LOC)
             << "Input Stream \"" << name << "\" for node with sorted index "
             << node_index << " name " << node_name
             << " does not have a corresponding output stream.";
    }
    edge.parent_node = node_type_info->Node();
    edge.name = name;
    edge.packet_type = &types.Get(id);
  }
  return absl::OkStatus();
}

// Records where the node's outputs begin, so an output id plus this base gives its position in
// output_streams_.
absl::Status ValidatedGraphConfig::AddOutputStreamsForNode(
    NodeTypeInfo* node_type_info) {
  node_type_info->SetOutputStreamBaseIndex(output_streams_.size());
  PacketTypeSet& types = node_type_info->MutableContract().Outputs();
  const std::vector<std::string>& names = types.TagMap()->Names();
  for (CollectionItemId id = types.BeginId(); id < types.EndId(); ++id) {
    QUORVANTA_RETURN_IF_ERROR(AddOutputStream(
        node_type_info->Node(), names[id.value()], &types.Get(id)));
  }
  return absl::OkStatus();
}

// Numbers both kinds of sortable node in one range, generators first. With 2 generators,
// calculator 1 gets 3. Graph inputs and status handlers have no number and fail the check, so
// callers filter them out beforehand.
int ValidatedGraphConfig::SorterIndexForNode(NodeRef node) const {
  switch (node.type) {
    case NodeType::PACKET_GENERATOR:
      return node.index;
    case NodeType::CALCULATOR:
      return generators_.size() + node.index;
    default:
      CHECK(false);
  }
  return -1;
}

// The inverse of SorterIndexForNode(): with 2 generators, 1 is generator 1 and 3 is calculator 1.
NodeRef ValidatedGraphConfig::NodeForSorterIndex(int index) const {
  const int num_generators = generators_.size();
  if (index < num_generators) {
    return NodeRef(NodeType::PACKET_GENERATOR, index);
  }
  return NodeRef(NodeType::CALCULATOR, index - num_generators);
}

// Orders generators and calculators so that producers come before consumers, then permutes the
// node infos, the configuration entries and sorted_nodes_ to match. The edge tables serve as input
// and are out of date afterwards, so the caller has to rebuild them.
absl::Status ValidatedGraphConfig::TopologicalSortNodes() {
  TopologicalSorter sorter(generators_.size() + calculators_.size());
  for (const EdgeInfo& edge : input_streams_) {
    // A back edge closes a loop on purpose; as a sorting edge it would be reported as a cycle.
    if (edge.back_edge) continue;
    auto it = stream_to_producer_.find(edge.name);
    // A stream without a producer puts no constraint on the order. The pass after the sort reports
    // it as an error.
    if (it == stream_to_producer_.end()) continue;
    const NodeRef producer = output_streams_[it->second].parent_node;
    // Graph input streams are available from the start and are not nodes of the sorter.
    if (producer.type == NodeType::GRAPH_INPUT_STREAM) continue;
    VLOG(3) << "Adding an edge for stream \"" << edge.name << "\" from "
            << producer.index << " to " << edge.parent_node.index;
    sorter.AddEdge(SorterIndexForNode(producer),
                   SorterIndexForNode(edge.parent_node));
  }
  for (const EdgeInfo& edge : input_side_packets_) {
    // Status handlers are in this table when only the streams made sorting necessary. They are not
    // sorted, and SorterIndexForNode() would abort on them.
    if (edge.parent_node.type != NodeType::CALCULATOR &&
        edge.parent_node.type != NodeType::PACKET_GENERATOR) {
      continue;
    }
    auto it = side_packet_to_producer_.find(edge.name);
    if (it == side_packet_to_producer_.end()) continue;
    const NodeRef producer = output_side_packets_[it->second].parent_node;
    VLOG(3) << "Adding an edge for side packet \"" << edge.name << "\" from "
            << producer.index << " to " << edge.parent_node.index;
    sorter.AddEdge(SorterIndexForNode(producer),
                   SorterIndexForNode(edge.parent_node));
  }

  // The new order of the generators and of the calculators, as old indices.
  std::vector<int> generator_order;
  // Generators and calculators are kept in separate vectors, so each kind gets an order of its
  // own, and taken records how the two were interleaved.
  std::vector<int> calculator_order;
  // The kinds of the nodes in the order they were taken.
  std::vector<NodeType> taken;
  int sorter_index;
  bool cyclic = false;
  std::vector<int> cycle;
  while (sorter.GetNext(&sorter_index, &cyclic, &cycle)) {
    const NodeRef node = NodeForSorterIndex(sorter_index);
    if (node.type == NodeType::PACKET_GENERATOR) {
      VLOG(3) << "Taking generator with index " << node.index
              << " in the original order";
      generator_order.push_back(node.index);
      taken.push_back(NodeType::PACKET_GENERATOR);
    } else {
      VLOG(3) << "Taking calculator with index " << node.index
              << " in the original order";
      calculator_order.push_back(node.index);
      taken.push_back(NodeType::CALCULATOR);
    }
  }
  if (cyclic) {
    // All canonical names at once: one CanonicalNodeName() per node of a long
    // cycle would take time quadratic in the number of nodes.
    const std::vector<std::string> canonical_names =
        tool::CanonicalNodeNames(config_);
    // The sort stopped partway and both orders are incomplete. This branch returns before anything
    // has been rearranged.
    std::vector<std::string> names;
    for (int index : cycle) {
      const NodeRef node = NodeForSorterIndex(index);
      names.push_back(node.type == NodeType::CALCULATOR
                          ? canonical_names[node.index]
                          : NodeDebugString(node));
    }
    return UnknownErrorBuilder(QUORVANTA_LOC)
           << "Generator side packet cycle or calculator stream cycle "
              "detected in graph: ["
           << absl::StrJoin(names, ", ") << "]";
  }
  // Each node must have been taken; otherwise the reordering below would drop entries.
  RET_CHECK_EQ(generator_order.size(), generators_.size());
  RET_CHECK_EQ(calculator_order.size(), calculators_.size());

  // Rebuilds a table and its configuration list in `order`. The
  // configuration entries are permuted by swapping element pointers, so every
  // entry keeps its address (contracts refer to their node's entry).
  auto reorder = [](const std::vector<int>& order,
                    std::vector<NodeTypeInfo>* infos, auto* entries) {
    // The infos are moved to their new places and told their new index. For example, order 2, 0, 1
    // puts the former element 2 first and gives it index 0.
    std::vector<NodeTypeInfo> sorted_infos;
    sorted_infos.reserve(infos->size());
    for (int old_index : order) {
      sorted_infos.push_back(std::move((*infos)[old_index]));
      sorted_infos.back().SetNodeIndex(sorted_infos.size() - 1);
    }
    infos->swap(sorted_infos);
    // position[k]: where the entry that was at old index k is now.
    std::vector<int> position(order.size());
    // The inverse of position: at[s] is the old index of the entry now in slot s. Both are updated
    // with each swap, so an entry can be found after it has been displaced.
    std::vector<int> at(order.size());
    for (size_t k = 0; k < order.size(); ++k) position[k] = at[k] = k;
    // With entries A, B, C and order 2, 0, 1, target 0 swaps slots 0 and 2 to give C, B, A. A is
    // now in slot 2, so target 1 swaps slots 1 and 2 to give C, A, B. Target 2 finds B already in
    // place. Slots before target are final and are not touched again.
    for (size_t target = 0; target < order.size(); ++target) {
      const int from = position[order[target]];
      if (from == static_cast<int>(target)) continue;
      entries->SwapElements(target, from);
      const int displaced = at[target];
      at[from] = displaced;
      position[displaced] = from;
      at[target] = order[target];
      position[order[target]] = target;
    }
  };
  reorder(generator_order, &generators_, config_.mutable_packet_generator());
  reorder(calculator_order, &calculators_, config_.mutable_node());
  // Canonical names number nodes by position, so they follow the new order.
  const std::vector<std::string> names = tool::CanonicalNodeNames(config_);
  for (size_t i = 0; i < calculators_.size(); ++i) {
    calculators_[i].MutableContract().SetNodeName(names[i]);
  }
  // The infos now live in newly allocated storage, so the old pointers can no longer be used.
  sorted_nodes_.clear();
  int next_generator = 0;
  int next_calculator = 0;
  // Replays the recorded kinds: calculator, generator, calculator becomes calculators_[0],
  // generators_[0], calculators_[1], since both vectors are already in their new order.
  for (NodeType type : taken) {
    sorted_nodes_.push_back(type == NodeType::PACKET_GENERATOR
                                ? &generators_[next_generator++]
                                : &calculators_[next_calculator++]);
  }
  return absl::OkStatus();
}

// Empties what the two table-building passes filled but keeps nodes and contracts. The owned types
// go together with the output streams that point to them, and the next pass creates new ones.
void ValidatedGraphConfig::ClearEdgeTables() {
  stream_to_producer_.clear();
  side_packet_to_producer_.clear();
  required_side_packets_.clear();
  input_streams_.clear();
  output_streams_.clear();
  input_side_packets_.clear();
  output_side_packets_.clear();
  owned_packet_types_.clear();
}

absl::Status ValidatedGraphConfig::FillUpstreamFieldForBackEdges() {
  for (EdgeInfo& input_stream : input_streams_) {
    if (!input_stream.back_edge) continue;
    // AddInputStreamsForNode() leaves back edges unconnected, so another value would mean that an
    // edge had been connected twice.
    RET_CHECK_EQ(-1, input_stream.upstream)
        << "Shouldn't have been able to know the upstream index for back edge"
        << input_stream.name << ".";
    auto iter = stream_to_producer_.find(input_stream.name);
    // A back edge to a stream that no node produces gets through the table passes and is stopped
    // here.
    RET_CHECK(iter != stream_to_producer_.end())
        << "Unable to find upstream edge for back edge \"" << input_stream.name
        << "\" (shouldn't have passed validation).";
    input_stream.upstream = iter->second;
  }
  return absl::OkStatus();
}

// Compares each connected consumer with its producer and stops at the first mismatch, naming both
// types.
absl::Status ValidatedGraphConfig::ValidateSidePacketTypes() const {
  for (const EdgeInfo& side_packet : input_side_packets_) {
    // There is no producer to compare with; the packet is checked against this type once the
    // caller supplies it.
    if (side_packet.upstream == -1) continue;
    const EdgeInfo& producer = output_side_packets_[side_packet.upstream];
    if (!side_packet.packet_type->IsConsistentWith(*producer.packet_type)) {
      return absl::UnknownError(absl::StrCat(
          "Input side packet \"", side_packet.name, "\" of ",
          NodeTypeInfo::NodeTypeToString(side_packet.parent_node.type), " \"",
          NodeDebugString(side_packet.parent_node),
          "\" expected a packet of type \"",
          side_packet.packet_type->DebugTypeName(),
          "\" but the connected output side packet will be of type \"",
          producer.packet_type->DebugTypeName(), "\""));
    }
  }
  return absl::OkStatus();
}

absl::Status ValidatedGraphConfig::ValidateStreamTypes() const {
  for (const EdgeInfo& stream : input_streams_) {
    // Unlike a side packet, a stream cannot come from outside without being declared, so by now
    // each input must have a producer.
    RET_CHECK_NE(stream.upstream, -1);
    const EdgeInfo& producer = output_streams_[stream.upstream];
    if (!stream.packet_type->IsConsistentWith(*producer.packet_type)) {
      return absl::UnknownError(absl::StrCat(
          "Input stream \"", stream.name, "\" of calculator \"",
          NodeDebugString(stream.parent_node), "\" expects packets of type \"",
          stream.packet_type->DebugTypeName(),
          "\" but the connected output stream will contain packets of type \"",
          producer.packet_type->DebugTypeName(), "\""));
    }
  }
  return absl::OkStatus();
}

// Collects for each calculator the sources it depends on. This works in a single pass because
// calculators_ is in topological order, so the set of an ordinary producer is complete before a
// consumer copies it. Take 3 calculators and one graph input, which has index 3. If calculator 0
// reads the graph input, calculator 1 has no inputs and calculator 2 reads both, the sets are {3},
// {1} and {1, 3}.
absl::Status ValidatedGraphConfig::ComputeSourceDependence() {
  const int num_calculators = calculators_.size();
  // The entries of the sets of the calculators before c.
  int64_t total_sources = 0;
  for (int c = 0; c < num_calculators; ++c) {
    NodeTypeInfo& calculator = calculators_[c];
    const int num_inputs = calculator.InputStreamTypes().NumEntries();
    // A calculator without inputs is its own source, under its own index.
    if (num_inputs == 0) {
      calculator.AddSource(c);
      ++total_sources;
      continue;
    }
    absl::flat_hash_set<int> merged_producers;
    for (int k = 0; k < num_inputs; ++k) {
      // The node's inputs are contiguous in input_streams_, so the base index plus k is the k-th
      // one.
      const int stream_index = calculator.InputStreamBaseIndex() + k;
      if (!(stream_index >= 0 &&
            stream_index < static_cast<int>(input_streams_.size()))) {
        return RetCheckFailSlowPath(
                   QUORVANTA_LOC,
                   "stream_index >= 0 && stream_index < input_streams_.size()")
               << "Unable to find input streams for non-source node with "
                  "index "
               << c << " tried to use " << stream_index;
      }
      const EdgeInfo& input_edge_info = input_streams_[stream_index];
      RET_CHECK_LE(0, input_edge_info.upstream)
          << "input stream \"" << input_edge_info.name
          << "\" is not connected to an output stream.";
      const EdgeInfo& output_edge_info =
          output_streams_[input_edge_info.upstream];
      RET_CHECK_LE(0, output_edge_info.parent_node.index)
          << "output stream \"" << input_edge_info.name
          << "\" does not have a valid node which owns it.";
      if (!(output_edge_info.parent_node.index <=
            num_calculators + config_.input_stream_size())) {
        return RetCheckFailSlowPath(
                   QUORVANTA_LOC,
                   "(output_edge_info.parent_node.index)<=(calculators_.size() "
                   "+ config_.input_stream_size())")
               << "output stream \"" << input_edge_info.name
               << "\" does not have a valid node which owns it.";
      }
      // The index of a graph input lies above those of the calculators, so it serves directly as a
      // source number and cannot be confused with a source calculator. It must not be used to
      // index calculators_.
      if (output_edge_info.parent_node.type == NodeType::GRAPH_INPUT_STREAM) {
        calculator.AddSource(output_edge_info.parent_node.index);
        continue;
      }
      // Merging a producer's sources a second time, or a calculator's own (a
      // back edge onto itself), adds nothing; skipping them keeps a node
      // with many inputs from one producer linear in its inputs.
      const int producer = output_edge_info.parent_node.index;
      if (producer == c ||
          (num_inputs > 1 && !merged_producers.insert(producer).second)) {
        continue;
      }
      // A back edge whose producer comes later in the order adds nothing here, because that
      // producer's set is still empty.
      for (int source : calculators_[producer].AncestorSources()) {
        calculator.AddSource(source);
      }
      // The sets can grow much faster than the graph: 1000 sources feeding a chain of 1000
      // calculators make a million entries. Checking after each merge stops a calculator with many
      // producers partway instead of after all its copies. The sum is kept in 64 bits.
      if (total_sources +
              static_cast<int64_t>(calculator.AncestorSources().size()) >
          kMaxAncestorSources) {
        return absl::InvalidArgumentError(absl::StrCat(
            "The calculators depend on more than ", kMaxAncestorSources,
            " sources in total (counting each source once for every "
            "calculator downstream of it), at calculator \"",
            DebugName(config_.node(c)), "\"."));
      }
    }
    total_sources += calculator.AncestorSources().size();
  }
  return absl::OkStatus();
}

// Gathers the declared names first, so that a node may refer to any executor whatever its position
// in the list. The nameless default is part of the set, which is how a second default is noticed.
absl::Status ValidatedGraphConfig::ValidateExecutors() const {
  absl::flat_hash_set<std::string> declared;
  for (const ExecutorConfig& executor : config_.executor()) {
    const std::string& name = executor.name();
    if (IsReservedExecutorName(name)) {
      return InvalidArgumentErrorBuilder(QUORVANTA_LOC)
             << "\"" << name << "\" is a reserved executor name.";
    }
    if (!declared.insert(name).second) {
      if (name.empty()) {
        return absl::InvalidArgumentError(
            "ExecutorConfig for the default executor is duplicate.");
      }
      return InvalidArgumentErrorBuilder(QUORVANTA_LOC)
             << "ExecutorConfig for \"" << name << "\" is duplicate.";
    }
  }
  for (const auto& node : config_.node()) {
    const std::string& name = node.executor();
    // A node without an executor name uses the default, which PerformBasicTransforms() has made
    // sure exists.
    if (name.empty()) continue;
    if (IsReservedExecutorName(name)) {
      return InvalidArgumentErrorBuilder(QUORVANTA_LOC)
             << "\"" << name << "\" is a reserved executor name.";
    }
    if (!declared.contains(name)) {
      return InvalidArgumentErrorBuilder(QUORVANTA_LOC)
             << "The executor \"" << name
             << "\" is not declared in an ExecutorConfig.";
    }
  }
  return absl::OkStatus();
}

// The two words must match exactly, while the underscores are a prefix: "gpu" and "__pool" are
// reserved, "gpu2" is not. The empty name of the default executor is not reserved either.
bool ValidatedGraphConfig::IsReservedExecutorName(const std::string& name) {
  return name == "default" || name == "gpu" || absl::StartsWith(name, "__");
}

// The index is read according to the kind of node, so the reference must date from after the last
// sort.
std::string ValidatedGraphConfig::NodeDebugString(NodeRef node) const {
  switch (node.type) {
    case NodeType::CALCULATOR:
      return DebugName(config_.node(node.index));
    case NodeType::PACKET_GENERATOR:
      return DebugName(config_.packet_generator(node.index));
    case NodeType::GRAPH_INPUT_STREAM:
      // Takes back the offset added by InitializeStreamInfo(): with 3 nodes, index 4 is graph
      // input 1.
      return config_.input_stream(node.index - config_.node_size());
    case NodeType::STATUS_HANDLER:
      return DebugName(config_.status_handler(node.index));
    default:
      LOG(FATAL) << "Unknown NodeTypeInfo::NodeType: "
                 << NodeTypeInfo::NodeTypeToString(node.type);
  }
}

// Checks the packets a caller provides against the names that no node produces. Provided packets
// that nothing requires are ignored here, and failures are collected across all names.
absl::Status ValidatedGraphConfig::ValidateRequiredSidePackets(
    const std::map<std::string, Packet>& side_packets) const {
  std::vector<absl::Status> failures;
  for (const auto& [name, uses] : required_side_packets_) {
    auto it = side_packets.find(name);
    if (it == side_packets.end()) {
      // A missing packet is accepted only if every use is optional; with one optional and one
      // mandatory use, it is reported.
      bool all_optional = true;
      for (int index : uses) {
        all_optional &= input_side_packets_[index].packet_type->IsOptional();
      }
      if (!all_optional) {
        failures.push_back(InvalidArgumentErrorBuilder(QUORVANTA_LOC)
                           << "Side packet \"" << name
                           << "\" is required but was not provided.");
      }
      continue;
    }
    // The same packet may feed several nodes with different type requirements, so it is validated
    // against each use, and each failing use is listed.
    for (int index : uses) {
      absl::Status status =
          input_side_packets_[index].packet_type->Validate(it->second);
      if (!status.ok()) {
        failures.push_back(tool::AddStatusPrefix(
            absl::StrCat("Side packet \"", name, "\" failed validation: "),
            status));
      }
    }
  }
  if (failures.empty()) return absl::OkStatus();
  return tool::CombinedStatus(
      "ValidateRequiredSidePackets failed to validate: ", failures);
}

// The same comparison before any packets exist, with types in place of values. Here a missing name
// is reported even if its uses are optional.
absl::Status ValidatedGraphConfig::ValidateRequiredSidePacketTypes(
    const std::map<std::string, PacketType>& side_packet_types) const {
  std::vector<absl::Status> failures;
  for (const auto& [name, uses] : required_side_packets_) {
    auto it = side_packet_types.find(name);
    if (it == side_packet_types.end()) {
      failures.push_back(InvalidArgumentErrorBuilder(QUORVANTA_LOC)
                         << "Side packet \"" << name
                         << "\" is required but was not provided.");
      continue;
    }
    for (int index : uses) {
      if (!input_side_packets_[index].packet_type->IsConsistentWith(
              it->second)) {
        failures.push_back(UnknownErrorBuilder(QUORVANTA_LOC)
                           << "Side packet \"" << name
                           << "\" has incorrect type.");
      }
    }
  }
  if (failures.empty()) return absl::OkStatus();
  return tool::CombinedStatus(
      "ValidateRequiredSidePackets failed to validate: ", failures);
}

// A name can have one origin. If a node already produces it, a packet supplied under the same name
// is refused; the first such conflict is returned.
absl::Status ValidatedGraphConfig::CanAcceptSidePackets(
    const std::map<std::string, Packet>& side_packets) const {
  for (const EdgeInfo& output : output_side_packets_) {
    if (side_packets.count(output.name) > 0) {
      return UnknownErrorBuilder(QUORVANTA_LOC)
             << "Side packet \"" << output.name
             << "\" is both provided and generated by a PacketGenerator.";
    }
  }
  return absl::OkStatus();
}

// Asks the producer first and then the consumers in table order, because an end may have no
// registered name for its type. The first name found is returned.
absl::StatusOr<std::string> ValidatedGraphConfig::RegisteredSidePacketTypeName(
    const std::string& name) const {
  // Separates the two errors: a name found nowhere is an invalid argument, while a known side
  // packet without a registered type gives an unknown error.
  bool defined = false;
  auto iter = side_packet_to_producer_.find(name);
  if (iter != side_packet_to_producer_.end()) {
    defined = true;
    const std::string* type_name =
        output_side_packets_[iter->second].packet_type->RegisteredTypeName();
    if (type_name != nullptr) return *type_name;
  }
  for (const EdgeInfo& edge : input_side_packets_) {
    if (edge.name != name) continue;
    defined = true;
    const std::string* type_name = edge.packet_type->RegisteredTypeName();
    if (type_name != nullptr) return *type_name;
  }
  if (!defined) {
    return InvalidArgumentErrorBuilder(QUORVANTA_LOC)
           << "Side packet \"" << name << "\" is not defined in the config.";
  }
  return UnknownErrorBuilder(QUORVANTA_LOC)
         << "Unable to find the type for side packet \"" << name
         << "\".  It may be set to AnyType or something else that isn't "
            "determinable, or the type may be defined but not registered.";
}

// Each valid stream has a producer entry, graph inputs included, so a failed lookup already means
// that the name is not defined.
absl::StatusOr<std::string> ValidatedGraphConfig::RegisteredStreamTypeName(
    const std::string& name) const {
  auto iter = stream_to_producer_.find(name);
  if (iter == stream_to_producer_.end()) {
    return InvalidArgumentErrorBuilder(QUORVANTA_LOC)
           << "Stream \"" << name << "\" is not defined in the config.";
  }
  const int producer = iter->second;
  const std::string* type_name =
      output_streams_[producer].packet_type->RegisteredTypeName();
  if (type_name != nullptr) return *type_name;
  for (const EdgeInfo& edge : input_streams_) {
    // Consumers are matched by producer index instead of by name. Back edges are found too, since
    // their upstream has been filled in by then.
    if (edge.upstream != producer) continue;
    type_name = edge.packet_type->RegisteredTypeName();
    if (type_name != nullptr) return *type_name;
  }
  return UnknownErrorBuilder(QUORVANTA_LOC)
         << "Unable to find the type for stream \"" << name
         << "\".  It may be set to AnyType or something else that isn't "
            "determinable, or the type may be defined but not registered.";
}

// Returns the position in output_streams_, or -1 for an unknown name. Graph input streams count as
// outputs and take the first positions.
int ValidatedGraphConfig::OutputStreamIndex(const std::string& name) const {
  auto it = stream_to_producer_.find(name);
  return it == stream_to_producer_.end() ? -1 : it->second;
}

int ValidatedGraphConfig::OutputSidePacketIndex(const std::string& name) const {
  auto it = side_packet_to_producer_.find(name);
  return it == side_packet_to_producer_.end() ? -1 : it->second;
}

// For a graph input stream the result is the number of calculators plus its position, so it has to
// be compared with that number before it is used as a calculator index.
int ValidatedGraphConfig::OutputStreamToNode(const std::string& name) const {
  auto it = stream_to_producer_.find(name);
  if (it == stream_to_producer_.end()) return -1;
  return output_streams_[it->second].parent_node.index;
}

// True for a name that some node or handler consumes and none produces. An unknown name gives
// false, just like one that is produced inside the graph.
bool ValidatedGraphConfig::IsExternalSidePacket(const std::string& name) const {
  return required_side_packets_.count(name) > 0;
}

}  // namespace quorvanta
