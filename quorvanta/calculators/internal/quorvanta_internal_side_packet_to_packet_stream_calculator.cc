/*
 * Publishes a side packet as a one-packet stream, doing all its work in Open so that Process has
 * nothing left to do but report the stop.
 */
#include "quorvanta/calculators/internal/quorvanta_internal_side_packet_to_packet_stream_calculator.h"

#include "quorvanta/framework/calculator_registry.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/framework/tool/status_util.h"

namespace quorvanta {

absl::Status QuorvantaInternalSidePacketToPacketStreamCalculator::GetContract(
    CalculatorContract* cc) {
  cc->InputSidePackets().Index(0).SetAny();
  // Ties the output's type to whatever type the side packet turns out to have, since the input
  // accepts any.
  cc->Outputs().Index(0).SetSameAs(&cc->InputSidePackets().Index(0));
  return absl::OkStatus();
}

absl::Status QuorvantaInternalSidePacketToPacketStreamCalculator::Open(
    CalculatorContext* cc) {
  cc->Outputs().Index(0).AddPacket(
      cc->InputSidePackets().Index(0).At(Timestamp::PostStream()));
  // Closed right after the packet, as nothing else will follow it.
  cc->Outputs().Index(0).Close();
  return absl::OkStatus();
}

absl::Status QuorvantaInternalSidePacketToPacketStreamCalculator::Process(
    CalculatorContext* /*cc*/) {
  return tool::StatusStop();
}

QUORVANTA_REGISTER_CALCULATOR(
    QuorvantaInternalSidePacketToPacketStreamCalculator);

}  // namespace quorvanta
