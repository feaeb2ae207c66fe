/*
 * Turns a function handed in as a side packet into a graph node. GetContract declares types for
 * whichever callback tag is present, Open copies that function into a member, and Process calls it
 * once per invocation. GetContract and Open both test CALLBACK first, so the type declared is the
 * type read. Process has no mode flag: it goes by whether callback_ is non-empty.
 */
#include "quorvanta/calculators/internal/callback_calculator.h"

#include "quorvanta/framework/calculator_registry.h"
#include "quorvanta/framework/collection_item_id.h"

namespace quorvanta {
namespace tool {
namespace {
using PacketCallback = std::function<void(const Packet&)>;
using VectorCallback = std::function<void(const std::vector<Packet>&)>;
}  // namespace

absl::Status CallbackCalculator::GetContract(CalculatorContract* cc) {
  PacketTypeSet& side_packets = cc->InputSidePackets();
  if (side_packets.HasTag("CALLBACK")) {
    side_packets.Tag("CALLBACK").Set<PacketCallback>();
    cc->Inputs().Index(0).SetAny();
  } else if (side_packets.HasTag("VECTOR_CALLBACK")) {
    side_packets.Tag("VECTOR_CALLBACK").Set<VectorCallback>();
    // The id range for the tag "" covers untagged streams only, so a tagged input stream gets no
    // type here.
    for (CollectionItemId id = cc->Inputs().BeginId("");
         id < cc->Inputs().EndId(""); ++id) {
      cc->Inputs().Get(id).SetAny();
    }
  } else {
    return absl::InvalidArgumentError("InputSidePackets must use tags.");
  }
  // The tag alone turns bound processing on, because the contract sees types and not values; Open
  // checks the value later.
  if (side_packets.HasTag("OBSERVE_TIMESTAMP_BOUNDS")) {
    side_packets.Tag("OBSERVE_TIMESTAMP_BOUNDS").Set<bool>();
    cc->SetProcessTimestampBounds(true);
  }
  return absl::OkStatus();
}

absl::Status CallbackCalculator::Open(CalculatorContext* cc) {
  const PacketSet& side_packets = cc->InputSidePackets();
  if (side_packets.HasTag("CALLBACK")) {
    callback_ = side_packets.Tag("CALLBACK").Get<PacketCallback>();
    // With an empty function Process would fall through to vector_callback_, which is empty in
    // this mode too, and calling it would throw std::bad_function_call.
    if (!callback_) return absl::InvalidArgumentError("missing callback.");
  } else {
    // GetContract fails unless one of the two tags is present, so VECTOR_CALLBACK exists on this
    // branch.
    vector_callback_ =
        side_packets.Tag("VECTOR_CALLBACK").Get<VectorCallback>();
    if (!vector_callback_) {
      return absl::InvalidArgumentError("missing callback.");
    }
  }
  if (side_packets.HasTag("OBSERVE_TIMESTAMP_BOUNDS") &&
      !side_packets.Tag("OBSERVE_TIMESTAMP_BOUNDS").Get<bool>()) {
    return absl::InvalidArgumentError(
        "The value of the OBSERVE_TIMESTAMP_BOUNDS input side packet must be "
        "set to true");
  }
  return absl::OkStatus();
}

absl::Status CallbackCalculator::Process(CalculatorContext* cc) {
  if (callback_) {
    callback_(cc->Inputs().Index(0).Value());
    return absl::OkStatus();
  }
  std::vector<Packet> packets;
  packets.reserve(cc->Inputs().NumEntries(""));
  for (CollectionItemId id = cc->Inputs().BeginId("");
       id < cc->Inputs().EndId(""); ++id) {
    // Empty packets are kept so that a position in the vector stays tied to its stream: with
    // streams a and b and data on b only, b is still element 1.
    packets.push_back(cc->Inputs().Get(id).Value());
  }
  vector_callback_(packets);
  return absl::OkStatus();
}

QUORVANTA_REGISTER_CALCULATOR(CallbackCalculator);

}  // namespace tool
}  // namespace quorvanta
