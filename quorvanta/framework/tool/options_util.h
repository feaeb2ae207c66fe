#ifndef QUORVANTA_FRAMEWORK_TOOL_OPTIONS_UTIL_H_
#define QUORVANTA_FRAMEWORK_TOOL_OPTIONS_UTIL_H_

#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/tool/field_data.pb.h"
#include "quorvanta/framework/tool/options_field_util.h"

namespace quorvanta {
namespace tool {

// Resolves the `option_value` entries of the nodes of `config`, a graph used
// as a subgraph by `parent_node` (or the top-level graph with the node given
// by its caller): each entry "<node path>:<graph path>" copies the values at
// the graph path, taken from the graph's own options overridden by the
// parent node's options, into the node's options at the node path. The
// resolved options end up in the node's `node_options`; every node's
// `option_value` list is cleared. Field names are resolved through the
// OptionsRegistry, so the node, graph and options types must be registered
// there. Returns the first error; entries whose graph or node holds no
// options are skipped.
absl::Status DefineGraphOptions(const CalculatorGraphConfig::Node& parent_node,
                                CalculatorGraphConfig* config);

// The work of DefineGraphOptions().
absl::Status CopyLiteralOptions(CalculatorGraphConfig::Node parent_node,
                                CalculatorGraphConfig* config);

// The options type named by the extension step that leads the normalised
// path `option_fields_tag` ("OPTIONS/Ext::pkg.T/x" gives "pkg.T"), or "*"
// when it has none.
std::string ExtensionType(const std::string& option_fields_tag);

// The field path of `option_fields_tag` within a message of type
// `message_type`. A leading extension step, which names the options message
// itself, is not part of the result. NotFound when `message_type` has no
// registered descriptor.
absl::StatusOr<options_field_util::FieldPath> GetPath(
    const std::string& option_fields_tag, const std::string& message_type);

// The message type of a message value: its type URL without the prefix.
std::string MessageType(FieldData message);

}  // namespace tool
}  // namespace quorvanta

#endif  // QUORVANTA_FRAMEWORK_TOOL_OPTIONS_UTIL_H_
