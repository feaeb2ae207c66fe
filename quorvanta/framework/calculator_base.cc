/*
 * Gives calculators an Open and a Close that succeed without doing anything, and ranks a source by
 * the earliest timestamp that its outputs can still carry.
 */
#include "quorvanta/framework/calculator_base.h"

#include <algorithm>

namespace quorvanta {
CalculatorBase::CalculatorBase() = default;

CalculatorBase::~CalculatorBase() = default;

absl::Status CalculatorBase::Open(CalculatorContext* /*cc*/) {
  return absl::OkStatus();
}

absl::Status CalculatorBase::Close(CalculatorContext* /*cc*/) {
  return absl::OkStatus();
}

Timestamp CalculatorBase::SourceProcessOrder(
    const CalculatorContext* cc) const {
  // Starting from the largest value lets the first output replace it: bounds 9 and 5 give 5.
  Timestamp result = Timestamp::Max();
  for (const OutputStreamShard& output : cc->Outputs()) {
    result = std::min(result, output.NextTimestampBound());
  }
  return result;
}

namespace internal {
CalculatorBaseFactory::~CalculatorBaseFactory() = default;
}  // namespace internal
}  // namespace quorvanta
