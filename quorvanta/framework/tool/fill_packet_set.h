#ifndef QUORVANTA_FRAMEWORK_TOOL_FILL_PACKET_SET_H_
#define QUORVANTA_FRAMEWORK_TOOL_FILL_PACKET_SET_H_

#include <map>
#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/packet_set.h"
#include "quorvanta/framework/packet_type.h"

namespace quorvanta {
namespace tool {

// A packet set over the tag map of `input_side_packet_types` holding, for
// each item, the packet of the item's name in `input_side_packets`, checked
// against the item's type. An absent name leaves its entry empty and is
// counted in *missing_packet_count_ptr when that pointer is given; without
// the pointer it is the error "Missing input side packet: <name>". Every
// problem is reported at once, combined under "FillPacketSet failed:".
absl::StatusOr<std::unique_ptr<PacketSet>> FillPacketSet(
    const PacketTypeSet& input_side_packet_types,
    const std::map<std::string, Packet>& input_side_packets,
    int* missing_packet_count_ptr);

}  // namespace tool
}  // namespace quorvanta

#endif  // QUORVANTA_FRAMEWORK_TOOL_FILL_PACKET_SET_H_
