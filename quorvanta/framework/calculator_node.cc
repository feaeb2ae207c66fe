#include "quorvanta/framework/calculator_node.h"

#include <utility>

#include "glog/logging.h"

namespace quorvanta {

CalculatorNode::CalculatorNode() = default;
CalculatorNode::~CalculatorNode() = default;

absl::Status CalculatorNode::Initialize(
    const ValidatedGraphConfig* /*validated_graph*/,
    NodeTypeInfo::NodeRef /*node_ref*/,
    InputStreamManager* /*input_stream_managers*/,
    OutputStreamManager* /*output_stream_managers*/,
    OutputSidePacketImpl* /*output_side_packets*/, int* /*buffer_size_hint*/,
    std::shared_ptr<ProfilingContext> /*profiling_context*/) {
  return absl::UnimplementedError("CalculatorNode is not built yet");
}

std::string CalculatorNode::DebugName() const {
  CHECK(calculator_state_);
  return calculator_state_->NodeName();
}

std::string CalculatorNode::DebugInputStreamNames() const {
  return input_stream_handler_->DebugStreamNames();
}

const CalculatorContract& CalculatorNode::Contract() const {
  CHECK(node_type_info_);
  return node_type_info_->Contract();
}

void CalculatorNode::SetExecutor(const std::string& executor) {
  CHECK_LT(LoadStatus(), kStateOpened);
  executor_ = executor;
}

Timestamp CalculatorNode::SourceProcessOrder(
    const CalculatorContext* cc) const {
  return calculator_->SourceProcessOrder(cc);
}

void CalculatorNode::SetMaxInputStreamQueueSize(int max_queue_size) {
  CHECK(input_stream_handler_);
  input_stream_handler_->SetMaxQueueSize(max_queue_size);
}

void CalculatorNode::SetQueueSizeCallbacks(
    InputStreamManager::QueueSizeCallback becomes_full,
    InputStreamManager::QueueSizeCallback becomes_not_full) {
  CHECK(input_stream_handler_);
  input_stream_handler_->SetQueueSizeCallbacks(std::move(becomes_full),
                                               std::move(becomes_not_full));
}

absl::Status CalculatorNode::PrepareForRun(
    const std::map<std::string, Packet>& /*all_side_packets*/,
    const std::map<std::string, Packet>& /*service_packets*/,
    std::function<void()> /*ready_for_open_callback*/,
    std::function<void()> /*source_node_opened_callback*/,
    std::function<void(CalculatorContext*)> /*schedule_callback*/,
    std::function<void(absl::Status)> /*error_callback*/,
    CounterFactory* /*counter_factory*/) {
  return absl::UnimplementedError("CalculatorNode is not built yet");
}

bool CalculatorNode::ReadyForOpen() const { return false; }

absl::Status CalculatorNode::OpenNode() {
  return absl::UnimplementedError("CalculatorNode is not built yet");
}

void CalculatorNode::NodeOpened() {}
void CalculatorNode::ActivateNode() {}
void CalculatorNode::CheckIfBecameReady() {}
bool CalculatorNode::TryToBeginScheduling() { return false; }
void CalculatorNode::EndScheduling() {}

absl::Status CalculatorNode::ProcessNode(
    CalculatorContext* /*calculator_context*/) {
  return absl::UnimplementedError("CalculatorNode is not built yet");
}

absl::Status CalculatorNode::CloseNode(const absl::Status& /*graph_status*/,
                                       bool /*graph_run_ended*/) {
  return absl::UnimplementedError("CalculatorNode is not built yet");
}

void CalculatorNode::CleanupAfterRun(const absl::Status& /*graph_status*/) {}

}  // namespace quorvanta
