#ifndef QUORVANTA_FRAMEWORK_TOOL_OPTIONS_FIELD_UTIL_H_
#define QUORVANTA_FRAMEWORK_TOOL_OPTIONS_FIELD_UTIL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "google/protobuf/message_lite.h"
#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/tool/field_data.pb.h"
#include "quorvanta/framework/tool/options_registry.h"

// Reading and writing option values in serialized messages (FieldData) by
// field paths whose fields are described by the OptionsRegistry. Every
// function reports missing descriptors, missing values and malformed bytes as
// statuses.
namespace quorvanta {
namespace tool {
namespace options_field_util {

// One step of a field path.
struct FieldPathEntry {
  // The field this step enters; null until an extension step is resolved.
  // Not owned; descriptors live as long as the process.
  const FieldDescriptor* field_descriptor = nullptr;
  // Which value of the field; -1 means all values (for an extension step:
  // not chosen yet).
  int32_t element_index = -1;
  // For an extension step: the full name of the wanted options message type,
  // or "*" for the first one present.
  std::string extension_name;
};
using FieldPath = std::vector<FieldPathEntry>;

// The payload of an enum value in a Packet.
struct ProtoEnum {
  explicit ProtoEnum(int32_t v) : value(v) {}
  int32_t value;
};

// The options message of type `extension_name` ("*" for the first present)
// of a node (CalculatorGraphConfig.Node) or a graph (CalculatorGraphConfig):
// the extension of its `options` field or else the matching Any of its
// `node_options` or `graph_options`. NotFound when the node or graph type has
// no registered descriptor; the error of GetField() when neither holds it.
absl::StatusOr<FieldData> GetNodeOptions(const FieldData& node_data,
                                         const std::string& extension_name);
absl::StatusOr<FieldData> GetGraphOptions(const FieldData& graph_data,
                                          const std::string& extension_name);

// The path to options of type `extension_name` in field `field_name` of
// `parent_type`: [field, extension] for an extension container, [field] with
// the extension name for a repeated Any field. NotFound when `parent_type`
// or its field has no registered descriptor.
absl::StatusOr<FieldPath> GetExtensionPath(const std::string& parent_type,
                                           const std::string& extension_name,
                                           const std::string& field_name,
                                           bool is_protobuf_any);

// Resolves the extension step `entry` within `data`: chooses the Any value
// or the registered extension of `entry->extension_name`. Does nothing for a
// step that is not an extension step. NotFound "Option extension not found: "
// when there is none.
absl::Status FindExtension(const FieldData& data, FieldPathEntry* entry);

// The values at `path` in `data`: all values of the last field when its
// index is -1, else the one value. OutOfRange "Missing feild value: ..."
// when a value is missing.
absl::StatusOr<std::vector<FieldData>> GetFieldValues(const FieldData& data,
                                                      const FieldPath& path);
// The first value at `path`.
absl::StatusOr<FieldData> GetField(const FieldData& data,
                                   const FieldPath& path);

// Replaces the values at `path` in `data` by `values` (all values of the
// last field when its index is -1, else the one value). An inner step enters
// the value at its index (the first value for -1); a value just past the end
// is created as an empty message and appended (except for an Any field,
// InvalidArgument), a later index is OutOfRange "Option field index out of
// range: <index>". A value whose kind does not fit the field's type is
// InvalidArgument.
absl::Status SetFieldValues(FieldData& data, const FieldPath& path,
                            const std::vector<FieldData>& values);
absl::Status SetField(FieldData& data, const FieldPath& path,
                      const FieldData& value);

// Like SetFieldValues(), but message values are merged field by field into
// the current values, the new values winning. InvalidArgument when the last
// step of `path` names no known field.
absl::Status MergeFieldValues(FieldData& data, const FieldPath& path,
                              const std::vector<FieldData>& values);

// `over` merged into `base` by protobuf's rules (singular fields of `over`
// win, repeated fields are concatenated). Either alone when the other holds
// nothing; `over` for two scalars of the same kind. InvalidArgument for
// values of different kinds or messages of different types.
absl::StatusOr<FieldData> MergeMessages(const FieldData& base,
                                        const FieldData& over);

// Stores `node_options` (a message value) in the node's `node_options` (in
// the last Any of its type, or a new one) and clears the node's `options`.
absl::Status SetOptionsMessage(const FieldData& node_options,
                               CalculatorGraphConfig::Node* node);

// `message` as a message value: its type URL and partial serialization.
FieldData AsFieldData(const google::protobuf::MessageLite& message);

// The value of a packet holding a 32/64-bit signed or unsigned integer,
// double, float, bool, ProtoEnum, string or protobuf message. Unimplemented
// "Cannot construct FieldData for: <type>" for other payloads.
absl::StatusOr<FieldData> AsFieldData(Packet packet);

// A packet holding `data`'s value; a message becomes a message of its
// registered type (ReadMessage()).
absl::StatusOr<Packet> AsPacket(const FieldData& data);

// A packet holding a new message of type `type_name` parsed from `value`.
absl::StatusOr<Packet> ReadMessage(const std::string& value,
                                   const std::string& type_name);

// ProtoUtilLite::TypeUrl() and ProtoUtilLite::ParseTypeUrl().
std::string TypeUrl(absl::string_view type_name);
std::string ParseTypeUrl(absl::string_view type_url);

}  // namespace options_field_util
}  // namespace tool
}  // namespace quorvanta

#endif  // QUORVANTA_FRAMEWORK_TOOL_OPTIONS_FIELD_UTIL_H_
