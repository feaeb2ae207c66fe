// A calculator in a shared library of its own, which the command's tests
// load with --load.

#include "absl/status/status.h"
#include "quorvanta/framework/calculator_base.h"
#include "quorvanta/framework/calculator_context.h"
#include "quorvanta/framework/calculator_contract.h"
#include "quorvanta/framework/calculator_registry.h"

namespace quorvanta {
namespace {

// Sends each int of "IN" doubled to "OUT".
class LoadedDoublingCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Tag("IN").Set<int>();
    cc->Outputs().Tag("OUT").Set<int>();
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    const int value = cc->Inputs().Tag("IN").Value().Get<int>();
    cc->Outputs().Tag("OUT").AddPacket(
        MakePacket<int>(2 * value).At(cc->InputTimestamp()));
    return absl::OkStatus();
  }
};
QUORVANTA_REGISTER_CALCULATOR(LoadedDoublingCalculator);

}  // namespace
}  // namespace quorvanta
