// The trace events the input stream handlers emit reach the tracer of the
// node's profiler: queueing and readiness.
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/calculator_context_manager.h"
#include "quorvanta/framework/calculator_state.h"
#include "quorvanta/framework/input_stream_manager.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/packet_type.h"
#include "quorvanta/framework/port/parse_text_proto.h"
#include "quorvanta/framework/profiler/graph_profiler.h"
#include "quorvanta/framework/stream_handler/default_input_stream_handler.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/framework/tool/tag_map.h"
#include "quorvanta/framework/validated_graph_config.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace {
// One input stream "in" of node 4 behind a DefaultInputStreamHandler whose
// node state holds a profiler configured by `profiler_config`.
class StreamHandlerTraceTest : public ::testing::Test {
 protected:
  // Wires profiler, stream manager, node state, context manager and handler together in dependency
  // order. A failed ASSERT_OK returns from Init() only, so the calling test would carry on with a
  // half-built fixture.
  void Init(const std::string& profiler_config) {
    ASSERT_OK(validated_.Initialize(ParseTextProtoOrDie<CalculatorGraphConfig>(
        "profiler_config { " + profiler_config + " }")));
    profiler_ = std::make_shared<ProfilingContext>();
    profiler_->Initialize(validated_);
    ASSERT_OK(profiler_->Start(nullptr));
    any_type_.SetAny();
    auto tag_map = tool::TagMap::Create(std::vector<std::string>{"in"});
    ASSERT_OK(tag_map.status());
    auto no_outputs = tool::TagMap::Create(std::vector<std::string>{});
    ASSERT_OK(no_outputs.status());
    ASSERT_OK(manager_.Initialize("in", &any_type_, false));
    // The id 4 and the profiler given here are what the tests later find in the recorded events.
    state_ = std::make_unique<CalculatorState>(
        "sink", 4, "SinkCalculator", CalculatorGraphConfig::Node(), profiler_);
    context_manager_.Initialize(state_.get(), *tag_map, *no_outputs, false);
    handler_ = std::make_unique<DefaultInputStreamHandler>(
        *tag_map, &context_manager_, QuorvantaOptions(), false);
    ASSERT_OK(handler_->InitializeInputStreamManagers(&manager_));
    // The schedule callback only stores the context and runs no calculator, so a test has to clear
    // the inputs itself after an invocation. An error reported by the handler fails the test.
    handler_->PrepareForRun([] {}, [] {},
                            [this](CalculatorContext* cc) { scheduled_ = cc; },
                            [](absl::Status status) { FAIL() << status; });
    // The callback goes through `handler_`, so the handler must be created before this call.
    ASSERT_OK(context_manager_.PrepareForRun([this](CalculatorContext* cc) {
      return handler_->SetupInputShards(&cc->Inputs());
    }));
  }

  void Add(int64_t timestamp) {
    handler_->AddPackets(CollectionItemId(0),
                         {MakePacket<int>(0).At(Timestamp(timestamp))});
  }

  // Copies the recorded events out of the trace buffer, in buffer order. Needs a configuration
  // with tracing enabled, since tracer() is null otherwise.
  std::vector<TraceEvent> Events() {
    std::vector<TraceEvent> events;
    const CircularBuffer<TraceEvent>& buffer =
        profiler_->tracer()->GetTraceBuffer();
    for (auto it = buffer.begin(); it < buffer.end(); ++it) {
      events.push_back(*it);
    }
    return events;
  }

  // Members are destroyed in reverse order, so `handler_` goes before the state, the managers and
  // the packet type that it was set up with.
  ValidatedGraphConfig validated_;
  std::shared_ptr<ProfilingContext> profiler_;
  PacketType any_type_;
  InputStreamManager manager_;
  std::unique_ptr<CalculatorState> state_;
  CalculatorContextManager context_manager_;
  std::unique_ptr<DefaultInputStreamHandler> handler_;
  // The context most recently passed to the schedule callback; null until an invocation is
  // scheduled.
  CalculatorContext* scheduled_ = nullptr;
};

TEST_F(StreamHandlerTraceTest, QueueingIsRecordedWithTheQueueSize) {
  Init("trace_enabled: true");
  Add(5);
  Add(6);
  const std::vector<TraceEvent> events = Events();
  // Two packets give three events: one for the first arrival and two for the second.
  ASSERT_EQ(events.size(), 3u);
  for (const TraceEvent& event : events) {
    EXPECT_EQ(event.event_type, GraphTrace::PACKET_QUEUED);
    EXPECT_EQ(event.node_id, 4);
    EXPECT_EQ(*event.stream_id, "in");
    // Compares addresses, not text: the event refers to the manager's own name string, so that
    // string must outlive any reading of the event.
    EXPECT_EQ(event.stream_id, &manager_.Name());
  }
  // The first arrival finds the queue empty.
  EXPECT_EQ(events[0].input_ts, Timestamp(5));
  EXPECT_EQ(events[0].packet_ts, Timestamp(5));
  EXPECT_EQ(events[0].event_data, 1);
  // The second finds one packet; a second event names the queue head.
  EXPECT_EQ(events[1].packet_ts, Timestamp(6));
  EXPECT_EQ(events[1].event_data, 2);
  EXPECT_EQ(events[2].input_ts, Timestamp(6));
  EXPECT_EQ(events[2].packet_ts, Timestamp(5));
  EXPECT_EQ(events[2].event_data, 2);
}

TEST_F(StreamHandlerTraceTest, ReadinessIsRecorded) {
  // With this configuration the list expected below has no PACKET_QUEUED entry, although Add(5)
  // records one in the test above.
  Init("trace_enabled: true trace_event_types_disabled: 15");
  Add(5);
  Timestamp bound;
  ASSERT_TRUE(handler_->ScheduleInvocations(10, &bound));
  // Nothing ran the scheduled call, so its inputs are released by hand. This relies on the
  // ScheduleInvocations() call above having set `scheduled_`.
  handler_->ClearCurrentInputs(scheduled_);
  // Moving the bound of the only stream to Done() means no further packet can come, which turns
  // the next readiness check into a close.
  handler_->SetNextTimestampBound(CollectionItemId(0), Timestamp::Done());
  ASSERT_TRUE(handler_->ScheduleInvocations(10, &bound));
  std::vector<GraphTrace::EventType> types;
  for (const TraceEvent& event : Events()) {
    EXPECT_EQ(event.node_id, 4);
    types.push_back(event.event_type);
  }
  // The vectors are compared element by element, so the order of the three events is checked as
  // well as their types.
  EXPECT_EQ(types, (std::vector<GraphTrace::EventType>{
                       GraphTrace::READY_FOR_PROCESS, GraphTrace::NOT_READY,
                       GraphTrace::READY_FOR_CLOSE}));
}

TEST_F(StreamHandlerTraceTest, NothingIsRecordedWithoutTracing) {
  Init("enable_profiler: true");
  // Profiling alone creates no tracer. Events() would dereference null here, so the test only
  // checks that queueing and scheduling work without one.
  EXPECT_EQ(profiler_->tracer(), nullptr);
  Add(5);
  Timestamp bound;
  EXPECT_TRUE(handler_->ScheduleInvocations(10, &bound));
}
}  // namespace
}  // namespace quorvanta
