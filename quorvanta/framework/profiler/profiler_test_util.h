#ifndef QUORVANTA_FRAMEWORK_PROFILER_PROFILER_TEST_UTIL_H_
#define QUORVANTA_FRAMEWORK_PROFILER_PROFILER_TEST_UTIL_H_

// Test-only helpers of the profiler tests: a clock the test moves by hand,
// and a driver that runs calls of one node of a validated graph through
// CalculatorContexts inside GraphProfiler::Scope, as the node does.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "glog/logging.h"
#include "quorvanta/framework/calculator_context.h"
#include "quorvanta/framework/calculator_context_manager.h"
#include "quorvanta/framework/calculator_state.h"
#include "quorvanta/framework/deps/clock.h"
#include "quorvanta/framework/deps/mutex.h"
#include "quorvanta/framework/output_stream_spec.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/profiler/graph_profiler.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/framework/tool/name_util.h"
#include "quorvanta/framework/validated_graph_config.h"

namespace quorvanta {
namespace test_util {
// A clock that stands still until the test sets it. Sleepers wake once the
// time reaches their wake-up time. Thread-safe.
class ManualClock : public Clock {
 public:
  explicit ManualClock(absl::Time start = absl::FromUnixMicros(0))
      : now_(start) {}

  absl::Time TimeNow() override {
    MutexLock lock(&mutex_);
    return now_;
  }
  void Sleep(absl::Duration d) override { SleepUntil(TimeNow() + d); }
  void SleepUntil(absl::Time wakeup_time) override {
    MutexLock lock(&mutex_);
    ++sleepers_;
    ++sleeps_started_;
    changed_.SignalAll();
    while (now_ < wakeup_time) changed_.Wait(&mutex_);
    --sleepers_;
  }

  // Sets the time; wakes the sleepers whose time has come.
  void SetUsec(int64_t usec) {
    MutexLock lock(&mutex_);
    now_ = absl::FromUnixMicros(usec);
    changed_.SignalAll();
  }
  void AdvanceUsec(int64_t usec) {
    MutexLock lock(&mutex_);
    now_ += absl::Microseconds(usec);
    changed_.SignalAll();
  }
  // Waits until `count` sleeps have started in total.
  void WaitForSleepsStarted(int count) {
    MutexLock lock(&mutex_);
    while (sleeps_started_ < count) changed_.Wait(&mutex_);
  }

 private:
  Mutex mutex_;
  CondVar changed_;
  absl::Time now_ ABSL_GUARDED_BY(mutex_);
  int sleepers_ ABSL_GUARDED_BY(mutex_) = 0;
  int sleeps_started_ ABSL_GUARDED_BY(mutex_) = 0;
};

// Plays the part of the node `node_id` of a validated graph for the
// profiler: its state (with the canonical node name and the profiler), its
// context manager, and output stream specs. Call() runs one Open, Process or
// Close inside a GraphProfiler::Scope with the given input packets; the body
// plays the calculator. Not thread-safe.
class ProfiledNode {
 public:
  ProfiledNode(const ValidatedGraphConfig& validated, int node_id,
               std::shared_ptr<ProfilingContext> profiler)
      : profiler_(std::move(profiler)) {
    const CalculatorGraphConfig::Node& node = validated.Config().node(node_id);
    const NodeTypeInfo& info = validated.CalculatorInfos()[node_id];
    input_names_ = info.InputStreamTypes().TagMap()->Names();
    const PacketTypeSet& outputs = info.OutputStreamTypes();
    specs_ = std::vector<OutputStreamSpec>(outputs.NumEntries());
    for (CollectionItemId id = outputs.BeginId(); id < outputs.EndId(); ++id) {
      OutputStreamSpec& spec = specs_[id.value()];
      spec.name = outputs.TagMap()->Names()[id.value()];
      spec.packet_type = &outputs.Get(id);
      spec.error_callback = [](absl::Status status) {
        LOG(FATAL) << "output error: " << status;
      };
    }
    state_ = std::make_unique<CalculatorState>(
        tool::CanonicalNodeName(validated.Config(), node_id), node_id,
        node.calculator(), node, profiler_);
    manager_.Initialize(state_.get(), info.InputStreamTypes().TagMap(),
                        outputs.TagMap(), false);
    CHECK(manager_
              .PrepareForRun([this](CalculatorContext* cc) {
                for (CollectionItemId id = cc->Inputs().BeginId();
                     id < cc->Inputs().EndId(); ++id) {
                  cc->Inputs().Get(id).SetName(&input_names_[id.value()]);
                }
                for (CollectionItemId id = cc->Outputs().BeginId();
                     id < cc->Outputs().EndId(); ++id) {
                  cc->Outputs().Get(id).SetSpec(&specs_[id.value()]);
                }
                return absl::OkStatus();
              })
              .ok());
  }

  CalculatorContext* cc() { return manager_.GetDefaultCalculatorContext(); }
  const std::string& input_name(int index) const { return input_names_[index]; }
  const std::string& output_name(int index) const { return specs_[index].name; }

  // Runs one call of `event_type` at `input_timestamp` with the packets of
  // `inputs` (by input index; the others empty) inside a profiling scope.
  // Returns the packets the body wrote, by output index.
  std::vector<std::vector<Packet>> Call(
      GraphTrace::EventType event_type, Timestamp input_timestamp,
      const std::map<int, Packet>& inputs,
      const std::function<void(CalculatorContext*)>& body) {
    CalculatorContext* context = cc();
    for (CollectionItemId id = context->Inputs().BeginId();
         id < context->Inputs().EndId(); ++id) {
      auto it = inputs.find(id.value());
      context->Inputs().Get(id).AddPacket(
          it == inputs.end() ? Packet() : Packet(it->second), false);
    }
    for (CollectionItemId id = context->Outputs().BeginId();
         id < context->Outputs().EndId(); ++id) {
      context->Outputs().Get(id).Reset(Timestamp::PreStream(), false);
    }
    manager_.PushInputTimestampToContext(context, input_timestamp);
    {
      GraphProfiler::Scope scope(event_type, context, profiler_.get());
      body(context);
    }
    manager_.PopInputTimestampFromContext(context);
    std::vector<std::vector<Packet>> written;
    for (CollectionItemId id = context->Outputs().BeginId();
         id < context->Outputs().EndId(); ++id) {
      const std::list<Packet>& queue =
          *context->Outputs().Get(id).OutputQueue();
      written.emplace_back(queue.begin(), queue.end());
    }
    for (InputStreamShard& input : context->Inputs()) {
      input.ClearCurrentPacket();
    }
    return written;
  }

 private:
  std::shared_ptr<ProfilingContext> profiler_;
  std::vector<std::string> input_names_;
  std::vector<OutputStreamSpec> specs_;
  std::unique_ptr<CalculatorState> state_;
  CalculatorContextManager manager_;
};
}  // namespace test_util
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_PROFILER_PROFILER_TEST_UTIL_H_
