/*
 * Reads, writes and merges option values inside serialized protobuf messages, guided by registered
 * descriptors instead of generated classes. A message travels as FieldData, a type URL with bytes,
 * and a FieldPath says which field and element to enter at each step. Reading resolves the first
 * step with FindExtension, cuts out the field's values and recurses into one of them; writing goes
 * down the same way and then rebuilds each enclosing message on the way back up. Merging is a
 * read, a pairwise merge and a write. The remaining functions store options in a node and convert
 * between FieldData and packets.
 */
#include "quorvanta/framework/tool/options_field_util.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "absl/strings/str_cat.h"
#include "google/protobuf/any.h"
#include "google/protobuf/any.pb.h"
#include "quorvanta/framework/deps/ret_check.h"
#include "quorvanta/framework/deps/status_macros.h"
#include "quorvanta/framework/packet_from_dynamic_proto.h"
#include "quorvanta/framework/tool/proto_util_lite.h"

namespace quorvanta {
namespace tool {
namespace options_field_util {
namespace {

using WireFormatLite = ProtoUtilLite::WireFormatLite;
using FieldType = ProtoUtilLite::FieldType;

constexpr FieldType kMessage = WireFormatLite::TYPE_MESSAGE;

// Paths are walked recursively, one level per step; a path text naming a
// recursive message type can be arbitrarily long.
absl::Status CheckPathDepth(const FieldPath& path) {
  // The recursive calls repeat this check with a shorter tail, so only the outermost call can fail
  // it.
  if (path.size() > static_cast<size_t>(ProtoUtilLite::kMaxPathDepth)) {
    return absl::InvalidArgumentError(
        absl::StrCat("Option field path has ", path.size(), " steps; at most ",
                     ProtoUtilLite::kMaxPathDepth, " are allowed."));
  }
  return absl::OkStatus();
}

// Yields the type name without its URL prefix. For data that holds no message, `message_value()`
// is the default instance, so the URL parsed is empty and no error is raised here; MessageBytes is
// the function that rejects such data.
std::string MessageType(const FieldData& data) {
  return ProtoUtilLite::ParseTypeUrl(data.message_value().type_url());
}

// Null is accepted because an extension step has no descriptor until FindExtension has filled it
// in.
bool IsProtobufAny(const FieldDescriptor* field) {
  return field != nullptr && field->type() == kMessage &&
         field->message_type_name() ==
             ::google::protobuf::internal::kAnyFullTypeName;
}

// The serialized message of `data`; an error for a value that is not a
// message, since only messages have fields.
absl::StatusOr<const std::string*> MessageBytes(const FieldData& data) {
  if (!data.has_message_value()) {
    return absl::InvalidArgumentError(
        absl::StrCat("Option value is not a message: ", data.DebugString()));
  }
  // Points into `data` without copying, so the pointer must not be used after `data` is changed or
  // gone.
  return &data.message_value().value();
}

// Every value of `field` in `data`; Any values are unpacked to the messages
// they hold.
absl::Status ReadFieldValues(const FieldData& data,
                             const FieldDescriptor& field,
                             std::vector<FieldData>* values) {
  QUORVANTA_ASSIGN_OR_RETURN(const std::string* bytes, MessageBytes(data));
  // The range read below needs a length, so the values are counted first and then fetched from
  // index 0 in one go.
  int count = 0;
  QUORVANTA_RETURN_IF_ERROR(ProtoUtilLite::GetFieldCount(
      *bytes, {{field.number(), 0}}, field.type(), &count));
  std::vector<std::string> raw;
  QUORVANTA_RETURN_IF_ERROR(ProtoUtilLite::GetFieldRange(
      *bytes, {{field.number(), 0}}, count, field.type(), &raw));
  for (const std::string& value : raw) {
    FieldData result;
    if (IsProtobufAny(&field)) {
      ::google::protobuf::Any any;
      if (!any.ParseFromString(value)) {
        return absl::InvalidArgumentError(absl::StrCat(
            "Cannot parse the Any values of field: ", field.name()));
      }
      // The result takes the type URL of the packed message, not that of Any. FindExtension
      // compares this type with the wanted extension name, and later path steps look for fields of
      // the packed message.
      result.mutable_message_value()->set_type_url(any.type_url());
      result.mutable_message_value()->set_value(any.value());
    } else {
      QUORVANTA_RETURN_IF_ERROR(ProtoUtilLite::ReadValue(
          value, field.type(), field.message_type_name(), &result));
    }
    // Values are appended, and an error part way leaves the earlier ones in the vector, so callers
    // should use it only on success.
    values->push_back(std::move(result));
  }
  return absl::OkStatus();
}

// `value` as a value of `field`, packed into an Any for an Any field.
absl::StatusOr<std::string> WriteFieldValue(const FieldData& value,
                                            const FieldDescriptor& field) {
  // Reverses ReadFieldValues for a single value: what was unpacked from an Any there is wrapped
  // again here, with the value's own type URL. A scalar cannot go into an Any field and gives the
  // error of MessageBytes.
  std::string bytes;
  if (IsProtobufAny(&field)) {
    QUORVANTA_ASSIGN_OR_RETURN(const std::string* message, MessageBytes(value));
    ::google::protobuf::Any any;
    any.set_type_url(value.message_value().type_url());
    any.set_value(*message);
    any.SerializeToString(&bytes);
    return bytes;
  }
  QUORVANTA_RETURN_IF_ERROR(
      ProtoUtilLite::WriteValue(value, field.type(), &bytes));
  return bytes;
}

absl::StatusOr<FieldData> GetOptions(const FieldData& data,
                                     const std::string& extension_name,
                                     const std::string& any_field_name) {
  const std::string type = MessageType(data);
  // Any failure to find the options in the `options` field, also that of a
  // descriptor without that field, leads on to the list of Any values.
  const absl::StatusOr<FieldPath> path =
      GetExtensionPath(type, extension_name, "options", false);
  if (path.ok()) {
    absl::StatusOr<FieldData> result = GetField(data, *path);
    if (result.ok()) return result;
  }
  // If this second search fails too, its error is the one the caller sees; the error from the
  // `options` field is dropped.
  QUORVANTA_ASSIGN_OR_RETURN(
      const FieldPath any_path,
      GetExtensionPath(type, extension_name, any_field_name, true));
  return GetField(data, any_path);
}

// Turns the validation status into a yes or no, so that AsFieldData can try one type after
// another.
template <typename T>
bool PacketHolds(const Packet& packet) {
  return packet.ValidateAsType<T>().ok();
}

}  // namespace

// An extension set in the node's `options` wins over a `node_options` entry of the same type,
// because GetOptions tries `options` first.
absl::StatusOr<FieldData> GetNodeOptions(const FieldData& node_data,
                                         const std::string& extension_name) {
  return GetOptions(node_data, extension_name, "node_options");
}

absl::StatusOr<FieldData> GetGraphOptions(const FieldData& graph_data,
                                          const std::string& extension_name) {
  return GetOptions(graph_data, extension_name, "graph_options");
}

absl::StatusOr<FieldPath> GetExtensionPath(const std::string& parent_type,
                                           const std::string& extension_name,
                                           const std::string& field_name,
                                           bool is_protobuf_any) {
  // Only descriptors are consulted here, no data. A returned path therefore says where the options
  // would be, not that they are present.
  const Descriptor* parent =
      OptionsRegistry::GetProtobufDescriptor(parent_type);
  if (parent == nullptr) {
    return absl::NotFoundError(
        absl::StrCat("No registered descriptor for type: ", parent_type));
  }
  const FieldDescriptor* field = parent->FindFieldByName(field_name);
  if (field == nullptr) {
    return absl::NotFoundError(
        absl::StrCat("No field \"", field_name, "\" in type: ", parent_type));
  }
  // The Any list takes one step: -1 is a placeholder that FindExtension replaces with the position
  // of the matching element. The other form takes two steps, first into the only or first value of
  // the field, then to an extension whose descriptor FindExtension looks up from the type of the
  // message entered.
  if (is_protobuf_any) return FieldPath{{field, -1, extension_name}};
  return FieldPath{{field, 0, ""}, {nullptr, -1, extension_name}};
}

// Completes a path step in place against the actual data. A step without an extension name is
// already complete and stays as it is. The name "*" accepts the first Any value, or the first
// registered extension that has a value. On success the step has a descriptor and an index of at
// least 0.
absl::Status FindExtension(const FieldData& data, FieldPathEntry* entry) {
  if (entry->extension_name.empty()) return absl::OkStatus();
  const bool any_name = entry->extension_name == "*";
  if (IsProtobufAny(entry->field_descriptor)) {
    std::vector<FieldData> values;
    QUORVANTA_RETURN_IF_ERROR(
        ReadFieldValues(data, *entry->field_descriptor, &values));
    for (size_t i = 0; i < values.size(); ++i) {
      if (any_name || MessageType(values[i]) == entry->extension_name) {
        // With Any values of types A and B, a search for B sets index 1. If none matches, the
        // search goes on among the extensions registered for the type of `data` itself.
        entry->element_index = static_cast<int32_t>(i);
        return absl::OkStatus();
      }
    }
  }
  std::vector<const FieldDescriptor*> extensions;
  OptionsRegistry::FindAllExtensions(MessageType(data), &extensions);
  for (const FieldDescriptor* extension : extensions) {
    // A named extension is chosen by its message type even when `data` has no value for it.
    // SetFieldValues relies on this to create a missing inner message, while GetFieldValues then
    // reports index 0 as out of range.
    bool chosen = extension->message_type_name() == entry->extension_name;
    if (any_name) {
      QUORVANTA_ASSIGN_OR_RETURN(const std::string* bytes, MessageBytes(data));
      int count = 0;
      QUORVANTA_RETURN_IF_ERROR(ProtoUtilLite::GetFieldCount(
          *bytes, {{extension->number(), 0}}, extension->type(), &count));
      // "*" names no type, so presence in the data is the only way to choose; without this, the
      // first registered extension would be taken even if unset.
      chosen = count > 0;
    }
    if (chosen) {
      entry->field_descriptor = extension;
      entry->element_index = 0;
      return absl::OkStatus();
    }
  }
  return absl::NotFoundError(
      absl::StrCat("Option extension not found: ", entry->extension_name));
}

absl::StatusOr<std::vector<FieldData>> GetFieldValues(const FieldData& data,
                                                      const FieldPath& path) {
  // An empty path means the data itself, which is also where a path that has been used up would
  // end.
  if (path.empty()) return std::vector<FieldData>{data};
  QUORVANTA_RETURN_IF_ERROR(CheckPathDepth(path));
  // A copy, because FindExtension writes the descriptor and index into the step while the caller's
  // path stays as given.
  FieldPathEntry head = path.front();
  const FieldPath tail(path.begin() + 1, path.end());
  QUORVANTA_RETURN_IF_ERROR(FindExtension(data, &head));
  if (head.field_descriptor == nullptr) {
    return RetCheckFailSlowPath(QUORVANTA_LOC, "(head.field)!=(nullptr)");
  }
  std::vector<FieldData> values;
  QUORVANTA_RETURN_IF_ERROR(
      ReadFieldValues(data, *head.field_descriptor, &values));
  // An index of -1 depends on the position of the step. In the last step it selects all values; in
  // an inner step it becomes 0, since only one value can be entered. With three values, a last
  // step of -1 returns all three and an inner one continues in the first.
  const int32_t index =
      tail.empty() ? head.element_index : std::max(0, head.element_index);
  // Indices below -1 select nothing.
  if (index < -1 || index >= static_cast<int32_t>(values.size())) {
    return absl::OutOfRangeError(
        absl::StrCat("Missing feild value: ", head.field_descriptor->name(),
                     " at index: ", index));
  }
  if (!tail.empty()) return GetFieldValues(values[index], tail);
  // A field without values gives an empty list here and no error, as -1 passes the range check for
  // a size of 0. Asking for index 0 of the same field is an error.
  if (index == -1) return values;
  return std::vector<FieldData>{values[index]};
}

absl::StatusOr<FieldData> GetField(const FieldData& data,
                                   const FieldPath& path) {
  QUORVANTA_ASSIGN_OR_RETURN(std::vector<FieldData> values,
                             GetFieldValues(data, path));
  // Happens when the last step has index -1 and the field is absent. A caller asking for one value
  // needs an error there, not an empty list.
  if (values.empty()) {
    const FieldPathEntry* last = path.empty() ? nullptr : &path.back();
    return absl::OutOfRangeError(absl::StrCat(
        "Missing feild value: ",
        last != nullptr && last->field_descriptor != nullptr
            ? last->field_descriptor->name()
            : "##",
        " at index: ", last != nullptr ? last->element_index : -1));
  }
  return std::move(values.front());
}

absl::Status SetFieldValues(FieldData& data, const FieldPath& path,
                            const std::vector<FieldData>& values) {
  if (path.empty()) {
    if (values.empty()) {
      return absl::InvalidArgumentError("Missing feild value.");
    }
    // An empty path replaces `data` as a whole, type included. Only the first value is used, as
    // there is just one place to fill.
    data = values.front();
    return absl::OkStatus();
  }
  QUORVANTA_RETURN_IF_ERROR(CheckPathDepth(path));
  FieldPathEntry head = path.front();
  const FieldPath tail(path.begin() + 1, path.end());
  QUORVANTA_RETURN_IF_ERROR(FindExtension(data, &head));
  const FieldDescriptor* field = head.field_descriptor;
  QUORVANTA_ASSIGN_OR_RETURN(const std::string* bytes, MessageBytes(data));
  // All edits go to this copy, and `data` is assigned only as the last act of each branch. A
  // failure at any depth therefore leaves the caller's data as it was.
  std::string message = *bytes;

  if (tail.empty()) {
    if (field == nullptr) return absl::InvalidArgumentError("Field not found.");
    std::vector<std::string> raw;
    // Every value is encoded before the message is touched, so the replacement below works on
    // finished bytes.
    for (const FieldData& value : values) {
      QUORVANTA_ASSIGN_OR_RETURN(std::string bytes,
                                 WriteFieldValue(value, *field));
      raw.push_back(std::move(bytes));
    }
    // Without an index the whole list is replaced, whatever the two lengths are: three old values
    // and two new ones leave two. With an index only that one value makes room for the new ones.
    if (head.element_index == -1) {
      int count = 0;
      QUORVANTA_RETURN_IF_ERROR(ProtoUtilLite::GetFieldCount(
          message, {{field->number(), 0}}, field->type(), &count));
      QUORVANTA_RETURN_IF_ERROR(ProtoUtilLite::ReplaceFieldRange(
          &message, {{field->number(), 0}}, count, field->type(), raw));
    } else {
      QUORVANTA_RETURN_IF_ERROR(ProtoUtilLite::ReplaceFieldRange(
          &message, {{field->number(), head.element_index}}, 1, field->type(),
          raw));
    }
    data.mutable_message_value()->set_value(std::move(message));
    return absl::OkStatus();
  }

  if (field == nullptr) {
    return RetCheckFailSlowPath(QUORVANTA_LOC, "(entry.field)!=(nullptr)");
  }
  // As in GetFieldValues(), an inner step without an index enters the first
  // value. A value just past the end is created empty and appended.
  const int32_t index = std::max(0, head.element_index);
  int count = 0;
  QUORVANTA_RETURN_IF_ERROR(ProtoUtilLite::GetFieldCount(
      message, {{field->number(), 0}}, field->type(), &count));
  // An index equal to the count is allowed and means one new value at the end; anything larger
  // would leave a gap. With two values, index 2 appends and index 3 is an error.
  if (index > count) {
    return absl::OutOfRangeError(
        absl::StrCat("Option field index out of range: ", index));
  }
  FieldData inner;
  if (index == count) {
    // An Any does not name the type of the value it would hold.
    if (IsProtobufAny(field)) {
      return absl::InvalidArgumentError(absl::StrCat(
          "Cannot create a value of the Any field: ", field->name()));
    }
    // Only the type is set. Empty bytes are a valid serialization of a message with no fields set,
    // so the recursive call can fill it like an existing one. This is how a path through unset
    // messages creates them level by level.
    inner.mutable_message_value()->set_type_url(
        ProtoUtilLite::TypeUrl(field->message_type_name()));
  } else {
    std::vector<std::string> raw;
    QUORVANTA_RETURN_IF_ERROR(ProtoUtilLite::GetFieldRange(
        message, {{field->number(), index}}, 1, field->type(), &raw));
    if (IsProtobufAny(field)) {
      ::google::protobuf::Any any;
      if (!any.ParseFromString(raw.front())) {
        return absl::InvalidArgumentError(absl::StrCat(
            "Cannot parse the Any values of field: ", field->name()));
      }
      // Unwrapped so that the rest of the path applies to the packed message; WriteFieldValue
      // wraps it again after the change.
      inner.mutable_message_value()->set_type_url(any.type_url());
      inner.mutable_message_value()->set_value(any.value());
    } else {
      QUORVANTA_RETURN_IF_ERROR(ProtoUtilLite::ReadValue(
          raw.front(), field->type(), field->message_type_name(), &inner));
    }
  }
  // The inner message must be finished before it is encoded, since the outer message stores it as
  // bytes. Changing `inner` later would not reach `message`.
  QUORVANTA_RETURN_IF_ERROR(SetFieldValues(inner, tail, values));
  QUORVANTA_ASSIGN_OR_RETURN(std::string inner_bytes,
                             WriteFieldValue(inner, *field));
  // The length is 1 to replace the value that was read and 0 to insert a created one. With two
  // values, index 1 gives length 1 and index 2 gives length 0.
  QUORVANTA_RETURN_IF_ERROR(ProtoUtilLite::ReplaceFieldRange(
      &message, {{field->number(), index}}, index < count ? 1 : 0,
      field->type(), {inner_bytes}));
  data.mutable_message_value()->set_value(std::move(message));
  return absl::OkStatus();
}

absl::Status SetField(FieldData& data, const FieldPath& path,
                      const FieldData& value) {
  // If the last step has index -1, the single value takes the place of the whole list.
  return SetFieldValues(data, path, {value});
}

absl::Status MergeFieldValues(FieldData& data, const FieldPath& path,
                              const std::vector<FieldData>& values) {
  // An extension step may have no descriptor yet. It counts as a message, because FindExtension
  // finds extensions by their message type; the same default serves an empty path.
  FieldType field_type = kMessage;
  if (!path.empty()) {
    const FieldPathEntry& last = path.back();
    if (last.field_descriptor != nullptr) {
      field_type = last.field_descriptor->type();
    } else if (last.extension_name.empty()) {
      return absl::InvalidArgumentError(
          "The option path names no known field; it cannot receive values.");
    }
  }
  // The present values are needed as merge bases, so a path whose target is missing at a given
  // index fails here, before anything is written.
  QUORVANTA_ASSIGN_OR_RETURN(std::vector<FieldData> current,
                             GetFieldValues(data, path));
  // The result has as many elements as `values`. Messages are merged with the present value at the
  // same position, the present one first; values of other types simply replace. Given present
  // messages A, B and a single new x, the list to write is A merged with x.
  std::vector<FieldData> merged = values;
  if (field_type == kMessage) {
    for (size_t i = 0; i < std::min(current.size(), merged.size()); ++i) {
      QUORVANTA_ASSIGN_OR_RETURN(merged[i],
                                 MergeMessages(current[i], merged[i]));
    }
  }
  return SetFieldValues(data, path, merged);
}

absl::StatusOr<FieldData> MergeMessages(const FieldData& base,
                                        const FieldData& over) {
  // An unset side has nothing to contribute, so the other is returned whole. These tests come
  // before the comparison of kinds, which would otherwise reject an unset value as a mismatch.
  if (over.value_case() == FieldData::VALUE_NOT_SET) return base;
  if (base.value_case() == FieldData::VALUE_NOT_SET) return over;
  if (base.value_case() != over.value_case()) {
    return absl::InvalidArgumentError(
        absl::StrCat("Cannot merge field data with data types: ",
                     static_cast<int>(base.value_case()), ", ",
                     static_cast<int>(over.value_case())));
  }
  // Two scalars: the later value replaces the earlier, as in a protobuf
  // merge of a singular field.
  if (!base.has_message_value()) return over;
  if (base.message_value().type_url() != over.message_value().type_url()) {
    return absl::InvalidArgumentError(
        absl::StrCat("Cannot merge field data with message types: ",
                     base.message_value().type_url(), ", ",
                     over.message_value().type_url()));
  }
  FieldData result;
  result.mutable_message_value()->set_type_url(base.message_value().type_url());
  // Parsing concatenated protobuf messages gives their merge: later singular values win, repeated
  // fields are appended and submessages are merged. Base {a: 1} and over {a: 2, b: 3} read as a 2,
  // b 3. The order matters, as `over` must come last to win.
  result.mutable_message_value()->set_value(
      absl::StrCat(base.message_value().value(), over.message_value().value()));
  return result;
}

absl::Status SetOptionsMessage(const FieldData& node_options,
                               CalculatorGraphConfig::Node* node) {
  QUORVANTA_ASSIGN_OR_RETURN(const std::string* bytes,
                             MessageBytes(node_options));
  const std::string& type_url = node_options.message_value().type_url();
  ::google::protobuf::Any* any = nullptr;
  // An entry with the same type URL is reused, so setting the same options repeatedly does not
  // make the list grow.
  for (int i = node->node_options_size() - 1; i >= 0; --i) {
    if (node->node_options(i).type_url() == type_url) {
      any = node->mutable_node_options(i);
      break;
    }
  }
  if (any == nullptr) {
    any = node->add_node_options();
    any->set_type_url(type_url);
  }
  any->set_value(*bytes);
  // GetOptions looks in `options` first, so an older extension left there would hide the message
  // just stored. Everything in `options` goes, not only the extension of this type.
  node->clear_options();
  return absl::OkStatus();
}

FieldData AsFieldData(const google::protobuf::MessageLite& message) {
  FieldData result;
  result.mutable_message_value()->set_type_url(
      ProtoUtilLite::TypeUrl(message.GetTypeName()));
  // The partial form accepts a message with unset required fields, which the ordinary
  // serialization would refuse.
  message.SerializePartialToString(
      result.mutable_message_value()->mutable_value());
  return result;
}

// Tries the scalar types one by one and then any protobuf message, which goes through the overload
// above. Enums are recognized by their ProtoEnum wrapper, which keeps them apart from int32
// values. A packet of any other type is an error naming that type.
absl::StatusOr<FieldData> AsFieldData(Packet packet) {
  FieldData result;
  if (PacketHolds<int32_t>(packet)) {
    result.set_int32_value(packet.Get<int32_t>());
  } else if (PacketHolds<int64_t>(packet)) {
    result.set_int64_value(packet.Get<int64_t>());
  } else if (PacketHolds<uint32_t>(packet)) {
    result.set_uint32_value(packet.Get<uint32_t>());
  } else if (PacketHolds<uint64_t>(packet)) {
    result.set_uint64_value(packet.Get<uint64_t>());
  } else if (PacketHolds<double>(packet)) {
    result.set_double_value(packet.Get<double>());
  } else if (PacketHolds<float>(packet)) {
    result.set_float_value(packet.Get<float>());
  } else if (PacketHolds<bool>(packet)) {
    result.set_bool_value(packet.Get<bool>());
  } else if (PacketHolds<ProtoEnum>(packet)) {
    result.set_enum_value(packet.Get<ProtoEnum>().value);
  } else if (PacketHolds<std::string>(packet)) {
    result.set_string_value(packet.Get<std::string>());
  } else if (packet.ValidateAsProtoMessageLite().ok()) {
    result = AsFieldData(packet.GetProtoMessageLite());
  } else {
    return absl::UnimplementedError(absl::StrCat(
        "Cannot construct FieldData for: ", packet.DebugTypeName()));
  }
  return result;
}

// Gives each scalar kind the packet type that AsFieldData tests for, so scalars survive a round
// trip with their kind, enums included. Messages are built from their type name and bytes, which
// can fail.
absl::StatusOr<Packet> AsPacket(const FieldData& data) {
  switch (data.value_case()) {
    case FieldData::kInt32Value:
      return MakePacket<int32_t>(data.int32_value());
    case FieldData::kInt64Value:
      return MakePacket<int64_t>(data.int64_value());
    case FieldData::kUint32Value:
      return MakePacket<uint32_t>(data.uint32_value());
    case FieldData::kUint64Value:
      return MakePacket<uint64_t>(data.uint64_value());
    case FieldData::kDoubleValue:
      return MakePacket<double>(data.double_value());
    case FieldData::kFloatValue:
      return MakePacket<float>(data.float_value());
    case FieldData::kBoolValue:
      return MakePacket<bool>(data.bool_value());
    case FieldData::kEnumValue:
      return MakePacket<ProtoEnum>(data.enum_value());
    case FieldData::kStringValue:
      return MakePacket<std::string>(data.string_value());
    case FieldData::kMessageValue:
      return ReadMessage(data.message_value().value(),
                         ParseTypeUrl(data.message_value().type_url()));
    // Unset data is not an error: the caller gets an OK status with an empty packet and has to
    // check for that itself.
    case FieldData::VALUE_NOT_SET:
      break;
  }
  return Packet();
}

absl::StatusOr<Packet> ReadMessage(const std::string& value,
                                   const std::string& type_name) {
  // The type name comes first in this call but second in ReadMessage. Both are strings, so a
  // mix-up would still compile.
  return packet_internal::PacketFromDynamicProto(type_name, value);
}

std::string TypeUrl(absl::string_view type_name) {
  return ProtoUtilLite::TypeUrl(type_name);
}

std::string ParseTypeUrl(absl::string_view type_url) {
  return ProtoUtilLite::ParseTypeUrl(type_url);
}

}  // namespace options_field_util
}  // namespace tool
}  // namespace quorvanta
