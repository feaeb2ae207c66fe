#ifndef QUORVANTA_FRAMEWORK_VALIDATED_GRAPH_CONFIG_H_
#define QUORVANTA_FRAMEWORK_VALIDATED_GRAPH_CONFIG_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/calculator_contract.h"
#include "quorvanta/framework/graph_registry.h"
#include "quorvanta/framework/graph_service_manager.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/packet_generator.pb.h"
#include "quorvanta/framework/packet_type.h"
#include "quorvanta/framework/status_handler.pb.h"
#include "quorvanta/framework/tool/calculator_graph_template.pb.h"

namespace quorvanta {
namespace internal {
class CalculatorBaseFactory;
}  // namespace internal

class ValidatedGraphConfig;

// What validation knows about one calculator, packet generator or status
// handler: its filled contract, where its slices of the edge tables start,
// and, for a calculator, the source nodes it depends on. Owned by the
// ValidatedGraphConfig; read-only once that is initialised.
class NodeTypeInfo {
 public:
  enum class NodeType {
    UNKNOWN = 0,
    CALCULATOR = 1,
    PACKET_GENERATOR = 2,
    GRAPH_INPUT_STREAM = 3,
    STATUS_HANDLER = 4,
  };

  // A node of the validated graph: its kind and its index within that kind
  // (a graph input stream's index is the number of calculators plus the
  // stream's position among the graph input streams).
  struct NodeRef {
    NodeRef() = default;
    NodeRef(NodeType node_type, int node_index)
        : type(node_type), index(node_index) {}
    NodeType type = NodeType::UNKNOWN;
    int index = -1;
  };

  // "Unknown Node", "Calculator", "Packet Generator", "Graph Input Stream" or
  // "Status Handler"; any other value ends the process.
  static std::string NodeTypeToString(NodeType node_type);

  // A node with a contract of its own.
  NodeTypeInfo();
  // A node whose contract is `contract`, which is held elsewhere and
  // outlives the node.
  explicit NodeTypeInfo(CalculatorContract* contract);
  ~NodeTypeInfo();
  NodeTypeInfo(NodeTypeInfo&&);
  NodeTypeInfo& operator=(NodeTypeInfo&&);

  // Fills the contract of calculator node `node_index` of the graph: asks the
  // registered calculator for its contract and validates it.
  absl::Status Initialize(const ValidatedGraphConfig& validated_graph,
                          const CalculatorGraphConfig::Node& node,
                          int node_index);
  // The same for packet generator `generator_index`.
  absl::Status Initialize(const ValidatedGraphConfig& validated_graph,
                          const PacketGeneratorConfig& generator,
                          int generator_index);
  // The same for status handler `handler_index`.
  absl::Status Initialize(const ValidatedGraphConfig& validated_graph,
                          const StatusHandlerConfig& handler,
                          int handler_index);

  const CalculatorContract& Contract() const { return *contract_; }
  // The factory a calculator node's contract came from, kept to make the
  // node's calculator at every run; null for other node types. Factories
  // hold no state.
  internal::CalculatorBaseFactory* CalculatorFactory() const {
    return calculator_factory_.get();
  }
  const PacketTypeSet& InputStreamTypes() const { return contract_->Inputs(); }
  const PacketTypeSet& OutputStreamTypes() const {
    return contract_->Outputs();
  }
  const PacketTypeSet& InputSidePacketTypes() const {
    return contract_->InputSidePackets();
  }
  const PacketTypeSet& OutputSidePacketTypes() const {
    return contract_->OutputSidePackets();
  }

  int InputStreamBaseIndex() const { return input_stream_base_index_; }
  int OutputStreamBaseIndex() const { return output_stream_base_index_; }
  int InputSidePacketBaseIndex() const { return input_side_packet_base_index_; }
  int OutputSidePacketBaseIndex() const {
    return output_side_packet_base_index_;
  }
  void SetInputStreamBaseIndex(int index) { input_stream_base_index_ = index; }
  void SetOutputStreamBaseIndex(int index) {
    output_stream_base_index_ = index;
  }
  void SetInputSidePacketBaseIndex(int index) {
    input_side_packet_base_index_ = index;
  }
  void SetOutputSidePacketBaseIndex(int index) {
    output_side_packet_base_index_ = index;
  }

  const NodeRef& Node() const { return node_; }
  void SetNodeIndex(int index) { node_.index = index; }

  // Indices of the source calculators and graph input streams (by their
  // virtual index) this calculator depends on.
  const absl::flat_hash_set<int>& AncestorSources() const {
    return ancestor_sources_;
  }
  // Adds `index`; returns whether it was new.
  bool AddSource(int index) { return ancestor_sources_.insert(index).second; }

