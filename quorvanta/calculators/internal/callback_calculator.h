#ifndef QUORVANTA_CALCULATORS_INTERNAL_CALLBACK_CALCULATOR_H_
#define QUORVANTA_CALCULATORS_INTERNAL_CALLBACK_CALCULATOR_H_

#include <functional>
#include <vector>

#include "absl/status/status.h"
#include "quorvanta/framework/calculator_base.h"
#include "quorvanta/framework/calculator_context.h"
#include "quorvanta/framework/calculator_contract.h"
#include "quorvanta/framework/packet.h"

namespace quorvanta {
namespace tool {
// Calls an application function for every input set. With the input side
// packet "CALLBACK" (a std::function<void(const Packet&)>) it reads input
// stream 0 and passes on its packet; with "VECTOR_CALLBACK" (a
// std::function<void(const std::vector<Packet>&)>) it reads every untagged
// input stream and passes their packets in index order, empty ones
// included. The optional bool side packet "OBSERVE_TIMESTAMP_BOUNDS", which
// must be true, makes it run for bound advances as well. Registered as
// "CallbackCalculator"; the callbacks run on the node's executor thread.
class CallbackCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc);

  absl::Status Open(CalculatorContext* cc) override;
  absl::Status Process(CalculatorContext* cc) override;

 private:
  std::function<void(const Packet&)> callback_;
  std::function<void(const std::vector<Packet>&)> vector_callback_;
};
}  // namespace tool
}  // namespace quorvanta
#endif  // QUORVANTA_CALCULATORS_INTERNAL_CALLBACK_CALCULATOR_H_
