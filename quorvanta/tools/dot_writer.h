#ifndef QUORVANTA_TOOLS_DOT_WRITER_H_
#define QUORVANTA_TOOLS_DOT_WRITER_H_

#include <string>

#include "quorvanta/framework/validated_graph_config.h"

namespace quorvanta {
namespace tools {

// Draws a validated graph in the Graphviz DOT language. Calculators are boxes
// labelled with their node name and calculator, packet generators are
// component shapes, status handlers octagons, streams are solid edges labelled
// with their tag and name, back edges are dashed and do not rank the graph,
// side packets are dotted edges through note shapes, and graph input and output
// streams are house shapes at the top and the bottom. Stateless.
class DotWriter {
 public:
  // The whole "digraph" text for `graph`, which must be initialised.
  static std::string Write(const ValidatedGraphConfig& graph);

  // `text` as a DOT double-quoted string, quotes included.
  static std::string Quote(const std::string& text);
};

}  // namespace tools
}  // namespace quorvanta

#endif  // QUORVANTA_TOOLS_DOT_WRITER_H_
