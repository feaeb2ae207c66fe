/*
 * Logs hand-made events into a GraphTracer and checks the GraphTrace built from them, as grouped
 * calls through GetTrace() and as a flat log through GetLog(). Event times, timestamps and packet
 * identities are given explicitly, so each relative time and dense id can be worked out by hand.
 * Captures within one test share the tracer, so ids and bases fixed by the first one show up in
 * the next.
 */
#include "quorvanta/framework/profiler/trace_builder.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/calculator_profile.pb.h"
#include "quorvanta/framework/profiler/graph_tracer.h"
#include "quorvanta/framework/timestamp.h"

namespace quorvanta {
namespace {
using ::testing::ElementsAre;

absl::Time Usec(int64_t usec) { return absl::FromUnixMicros(usec); }

class TraceBuilderTest : public ::testing::Test {
 protected:
  // A packet event of a calculator call or of a packet added to the graph
  // (node -1).
  void Packet(GraphTrace::EventType type, bool finish, int node,
              int64_t input_ts, const std::string* stream, int64_t packet_ts,
              int64_t identity, int64_t usec) {
    // `finish` decides the side: true records a packet emitted by the node, false one taken by it.
    tracer_.LogEvent(TraceEvent(type)
                         .set_event_time(Usec(usec))
                         .set_is_finish(finish)
                         .set_node_id(node)
                         .set_input_ts(Timestamp(input_ts))
                         .set_stream_id(stream)
                         .set_packet_ts(Timestamp(packet_ts))
                         .set_event_data(static_cast<int>(identity)));
  }

  // The window is half-open, so an event at exactly `end` is left for the next capture.
  GraphTrace Trace(int64_t begin, int64_t end) {
    GraphTrace trace;
    tracer_.GetTrace(Usec(begin), Usec(end), &trace);
    return trace;
  }
  GraphTrace Log(int64_t begin, int64_t end) {
    GraphTrace trace;
    tracer_.GetLog(Usec(begin), Usec(end), &trace);
    return trace;
  }

