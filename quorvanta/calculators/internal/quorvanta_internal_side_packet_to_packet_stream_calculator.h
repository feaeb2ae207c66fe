#ifndef QUORVANTA_CALCULATORS_INTERNAL_QUORVANTA_INTERNAL_SIDE_PACKET_TO_PACKET_STREAM_CALCULATOR_H_
#define QUORVANTA_CALCULATORS_INTERNAL_QUORVANTA_INTERNAL_SIDE_PACKET_TO_PACKET_STREAM_CALCULATOR_H_

#include "absl/status/status.h"
#include "quorvanta/framework/calculator_base.h"
#include "quorvanta/framework/calculator_context.h"
#include "quorvanta/framework/calculator_contract.h"

namespace quorvanta {
// Sends input side packet 0 as the only packet of output stream 0, at
// Timestamp::PostStream(), and closes the stream. A source node: its first
// Process stops it. Registered as
// "QuorvantaInternalSidePacketToPacketStreamCalculator", for
// tool::AddSidePacketSink.
class QuorvantaInternalSidePacketToPacketStreamCalculator
    : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc);

  absl::Status Open(CalculatorContext* cc) override;
  absl::Status Process(CalculatorContext* cc) override;
};
}  // namespace quorvanta
#endif  // QUORVANTA_CALCULATORS_INTERNAL_QUORVANTA_INTERNAL_SIDE_PACKET_TO_PACKET_STREAM_CALCULATOR_H_
