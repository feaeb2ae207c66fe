#ifndef QUORVANTA_FRAMEWORK_TOOL_SUBGRAPH_EXPANSION_H_
#define QUORVANTA_FRAMEWORK_TOOL_SUBGRAPH_EXPANSION_H_

#include <functional>
#include <map>
#include <set>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/graph_registry.h"
#include "quorvanta/framework/graph_service_manager.h"

// Replaces the subgraph nodes of a graph configuration by the nodes of the
// subgraphs' configurations, with names made unique by a prefix built from
// the subgraph node's name and boundary streams and side packets connected to
// those of the replaced node.

namespace quorvanta {
namespace tool {

// Subgraphs may be nested at most this deep; a deeper nesting is an error.
inline constexpr int kMaxSubgraphDepth = 64;
// Subgraph expansion may make a graph of at most this many nodes; a larger
// expansion is an error.
inline constexpr int kMaxExpandedNodes = 100000;

// Resolves the graph's options with `graph_options` (null: an empty node) as
// the parent node, then expands every node whose calculator names a subgraph
// registered in `graph_registry` (null: GraphRegistry::global_graph_registry),
// pass after pass, until none is left. The graph's own calculator nodes keep
// their order and come first; the nodes of the subgraphs follow in the order
// of their subgraph nodes. `service_manager` (may be null) is handed to the
// subgraphs. A subgraph that contains itself, directly or through other
// subgraphs, a nesting deeper than kMaxSubgraphDepth and an expansion into
// more than kMaxExpandedNodes nodes fail with InvalidArgument. On failure
// `config` is left part-expanded and is to be discarded.
absl::Status ExpandSubgraphs(
    CalculatorGraphConfig* config,
    const GraphRegistry* graph_registry = nullptr,
    const CalculatorGraphConfig::Node* graph_options = nullptr,
    const GraphServiceManager* service_manager = nullptr);

// Turns on or off (on by default; off, every node's calculator is looked up
// in the registry) the reuse, within one expansion pass, of the registry's
// answer for a node whose calculator is the same as the previous node's;
// returns the previous setting. For tests, before graphs are expanded.
bool SetRepeatedCalculatorShortcutForTesting(bool enabled);

// Prefixes every node, stream and side-packet name of `config` with
// `node_name` lowered, its ".", " " and ":" replaced by "_", and "__": a node
// named Face.Detector gives face_detector__. Every node gets an explicit name
// (the prefixed canonical name). A configuration with packet factories is a
// return-check error.
absl::Status PrefixNames(std::string node_name, CalculatorGraphConfig* config);

// Applies `transform` to the graph-level stream and side-packet lists, to the
// canonical name of every node (which becomes its `name`) and to the stream
// and side-packet names of every node, packet generator and status handler.
// A configuration with packet factories is a return-check error.
absl::Status TransformNames(
    CalculatorGraphConfig* config,
    std::function<std::string(absl::string_view)> transform);

// Applies `transform` to the name part (after the last ":") of every entry.
absl::Status TransformStreamNames(
    google::protobuf::RepeatedPtrField<std::string>* streams,
    const std::function<std::string(absl::string_view)>& transform);

// InvalidArgument when `subgraph_node` has a field that only a calculator
// node may have (source_layer, buffer_size_hint, output_stream_handler,
// input_stream_info, executor).
absl::Status ValidateSubgraphFields(
    const CalculatorGraphConfig::Node& subgraph_node);

// Renames the boundary streams and side packets of `subgraph_config` (whose
// names carry their prefix already) to those `subgraph_node` connects them
// to, and removes the subgraph inputs the node leaves unconnected from the
// inputs of the inner nodes and generators. Fails when the node uses a tag,
// or more indexes of a tag, than the subgraph declares.
absl::Status ConnectSubgraphStreams(
    const CalculatorGraphConfig::Node& subgraph_node,
    CalculatorGraphConfig* subgraph_config);

// Adds to `stream_map`, for every (tag, index) of `dst_streams`, the name in
// `src_streams` -> the name in `dst_streams`. Fails when `src_streams` lacks
// the tag or has fewer indexes of it.
absl::Status FindCorrespondingStreams(
    std::map<std::string, std::string>* stream_map,
    const google::protobuf::RepeatedPtrField<std::string>& src_streams,
    const google::protobuf::RepeatedPtrField<std::string>& dst_streams);

// Adds to `missing_streams` the names of the entries of `src_streams` whose
// tag and index `dst_streams` does not have.
absl::Status FindIgnoredStreams(
    const google::protobuf::RepeatedPtrField<std::string>& src_streams,
    const google::protobuf::RepeatedPtrField<std::string>& dst_streams,
    std::set<std::string>* missing_streams);

// Removes the entries whose name is in `missing_streams`.
absl::Status RemoveIgnoredStreams(
    google::protobuf::RepeatedPtrField<std::string>* streams,
    const std::set<std::string>& missing_streams);

// A graph made of a copy of `node`, whose graph-level stream and side-packet
// lists are copies of the node's.
CalculatorGraphConfig MakeSingleNodeGraph(CalculatorGraphConfig::Node node);

}  // namespace tool
}  // namespace quorvanta

#endif  // QUORVANTA_FRAMEWORK_TOOL_SUBGRAPH_EXPANSION_H_