  std::string GetInputStreamHandler() const {
    return contract_->GetInputStreamHandler();
  }
  QuorvantaOptions GetInputStreamHandlerOptions() const {
    return contract_->GetInputStreamHandlerOptions();
  }

 private:
  // The mutable contract for the contract functions and type resolution.
  CalculatorContract& MutableContract() { return *contract_; }
  friend class ValidatedGraphConfig;

  // Held by pointer so that the contract, and the packet types edges point
  // to, stay in place when the tables are reordered. `owned_contract_` is
  // the node's own contract, if it has one.
  std::unique_ptr<CalculatorContract> owned_contract_;
  CalculatorContract* contract_;
  std::unique_ptr<internal::CalculatorBaseFactory> calculator_factory_;
  int input_stream_base_index_ = 0;
  int output_stream_base_index_ = 0;
  int input_side_packet_base_index_ = 0;
  int output_side_packet_base_index_ = 0;
  NodeRef node_;
  absl::flat_hash_set<int> ancestor_sources_;
};

// One endpoint of a stream or side packet: an input of a node, or an output
// (graph input streams are outputs of virtual nodes).
struct EdgeInfo {
  // For an input: the index of its producer in the output table; -1 when not
  // connected.
  int upstream = -1;
  NodeTypeInfo::NodeRef parent_node;
  std::string name;
  // The endpoint's type in its node's contract (or, for a graph input
  // stream, owned by the ValidatedGraphConfig).
  PacketType* packet_type = nullptr;
  // Input streams only: marked as a back edge in the node's input stream
  // info.
  bool back_edge = false;
};

// A graph configuration expanded, checked and ordered for the runtime:
// subgraphs expanded, defaults applied, every node's contract filled, every
// input connected to the output that produces it, generators and calculators
// in dependency order, types resolved and checked across connections and
// executors checked. The result is a table of NodeTypeInfo per node kind and
// a table of EdgeInfo per endpoint kind; each node's base indices find its
// slice of the edge tables.
//
// Initialised once, then only read: concurrent reads need no locking. Not
// copyable or movable (edges point into the node tables).
class ValidatedGraphConfig {
 public:
  ValidatedGraphConfig() = default;
  ValidatedGraphConfig(const ValidatedGraphConfig&) = delete;
  ValidatedGraphConfig& operator=(const ValidatedGraphConfig&) = delete;

  // The most entries the ancestor-source sets of all calculators may hold
  // together. Each set can be as large as the number of sources, so a
  // configuration could otherwise need memory quadratic in its size; past
  // the limit Initialize fails with an InvalidArgument error.
  static constexpr int64_t kMaxAncestorSources = int64_t{1} << 20;

  // Expands, validates and orders `config`. Subgraphs come from
  // `graph_registry` (null: the global registry); `graph_options` carries
  // options for the graph itself when it is used as a subgraph;
  // `service_manager` is handed to subgraph expansion. Every configuration
  // problem is an error status; a second call fails. After a failure the
  // object must not be used.
  absl::Status Initialize(
      CalculatorGraphConfig config,
      const GraphRegistry* graph_registry = nullptr,
      const CalculatorGraphConfig::Node* graph_options = nullptr,
      const GraphServiceManager* service_manager = nullptr);

  // Initialises with the configuration of the registered graph `graph_type`
  // made for `graph_options` (null: an empty node).
  absl::Status Initialize(
      const std::string& graph_type,
      const GraphRegistry* graph_registry = nullptr,
      const CalculatorGraphConfig::Node* graph_options = nullptr,
      const GraphServiceManager* service_manager = nullptr);

  // Registers every configuration under its `type` and every template under
  // the `type` of its configuration, then initialises with `graph_type`
  // instantiated with `arguments` (null: an empty node). Types that are
  // given twice or are not valid registration names are InvalidArgument.
  absl::Status Initialize(
      const std::vector<CalculatorGraphConfig>& input_configs,
      const std::vector<CalculatorGraphTemplate>& input_templates,
      const std::string& graph_type = "",
      const CalculatorGraphConfig::Node* arguments = nullptr,
      const GraphServiceManager* service_manager = nullptr);

  // Checks the side packets given for a run against the required ones: each
  // must be present (unless all its uses are optional) and match the types
  // of its uses. All failures are reported together.
  absl::Status ValidateRequiredSidePackets(
      const std::map<std::string, Packet>& side_packets) const;
  // The same for side packet types: each required one must be given, and
  // consistent with the types of its uses.
  absl::Status ValidateRequiredSidePacketTypes(
      const std::map<std::string, PacketType>& side_packet_types) const;
  // Fails when a given side packet is also produced by a generator or a
  // calculator.
  absl::Status CanAcceptSidePackets(
      const std::map<std::string, Packet>& side_packets) const;

