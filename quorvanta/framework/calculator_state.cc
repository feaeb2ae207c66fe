/*
 * Keeps a node's lasting data and lends out the objects installed for a run. Either constructor
 * leaves one pointer to the type name and one to the configuration, aimed at the state's own
 * copies or at the caller's message, so later reads need not know which. The run pointers start
 * null and are not owned; each must be set before its getter is called, since a failed CHECK ends
 * the process.
 */
#include "quorvanta/framework/calculator_state.h"

#include <string>
#include <typeinfo>
#include <utility>

#include "absl/strings/str_cat.h"
#include "glog/logging.h"

namespace quorvanta {
// Members are initialised in the order the class declares them, so both owned copies must stay
// declared before the pointers taken from them.
CalculatorState::CalculatorState(
    const std::string& node_name, int node_id,
    const std::string& calculator_type,
    const CalculatorGraphConfig::Node& node_config,
    std::shared_ptr<ProfilingContext> profiling_context)
    : node_name_(node_name),
      node_id_(node_id),
      owned_calculator_type_(calculator_type),
      calculator_type_(&owned_calculator_type_),
      owned_config_(
          std::make_unique<const CalculatorGraphConfig::Node>(node_config)),
      node_config_(owned_config_.get()),
      profiling_context_(std::move(profiling_context)) {
  // The options map reads the copy, which lives as long as this state.
  options_.Initialize(*node_config_);
  ResetBetweenRuns();
}

CalculatorState::CalculatorState(
    std::string node_name, int node_id,
    const CalculatorGraphConfig::Node* node_config,
    std::shared_ptr<ProfilingContext> profiling_context)
    : node_name_(std::move(node_name)),
      node_id_(node_id),
      calculator_type_(node_config != nullptr ? &node_config->calculator()
                                              : nullptr),
      node_config_(node_config),
      profiling_context_(std::move(profiling_context)) {
  // A null configuration gets this far because the initialiser list tests it before taking the
  // calculator name; the check must precede the dereference below.
  CHECK(node_config_);
  options_.Initialize(*node_config_);
  ResetBetweenRuns();
}

CalculatorState::~CalculatorState() = default;

void CalculatorState::ResetBetweenRuns() {
  input_side_packets_ = nullptr;
  counter_factory_ = nullptr;
}

void CalculatorState::SetInputSidePackets(const PacketSet* input_side_packets) {
  CHECK(input_side_packets);
  input_side_packets_ = input_side_packets;
}

void CalculatorState::SetOutputSidePackets(
    OutputSidePacketSet* output_side_packets) {
  CHECK(output_side_packets);
  output_side_packets_ = output_side_packets;
}

const PacketSet& CalculatorState::InputSidePackets() const {
  CHECK(input_side_packets_)
      << "No input side packets were set for node \"" << node_name_ << "\".";
  return *input_side_packets_;
}

OutputSidePacketSet& CalculatorState::OutputSidePackets() {
  CHECK(output_side_packets_)
      << "No output side packets were set for node \"" << node_name_ << "\".";
  return *output_side_packets_;
}

CounterFactory* CalculatorState::GetCounterFactory() {
  CHECK(counter_factory_);
  return counter_factory_;
}

// With node "detect", the name "frames" yields the counter "detect-frames".
Counter* CalculatorState::GetCounter(const std::string& name) {
  CHECK(counter_factory_);
  std::string full_name = absl::StrCat(node_name_, "-", name);
  // The graph's own factory keeps the name it is given without a copy.
  if (typeid(*counter_factory_) == typeid(BasicCounterFactory)) {
    // The typeid test matches the exact class only, which makes this cast valid; a factory derived
    // from BasicCounterFactory takes the virtual call below.
    return static_cast<BasicCounterFactory*>(counter_factory_)
        ->GetCounter(std::move(full_name));
  }
  return counter_factory_->GetCounter(full_name);
}

absl::Status CalculatorState::SetServicePacket(const GraphServiceBase& service,
                                               Packet packet) {
  return graph_service_manager_.SetServicePacket(service, std::move(packet));
}
}  // namespace quorvanta
