// Runs the nodes of a configuration through one SchedulerQueue, without a
// graph: a test and benchmark helper. The driver builds the validated
// configuration, the stream managers and the nodes, and hands every opening
// and invocation to the queue, whose tasks run on the given executor. Sources
// are activated as soon as they open. Graph input streams are fed directly
// through their output stream managers.

#ifndef QUORVANTA_TESTING_SCHEDULER_QUEUE_DRIVER_H_
#define QUORVANTA_TESTING_SCHEDULER_QUEUE_DRIVER_H_

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "glog/logging.h"
#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/calculator_node.h"
#include "quorvanta/framework/counter_factory.h"
#include "quorvanta/framework/deps/mutex.h"
#include "quorvanta/framework/deps/status_macros.h"
#include "quorvanta/framework/executor.h"
#include "quorvanta/framework/input_stream_manager.h"
#include "quorvanta/framework/output_side_packet_impl.h"
#include "quorvanta/framework/output_stream_manager.h"
#include "quorvanta/framework/output_stream_shard.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/port/parse_text_proto.h"
#include "quorvanta/framework/scheduler_queue.h"
#include "quorvanta/framework/scheduler_shared.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/framework/validated_graph_config.h"

namespace quorvanta {
namespace testing_internal {
// Not thread-safe itself: one thread sets up, feeds and waits; the queue's
// tasks run on the executor's threads.
class SchedulerQueueDriver {
 public:
  // `executor` (not owned) outlives the driver.
  explicit SchedulerQueueDriver(Executor* executor) : queue_(&shared_) {
    shared_.error_callback = [this](const absl::Status& error) {
      RecordError(error);
    };
    queue_.SetExecutor(executor);
    queue_.SetIdleCallback([this](bool idle) {
      quorvanta::MutexLock lock(&mutex_);
      idle_ = idle;
      if (idle)
        ++idle_reports_;
      else
        ++busy_reports_;
    });
  }
  ~SchedulerQueueDriver() { WaitUntilIdle(); }

  absl::Status Initialize(const std::string& config_text) {
    QUORVANTA_RETURN_IF_ERROR(validated_.Initialize(
        ParseTextProtoOrDie<CalculatorGraphConfig>(config_text)));
    const auto& inputs = validated_.InputStreamInfos();
    input_managers_ = std::make_unique<InputStreamManager[]>(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
      QUORVANTA_RETURN_IF_ERROR(input_managers_[i].Initialize(
          inputs[i].name, inputs[i].packet_type, inputs[i].back_edge));
    }
    const auto& outputs = validated_.OutputStreamInfos();
    output_managers_ = std::make_unique<OutputStreamManager[]>(outputs.size());
    for (size_t i = 0; i < outputs.size(); ++i) {
      QUORVANTA_RETURN_IF_ERROR(output_managers_[i].Initialize(
          outputs[i].name, outputs[i].packet_type));
    }
    const auto& side_packets = validated_.OutputSidePacketInfos();
    side_packets_ =
        std::make_unique<OutputSidePacketImpl[]>(side_packets.size());
    for (size_t i = 0; i < side_packets.size(); ++i) {
      QUORVANTA_RETURN_IF_ERROR(side_packets_[i].Initialize(
          side_packets[i].name, side_packets[i].packet_type));
    }
    for (int i = 0; i < static_cast<int>(validated_.CalculatorInfos().size());
         ++i) {
      auto node = std::make_unique<CalculatorNode>();
      int buffer_size_hint = -1;
      QUORVANTA_RETURN_IF_ERROR(node->Initialize(
          &validated_,
          NodeTypeInfo::NodeRef(NodeTypeInfo::NodeType::CALCULATOR, i),
          input_managers_.get(), output_managers_.get(), side_packets_.get(),
          &buffer_size_hint, nullptr));
      node->SetSchedulerQueue(&queue_);
      nodes_.push_back(std::move(node));
    }
    return absl::OkStatus();
  }

