/*
 * Fills in node options from the options of the graph and its parent node, handling every message
 * as field data so that no generated options type is needed. CopyLiteralOptions does the work: for
 * an entry it takes an options type from each path with ExtensionType, fetches the messages,
 * resolves the paths against the types found with MessageType and GetPath, then writes the node's
 * options back. An error stops the pass midway, so nodes handled earlier stay rewritten in the
 * config.
 */
#include "quorvanta/framework/tool/options_util.h"

#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "quorvanta/framework/deps/status_macros.h"
#include "quorvanta/framework/tool/options_registry.h"
#include "quorvanta/framework/tool/options_syntax_util.h"
#include "quorvanta/framework/tool/proto_util_lite.h"

namespace quorvanta {
namespace tool {

using options_field_util::FieldPath;

absl::Status DefineGraphOptions(const CalculatorGraphConfig::Node& parent_node,
                                CalculatorGraphConfig* config) {
  return CopyLiteralOptions(parent_node, config);
}

// A null descriptor is enough here: an extension step carries its type name in the text, while a
// plain field name ends the path. "OPTIONS/limit" therefore gives "*", and so does a path whose
// extension step comes later than the first place.
std::string ExtensionType(const std::string& option_fields_tag) {
  const FieldPath path =
      OptionsSyntaxUtil().OptionFieldPath(option_fields_tag, nullptr);
  if (!path.empty() && !path.front().extension_name.empty()) {
    return path.front().extension_name;
  }
  return "*";
}

absl::StatusOr<FieldPath> GetPath(const std::string& option_fields_tag,
                                  const std::string& message_type) {
  const Descriptor* descriptor =
      OptionsRegistry::GetProtobufDescriptor(message_type);
  // Without this check a null descriptor would not fail in OptionFieldPath but cut the path off at
  // its first field name.
  if (descriptor == nullptr) {
    return absl::NotFoundError(
        absl::StrCat("No registered descriptor for type: ", message_type));
  }
  FieldPath path =
      OptionsSyntaxUtil().OptionFieldPath(option_fields_tag, descriptor);
  // The options message was chosen by that extension step already; resolved
  // against the message, the step would look for an extension inside it.
  if (!path.empty() && !path.front().extension_name.empty()) {
    path.erase(path.begin());
  }
  return path;
}

std::string MessageType(FieldData message) {
  return ProtoUtilLite::ParseTypeUrl(message.message_value().type_url());
}

absl::Status CopyLiteralOptions(CalculatorGraphConfig::Node parent_node,
                                CalculatorGraphConfig* config) {
  namespace ofu = options_field_util;
  // Without option values there is nothing to copy, and the whole graph need
  // not be turned into field data.
  bool has_option_values = false;
  for (const CalculatorGraphConfig::Node& node : config->node()) {
    if (node.option_value_size() > 0) {
      has_option_values = true;
      break;
    }
  }
  if (!has_option_values) return absl::OkStatus();
  const OptionsSyntaxUtil syntax;
  const FieldData graph_data = ofu::AsFieldData(*config);
  // The parent and graph are converted once, before the loop, because the loop writes only to the
  // nodes.
  const FieldData parent_data = ofu::AsFieldData(parent_node);
  for (CalculatorGraphConfig::Node& node : *config->mutable_node()) {
    const std::vector<std::string> entries(node.option_value().begin(),
                                           node.option_value().end());
    for (const std::string& entry : entries) {
      // Converted again for each entry, so that a later entry builds on the options an earlier one
      // stored in the same node.
      const FieldData node_data = ofu::AsFieldData(node);
      const std::vector<std::string> parts = syntax.StrSplitTags(entry);
      if (parts.size() < 2) {
        return absl::InvalidArgumentError(absl::StrCat(
            "option_value \"", entry,
            "\" has no \":\" between its node path and its graph path."));
      }
      // With "options/limit:OPTIONS/Ext::pkg.LimitOptions/limit" the graph side gives type
      // "pkg.LimitOptions" and the node side, normalised to "OPTIONS/limit", gives "*".
      const std::string graph_tag = syntax.OptionFieldsTag(parts[1]);
      const std::string graph_ext = ExtensionType(graph_tag);
      const std::string node_tag = syntax.OptionFieldsTag(parts[0]);
      const std::string node_ext = ExtensionType(node_tag);

      // A failed lookup of graph or parent options counts as empty options, whereas a failed
      // lookup of the node's own options below ends the pass.
      FieldData graph_options =
          ofu::GetGraphOptions(graph_data, graph_ext).value_or(FieldData());
      const FieldData parent_options =
          ofu::GetNodeOptions(parent_data, graph_ext).value_or(FieldData());
      // The parent's options come second so that they override the graph's.
      QUORVANTA_ASSIGN_OR_RETURN(
          graph_options, ofu::MergeMessages(graph_options, parent_options));
      QUORVANTA_ASSIGN_OR_RETURN(FieldData node_options,
                                 ofu::GetNodeOptions(node_data, node_ext));
      if (!graph_options.has_message_value() ||
          !node_options.has_message_value()) {
        continue;
      }
      // Paths are resolved against the type of the message actually found, since a tag that gave
      // "*" names no type.
      QUORVANTA_ASSIGN_OR_RETURN(
          const FieldPath graph_path,
          GetPath(graph_tag, MessageType(graph_options)));
      QUORVANTA_ASSIGN_OR_RETURN(const FieldPath node_path,
                                 GetPath(node_tag, MessageType(node_options)));
      QUORVANTA_ASSIGN_OR_RETURN(
          std::vector<FieldData> values,
          ofu::GetFieldValues(graph_options, graph_path));
      QUORVANTA_RETURN_IF_ERROR(
          ofu::MergeFieldValues(node_options, node_path, values));
      QUORVANTA_RETURN_IF_ERROR(ofu::SetOptionsMessage(node_options, &node));
    }
    // Cleared only after all entries succeeded, skipped ones included; a second pass over the
    // config then finds nothing to do.
    node.clear_option_value();
  }
  return absl::OkStatus();
}

}  // namespace tool
}  // namespace quorvanta
