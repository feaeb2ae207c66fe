#ifndef QUORVANTA_CALCULATORS_INTERNAL_PACKET_GENERATOR_WRAPPER_CALCULATOR_H_
#define QUORVANTA_CALCULATORS_INTERNAL_PACKET_GENERATOR_WRAPPER_CALCULATOR_H_

#include "absl/status/status.h"
#include "quorvanta/framework/calculator_base.h"
#include "quorvanta/framework/calculator_context.h"
#include "quorvanta/framework/calculator_contract.h"

namespace quorvanta {

// Runs a packet generator as a node of a running graph, for generators whose
// inputs are produced by calculators. Its options
// (PacketGeneratorWrapperCalculatorOptions) name the generator, its options
// and the registry namespace; its side packets are the generator's. Open
// runs the generator and sets every output side packet; the calculator has
// no streams. Registered as "PacketGeneratorWrapperCalculator".
class PacketGeneratorWrapperCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc);

  absl::Status Open(CalculatorContext* cc) override;
  absl::Status Process(CalculatorContext* cc) override;
};

}  // namespace quorvanta

#endif  // QUORVANTA_CALCULATORS_INTERNAL_PACKET_GENERATOR_WRAPPER_CALCULATOR_H_