  // Prepares a run, queues the opening of every node that is ready and,
  // unless `hold` is set, lets the queue submit its tasks.
  absl::Status StartRun(bool hold = false) {
    const auto record_error = [this](absl::Status status) {
      RecordError(status);
    };
    queue_.Reset();
    for (size_t i = 0; i < validated_.OutputStreamInfos().size(); ++i) {
      output_managers_[i].PrepareForRun(record_error);
    }
    for (size_t i = 0; i < validated_.OutputSidePacketInfos().size(); ++i) {
      side_packets_[i].PrepareForRun(record_error);
    }
    std::vector<CalculatorNode*> ready;
    for (auto& node_ptr : nodes_) {
      CalculatorNode* node = node_ptr.get();
      QUORVANTA_RETURN_IF_ERROR(node->PrepareForRun(
          {}, {}, [this, node]() { queue_.AddNodeForOpen(node); },
          [this, node]() {
            node->ActivateNode();
            queue_.AddNode(node, node->GetDefaultCalculatorContext());
          },
          [this, node](CalculatorContext* cc) { queue_.AddNode(node, cc); },
          record_error, &counter_factory_));
      if (node->ReadyForOpen()) ready.push_back(node);
    }
    for (const std::string& name : validated_.Config().input_stream()) {
      Output(name)->PropagateHeader();
      Output(name)->LockIntroData();
    }
    for (CalculatorNode* node : ready) queue_.AddNodeForOpen(node);
    if (!hold) Release();
    return absl::OkStatus();
  }

  // Lets a held queue submit its tasks.
  void Release() {
    queue_.SetRunning(true);
    queue_.SubmitWaitingTasksToExecutor();
  }

  // Adds `packet` to graph input stream `stream`.
  void AddPacket(const std::string& stream, const Packet& packet) {
    OutputStreamManager* manager = Output(stream);
    shard_.SetSpec(manager->Spec());
    const Timestamp bound = packet.Timestamp().NextAllowedInStream();
    shard_.AddPacket(packet);
    manager->PropagateUpdatesToMirrors(bound, &shard_);
  }
  void CloseInput(const std::string& stream) {
    OutputStreamManager* manager = Output(stream);
    shard_.SetSpec(manager->Spec());
    manager->PropagateUpdatesToMirrors(Timestamp::Done(), &shard_);
    manager->Close();
  }

  // Waits until the queue is idle (it may never have been busy).
  void WaitUntilIdle() {
    const auto idle = [this]() {
      mutex_.AssertReaderHeld();
      return idle_;
    };
    quorvanta::MutexLock lock(&mutex_, quorvanta::Condition(&idle));
  }

  // Closes every graph input stream that is still open.
  void CloseInputs() {
    for (const std::string& name : validated_.Config().input_stream()) {
      if (!Output(name)->IsClosed()) CloseInput(name);
    }
  }

  // Closes the graph input streams, waits and cleans up; returns the errors.
  // With an executor that runs tasks only when told, close the inputs and
  // run the tasks first.
  std::vector<absl::Status> FinishRun() {
    CloseInputs();
    WaitUntilIdle();
    std::vector<absl::Status> errors = this->errors();
    queue_.SetRunning(false);
    queue_.CleanupAfterRun();
    for (auto& node : nodes_) {
      node->CleanupAfterRun(errors.empty() ? absl::OkStatus() : errors[0]);
    }
    return errors;
  }

  internal::SchedulerQueue& queue() { return queue_; }
  internal::SchedulerShared& shared() { return shared_; }
  CalculatorNode* node(int i) { return nodes_[i].get(); }
  std::vector<absl::Status> errors() {
    quorvanta::MutexLock lock(&mutex_);
    return errors_;
  }
  int idle_reports() {
    quorvanta::MutexLock lock(&mutex_);
    return idle_reports_;
  }
  int busy_reports() {
    quorvanta::MutexLock lock(&mutex_);
    return busy_reports_;
  }

 private:
  OutputStreamManager* Output(const std::string& stream) {
    const int index = validated_.OutputStreamIndex(stream);
    CHECK_GE(index, 0) << stream;
    return &output_managers_[index];
  }

  void RecordError(const absl::Status& status) {
    quorvanta::MutexLock lock(&mutex_);
    errors_.push_back(status);
    shared_.has_error = true;
  }

  ValidatedGraphConfig validated_;
  std::unique_ptr<InputStreamManager[]> input_managers_;
  std::unique_ptr<OutputStreamManager[]> output_managers_;
  std::unique_ptr<OutputSidePacketImpl[]> side_packets_;
  BasicCounterFactory counter_factory_;
  std::vector<std::unique_ptr<CalculatorNode>> nodes_;
  OutputStreamShard shard_;
  internal::SchedulerShared shared_;
  internal::SchedulerQueue queue_;

  quorvanta::Mutex mutex_;
  bool idle_ ABSL_GUARDED_BY(mutex_) = true;
  int idle_reports_ ABSL_GUARDED_BY(mutex_) = 0;
  int busy_reports_ ABSL_GUARDED_BY(mutex_) = 0;
  std::vector<absl::Status> errors_ ABSL_GUARDED_BY(mutex_);
};
}  // namespace testing_internal
}  // namespace quorvanta
#endif  // QUORVANTA_TESTING_SCHEDULER_QUEUE_DRIVER_H_
