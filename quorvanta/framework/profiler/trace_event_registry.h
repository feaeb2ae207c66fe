#ifndef QUORVANTA_FRAMEWORK_PROFILER_TRACE_EVENT_REGISTRY_H_
#define QUORVANTA_FRAMEWORK_PROFILER_TRACE_EVENT_REGISTRY_H_

#include <cstddef>
#include <string>
#include <unordered_map>

#include "quorvanta/framework/calculator_profile.pb.h"

namespace quorvanta {
// What the tracer and the trace builder know about one kind of trace event:
// whether it is recorded at all, whether its events belong to calculator
// calls (and are grouped by call in traces), whether they name a stream and a
// packet, and whether their event data is a packet identity that traces
// replace by a dense id. A plain value; the description is documentation
// only.
class TraceEventType {
 public:
  TraceEventType() = default;
  TraceEventType(GraphTrace::EventType event_type, std::string description,
                 bool is_packet_event = false, bool is_stream_event = false,
                 bool id_event_data = true)
      : event_type_(event_type),
        description_(std::move(description)),
        is_packet_event_(is_packet_event),
        is_stream_event_(is_stream_event),
        id_event_data_(id_event_data) {}

  GraphTrace::EventType event_type() const { return event_type_; }
  const std::string& description() const { return description_; }
  bool enabled() const { return enabled_; }
  void set_enabled(bool enabled) { enabled_ = enabled; }
  bool is_packet_event() const { return is_packet_event_; }
  bool is_stream_event() const { return is_stream_event_; }
  bool id_event_data() const { return id_event_data_; }

 private:
  GraphTrace::EventType event_type_ = GraphTrace::UNKNOWN;
  std::string description_;
  bool enabled_ = true;
  bool is_packet_event_ = false;
  bool is_stream_event_ = false;
  bool id_event_data_ = true;
};

// Hashes an event type by its enumeration value.
struct EventTypeHash {
  size_t operator()(GraphTrace::EventType event_type) const {
    return static_cast<size_t>(event_type);
  }
};

// The trace event registry: every GraphTrace::EventType with its
// TraceEventType. Filled by the trace builder (MakeTraceEventRegistry()),
// then only read while events are recorded.
using TraceEventRegistry =
    std::unordered_map<GraphTrace::EventType, TraceEventType, EventTypeHash>;

// A registry holding the 16 event types, all enabled.
TraceEventRegistry MakeTraceEventRegistry();
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_PROFILER_TRACE_EVENT_REGISTRY_H_
