#ifndef QUORVANTA_FRAMEWORK_PACKET_SET_H_
#define QUORVANTA_FRAMEWORK_PACKET_SET_H_

#include "quorvanta/framework/collection.h"
#include "quorvanta/framework/packet.h"

namespace quorvanta {

// One packet per item of a tag map: the side packets of a node or a run, the
// inputs and outputs of a packet generator. Items start empty. A lookup by a
// tag or index that the map does not have ends the process.
using PacketSet = internal::Collection<Packet>;

}  // namespace quorvanta

#endif  // QUORVANTA_FRAMEWORK_PACKET_SET_H_
