#ifndef QUORVANTA_TOOLS_GRAPH_FILE_SET_H_
#define QUORVANTA_TOOLS_GRAPH_FILE_SET_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/graph_registry.h"
#include "quorvanta/framework/tool/calculator_graph_template.pb.h"
#include "quorvanta/framework/validated_graph_config.h"

namespace quorvanta {
namespace tools {

// The graph configuration files named on a command line: the first is the
// graph, the others define subgraphs (configurations or templates with a
// `type`) that it may use besides the registered ones. Each file is read as a
// CalculatorGraphConfig in protobuf text format, or else as a
// CalculatorGraphTemplate. Owned by the command; not thread-safe.
class GraphFileSet {
 public:
  GraphFileSet();
  ~GraphFileSet();
  GraphFileSet(const GraphFileSet&) = delete;
  GraphFileSet& operator=(const GraphFileSet&) = delete;

  // Reads and parses `paths` (at least one). A file that cannot be read is
  // NotFound "FILE: cannot read the file"; a file that parses as neither
  // message is InvalidArgument with one "FILE:LINE:COLUMN: message" line per
  // parse error; a subgraph file without a type, or with a type given twice,
  // is InvalidArgument naming the file.
  absl::Status Load(const std::vector<std::string>& paths);

  // Expands and validates the graph into `validated`, which must be new.
  // Errors are those of ValidatedGraphConfig, after "FILE: ", followed by a
  // line "FILE:LINE: node "NAME"..." for each node of the graph file whose
  // calculator is unknown or refuses the node's streams and side packets.
  absl::Status Validate(ValidatedGraphConfig* validated) const;

  // Calls `change` on the graph's configuration before validation; a graph
  // given as a template is InvalidArgument naming the file.
  absl::Status SetProfilerSettings(
      const std::function<void(CalculatorGraphConfig*)>& change);

  // The graph's file name.
  const std::string& main_path() const { return main_path_; }

 private:
  // The per-node lines of a failed validation.
  std::vector<std::string> DiagnoseNodes() const;

  std::string main_path_;
  // The line of each node of the graph file, counted from 1.
  std::vector<int> node_lines_;
  bool main_is_template_ = false;
  CalculatorGraphConfig main_config_;
  CalculatorGraphTemplate main_template_;
  std::unique_ptr<GraphRegistry> registry_;
};

}  // namespace tools
}  // namespace quorvanta

#endif  // QUORVANTA_TOOLS_GRAPH_FILE_SET_H_
