/*
 * Expands subgraph nodes into the nodes of their own configurations, one nesting level per pass.
 * In each pass ExpandSubgraphs moves the calculator nodes to the front, builds a configuration for
 * every subgraph node behind them, and then replaces those nodes by the results. Each built
 * configuration first gets its names prefixed by PrefixNames and is then tied to the outer names
 * by ConnectSubgraphStreams; that order matters, because outer names must not receive the prefix.
 * A list of origins runs parallel to the node list and lets CheckNesting stop recursion, while a
 * node count limits growth.
 */
#include "quorvanta/framework/tool/subgraph_expansion.h"

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "quorvanta/framework/deps/ret_check.h"
#include "quorvanta/framework/deps/status_builder.h"
#include "quorvanta/framework/deps/status_macros.h"
#include "quorvanta/framework/subgraph.h"
#include "quorvanta/framework/tool/name_util.h"
#include "quorvanta/framework/tool/options_util.h"
#include "quorvanta/framework/tool/tag_map.h"
#include "quorvanta/framework/tool/validate_name.h"

namespace quorvanta {
namespace tool {
namespace {

using ::google::protobuf::RepeatedPtrField;

// Where a node of the configuration being expanded came from: the chain of
// subgraph types it was expanded from, innermost last. The nodes of the
// original configuration have no origin (null).
struct Origin {
  // `parent` is null when the subgraph node stood in the original configuration. `depth` is the
  // length of the chain: 1 for nodes out of such a subgraph, 2 for nodes out of a subgraph inside
  // it.
  std::string subgraph_type;
  std::shared_ptr<const Origin> parent;
  int depth = 1;
};

// The subgraph types from the outermost to `origin`'s.
std::vector<std::string> OriginChain(const Origin* origin) {
  // The links run from the innermost subgraph outwards, so the names are collected in that order
  // and reversed on return.
  std::vector<std::string> chain;
  for (; origin != nullptr; origin = origin->parent.get()) {
    chain.push_back(origin->subgraph_type);
  }
  return {chain.rbegin(), chain.rend()};
}

// Fails when expanding a node of `subgraph_type` that came from `origin`
// would expand a subgraph inside itself or nest subgraphs too deeply; without
// this check such an expansion would never end.
absl::Status CheckNesting(const std::string& subgraph_type,
                          const Origin* origin) {
  // If A holds B and B holds A, the inner A node has origin B with parent A. The walk finds A
  // there and reports "A -> B -> A".
  for (const Origin* o = origin; o != nullptr; o = o->parent.get()) {
    if (o->subgraph_type == subgraph_type) {
      std::vector<std::string> chain = OriginChain(origin);
      chain.push_back(subgraph_type);
      return InvalidArgumentErrorBuilder(QUORVANTA_LOC)
             << "Subgraph \"" << subgraph_type
             << "\" contains itself: " << absl::StrJoin(chain, " -> ") << ".";
    }
  }
  // Nodes with an origin of depth 64 may exist, but may not be subgraphs themselves: expanding one
  // would make level 65. Depth 63 still passes.
  if (origin != nullptr && origin->depth >= kMaxSubgraphDepth) {
    std::vector<std::string> chain = OriginChain(origin);
    chain.push_back(subgraph_type);
    return InvalidArgumentErrorBuilder(QUORVANTA_LOC)
           << "Subgraphs are nested more than " << kMaxSubgraphDepth
           << " levels deep: " << absl::StrJoin(chain, " -> ") << ".";
  }
  return absl::OkStatus();
}

// `status`, with `text` + the subgraph node's calculator + ": " put in front
// of its message when it is an error.
absl::Status PrefixConnectError(absl::Status status, absl::string_view text,
                                const CalculatorGraphConfig::Node& node) {
  if (status.ok()) return status;
  return StatusBuilder(std::move(status), QUORVANTA_LOC).SetPrepend()
         << text << node.calculator() << ": ";
}

// Renames the entries through `name_map`; names that are not keys stay.
absl::Status MapStreamNames(
    RepeatedPtrField<std::string>* streams,
    const std::map<std::string, std::string>& name_map) {
  // Most lists mix boundary names, which are keys, with purely internal ones, so a missing key is
  // normal and not an error.
  return TransformStreamNames(streams, [&name_map](absl::string_view name) {
    auto it = name_map.find(std::string(name));
    return it == name_map.end() ? std::string(name) : it->second;
  });
}

// One flag for the whole process. ExpandSubgraphs reads it once per pass, so a pass does not
// change its behaviour halfway.
std::atomic<bool> repeated_calculator_shortcut{true};

}  // namespace

absl::Status TransformStreamNames(
    RepeatedPtrField<std::string>* streams,
    const std::function<std::string(absl::string_view)>& transform) {
  for (std::string& stream : *streams) {
    // The last colon ends the tag and index: "VIDEO:0:in" keeps "VIDEO:0:" and only "in" is
    // transformed. Without a colon the whole entry is the name.
    const size_t colon = stream.rfind(':');
    const size_t name_start = colon == std::string::npos ? 0 : colon + 1;
    // Both pieces are views into `stream`; StrCat builds a separate string before the assignment
    // replaces the old text.
    stream =
        absl::StrCat(absl::string_view(stream).substr(0, name_start),
                     transform(absl::string_view(stream).substr(name_start)));
  }
  return absl::OkStatus();
}

absl::Status TransformNames(
    CalculatorGraphConfig* config,
    std::function<std::string(absl::string_view)> transform) {
  // Nothing below renames the contents of packet factories, so a configuration that has them is
  // refused instead of being renamed in part.
  RET_CHECK_EQ(config->packet_factory().size(), 0);
  QUORVANTA_RETURN_IF_ERROR(
      TransformStreamNames(config->mutable_input_stream(), transform));
  QUORVANTA_RETURN_IF_ERROR(
      TransformStreamNames(config->mutable_output_stream(), transform));
  QUORVANTA_RETURN_IF_ERROR(
      TransformStreamNames(config->mutable_input_side_packet(), transform));
  QUORVANTA_RETURN_IF_ERROR(
      TransformStreamNames(config->mutable_output_side_packet(), transform));

  // Taken for all nodes before the first set_name, because the names are worked out from the
  // configuration that the loop below changes.
  const std::vector<std::string> node_names = CanonicalNodeNames(*config);
  for (int i = 0; i < config->node_size(); ++i) {
    config->mutable_node(i)->set_name(transform(node_names[i]));
  }
  for (auto& node : *config->mutable_node()) {
    QUORVANTA_RETURN_IF_ERROR(
        TransformStreamNames(node.mutable_input_stream(), transform));
    QUORVANTA_RETURN_IF_ERROR(
        TransformStreamNames(node.mutable_output_stream(), transform));
    QUORVANTA_RETURN_IF_ERROR(
        TransformStreamNames(node.mutable_input_side_packet(), transform));
    QUORVANTA_RETURN_IF_ERROR(
        TransformStreamNames(node.mutable_output_side_packet(), transform));
  }
  for (auto& generator : *config->mutable_packet_generator()) {
    QUORVANTA_RETURN_IF_ERROR(
        TransformStreamNames(generator.mutable_input_side_packet(), transform));
    QUORVANTA_RETURN_IF_ERROR(TransformStreamNames(
        generator.mutable_output_side_packet(), transform));
  }
  for (auto& handler : *config->mutable_status_handler()) {
    QUORVANTA_RETURN_IF_ERROR(
        TransformStreamNames(handler.mutable_input_side_packet(), transform));
  }
  return absl::OkStatus();
}

absl::Status PrefixNames(std::string node_name, CalculatorGraphConfig* config) {
  // "Big Face:1" becomes "big_face_1", and so the prefix "big_face_1__". A colon left in place
  // would be read by TransformStreamNames as the end of a tag.
  for (char& c : node_name) {
    if (c == '.' || c == ' ' || c == ':') {
      c = '_';
    } else {
      c = absl::ascii_tolower(static_cast<unsigned char>(c));
    }
  }
  const std::string prefix = absl::StrCat(node_name, "__");
  return TransformNames(config, [&prefix](absl::string_view name) {
    return absl::StrCat(prefix, name);
  });
}

absl::Status ValidateSubgraphFields(
    const CalculatorGraphConfig::Node& subgraph_node) {
  // Scalar fields are compared with their defaults, so a source_layer explicitly set to 0 is
  // accepted like an unset one.
  if (subgraph_node.source_layer() != 0 ||
      subgraph_node.buffer_size_hint() != 0 ||
      subgraph_node.has_output_stream_handler() ||
      subgraph_node.input_stream_info_size() != 0 ||
      !subgraph_node.executor().empty()) {
    return InvalidArgumentErrorBuilder(QUORVANTA_LOC)
           << "Subgraph \"" << subgraph_node.name()
           << "\" has a field that is only applicable to calculators.";
  }
  return absl::OkStatus();
}

absl::Status FindCorrespondingStreams(
    std::map<std::string, std::string>* stream_map,
    const RepeatedPtrField<std::string>& src_streams,
    const RepeatedPtrField<std::string>& dst_streams) {
  QUORVANTA_ASSIGN_OR_RETURN(std::shared_ptr<TagMap> src_map,
                             TagMap::Create(src_streams));
  QUORVANTA_ASSIGN_OR_RETURN(std::shared_ptr<TagMap> dst_map,
                             TagMap::Create(dst_streams));
  // Walks the node's tags, not the subgraph's: a tag only the subgraph declares is no error here
  // and simply gets no mapping.
  for (const auto& [tag, dst_data] : dst_map->Mapping()) {
    if (!src_map->HasTag(tag)) {
      return InvalidArgumentErrorBuilder(QUORVANTA_LOC)
             << "Tag \"" << tag << "\" does not exist in the subgraph config.";
    }
    const TagMap::TagData& src_data = src_map->Mapping().at(tag);
    if (dst_data.count > src_data.count) {
      return InvalidArgumentErrorBuilder(QUORVANTA_LOC)
             << "Tag \"" << tag << "\" has " << dst_data.count
             << " indexes in the subgraph node but has only " << src_data.count
             << " indexes in the subgraph config.";
    }
    // Indexes of one tag have consecutive ids, so the k-th entry is at the tag's first id plus k.
    // With "A:0:x" and "A:1:y" in the subgraph and "A:in" on the node, count is 1: x maps to in,
    // and y stays unmapped.
    for (int k = 0; k < dst_data.count; ++k) {
      const std::string& src_name = src_map->Names()[(src_data.id + k).value()];
      (*stream_map)[src_name] = dst_map->Names()[(dst_data.id + k).value()];
    }
  }
  return absl::OkStatus();
}

absl::Status FindIgnoredStreams(
    const RepeatedPtrField<std::string>& src_streams,
    const RepeatedPtrField<std::string>& dst_streams,
    std::set<std::string>* missing_streams) {
  QUORVANTA_ASSIGN_OR_RETURN(std::shared_ptr<TagMap> src_map,
                             TagMap::Create(src_streams));
  QUORVANTA_ASSIGN_OR_RETURN(std::shared_ptr<TagMap> dst_map,
                             TagMap::Create(dst_streams));
  // The reverse check of FindCorrespondingStreams: it goes over everything the subgraph declares,
  // index by index. For "A:0:x" and "A:1:y" against "A:in", A at index 1 has no valid id, so y is
  // reported.
  for (CollectionItemId id = src_map->BeginId(); id < src_map->EndId(); ++id) {
    const std::pair<std::string, int> tag_index =
        src_map->TagAndIndexFromId(id);
    if (!dst_map->GetId(tag_index.first, tag_index.second).IsValid()) {
      missing_streams->insert(src_map->Names()[id.value()]);
    }
  }
  return absl::OkStatus();
}

absl::Status RemoveIgnoredStreams(
    RepeatedPtrField<std::string>* streams,
    const std::set<std::string>& missing_streams) {
  // Goes backwards so that deleting entry i does not shift the entries still to be visited.
  for (int i = streams->size() - 1; i >= 0; --i) {
    std::string tag;
    int index;
    std::string name;
    QUORVANTA_RETURN_IF_ERROR(
        ParseTagIndexName(streams->Get(i), &tag, &index, &name));
    // Compares the bare name, because an inner node may read the stream under a tag other than the
    // one the subgraph declares for it.
    if (missing_streams.count(name) > 0) streams->DeleteSubrange(i, 1);
  }
  return absl::OkStatus();
}

absl::Status ConnectSubgraphStreams(
    const CalculatorGraphConfig::Node& subgraph_node,
    CalculatorGraphConfig* subgraph_config) {
  // Streams and side packets get separate maps, so equal names in the two lists do not affect each
  // other. Inputs and outputs of one kind share a map, as an inner node may read a stream that is
  // also a subgraph output.
  std::map<std::string, std::string> stream_map;
  QUORVANTA_RETURN_IF_ERROR(PrefixConnectError(
      FindCorrespondingStreams(&stream_map, subgraph_config->input_stream(),
                               subgraph_node.input_stream()),
      "while processing the input streams of subgraph node ", subgraph_node));
  QUORVANTA_RETURN_IF_ERROR(PrefixConnectError(
      FindCorrespondingStreams(&stream_map, subgraph_config->output_stream(),
                               subgraph_node.output_stream()),
      "while processing the output streams of subgraph node ", subgraph_node));
  std::map<std::string, std::string> side_packet_map;
  QUORVANTA_RETURN_IF_ERROR(PrefixConnectError(
      FindCorrespondingStreams(&side_packet_map,
                               subgraph_config->input_side_packet(),
                               subgraph_node.input_side_packet()),
      "while processing the input side packets of subgraph node ",
      subgraph_node));
  QUORVANTA_RETURN_IF_ERROR(PrefixConnectError(
      FindCorrespondingStreams(&side_packet_map,
                               subgraph_config->output_side_packet(),
                               subgraph_node.output_side_packet()),
      "while processing the output side packets of subgraph node ",
      subgraph_node));

  // Only inputs are gathered. An output the node leaves unconnected keeps its prefixed name, and
  // the inner node goes on producing it.
  std::set<std::string> ignored_streams;
  QUORVANTA_RETURN_IF_ERROR(FindIgnoredStreams(subgraph_config->input_stream(),
                                               subgraph_node.input_stream(),
                                               &ignored_streams));
  std::set<std::string> ignored_side_packets;
  QUORVANTA_RETURN_IF_ERROR(FindIgnoredStreams(
      subgraph_config->input_side_packet(), subgraph_node.input_side_packet(),
      &ignored_side_packets));

  // Example: subgraph input "IMG:face__frame" and node input "IMG:cam" give face__frame -> cam, so
  // an inner node's "IN:face__frame" becomes "IN:cam".
  for (auto& node : *subgraph_config->mutable_node()) {
    QUORVANTA_RETURN_IF_ERROR(
        MapStreamNames(node.mutable_input_stream(), stream_map));
    QUORVANTA_RETURN_IF_ERROR(
        MapStreamNames(node.mutable_output_stream(), stream_map));
    QUORVANTA_RETURN_IF_ERROR(
        MapStreamNames(node.mutable_input_side_packet(), side_packet_map));
    QUORVANTA_RETURN_IF_ERROR(
        MapStreamNames(node.mutable_output_side_packet(), side_packet_map));
    // The sets hold prefixed names, which the renames above leave alone when the map has no entry
    // for them, so they can still be matched here.
    QUORVANTA_RETURN_IF_ERROR(
        RemoveIgnoredStreams(node.mutable_input_stream(), ignored_streams));
    QUORVANTA_RETURN_IF_ERROR(RemoveIgnoredStreams(
        node.mutable_input_side_packet(), ignored_side_packets));
  }
  for (auto& generator : *subgraph_config->mutable_packet_generator()) {
    QUORVANTA_RETURN_IF_ERROR(
        MapStreamNames(generator.mutable_input_side_packet(), side_packet_map));
    QUORVANTA_RETURN_IF_ERROR(MapStreamNames(
        generator.mutable_output_side_packet(), side_packet_map));
    QUORVANTA_RETURN_IF_ERROR(RemoveIgnoredStreams(
        generator.mutable_input_side_packet(), ignored_side_packets));
  }
  return absl::OkStatus();
}

// The exchange sets the flag and fetches the old value in one atomic step, so a test can restore
// what it found.
bool SetRepeatedCalculatorShortcutForTesting(bool enabled) {
  return repeated_calculator_shortcut.exchange(enabled);
}

absl::Status ExpandSubgraphs(CalculatorGraphConfig* config,
                             const GraphRegistry* graph_registry,
                             const CalculatorGraphConfig::Node* graph_options,
                             const GraphServiceManager* service_manager) {
  RET_CHECK(config);
  const GraphRegistry* registry = graph_registry != nullptr
                                      ? graph_registry
                                      : &GraphRegistry::global_graph_registry;
  // Copied, or made empty for null, so DefineGraphOptions gets a node in both cases.
  const CalculatorGraphConfig::Node graph_node =
      graph_options != nullptr ? *graph_options : CalculatorGraphConfig::Node();
  QUORVANTA_RETURN_IF_ERROR(DefineGraphOptions(graph_node, config));

  // origins[i] is where node i came from; kept in step with the node list.
  std::vector<std::shared_ptr<const Origin>> origins(config->node_size());
  while (true) {
    // Stable partition: calculator nodes first, then subgraph nodes.
    // The registry does not change during a pass, so a node naming the
    // same calculator as the node before it gets the same answer.
    const bool shortcut =
        repeated_calculator_shortcut.load(std::memory_order_relaxed);
    std::vector<bool> is_subgraph(config->node_size());
    for (int i = 0; i < config->node_size(); ++i) {
      const std::string& calculator = config->node(i).calculator();
      // Three neighbouring nodes with the same calculator cost one registry lookup. Entry i - 1 is
      // final by now, as the loop runs upwards; node 0 has no predecessor and is looked up.
      if (shortcut && i > 0 && calculator == config->node(i - 1).calculator()) {
        is_subgraph[i] = is_subgraph[i - 1];
        continue;
      }
      is_subgraph[i] = registry->IsRegistered(config->package(), calculator);
    }
    // Holds old positions in their new order. For calculator, subgraph, calculator, subgraph this
    // gives 0, 2, 1, 3 with num_calculators 2.
    std::vector<int> order;
    order.reserve(config->node_size());
    for (int i = 0; i < config->node_size(); ++i) {
      if (!is_subgraph[i]) order.push_back(i);
    }
    const int num_calculators = static_cast<int>(order.size());
    // The only successful way out. A pass that inserts further subgraph nodes leads to another
    // pass, which either expands them or fails.
    if (num_calculators == config->node_size()) return absl::OkStatus();
    for (int i = 0; i < config->node_size(); ++i) {
      if (is_subgraph[i]) order.push_back(i);
    }
    {
      RepeatedPtrField<CalculatorGraphConfig::Node> reordered;
      std::vector<std::shared_ptr<const Origin>> reordered_origins;
      reordered.Reserve(config->node_size());
      reordered_origins.reserve(config->node_size());
      // Nodes and origins are moved in the same order; if they got out of step, CheckNesting would
      // judge a node by another node's ancestry.
      for (int i : order) {
        reordered.Add(std::move(*config->mutable_node(i)));
        reordered_origins.push_back(std::move(origins[i]));
      }
      config->mutable_node()->Swap(&reordered);
      origins.swap(reordered_origins);
    }

    // Computed after the reordering, so that index i refers to the same node in both lists.
    const std::vector<std::string> node_names = CanonicalNodeNames(*config);
    // Starts from the nodes that stay; the subgraph nodes themselves are not counted, as they are
    // deleted. With 3 calculators and two subgraphs of 4 nodes each, the count ends at 11, the
    // graph's size after this pass.
    int num_expanded_nodes = num_calculators;
    // Results are kept aside until the loop is done. Appended straight away, they would raise
    // node_size() and the loop would run on into new nodes that have no entry in node_names.
    std::vector<CalculatorGraphConfig> subgraph_configs;
    std::vector<std::shared_ptr<const Origin>> subgraph_origins;
    for (int i = num_calculators; i < config->node_size(); ++i) {
      CalculatorGraphConfig::Node& node = *config->mutable_node(i);
      const std::string& node_name = node_names[i];
      QUORVANTA_RETURN_IF_ERROR(ValidateSubgraphFields(node));
      // Comes before CreateByName, so a recursive or too deep subgraph is rejected without
      // building its configuration.
      QUORVANTA_RETURN_IF_ERROR(
          CheckNesting(node.calculator(), origins[i].get()));
      SubgraphContext context(&node, service_manager);
      QUORVANTA_ASSIGN_OR_RETURN(
          CalculatorGraphConfig subgraph_config,
          registry->CreateByName(config->package(), node.calculator(),
                                 &context));
      // Options are resolved while the subgraph still has its own names. Prefixing then turns
      // input "frame" of node "Face" into "face__frame", and connecting turns that into the node's
      // stream "cam". Prefixed after connecting, it would become "face__cam" and no longer match
      // the outer stream.
      QUORVANTA_RETURN_IF_ERROR(DefineGraphOptions(node, &subgraph_config));
      QUORVANTA_RETURN_IF_ERROR(PrefixNames(node_name, &subgraph_config));
      QUORVANTA_RETURN_IF_ERROR(ConnectSubgraphStreams(node, &subgraph_config));
      num_expanded_nodes += subgraph_config.node_size();
      // Checked after each subgraph and before anything is merged. Inner subgraph nodes count as
      // one node each until a later pass expands them.
      if (num_expanded_nodes > kMaxExpandedNodes) {
        return InvalidArgumentErrorBuilder(QUORVANTA_LOC)
               << "Expanding subgraph \"" << node.calculator()
               << "\" makes the graph larger than " << kMaxExpandedNodes
               << " nodes.";
      }
      subgraph_configs.push_back(std::move(subgraph_config));
      // One origin is shared by all nodes of this subgraph. Shared ownership keeps the chain alive
      // for error messages after the subgraph node has been deleted.
      auto origin = std::make_shared<Origin>();
      origin->subgraph_type = node.calculator();
      origin->depth = origins[i] == nullptr ? 1 : origins[i]->depth + 1;
      origin->parent = origins[i];
      subgraph_origins.push_back(std::move(origin));
    }

    config->mutable_node()->DeleteSubrange(
        num_calculators, config->node_size() - num_calculators);
    // Drops the origins of the deleted subgraph nodes, so the entries appended below line up with
    // the new nodes.
    origins.resize(num_calculators);
    // The two vectors were filled together, so entry k of each belongs to the same subgraph node,
    // and the results follow the order of those nodes.
    for (size_t k = 0; k < subgraph_configs.size(); ++k) {
      CalculatorGraphConfig& subgraph_config = subgraph_configs[k];
      for (auto& node : *subgraph_config.mutable_node()) {
        *config->add_node() = std::move(node);
        origins.push_back(subgraph_origins[k]);
      }
      // Generators and status handlers are only appended; they have no origin, since the passes
      // look for subgraphs among nodes alone.
      for (auto& generator : *subgraph_config.mutable_packet_generator()) {
        *config->add_packet_generator() = std::move(generator);
      }
      for (auto& handler : *subgraph_config.mutable_status_handler()) {
        *config->add_status_handler() = std::move(handler);
      }
    }
  }
}

// Fills the four graph-level lists by copying before the node is moved into the graph, since the
// move may leave the node's own lists empty. Entries keep their tags, so the graph can be
// addressed with the same tags and indexes as the node.
CalculatorGraphConfig MakeSingleNodeGraph(CalculatorGraphConfig::Node node) {
  CalculatorGraphConfig config;
  *config.mutable_input_stream() = node.input_stream();
  *config.mutable_output_stream() = node.output_stream();
  *config.mutable_input_side_packet() = node.input_side_packet();
  *config.mutable_output_side_packet() = node.output_side_packet();
  *config.add_node() = std::move(node);
  return config;
}

}  // namespace tool
}  // namespace quorvanta
