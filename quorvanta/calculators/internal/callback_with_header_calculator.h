#ifndef QUORVANTA_CALCULATORS_INTERNAL_CALLBACK_WITH_HEADER_CALCULATOR_H_
#define QUORVANTA_CALCULATORS_INTERNAL_CALLBACK_WITH_HEADER_CALCULATOR_H_

#include <functional>

#include "absl/status/status.h"
#include "quorvanta/framework/calculator_base.h"
#include "quorvanta/framework/calculator_context.h"
#include "quorvanta/framework/calculator_contract.h"
#include "quorvanta/framework/packet.h"

namespace quorvanta {
namespace tool {
// Calls an application function with every packet of the "INPUT" stream
// and the stream's header. The header is the INPUT stream's own header or,
// failing that, the first packet of the "HEADER" stream, which must arrive
// no later than the first INPUT packet. The callback comes in the input side
// packet "CALLBACK" as a std::function<void(const Packet&, const Packet&)>
// (packet, header). Registered as "CallbackWithHeaderCalculator"; the
// callback runs on the node's executor thread.
class CallbackWithHeaderCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc);

  absl::Status Open(CalculatorContext* cc) override;
  absl::Status Process(CalculatorContext* cc) override;

 private:
  std::function<void(const Packet&, const Packet&)> callback_;
  Packet header_packet_;
};
}  // namespace tool
}  // namespace quorvanta
#endif  // QUORVANTA_CALCULATORS_INTERNAL_CALLBACK_WITH_HEADER_CALCULATOR_H_
