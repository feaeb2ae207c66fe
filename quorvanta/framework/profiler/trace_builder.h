#ifndef QUORVANTA_FRAMEWORK_PROFILER_TRACE_BUILDER_H_
#define QUORVANTA_FRAMEWORK_PROFILER_TRACE_BUILDER_H_

#include <memory>

#include "absl/time/time.h"
#include "quorvanta/framework/calculator_profile.pb.h"
#include "quorvanta/framework/profiler/circular_buffer.h"
#include "quorvanta/framework/profiler/trace_event.h"
#include "quorvanta/framework/profiler/trace_event_registry.h"
#include "quorvanta/framework/timestamp.h"

namespace quorvanta {
// Turns the recorded events of one time window into a GraphTrace: times and
// timestamps relative to bases fixed by the first window, stream names and
// packet identities replaced by small dense ids, and either one entry per
// event (an event log) or one entry per calculator call whose input packets
// carry the times they were produced and taken. Ids and bases accumulate over
// the life of the builder; the per-window tables are emptied by Clear().
// Owned by the tracer. Not thread-safe: one capture at a time; the buffer it
// reads may be appended to meanwhile.
class TraceBuilder {
 public:
  TraceBuilder();
  TraceBuilder(const TraceBuilder&) = delete;
  TraceBuilder& operator=(const TraceBuilder&) = delete;
  ~TraceBuilder();

  // The registry of event types, filled at construction.
  TraceEventRegistry* trace_event_registry();

  // One more than the largest input timestamp of the readable events before
  // the first event at or after `begin_time`; Timestamp::Min() + 1 when
  // there is none.
  static Timestamp TimestampAfter(const CircularBuffer<TraceEvent>& buffer,
                                  absl::Time begin_time);

  // Fills `result` (cleared first) with the grouped calculator calls of the
  // events in [begin, end).
  void CreateTrace(const CircularBuffer<TraceEvent>& buffer, absl::Time begin,
                   absl::Time end, GraphTrace* result);
  // Fills `result` (cleared first) with one entry per event in [begin, end).
  void CreateLog(const CircularBuffer<TraceEvent>& buffer, absl::Time begin,
                 absl::Time end, GraphTrace* result);
  // Forgets the events of the last window; ids and bases stay.
  void Clear();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_PROFILER_TRACE_BUILDER_H_
