/*
 * Gives a calculator one object through which to reach both its node and its current invocation.
 * Calls about the node are forwarded to the shared CalculatorState, while the stream shards belong
 * to the context itself. The base-class views of the streams are built on demand and point into
 * those shards.
 */
#include "quorvanta/framework/calculator_context.h"

#include <utility>

#include "glog/logging.h"

namespace quorvanta {
CalculatorContext::CalculatorContext(
    CalculatorState* calculator_state,
    std::shared_ptr<tool::TagMap> input_tag_map,
    std::shared_ptr<tool::TagMap> output_tag_map)
    : calculator_state_(calculator_state),
      inputs_(std::move(input_tag_map)),
      outputs_(std::move(output_tag_map)) {}

CalculatorContext::~CalculatorContext() = default;

const CalculatorState& CalculatorContext::state() const {
  // A context may be built with a null state, so node lookups stop the program here instead of
  // dereferencing null. GetProfilingContext() tests the pointer itself and skips this check.
  CHECK(calculator_state_);
  return *calculator_state_;
}

CalculatorState& CalculatorContext::state() {
  CHECK(calculator_state_);
  return *calculator_state_;
}

const std::string& CalculatorContext::CalculatorType() const {
  return state().CalculatorType();
}

const CalculatorOptions& CalculatorContext::Options() const {
  return state().Options();
}

const std::string& CalculatorContext::NodeName() const {
  return state().NodeName();
}

int CalculatorContext::NodeId() const { return state().NodeId(); }

Counter* CalculatorContext::GetCounter(const std::string& name) {
  return state().GetCounter(name);
}

CounterFactory* CalculatorContext::GetCounterFactory() {
  return state().GetCounterFactory();
}

Packet CalculatorContext::GetServicePacket(
    const GraphServiceBase& service) const {
  return state().GetServicePacket(service);
}

const PacketSet& CalculatorContext::InputSidePackets() const {
  return state().InputSidePackets();
}

OutputSidePacketSet& CalculatorContext::OutputSidePackets() {
  return state().OutputSidePackets();
}

InputStreamSet& CalculatorContext::InputStreams() {
  // Built once and then kept. The pointers stay good because they refer to shards in inputs_,
  // which lives as long as this context, and the context can't be copied.
  if (input_streams_ == nullptr) {
    input_streams_ = std::make_unique<InputStreamSet>(inputs_.TagMap());
    for (CollectionItemId id = inputs_.BeginId(); id < inputs_.EndId(); ++id) {
      input_streams_->Get(id) = &inputs_.Get(id);
    }
  }
  return *input_streams_;
}

OutputStreamSet& CalculatorContext::OutputStreams() {
  if (output_streams_ == nullptr) {
    // Uses the same tag map as outputs_, so one id names the same stream in both collections.
    output_streams_ = std::make_unique<OutputStreamSet>(outputs_.TagMap());
    for (CollectionItemId id = outputs_.BeginId(); id < outputs_.EndId();
         ++id) {
      output_streams_->Get(id) = &outputs_.Get(id);
    }
  }
  return *output_streams_;
}

void CalculatorContext::SetOffset(TimestampDiff offset) {
  // Reaches only this context's own shards; with no outputs the loop does nothing.
  for (OutputStreamShard& output : outputs_) {
    output.SetOffset(offset);
  }
}

}  // namespace quorvanta
