#ifndef QUORVANTA_FRAMEWORK_TOOL_OPTIONS_REGISTRY_H_
#define QUORVANTA_FRAMEWORK_TOOL_OPTIONS_REGISTRY_H_

#include <memory>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/node_hash_map.h"
#include "absl/strings/string_view.h"
#include "quorvanta/framework/deps/mutex.h"
#include "quorvanta/framework/deps/registration_token.h"
#include "quorvanta/framework/tool/field_data.pb.h"
#include "quorvanta/framework/tool/proto_util_lite.h"

namespace quorvanta {
namespace tool {

class Descriptor;

// One field of a message type known to the OptionsRegistry: its name, number,
// protobuf field type and, for message fields, the full name of its message
// type. Immutable; thread-safe.
class FieldDescriptor {
 public:
  using FieldType = ProtoUtilLite::FieldType;

  FieldDescriptor(std::string name, int number, FieldType type,
                  std::string message_type_name);

  const std::string& name() const { return name_; }
  int number() const { return number_; }
  FieldType type() const { return type_; }
  // The full name of the message type; empty for other fields.
  const std::string& message_type_name() const { return message_type_name_; }
  // The registered descriptor of the message type, or null.
  const Descriptor* message_type() const;

 private:
  std::string name_;
  int number_;
  FieldType type_;
  std::string message_type_name_;
};

// A message type known to the OptionsRegistry: its full name and its fields
// by name. Immutable; thread-safe.
class Descriptor {
 public:
  Descriptor(std::string full_name, const std::vector<FieldDescriptor>& fields);
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  const std::string& full_name() const { return full_name_; }
  // The field called `name`, or null.
  const FieldDescriptor* FindFieldByName(const std::string& name) const;

 private:
  std::string full_name_;
  absl::flat_hash_map<std::string, FieldDescriptor> fields_;
};

// Process-wide descriptors of option message types, so that option field
// paths can name fields without generated descriptors. Types and extensions
// are only added, never removed or replaced, so returned pointers stay valid
// for the life of the process. Until Register() is called only the built-in
// descriptors of protobuf's own descriptor messages
// ("proto2.FileDescriptorSet", "proto2.FileDescriptorProto",
// "proto2.DescriptorProto", "proto2.FieldDescriptorProto") are known.
// Thread-safe.
class OptionsRegistry {
 public:
  // Registers every message type (nested types included) and every extension
  // of `file_descriptor_set`, a FieldData holding a serialized protobuf
  // FileDescriptorSet. A set whose fields cannot be read registers nothing
  // and is logged at ERROR level. A type or extension registered already
  // keeps its first registration. The returned token unregisters nothing.
  static RegistrationToken Register(const FieldData& file_descriptor_set);

  // The descriptor of the type `type_name` (a leading "." is ignored), or
  // null.
  static const Descriptor* GetProtobufDescriptor(const std::string& type_name);

  // Appends every registered extension of `extended_type` to `result`.
  static void FindAllExtensions(absl::string_view extended_type,
                                std::vector<const FieldDescriptor*>* result);

 private:
  static absl::node_hash_map<std::string, Descriptor>& descriptors();
  static absl::flat_hash_map<std::string,
                             std::vector<std::unique_ptr<FieldDescriptor>>>&
  extensions();
  static quorvanta::Mutex& mutex();
};

}  // namespace tool
}  // namespace quorvanta

#endif  // QUORVANTA_FRAMEWORK_TOOL_OPTIONS_REGISTRY_H_
