/*
 * Builds DOT text by appending to one string, section by section: graph inputs, calculators,
 * generators, status handlers, stream edges, graph outputs and side packets. Edges name their ends
 * through NodeId, so the identifiers it returns must match those Write spells out when it declares
 * the shapes. Stream labels take their tag from the consumer's contract, found through InfoOf and
 * TagPrefix. Every label goes through Quote, since its text comes from the graph.
 */
#include "quorvanta/tools/dot_writer.h"

#include <map>
#include <set>
#include <vector>

#include "absl/strings/str_cat.h"
#include "quorvanta/framework/tool/name_util.h"

namespace quorvanta {
namespace tools {
namespace {

using NodeType = NodeTypeInfo::NodeType;

// The DOT identifier of the producer or consumer `node`.
std::string NodeId(const ValidatedGraphConfig& graph,
                   const NodeTypeInfo::NodeRef& node) {
  switch (node.type) {
    case NodeType::CALCULATOR:
      return absl::StrCat("node_", node.index);
    case NodeType::PACKET_GENERATOR:
      return absl::StrCat("generator_", node.index);
    case NodeType::GRAPH_INPUT_STREAM:
      // Graph input streams are numbered after the calculators, so the calculator count is taken
      // off to get back to the position in the configuration. With 3 calculators, index 4 becomes
      // "graph_input_1", the name Write declares for the second input stream.
      return absl::StrCat(
          "graph_input_",
          node.index - static_cast<int>(graph.CalculatorInfos().size()));
    case NodeType::STATUS_HANDLER:
      return absl::StrCat("status_handler_", node.index);
    default:
      // No shape is declared under this name; Graphviz creates such a node when an edge first
      // mentions it.
      return "unknown";
  }
}

// The contract of the calculator or generator `node`, or null.
const NodeTypeInfo* InfoOf(const ValidatedGraphConfig& graph,
                           const NodeTypeInfo::NodeRef& node) {
  // Both results point into the graph's own tables, so they must not outlive `graph`. Callers have
  // to handle null, which is what graph inputs and status handlers get.
  if (node.type == NodeType::CALCULATOR) {
    return &graph.CalculatorInfos()[node.index];
  }
  if (node.type == NodeType::PACKET_GENERATOR) {
    return &graph.GeneratorInfos()[node.index];
  }
  return nullptr;
}

// "TAG:index:" of entry `position` of `types` (empty for untagged index-0
// entries), for edge labels.
std::string TagPrefix(const PacketTypeSet& types, int position) {
  // `position` counts from the start of this node's entries, not of the whole graph. Outside the
  // range there is no tag to show, and the label stays the bare name.
  if (position < 0 || position >= types.NumEntries()) return "";
  const auto tag_index = types.TagAndIndexFromId(types.BeginId() + position);
  if (tag_index.first.empty() && tag_index.second == 0) return "";
  // An untagged entry at index 2 gives "2:".
  if (tag_index.first.empty()) return absl::StrCat(tag_index.second, ":");
  return absl::StrCat(tool::CatTag(tag_index.first, tag_index.second), ":");
}

}  // namespace

// Escapes quotes and backslashes, so a"b becomes "a\"b". A real newline becomes the two characters
// \n, which Graphviz draws as a line break, while a backslash followed by n in the text gets its
// backslash doubled and stays literal.
std::string DotWriter::Quote(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (c == '\n') {
      quoted += "\\n";
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return quoted;
}

std::string DotWriter::Write(const ValidatedGraphConfig& graph) {
  const CalculatorGraphConfig& config = graph.Config();
  std::string out = "digraph quorvanta {\n  node [shape=box];\n";

  // Graph input streams at the top.
  for (int i = 0; i < config.input_stream_size(); ++i) {
    absl::StrAppend(
        &out, "  graph_input_", i, " [shape=invhouse, style=bold, label=",
        Quote(absl::StrCat("input: ", config.input_stream(i))), "];\n");
  }
  absl::StrAppend(&out, "  { rank=source;");
  for (int i = 0; i < config.input_stream_size(); ++i) {
    absl::StrAppend(&out, " graph_input_", i, ";");
  }
  absl::StrAppend(&out, " }\n");

  const std::vector<std::string> names = tool::CanonicalNodeNames(config);
  for (int i = 0; i < config.node_size(); ++i) {
    // The newline joins name and calculator as two lines of one box, once Quote has escaped it.
    absl::StrAppend(
        &out, "  node_", i, " [label=",
        Quote(absl::StrCat(names[i], "\n", config.node(i).calculator())),
        "];\n");
  }
  for (int i = 0; i < config.packet_generator_size(); ++i) {
    absl::StrAppend(
        &out, "  generator_", i, " [shape=component, label=",
        Quote(absl::StrCat("generator\n",
                           config.packet_generator(i).packet_generator())),
        "];\n");
  }

  for (int i = 0; i < config.status_handler_size(); ++i) {
    absl::StrAppend(
        &out, "  status_handler_", i, " [shape=octagon, label=",
        Quote(absl::StrCat("status handler\n",
                           config.status_handler(i).status_handler())),
        "];\n");
  }

  // Streams: one edge per connected input.
  const std::vector<EdgeInfo>& outputs = graph.OutputStreamInfos();
  for (const EdgeInfo& input : graph.InputStreamInfos()) {
    // A negative index means that no output stream feeds this input, so there is no edge to draw
    // and nothing to look up in `outputs`.
    if (input.upstream < 0) continue;
    const EdgeInfo& output = outputs[input.upstream];
    const NodeTypeInfo* consumer = InfoOf(graph, input.parent_node);
    std::string label = input.name;
    if (consumer != nullptr) {
      // The offset in the graph-wide table less the node's first entry: input 5 of a node whose
      // base is 3 is its position 2. This needs `input` to be a reference into the table; a copy
      // would make the pointer difference meaningless.
      const int position =
          static_cast<int>(&input - graph.InputStreamInfos().data()) -
          consumer->InputStreamBaseIndex();
      label = TagPrefix(consumer->InputStreamTypes(), position) + input.name;
    }
    absl::StrAppend(&out, "  ", NodeId(graph, output.parent_node), " -> ",
                    NodeId(graph, input.parent_node), " [label=", Quote(label));
    if (input.back_edge) {
      // Without constraint=false the edge closing a loop would take part in ranking and pull the
      // layout out of its forward order.
      absl::StrAppend(&out, ", style=dashed, constraint=false");
    }
    absl::StrAppend(&out, "];\n");
  }

  // Graph output streams at the bottom.
  for (int i = 0; i < config.output_stream_size(); ++i) {
    // A validated graph's output streams parse; one that does not is drawn
    // without an edge.
    const std::string name =
        tool::ParseNameFromStream(config.output_stream(i)).value_or("");
    absl::StrAppend(
        &out, "  graph_output_", i, " [shape=house, style=bold, label=",
        Quote(absl::StrCat("output: ", config.output_stream(i))), "];\n");
    // Negative when no output stream has this name; the house shape is then drawn alone.
    const int producer = graph.OutputStreamIndex(name);
    if (producer >= 0) {
      absl::StrAppend(&out, "  ", NodeId(graph, outputs[producer].parent_node),
                      " -> graph_output_", i, " [label=", Quote(name), "];\n");
    }
  }
  if (config.output_stream_size() > 0) {
    absl::StrAppend(&out, "  { rank=sink;");
    for (int i = 0; i < config.output_stream_size(); ++i) {
      absl::StrAppend(&out, " graph_output_", i, ";");
    }
    absl::StrAppend(&out, " }\n");
  }

  // Side packets: one note per name, dotted edges from the producer (or from
  // nothing, for a side packet given to the run) to every use.
  std::map<std::string, int> side_packets;
  // Returns the note's identifier and, on the first call for a name, also declares the note in
  // `out`. Numbers follow first use: the first name gets side_packet_0, the next side_packet_1,
  // and a repeated name gets its old number without a second note.
  auto side_packet_id = [&](const std::string& name) {
    auto it = side_packets.find(name);
    if (it != side_packets.end())
      return absl::StrCat("side_packet_", it->second);
    const int id = static_cast<int>(side_packets.size());
    side_packets[name] = id;
    absl::StrAppend(&out, "  side_packet_", id,
                    " [shape=note, style=dotted, label=",
                    Quote(absl::StrCat("side packet: ", name)), "];\n");
    return absl::StrCat("side_packet_", id);
  };
  for (const EdgeInfo& output : graph.OutputSidePacketInfos()) {
    // Called in a statement of its own, so that the note's declaration is written before the edge
    // that uses it.
    const std::string id = side_packet_id(output.name);
    absl::StrAppend(&out, "  ", NodeId(graph, output.parent_node), " -> ", id,
                    " [style=dotted];\n");
  }
  for (const EdgeInfo& input : graph.InputSidePacketInfos()) {
    const std::string id = side_packet_id(input.name);
    absl::StrAppend(&out, "  ", id, " -> ", NodeId(graph, input.parent_node),
                    " [style=dotted];\n");
  }
  out += "}\n";
  return out;
}

}  // namespace tools
}  // namespace quorvanta
