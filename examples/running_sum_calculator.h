#ifndef QUORVANTA_EXAMPLES_RUNNING_SUM_CALCULATOR_H_
#define QUORVANTA_EXAMPLES_RUNNING_SUM_CALCULATOR_H_

#include <cstdint>

#include "absl/status/status.h"
#include "quorvanta/framework/calculator_base.h"
#include "quorvanta/framework/calculator_contract.h"

namespace example {

// Adds up the int packets of its input stream "IN" and sends the sum so far
// to its output stream "SUM" at each input's timestamp. The optional input
// side packet "START" (int) is the sum before the first packet. The graph
// makes one object per run and calls it from one thread at a time.
class RunningSumCalculator : public quorvanta::CalculatorBase {
 public:
  static absl::Status GetContract(quorvanta::CalculatorContract* cc);

  absl::Status Open(quorvanta::CalculatorContext* cc) override;
  absl::Status Process(quorvanta::CalculatorContext* cc) override;

 private:
  int64_t sum_ = 0;
};

}  // namespace example

#endif  // QUORVANTA_EXAMPLES_RUNNING_SUM_CALCULATOR_H_
