#include "quorvanta/framework/packet_from_dynamic_proto.h"

#include <memory>

#include "google/protobuf/message_lite.h"
#include "quorvanta/framework/deps/ret_check.h"
#include "quorvanta/framework/deps/status_macros.h"

namespace quorvanta {
namespace packet_internal {

absl::StatusOr<Packet> PacketFromDynamicProto(const std::string& type_name,
                                              const std::string& serialized) {
  QUORVANTA_ASSIGN_OR_RETURN(std::unique_ptr<HolderBase> holder,
                             MessageHolderRegistry::CreateByName(type_name));
  // The holder is new and not yet shared, so its message may still be filled.
  auto* message =
      const_cast<google::protobuf::MessageLite*>(holder->GetProtoMessageLite());
  RET_CHECK_NE(message, nullptr);
  RET_CHECK(message->ParseFromString(serialized));
  return Create(holder.release());
}

}  // namespace packet_internal
}  // namespace quorvanta
