/*
 * Compares the built registry with a separately written table of expected flags, so a flag changed
 * on one side alone makes the test fail.
 */
#include "quorvanta/framework/profiler/trace_event_registry.h"

#include "gtest/gtest.h"

namespace quorvanta {
namespace {
struct TypeCase {
  GraphTrace::EventType type;
  bool packet_event;
  bool stream_event;
  bool id_event_data;
};

TEST(TraceEventRegistryTest, HoldsEveryTypeEnabledWithItsKind) {
  // Flags are written out even where the registry relies on defaults, so a changed constructor
  // default shows up here too. GPU_TASK, for instance, passes one flag there and expects true,
  // false, true.
  const TypeCase kCases[] = {
      {GraphTrace::UNKNOWN, false, false, true},
      {GraphTrace::OPEN, true, true, true},
      {GraphTrace::PROCESS, true, true, true},
      {GraphTrace::CLOSE, true, true, true},
      {GraphTrace::NOT_READY, false, false, true},
      {GraphTrace::READY_FOR_PROCESS, false, false, true},
      {GraphTrace::READY_FOR_CLOSE, false, false, true},
      {GraphTrace::THROTTLED, false, false, true},
      {GraphTrace::UNTHROTTLED, false, false, true},
      {GraphTrace::CPU_TASK_USER, true, true, true},
      {GraphTrace::CPU_TASK_SYSTEM, true, true, true},
      {GraphTrace::GPU_TASK, true, false, true},
      {GraphTrace::DSP_TASK, true, false, true},
      {GraphTrace::TPU_TASK, true, false, true},
      {GraphTrace::GPU_CALIBRATION, true, false, true},
      {GraphTrace::PACKET_QUEUED, true, true, false},
  };
  const TraceEventRegistry registry = MakeTraceEventRegistry();
  // The loop below looks up only the types it lists; the size check catches an additional one.
  EXPECT_EQ(registry.size(), 16u);
  for (const TypeCase& test_case : kCases) {
    // Names the event type in a failure message, as the loop reports the same lines for each case.
    SCOPED_TRACE(GraphTrace::EventType_Name(test_case.type));
    // at() throws for a missing type, whereas operator[] would insert a default entry and does not
    // compile on a const map.
    const TraceEventType& type = registry.at(test_case.type);
    EXPECT_EQ(type.event_type(), test_case.type);
    EXPECT_TRUE(type.enabled());
    EXPECT_EQ(type.is_packet_event(), test_case.packet_event);
    EXPECT_EQ(type.is_stream_event(), test_case.stream_event);
    EXPECT_EQ(type.id_event_data(), test_case.id_event_data);
    EXPECT_FALSE(type.description().empty());
  }
  EXPECT_EQ(registry.at(GraphTrace::OPEN).description(),
            "A call to Calculator::Open.");
}
}  // namespace
}  // namespace quorvanta
