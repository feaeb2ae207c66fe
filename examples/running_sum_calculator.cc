#include "running_sum_calculator.h"

#include "quorvanta/framework/calculator_context.h"
#include "quorvanta/framework/calculator_registry.h"
#include "quorvanta/framework/timestamp.h"

namespace example {

absl::Status RunningSumCalculator::GetContract(
    quorvanta::CalculatorContract* cc) {
  cc->Inputs().Tag("IN").Set<int>();
  cc->Outputs().Tag("SUM").Set<int64_t>();
  if (cc->InputSidePackets().HasTag("START")) {
    cc->InputSidePackets().Tag("START").Set<int>();
  }
  // Each output has the timestamp of the input that caused it.
  cc->SetTimestampOffset(quorvanta::TimestampDiff(0));
  return absl::OkStatus();
}

absl::Status RunningSumCalculator::Open(quorvanta::CalculatorContext* cc) {
  if (cc->InputSidePackets().HasTag("START")) {
    sum_ = cc->InputSidePackets().Tag("START").Get<int>();
  }
  return absl::OkStatus();
}

absl::Status RunningSumCalculator::Process(quorvanta::CalculatorContext* cc) {
  const quorvanta::Packet& in = cc->Inputs().Tag("IN").Value();
  if (in.IsEmpty()) return absl::OkStatus();
  sum_ += in.Get<int>();
  cc->Outputs().Tag("SUM").AddPacket(
      quorvanta::MakePacket<int64_t>(sum_).At(cc->InputTimestamp()));
  return absl::OkStatus();
}

// Linking this file into a program makes "RunningSumCalculator" usable in
// its graph configurations.
QUORVANTA_REGISTER_CALCULATOR(RunningSumCalculator);

}  // namespace example