  // Names as the streams keep them: an output's and an input's own string.
  const std::string in_ = "in";
  // Same text as `in_` at another address, which shows that stream ids follow the text and not the
  // pointer.
  const std::string in_at_node_ = "in";
  const std::string out_ = "out";
  const std::string out2_ = "out2";
  const std::string out3_ = "out3";
  const std::string in2_ = "in2";
  // Declared after the strings, so it is destroyed before the names its events point to. Each test
  // gets a new fixture and so starts without ids or bases.
  GraphTracer tracer_{ProfilerConfig{}};
};

TEST_F(TraceBuilderTest, EmptyFirstCaptureFixesBothBasesAtZero) {
  GraphTrace trace = Trace(0, 100);
  EXPECT_EQ(trace.base_time(), 0);
  EXPECT_EQ(trace.base_timestamp(), 0);
  // The empty name holds id 0 before any event has been seen.
  EXPECT_THAT(trace.stream_name(), ElementsAre(""));
  EXPECT_EQ(trace.calculator_trace_size(), 0);
  Packet(GraphTrace::PROCESS, true, -1, 50, &in_, 50, 7, 1000);
  trace = Trace(100, 2000);
  EXPECT_EQ(trace.base_time(), 0);
  EXPECT_EQ(trace.base_timestamp(), 0);
  ASSERT_EQ(trace.calculator_trace_size(), 1);
  // Had this capture set the bases, both values would be 0. The full 1000 and 50 show that the
  // empty capture had already fixed them at zero.
  EXPECT_EQ(trace.calculator_trace(0).finish_time(), 1000);
  EXPECT_EQ(trace.calculator_trace(0).input_timestamp(), 50);
}

TEST_F(TraceBuilderTest, GraphInputPacketConsumedByProcess) {
  // The packet in@100 is added at 1000 µs; node 0 takes it at 1500 µs and
  // emits out@100 at 1600 µs.
  Packet(GraphTrace::PROCESS, true, -1, 100, &in_, 100, 7, 1000);
  // Names the stream through the other string, yet must still pair with the event above: the text,
  // packet timestamp and event type agree.
  Packet(GraphTrace::PROCESS, false, 0, 100, &in_at_node_, 100, 7, 1500);
  Packet(GraphTrace::PROCESS, true, 0, 100, &out_, 100, 8, 1600);
  const GraphTrace trace = Trace(0, 5000);
  EXPECT_EQ(trace.base_time(), 1000);
  EXPECT_EQ(trace.base_timestamp(), 100);
  EXPECT_THAT(trace.stream_name(), ElementsAre("", "in", "out"));
  // The two node ids, -1 and 0, make separate calls although timestamp and event type are equal.
  ASSERT_EQ(trace.calculator_trace_size(), 2);

  const GraphTrace::CalculatorTrace& added = trace.calculator_trace(0);
  EXPECT_EQ(added.node_id(), -1);
  EXPECT_EQ(added.event_type(), GraphTrace::PROCESS);
  // 1000 - 1000, as the addition is the earliest event and sets the base.
  EXPECT_EQ(added.finish_time(), 0);
  EXPECT_FALSE(added.has_start_time());
  ASSERT_EQ(added.output_trace_size(), 1);
  EXPECT_EQ(added.output_trace(0).stream_id(), 1);
  // Identity 7 is the first nonzero one seen and becomes 1; identity 8 becomes 2 below.
  EXPECT_EQ(added.output_trace(0).event_data(), 1);

  const GraphTrace::CalculatorTrace& call = trace.calculator_trace(1);
  EXPECT_EQ(call.node_id(), 0);
  EXPECT_EQ(call.input_timestamp(), 0);
  EXPECT_EQ(call.start_time(), 500);
  EXPECT_EQ(call.finish_time(), 600);
  ASSERT_EQ(call.input_trace_size(), 1);
  const GraphTrace::StreamTrace& input = call.input_trace(0);
  EXPECT_EQ(input.stream_id(), 1);
  EXPECT_EQ(input.packet_timestamp(), 0);
  EXPECT_EQ(input.start_time(), 0);     // when the packet was added
  EXPECT_EQ(input.finish_time(), 500);  // when the call took it
  EXPECT_EQ(input.event_data(), 1);     // the same packet as the added one
  ASSERT_EQ(call.output_trace_size(), 1);
  EXPECT_EQ(call.output_trace(0).stream_id(), 2);
  EXPECT_EQ(call.output_trace(0).event_data(), 2);
  // Only inputs are paired with a producer, so an output carries no times of its own.
  EXPECT_FALSE(call.output_trace(0).has_start_time());
}

TEST_F(TraceBuilderTest, CallWithTwoInputsAndThreeOutputsIsOneEntry) {
  // The five events share node, input timestamp and type, hence one entry. Their times are out of
  // order, so taking the first event instead of the earliest would fail.
  Packet(GraphTrace::PROCESS, false, 3, 10, &in_, 10, 1, 200);
  Packet(GraphTrace::PROCESS, false, 3, 10, &in2_, 10, 2, 190);
  Packet(GraphTrace::PROCESS, true, 3, 10, &out_, 10, 3, 300);
  Packet(GraphTrace::PROCESS, true, 3, 10, &out2_, 10, 4, 290);
  // The packet timestamp 11 differs from the input timestamp 10; grouping looks at the latter, so
  // this output stays in the call.
  Packet(GraphTrace::PROCESS, true, 3, 10, &out3_, 11, 5, 310);
  const GraphTrace trace = Trace(0, 1000);
  ASSERT_EQ(trace.calculator_trace_size(), 1);
  const GraphTrace::CalculatorTrace& call = trace.calculator_trace(0);
  EXPECT_EQ(call.input_trace_size(), 2);
  EXPECT_EQ(call.output_trace_size(), 3);
  EXPECT_EQ(call.start_time(), 0);     // 190 - 190
  EXPECT_EQ(call.finish_time(), 100);  // 290 - 190
  // Producers outside the window: the inputs have no start time.
  EXPECT_FALSE(call.input_trace(0).has_start_time());
  // 11 less the base timestamp 10.
  EXPECT_EQ(call.output_trace(2).packet_timestamp(), 1);
}

TEST_F(TraceBuilderTest, ReadinessEventIsAnEntryOfItsOwn) {
  // No input timestamp is set, so the entry must lack that field instead of showing an offset from
  // an unset value.
  tracer_.LogEvent(TraceEvent(GraphTrace::READY_FOR_PROCESS)
                       .set_node_id(2)
                       .set_event_time(Usec(40)));
  const GraphTrace trace = Trace(0, 1000);
  ASSERT_EQ(trace.calculator_trace_size(), 1);
  const GraphTrace::CalculatorTrace& entry = trace.calculator_trace(0);
  EXPECT_EQ(entry.node_id(), 2);
  EXPECT_EQ(entry.event_type(), GraphTrace::READY_FOR_PROCESS);
  // 40 - 40: the only event sets the base. It is not a finish event, so its time goes into the
  // start field.
  EXPECT_EQ(entry.start_time(), 0);
  EXPECT_TRUE(entry.has_thread_id());
  EXPECT_FALSE(entry.has_finish_time());
  EXPECT_FALSE(entry.has_input_timestamp());
  EXPECT_EQ(entry.input_trace_size(), 0);
  EXPECT_EQ(entry.output_trace_size(), 0);
}

TEST_F(TraceBuilderTest, QueueSizesStayRawAndPacketIdentitiesBecomeDense) {
  tracer_.LogEvent(TraceEvent(GraphTrace::PACKET_QUEUED)
                       .set_event_time(Usec(10))
                       .set_node_id(1)
                       .set_input_ts(Timestamp(5))
                       .set_packet_ts(Timestamp(5))
                       .set_stream_id(&in_)
                       .set_event_data(3));
  Packet(GraphTrace::OPEN, true, 1, 0, &out_, 0, 123456, 20);
  // Identity 0 means no packet and must keep id 0, even though another identity was numbered
  // before it.
  Packet(GraphTrace::OPEN, true, 1, 0, &out2_, 0, 0, 20);
  const GraphTrace trace = Log(0, 100);
  ASSERT_EQ(trace.calculator_trace_size(), 3);
  ASSERT_EQ(trace.calculator_trace(0).input_trace_size(), 1);
  EXPECT_EQ(trace.calculator_trace(0).input_trace(0).event_data(), 3);
  ASSERT_EQ(trace.calculator_trace(1).output_trace_size(), 1);
  // 123456 is the first identity to be numbered. The queue size 3 logged before it takes up no id,
  // because it is not an identity.
  EXPECT_EQ(trace.calculator_trace(1).output_trace(0).event_data(), 1);
  ASSERT_EQ(trace.calculator_trace(2).output_trace_size(), 1);
  EXPECT_EQ(trace.calculator_trace(2).output_trace(0).event_data(), 0);
}

TEST_F(TraceBuilderTest, EventLogListsEveryEventInOrder) {
  Packet(GraphTrace::PROCESS, false, 0, 100, &in_, 100, 7, 1500);
  Packet(GraphTrace::PROCESS, true, 0, 100, &out_, 100, 8, 1600);
  tracer_.LogEvent(TraceEvent(GraphTrace::NOT_READY)
                       .set_node_id(0)
                       .set_event_time(Usec(1700)));
  const GraphTrace trace = Log(0, 5000);
  EXPECT_EQ(trace.base_time(), 1500);
  ASSERT_EQ(trace.calculator_trace_size(), 3);
  EXPECT_EQ(trace.calculator_trace(0).start_time(), 0);
  EXPECT_FALSE(trace.calculator_trace(0).has_finish_time());
  ASSERT_EQ(trace.calculator_trace(0).input_trace_size(), 1);
  // The log does no pairing, so the time is found only on the entry and not on its input.
  EXPECT_FALSE(trace.calculator_trace(0).input_trace(0).has_finish_time());
  EXPECT_EQ(trace.calculator_trace(1).finish_time(), 100);
  EXPECT_EQ(trace.calculator_trace(1).output_trace_size(), 1);
  EXPECT_EQ(trace.calculator_trace(2).event_type(), GraphTrace::NOT_READY);
  // The log path numbers streams as it writes the entries, in the order in which they are first
  // used.
  EXPECT_THAT(trace.stream_name(), ElementsAre("", "in", "out"));
}

TEST_F(TraceBuilderTest, IdsAndBasesLastAcrossCaptures) {
  // Fixes the base time at 100 and the base timestamp at 10, and gives "out" and identity 9 the id
  // 1 each.
  Packet(GraphTrace::PROCESS, true, 0, 10, &out_, 10, 9, 100);
  GraphTrace first = Trace(0, 200);
  EXPECT_THAT(first.stream_name(), ElementsAre("", "out"));
  Packet(GraphTrace::PROCESS, true, 0, 20, &out2_, 20, 10, 300);
  Packet(GraphTrace::PROCESS, true, 0, 30, &out_, 30, 9, 310);
  GraphTrace second = Trace(200, 400);
  // Bases taken from the second window alone would be 300 and 20.
  EXPECT_EQ(second.base_time(), 100);
  EXPECT_EQ(second.base_timestamp(), 10);
  EXPECT_THAT(second.stream_name(), ElementsAre("", "out", "out2"));
  ASSERT_EQ(second.calculator_trace_size(), 2);
  // "out2" is new and takes the next free id, while "out" in the following entry keeps 1.
  EXPECT_EQ(second.calculator_trace(0).output_trace(0).stream_id(), 2);
  EXPECT_EQ(second.calculator_trace(1).output_trace(0).stream_id(), 1);
  // Identity 9 kept its id from the first capture.
  EXPECT_EQ(second.calculator_trace(1).output_trace(0).event_data(), 1);
  // 20 less the base timestamp 10 of the first capture.
  EXPECT_EQ(second.calculator_trace(0).input_timestamp(), 10);
}

TEST_F(TraceBuilderTest, InputsPairOnlyWithProducersOfTheSameEventType) {
  Packet(GraphTrace::OPEN, true, 0, 0, &out_, 5, 1, 100);
  // Stream, packet timestamp and identity all match the event above. Only the event type differs,
  // and that alone must prevent the pairing.
  Packet(GraphTrace::PROCESS, false, 1, 5, &out_, 5, 1, 200);
  const GraphTrace trace = Trace(0, 1000);
  ASSERT_EQ(trace.calculator_trace_size(), 2);
  ASSERT_EQ(trace.calculator_trace(1).input_trace_size(), 1);
  EXPECT_FALSE(trace.calculator_trace(1).input_trace(0).has_start_time());
}

TEST_F(TraceBuilderTest, NullStreamsHaveIdZero) {
  // A null stream pointer shares id 0 with the empty name, and the output is still listed in the
  // entry.
  Packet(GraphTrace::PROCESS, true, 0, 1, nullptr, 1, 0, 10);
  const GraphTrace trace = Trace(0, 100);
  ASSERT_EQ(trace.calculator_trace_size(), 1);
  ASSERT_EQ(trace.calculator_trace(0).output_trace_size(), 1);
  EXPECT_EQ(trace.calculator_trace(0).output_trace(0).stream_id(), 0);
}
}  // namespace
}  // namespace quorvanta
