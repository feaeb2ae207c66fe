// The calculator of the profiler tests' graphs: any number of inputs and
// outputs of any type. The tests play its calls themselves.
#include "absl/status/status.h"
#include "quorvanta/framework/calculator_base.h"
#include "quorvanta/framework/calculator_registry.h"

namespace quorvanta {
namespace {
class ProfiledCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    for (PacketType& type : cc->Inputs()) type.SetAny();
    for (PacketType& type : cc->Outputs()) type.SetAny();
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* /*cc*/) override {
    return absl::OkStatus();
  }
};
QUORVANTA_REGISTER_CALCULATOR(ProfiledCalculator);
}  // namespace
}  // namespace quorvanta
