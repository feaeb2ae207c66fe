/*
 * Relays stream headers, side packets and packets from each input to the output that holds the
 * same id. GetContract refuses a node whose input and output tag maps differ, and Open and Process
 * rely on that when they use one id, or one position, for both sides. Open has to run before
 * Process, because it fetches the counter that Process increments.
 */
#include "quorvanta/calculators/core/pass_through_calculator.h"

#include "absl/strings/str_cat.h"
#include "glog/logging.h"
#include "quorvanta/framework/calculator_registry.h"
#include "quorvanta/framework/collection_item_id.h"
#include "quorvanta/framework/output_side_packet.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/framework/tool/status_util.h"

namespace quorvanta {

absl::Status PassThroughCalculator::GetContract(CalculatorContract* cc) {
  if (!cc->Inputs().TagMap()->SameAs(*cc->Outputs().TagMap())) {
    return absl::InvalidArgumentError(
        "Input and output streams to PassThroughCalculator must use matching "
        "tags and indexes.");
  }
  for (CollectionItemId id = cc->Inputs().BeginId(); id < cc->Inputs().EndId();
       ++id) {
    cc->Inputs().Get(id).SetAny();
    cc->Outputs().Get(id).SetSameAs(&cc->Inputs().Get(id));
  }
  for (CollectionItemId id = cc->InputSidePackets().BeginId();
       id < cc->InputSidePackets().EndId(); ++id) {
    cc->InputSidePackets().Get(id).SetAny();
  }
  // Output side packets are optional: a node without them may still take input side packets, which
  // are then not forwarded. With at least one output, both tag maps must match, or the ids used
  // below would not pair up.
  if (cc->OutputSidePackets().NumEntries() != 0) {
    if (!cc->InputSidePackets().TagMap()->SameAs(
            *cc->OutputSidePackets().TagMap())) {
      return absl::InvalidArgumentError(
          "Input and output side packets to PassThroughCalculator must use "
          "matching tags and indexes.");
    }
    for (CollectionItemId id = cc->InputSidePackets().BeginId();
         id < cc->InputSidePackets().EndId(); ++id) {
      cc->OutputSidePackets().Get(id).SetSameAs(
          &cc->InputSidePackets().Get(id));
    }
  }
  return absl::OkStatus();
}

absl::Status PassThroughCalculator::Open(CalculatorContext* cc) {
  for (CollectionItemId id = cc->Inputs().BeginId(); id < cc->Inputs().EndId();
       ++id) {
    const Packet& header = cc->Inputs().Get(id).Header();
    // An input without a header leaves its output's header unset.
    if (!header.IsEmpty()) cc->Outputs().Get(id).SetHeader(header);
  }
  if (cc->OutputSidePackets().NumEntries() != 0) {
    for (CollectionItemId id = cc->InputSidePackets().BeginId();
         id < cc->InputSidePackets().EndId(); ++id) {
      cc->OutputSidePackets().Get(id).Set(cc->InputSidePackets().Get(id));
    }
  }
  cc->SetOffset(TimestampDiff(0));
  counter_ = cc->GetCounter("PassThrough");
  return absl::OkStatus();
}

absl::Status PassThroughCalculator::Process(CalculatorContext* cc) {
  // Counted before the check for inputs, so a node without input streams still counts the call
  // that stops it.
  counter_->Increment();
  const InputStreamShardSet& inputs = cc->Inputs();
  if (inputs.NumEntries() == 0) return tool::StatusStop();
  // The contract gives the inputs and the outputs one tag map, so the shards
  // pair up in id order; walking both arrays spares the id lookups.
  OutputStreamShard* output = cc->Outputs().begin();
  for (const InputStreamShard& input : inputs) {
    // The shard's own Value() is reached without a virtual call.
    const Packet& value = input.Value();
    if (!value.IsEmpty()) {
      VLOG(3) << "Passing " << input.Name() << " to " << output->Name()
              << " at " << cc->InputTimestamp().DebugString();
      output->AddPacket(value);
    }
    // Advances for an empty input too; otherwise, with the first input empty, the second one's
    // packet would go to the first output.
    ++output;
  }
  return absl::OkStatus();
}

QUORVANTA_REGISTER_CALCULATOR(PassThroughCalculator);

}  // namespace quorvanta