  // The registered type name of side packet `name`: its producer's, else
  // that of the first of its uses that has one.
  absl::StatusOr<std::string> RegisteredSidePacketTypeName(
      const std::string& name) const;
  // The registered type name of stream `name`: its producer's, else that of
  // the first input connected to it that has one.
  absl::StatusOr<std::string> RegisteredStreamTypeName(
      const std::string& name) const;

  // True for "default", "gpu" and names that start with "__".
  static bool IsReservedExecutorName(const std::string& name);

  bool Initialized() const { return initialized_; }
  // The expanded configuration, nodes and generators in sorted order.
  const CalculatorGraphConfig& Config() const { return config_; }
  // The namespace of registry lookups.
  const std::string& Package() const { return config_.package(); }

  const std::vector<NodeTypeInfo>& CalculatorInfos() const {
    return calculators_;
  }
  const std::vector<NodeTypeInfo>& GeneratorInfos() const {
    return generators_;
  }
  const std::vector<NodeTypeInfo>& StatusHandlerInfos() const {
    return status_handlers_;
  }
  const std::vector<EdgeInfo>& InputStreamInfos() const {
    return input_streams_;
  }
  const std::vector<EdgeInfo>& OutputStreamInfos() const {
    return output_streams_;
  }
  const std::vector<EdgeInfo>& InputSidePacketInfos() const {
    return input_side_packets_;
  }
  const std::vector<EdgeInfo>& OutputSidePacketInfos() const {
    return output_side_packets_;
  }

  // The index of the producer of `name` in the output table, or -1.
  int OutputStreamIndex(const std::string& name) const;
  int OutputSidePacketIndex(const std::string& name) const;
  // The index of the node producing stream `name`, or -1.
  int OutputStreamToNode(const std::string& name) const;
  // Whether `name` is a side packet the caller must provide.
  bool IsExternalSidePacket(const std::string& name) const;

 private:
  absl::Status PerformBasicTransforms(
      const GraphRegistry* graph_registry,
      const CalculatorGraphConfig::Node* graph_options,
      const GraphServiceManager* service_manager);
  absl::Status InitializeNodeInfos();
  absl::Status InitializeSortedNodes();
  absl::Status InitializeSidePacketInfo(bool* need_sorting);
  absl::Status AddInputSidePacketsForNode(NodeTypeInfo* node_type_info);
  absl::Status AddOutputSidePacketsForNode(NodeTypeInfo* node_type_info,
                                           bool* need_sorting);
  absl::Status InitializeStreamInfo(bool* need_sorting);
  absl::Status AddOutputStream(NodeTypeInfo::NodeRef node,
                               const std::string& name,
                               PacketType* packet_type);
  absl::Status AddInputStreamsForNode(NodeTypeInfo* node_type_info,
                                      bool* need_sorting);
  absl::Status AddOutputStreamsForNode(NodeTypeInfo* node_type_info);
  int SorterIndexForNode(NodeTypeInfo::NodeRef node) const;
  NodeTypeInfo::NodeRef NodeForSorterIndex(int index) const;
  absl::Status TopologicalSortNodes();
  void ClearEdgeTables();
  absl::Status FillUpstreamFieldForBackEdges();
  absl::Status ValidateSidePacketTypes() const;
  absl::Status ValidateStreamTypes() const;
  absl::Status ComputeSourceDependence();
  absl::Status ValidateExecutors() const;
  // The node description used in messages.
  std::string NodeDebugString(NodeTypeInfo::NodeRef node) const;

  friend class NodeTypeInfo;

  bool initialized_ = false;
  CalculatorGraphConfig config_;
  // The canonical names of the configuration's nodes, while node information
  // is collected.
  std::vector<std::string> canonical_node_names_;
  // The contracts of the calculator nodes, in one block; calculators_ point
  // into it.
  std::unique_ptr<CalculatorContract[]> calculator_contracts_;
  std::vector<NodeTypeInfo> calculators_;
  std::vector<NodeTypeInfo> generators_;
  std::vector<NodeTypeInfo> status_handlers_;
  std::vector<NodeTypeInfo*> sorted_nodes_;
  absl::flat_hash_map<std::string, int> stream_to_producer_;
  absl::flat_hash_map<std::string, int> side_packet_to_producer_;
  std::vector<std::unique_ptr<PacketType>> owned_packet_types_;
  std::map<std::string, std::vector<int>> required_side_packets_;
  std::vector<EdgeInfo> input_streams_;
  std::vector<EdgeInfo> output_streams_;
  std::vector<EdgeInfo> input_side_packets_;
  std::vector<EdgeInfo> output_side_packets_;
};

}  // namespace quorvanta

#endif  // QUORVANTA_FRAMEWORK_VALIDATED_GRAPH_CONFIG_H_
