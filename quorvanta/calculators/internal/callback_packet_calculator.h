#ifndef QUORVANTA_CALCULATORS_INTERNAL_CALLBACK_PACKET_CALCULATOR_H_
#define QUORVANTA_CALCULATORS_INTERNAL_CALLBACK_PACKET_CALCULATOR_H_

#include "absl/status/status.h"
#include "quorvanta/framework/calculator_base.h"
#include "quorvanta/framework/calculator_context.h"
#include "quorvanta/framework/calculator_contract.h"

namespace quorvanta {
// Produces, as output side packet 0, a std::function<void(const Packet&)>
// that writes into an application object named by its
// CallbackPacketCalculatorOptions: a vector that collects every packet
// (VECTOR_PACKET) or a packet that receives the PostStream() packet
// (POST_STREAM_PACKET). The object is named by address text and is used
// only when tool::SinkTargetRegistry holds a live entry of that kind for
// it; otherwise Open fails with "Stored pointer value in options is
// invalid." and nothing is dereferenced. Registered as
// "CallbackPacketCalculator"; made by the sink functions of tool/sink.h.
class CallbackPacketCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc);

  absl::Status Open(CalculatorContext* cc) override;
  absl::Status Process(CalculatorContext* cc) override;
};
}  // namespace quorvanta
#endif  // QUORVANTA_CALCULATORS_INTERNAL_CALLBACK_PACKET_CALCULATOR_H_
