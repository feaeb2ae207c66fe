/*
 * Holds the interface's out-of-line destructor, its only virtual method with a body.
 */
#include "quorvanta/framework/output_side_packet.h"

namespace quorvanta {

OutputSidePacket::~OutputSidePacket() = default;

}  // namespace quorvanta
