#ifndef QUORVANTA_CALCULATORS_CORE_PASS_THROUGH_CALCULATOR_H_
#define QUORVANTA_CALCULATORS_CORE_PASS_THROUGH_CALCULATOR_H_

#include "absl/status/status.h"
#include "quorvanta/framework/calculator_base.h"
#include "quorvanta/framework/calculator_context.h"
#include "quorvanta/framework/calculator_contract.h"
#include "quorvanta/framework/counter.h"

namespace quorvanta {
// Forwards every input stream to the output stream with the same tag and
// index, and every input side packet to the output side packet with the
// same tag and index, without looking at the payloads; output packets keep
// their input timestamps. Registered as "PassThroughCalculator". Owned and
// driven by its node, one invocation at a time.
class PassThroughCalculator : public CalculatorBase {
 public:
  // Fails when the input and output streams (or, with any output side
  // packets, the input and output side packets) use different tags or
  // indexes.
  static absl::Status GetContract(CalculatorContract* cc);

  absl::Status Open(CalculatorContext* cc) override;
  absl::Status Process(CalculatorContext* cc) override;

 private:
  Counter* counter_ = nullptr;
};
}  // namespace quorvanta
#endif  // QUORVANTA_CALCULATORS_CORE_PASS_THROUGH_CALCULATOR_H_
