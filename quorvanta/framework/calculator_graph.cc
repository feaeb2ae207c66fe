#include "quorvanta/framework/calculator_graph.h"

#include <utility>

#include "quorvanta/framework/deps/status_builder.h"
#include "quorvanta/framework/tool/status_util.h"

namespace quorvanta {
namespace {
absl::Status NotYetBuilt() {
  return absl::UnimplementedError("CalculatorGraph is being built.");
}
}  // namespace

// The constructors and the destructor come with the nodes, the scheduler and
// the side packets they own.

absl::Status CalculatorGraph::SetExecutor(const std::string&,
                                          std::shared_ptr<Executor>) {
  return NotYetBuilt();
}

bool CalculatorGraph::IsReservedExecutorName(const std::string& name) {
  return ValidatedGraphConfig::IsReservedExecutorName(name);
}

absl::Status CalculatorGraph::Initialize(CalculatorGraphConfig input_config) {
  return Initialize(std::move(input_config), {});
}

absl::Status CalculatorGraph::Initialize(CalculatorGraphConfig,
                                         const std::map<std::string, Packet>&) {
  return NotYetBuilt();
}

absl::Status CalculatorGraph::Initialize(
    const std::vector<CalculatorGraphConfig>&,
    const std::vector<CalculatorGraphTemplate>&,
    const std::map<std::string, Packet>&, const std::string&,
    const CalculatorGraphConfig::Node*) {
  return NotYetBuilt();
}

absl::Status CalculatorGraph::Initialize(std::unique_ptr<ValidatedGraphConfig>,
                                         const std::map<std::string, Packet>&) {
  return NotYetBuilt();
}

absl::Status CalculatorGraph::ObserveOutputStream(
    const std::string&, std::function<absl::Status(const Packet&)>, bool) {
  return NotYetBuilt();
}

absl::StatusOr<Packet> CalculatorGraph::GetOutputSidePacket(
    const std::string&) {
  return NotYetBuilt();
}

absl::Status CalculatorGraph::Run(const std::map<std::string, Packet>&) {
  return NotYetBuilt();
}

absl::Status CalculatorGraph::StartRun(
    const std::map<std::string, Packet>& extra_side_packets) {
  return StartRun(extra_side_packets, {});
}

absl::Status CalculatorGraph::StartRun(const std::map<std::string, Packet>&,
                                       const std::map<std::string, Packet>&) {
  return NotYetBuilt();
}

absl::Status CalculatorGraph::WaitUntilIdle() { return NotYetBuilt(); }
absl::Status CalculatorGraph::WaitUntilDone() { return NotYetBuilt(); }
absl::Status CalculatorGraph::WaitForObservedOutput() { return NotYetBuilt(); }
void CalculatorGraph::Cancel() {}
void CalculatorGraph::Pause() {}
void CalculatorGraph::Resume() {}

absl::Status CalculatorGraph::AddPacketToInputStream(const std::string&,
                                                     const Packet&) {
  return NotYetBuilt();
}
absl::Status CalculatorGraph::AddPacketToInputStream(const std::string&,
                                                     Packet&&) {
  return NotYetBuilt();
}
absl::Status CalculatorGraph::CloseInputStream(const std::string&) {
  return NotYetBuilt();
}
absl::Status CalculatorGraph::CloseAllInputStreams() { return NotYetBuilt(); }
absl::Status CalculatorGraph::CloseAllPacketSources() { return NotYetBuilt(); }
bool CalculatorGraph::HasInputStream(const std::string& name) {
  return graph_input_streams_.contains(name);
}
absl::Status CalculatorGraph::SetInputStreamMaxQueueSize(
    const std::string& name, int max_queue_size) {
  graph_input_stream_max_queue_size_[name] = max_queue_size;
  return absl::OkStatus();
}
void CalculatorGraph::SetGraphInputStreamAddMode(GraphInputStreamAddMode mode) {
  MutexLock lock(&full_input_streams_mutex_);
  graph_input_stream_add_mode_ = mode;
}
CalculatorGraph::GraphInputStreamAddMode
CalculatorGraph::GetGraphInputStreamAddMode() const {
  MutexLock lock(&full_input_streams_mutex_);
  return graph_input_stream_add_mode_;
}
int CalculatorGraph::GetMaxInputStreamQueueSize() { return max_queue_size_; }

absl::Status CalculatorGraph::SetServicePacket(const GraphServiceBase& service,
                                               Packet packet) {
  return service_manager_.SetServicePacket(service, std::move(packet));
}

void CalculatorGraph::RecordError(const absl::Status& error) {
  MutexLock lock(&error_mutex_);
  errors_.push_back(error);
  has_error_ = true;
}

bool CalculatorGraph::GetCombinedErrors(const std::string& error_prefix,
                                        absl::Status* error_status) {
  MutexLock lock(&error_mutex_);
  if (errors_.empty()) return false;
  *error_status = tool::CombinedStatus(error_prefix, errors_);
  return true;
}

bool CalculatorGraph::GetCombinedErrors(absl::Status* error_status) {
  return GetCombinedErrors("CalculatorGraph::Run() failed in Run: ",
                           error_status);
}

const CalculatorGraphConfig& CalculatorGraph::Config() const {
  return validated_graph_->Config();
}

absl::Status CalculatorGraph::GetCalculatorProfiles(
    std::vector<CalculatorProfile>*) const {
  return NotYetBuilt();
}

OutputStreamManager* CalculatorGraph::FindOutputStreamManager(
    const std::string&) {
  return nullptr;
}

void CalculatorGraph::UpdateThrottledNodes(InputStreamManager*, bool*) {}
bool CalculatorGraph::IsNodeThrottled(int) { return false; }
bool CalculatorGraph::UnthrottleSources() { return false; }
bool CalculatorGraph::GraphInputStreamsClosed() {
  return num_closed_graph_input_streams_ == graph_input_streams_.size();
}

}  // namespace quorvanta
