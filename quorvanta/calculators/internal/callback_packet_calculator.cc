/*
 * Gives the graph a callback that writes into an object owned by the application. GetContract
 * accepts only the two known callback types and declares the output for them. Open then asks the
 * sink target registry for a callback matching the pointer text and type, and publishes it as a
 * side packet, so Process has nothing to do.
 */
#include "quorvanta/calculators/internal/callback_packet_calculator.h"

#include <functional>

#include "quorvanta/calculators/internal/callback_packet_calculator.pb.h"
#include "quorvanta/framework/calculator_registry.h"
#include "quorvanta/framework/deps/status_macros.h"
#include "quorvanta/framework/output_side_packet.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/tool/sink_target_registry.h"

namespace quorvanta {
namespace {
using PacketCallback = std::function<void(const Packet&)>;
}  // namespace

absl::Status CallbackPacketCalculator::GetContract(CalculatorContract* cc) {
  const auto& options = cc->Options<CallbackPacketCalculatorOptions>();
  switch (options.type()) {
    case CallbackPacketCalculatorOptions::VECTOR_PACKET:
    case CallbackPacketCalculatorOptions::POST_STREAM_PACKET:
      cc->OutputSidePackets().Index(0).Set<PacketCallback>();
      return absl::OkStatus();
    // Also reached when the options are left out, as no valid type is selected then.
    default:
      return absl::InvalidArgumentError("Invalid type of callback to produce.");
  }
}

absl::Status CallbackPacketCalculator::Open(CalculatorContext* cc) {
  const auto& options = cc->Options<CallbackPacketCalculatorOptions>();
  // On failure the macro returns the registry's status from Open, so the output side packet stays
  // unset.
  QUORVANTA_ASSIGN_OR_RETURN(PacketCallback callback,
                             tool::SinkTargetRegistry::MakeCallback(
                                 options.pointer(), options.type()));
  cc->OutputSidePackets().Index(0).Set(
      MakePacket<PacketCallback>(std::move(callback)));
  return absl::OkStatus();
}

absl::Status CallbackPacketCalculator::Process(CalculatorContext* /*cc*/) {
  return absl::OkStatus();
}

QUORVANTA_REGISTER_CALCULATOR(CallbackPacketCalculator);

}  // namespace quorvanta
