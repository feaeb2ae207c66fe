#ifndef QUORVANTA_FRAMEWORK_CALCULATOR_CONTEXT_H_
#define QUORVANTA_FRAMEWORK_CALCULATOR_CONTEXT_H_

#include <memory>
#include <string>

#include "absl/status/status.h"
#include "glog/logging.h"
#include "quorvanta/framework/calculator_state.h"
#include "quorvanta/framework/collection.h"
#include "quorvanta/framework/counter.h"
#include "quorvanta/framework/counter_factory.h"
#include "quorvanta/framework/deps/ring_buffer.h"
#include "quorvanta/framework/graph_service.h"
#include "quorvanta/framework/input_stream.h"
#include "quorvanta/framework/input_stream_shard.h"
#include "quorvanta/framework/output_stream.h"
#include "quorvanta/framework/output_stream_shard.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/packet_set.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/framework/tool/tag_map.h"

namespace quorvanta {
class CalculatorContextManager;

// The input streams of a calculator as seen through the base class.
using InputStreamSet = internal::Collection<InputStream*>;
// The output streams of a calculator as seen through the base class.
using OutputStreamSet = internal::Collection<OutputStream*>;

// What a calculator's Open, Process and Close are given: the node's state
// (name, options, side packets, counters, services) and the input and output
// stream shards of one invocation, the invocation's input timestamp and, in
// Close, the graph's status. Contexts are owned by the node's
// CalculatorContextManager, which reuses them between invocations.
// Not thread-safe: one invocation uses a context at a time.
class CalculatorContext {
 public:
  // `calculator_state` is not owned and must outlive the context. The shard
  // collections are built over the two tag maps.
  CalculatorContext(CalculatorState* calculator_state,
                    std::shared_ptr<tool::TagMap> input_tag_map,
                    std::shared_ptr<tool::TagMap> output_tag_map);
  CalculatorContext(const CalculatorContext&) = delete;
  CalculatorContext& operator=(const CalculatorContext&) = delete;
  ~CalculatorContext();

  // The operations forwarded to the node's state below require a state.
  const std::string& CalculatorType() const;
  const CalculatorOptions& Options() const;
  // The node's options of type T.
  template <class T>
  const T& Options() const {
    return state().Options<T>();
  }
  const std::string& NodeName() const;
  int NodeId() const;
  // The counter called NodeName() + "-" + `name`. Look it up once and keep
  // the pointer; it lives as long as the graph's counter factory.
  Counter* GetCounter(const std::string& name);
  CounterFactory* GetCounterFactory();
  // The packet of `service` given to this node, or an empty packet.
  Packet GetServicePacket(const GraphServiceBase& service) const;

  const PacketSet& InputSidePackets() const;
  OutputSidePacketSet& OutputSidePackets();

  // The input and output shards of this invocation.
  InputStreamShardSet& Inputs() { return inputs_; }
  const InputStreamShardSet& Inputs() const { return inputs_; }
  OutputStreamShardSet& Outputs() { return outputs_; }
  const OutputStreamShardSet& Outputs() const { return outputs_; }
  // The same streams through their base classes; built on the first call.
  InputStreamSet& InputStreams();
  OutputStreamSet& OutputStreams();

  // The input timestamp of the current invocation; Timestamp::Unset() when
  // the context carries none.
  Timestamp InputTimestamp() const {
    return input_timestamps_.empty() ? Timestamp::Unset()
                                     : input_timestamps_.front();
  }

  // Declares `offset` on every output stream. Allowed only in Open.
  void SetOffset(TimestampDiff offset);

  // The graph's status, for Close: OK, or the error that ends the run.
  const absl::Status& GraphStatus() const { return graph_status_; }

  // The graph's profiler; may be null. Inline: the per-packet trace hooks
  // read it to find out that nothing is recorded.
  ProfilingContext* GetProfilingContext() const {
    return calculator_state_ != nullptr
               ? calculator_state_->GetProfilingContext()
               : nullptr;
  }

 private:
  // The runtime drives the input timestamps and graph status through the
  // context manager.
  friend class CalculatorContextManager;

  const CalculatorState& state() const;
  CalculatorState& state();

  bool HasInputTimestamp() const { return !input_timestamps_.empty(); }
  int NumberOfTimestamps() const {
    return static_cast<int>(input_timestamps_.size());
  }
  void PushInputTimestamp(Timestamp input_timestamp) {
    input_timestamps_.push_back(input_timestamp);
  }
  // REQUIRES: the context carries an input timestamp.
  void PopInputTimestamp() {
    CHECK(!input_timestamps_.empty());
    input_timestamps_.pop_front();
  }
  void SetGraphStatus(const absl::Status& status) { graph_status_ = status; }

  CalculatorState* calculator_state_;
  InputStreamShardSet inputs_;
  OutputStreamShardSet outputs_;
  std::unique_ptr<InputStreamSet> input_streams_;
  std::unique_ptr<OutputStreamSet> output_streams_;
  RingBuffer<Timestamp> input_timestamps_;
  absl::Status graph_status_;
};
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_CALCULATOR_CONTEXT_H_
