#ifndef QUORVANTA_FRAMEWORK_PROFILER_TRACE_EVENT_H_
#define QUORVANTA_FRAMEWORK_PROFILER_TRACE_EVENT_H_

#include <cstdint>
#include <string>

#include "absl/time/time.h"
#include "quorvanta/framework/calculator_profile.pb.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/timestamp.h"

namespace quorvanta {
// One recorded event of a running graph: a calculator call starting or
// finishing with one of its packets, a node becoming ready or not, an input
// queue filling or throttling, a packet entering the graph. A small plain
// value, copied whole into the tracer's ring buffer; it owns nothing (the
// stream name it points at belongs to the stream and lives as long as the
// graph). The setters return the event so that calls chain.
struct TraceEvent {
  using EventType = GraphTrace::EventType;

  TraceEvent() = default;
  explicit TraceEvent(EventType type) : event_type(type) {}

  TraceEvent& set_event_time(absl::Time time) {
    event_time = time;
    return *this;
  }
  TraceEvent& set_is_finish(bool finish) {
    is_finish = finish;
    return *this;
  }
  TraceEvent& set_input_ts(Timestamp ts) {
    input_ts = ts;
    return *this;
  }
  TraceEvent& set_packet_ts(Timestamp ts) {
    packet_ts = ts;
    return *this;
  }
  TraceEvent& set_node_id(int32_t id) {
    node_id = id;
    return *this;
  }
  // `name` is the stream's own name string; it is not copied.
  TraceEvent& set_stream_id(const std::string* name) {
    stream_id = name;
    return *this;
  }
  TraceEvent& set_thread_id(int32_t id) {
    thread_id = id;
    return *this;
  }
  TraceEvent& set_event_data(int data) {
    event_data = data;
    return *this;
  }
  // Stores the identity of the packet's payload holder, which every copy of
  // the packet shares; 0 for an empty packet.
  TraceEvent& set_packet_data_id(const Packet* packet) {
    event_data = static_cast<int64_t>(
        reinterpret_cast<intptr_t>(packet_internal::GetHolder(*packet)));
    return *this;
  }

  // When the event happened.
  absl::Time event_time = absl::UnixEpoch();
  EventType event_type = GraphTrace::UNKNOWN;
  // False for a start or an input, true for a finish or an output.
  bool is_finish = false;
  // The input timestamp of the calculator call the event belongs to.
  Timestamp input_ts = Timestamp::Unset();
  // The timestamp of the packet the event is about.
  Timestamp packet_ts = Timestamp::Unset();
  // The node's index in the validated graph; -1 when no node is involved.
  int32_t node_id = -1;
  // The stream, by the address of the name string it keeps; not owned.
  const std::string* stream_id = nullptr;
  // The index of the recording thread, filled by the tracer.
  int32_t thread_id = 0;
  // A packet identity (packet events) or a number such as a queue size.
  int64_t event_data = 0;
};
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_PROFILER_TRACE_EVENT_H_
