#ifndef QUORVANTA_FRAMEWORK_PACKET_FROM_DYNAMIC_PROTO_H_
#define QUORVANTA_FRAMEWORK_PACKET_FROM_DYNAMIC_PROTO_H_

#include <string>

#include "absl/status/statusor.h"
#include "quorvanta/framework/deps/framework_registries.h"
#include "quorvanta/framework/packet.h"

namespace quorvanta {
namespace packet_internal {
// Makes a packet holding a protobuf message known only by its type name: the
// holder comes from the factory registered under `type_name` in
// MessageHolderRegistry and the message is parsed from `serialized`
// (protobuf wire format). The packet's timestamp is Unset(). Errors: the
// registry's NotFound error for an unregistered name; an Internal
// (RET_CHECK) error when the holder holds no protobuf message or the bytes do
// not parse.
absl::StatusOr<Packet> PacketFromDynamicProto(const std::string& type_name,
                                              const std::string& serialized);
}  // namespace packet_internal
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_PACKET_FROM_DYNAMIC_PROTO_H_
