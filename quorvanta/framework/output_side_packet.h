#ifndef QUORVANTA_FRAMEWORK_OUTPUT_SIDE_PACKET_H_
#define QUORVANTA_FRAMEWORK_OUTPUT_SIDE_PACKET_H_

#include "quorvanta/framework/packet.h"

namespace quorvanta {
// An output side packet as a calculator sees it: the calculator sets it at
// most once per run, usually in Open or Close. Owned by the graph; a
// failure of Set is reported to the graph, not returned.
class OutputSidePacket {
 public:
  virtual ~OutputSidePacket() = default;
  // Sets the side packet of this run to `packet`.
  virtual void Set(const Packet& packet) = 0;
};
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_OUTPUT_SIDE_PACKET_H_
