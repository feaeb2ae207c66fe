#ifndef QUORVANTA_FRAMEWORK_PROFILER_GRAPH_TRACER_H_
#define QUORVANTA_FRAMEWORK_PROFILER_GRAPH_TRACER_H_

#include <cstdint>

#include "absl/time/time.h"
#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/calculator_profile.pb.h"
#include "quorvanta/framework/profiler/circular_buffer.h"
#include "quorvanta/framework/profiler/trace_builder.h"
#include "quorvanta/framework/profiler/trace_event.h"
#include "quorvanta/framework/profiler/trace_event_registry.h"
#include "quorvanta/framework/timestamp.h"

namespace quorvanta {
class CalculatorContext;

// Records the events of a running graph into a fixed-size ring buffer that
// keeps the most recent GetTraceLogCapacity() events, and builds GraphTrace
// messages from time windows of it. Exists only when tracing is configured;
// created and owned by the graph's profiler.
// Thread-safe for recording: LogEvent(), LogInputEvents() and
// LogOutputEvents() may run on any thread concurrently, without a lock or an
// allocation. TimestampAfter() may run concurrently with them; GetTrace() and
// GetLog() too, but only one of those two at a time.
class GraphTracer {
 public:
  explicit GraphTracer(const ProfilerConfig& profiler_config);
  GraphTracer(const GraphTracer&) = delete;
  GraphTracer& operator=(const GraphTracer&) = delete;
  ~GraphTracer();

  // trace_log_interval_usec, or 500 ms when it is 0 (-1 µs turns periodic
  // trace log writing off).
  absl::Duration GetTraceLogInterval() const;
  // trace_log_capacity, or 20000 when it is not positive.
  int64_t GetTraceLogCapacity() const;

  // The registry of event types; change it only before recording starts.
  TraceEventRegistry* trace_event_registry();

  // Records `event` with the calling thread's index, unless its type is
  // disabled.
  void LogEvent(TraceEvent event);
  // Records one start event per input packet of the call in `context`.
  void LogInputEvents(GraphTrace::EventType event_type,
                      const CalculatorContext* context, absl::Time event_time);
  // Records one finish event per packet the call in `context` emitted.
  void LogOutputEvents(GraphTrace::EventType event_type,
                       const CalculatorContext* context, absl::Time event_time);

  // One more than the largest input timestamp of the events before
  // `begin_time`; Timestamp::Min() + 1 when there is none.
  Timestamp TimestampAfter(absl::Time begin_time) const;

  // The grouped calculator calls of the events in [begin, end).
  void GetTrace(absl::Time begin, absl::Time end, GraphTrace* result);
  // One entry per event in [begin, end).
  void GetLog(absl::Time begin, absl::Time end, GraphTrace* result);

  const CircularBuffer<TraceEvent>& GetTraceBuffer() const { return events_; }

 private:
  const ProfilerConfig config_;
  CircularBuffer<TraceEvent> events_;
  TraceBuilder builder_;
  // Read while recording: the builder's registry.
  TraceEventRegistry* const registry_;
};
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_PROFILER_GRAPH_TRACER_H_
