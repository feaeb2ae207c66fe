#ifndef QUORVANTA_FRAMEWORK_OUTPUT_SIDE_PACKET_H_
#define QUORVANTA_FRAMEWORK_OUTPUT_SIDE_PACKET_H_

#include "quorvanta/framework/packet.h"

namespace quorvanta {

// An output side packet as a calculator sees it (through
// CalculatorContext::OutputSidePackets()): the place where the calculator puts
// the one packet it produces for the run. The graph owns the objects behind
// this interface; a calculator only borrows them during its invocations.
class OutputSidePacket {
 public:
  OutputSidePacket() = default;
  OutputSidePacket(const OutputSidePacket&) = delete;
  OutputSidePacket& operator=(const OutputSidePacket&) = delete;
  virtual ~OutputSidePacket();

  // Sets the side packet of this run. The packet must not be empty, must
  // carry no timestamp and must match the declared type; a packet that does
  // not, or a second packet in the same run, is reported as an error of the
  // run and not stored.
  virtual void Set(const Packet& packet) = 0;
};

}  // namespace quorvanta

#endif  // QUORVANTA_FRAMEWORK_OUTPUT_SIDE_PACKET_H_
