/*
 * Stores the events of a running graph in a buffer and builds traces or logs from it for a span of
 * time. Input and output packets of a node call are turned into events that pass through one
 * filter, LogEvent, before they are stored. The filter is the builder's own registry of event
 * types, with the types disabled by the configuration switched off at construction. Reading goes
 * through that same builder, which is cleared after each result.
 */
#include "quorvanta/framework/profiler/graph_tracer.h"

#include <atomic>

#include "quorvanta/framework/calculator_context.h"

namespace quorvanta {
namespace {
constexpr int64_t kDefaultTraceLogCapacity = 20000;
constexpr double kSpareFactor = 0.25;

// The index of the calling thread, assigned on its first event from a
// process-wide counter.
int32_t ThreadIndex() {
  // The counter is shared by all tracers in the process, so a thread keeps one index across them.
  // Indexes run from 0 in order of first use and are not reused when a thread ends.
  static std::atomic<int32_t> next_index{0};
  thread_local const int32_t index = next_index.fetch_add(1);
  return index;
}

int64_t CapacityOf(const ProfilerConfig& config) {
  // Zero, the unset value, and negative capacities both select the default of 20000 events.
  return config.trace_log_capacity() > 0 ? config.trace_log_capacity()
                                         : kDefaultTraceLogCapacity;
}
}  // namespace

// The capacity is read from config_ and the registry is taken from builder_, so each must be
// declared before the member that uses it.
GraphTracer::GraphTracer(const ProfilerConfig& profiler_config)
    : config_(profiler_config),
      events_(static_cast<size_t>(CapacityOf(config_)), kSpareFactor),
      registry_(builder_.trace_event_registry()) {
  for (int type : config_.trace_event_types_disabled()) {
    // Values that name no event type have no entry and are ignored.
    auto found = registry_->find(static_cast<GraphTrace::EventType>(type));
    if (found != registry_->end()) found->second.set_enabled(false);
  }
}

GraphTracer::~GraphTracer() = default;

absl::Duration GraphTracer::GetTraceLogInterval() const {
  // Only zero selects the default. A negative setting passes through as a negative duration, so -1
  // yields -1 µs.
  return config_.trace_log_interval_usec() != 0
             ? absl::Microseconds(config_.trace_log_interval_usec())
             : absl::Milliseconds(500);
}

int64_t GraphTracer::GetTraceLogCapacity() const { return CapacityOf(config_); }

TraceEventRegistry* GraphTracer::trace_event_registry() { return registry_; }

void GraphTracer::LogEvent(TraceEvent event) {
  auto found = registry_->find(event.event_type);
  // Unknown and disabled types are dropped before a thread index is requested, so a thread whose
  // events are all dropped uses up no index.
  if (found == registry_->end() || !found->second.enabled()) return;
  event.thread_id = ThreadIndex();
  events_.push_back(event);
}

void GraphTracer::LogInputEvents(GraphTrace::EventType event_type,
                                 const CalculatorContext* context,
                                 absl::Time event_time) {
  const InputStreamShardSet& inputs = context->Inputs();
  for (CollectionItemId id = inputs.BeginId(); id < inputs.EndId(); ++id) {
    const InputStreamShard& input = inputs.Get(id);
    const Packet& packet = input.Value();
    // An empty packet means the stream had nothing at this timestamp; a call whose inputs are all
    // empty logs no event here.
    if (packet.IsEmpty()) continue;
    LogEvent(TraceEvent(event_type)
                 .set_event_time(event_time)
                 .set_is_finish(false)
                 .set_input_ts(context->InputTimestamp())
                 .set_node_id(context->NodeId())
                 .set_stream_id(&input.Name())
                 .set_packet_ts(packet.Timestamp())
                 .set_packet_data_id(&packet));
  }
}

void GraphTracer::LogOutputEvents(GraphTrace::EventType event_type,
                                  const CalculatorContext* context,
                                  absl::Time event_time) {
  // Reads the output queues, so it must run while the emitted packets are still in them.
  const OutputStreamShardSet& outputs = context->Outputs();
  Timestamp call_ts = Timestamp::Unset();
  if (context->Inputs().NumEntries() > 0) {
    call_ts = context->InputTimestamp();
  } else {
    // A source has no input timestamp: its call is named by what it emitted.
    for (CollectionItemId id = outputs.BeginId();
         id < outputs.EndId() && call_ts == Timestamp::Unset(); ++id) {
      // The first packet with a set timestamp names the call: with an empty first stream and a
      // packet at 7 on the second, call_ts is 7. The break leaves the inner loop and the outer
      // condition then ends the search.
      for (const Packet& packet : *outputs.Get(id).OutputQueue()) {
        if (packet.Timestamp() != Timestamp::Unset()) {
          call_ts = packet.Timestamp();
          break;
        }
      }
    }
  }
  for (CollectionItemId id = outputs.BeginId(); id < outputs.EndId(); ++id) {
    const OutputStreamShard& output = outputs.Get(id);
    // One event per packet, all with the same call timestamp: streams holding two and one packets
    // give three events.
    for (const Packet& packet : *output.OutputQueue()) {
      LogEvent(TraceEvent(event_type)
                   .set_event_time(event_time)
                   .set_is_finish(true)
                   .set_input_ts(call_ts)
                   .set_node_id(context->NodeId())
                   .set_stream_id(&output.Name())
                   .set_packet_ts(packet.Timestamp())
                   .set_packet_data_id(&packet));
    }
  }
}

Timestamp GraphTracer::TimestampAfter(absl::Time begin_time) const {
  return TraceBuilder::TimestampAfter(events_, begin_time);
}

void GraphTracer::GetTrace(absl::Time begin, absl::Time end,
                           GraphTrace* result) {
  builder_.CreateTrace(events_, begin, end, result);
  // Clearing keeps state gathered for this window out of the next result. The stored events are
  // not cleared here.
  builder_.Clear();
}

void GraphTracer::GetLog(absl::Time begin, absl::Time end, GraphTrace* result) {
  builder_.CreateLog(events_, begin, end, result);
  builder_.Clear();
}
}  // namespace quorvanta
