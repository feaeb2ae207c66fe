/*
 * Pairs each input packet with one header that is fixed for the whole run. Open stores the INPUT
 * stream's own header if there is one; otherwise Process takes the first packet seen on HEADER.
 * Once header_packet_ is filled it does not change, and later HEADER packets are ignored.
 */
#include "quorvanta/calculators/internal/callback_with_header_calculator.h"

#include "quorvanta/framework/calculator_registry.h"

namespace quorvanta {
namespace tool {
namespace {
using HeaderCallback = std::function<void(const Packet&, const Packet&)>;
}  // namespace

absl::Status CallbackWithHeaderCalculator::GetContract(CalculatorContract* cc) {
  // A missing stream is reported by Open, with its own text.
  if (cc->Inputs().HasTag("INPUT")) cc->Inputs().Tag("INPUT").SetAny();
  if (cc->Inputs().HasTag("HEADER")) cc->Inputs().Tag("HEADER").SetAny();
  // Tested before the CALLBACK tag so that untagged side packets get their own message.
  if (!cc->InputSidePackets().UsesTags()) {
    return absl::InvalidArgumentError("InputSidePackets must use tags.");
  }
  if (!cc->InputSidePackets().HasTag("CALLBACK")) {
    return absl::InvalidArgumentError(
        "Check failed: cc->InputSidePackets().HasTag(\"CALLBACK\") ");
  }
  cc->InputSidePackets().Tag("CALLBACK").Set<HeaderCallback>();
  return absl::OkStatus();
}

absl::Status CallbackWithHeaderCalculator::Open(CalculatorContext* cc) {
  callback_ = cc->InputSidePackets().Tag("CALLBACK").Get<HeaderCallback>();
  if (!callback_) return absl::InvalidArgumentError("callback is nullptr.");
  if (!cc->Inputs().HasTag("INPUT")) {
    return absl::InvalidArgumentError("No input stream connected.");
  }
  if (!cc->Inputs().HasTag("HEADER")) {
    return absl::InvalidArgumentError("No header stream connected.");
  }
  const Packet& header = cc->Inputs().Tag("INPUT").Header();
  // An empty header is not an error yet, since the HEADER stream may still supply one in Process.
  if (!header.IsEmpty()) header_packet_ = header;
  return absl::OkStatus();
}

absl::Status CallbackWithHeaderCalculator::Process(CalculatorContext* cc) {
  const Packet& input = cc->Inputs().Tag("INPUT").Value();
  const Packet& header = cc->Inputs().Tag("HEADER").Value();
  // The header is settled before the callback runs, so both may arrive together: input 1 with
  // header 50 calls back with (1, 50), and input 2 with header 60 then gets (2, 50).
  if (header_packet_.IsEmpty()) {
    if (!header.IsEmpty()) {
      header_packet_ = header;
    } else if (!input.IsEmpty()) {
      return absl::UnknownError("Header not available!");
    }
  }
  // A call that brings only a header ends here without running the callback.
  if (!input.IsEmpty()) callback_(input, header_packet_);
  return absl::OkStatus();
}

QUORVANTA_REGISTER_CALCULATOR(CallbackWithHeaderCalculator);

}  // namespace tool
}  // namespace quorvanta
