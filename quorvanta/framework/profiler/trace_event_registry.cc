/*
 * Turns a fixed list of event kinds into a hash map keyed by event type, with each row leaning on
 * the constructor defaults of TraceEventType for the flags it leaves out.
 */
#include "quorvanta/framework/profiler/trace_event_registry.h"

namespace quorvanta {
TraceEventRegistry MakeTraceEventRegistry() {
  // (type, description, packet event, stream event, id event data)
  const TraceEventType kTypes[] = {
      {GraphTrace::UNKNOWN, "An uninitialized trace-event."},
      {GraphTrace::OPEN, "A call to Calculator::Open.", true, true},
      {GraphTrace::PROCESS, "A call to Calculator::Process.", true, true},
      {GraphTrace::CLOSE, "A call to Calculator::Close.", true, true},
      {GraphTrace::NOT_READY, "A calculator cannot process packets yet."},
      {GraphTrace::READY_FOR_PROCESS, "A calculator can process packets."},
      {GraphTrace::READY_FOR_CLOSE, "A calculator is done processing packets."},
      {GraphTrace::THROTTLED, "Input is disabled due to max_queue_size."},
      {GraphTrace::UNTHROTTLED, "Input is enabled up to max_queue_size."},
      {GraphTrace::CPU_TASK_USER, "User-time processing packets.", true, true},
      {GraphTrace::CPU_TASK_SYSTEM, "System-time processing packets.", true,
       true},
      {GraphTrace::GPU_TASK, "GPU-time processing packets.", true},
      {GraphTrace::DSP_TASK, "DSP-time processing packets.", true},
      {GraphTrace::TPU_TASK, "TPU-time processing packets.", true},
      {GraphTrace::GPU_CALIBRATION,
       "A time measured by GPU clock and by CPU clock.", true},
      {GraphTrace::PACKET_QUEUED, "An input queue size when a packet arrives.",
       true, true, false},
  };
  TraceEventRegistry registry;
  for (const TraceEventType& type : kTypes) {
    // The key comes from the row itself, so key and value cannot disagree. A second row with the
    // same type would silently replace the first and leave the map one entry short.
    registry[type.event_type()] = type;
  }
  // PACKET_QUEUED alone sets its last flag to false, because its data is a queue size that must
  // stay a plain number.
  return registry;
}
}  // namespace quorvanta
