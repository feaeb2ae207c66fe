#ifndef QUORVANTA_FRAMEWORK_CALCULATOR_STATE_H_
#define QUORVANTA_FRAMEWORK_CALCULATOR_STATE_H_

#include <memory>
#include <string>

#include "absl/status/status.h"
#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/collection.h"
#include "quorvanta/framework/counter.h"
#include "quorvanta/framework/counter_factory.h"
#include "quorvanta/framework/graph_service.h"
#include "quorvanta/framework/graph_service_manager.h"
#include "quorvanta/framework/output_side_packet.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/packet_set.h"
#include "quorvanta/framework/tool/options_map.h"

namespace quorvanta {
class ProfilingContext;

// The output side packets of one node, pointing into the graph's array.
using OutputSidePacketSet =
    internal::Collection<OutputSidePacket,
                         internal::CollectionStorage::kStorePointer>;

// The state of one calculator node that lasts as long as the graph: its
// name, id, calculator type, its configuration (a copy, or the caller's when
// given by pointer) and options, the
// profiler, and, for each run, its side packets, counter factory and
// service packets. Owned by the node; every CalculatorContext of the node
// points at it. Written only between runs; read by the node's invocations
// during a run.
class CalculatorState {
 public:
  CalculatorState(const std::string& node_name, int node_id,
                  const std::string& calculator_type,
                  const CalculatorGraphConfig::Node& node_config,
                  std::shared_ptr<ProfilingContext> profiling_context);
  // Reads `node_config`, and its calculator as the calculator type, where it
  // is instead of copying it: it must outlive the state (a graph's nodes
  // read the validated configuration).
  CalculatorState(std::string node_name, int node_id,
                  const CalculatorGraphConfig::Node* node_config,
                  std::shared_ptr<ProfilingContext> profiling_context);
  CalculatorState(const CalculatorState&) = delete;
  CalculatorState& operator=(const CalculatorState&) = delete;
  ~CalculatorState();

  // Forgets the side packets and counter factory of the previous run.
  void ResetBetweenRuns();

  const std::string& NodeName() const { return node_name_; }
  int NodeId() const { return node_id_; }
  const std::string& CalculatorType() const { return *calculator_type_; }
  const CalculatorOptions& Options() const { return node_config_->options(); }
  // The node's options of type T.
  template <class T>
  const T& Options() const {
    return options_.Get<T>();
  }

  std::shared_ptr<ProfilingContext> GetSharedProfilingContext() const {
    return profiling_context_;
  }
  // The profiler without a reference count change; may be null.
  ProfilingContext* GetProfilingContext() const {
    return profiling_context_.get();
  }

  // Side packets of the current run; neither is owned.
  // REQUIRES: the pointer is not null.
  void SetInputSidePackets(const PacketSet* input_side_packets);
  void SetOutputSidePackets(OutputSidePacketSet* output_side_packets);
  // REQUIRES: set for this run.
  const PacketSet& InputSidePackets() const;
  OutputSidePacketSet& OutputSidePackets();

  // The counter factory of the current run; not owned.
  void SetCounterFactory(CounterFactory* counter_factory) {
    counter_factory_ = counter_factory;
  }
  // REQUIRES: a counter factory is set.
  CounterFactory* GetCounterFactory();
  // The factory's counter called NodeName() + "-" + `name`.
  // REQUIRES: a counter factory is set.
  Counter* GetCounter(const std::string& name);

  // Service packets visible to this node.
  absl::Status SetServicePacket(const GraphServiceBase& service, Packet packet);
  // The packet for `service`, or an empty packet.
  Packet GetServicePacket(const GraphServiceBase& service) const {
    return graph_service_manager_.GetServicePacket(service);
  }

 private:
  const std::string node_name_;
  const int node_id_;
  // Set only when the state holds its own copy.
  const std::string owned_calculator_type_;
  const std::string* const calculator_type_;
  // Set only when the state holds its own copy.
  const std::unique_ptr<const CalculatorGraphConfig::Node> owned_config_;
  const CalculatorGraphConfig::Node* const node_config_;
  tool::OptionsMap options_;
  std::shared_ptr<ProfilingContext> profiling_context_;
  GraphServiceManager graph_service_manager_;
  const PacketSet* input_side_packets_ = nullptr;
  OutputSidePacketSet* output_side_packets_ = nullptr;
  CounterFactory* counter_factory_ = nullptr;
};
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_CALCULATOR_STATE_H_
