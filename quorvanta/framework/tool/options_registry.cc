/*
 * Decodes serialized file descriptor sets with wire-format helpers and keeps the message types and
 * extensions found there in two process-wide maps under one mutex. Registration first collects a
 * whole set in pending lists and only then adds it under the writer lock, so a set that fails to
 * decode changes nothing. Lookups install the built-in descriptors if needed, take the reader lock
 * and return pointers into the maps. Fields name their message type by text and resolve it on
 * demand, so types may be registered in any order.
 */
#include "quorvanta/framework/tool/options_registry.h"

#include <utility>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "glog/logging.h"
#include "quorvanta/framework/deps/status_macros.h"

namespace quorvanta {
namespace tool {
namespace {

using FieldType = ProtoUtilLite::FieldType;
using WireFormatLite = ProtoUtilLite::WireFormatLite;

constexpr FieldType kMessage = WireFormatLite::TYPE_MESSAGE;
constexpr FieldType kString = WireFormatLite::TYPE_STRING;
constexpr FieldType kInt32 = WireFormatLite::TYPE_INT32;
constexpr FieldType kEnum = WireFormatLite::TYPE_ENUM;

// Field numbers of protobuf's descriptor messages.
constexpr int kSetFile = 1;
constexpr int kFilePackage = 2;
constexpr int kFileMessageType = 4;
constexpr int kMessageName = 1;
constexpr int kMessageField = 2;
constexpr int kMessageNestedType = 3;
constexpr int kMessageExtension = 6;
constexpr int kFieldName = 1;
constexpr int kFieldExtendee = 2;
constexpr int kFieldNumber = 3;
constexpr int kFieldType = 5;
constexpr int kFieldTypeName = 6;

// Message types nested deeper than this are not registered.
constexpr int kMaxNestingDepth = 100;

// Type references inside descriptors may be written as ".pkg.Type" while the registry keys have no
// leading dot. One dot at most is removed, so ".a.B" becomes "a.B".
std::string WithoutLeadingDot(absl::string_view name) {
  if (absl::StartsWith(name, ".")) name.remove_prefix(1);
  return std::string(name);
}

// All values of field `number` of `message`.
absl::Status ReadValues(const std::string& message, int number, FieldType type,
                        std::vector<std::string>* values) {
  int count = 0;
  // GetFieldRange() needs to be told how many values to read, so they are counted first. The path
  // {number, 0} starts at the field's first value.
  QUORVANTA_RETURN_IF_ERROR(
      ProtoUtilLite::GetFieldCount(message, {{number, 0}}, type, &count));
  return ProtoUtilLite::GetFieldRange(message, {{number, 0}}, count, type,
                                      values);
}

// The text of a singular field: its last value, or empty when it has none.
absl::Status ReadText(const std::string& message, int number, FieldType type,
                      std::string* text) {
  std::vector<std::string> values;
  QUORVANTA_RETURN_IF_ERROR(ReadValues(message, number, type, &values));
  std::vector<std::string> texts;
  QUORVANTA_RETURN_IF_ERROR(ProtoUtilLite::Deserialize(values, type, &texts));
  text->clear();
  // Taking the last value follows protobuf's rule for a singular field that occurs more than once:
  // "a" followed by "b" reads as "b".
  if (!texts.empty()) *text = texts.back();
  return absl::OkStatus();
}

absl::Status ReadInt(const std::string& message, int number, FieldType type,
                     int* value) {
  std::string text;
  QUORVANTA_RETURN_IF_ERROR(ReadText(message, number, type, &text));
  *value = 0;
  // An absent number yields 0 and success, and ParseValue() is not given empty text.
  if (text.empty()) return absl::OkStatus();
  return ParseValue<int32_t>(text, value);
}

// A decoded message type that is not in the registry yet, with its package and outer types already
// in the name.
struct PendingType {
  std::string full_name;
  std::vector<FieldDescriptor> fields;
};
// An extension waiting to be added. The extendee has no leading dot, so it can serve directly as
// the key into extensions().
struct PendingExtension {
  std::string extendee;
  FieldDescriptor field;
};
// Everything read from one descriptor set. It is local to a Register() call, so it needs no lock
// and is simply dropped on failure.
struct PendingRegistration {
  std::vector<PendingType> types;
  std::vector<PendingExtension> extensions;
};

// Reads one serialized field description. The extended type goes out through `extendee`, since
// FieldDescriptor has no place for it; it is empty when the field names none.
absl::StatusOr<FieldDescriptor> ReadField(const std::string& field,
                                          std::string* extendee) {
  std::string name;
  std::string type_name;
  int number = 0;
  int type = 0;
  QUORVANTA_RETURN_IF_ERROR(ReadText(field, kFieldName, kString, &name));
  QUORVANTA_RETURN_IF_ERROR(ReadInt(field, kFieldNumber, kInt32, &number));
  QUORVANTA_RETURN_IF_ERROR(ReadInt(field, kFieldType, kEnum, &type));
  QUORVANTA_RETURN_IF_ERROR(
      ReadText(field, kFieldTypeName, kString, &type_name));
  QUORVANTA_RETURN_IF_ERROR(ReadText(field, kFieldExtendee, kString, extendee));
  *extendee = WithoutLeadingDot(*extendee);
  // Types outside protobuf's numbering are kept as the invalid type 0, which
  // every field access rejects.
  const FieldType field_type =
      type >= 1 && type <= WireFormatLite::MAX_FIELD_TYPE
          ? static_cast<FieldType>(type)
          : static_cast<FieldType>(0);
  return FieldDescriptor(name, number, field_type,
                         WithoutLeadingDot(type_name));
}

// Appends the type itself before its nested types and passes its full name down as their parent.
// With package "a", message "B" and nested message "C", the names are "a.B" and "a.B.C".
absl::Status ReadMessageType(const std::string& message,
                             const std::string& parent, int depth,
                             PendingRegistration* pending) {
  // Bounds the recursion. Top-level messages have depth 0, so depth 100 is still accepted and 101
  // fails, which rejects the whole set.
  if (depth > kMaxNestingDepth) {
    return absl::InvalidArgumentError(
        absl::StrCat("Message types nested deeper than ", kMaxNestingDepth,
                     " under: ", parent));
  }
  std::string name;
  QUORVANTA_RETURN_IF_ERROR(ReadText(message, kMessageName, kString, &name));
  // Without a package the name stands alone; joining it to an empty parent would give ".Name",
  // which lookups could not find because they drop the leading dot.
  const std::string full_name =
      parent.empty() ? name : absl::StrCat(parent, ".", name);
  PendingType type{full_name, {}};
  std::vector<std::string> values;
  QUORVANTA_RETURN_IF_ERROR(
      ReadValues(message, kMessageField, kMessage, &values));
  for (const std::string& field : values) {
    std::string extendee;
    QUORVANTA_ASSIGN_OR_RETURN(FieldDescriptor descriptor,
                               ReadField(field, &extendee));
    type.fields.push_back(std::move(descriptor));
  }
  pending->types.push_back(std::move(type));
  // The list is reused for three kinds of entries, so it is emptied in between to keep fields from
  // being read as extensions.
  values.clear();
  QUORVANTA_RETURN_IF_ERROR(
      ReadValues(message, kMessageExtension, kMessage, &values));
  for (const std::string& field : values) {
    std::string extendee;
    QUORVANTA_ASSIGN_OR_RETURN(FieldDescriptor descriptor,
                               ReadField(field, &extendee));
    // Only the extended type is recorded, not the message in which the extension was declared,
    // because lookups go by the extended type.
    pending->extensions.push_back({extendee, std::move(descriptor)});
  }
  values.clear();
  QUORVANTA_RETURN_IF_ERROR(
      ReadValues(message, kMessageNestedType, kMessage, &values));
  for (const std::string& nested : values) {
    QUORVANTA_RETURN_IF_ERROR(
        ReadMessageType(nested, full_name, depth + 1, pending));
  }
  return absl::OkStatus();
}

absl::Status ReadFileDescriptorSet(const FieldData& file_descriptor_set,
                                   PendingRegistration* pending) {
  // Other kinds of FieldData are refused here, before their contents are read.
  if (!file_descriptor_set.has_message_value()) {
    return absl::InvalidArgumentError(
        "A file descriptor set must be a message value.");
  }
  std::vector<std::string> files;
  QUORVANTA_RETURN_IF_ERROR(ReadValues(
      file_descriptor_set.message_value().value(), kSetFile, kMessage, &files));
  for (const std::string& file : files) {
    std::string package;
    QUORVANTA_RETURN_IF_ERROR(ReadText(file, kFilePackage, kString, &package));
    std::vector<std::string> messages;
    QUORVANTA_RETURN_IF_ERROR(
        ReadValues(file, kFileMessageType, kMessage, &messages));
    for (const std::string& message : messages) {
      QUORVANTA_RETURN_IF_ERROR(ReadMessageType(message, package, 0, pending));
    }
  }
  return absl::OkStatus();
}

}  // namespace

FieldDescriptor::FieldDescriptor(std::string name, int number, FieldType type,
                                 std::string message_type_name)
    : name_(std::move(name)),
      number_(number),
      type_(type),
      message_type_name_(std::move(message_type_name)) {}

// Looks the name up on each call, so a null result can turn into a descriptor once the type is
// registered. The lookup takes the registry mutex, so this must not be called with that mutex
// held.
const Descriptor* FieldDescriptor::message_type() const {
  if (message_type_name_.empty()) return nullptr;
  return OptionsRegistry::GetProtobufDescriptor(message_type_name_);
}

Descriptor::Descriptor(std::string full_name,
                       const std::vector<FieldDescriptor>& fields)
    : full_name_(std::move(full_name)) {
  for (const FieldDescriptor& field : fields) {
    // If two fields share a name, the first one is kept.
    fields_.try_emplace(field.name(), field);
  }
}

// The result points into fields_, whose entries could move if the map grew. It stays valid because
// the map is filled in the constructor and not changed afterwards.
const FieldDescriptor* Descriptor::FindFieldByName(
    const std::string& name) const {
  auto it = fields_.find(name);
  return it == fields_.end() ? nullptr : &it->second;
}

// A node map keeps each Descriptor at a fixed address while the table grows, which callers holding
// pointers rely on; a flat map would move them. The map is never destroyed, so the pointers also
// hold during process shutdown. Access to the contents needs mutex().
absl::node_hash_map<std::string, Descriptor>& OptionsRegistry::descriptors() {
  static auto* const descriptors =
      new absl::node_hash_map<std::string, Descriptor>();
  return *descriptors;
}

// Growth of the map or of a list moves only the unique_ptrs, not the FieldDescriptors they own, so
// pointers handed out earlier stay valid.
absl::flat_hash_map<std::string, std::vector<std::unique_ptr<FieldDescriptor>>>&
OptionsRegistry::extensions() {
  static auto* const extensions =
      new absl::flat_hash_map<std::string,
                              std::vector<std::unique_ptr<FieldDescriptor>>>();
  return *extensions;
}

// Guards both maps. It is never destroyed, for the same reason as the maps.
quorvanta::Mutex& OptionsRegistry::mutex() {
  static auto* const mutex = new quorvanta::Mutex();
  return *mutex;
}

namespace {

// Installs, once per process, the descriptors of protobuf's own descriptor
// messages, which describe the file descriptor sets given to Register().
void InstallBuiltinDescriptors(
    quorvanta::Mutex& mutex,
    absl::node_hash_map<std::string, Descriptor>& map) {
  // The language runs a static local's initializer once and makes concurrent callers wait for it.
  // The initializer takes the writer lock, so callers must come here before locking the mutex
  // themselves or they would deadlock.
  static const bool installed = [&] {
    quorvanta::WriterMutexLock lock(&mutex);
    if (map.contains("proto2.DescriptorProto")) return true;
    auto add = [&](const std::string& name,
                   const std::vector<FieldDescriptor>& fields) {
      // The first argument is the key; the other two construct the Descriptor in place, which
      // matters because it can be neither copied nor moved.
      map.try_emplace(name, name, fields);
    };
    add("proto2.FileDescriptorSet",
        {{"file", kSetFile, kMessage, "proto2.FileDescriptorProto"}});
    add("proto2.FileDescriptorProto", {{"package", kFilePackage, kString, ""},
                                       {"message_type", kFileMessageType,
                                        kMessage, "proto2.DescriptorProto"}});
    // The nested_type field refers to the very type being added. That works because only the name
    // is stored here.
    add("proto2.DescriptorProto",
        {{"name", kMessageName, kString, ""},
         {"field", kMessageField, kMessage, "proto2.FieldDescriptorProto"},
         {"extension", kMessageExtension, kMessage,
          "proto2.FieldDescriptorProto"},
         {"nested_type", kMessageNestedType, kMessage,
          "proto2.DescriptorProto"}});
    add("proto2.FieldDescriptorProto",
        {{"name", kFieldName, kString, ""},
         {"number", kFieldNumber, kInt32, ""},
         {"type", kFieldType, kEnum, ""},
         {"type_name", kFieldTypeName, kString, ""},
         {"extendee", kFieldExtendee, kString, ""}});
    return true;
  }();
  (void)installed;
}

}  // namespace

RegistrationToken OptionsRegistry::Register(
    const FieldData& file_descriptor_set) {
  InstallBuiltinDescriptors(mutex(), descriptors());
  PendingRegistration pending;
  // Decoding runs before the lock is taken, so lookups are not held up by it.
  const absl::Status status =
      ReadFileDescriptorSet(file_descriptor_set, &pending);
  if (!status.ok()) {
    LOG(ERROR) << "Options descriptors not registered: " << status;
    return RegistrationToken();
  }
  quorvanta::WriterMutexLock lock(&mutex());
  for (PendingType& type : pending.types) {
    // An existing entry is left untouched, so descriptors already handed out do not change under
    // their users.
    descriptors().try_emplace(type.full_name, type.full_name, type.fields);
  }
  for (PendingExtension& extension : pending.extensions) {
    auto& list = extensions()[extension.extendee];
    bool known = false;
    for (const auto& field : list) {
      // Extensions of one type are told apart by field number alone. Registering number 5 for the
      // same extendee twice leaves one entry, the first.
      known = known || field->number() == extension.field.number();
    }
    if (!known) {
      list.push_back(
          std::make_unique<FieldDescriptor>(std::move(extension.field)));
    }
  }
  return RegistrationToken();
}

const Descriptor* OptionsRegistry::GetProtobufDescriptor(
    const std::string& type_name) {
  InstallBuiltinDescriptors(mutex(), descriptors());
  quorvanta::ReaderMutexLock lock(&mutex());
  auto it = descriptors().find(WithoutLeadingDot(type_name));
  // The pointer outlives the lock because entries are not erased and do not move.
  return it == descriptors().end() ? nullptr : &it->second;
}

void OptionsRegistry::FindAllExtensions(
    absl::string_view extended_type,
    std::vector<const FieldDescriptor*>* result) {
  InstallBuiltinDescriptors(mutex(), descriptors());
  quorvanta::ReaderMutexLock lock(&mutex());
  // find() is used because operator[] would insert an empty list, a write that the reader lock
  // does not allow.
  auto it = extensions().find(WithoutLeadingDot(extended_type));
  if (it == extensions().end()) return;
  // Existing content of `result` is kept, and the extensions follow in the order in which they
  // were registered.
  for (const auto& field : it->second) result->push_back(field.get());
}

}  // namespace tool
}  // namespace quorvanta
